// What the window shows of the loaded surveys: the rows of shown files, the devices' table and
// one device's sightings, over small hand-made surveys.
#include "skevlin/csv_loader.h"
#include "skevlin/sighting_time.h"
#include "skevlin/survey_view.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>

using namespace skevlin;

namespace {

// Rows are named by their SSID.
const QByteArray SURVEY =
    "MAC,SSID,FirstSeen,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
    "aa:aa:aa:aa:aa:01,home1,2025-01-01 10:00:00,-70,10,20,WIFI\n"
    "aa:aa:aa:aa:aa:02,cafe,2025-01-01 10:01:00,-60,11,21,WIFI\n"
    "AA-AA-AA-AA-AA-01,home2,2025-3-2 9:5:7,-50,12,22,WIFI\n"
    "aa:aa:aa:aa:aa:03,shop,not a time,,13,23,WIFI\n"
    "aa:aa:aa:aa:aa:01,home3,,-80,14,24,WIFI\n";

// Every test loads the same five rows afresh. A failed load only prints the loader's error and
// still returns the result's table, so the failure itself shows up in the calling test.
DeviceTablePtr load()
{
    // The string view borrows SURVEY's bytes without copying them; SURVEY is a namespace-scope
    // constant, so they outlive the call.
    const LoadResult r = load_csv_bytes(std::string_view(SURVEY.constData(), std::size_t(SURVEY.size())));
    if (!r.ok())
        qWarning("load failed: %s", qPrintable(r.error));
    return r.table;
}

// Builds the per-row file numbers: entry k is the file that table row k came from, so the list
// must follow SURVEY's row order.
ColumnVector<std::uint16_t> sources(std::initializer_list<std::uint16_t> files)
{
    return ColumnVector<std::uint16_t>(files.begin(), files.end());
}

// Goes through s.row(k), which turns a position in the selection into a table row, so the result
// shows both which rows were kept and their order.
QStringList names_of(const Selection& s)
{
    QStringList names;
    for (std::size_t k = 0; k < s.count(); ++k)
        names << s.table()->text_form(Key::ssid, s.row(k));
    return names;
}

}  // namespace

class TestSurveyView : public QObject {
    Q_OBJECT

private slots:
    void shown_rows_data()
    {
        QTest::addColumn<QList<bool>>("shown");
        QTest::addColumn<QString>("search");
        QTest::addColumn<bool>("filtered");
        QTest::addColumn<QStringList>("names");
        const QStringList every{"home1", "cafe", "home2", "shop", "home3"};
        QTest::newRow("every file shown") << QList<bool>{true, true} << "" << false << every;
        // An empty flag list hides nothing and doesn't count as filtering, unlike a list holding a
        // false.
        QTest::newRow("no flags: every file shown") << QList<bool>{} << "" << false << every;
        QTest::newRow("second file hidden") << QList<bool>{true, false} << ""
                                            << true << QStringList{"home1", "cafe", "home3"};
        // The search alone would match home1, home2 and home3; home2 drops out because it belongs
        // to the hidden file 1.
        QTest::newRow("hidden file and a search") << QList<bool>{true, false} << "home"
                                                  << true << QStringList{"home1", "home3"};
        QTest::newRow("every file hidden") << QList<bool>{false, false} << "" << true << QStringList{};
        // The one flag hides file 0. File 1 has no flag and stays visible, leaving home2 and shop.
        QTest::newRow("a file past the flags is shown") << QList<bool>{false} << ""
                                                        << true << QStringList{"home2", "shop"};
    }

    void shown_rows()
    {
        QFETCH(QList<bool>, shown);
        QFETCH(QString, search);
        QFETCH(bool, filtered);
        QFETCH(QStringList, names);
        // Rows 0, 1 and 4 (home1, cafe, home3) are given to file 0, rows 2 and 3 (home2, shop) to
        // file 1.
        const Selection s = shown_selection(load(), FilterState{search, {}}, sources({0, 0, 1, 1, 0}),
                                            std::vector<bool>(shown.begin(), shown.end()));
        QCOMPARE(s.is_filtered(), filtered);
        QCOMPARE(names_of(s), names);
    }

    // Devices keep their representative row's file: home's strongest sighting is home2's.
    void devices_take_the_file_of_their_representative_row()
    {
        const DeviceTablePtr table = load();
        const auto view = make_device_view(table, sources({0, 0, 1, 1, 0}), PositionEstimate::strongest);
        QVERIFY(view);
        // Five rows make three devices, because AA-AA-AA-AA-AA-01 and aa:aa:aa:aa:aa:01 count as
        // one address. Of its signals -70, -50 and -80, the -50 of home2 is the strongest.
        QCOMPARE(view->table->row_count(), std::size_t(3));
        QCOMPARE(names_of(Selection::all_of(view->table)), (QStringList{"home2", "cafe", "shop"}));
        QCOMPARE(std::vector<std::uint16_t>(view->source.begin(), view->source.end()),
                 (std::vector<std::uint16_t>{1, 0, 1}));
        // Home disappears with file 1 even though home1 and home3 came from file 0: a device is
        // filtered by its single source entry, not by all its sightings.
        const Selection first_file = shown_selection(view->table, FilterState{}, view->source, {true, false});
        QCOMPARE(names_of(first_file), QStringList{"cafe"});

        // Without file numbers, each device is put in file 0.
        const auto alone = make_device_view(table, {}, PositionEstimate::weighted);
        QCOMPARE(std::vector<std::uint16_t>(alone->source.begin(), alone->source.end()),
                 (std::vector<std::uint16_t>{0, 0, 0}));
        QCOMPARE(alone->estimate, PositionEstimate::weighted);
    }

    void sightings_and_trail()
    {
        const DeviceTablePtr table = load();
        const auto view = make_device_view(table, {}, PositionEstimate::strongest);
        // The last argument is the device's row in the view's table: 0 is home, 1 cafe, 2 shop.
        const std::vector<SightingPoint> home = device_sightings(*table, *view->index, 0);
        QCOMPARE(home.size(), std::size_t(3));
        QCOMPARE(home[0].time, *parse_sighting_time(QStringLiteral("2025-01-01 10:00:00")));
        // The file has 2025-3-2 9:5:7, so parts without leading zeros must parse to the same time.
        QCOMPARE(home[1].time, *parse_sighting_time(QStringLiteral("2025-03-02 09:05:07")));
        // The empty FirstSeen of home3 yields UNKNOWN_TIME, and the sighting is kept, after the
        // dated ones.
        QCOMPARE(home[2].time, UNKNOWN_TIME);
        QCOMPARE(home[1].signal, -50.0);
        QCOMPARE(home[2].lat, 14.0);
        QVERIFY(device_sightings(*table, *view->index, 3).empty());   // no such device

        const std::vector<SightingPoint> shop = device_sightings(*table, *view->index, 2);
        QCOMPARE(shop.size(), std::size_t(1));
        // An empty RSSI becomes NaN rather than 0, which would read as a real signal.
        QVERIFY(std::isnan(shop[0].signal));
        const QJsonObject trail = QJsonDocument::fromJson(trail_json(shop, 13, 23, 0)).object();
        // A dot is latitude, longitude, signal. JSON has no NaN, so the missing signal is written
        // as null.
        QCOMPARE(trail.value("dots").toArray(), (QJsonArray{QJsonArray{13, 23, QJsonValue()}}));
        QCOMPARE(trail.value("centre").toArray(), (QJsonArray{13, 23}));
        QCOMPARE(trail.value("radius").toDouble(), 0.0);
        const QJsonObject unplaced = QJsonDocument::fromJson(trail_json({}, NAN, NAN, NAN)).object();
        QCOMPARE(unplaced.value("centre").toArray(), (QJsonArray{QJsonValue(), QJsonValue()}));
        // isNull() is false for an absent key, so this also requires "radius" to be present.
        QVERIFY(unplaced.value("radius").isNull());
    }
};

QTEST_MAIN(TestSurveyView)
#include "tst_survey_view.moc"
