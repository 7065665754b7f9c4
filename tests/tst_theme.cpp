/*
 * Checks how a theme setting picks one of two style sheets and that both sheets keep a fixed
 * layout. Each test slot is fed by the slot of the same name ending in _data, one run per row. The
 * choice runs all act on the one application object, so a theme set by one row is still in place
 * when the next begins.
 */
#include "skevlin/theme.h"

#include <QApplication>
#include <QtTest>

using namespace skevlin;

class TestTheme : public QObject {
    Q_OBJECT
private slots:
    // Only the whole word "light", in any case and with blanks around it trimmed, gives the light
    // theme; the remaining rows, empty and null strings included, fall back to dark.
    void choice_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("light");
        QTest::newRow("light") << "light" << true;
        QTest::newRow("capitals and blanks") << "  LIGHT\t" << true;
        QTest::newRow("dark") << "dark" << false;
        QTest::newRow("other word") << "solarized" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absent") << QString() << false;
        QTest::newRow("light inside a word") << "lightish" << false;
    }

    void choice()
    {
        QFETCH(QString, theme);
        QFETCH(bool, light);
        apply_theme(*qApp, theme);
        QCOMPARE(qApp->styleSheet(), light ? light_style_sheet() : dark_style_sheet());
        // Alternating table rows must stay readable under the theme's text colour.
        QCOMPARE(qApp->palette().color(QPalette::AlternateBase).lightness() > 128, light);
    }

    // The expected rules are compared character for character, so the runs of three spaces inside
    // the header rule matter.
    void sheets_have_sixteen_rules_in_order_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("header_rule");
        QTest::newRow("dark") << dark_style_sheet()
                              << "QMainWindow, QDialog, QWidget { background-color: #2b2b2b; color: #e0e0e0; }"
                              << "QHeaderView::section { background-color: #383838; color: #e0e0e0;   border: none; border-right: 2px solid #666; padding: 6px 10px;   min-width: 20px; }";
        QTest::newRow("light") << light_style_sheet()
                               << "QMainWindow, QDialog, QWidget { background-color: #f5f5f5; color: #1a1a1a; }"
                               << "QHeaderView::section { background-color: #e0e0e0; color: #1a1a1a;   border: none; border-right: 2px solid #888; padding: 6px 10px;   min-width: 20px; }";
    }

    void sheets_have_sixteen_rules_in_order()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, first);
        QFETCH(QString, header_rule);
        // Each rule must sit on its own line; skipping empty parts keeps a trailing newline from
        // counting as a seventeenth.
        const QStringList rules = sheet.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rules.size(), 16);
        QCOMPARE(rules.first(), first);
        QCOMPARE(rules.last(), header_rule);
        // This rule has the same colours in both sheets, so it needs no data column.
        QVERIFY(rules.contains("QToolBar QToolButton:checked { background-color: #c9a227; color: #1a1a1a; }"));
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
