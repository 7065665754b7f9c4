/*
 * Builds a dark or a light Qt style sheet from one table of rules and installs it on the
 * application together with matching palette colours. Both sheets share the same selectors, so a
 * rule is added once with its two variants side by side. The theme text is read once, and that one
 * choice drives palette and sheet alike, which keeps them in step.
 */
#include "skevlin/theme.h"

#include <QApplication>
#include <QPalette>

#include <array>
#include <utility>

namespace skevlin {

namespace {

// The two variants are bare declarations without braces; sheet() adds the braces when it joins
// them to the selector.
struct Rule {
    const char* selector;
    const char* dark;
    const char* light;
};

// Order matters: between selectors of equal weight Qt lets the later rule win, so the broad
// QWidget rule stands first and a QLineEdit gets #333 in the dark sheet, not #2b2b2b. The size is
// written out and has to grow with an added entry.
constexpr std::array<Rule, 16> RULES = {{
    {"QMainWindow, QDialog, QWidget", "background-color: #2b2b2b; color: #e0e0e0;",
     "background-color: #f5f5f5; color: #1a1a1a;"},
    {"QToolBar", "background-color: #252525; border: none; spacing: 4px;",
     "background-color: #e8e8e8; border: none; spacing: 4px;"},
    {"QToolButton", "background-color: transparent; color: #e0e0e0; padding: 6px 10px;",
     "background-color: transparent; color: #1a1a1a; padding: 6px 10px;"},
    {"QToolButton:hover", "background-color: #3a3a3a;", "background-color: #d0d0d0;"},
    {"QToolBar QToolButton:checked", "background-color: #c9a227; color: #1a1a1a;",
     "background-color: #c9a227; color: #1a1a1a;"},
    {"QMenuBar", "background-color: #252525; color: #e0e0e0;",
     "background-color: #e8e8e8; color: #1a1a1a;"},
    {"QMenuBar::item:selected", "background-color: #3a3a3a;", "background-color: #d0d0d0;"},
    {"QStatusBar", "background-color: #252525; color: #b0b0b0;",
     "background-color: #e0e0e0; color: #333;"},
    {"QFrame#detailPanel, QFrame#filterBar", "background-color: #2b2b2b; color: #e0e0e0;",
     "background-color: #fafafa; color: #1a1a1a;"},
    {"QLineEdit, QComboBox, QSpinBox",
     "background-color: #333; color: #e0e0e0; border: 1px solid #555;",
     "background-color: #fff; color: #1a1a1a; border: 1px solid #ccc;"},
    {"QPushButton", "background-color: #404040; color: #e0e0e0; border: 1px solid #555;",
     "background-color: #e0e0e0; color: #1a1a1a; border: 1px solid #bbb;"},
    {"QPushButton:hover", "background-color: #505050;", "background-color: #d0d0d0;"},
    {"QCheckBox", "color: #e0e0e0;", "color: #1a1a1a;"},
    {"QLabel", "color: #e0e0e0;", "color: #1a1a1a;"},
    {"QScrollArea", "background-color: transparent; border: none;",
     "background-color: transparent; border: none;"},
    {"QHeaderView::section",
     "background-color: #383838; color: #e0e0e0;   border: none; border-right: 2px solid #666; "
     "padding: 6px 10px;   min-width: 20px;",
     "background-color: #e0e0e0; color: #1a1a1a;   border: none; border-right: 2px solid #888; "
     "padding: 6px 10px;   min-width: 20px;"},
}};

QString sheet(bool light)
{
    QString out;
    for (const Rule& rule : RULES) {
        out += QLatin1String(rule.selector);
        out += QLatin1String(" { ");
        out += QLatin1String(light ? rule.light : rule.dark);
        out += QLatin1String(" }\n");
    }
    return out;
}

}  // namespace

QString dark_style_sheet()
{
    return sheet(false);
}

QString light_style_sheet()
{
    return sheet(true);
}

void apply_theme(QApplication& app, const QString& theme)
{
    // Any other text, an empty one included, gives dark; " Light " is trimmed and lowered to
    // "light" and matches.
    const bool light = theme.trimmed().toLower() == QLatin1String("light");
    // The sheet leaves item views to the palette: without this, alternating rows would keep
    // the platform's light colours under the dark theme's light text.
    QPalette palette = app.palette();
    // The palette began as a copy of the application's, so roles not set here keep their colours.
    palette.setColor(QPalette::Base, QColor(light ? "#ffffff" : "#2b2b2b"));
    palette.setColor(QPalette::AlternateBase, QColor(light ? "#f0f0f0" : "#333333"));
    palette.setColor(QPalette::Text, QColor(light ? "#1a1a1a" : "#e0e0e0"));
    app.setPalette(palette);
    app.setStyleSheet(light ? light_style_sheet() : dark_style_sheet());
}

}  // namespace skevlin
