// The map's colour codes per colouring and the sightings-over-time bins, against hand counts.
#include "skevlin/csv_loader.h"
#include "skevlin/point_colours.h"
#include "skevlin/sighting_histogram.h"
#include "skevlin/sighting_time.h"

#include <QtTest>

using namespace skevlin;

namespace {

// 0 open at -90, 1 WEP at -50, 2 WPA2 without a signal, 3 BLE at -70, 4 Wi-Fi with an
// unknown AuthMode at -60.
const QByteArray FIXTURE =
    "MAC,SSID,AuthMode,RSSI,FirstSeen,CurrentLatitude,CurrentLongitude,Type\n"
    "w0,a,[ESS],-90,2025-01-01 10:00:00,1,1,WIFI\n"
    "w1,b,[WEP][ESS],-50,2025-01-01 10:00:09,1,1,WIFI\n"
    "w2,c,[WPA2-PSK-CCMP][ESS],,2025-01-01 10:00:10,1,1,WIFI\n"
    "b3,d,Misc [LE],-70,nonsense,1,1,BLE\n"
    "w4,e,Mystery,-60,2025-01-01 10:00:19,1,1,WIFI\n";

// The view points into FIXTURE, which outlives the call. Loading happens while the test object is
// being constructed, before any test could report a failure, so a fixture that does not load ends
// the program.
DeviceTablePtr load()
{
    const LoadResult r = load_csv_bytes(std::string_view(FIXTURE.constData(), std::size_t(FIXTURE.size())));
    if (!r.ok())
        qFatal("fixture does not load: %s", qPrintable(r.error));
    return r.table;
}

// Goes through an unsigned byte because char may be signed, which would turn codes from 128 on
// into negative numbers.
QList<int> codes_of(const PointColours& c)
{
    QList<int> out;
    for (char b : c.codes)
        out << int(std::uint8_t(b));
    return out;
}

}  // namespace

class TestPointColours : public QObject {
    Q_OBJECT

    DeviceTablePtr table = load();
    // Members are initialised in the order they are declared, so this must stay below table, which
    // it reads.
    DerivedColumns derived = derive_columns(*table);

private slots:
    void codes_data()
    {
        QTest::addColumn<int>("by");
        QTest::addColumn<QList<int>>("rows");   // empty: every row
        QTest::addColumn<QList<int>>("codes");
        // The code of a point is the number of its class, and the legend is indexed by the same
        // number.
        const int none = int(SecurityClass::none), open = int(SecurityClass::open), wep = int(SecurityClass::wep),
                  wpa2 = int(SecurityClass::wpa2), unknown = int(SecurityClass::unknown);
        QTest::newRow("type sends no codes") << int(ColourBy::type) << QList<int>{} << QList<int>{};
        QTest::newRow("security, every row") << int(ColourBy::security) << QList<int>{}
                                             << QList<int>{open, wep, wpa2, none, unknown};
        // The codes follow the order of the given rows, not that of the table: row 4 comes first.
        QTest::newRow("security, places of a filter") << int(ColourBy::security) << QList<int>{4, 1}
                                                      << QList<int>{unknown, wep};
        // -90 to -50 in eight steps of 5 dBm; the strongest in the top step; 8 without a signal.
        QTest::newRow("signal") << int(ColourBy::signal) << QList<int>{} << QList<int>{0, 7, 8, 4, 6};
    }

    void codes()
    {
        QFETCH(int, by);
        QFETCH(QList<int>, rows);
        QFETCH(QList<int>, codes);
        const Selection selection = rows.isEmpty()
            ? Selection::all_of(table)
            : Selection::of_rows(table, std::vector<std::size_t>(rows.begin(), rows.end()));
        // The signal range is taken from the whole table even when only some rows are selected, so
        // a filter does not shift the colours.
        const PointColours c = point_colours(selection, derived, ColourBy(by), signal_range(derived));
        QCOMPARE(codes_of(c), codes);
        // The page can look up a legend entry only if each code lies within the legend.
        for (int code : codes)
            QVERIFY(code < int(c.legend.size()));
    }

    void legends()
    {
        QCOMPARE(signal_range(derived), (std::optional<std::pair<float, float>>{{-90.0f, -50.0f}}));
        const std::vector<LegendEntry> security = colour_legend(ColourBy::security, std::nullopt);
        // The legend lists every security class, whether or not the data holds it; otherwise the
        // codes could not serve as its index.
        QCOMPARE(int(security.size()), SECURITY_CLASS_COUNT);
        QCOMPARE(security[std::size_t(SecurityClass::open)], (LegendEntry{"Open", "#ef4444"}));
        QCOMPARE(security[std::size_t(SecurityClass::wep)], (LegendEntry{"WEP", "#f97316"}));
        const std::vector<LegendEntry> signal = colour_legend(ColourBy::signal, signal_range(derived));
        // One entry more than there are steps, the last one for points without a signal.
        QCOMPARE(int(signal.size()), SIGNAL_STEPS + 1);
        QCOMPARE(signal.front().label, QString("-90 to -85 dBm"));
        QCOMPARE(signal[SIGNAL_STEPS - 1].label, QString("-55 to -50 dBm"));
        QCOMPARE(signal.back().label, QString("No signal"));
        QCOMPARE(colour_legend(ColourBy::type, std::nullopt).front(), (LegendEntry{"WIFI", "#00d4ff"}));
    }

    void histogram_data()
    {
        QTest::addColumn<int>("bins");
        QTest::addColumn<QList<int>>("counts");
        // 10:00:00 to 10:00:19 is 20 seconds; the unreadable time is left out.
        QTest::newRow("two bins") << 2 << QList<int>{2, 2};
        QTest::newRow("three bins") << 3 << QList<int>{1, 2, 1};
        QTest::newRow("one bin") << 1 << QList<int>{4};
        QTest::newRow("no bins") << 0 << QList<int>{};
    }

    void histogram()
    {
        QFETCH(int, bins);
        QFETCH(QList<int>, counts);
        const SightingHistogram h = sighting_histogram(derived.first_seen, std::size_t(bins));
        QList<int> got(h.counts.begin(), h.counts.end());
        QCOMPARE(got, counts);
        if (bins > 0) {
            // Start and end are the first and last sighting themselves, not the edges of bins, so
            // the end is :19 and not :20.
            QCOMPARE(h.start, *parse_sighting_time(std::string_view("2025-01-01 10:00:00")));
            QCOMPARE(h.end, *parse_sighting_time(std::string_view("2025-01-01 10:00:19")));
        }
    }

    void histogram_without_times()
    {
        ColumnVector<std::int64_t> times(3, UNKNOWN_TIME);
        QVERIFY(sighting_histogram(times, 10).empty());
        times[1] = 1000;   // a single moment fills one bin
        const SightingHistogram h = sighting_histogram(times, 4);
        QCOMPARE(QList<int>(h.counts.begin(), h.counts.end()), (QList<int>{1, 0, 0, 0}));
        // The span from first to last is zero here, yet the moment must be counted in the first
        // bin.
        QCOMPARE(h.start, h.end);
    }
};

QTEST_GUILESS_MAIN(TestPointColours)
#include "tst_point_colours.moc"
