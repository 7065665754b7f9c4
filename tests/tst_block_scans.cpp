#include "skevlin/csv_scanner.h"
#include "skevlin/text_decoding.h"
#include "skevlin/vector_width.h"

#include <QtTest>

#include <QScopeGuard>

#include <string>
#include <vector>

using namespace skevlin;

namespace {

const VectorWidth WIDTHS[] = {VectorWidth::sse2, VectorWidth::avx2, VectorWidth::avx512};

// Deterministic bytes drawn from `alphabet`.
std::string draw(std::uint32_t& x, std::size_t n, const std::string& alphabet)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out += alphabet[(x >> 16) % alphabet.size()];
    }
    return out;
}

// Where TextCheck notes bytes that are not UTF-8, offset by offset, and its verdict.
QString invalid_places(const std::string& bytes)
{
    TextCheck check;
    const bool ok = check.feed(bytes.data(), bytes.size(), 0) && check.finish();
    QStringList at;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (check.invalid_in(i, i + 1))
            at << QString::number(i);
    }
    return (ok ? QStringLiteral("text: ") : QStringLiteral("not text: ")) + at.join(u',')
           + (is_utf8(bytes.data(), bytes.size()) ? QStringLiteral(" utf8") : QString());
}

// How the places found at a vector width differ from those of SSE2, at each width the processor
// has; empty when all agree.
QString widths_disagree(const std::string& bytes)
{
    use_vector_width(VectorWidth::sse2);
    const QString one_by_one = invalid_places(bytes);
    for (VectorWidth width : WIDTHS) {
        if (width > widest_vector_width())
            continue;
        use_vector_width(width);
        const QString got = invalid_places(bytes);
        if (got != one_by_one)
            return QStringLiteral("width %1: %2, against %3").arg(int(width)).arg(got, one_by_one);
    }
    return {};
}

}  // namespace

class TestBlockScans : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { use_vector_width(widest_vector_width()); }

    // Each width marks the separator, CR and LF bytes of every block, wherever the blocks begin.
    void block_ends_data()
    {
        QTest::addColumn<char>("sep");
        QTest::newRow("comma") << ',';
        QTest::newRow("tab") << '\t';
        QTest::newRow("semicolon") << ';';
    }

    void block_ends()
    {
        QFETCH(char, sep);
        std::uint32_t x = 7;
        const std::string bytes = draw(x, 64 * 8, std::string("ab,;\t\r\n\"\x80\xFF"));
        for (VectorWidth width : WIDTHS) {
            if (width > widest_vector_width())
                continue;
            use_vector_width(width);
            for (std::size_t from = 0; from < 64; ++from) {
                std::uint64_t masks[4];
                csv::block_ends()(bytes.data() + from, 4, sep, masks);
                for (std::size_t i = 0; i < 4 * 64; ++i) {
                    const char c = bytes[from + i];
                    const bool end = c == sep || c == '\r' || c == '\n';
                    if (bool(masks[i / 64] >> (i % 64) & 1) != end)
                        QFAIL(qPrintable(QStringLiteral("width %1, from %2, byte %3").arg(int(width)).arg(from).arg(i)));
                }
            }
        }
    }

    // The 32-byte UTF-8 check finds what the byte-at-a-time reading finds: characters and faults
    // at every offset of a block and cut by its end, and at the end of the input.
    void utf8_check_data()
    {
        QTest::addColumn<QByteArray>("piece");
        QTest::newRow("characters of two to four bytes") << QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB6");
        QTest::newRow("last characters of each length")
            << QByteArray("\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80");
        QTest::newRow("lone continuation byte") << QByteArray("\x80");
        QTest::newRow("overlong two bytes") << QByteArray("\xC1\xBF");
        QTest::newRow("overlong three bytes") << QByteArray("\xE0\x9F\xBF");
        QTest::newRow("overlong four bytes") << QByteArray("\xF0\x8F\xBF\xBF");
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80");
        QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80");
        QTest::newRow("bytes that begin nothing") << QByteArray("\xF5\x80\x80\x80\xFF");
        QTest::newRow("characters cut short") << QByteArray("\xE2\x82" "a\xF0\x9F\x93" "b\xC3");
        QTest::newRow("too many continuation bytes") << QByteArray("\xC3\xA9\xA9\xE2\x82\xAC\x80");
        QTest::newRow("Windows-1252") << QByteArray("caf\xE9 \x80");
    }

    void utf8_check()
    {
        QFETCH(QByteArray, piece);
        const std::string p(piece.constData(), std::size_t(piece.size()));
        std::uint32_t x = 11;
        for (std::size_t before = 0; before < 70; ++before) {
            for (std::size_t after : {0, 1, 2, 3, 31, 40}) {
                // The piece among valid characters, then once more further on.
                const std::string bytes = std::string(before, 'a') + p + draw(x, after, "xy\xC3\xA9")
                                          + std::string(64, 'b') + p + std::string(after, 'c');
                const QString differs = widths_disagree(bytes);
                if (!differs.isEmpty())
                    QFAIL(qPrintable(QStringLiteral("%1 before, %2 after, ").arg(before).arg(after) + differs));
            }
        }
    }

    // Random mixtures of lead and continuation bytes: faults in every arrangement.
    void utf8_check_mixtures()
    {
        std::uint32_t x = 3;
        const std::string alphabet("a\x80\x8F\x90\x9F\xA0\xBF\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF");
        for (int round = 0; round < 3000; ++round) {
            const std::string bytes = draw(x, 20 + std::size_t(round % 90), alphabet);
            const QString differs = widths_disagree(bytes);
            if (!differs.isEmpty())
                QFAIL(qPrintable(QStringLiteral("round %1, ").arg(round) + differs));
        }
    }
};

QTEST_GUILESS_MAIN(TestBlockScans)
#include "tst_block_scans.moc"
