/*
 * Cuts outside text to a length widgets can lay out, and shows it in a message box.
 */
#include "skevlin/plain_text.h"

namespace skevlin {

QString shown_text(const QString& text, qsizetype limit)
{
    // A limit of zero or less means no limit.
    if (limit <= 0 || text.size() <= limit)
        return text;
    qsizetype cut = limit;
    // With limit 10 and a high surrogate at index 9, the cut moves to 9 and drops the whole pair.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

void show_plain_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                        const QString& text)
{
    QMessageBox box(icon, title, shown_text(text), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

}  // namespace skevlin
