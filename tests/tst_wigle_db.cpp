// The WiGLE app's backup database read as its CSV export would be: detected by content, opened
// without a change to it or to a journal beside it, odd rows of real backups handled, its route
// written as a GPX track.
#include "skevlin/csv_loader.h"
#include "skevlin/table_export.h"
#include "skevlin/wigle_db.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <gdal.h>
#include <ogr_api.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <map>

using namespace skevlin;

namespace {

// The app's own layout (DatabaseHelper), as a backup holds it.
const char* const SCHEMA =
    "CREATE TABLE network (bssid text primary key not null, ssid text not null, frequency int not null,"
    " capabilities text not null, lasttime long not null, lastlat double not null, lastlon double not null,"
    " type text not null default 'W', bestlevel integer not null default 0, bestlat double not null default 0,"
    " bestlon double not null default 0);"
    "CREATE TABLE location (_id integer primary key autoincrement, bssid text not null, level integer not null,"
    " lat double not null, lon double not null, altitude double not null, accuracy float not null,"
    " time long not null);"
    "CREATE TABLE route (_id integer primary key autoincrement, run_id integer not null,"
    " wifi_visible integer not null default 0, cell_visible integer not null default 0,"
    " bt_visible integer not null default 0, lat double not null, lon double not null,"
    " altitude double not null, accuracy float not null, time long not null);"
    "PRAGMA user_version = 3;";   // older than the columns present, as real backups can be

// A row of the network table, its members in the order in which make_backup binds them to the
// first five parameters.
struct Network {
    const char* bssid;
    const char* ssid;
    // Megahertz for Wi-Fi rows, from which the loader derives the channel; the other types carry
    // numbers of a different meaning here.
    qint64 frequency;
    const char* capabilities;
    // The one-letter code as stored. The loader is expected to spell out those it knows, such as
    // "L" as "LTE", and to pass on an unknown one unchanged.
    const char* type;
};

// A row of the location table, and so one row of the loaded table if it has a position. The schema
// has no foreign key, so bssid may name a network that does not exist.
struct Sighting {
    const char* bssid;
    int level;
    double lat, lon;
    // Milliseconds since 1970 in UTC; 0 means that no time is known.
    qint64 time;
};

// Marks a position that is not known. The columns are NOT NULL, and SQLite turns a bound NaN into
// NULL, so infinity is what can be stored.
const double INF = std::numeric_limits<double>::infinity();

// The Wi-Fi frequencies must come out as channels: 2437 as 6, (2437 - 2407) / 5, and 5180 as 36,
// (5180 - 5000) / 5. The 7936 of the Bluetooth row must give no channel at all.
const Network NETWORKS[] = {
    {"aa:bb:cc:dd:ee:01", "<b>Caf\xc3\xa9</b> \"&\"", 2437, "[WPA2-PSK-CCMP][ESS]", "W"},
    {"aa:bb:cc:dd:ee:02", "", 5180, "[ESS]", "W"},
    {"311480_10241_2049", "", 66536, "LTE;us", "L"},
    {"0_0_0", "", 0, "GSM;", "G"},
    {"11:22:33:44:55:66", "Buds", 7936, "Misc [BT]", "B"},   // a device class where a frequency belongs
    {"11:22:33:44:55:77", "Tag", 0, "Misc [LE]", "E"},
    {"11:22:33:44:55:88", "odd", 0, "", "Q"},
};

// Nine sightings, of which eight have a position and become rows. The order counts: reads_a_backup
// expects the -60 sighting of the first network ahead of its -55 one.
const Sighting SIGHTINGS[] = {
    {"aa:bb:cc:dd:ee:01", -60, 51.5, -0.12, 1735725600000},     // 2025-01-01 10:00:00 UTC
    {"aa:bb:cc:dd:ee:02", -70, 51.501, -0.121, 0},              // no time
    {"311480_10241_2049", -90, 51.502, -0.122, 1735725601000},
    {"0_0_0", -95, 51.503, -0.123, 1735725602000},
    {"11:22:33:44:55:66", -80, 51.504, -0.124, 1735725603000},
    {"11:22:33:44:55:77", -85, INF, INF, 1735725604000},         // no position: dropped
    {"11:22:33:44:55:88", -50, 51.506, -0.126, 1735725605000},
    {"aa:bb:cc:dd:ee:01", -55, 51.507, -0.127, 1735725606000},   // a second sighting
    {"ff:ff:ff:ff:ff:ff", -40, 51.508, -0.128, 1735725607000},   // no network row
};

// sqlite3_exec runs all the statements of a string in turn, so SCHEMA can be passed whole; it
// stops at the first that fails, and the result is then false.
bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Creates the file with all three tables, filling network and location and leaving route empty. A
// failed check returns from this function only: the test is marked as failed, but its caller runs
// on.
void make_backup(const QString& path)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    QVERIFY(exec(db, SCHEMA));
    sqlite3_stmt* st = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "INSERT INTO network (bssid, ssid, frequency, capabilities, lasttime,"
                                    " lastlat, lastlon, type, bestlat, bestlon) VALUES (?, ?, ?, ?, 0, 0, 0, ?, ?, ?)",
                                -1, &st, nullptr), SQLITE_OK);
    for (const Network& n : NETWORKS) {
        // SQLITE_STATIC lets SQLite keep the pointer without a copy, which holds here because the
        // texts are literals that outlive the statement.
        sqlite3_bind_text(st, 1, n.bssid, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, n.ssid, -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 3, n.frequency);
        sqlite3_bind_text(st, 4, n.capabilities, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 5, n.type, -1, SQLITE_STATIC);
        // The network's best position is set to infinity, so the coordinates a test reads back can
        // only have come from the location rows.
        sqlite3_bind_double(st, 6, INF);
        sqlite3_bind_double(st, 7, INF);
        QCOMPARE(sqlite3_step(st), SQLITE_DONE);
        // A statement that has run must be reset before new values can be bound for the next row.
        sqlite3_reset(st);
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open, so each one is
    // finalized before the close below.
    sqlite3_finalize(st);
    QCOMPARE(sqlite3_prepare_v2(db, "INSERT INTO location (bssid, level, lat, lon, altitude, accuracy, time)"
                                    " VALUES (?, ?, ?, ?, 12.5, 4, ?)", -1, &st, nullptr), SQLITE_OK);
    for (const Sighting& s : SIGHTINGS) {
        sqlite3_bind_text(st, 1, s.bssid, -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 2, s.level);
        sqlite3_bind_double(st, 3, s.lat);
        sqlite3_bind_double(st, 4, s.lon);
        sqlite3_bind_int64(st, 5, s.time);
        QCOMPARE(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    QCOMPARE(sqlite3_close(db), SQLITE_OK);
}

// A row of the route table. Points with the same run belong to one drive; time is in milliseconds
// since 1970, 0 for none.
struct RoutePoint {
    int run;
    double lat, lon;
    qint64 time;
};

// Two drives, among them the rows the app writes without a position or a time.
const RoutePoint ROUTE[] = {
    {1, 51.5, -0.12, 1735725600000},
    {1, INF, INF, 1735725601000},        // no fix yet
    {1, 0, 0, 1735725602000},            // no fix, written as 0,0
    {1, 51.5005, -0.1205, 0},            // no time
    {1, 51.501, -0.121, 1735725603500},
    {2, 51.6, -0.2, 1735812000000},      // 2025-01-02 10:00:00 UTC
    {2, 51.601, -0.201, 1735812001000},
};

// Call it after make_backup on the same path: the insert cannot be prepared unless the route table
// exists. Altitude and accuracy are the same for every point, as no test looks at them.
void add_route(const QString& path)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "INSERT INTO route (run_id, lat, lon, altitude, accuracy, time)"
                                    " VALUES (?, ?, ?, 30, 5, ?)", -1, &st, nullptr), SQLITE_OK);
    for (const RoutePoint& p : ROUTE) {
        sqlite3_bind_int(st, 1, p.run);
        sqlite3_bind_double(st, 2, p.lat);
        sqlite3_bind_double(st, 3, p.lon);
        sqlite3_bind_int64(st, 4, p.time);
        QCOMPARE(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    QCOMPARE(sqlite3_close(db), SQLITE_OK);
}

// The parts of the tracks layer's lines and the track points' times, as GDAL's GPX reader gives them.
struct GpxRead {
    int waypoints = 0;
    int tracks = 0;
    // One list per track segment, in file order; the segments of several tracks would follow each
    // other here without a mark between them.
    QList<QList<QPointF>> segments;   // x = longitude
    QStringList times;
};

// Reads three layers of the GPX reader: waypoints for their count, tracks for the lines and
// track_points for the times, which the lines do not carry.
GpxRead read_gpx(const QString& path)
{
    static const bool registered = (GDALAllRegister(), true);
    Q_UNUSED(registered);
    GpxRead out;
    GDALDatasetH ds = GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                 nullptr, nullptr, nullptr);
    // A file that cannot be opened gives zero counts and empty lists, so a test that expects no
    // track must also check the waypoints to notice it.
    if (!ds)
        return out;
    out.waypoints = int(OGR_L_GetFeatureCount(GDALDatasetGetLayerByName(ds, "waypoints"), TRUE));
    OGRLayerH tracks = GDALDatasetGetLayerByName(ds, "tracks");
    while (OGRFeatureH f = OGR_L_GetNextFeature(tracks)) {
        ++out.tracks;
        OGRGeometryH lines = OGR_F_GetGeometryRef(f);
        // A track's geometry is a collection of lines, one per segment; a track without geometry
        // is counted but adds no segment.
        for (int i = 0; lines && i < OGR_G_GetGeometryCount(lines); ++i) {
            OGRGeometryH line = OGR_G_GetGeometryRef(lines, i);
            QList<QPointF> points;
            for (int k = 0; k < OGR_G_GetPointCount(line); ++k)
                points << QPointF(OGR_G_GetX(line, k), OGR_G_GetY(line, k));
            out.segments << points;
        }
        // The feature belongs to the caller, but its geometries belong to the feature, so it is
        // destroyed only after the points have been copied out.
        OGR_F_Destroy(f);
    }
    OGRLayerH points = GDALDatasetGetLayerByName(ds, "track_points");
    const int time = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(points), "time");
    while (OGRFeatureH f = OGR_L_GetNextFeature(points)) {
        out.times << QString::fromUtf8(OGR_F_GetFieldAsString(f, time));
        OGR_F_Destroy(f);
    }
    GDALClose(ds);
    return out;
}

// Returns an empty array when the file cannot be opened, which differs from any real SHA-256
// digest, so a removed file does not pass for an unchanged one.
QByteArray digest(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

}  // namespace

// Each test writes a real SQLite file into a temporary directory of its own, loads it with
// load_wigle_csv and checks the table or the error message. The two route tests go on to export
// the table and read the result back through GDAL.
class TestWigleDb : public QObject {
    Q_OBJECT

private slots:
    // Named anything: the content decides.
    void reads_a_backup_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("the app's name") << "backup.sqlite";
        QTest::newRow("named as a CSV") << "survey.csv";
        QTest::newRow("no extension") << "wiglewifi";
    }

    void reads_a_backup()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        make_backup(path);
        // A leftover journal beside it must be neither replayed nor removed.
        QFile journal(path + "-journal");
        QVERIFY(journal.open(QIODevice::WriteOnly));
        journal.write(QByteArray(4096, 'j'));
        journal.close();
        // Taken before the loader's first look at the file, so a change made by the detection
        // would show as well as one made by the load.
        const QByteArray before = digest(path);

        QVERIFY(is_sqlite_file(path));
        const LoadResult r = load_wigle_csv(path);
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(digest(path), before);
        QCOMPARE(digest(path + "-journal"), QCryptographicHash::hash(QByteArray(4096, 'j'), QCryptographicHash::Sha256));
        // Just the database and the planted journal. Hidden files are listed too, so any extra
        // file left in the directory would raise the count.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);

        const DeviceTable& t = *r.table;
        QCOMPARE(t.row_count(), std::size_t(8));   // the sighting without a position is left out
        QCOMPARE(r.column_map.header(Key::bssid), "MAC");
        QCOMPARE(r.column_map.header(Key::lat), "CurrentLatitude");
        std::map<QString, std::size_t> first;
        // Runs from the last row to the first so that the lowest row of each MAC is the one kept:
        // the first network has two sightings, and its earlier row overwrites the later one in the
        // map.
        for (std::size_t i = t.row_count(); i-- > 0;)
            first[t.text_form(Key::bssid, i)] = i;
        auto cell = [&](const char* mac, Key key) { return t.text_form(key, first.at(mac)); };
        QCOMPARE(cell("aa:bb:cc:dd:ee:01", Key::ssid), QString::fromUtf8("<b>Caf\xc3\xa9</b> \"&\""));
        QCOMPARE(cell("aa:bb:cc:dd:ee:01", Key::encryption), "[WPA2-PSK-CCMP][ESS]");
        QCOMPARE(cell("aa:bb:cc:dd:ee:01", Key::first_seen), "2025-01-01 10:00:00");
        QCOMPARE(t.value(Key::channel, first.at("aa:bb:cc:dd:ee:01")).to_double(), 6.0);
        QCOMPARE(t.value(Key::signal, first.at("aa:bb:cc:dd:ee:01")).to_double(), -60.0);
        QCOMPARE(t.lat(first.at("aa:bb:cc:dd:ee:01")), 51.5);
        QCOMPARE(t.value(Key::channel, first.at("aa:bb:cc:dd:ee:02")).to_double(), 36.0);
        // A stored time of 0 must become an empty cell, not 1970-01-01.
        QCOMPARE(cell("aa:bb:cc:dd:ee:02", Key::first_seen), QString());
        QCOMPARE(cell("311480_10241_2049", Key::type), "LTE");
        QCOMPARE(cell("0_0_0", Key::type), "GSM");
        QCOMPARE(cell("11:22:33:44:55:66", Key::type), "BT");
        QVERIFY(t.is_missing(Key::channel, first.at("11:22:33:44:55:66")));
        QCOMPARE(cell("11:22:33:44:55:88", Key::type), "Q");
        // A sighting whose network has no row is kept, with an empty name, rather than lost in the
        // join of the two tables.
        QCOMPARE(cell("ff:ff:ff:ff:ff:ff", Key::ssid), QString());
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QString>("message");
        // A valid SQLite file without the expected tables, so the refusal has to come from looking
        // at the schema and not from the file type.
        QTest::newRow("another program's database") << QByteArray("CREATE TABLE devices (devmac text);")
                                                     << "not a WiGLE backup";
        // Here all the tables exist but hold no rows, which calls for a message of its own.
        QTest::newRow("a backup with no sightings") << QByteArray(SCHEMA) << "holds no sightings";
    }

    void refusals()
    {
        QFETCH(QByteArray, sql);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath("other.sqlite");
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        QVERIFY(exec(db, sql.constData()));
        sqlite3_close(db);
        const LoadResult r = load_wigle_csv(path);
        QVERIFY(!r.ok());
        QVERIFY2(r.error.contains(message), qPrintable(r.error));
    }

    // The route table is the driven track: written after the waypoints of a GPX, also of a
    // selection of the rows, and left out of the other formats.
    void the_route_is_the_gpx_track()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("backup.sqlite");
        make_backup(path);
        add_route(path);
        const LoadResult r = load_wigle_csv(path);
        QVERIFY2(r.ok(), qPrintable(r.error));
        QVERIFY(r.table->track());
        // Of the seven route rows, the one at infinity, the one at 0,0 and the one without a time
        // are dropped, which leaves four.
        QCOMPARE(r.table->track()->size(), std::size_t(4));

        // Only two rows are selected, yet the subset must keep the whole track: the export below
        // has two waypoints and all four track points.
        const DeviceTable selection = r.table->subset({0, 2});
        QString error;
        QVERIFY2(export_table(selection, r.column_map, dir.filePath("out.gpx"), &error), qPrintable(error));
        const GpxRead gpx = read_gpx(dir.filePath("out.gpx"));
        QCOMPARE(gpx.waypoints, 2);
        QCOMPARE(gpx.tracks, 1);
        // One segment per run. The three points dropped in the middle of the first run do not
        // split it.
        const QList<QList<QPointF>> drives = {
            {QPointF(-0.12, 51.5), QPointF(-0.121, 51.501)},
            {QPointF(-0.2, 51.6), QPointF(-0.201, 51.601)},
        };
        QCOMPARE(gpx.segments, drives);
        // The milliseconds must survive: 1735725603500 is 10:00:03.500. The slashes and the +00
        // are GDAL's way of printing a time, not the text in the file.
        QCOMPARE(gpx.times, QStringList({"2025/01/01 10:00:00+00", "2025/01/01 10:00:03.500+00",
                                         "2025/01/02 10:00:00+00", "2025/01/02 10:00:01+00"}));

        QVERIFY2(export_table(selection, r.column_map, dir.filePath("out.geojson"), &error), qPrintable(error));
        static const bool registered = (GDALAllRegister(), true);
        Q_UNUSED(registered);
        GDALDatasetH ds = GDALOpenEx(QFile::encodeName(dir.filePath("out.geojson")).constData(),
                                     GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        QVERIFY(ds);
        // A single layer with just the two selected rows shows that the track did not slip into
        // the GeoJSON as a feature.
        QCOMPARE(GDALDatasetGetLayerCount(ds), 1);
        QCOMPARE(OGR_L_GetFeatureCount(GDALDatasetGetLayer(ds, 0), TRUE), GIntBig(2));
        GDALClose(ds);
    }

    void without_a_route_a_gpx_has_no_track()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("backup.sqlite");
        make_backup(path);   // an empty route table
        const LoadResult r = load_wigle_csv(path);
        QVERIFY2(r.ok(), qPrintable(r.error));
        // With no route points the table has no track at all, rather than an empty one.
        QVERIFY(!r.table->track());
        QString error;
        QVERIFY2(export_table(*r.table, r.column_map, dir.filePath("out.gpx"), &error), qPrintable(error));
        const GpxRead gpx = read_gpx(dir.filePath("out.gpx"));
        // All eight rows are there, which also proves that the file was opened, so the zero below
        // is a real absence of tracks.
        QCOMPARE(gpx.waypoints, 8);
        QCOMPARE(gpx.tracks, 0);
    }

    void a_damaged_database_fails_with_a_message()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("broken.sqlite");
        make_backup(path);
        QFile f(path);
        // ReadWrite keeps the content in place; opening with WriteOnly alone would truncate the
        // file.
        QVERIFY(f.open(QIODevice::ReadWrite));
        // The first 100 bytes are SQLite's file header. With them intact the file still passes for
        // a database, and the damage is met only when its pages are read.
        f.seek(100);
        // Overwrites the rest to the same length, so the file is corrupt but not cut short.
        f.write(QByteArray(int(f.size() - 100), '\xee'));
        f.close();
        const LoadResult r = load_wigle_csv(path);
        QVERIFY(!r.ok());
        QVERIFY2(!r.error.isEmpty(), "no message");
    }
};

QTEST_GUILESS_MAIN(TestWigleDb)
#include "tst_wigle_db.moc"
