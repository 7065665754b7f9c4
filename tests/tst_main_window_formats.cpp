// Databases read and mapping formats written by the window itself: a database it cannot read
// leaves what is loaded alone, a backup's route reaches the GPX, the devices view exports one
// row per device in every format, and KML follows the Security colouring.
#include "skevlin/analysis_bar.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/export_progress.h"
#include "skevlin/logging_config.h"
#include "skevlin/main_window.h"
#include "skevlin/map_widget.h"
#include "wigle_backup_fixture.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <gdal.h>
#include <ogr_api.h>
#include <sqlite3.h>

#include <memory>

using namespace skevlin;

namespace {

const QByteArray SURVEY =
    "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
    "aa:aa:aa:aa:aa:01,Home,[WPA2],2025-01-01 10:00:00,6,-70,51.5,-0.12,WIFI\n"
    "aa:aa:aa:aa:aa:01,Home,[WPA2],2025-01-01 10:05:00,6,-50,51.51,-0.13,WIFI\n"
    "aa:aa:aa:aa:aa:02,Cafe,[ESS],2025-01-01 10:01:00,11,-60,51.52,-0.14,WIFI\n"
    "bb:bb:bb:bb:bb:03,Buds,Misc [LE],2025-01-01 10:02:00,,-80,51.53,-0.15,BLE\n";

// The WiGLE app's backup layout, with a driven route of one run (a point without a fix in it).
const char* const BACKUP_SQL =
    WIGLE_BACKUP_TABLES
    "INSERT INTO network VALUES ('aa:01', 'home', 2437, '[ESS]', 0, 0, 0, 'W'),"
    " ('bb:02', 'tag', 0, 'Misc [LE]', 0, 0, 0, 'E');"
    "INSERT INTO location (bssid, level, lat, lon, altitude, accuracy, time) VALUES"
    " ('aa:01', -60, 51.5, -0.12, 10, 5, 1735725600000), ('aa:01', -50, 51.52, -0.12, 10, 5, 1735725600700),"
    " ('bb:02', -70, 51.6, -0.13, 10, 5, 1735725601000);"
    "INSERT INTO route (run_id, lat, lon, altitude, accuracy, time) VALUES"
    " (1, 51.5, -0.12, 10, 5, 1735725600000), (1, 0, 0, 10, 5, 1735725600500),"
    " (1, 51.55, -0.125, 10, 5, 1735725601000), (1, 51.6, -0.13, 10, 5, 1735725602000);";

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool run_sql(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    const bool done = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

struct MessageSeen {
    QString title;
    QString text;
    int boxes = 0;
};

// Closes every message box while the test runs, recording the last one.
std::shared_ptr<MessageSeen> close_message_boxes(QObject* owner)
{
    auto seen = std::make_shared<MessageSeen>();
    auto* timer = new QTimer(owner);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen->title = box->windowTitle();
        seen->text = box->text();
        ++seen->boxes;
        box->done(QMessageBox::Ok);
    });
    timer->start();
    return seen;
}

// Per layer of the file as GDAL reads it: its name and feature count.
QStringList layers_of(const QString& path)
{
    static const bool registered = (GDALAllRegister(), true);
    Q_UNUSED(registered);
    GDALDatasetH ds = GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                 nullptr, nullptr, nullptr);
    if (!ds)
        return {"not readable"};
    QStringList out;
    for (int l = 0; l < GDALDatasetGetLayerCount(ds); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, l);
        out << QStringLiteral("%1 %2").arg(QString::fromUtf8(OGR_L_GetName(layer))).arg(OGR_L_GetFeatureCount(layer, TRUE));
    }
    GDALClose(ds);
    return out;
}

}  // namespace

class TestMainWindowFormats : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    MainWindow* w = nullptr;

    QString path_of(const QString& name) const { return dir.filePath(name); }
    QString status() const { return w->_status->currentMessage(); }

    void open(const QString& name)
    {
        w->_load_csv(path_of(name));
        QTRY_VERIFY_WITH_TIMEOUT(!w->_loader && !w->_merging && w->_pending_adds.isEmpty(), 60000);
    }

    void show_mode(int index)
    {
        w->_show_combo->setCurrentIndex(index);
        if (index == 1)
            QTRY_VERIFY_WITH_TIMEOUT(w->_devices && w->_selection.table() == w->_devices->table, 30000);
    }

    bool export_to(const QString& name)
    {
        QString error;
        const bool written = w->_export_to_path(w->_selection, *w->_column_map, path_of(name), &error);
        if (!written)
            qWarning() << error;
        return written;
    }

private slots:
    void initTestCase()
    {
        setup_logging(LogLevel::Info);
        write_file(path_of("survey.csv"), SURVEY);
        QVERIFY(run_sql(path_of("backup.sqlite"), BACKUP_SQL));
        w = new MainWindow;
        new QAbstractItemModelTester(w->_device_list_panel->_model, w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QTRY_VERIFY_WITH_TIMEOUT(w->_map_widget->page_ready(), 30000);
    }

    void cleanupTestCase() { delete w; }

    void init()
    {
        show_mode(0);
        w->_analysis_bar->_colour_by->setCurrentIndex(0);
    }

    // One message, naming what went wrong; the survey on show stays as it was.
    void unreadable_database_leaves_the_survey_data()
    {
        QTest::addColumn<QByteArray>("content");   // empty: a truncated backup
        QTest::addColumn<QString>("reason");
        QTest::newRow("a header over garbage")
            << QByteArray("SQLite format 3\0", 16) + QByteArray(4000, '\x5a') << "The database is damaged";
        QTest::newRow("a backup cut short") << QByteArray() << "The database is damaged";
        QTest::newRow("a database of something else") << QByteArray("CREATE TABLE notes (text TEXT);") << "not a";
    }

    void unreadable_database_leaves_the_survey()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        open("survey.csv");
        const auto before = w->_selection.table();
        QVERIFY(before);
        const QString bad = path_of("bad.sqlite");
        QFile::remove(bad);
        if (content.isEmpty())
            write_file(bad, read_file(path_of("backup.sqlite")).left(3000));
        else if (content.startsWith("CREATE"))
            QVERIFY(run_sql(bad, content.constData()));
        else
            write_file(bad, content);
        const QByteArray bytes = read_file(bad);

        QObject scope;   // the box closer ends with the test
        auto seen = close_message_boxes(&scope);
        w->_load_csv(bad);
        QTRY_VERIFY_WITH_TIMEOUT(seen->boxes == 1, 30000);
        QCOMPARE(seen->title, "Import Error");
        QVERIFY2(seen->text.contains(reason, Qt::CaseInsensitive), qPrintable(seen->text));
        QTRY_COMPARE(status(), QString("Import failed."));
        QCOMPARE(w->_selection.table(), before);
        QCOMPARE(*w->_current_path, path_of("survey.csv"));
        QCOMPARE(read_file(bad), bytes);   // nothing written to it
        QTest::qWait(100);   // no second message comes
        QCOMPARE(seen->boxes, 1);
    }

    // A database another program holds in a write transaction reads as last committed: the
    // reader takes no lock and reads no journal.
    void database_held_by_a_writer_reads_as_committed()
    {
        const QString held = path_of("held.sqlite");
        QVERIFY(run_sql(held, BACKUP_SQL));
        sqlite3* writer = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(held).constData(), &writer), SQLITE_OK);
        QCOMPARE(sqlite3_exec(writer, "BEGIN EXCLUSIVE; DELETE FROM location;", nullptr, nullptr, nullptr), SQLITE_OK);
        open("held.sqlite");
        QVERIFY(w->_selection.table());
        QCOMPARE(w->_selection.table()->row_count(), std::size_t(3));
        QCOMPARE(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);   // the lock was left alone
        sqlite3_close(writer);
    }

    // The backup's route is the GPX's track, in either view; other formats have no track.
    void backup_route_reaches_the_gpx()
    {
        open("backup.sqlite");
        for (int mode : {0, 1}) {
            show_mode(mode);
            QVERIFY(export_to("route.gpx"));
            const QString waypoints = QStringLiteral("waypoints %1").arg(mode == 0 ? 3 : 2);
            QCOMPARE(layers_of(path_of("route.gpx")),
                     (QStringList{waypoints, "routes 0", "tracks 1", "route_points 0", "track_points 3"}));
        }
        QVERIFY(export_to("route.geojson"));
        QCOMPARE(layers_of(path_of("route.geojson")), QStringList{"devices 2"});
    }

    // The devices view writes one row per device in every format.
    // A large export returns at once and is written on a worker behind a progress dialog; the
    // window's own loop runs meanwhile. Cancelled, it leaves no file and says so.
    void large_export_runs_beside_the_window()
    {
        QByteArray text = "MAC,SSID,CurrentLatitude,CurrentLongitude,Type\n";
        for (std::size_t i = 0; i <= BACKGROUND_EXPORT_ROWS; ++i)
            text += QStringLiteral("aa:%1,net %1,51.5,-0.1,WIFI\n").arg(i).toUtf8();
        write_file(path_of("large.csv"), text);
        open("large.csv");
        QCOMPARE(w->_selection.count(), BACKGROUND_EXPORT_ROWS + 1);

        const QString csv = path_of("large-out.csv");
        w->_export_in_background(w->_selection, *w->_column_map, csv);
        QVERIFY(w->findChild<QProgressDialog*>());
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Exported 20,001 rows to %1").arg(csv), 30000);
        QCOMPARE(read_file(csv).count('\n'), qsizetype(BACKGROUND_EXPORT_ROWS + 2));
        QTRY_VERIFY(!w->findChild<QProgressDialog*>());

        const QString kml = path_of("large-out.gpkg");
        w->_export_in_background(w->_selection, *w->_column_map, kml);
        w->findChild<QProgressDialog*>()->findChild<QPushButton*>()->click();   // its Cancel button
        QTRY_COMPARE_WITH_TIMEOUT(status(), export_cancelled_message(), 30000);
        QVERIFY(!QFile::exists(kml));
        QTRY_VERIFY(!w->findChild<QProgressDialog*>());
    }

    void devices_view_exports_each_format_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("layers");
        QTest::newRow("KML") << "devices.kml" << QStringList{"WIFI 2", "BLE 1"};
        QTest::newRow("KMZ") << "devices.kmz" << QStringList{"WIFI 2", "BLE 1"};
        QTest::newRow("GeoJSON") << "devices.geojson" << QStringList{"devices 3"};
        QTest::newRow("GPX") << "devices.gpx" << QStringList{"waypoints 3", "routes 0", "tracks 0", "route_points 0", "track_points 0"};
        QTest::newRow("GeoPackage") << "devices.gpkg" << QStringList{"devices 3"};
    }

    void devices_view_exports_each_format()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, layers);
        open("survey.csv");
        show_mode(1);
        QVERIFY(export_to(name));
        QCOMPARE(layers_of(path_of(name)), layers);
        QCOMPARE(status(), QString("Exported 3 rows to %1").arg(path_of(name)));
    }

    // KML placemarks take the colouring chosen for the map: by type, or by security class.
    void kml_follows_the_map_colouring_data()
    {
        QTest::addColumn<int>("colouring");   // the Colour by choice
        QTest::addColumn<QList<QByteArray>>("styles");
        QTest::newRow("type") << 0 << QList<QByteArray>{"#WIFI", "#BLE"};
        QTest::newRow("security") << 1 << QList<QByteArray>{"#security-wpa2", "#security-open", "#security-none"};
        QTest::newRow("signal keeps the type's") << 2 << QList<QByteArray>{"#WIFI", "#BLE"};
    }

    void kml_follows_the_map_colouring()
    {
        QFETCH(int, colouring);
        QFETCH(QList<QByteArray>, styles);
        open("survey.csv");
        w->_analysis_bar->_colour_by->setCurrentIndex(colouring);
        QVERIFY(export_to("colours.kml"));
        const QByteArray kml = read_file(path_of("colours.kml"));
        for (const QByteArray& style : styles)
            QVERIFY2(kml.contains("<styleUrl>" + style + "</styleUrl>"), style.constData());
        QCOMPARE(kml.count("<styleUrl>#security-"), colouring == 1 ? 4 : 0);
    }
};

QTEST_MAIN(TestMainWindowFormats)
#include "tst_main_window_formats.moc"
