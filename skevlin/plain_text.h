// Text that comes from outside (survey files, the configuration, the system) shown as plain
// text: never interpreted as markup, never long enough to stall a widget's layout.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace skevlin {

// Longest text a label, cell or status message shows. Laying out 1 MB of plain text in a
// label took 6.4 s with the GUI frozen; a few thousand characters lay out at once and still
// hold any real SSID, vendor or path whole.
inline constexpr qsizetype SHOWN_TEXT_LIMIT = 4000;

// `text` as shown: whole when short enough, else cut at the limit with an ellipsis (never
// between the two halves of a surrogate pair). Copy commands use the whole text, not this.
QString shown_text(const QString& text, qsizetype limit = SHOWN_TEXT_LIMIT);

// A modal message box that shows `text` as plain text and follows no links: what it shows
// may hold a file's path or a message quoting a file.
void show_plain_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                        const QString& text);

}  // namespace skevlin
