/*
 * Reduces an HTML string to text and plain web links in one scan from left to right. The scan
 * stops only at '<': there it tries a link end if a link is open, else a link start. An accepted
 * tag first flushes the pending text through append_text, then is written anew rather than copied
 * from the input. Whatever is refused stays in the pending text and is escaped with it.
 */
#include "skevlin/attribution_html.h"

#include <QRegularExpression>
#include <QStringView>

namespace skevlin {

namespace {

bool is_digit(QChar c)
{
    // ASCII only: QChar::isDigit() would also accept the digits of other scripts.
    return c >= u'0' && c <= u'9';
}

bool is_hex_digit(QChar c)
{
    return is_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool is_letter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The length of the character reference that starts with the '&' at `at` ("&copy;", "&#169;",
// "&#xA9;"), or 0 when there is none. A reference decodes to text, never to markup.
qsizetype reference_length(const QString& s, qsizetype at)
{
    const qsizetype n = s.size();
    qsizetype i = at + 1;
    qsizetype first = i;
    if (i < n && s[i] == u'#') {
        const bool hex = i + 1 < n && (s[i + 1] == u'x' || s[i + 1] == u'X');
        i += hex ? 2 : 1;
        first = i;
        // A ninth digit ends the loop short of the ';', so the result is 0 and the '&' gets
        // escaped.
        while (i < n && i - first < 8 && (hex ? is_hex_digit(s[i]) : is_digit(s[i])))
            ++i;
    } else {
        while (i < n && i - first < 32 && (is_letter(s[i]) || (i > first && is_digit(s[i]))))
            ++i;
    }
    // An empty reference such as "&;" or "&#x;" fails i > first. For "&copy;" at 0, i stops at 5
    // and the length is 6.
    return i > first && i < n && s[i] == u';' ? i + 1 - at : 0;
}

// Appends s[from, to) as text: markup characters escaped, references kept, control characters
// dropped (line breaks become blanks).
void append_text(QString& out, const QString& s, qsizetype from, qsizetype to)
{
    for (qsizetype i = from; i < to; ++i) {
        const QChar c = s[i];
        if (c == u'<') {
            out += QLatin1String("&lt;");
        } else if (c == u'>') {
            out += QLatin1String("&gt;");
        } else if (c == u'"') {
            out += QLatin1String("&quot;");
        } else if (c == u'&') {
            const qsizetype length = reference_length(s, i);
            // reference_length looks beyond `to`, so a reference that runs past the range counts
            // as a bare '&'.
            if (length > 0 && length <= to - i) {
                out += QStringView(s).mid(i, length);
                i += length - 1;
            } else {
                out += QLatin1String("&amp;");
            }
        } else if (c == u'\t' || c == u'\n' || c == u'\r') {
            out += u' ';
        } else if (c.unicode() >= 0x20 && c.unicode() != 0x7f) {
            out += c;
        }
    }
}

const QRegularExpression& link_start()
{
    static const QRegularExpression re(
        QStringLiteral(R"re(<a\s+href\s*=\s*(?:"([^"]*)"|'([^']*)')\s*>)re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& link_end()
{
    static const QRegularExpression re(QStringLiteral(R"re(</a\s*>)re"), QRegularExpression::CaseInsensitiveOption);
    return re;
}

// A web address with a host; nothing in it can leave the quoted attribute.
bool is_web_address(const QString& url)
{
    static const QRegularExpression re(
        QStringLiteral(R"re(^https?://[^\s/?#"'<>`\\\x00-\x1f\x7f]+[^\s"'<>`\\\x00-\x1f\x7f]*$)re"),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(url).hasMatch();
}

}  // namespace

QString safe_attribution_html(const QString& html)
{
    QString out;
    out.reserve(html.size() + 16);
    bool in_link = false;
    qsizetype text_from = 0;
    qsizetype i = 0;
    while ((i = html.indexOf(u'<', i)) >= 0) {
        // Unanchored, a match could lie further on, and the text between this '<' and that tag
        // would be lost.
        const auto anchored = QRegularExpression::AnchorAtOffsetMatchOption;
        const QRegularExpressionMatch end = in_link ? link_end().match(html, i, QRegularExpression::NormalMatch, anchored)
                                                    : QRegularExpressionMatch();
        const QRegularExpressionMatch start = in_link ? QRegularExpressionMatch()
                                                      : link_start().match(html, i, QRegularExpression::NormalMatch, anchored);
        // Only one quote group takes part in a match: 1 for double quotes, 2 for single.
        const QString url = start.hasMatch() ? start.captured(start.lastCapturedIndex()) : QString();
        // A refused start leaves in_link false, so its "</a>" becomes visible text too.
        if (!end.hasMatch() && !(start.hasMatch() && is_web_address(url))) {
            ++i;   // stays text, escaped below
            continue;
        }
        append_text(out, html, text_from, i);
        if (end.hasMatch()) {
            out += QLatin1String("</a>");
            i = end.capturedEnd();
        } else {
            out += QLatin1String("<a href=\"");
            // Escaping turns "?x=1&y=2" into "?x=1&amp;y=2", which the page decodes back to the
            // same address.
            append_text(out, url, 0, url.size());
            out += QLatin1String("\">");
            i = start.capturedEnd();
        }
        in_link = !in_link;
        text_from = i;
    }
    append_text(out, html, text_from, html.size());
    if (in_link)
        out += QLatin1String("</a>");
    return out;
}

}  // namespace skevlin
