/*
 * Checks, row by row, which parts of a tile provider's attribution text safe_attribution_html()
 * keeps as markup. Plain text, character references and links whose one attribute is a quoted http
 * or https address stay; other tags come out escaped and show as text. reduced_form_data() fills
 * the table of inputs and expected results, and reduced_form() runs once for each row. It also
 * passes the expected result through again, so that column has to be written in its final form.
 */
#include "skevlin/attribution_html.h"

#include <QtTest>

using namespace skevlin;

class TestAttributionHtml : public QObject {
    Q_OBJECT

private slots:
    void reduced_form_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        // What tile providers write passes unchanged.
        QTest::newRow("plain_text") << "Tiles by Example" << "Tiles by Example";
        // An ampersand that already begins a complete reference stays as it is; escaping it again
        // would show the reference's letters.
        QTest::newRow("named_and_numeric_references")
            << "&copy; OSM &#169; &#xA9; &amp; &lt;b&gt;" << "&copy; OSM &#169; &#xA9; &amp; &lt;b&gt;";
        QTest::newRow("link")
            << "&copy; <a href=\"https://www.openstreetmap.org/copyright\">OpenStreetMap</a> contributors"
            << "&copy; <a href=\"https://www.openstreetmap.org/copyright\">OpenStreetMap</a> contributors";
        // A kept link is written anew with small letters, double quotes and no spare blanks; the
        // address keeps its text.
        QTest::newRow("link_single_quotes_capitals_blanks")
            << "<A HREF = 'http://tiles.example/about?a=1&amp;b=2' >Ex</A >"
            << "<a href=\"http://tiles.example/about?a=1&amp;b=2\">Ex</a>";
        QTest::newRow("two_links") << "<a href=\"https://a.example\">A</a> | <a href=\"https://b.example/\">B</a>"
                                   << "<a href=\"https://a.example\">A</a> | <a href=\"https://b.example/\">B</a>";
        QTest::newRow("non_ascii_text") << "\u00a9 Z\u00fcrich \U0001F5FA" << "\u00a9 Z\u00fcrich \U0001F5FA";
        QTest::newRow("bare_ampersand_and_quote_escaped") << "A & B \"maps\" &copy" << "A &amp; B &quot;maps&quot; &amp;copy";
        QTest::newRow("ampersand_in_address_escaped")
            << "<a href=\"https://t.example/?a=1&b=2\">T</a>" << "<a href=\"https://t.example/?a=1&amp;b=2\">T</a>";

        // Markup of any other kind becomes visible text.
        QTest::newRow("img_error_handler")
            << "<img src=x onerror=\"fetch('http://127.0.0.1/')\">"
            << "&lt;img src=x onerror=&quot;fetch('http://127.0.0.1/')&quot;&gt;";
        QTest::newRow("script") << "<script>alert(1)</script>" << "&lt;script&gt;alert(1)&lt;/script&gt;";
        QTest::newRow("iframe_srcdoc")
            << "<iframe srcdoc=\"<script>parent.x=1</script>\"></iframe>"
            << "&lt;iframe srcdoc=&quot;&lt;script&gt;parent.x=1&lt;/script&gt;&quot;&gt;&lt;/iframe&gt;";
        QTest::newRow("svg_onload") << "<svg onload=alert(1)>" << "&lt;svg onload=alert(1)&gt;";
        // Even simple formatting is turned into text: links are the one kind of tag kept.
        QTest::newRow("style_and_b") << "<b style=\"color:red\">x</b>" << "&lt;b style=&quot;color:red&quot;&gt;x&lt;/b&gt;";
        QTest::newRow("javascript_link")
            << "<a href=\"javascript:alert(1)\">x</a>" << "&lt;a href=&quot;javascript:alert(1)&quot;&gt;x&lt;/a&gt;";
        // A leading blank and a numeric reference for j (106) both disguise the scheme; neither
        // tag becomes a link.
        QTest::newRow("javascript_link_disguised")
            << "<a href=\" javascript:alert(1)\">x</a><a href=\"&#106;avascript:alert(1)\">y</a>"
            << "&lt;a href=&quot; javascript:alert(1)&quot;&gt;x&lt;/a&gt;"
               "&lt;a href=&quot;&#106;avascript:alert(1)&quot;&gt;y&lt;/a&gt;";
        QTest::newRow("data_link")
            << "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>"
            << "&lt;a href=&quot;data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;&quot;&gt;x&lt;/a&gt;";
        // An extra attribute is not stripped; it makes the whole tag text.
        QTest::newRow("link_with_other_attribute")
            << "<a href=\"https://e.example\" onclick=\"x()\">e</a>"
            << "&lt;a href=&quot;https://e.example&quot; onclick=&quot;x()&quot;&gt;e&lt;/a&gt;";
        QTest::newRow("attribute_before_href")
            << "<a target=\"_blank\" href=\"https://e.example\">e</a>"
            << "&lt;a target=&quot;_blank&quot; href=&quot;https://e.example&quot;&gt;e&lt;/a&gt;";
        QTest::newRow("unquoted_href") << "<a href=https://e.example>e</a>" << "&lt;a href=https://e.example&gt;e&lt;/a&gt;";
        QTest::newRow("address_without_host") << "<a href=\"https:///x\">e</a>" << "&lt;a href=&quot;https:///x&quot;&gt;e&lt;/a&gt;";
        // Rewritten in double quotes, this address would end at its inner quote, so the tag
        // becomes text.
        QTest::newRow("quote_breaking_out_of_the_other_quote")
            << "<a href='https://e.example/\"onmouseover=\"x()'>e</a>"
            << "&lt;a href='https://e.example/&quot;onmouseover=&quot;x()'&gt;e&lt;/a&gt;";
        QTest::newRow("markup_inside_a_link_is_text")
            << "<a href=\"https://e.example\"><img src=x onerror=y()>e</a>"
            << "<a href=\"https://e.example\">&lt;img src=x onerror=y()&gt;e</a>";
        // Links do not nest: the first end tag closes the outer link, and the second has nothing
        // left to close.
        QTest::newRow("link_inside_a_link_is_text")
            << "<a href=\"https://a.example\">a<a href=\"https://b.example\">b</a></a>"
            << "<a href=\"https://a.example\">a&lt;a href=&quot;https://b.example&quot;&gt;b</a>&lt;/a&gt;";
        // The missing end tag is added, so the link cannot run on into what is placed after it.
        QTest::newRow("open_link_closed_at_the_end") << "<a href=\"https://e.example\">e" << "<a href=\"https://e.example\">e</a>";
        QTest::newRow("stray_end_tag") << "x</a>" << "x&lt;/a&gt;";
        QTest::newRow("comment_and_cdata") << "<!--x--><![CDATA[y]]>" << "&lt;!--x--&gt;&lt;![CDATA[y]]&gt;";
        // The explicit length of 9 carries the string past its zero byte, and splitting the
        // literals keeps the hex escapes from taking in the letters that follow. The newline
        // becomes a blank; the other three control characters vanish.
        QTest::newRow("control_characters_dropped")
            << QString::fromUtf8("a\x00" "b\x1b" "c\x7f" "d\ne", 9) << "abcd e";
        QTest::newRow("empty") << "" << "";
    }

    void reduced_form()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(safe_attribution_html(input), expected);
        // The reduced form is its own reduced form.
        QCOMPARE(safe_attribution_html(expected), expected);
    }
};

QTEST_GUILESS_MAIN(TestAttributionHtml)
#include "tst_attribution_html.moc"
