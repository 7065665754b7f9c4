// Kismet logs read as a WiGLE CSV export would be: detected by content, one row per placed
// device, the JSON device record read as data, old and unplaced logs refused with a message.
#include "skevlin/csv_loader.h"
#include "skevlin/kismet_db.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <cmath>
#include <map>
#include <optional>

using namespace skevlin;

namespace {

// The kismetdb layout of database version 8 (5 to 7 keep the same devices table).
const char* const SCHEMA =
    "CREATE TABLE KISMET (kismet_version TEXT, db_version INT, db_module TEXT);"
    "CREATE TABLE devices (first_time INT, last_time INT, devkey TEXT, phyname TEXT, devmac TEXT,"
    " strongest_signal INT, min_lat REAL, min_lon REAL, max_lat REAL, max_lon REAL, avg_lat REAL,"
    " avg_lon REAL, bytes_data INT, type TEXT, device BLOB, UNIQUE(phyname, devmac) ON CONFLICT REPLACE);"
    "CREATE TABLE packets (ts_sec INT, ts_usec INT, phyname TEXT, sourcemac TEXT, destmac TEXT);";

// Version 4: positions as integers of 1/100,000 degree, the device record as text.
const char* const SCHEMA_V4 =
    "CREATE TABLE KISMET (kismet_version TEXT, db_version INT, db_module TEXT);"
    "CREATE TABLE devices (first_time INT, last_time INT, devkey TEXT, phyname TEXT, devmac TEXT,"
    " strongest_signal INT, min_lat INT, min_lon INT, max_lat INT, max_lon INT, avg_lat INT,"
    " avg_lon INT, bytes_data INT, type TEXT, device TEXT, UNIQUE(phyname, devmac) ON CONFLICT REPLACE);"
    "CREATE TABLE packets (ts_sec INT, ts_usec INT, phyname TEXT, sourcemac TEXT, destmac TEXT);";

// A devices table without the average position.
const char* const SCHEMA_NO_POSITION =
    "CREATE TABLE KISMET (kismet_version TEXT, db_version INT, db_module TEXT);"
    "CREATE TABLE devices (first_time INT, last_time INT, devkey TEXT, phyname TEXT, devmac TEXT,"
    " strongest_signal INT, bytes_data INT, type TEXT, device BLOB, avg_lat_missing INT, avg_lon_missing INT);";

// One row of the devices table to be written. The strings are literals that live for the whole
// run, which lets SQLite bind them without copying.
struct Device {
    const char* mac;
    const char* phy;
    // 0 stands for no reading: the loaded cell is expected to be missing, not zero.
    int signal;
    // Seconds since 1970 in UTC, used for both the first and last time; 0 has to load as an empty
    // time.
    qint64 first_time;
    // No value is written as SQL NULL when the log is made with positions.
    std::optional<double> lat, lon;
    const char* record;
};

const Device DEVICES[] = {
    {"AA:BB:CC:DD:EE:01", "IEEE802.11", -60, 1735725600, 51.5, -0.12,
     R"({"kismet.device.base.name": "ignored", "kismet.device.base.crypt": "WPA2-PSK",
         "kismet.device.base.channel": "6", "kismet.device.base.type": "Wi-Fi AP",
         "dot11.device": {"dot11.device.last_beaconed_ssid_record":
             {"dot11.advertisedssid.ssid": "<b>Caf\u00e9</b> \"&\""}}})"},
    {"AA:BB:CC:DD:EE:02", "IEEE802.11", -70, 0, 51.501, -0.121,
     R"({"kismet.device.base.name": "", "kismet.device.base.crypt": "Open",
         "kismet.device.base.channel": "36HT40+", "kismet.device.base.type": "Wi-Fi AP"})"},
    {"11:22:33:44:55:66", "Bluetooth", -80, 1735725603, 51.504, -0.124,
     R"({"kismet.device.base.name": "Buds", "kismet.device.base.type": "BR/EDR"})"},
    {"11:22:33:44:55:77", "Bluetooth", -85, 1735725604, 51.505, -0.125,
     R"({"kismet.device.base.name": "Tag", "kismet.device.base.type": "BTLE"})"},
    {"00:00:00:00:01:00", "RTL433", 0, 1735725605, 51.506, -0.126,
     R"({"kismet.device.base.name": "Thermo", "kismet.device.base.channel": 433})"},
    {"AA:BB:CC:DD:EE:03", "IEEE802.11", -50, 1735725606, 51.507, -0.127, "{\"kismet.device.base.name\": \"cut"},
    {"AA:BB:CC:DD:EE:04", "IEEE802.11", -40, 1735725607, std::nullopt, std::nullopt, "{}"},   // never placed
    {"AA:BB:CC:DD:EE:05", "IEEE802.11", -45, 1735725608, 0.0, 0.0, "{}"},                     // 0,0: never placed
};

// Runs all statements in the text, so one call creates the three tables of a schema.
bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// `schema`: the layout of `version` unless given.
void make_log(const QString& path, int version, bool placed = true, const char* schema = nullptr)
{
    // Version 3 also gets the version 4 layout, so the log refused for its age differs from a
    // readable one only in the version number.
    const bool integers = version <= 4;
    if (!schema)
        schema = integers ? SCHEMA_V4 : SCHEMA;
    // Compares pointers, not text: callers have to pass the constant itself, not a copy of its
    // contents.
    const bool positions = schema != SCHEMA_NO_POSITION;
    sqlite3* db = nullptr;
    // The check macros leave the function with a plain return on failure, which is why this helper
    // returns void.
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    QVERIFY(exec(db, schema));
    QVERIFY(exec(db, qPrintable(QStringLiteral("INSERT INTO KISMET VALUES ('2023-07-R1', %1, 'kismetdb')").arg(version))));
    sqlite3_stmt* st = nullptr;
    // Both statements take the same eight parameters in the same order, so one binding loop serves
    // both. The type column gets the same word in each row, so the types expected later can only
    // come from phyname and the JSON record.
    const char* const insert = positions
        ? "INSERT INTO devices (first_time, last_time, devkey, phyname, devmac, strongest_signal, avg_lat,"
          " avg_lon, bytes_data, type, device) VALUES (?, ?, 'key', ?, ?, ?, ?, ?, 0, 'type', ?)"
        : "INSERT INTO devices (first_time, last_time, devkey, phyname, devmac, strongest_signal,"
          " avg_lat_missing, avg_lon_missing, bytes_data, type, device) VALUES (?, ?, 'key', ?, ?, ?, ?, ?, 0, 'type', ?)";
    QCOMPARE(sqlite3_prepare_v2(db, insert, -1, &st, nullptr), SQLITE_OK);
    for (const Device& d : DEVICES) {
        sqlite3_bind_int64(st, 1, d.first_time);
        sqlite3_bind_int64(st, 2, d.first_time);
        sqlite3_bind_text(st, 3, d.phy, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, d.mac, -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 5, d.signal);
        // Parameter 6 is the latitude and 7 the longitude. Version 4 stores 51.5 as 5150000 and
        // -0.12 as -12000, rounded because the product may fall just short of a whole number. When
        // nothing is to be placed each device gets 0, 0 and not NULL, even the one without a
        // position.
        for (int i : {6, 7}) {
            const std::optional<double> v = i == 6 ? d.lat : d.lon;
            if (v && placed && integers)
                sqlite3_bind_int64(st, i, std::llround(*v * 100000));
            else if (v && placed)
                sqlite3_bind_double(st, i, *v);
            else if (placed)
                sqlite3_bind_null(st, i);
            else if (integers)
                sqlite3_bind_int(st, i, 0);
            else
                sqlite3_bind_double(st, i, 0.0);
        }
        // SQLite keeps text as text and a blob as a blob whatever the column declares, so the
        // choice of bind call decides which form the loader meets.
        if (integers)
            sqlite3_bind_text(st, 8, d.record, int(qstrlen(d.record)), SQLITE_STATIC);
        else
            sqlite3_bind_blob(st, 8, d.record, int(qstrlen(d.record)), SQLITE_STATIC);
        QCOMPARE(sqlite3_step(st), SQLITE_DONE);
        // A statement that has been stepped must be reset before it can be bound again for the
        // next device.
        sqlite3_reset(st);
    }
    // sqlite3_close() reports busy while a statement is open, so this has to come before the close
    // that is checked below.
    sqlite3_finalize(st);
    QCOMPARE(sqlite3_close(db), SQLITE_OK);
}

// Content hash used to show that loading leaves the log byte for byte as it was.
QByteArray digest(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

}  // namespace

// Each test writes its own log into a temporary directory that is removed when the test ends, then
// loads it through the same load_wigle_csv() entry point that takes CSV files. The log is thus
// recognised on the way in and not by the caller.
class TestKismetDb : public QObject {
    Q_OBJECT

private slots:
    // Named anything: the content decides. Older logs are read by the columns they have.
    void reads_a_log_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("version");
        QTest::newRow("the logger's name") << "Kismet-20250101-10-00-00-1.kismet" << 8;
        QTest::newRow("named as a CSV") << "survey.csv" << 8;
        QTest::newRow("no extension") << "log" << 8;
        QTest::newRow("version 6") << "old.kismet" << 6;
        QTest::newRow("version 4: integer positions, text record") << "old.kismet" << 4;
    }

    void reads_a_log()
    {
        QFETCH(QString, name);
        QFETCH(int, version);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        make_log(path, version);
        const QByteArray before = digest(path);

        QVERIFY(is_kismet_log(path));
        const LoadResult r = load_wigle_csv(path);
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(digest(path), before);
        // SQLite can leave journal, write-ahead or shared-memory files beside a database; only the
        // log itself may be there after loading.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

        const DeviceTable& t = *r.table;
        // The eight devices less the two counted as without position: one NULL, one at 0, 0.
        QCOMPARE(t.row_count(), std::size_t(6));
        QCOMPARE(r.without_position, std::size_t(2));
        // The column map carries the header names of a WiGLE CSV export, not the SQL column names.
        QCOMPARE(r.column_map.header(Key::bssid), "MAC");
        QCOMPARE(r.column_map.header(Key::lat), "CurrentLatitude");
        std::map<QString, std::size_t> row;
        // Rows are looked up by MAC so that the checks do not depend on the order in which the
        // loader returns them.
        for (std::size_t i = 0; i < t.row_count(); ++i)
            row[t.text_form(Key::bssid, i)] = i;
        QVERIFY(!row.count("AA:BB:CC:DD:EE:04"));
        QVERIFY(!row.count("AA:BB:CC:DD:EE:05"));
        // at() throws for an absent MAC, where the map's [] would add it with row 0 and compare
        // the wrong device.
        auto cell = [&](const char* mac, Key key) { return t.text_form(key, row.at(mac)); };
        // The last beaconed SSID wins over the base name "ignored", and markup, quotes and
        // ampersand come through unchanged.
        QCOMPARE(cell("AA:BB:CC:DD:EE:01", Key::ssid), QString::fromUtf8("<b>Caf\xc3\xa9</b> \"&\""));
        QCOMPARE(cell("AA:BB:CC:DD:EE:01", Key::encryption), "WPA2-PSK");
        // 1735725600 is 10:00:00 in UTC, so the text must not shift with the time zone of the
        // machine.
        QCOMPARE(cell("AA:BB:CC:DD:EE:01", Key::first_seen), "2025-01-01 10:00:00");
        QCOMPARE(cell("AA:BB:CC:DD:EE:01", Key::type), "WIFI");
        // The record holds the channel as the text "6", yet the value has to be usable as a
        // number.
        QCOMPARE(t.value(Key::channel, row.at("AA:BB:CC:DD:EE:01")).to_double(), 6.0);
        QCOMPARE(t.value(Key::signal, row.at("AA:BB:CC:DD:EE:01")).to_double(), -60.0);
        // Must hold for version 4 too, where the stored integer 5150000 has to be scaled back to
        // degrees.
        QCOMPARE(t.lat(row.at("AA:BB:CC:DD:EE:01")), 51.5);
        QCOMPARE(t.lon(row.at("AA:BB:CC:DD:EE:01")), -0.12);
        QCOMPARE(cell("AA:BB:CC:DD:EE:02", Key::ssid), QString());
        // Only the leading digits count: "36HT40+" is channel 36.
        QCOMPARE(t.value(Key::channel, row.at("AA:BB:CC:DD:EE:02")).to_double(), 36.0);
        QCOMPARE(cell("AA:BB:CC:DD:EE:02", Key::first_seen), QString());
        QCOMPARE(cell("11:22:33:44:55:66", Key::ssid), "Buds");
        // This device and the next share the phyname Bluetooth; the record's "BR/EDR" or "BTLE"
        // tells them apart. A phyname with no short form of its own, such as RTL433, is passed on
        // as it is.
        QCOMPARE(cell("11:22:33:44:55:66", Key::type), "BT");
        QCOMPARE(cell("11:22:33:44:55:77", Key::type), "BLE");
        QCOMPARE(cell("00:00:00:00:01:00", Key::type), "RTL433");
        // Here the channel is a JSON number and not text, and both forms have to be read.
        QCOMPARE(t.value(Key::channel, row.at("00:00:00:00:01:00")).to_double(), 433.0);
        QVERIFY(t.is_missing(Key::signal, row.at("00:00:00:00:01:00")));
        // A record that is not JSON leaves the row with what the table columns say.
        QCOMPARE(cell("AA:BB:CC:DD:EE:03", Key::ssid), QString());
        // The type falls back on phyname and the time on first_time, so a damaged record costs
        // only the fields that it alone holds.
        QCOMPARE(cell("AA:BB:CC:DD:EE:03", Key::type), "WIFI");
        QCOMPARE(cell("AA:BB:CC:DD:EE:03", Key::first_seen), "2025-01-01 10:00:06");
    }

    // The window's loader hands the count of unplaced devices on for the status line.
    void the_loader_thread_reports_the_unplaced_devices()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("log.kismet");
        make_log(path, 8);
        LoaderThread loader(path);
        // Set up before the thread starts, so that the signal cannot be sent before anyone
        // listens.
        QSignalSpy finished(&loader, &LoaderThread::loadFinished);
        loader.start();
        QVERIFY(finished.wait());
        // The thread has to end before its count is read and before the loader object is
        // destroyed, as a QThread must not be destroyed while running.
        QVERIFY(loader.wait());
        QCOMPARE(loader.without_position(), std::size_t(2));
    }

    // Each row breaks one condition and keeps the others. Version 7 without position columns, for
    // example, is new enough and has devices, so only the missing columns can explain the refusal.
    void refusals_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("placed");
        QTest::addColumn<bool>("position_columns");
        QTest::addColumn<QString>("message");
        QTest::newRow("version 3") << 3 << true << true << "Kismet log version 3 is not supported; version 4 or later is";
        QTest::newRow("no device placed") << 8 << false << true << "None of the 8 devices in the Kismet log has a position";
        QTest::newRow("no device placed, version 4") << 4 << false << true << "None of the 8 devices in the Kismet log has a position";
        QTest::newRow("no position columns") << 7 << true << false << "Kismet log version 7 has no device positions";
    }

    void refusals()
    {
        QFETCH(int, version);
        QFETCH(bool, placed);
        QFETCH(bool, position_columns);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath("old.kismet");
        // A null schema lets make_log() choose the layout by version.
        make_log(path, version, placed, position_columns ? nullptr : SCHEMA_NO_POSITION);
        const LoadResult r = load_wigle_csv(path);
        QVERIFY(!r.ok());
        // Looks for the message within the error, so the loader may put other text around it.
        QVERIFY2(r.error.contains(message), qPrintable(r.error));
    }
};

// No widgets are used here, so a QCoreApplication is enough and the tests run without a display.
QTEST_GUILESS_MAIN(TestKismetDb)
#include "tst_kismet_db.moc"
