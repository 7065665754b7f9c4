// The usual FirstSeen form read fast: the same times as the full parser, and every text off the
// form handed on to it.
#include "skevlin/csv_loader.h"
#include "skevlin/sighting_time.h"
#include "skevlin/usual_time_form.h"

#include <QtTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace skevlin;

// Checks the fast reader of the fixed 19-byte form, usual_form_time, against the code it stands in
// for. A table of single texts goes through the fast reader, the full parser and
// sighting_time_or_unknown, which must give the parser's answer or UNKNOWN_TIME whichever path is
// taken. A sweep over 400 years then prints a time per day and reads it back. Last, small CSVs are
// loaded and first_seen_times_into, which fills a caller's buffer, must agree with
// first_seen_times row by row.
class TestUsualTimeForm : public QObject {
    Q_OBJECT

private slots:
    // A false in the second column means only that the fast path declines the text, not that the
    // text holds no time; what the parser makes of it is compared separately.
    void reads_like_the_parser_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("usual");   // read by the fast path itself

        QTest::newRow("padded") << QByteArray("2025-03-21 23:08:20") << true;
        QTest::newRow("T between") << QByteArray("2025-03-21T23:08:20") << true;
        QTest::newRow("epoch") << QByteArray("1970-01-01 00:00:00") << true;
        QTest::newRow("before epoch") << QByteArray("1969-12-31 23:59:59") << true;
        QTest::newRow("year zero") << QByteArray("0000-01-01 00:00:00") << true;
        QTest::newRow("year 9999") << QByteArray("9999-12-31 23:59:59") << true;
        QTest::newRow("leap day") << QByteArray("2024-02-29 12:00:00") << true;
        QTest::newRow("leap day of 2000") << QByteArray("2000-02-29 00:00:00") << true;
        QTest::newRow("not a leap day") << QByteArray("2023-02-29 00:00:00") << false;
        // 1900 divides by 100 but not by 400, so it has no February 29, while 2000 above divides
        // by 400 and has one.
        QTest::newRow("century not leap") << QByteArray("1900-02-29 00:00:00") << false;
        QTest::newRow("April 31") << QByteArray("2025-04-31 00:00:00") << false;
        QTest::newRow("December 31") << QByteArray("2025-12-31 00:00:00") << true;
        QTest::newRow("month 0") << QByteArray("2025-00-10 00:00:00") << false;
        QTest::newRow("month 13") << QByteArray("2025-13-10 00:00:00") << false;
        QTest::newRow("day 0") << QByteArray("2025-03-00 00:00:00") << false;
        QTest::newRow("day 32") << QByteArray("2025-01-32 00:00:00") << false;
        QTest::newRow("hour 24") << QByteArray("2025-03-21 24:00:00") << false;
        QTest::newRow("minute 60") << QByteArray("2025-03-21 23:60:00") << false;
        QTest::newRow("second 60") << QByteArray("2025-03-21 23:08:60") << false;
        QTest::newRow("unpadded") << QByteArray("2025-3-21 23:8:20") << false;
        // The digit missing from the month is made up by an extra one at the end, so the length is
        // still 19 and only a check of each position can refuse it. The next two rows keep to 19
        // bytes by means of blanks.
        QTest::newRow("unpadded, 19 bytes") << QByteArray("2025-3-21 23:08:201") << false;
        QTest::newRow("blanks around") << QByteArray(" 2025-03-21 23:08:2") << false;
        QTest::newRow("blank at the end") << QByteArray("2025-3-21 23:08:20 ") << false;
        QTest::newRow("letter for a digit") << QByteArray("2025-03-2a 23:08:20") << false;
        // ':' is the byte right after '9' in ASCII, so a digit check that is off by one at its
        // upper end would let it through.
        QTest::newRow("colon for a digit") << QByteArray("2025-03-21 23:08:2:") << false;
        // 0xb8 is '8' (0x38) with the top bit set, and negative where char is signed: a check that
        // masks that bit or compares signed values carelessly would take it for a digit.
        QTest::newRow("byte above '9'") << QByteArray("2025-03-21 23:0\xb8:20") << false;
        QTest::newRow("slashes") << QByteArray("2025/03/21 23:08:20") << false;
        QTest::newRow("dots for colons") << QByteArray("2025-03-21 23.08.20") << false;
        QTest::newRow("underscore between") << QByteArray("2025-03-21_23:08:20") << false;
        QTest::newRow("trailing text") << QByteArray("2025-03-21 23:08:20 CET") << false;
        QTest::newRow("fraction") << QByteArray("2025-03-21 23:08:20.5") << false;
        QTest::newRow("Z") << QByteArray("2025-03-21 23:08:20Z") << false;
        QTest::newRow("no seconds") << QByteArray("2025-03-21 23:08") << false;
        QTest::newRow("date alone") << QByteArray("2025-03-21") << false;
        QTest::newRow("one byte short") << QByteArray("2025-03-21 23:08:2") << false;
        QTest::newRow("empty") << QByteArray("") << false;
    }
    void reads_like_the_parser()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, usual);
        // A block of exactly the text's size, so that a read past the text is seen by the
        // address sanitizer.
        const std::unique_ptr<char[]> copy(new char[std::size_t(text.size())]);
        std::copy_n(text.constData(), text.size(), copy.get());
        // No terminating zero follows the copy, so the view's length is the only mark of its end;
        // an empty text gives a view of length 0.
        const std::string_view view(copy.get(), std::size_t(text.size()));
        const std::optional<std::int64_t> expected = parse_sighting_time(view);
        const std::optional<std::int64_t> fast = usual_form_time(view);
        QCOMPARE(fast.has_value(), usual);
        // Without a fast result there is nothing to compare here, as the parser may still read a
        // text that the fast path declined.
        if (fast)
            QCOMPARE(fast, expected);
        // Checked for every row, so the hand-over to the parser is tested where the fast path
        // gives nothing.
        QCOMPARE(sighting_time_or_unknown(view), expected.value_or(UNKNOWN_TIME));
    }

    // The expected value is the time the text was printed from; the full parser is not called.
    // 146097 days are 400 Gregorian years (400 * 365 + 97 leap days), so every leap year rule is
    // met.
    void every_day_of_four_centuries_like_the_parser()
    {
        // A moving time of day, so that every field takes many values.
        for (std::int64_t day = -719162; day < -719162 + 146097 * 4; ++day) {   // from 0001-01-01
            // Days before 1970 are negative and % keeps the sign, hence the second addition and
            // remainder. Day -1 gives -7919, then 78481 seconds into the day, so t is -7919:
            // 1969-12-31 21:48:01.
            const std::int64_t t = day * 86400 + ((day * 7919) % 86400 + 86400) % 86400;
            const QByteArray text = sighting_time_text(t).toLatin1();
            const std::string_view view(text.constData(), std::size_t(text.size()));
            const std::optional<std::int64_t> fast = usual_form_time(view);
            // Comparing optionals makes a declined text fail as well as a wrong time.
            if (fast != std::optional<std::int64_t>(t))
                QFAIL(text.constData());
        }
    }

    void reads_a_tables_column_like_first_seen_times_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::newRow("text times") << QByteArray("MAC,FirstSeen,CurrentLatitude,CurrentLongitude\n"
                                                  "a,2025-3-21 23:8:20,1,1\n"
                                                  "b,,1,1\n"
                                                  "c,yesterday,1,1\n"
                                                  "d,2025-03-21 23:08:21,1,1\n"
                                                  "e,2025-02-30 23:08:21,1,1\n"
                                                  "f, 2025-03-21 23:08:22 ,1,1\n");
        QTest::newRow("numbers") << QByteArray("MAC,FirstSeen,CurrentLatitude,CurrentLongitude\n"
                                               "a,2025,1,1\n"
                                               "b,17,1,1\n");
        QTest::newRow("no such column") << QByteArray("MAC,CurrentLatitude,CurrentLongitude\na,1,1\n");
    }
    void reads_a_tables_column_like_first_seen_times()
    {
        QFETCH(QByteArray, csv);
        const LoadResult r = load_csv_bytes(csv.toStdString());
        QVERIFY(r.ok());
        const ColumnVector<std::int64_t> expected = first_seen_times(*r.table);
        // One element more than there are rows, all set to 7: the last shows a write past the end,
        // and a row left unwritten keeps its 7 and differs from the expected time.
        std::vector<std::int64_t> fast(expected.size() + 1, 7);
        first_seen_times_into(*r.table, fast.data());
        QCOMPARE(fast.back(), std::int64_t(7));   // nothing written past the rows
        // The guard element goes first, so that the sizes and rows below compare one to one.
        fast.pop_back();
        QCOMPARE(fast.size(), expected.size());
        for (std::size_t i = 0; i < fast.size(); ++i)
            QCOMPARE(fast[i], expected[i]);
    }
};

QTEST_APPLESS_MAIN(TestUsualTimeForm)
#include "tst_usual_time_form.moc"
