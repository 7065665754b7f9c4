// Reading loggers' times: padded and unpadded forms, impossible dates, and a table's column.
#include "skevlin/csv_loader.h"
#include "skevlin/sighting_time.h"

#include <QtTest>

using namespace skevlin;

// Checks how a logger's time is read from text into seconds since 1970 in UTC, written back as
// text, and read for a whole table column. Qt calls parses() once for each row that parses_data()
// adds.
class TestSightingTime : public QObject {
    Q_OBJECT

private slots:
    void parses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("expected");   // NO: unreadable

        // Marks a row whose text must be refused. Neither 0 nor -1 could serve, since both are
        // real times in the rows below.
        const qint64 NO = std::numeric_limits<qint64>::min();
        const qint64 t = 1742598500;   // 2025-03-21 23:08:20
        QTest::newRow("padded") << "2025-03-21 23:08:20" << t;
        QTest::newRow("unpadded") << "2025-3-21 23:8:20" << t;
        QTest::newRow("T and Z") << "2025-03-21T23:08:20Z" << t;
        // The fraction is dropped, not rounded: .750 still gives 1742598500, not 1742598501.
        QTest::newRow("fraction") << "2025-03-21 23:08:20.750" << t;
        QTest::newRow("blanks around") << "  2025-03-21 23:08:20 " << t;
        QTest::newRow("no seconds") << "2025-03-21 23:08" << t - 20;
        // A missing time of day means midnight: t - 83300 = 1742515200, which is exactly 20168
        // days.
        QTest::newRow("date alone") << "2025-03-21" << t - (23 * 3600 + 8 * 60 + 20);
        QTest::newRow("epoch") << "1970-01-01 00:00:00" << qint64(0);
        QTest::newRow("before epoch") << "1969-12-31 23:59:59" << qint64(-1);
        QTest::newRow("leap day") << "2024-02-29 00:00:00" << qint64(1709164800);
        QTest::newRow("not a leap day") << "2023-02-29 00:00:00" << NO;
        QTest::newRow("century not leap") << "1900-02-29 00:00:00" << NO;
        QTest::newRow("month 13") << "2025-13-01 00:00:00" << NO;
        QTest::newRow("hour 24") << "2025-03-21 24:00:00" << NO;
        QTest::newRow("minute 60") << "2025-03-21 23:60:00" << NO;
        // As a number 021 would be a valid 21, but a day may have two digits at most.
        QTest::newRow("three-digit day") << "2025-03-021 23:08:20" << NO;
        QTest::newRow("short year") << "25-03-21 23:08:20" << NO;
        QTest::newRow("trailing text") << "2025-03-21 23:08:20 CET" << NO;
        QTest::newRow("dangling dot") << "2025-03-21 23:08:20." << NO;
        QTest::newRow("slashes") << "2025/03/21 23:08:20" << NO;
        // The same number as t, yet bare epoch seconds are not a form the parser takes.
        QTest::newRow("epoch number") << "1742598500" << NO;
        QTest::newRow("empty") << "" << NO;
    }
    void parses()
    {
        QFETCH(QString, text);
        QFETCH(qint64, expected);
        const std::optional<std::int64_t> got = parse_sighting_time(text);
        if (expected == std::numeric_limits<qint64>::min())
            QVERIFY2(!got, qPrintable(QString::number(got.value_or(0))));
        else
            QCOMPARE(got, std::optional<std::int64_t>(expected));
    }

    void writes_the_padded_form()
    {
        QCOMPARE(sighting_time_text(1742598500), QStringLiteral("2025-03-21 23:08:20"));
        // Below zero the day has to be rounded down: -86399 is day -1 plus 1 second, 1969-12-31
        // 00:00:01. Rounding towards zero would give day 0 and a negative time of day.
        QCOMPARE(parse_sighting_time(sighting_time_text(-86399)), std::optional<std::int64_t>(-86399));
    }

    void reads_a_tables_column()
    {
        const std::string csv = "MAC,FirstSeen,CurrentLatitude,CurrentLongitude\n"
                                "a,2025-3-21 23:8:20,1,1\n"
                                "b,,1,1\n"
                                "c,yesterday,1,1\n"
                                "d,2025-03-21 23:08:21,1,1\n";
        const LoadResult r = load_csv_bytes(csv);
        QVERIFY(r.ok());
        const ColumnVector<std::int64_t> times = first_seen_times(*r.table);
        QCOMPARE(times.size(), std::size_t(4));
        QCOMPARE(times[0], std::int64_t(1742598500));
        QCOMPARE(times[1], UNKNOWN_TIME);
        QCOMPARE(times[2], UNKNOWN_TIME);
        QCOMPARE(times[3], std::int64_t(1742598501));

        // Without a time column the result still has an entry for the row, so times can be looked
        // up by row number either way.
        const LoadResult none = load_csv_bytes("CurrentLatitude,CurrentLongitude\n1,1\n");
        QVERIFY(none.ok());
        QCOMPARE(first_seen_times(*none.table)[0], UNKNOWN_TIME);
    }
};

QTEST_APPLESS_MAIN(TestSightingTime)
#include "tst_sighting_time.moc"
