// The map without network, with the real page under a virtual display: the built-in world map
// where tiles fail, an MBTiles file built here showing its tiles where they belong, and the
// files that cannot be used falling back to the online tiles with one message.
#include "skevlin/config.h"
#include "skevlin/map_widget.h"
#include "skevlin/tile_cache.h"

#include "map_test_page.h"
#include "mbtiles_fixture.h"
#include "tile_server.h"

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QPointF>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <functional>
#include <memory>

using namespace skevlin;
using namespace skevlin::test;

namespace {

constexpr int ZOOM = 2;   // the fixture's tiles: 4 x 4

// Tile x/y of the fixture in a colour of its own.
QColor tile_colour(int x, int y)
{
    return QColor(30 + 60 * x, 30 + 60 * y, 200);
}

QByteArray png_of(const QColor& colour)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Every tile of zoom ZOOM in its own colour.
QList<FixtureTile> coloured_tiles()
{
    QList<FixtureTile> tiles;
    const int side = 1 << ZOOM;
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
            tiles.push_back({ZOOM, x, side - 1 - y, png_of(tile_colour(x, y))});
    return tiles;
}

AppConfig config_for(const QString& tile_template, const QString& offline_file, const char* theme)
{
    AppConfig config = default_config();
    config["tile_url_template"] = tile_template.toStdString();
    config["tile_attribution"] = "online tiles";
    config["theme"] = theme;
    config["offline_map_file"] = offline_file.toStdString();
    return config;
}

// The place of a point of the map in the view, in pixels.
QPoint place_of(MapWidget& w, const QString& latlng_js)
{
    const QVariantList v =
        eval(w, QStringLiteral("(() => { const p = window.skevlin.map.latLngToContainerPoint(%1);"
                               " return [p.x, p.y]; })()")
                    .arg(latlng_js))
            .toList();
    return v.size() == 2 ? QPoint(qRound(v[0].toDouble()), qRound(v[1].toDouble())) : QPoint(-1, -1);
}

QColor pixel_at(MapWidget& w, QPoint place)
{
    const QImage image = w.view()->grab().toImage();
    return image.valid(place) ? image.pixelColor(place) : QColor();
}

bool close_to(const QColor& a, const QColor& b)
{
    return a.isValid() && b.isValid() && qAbs(a.red() - b.red()) <= 3 && qAbs(a.green() - b.green()) <= 3 &&
           qAbs(a.blue() - b.blue()) <= 3;
}

// Waits until the view shows `expected` (or a colour within rounding of it) at `place`; the
// colour last seen otherwise.
QColor wait_for_colour(MapWidget& w, QPoint place, const QColor& expected)
{
    QColor seen;
    const bool shown = QTest::qWaitFor([&] {
        seen = pixel_at(w, place);
        return close_to(seen, expected);
    }, 20000);
    return shown ? expected : seen;
}

QColor css_colour(MapWidget& w, const char* variable)
{
    return QColor(eval(w, QStringLiteral("getComputedStyle(document.body).getPropertyValue('%1').trim()")
                              .arg(QLatin1String(variable)))
                      .toString());
}

int online_tiles_shown(MapWidget& w)
{
    return eval(w, QStringLiteral("Array.from(document.querySelectorAll('img.leaflet-tile'))"
                                  ".filter(i => i.complete && i.naturalWidth > 0 && i.src.startsWith('http')).length"))
        .toInt();
}

}  // namespace

class TestOfflineMap : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void world_map_where_tiles_fail_data()
    {
        QTest::addColumn<QByteArray>("theme");
        QTest::newRow("dark") << QByteArray("dark");
        QTest::newRow("light") << QByteArray("light");
    }

    // Land in the land colour, the sea in the background's, with no tile at all.
    void world_map_where_tiles_fail()
    {
        QFETCH(QByteArray, theme);
        auto w = open_map(config_for(QStringLiteral("file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png"), {},
                                     theme.constData()));
        QVERIFY(eval(*w, QStringLiteral("window.skevlin.worldShown()")).toBool());
        const QColor land = css_colour(*w, "--world-land");
        const QColor sea = css_colour(*w, "--bg");
        QVERIFY(land.isValid() && sea.isValid() && !close_to(land, sea));
        // The whole world's borders, then the detailed ones; inland, inside a continent far from
        // its coast, and well off a coast.
        struct Place {
            double lat, lon;
            int zoom;
            bool on_land;
        };
        for (const Place& p : {Place{0, 22, 3, true}, Place{-5, -5, 3, false}, Place{60, 90, 6, true},
                               Place{46.5, 2.5, 7, true}, Place{45.5, -6, 7, false}}) {
            w->zoom_to_point(p.lat, p.lon, p.zoom);
            const QPoint place = place_of(*w, QStringLiteral("[%1, %2]").arg(p.lat).arg(p.lon));
            const QColor expected = p.on_land ? land : sea;
            QVERIFY2(wait_for_colour(*w, place, expected) == expected,
                     qPrintable(QStringLiteral("%1, %2 at zoom %3").arg(p.lat).arg(p.lon).arg(p.zoom)));
        }
        w->zoom_to_point(0.0, 0.0, 3);
        const QPoint inland = place_of(*w, QStringLiteral("[0, 22]"));

        // The theme's colours follow a change of theme.
        const char* other = theme == "dark" ? "light" : "dark";
        w->set_config(config_for(QStringLiteral("file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png"), {}, other));
        w->apply_tile_config();
        const QColor other_land = css_colour(*w, "--world-land");
        QVERIFY(!close_to(other_land, land));
        QCOMPARE(wait_for_colour(*w, inland, other_land), other_land);
    }

    // Every tile where its x and y put it (the file counts rows from the south), the file's
    // attribution reduced like any other, and no online tile asked for.
    void mbtiles_tiles_at_their_places()
    {
        TileServer server;
        const QString path = _dir.filePath(QStringLiteral("region.mbtiles"));
        QVERIFY(write_mbtiles(path, MBTILES_SCHEMA,
                              {{"name", "test region"},
                               {"format", "png"},
                               {"minzoom", "2"},
                               {"maxzoom", "2"},
                               {"attribution", "<a href=\"https://example.org/\">Region</a><img src=x onerror=boom()>"}},
                              coloured_tiles()));
        auto w = open_map(config_for(server.url_template(), path, "light"));
        QSignalSpy said(w.get(), &MapWidget::statusMessage);
        w->zoom_to_point(0.0, 0.0, ZOOM);
        const int side = 1 << ZOOM;
        int checked = 0;
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y) {
                const QPoint centre = place_of(
                    *w, QStringLiteral("window.skevlin.map.unproject([%1, %2], %3)")
                            .arg(x * 256 + 128)
                            .arg(y * 256 + 128)
                            .arg(ZOOM));
                if (!QRect(0, 0, 800, 600).contains(centre))
                    continue;
                ++checked;
                QCOMPARE(wait_for_colour(*w, centre, tile_colour(x, y)), tile_colour(x, y));
            }
        QVERIFY(checked >= 6);
        const QString attribution =
            eval(*w, QStringLiteral("document.querySelector('.leaflet-control-attribution').innerHTML")).toString();
        QVERIFY2(attribution.contains(QLatin1String("<a href=\"https://example.org/\">Region</a>")),
                 qPrintable(attribution));
        QVERIFY2(attribution.contains(QLatin1String("&lt;img")), qPrintable(attribution));
        QVERIFY(!attribution.contains(QLatin1String("online tiles")));
        QCOMPARE(server.tiles_served, 0);
        QCOMPARE(said.count(), 0);
    }

    // The tiles go to the map page only, by the number of the file in use; another local page of
    // the same profile, an earlier number or a path that wanders off get nothing.
    void tiles_reach_the_map_page_only()
    {
        const QString path = _dir.filePath(QStringLiteral("guarded.mbtiles"));
        QVERIFY(write_mbtiles(path, MBTILES_SCHEMA, {{"minzoom", "2"}, {"maxzoom", "2"}}, coloured_tiles()));
        auto w = open_map(config_for(QStringLiteral("file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png"), path, "dark"));
        w->zoom_to_point(0.0, 0.0, ZOOM);
        QString tile;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(tile = eval(*w, QStringLiteral("(Array.from(document.querySelectorAll('img.leaflet-tile'))"
                                             ".find(i => i.complete && i.naturalWidth > 0) || {}).src || ''"))
                         .toString())
                 .isEmpty(),
            30000);
        const QStringList parts = tile.split(QLatin1Char('/'));   // "skevlin-tiles:" n z x y
        QCOMPARE(parts.size(), 5);
        const int generation = parts[1].toInt();
        const QString probe = QStringLiteral(
            "window.__probe = 'pending'; (() => { const i = new Image();"
            " i.onload = () => { window.__probe = 'loaded'; }; i.onerror = () => { window.__probe = 'failed'; };"
            " i.src = '%1'; })(); 0");
        auto probe_in = [&](QWebEnginePage& page, const QString& url) {
            QVariant answer;
            page.runJavaScript(probe.arg(url), [](const QVariant&) {});
            const bool settled = QTest::qWaitFor([&] {
                bool done = false;
                page.runJavaScript(QStringLiteral("window.__probe"), [&](const QVariant& v) {
                    answer = v;
                    done = true;
                });
                return QTest::qWaitFor([&] { return done; }, 10000) && answer.toString() != QLatin1String("pending");
            }, 20000);
            return settled ? answer.toString() : QStringLiteral("no answer");
        };
        QWebEnginePage* map_page = w->view()->page();
        QCOMPARE(probe_in(*map_page, tile), QStringLiteral("loaded"));
        const QString tiles = QStringLiteral("skevlin-tiles:/%1/").arg(generation);
        QCOMPARE(probe_in(*map_page, QStringLiteral("skevlin-tiles:/%1/2/1/1").arg(generation - 1)), QStringLiteral("failed"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refused tile request.*\\?x=1")));
        QCOMPARE(probe_in(*map_page, tiles + QStringLiteral("2/1/1?x=1")), QStringLiteral("failed"));
        QCOMPARE(probe_in(*map_page, tiles + QStringLiteral("../../../etc/passwd")), QStringLiteral("failed"));
        QCOMPARE(probe_in(*map_page, tiles + QStringLiteral("9/1/1")), QStringLiteral("failed"));

        QTemporaryDir dir;
        QFile html(dir.filePath(QStringLiteral("other.html")));
        QVERIFY(html.open(QIODevice::WriteOnly));
        html.write("<!DOCTYPE html><title>other</title>");
        html.close();
        QWebEnginePage other(map_page->profile());
        QSignalSpy loaded(&other, &QWebEnginePage::loadFinished);
        other.load(QUrl::fromLocalFile(html.fileName()));
        QVERIFY(loaded.wait(30000));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refused tile request")));
        QCOMPARE(probe_in(other, tile), QStringLiteral("failed"));
    }

    void unusable_files_fall_back_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::function<bool(const QString&)>>("make");
        QTest::newRow("missing") << QStringLiteral("missing.mbtiles")
                                 << std::function<bool(const QString&)>([](const QString&) { return true; });
        QTest::newRow("not SQLite") << QStringLiteral("text.mbtiles")
                                    << std::function<bool(const QString&)>([](const QString& path) {
                                           QFile f(path);
                                           return f.open(QIODevice::WriteOnly) && f.write("no tiles here\n") > 0;
                                       });
        QTest::newRow("SQLite without tiles") << QStringLiteral("empty.mbtiles")
                                              << std::function<bool(const QString&)>([](const QString& path) {
                                                     return write_mbtiles(path, "CREATE TABLE metadata (name, value);", {});
                                                 });
        QTest::newRow("damaged after the header")
            << QStringLiteral("damaged.mbtiles") << std::function<bool(const QString&)>([](const QString& path) {
                   QFile f(path);
                   return f.open(QIODevice::WriteOnly) &&
                          f.write(QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\x5a')) > 0;
               });
        QTest::newRow("vector tiles") << QStringLiteral("vector.mbtiles")
                                      << std::function<bool(const QString&)>([](const QString& path) {
                                             return write_mbtiles(path, MBTILES_SCHEMA, {{"format", "pbf"}}, coloured_tiles());
                                         });
    }

    // One message in the status bar and the log, naming the file; the online tiles and the
    // world map instead; no second message when the page loads again.
    void unusable_files_fall_back()
    {
        QFETCH(QString, name);
        QFETCH(std::function<bool(const QString&)>, make);
        const QString path = _dir.filePath(name);
        QVERIFY(make(path));
        TileServer server;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(name)));
        auto w = std::make_unique<MapWidget>(config_for(server.url_template(), path, "dark"));
        QSignalSpy said(w.get(), &MapWidget::statusMessage);
        w->resize(800, 600);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(said.wait(30000));
        QVERIFY2(said.first().first().toString().contains(name), qPrintable(said.first().first().toString()));
        QTRY_VERIFY_WITH_TIMEOUT(w->page_ready(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(online_tiles_shown(*w) > 0, 30000);
        QVERIFY(eval(*w, QStringLiteral("window.skevlin.worldShown()")).toBool());

        QSignalSpy ready(w.get(), &MapWidget::pageReady);
        w->view()->reload();
        QVERIFY(ready.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(online_tiles_shown(*w) > 0, 30000);
        QCOMPARE(said.count(), 1);
    }

    void cleanupTestCase() { release_map_profile(); }
};

int main(int argc, char** argv)
{
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestOfflineMap test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_offline_map.moc"
