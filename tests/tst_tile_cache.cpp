// The map's tile cache with the real page under a virtual display, against a tile server on
// 127.0.0.1: tiles seen once show again without the server, and the cache folder stays within
// "Cache size limit".
#include "skevlin/config.h"
#include "skevlin/map_widget.h"
#include "skevlin/tile_cache.h"

#include "map_test_page.h"
#include "tile_server.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtTest>

#include <climits>
#include <memory>

using namespace skevlin;
using namespace skevlin::test;

namespace {

constexpr qint64 MB = 1024 * 1024;

qint64 folder_bytes(const QString& path)
{
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

AppConfig config_for(const TileServer& server, int cache_mb)
{
    AppConfig config = default_config();
    config["tile_url_template"] = server.url_template().toStdString();
    config["tile_attribution"] = "";
    config["cache_size_mb"] = cache_mb;
    return config;
}

// Tile images in the page: all of them, those drawn, those that failed.
struct Tiles {
    int all = -1;
    int shown = 0;
    int failed = 0;
};

const QString TILES_JS = QStringLiteral(
    "(() => { const t = Array.from(document.querySelectorAll('img.leaflet-tile'));"
    " return [t.length, t.filter(i => i.complete && i.naturalWidth > 0).length,"
    " t.filter(i => i.complete && i.naturalWidth === 0).length]; })()");

Tiles tiles_in(MapWidget& w)
{
    const QVariantList v = eval(w, TILES_JS).toList();
    if (v.size() != 3)
        return {};
    return {v[0].toInt(), v[1].toInt(), v[2].toInt()};
}

// Once every tile image of the view has loaded or failed.
Tiles settled(MapWidget& w)
{
    Tiles t;
    if (!QTest::qWaitFor([&] {
            t = tiles_in(w);
            return t.all > 0 && t.shown + t.failed == t.all;
        }, 60000))
        qWarning() << "tiles did not settle:" << t.all << t.shown << t.failed;
    return t;
}

// As the next start of the program finds it: no profile, an empty or kept cache folder.
void start_over(bool empty_cache)
{
    release_map_profile();
    if (empty_cache)
        QDir(TILE_CACHE_DIR()).removeRecursively();
}

}  // namespace

class TestTileCache : public QObject {
    Q_OBJECT

private slots:
    void limit_in_bytes_data()
    {
        QTest::addColumn<QByteArray>("value");   // JSON; empty: absent
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("absent") << QByteArray() << 500 * MB;
        QTest::newRow("the setting") << QByteArray("40") << 40 * MB;
        QTest::newRow("below the dialog's range") << QByteArray("5") << 10 * MB;
        QTest::newRow("zero is not automatic") << QByteArray("0") << 10 * MB;
        QTest::newRow("negative") << QByteArray("-300") << 10 * MB;
        QTest::newRow("largest an int holds") << QByteArray("2047") << 2047 * MB;
        QTest::newRow("beyond what an int holds") << QByteArray("10000") << qint64(INT_MAX);
        QTest::newRow("beyond the dialog's range") << QByteArray("1e12") << qint64(INT_MAX);
        QTest::newRow("not a number") << QByteArray("\"lots\"") << 500 * MB;
    }

    void limit_in_bytes()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, bytes);
        AppConfig config = default_config();
        config.erase("cache_size_mb");
        if (!value.isEmpty())
            config["cache_size_mb"] = AppConfig::parse(value.toStdString());
        QCOMPARE(qint64(tile_cache_bytes(config)), bytes);
    }

    // Only the HTTP cache is kept, in the configuration folder; cookies never reach the disk,
    // and the rest of the profile's storage is gone at the end.
    void the_profile_keeps_only_its_cache()
    {
        TileServer server;
        start_over(true);
        QString storage;
        {
            auto w = open_map(config_for(server, 40));
            QWebEngineProfile* profile = w->view()->page()->profile();
            QVERIFY(!profile->isOffTheRecord());
            QCOMPARE(profile->cachePath(), TILE_CACHE_DIR());
            QCOMPARE(profile->httpCacheType(), QWebEngineProfile::DiskHttpCache);
            QCOMPARE(profile->httpCacheMaximumSize(), int(40 * MB));
            QCOMPARE(profile->persistentCookiesPolicy(), QWebEngineProfile::NoPersistentCookies);
            storage = profile->persistentStoragePath();
            QVERIFY(!storage.startsWith(QDir::homePath() + "/.config"));
            QVERIFY(QFileInfo(storage).isDir());
            // Nothing in Qt's default folder for a profile of this name either.
            QVERIFY(!QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                       "/QtWebEngine"));
            QVERIFY(settled(*w).shown > 0);
        }
        // What the engine still wrote as the profile went is gone once the next one is made.
        start_over(false);
        map_profile(default_config());
        QVERIFY(!QFileInfo::exists(storage));
        release_map_profile();
        QVERIFY(folder_bytes(TILE_CACHE_DIR()) > 0);
    }

    void tiles_seen_show_again_without_the_server()
    {
        TileServer server;
        start_over(true);
        const AppConfig config = config_for(server, 500);
        Tiles online;
        {
            auto w = open_map(config);
            online = settled(*w);
            QVERIFY(online.shown > 0);
            QCOMPARE(online.failed, 0);
            QVERIFY(server.tiles_served <= online.shown);   // nothing fetched beyond the view

            server.stop();
            QSignalSpy ready(w.get(), &MapWidget::pageReady);
            w->view()->reload();
            QVERIFY(ready.wait(30000));
            const Tiles reloaded = settled(*w);
            QCOMPARE(reloaded.shown, online.shown);
            QCOMPARE(reloaded.failed, 0);
        }
        // The next start: a new profile finds them on disk.
        start_over(false);
        QVERIFY(folder_bytes(TILE_CACHE_DIR()) >= online.shown * server.tile_bytes());
        auto w = open_map(config);
        const Tiles offline = settled(*w);
        QCOMPARE(offline.shown, online.shown);
        QCOMPARE(offline.failed, 0);
    }

    void the_limit_holds_the_folder_data()
    {
        QTest::addColumn<int>("start_mb");   // then 10 MB, as accepting the settings gives it
        QTest::newRow("from the start") << 10;
        QTest::newRow("set while the map is open") << 500;
    }

    void the_limit_holds_the_folder()
    {
        QFETCH(int, start_mb);
        TileServer server(512);   // about 0.8 MB a tile
        start_over(true);
        auto w = open_map(config_for(server, start_mb));
        QVERIFY(settled(*w).shown > 0);
        const std::pair<double, double> places[] = {{48.0, 2.0}, {-33.0, 151.0}, {40.0, -74.0},
                                                    {35.0, 139.0}, {-23.0, -46.0}};
        qint64 before = 0;
        for (std::size_t n = 0; n < std::size(places); ++n) {
            if (n == 2) {
                if (start_mb != 10) {
                    QVERIFY(folder_bytes(TILE_CACHE_DIR()) > 10 * MB);
                    // What accepting the settings does; the page is loaded again to fetch anew.
                    QSignalSpy ready(w.get(), &MapWidget::pageReady);
                    w->set_config(config_for(server, 10));
                    w->apply_tile_config();
                    QCOMPARE(w->view()->page()->profile()->httpCacheMaximumSize(), int(10 * MB));
                    QVERIFY(ready.wait(30000));
                }
                before = server.bytes_served;
            }
            w->zoom_to_point(places[n].first, places[n].second, 6);
            QVERIFY(settled(*w).shown > 0);
        }
        QVERIFY2(server.bytes_served - before > 20 * MB, qPrintable(QString::number(server.bytes_served - before)));
        // Kept up to the limit, never beyond it.
        QTRY_VERIFY_WITH_TIMEOUT(folder_bytes(TILE_CACHE_DIR()) <= 10 * MB, 30000);
        QVERIFY(folder_bytes(TILE_CACHE_DIR()) > 5 * MB);
    }

    void cleanupTestCase() { release_map_profile(); }
};

int main(int argc, char** argv)
{
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestTileCache test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tile_cache.moc"
