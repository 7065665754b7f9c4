// The map without network, with the real page under a virtual display: the built-in world map
// where tiles fail, MBTiles and PMTiles files built here showing their tiles where they belong,
// vector tiles drawn, the archive's bytes for the map page only, and the files that cannot be
// used falling back to the online tiles with one message.
#include "skevlin/config.h"
#include "skevlin/map_widget.h"
#include "skevlin/tile_cache.h"

#include "map_test_page.h"
#include "mbtiles_fixture.h"
#include "pmtiles_fixture.h"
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

// The grid is 1 << 2 = 4 tiles a side. tile_colour and the tile probes by number below count on
// this zoom.
constexpr int ZOOM = 2;   // the fixture's tiles: 4 x 4

// Tile x/y of the fixture in a colour of its own.
QColor tile_colour(int x, int y)
{
    // With x and y from 0 to 3, red and green run from 30 to 210 in steps of 60, far more than the
    // 3 that close_to forgives, so a tile in its neighbour's place is noticed.
    return QColor(30 + 60 * x, 30 + 60 * y, 200);
}

QByteArray png_of(const QColor& colour)
{
    // 256 pixels is the tile size that the pixel arithmetic in offline_tiles_at_their_places()
    // uses to find the tile centres.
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
    // The colour follows the map's y while the row is stored from the south: the tile for y 0 goes
    // into row 3. A reader that forgot the flip would show the colours upside down.
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
            tiles.push_back({ZOOM, x, side - 1 - y, png_of(tile_colour(x, y))});
    return tiles;
}

// The same tiles as an archive, which counts rows from the north.
QList<ArchiveTile> coloured_archive_tiles()
{
    QList<ArchiveTile> tiles;
    // Turns the row back into y, so row 3 becomes 0 again. Starting from the same list keeps the
    // colours of both formats equal, and one test can check them both.
    for (const FixtureTile& t : coloured_tiles())
        tiles.push_back({t.zoom, t.column, (1 << ZOOM) - 1 - t.row, t.data});
    return tiles;
}

// A link, which has to survive in the map's attribution, followed by an image tag with a script
// handler, which has to end up as plain text.
const QByteArray ODD_ATTRIBUTION = "<a href=\"https://example.org/\">Region</a><img src=x onerror=boom()>";

ArchiveOptions raster_options(quint8 internal_compression)
{
    ArchiveOptions o;
    o.internal_compression = internal_compression;
    o.min_zoom = o.max_zoom = ZOOM;
    // The attribution of ODD_ATTRIBUTION again, with its quotes escaped for JSON, so that the same
    // checks hold for MBTiles and PMTiles.
    o.metadata = "{\"name\": \"test region\", \"attribution\": \"<a href=\\\"https://example.org/\\\">Region</a>"
                 "<img src=x onerror=boom()>\"}";
    return o;
}

using FileMaker = std::function<bool(const QString&)>;

// Starts from the defaults and sets just what the tests vary. The online attribution is a fixed
// text, so a test can tell that it is not on the map. An empty offline_file means that no offline
// map is set.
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
    // latlng_js is pasted in as a JavaScript expression, so callers may pass "[40, -60]" or a call
    // that yields a point. The answer depends on the current centre and zoom, so ask again after
    // moving the map.
    const QVariantList v =
        eval(w, QStringLiteral("(() => { const p = window.skevlin.map.latLngToContainerPoint(%1);"
                               " return [p.x, p.y]; })()")
                    .arg(latlng_js))
            .toList();
    // If the script did not return two numbers the place is (-1, -1), which lies outside the
    // image. pixel_at then returns an invalid colour, and close_to matches that with nothing.
    return v.size() == 2 ? QPoint(qRound(v[0].toDouble()), qRound(v[1].toDouble())) : QPoint(-1, -1);
}

QColor pixel_at(MapWidget& w, QPoint place)
{
    // Takes a new picture of the view on each call, so a loop around it sees the drawing progress.
    const QImage image = w.view()->grab().toImage();
    return image.valid(place) ? image.pixelColor(place) : QColor();
}

bool close_to(const QColor& a, const QColor& b)
{
    // Up to 3 steps off in each channel still counts as the same colour. An invalid colour never
    // matches, not even another invalid one.
    return a.isValid() && b.isValid() && qAbs(a.red() - b.red()) <= 3 && qAbs(a.green() - b.green()) <= 3 &&
           qAbs(a.blue() - b.blue()) <= 3;
}

// Waits until the view shows `expected` (or a colour within rounding of it) at `place`; the
// colour last seen otherwise.
QColor wait_for_colour(MapWidget& w, QPoint place, const QColor& expected)
{
    QColor seen;
    // Tiles load and are painted some time after the call that moves the map, so the view is
    // looked at again and again for up to 20 seconds.
    const bool shown = QTest::qWaitFor([&] {
        seen = pixel_at(w, place);
        return close_to(seen, expected);
    }, 20000);
    // Returning `expected` itself on success lets callers compare exactly although the pixel may
    // be a few steps off. On failure QCOMPARE then prints the colour that was really there.
    return shown ? expected : seen;
}

QColor css_colour(MapWidget& w, const char* variable)
{
    // A custom property comes back as text, often with a space in front, hence the trim. If the
    // page does not define it the QColor is invalid, which the callers check.
    return QColor(eval(w, QStringLiteral("getComputedStyle(document.body).getPropertyValue('%1').trim()")
                              .arg(QLatin1String(variable)))
                      .toString());
}

int online_tiles_shown(MapWidget& w)
{
    // A tile counts once its picture has been decoded, since a failed image is also "complete" but
    // has width 0. The http prefix leaves out tiles from the offline file, whose addresses start
    // with skevlin-tiles.
    return eval(w, QStringLiteral("Array.from(document.querySelectorAll('img.leaflet-tile'))"
                                  ".filter(i => i.complete && i.naturalWidth > 0 && i.src.startsWith('http')).length"))
        .toInt();
}

// What an XMLHttpRequest of `url` from `page` gets: "bytes <count>", "status <code>", "failed"
// or "no answer".
QString bytes_probe(QWebEnginePage& page, const QString& url)
{
    // The request outlives the script that starts it, so its result is parked in window.__probe
    // and read later. Setting 'pending' first keeps an earlier probe's answer from being taken for
    // this one. Status 0 counts as success along with 200, because a request outside HTTP may have
    // no status code.
    const QString probe = QStringLiteral(
        "window.__probe = 'pending'; (() => { const x = new XMLHttpRequest(); x.open('GET', '%1', true);"
        " x.responseType = 'arraybuffer';"
        " x.onload = () => { window.__probe = (x.status === 200 || x.status === 0) && x.response"
        " ? 'bytes ' + x.response.byteLength : 'status ' + x.status; };"
        " x.onerror = () => { window.__probe = 'failed'; }; x.send(); })(); 0");
    page.runJavaScript(probe.arg(url), [](const QVariant&) {});
    QVariant answer;
    // Each round asks the page for the variable and waits for the callback, as runJavaScript
    // answers asynchronously. The outer wait repeats this until the value is no longer 'pending'.
    const bool settled = QTest::qWaitFor([&] {
        bool done = false;
        page.runJavaScript(QStringLiteral("window.__probe"), [&](const QVariant& v) {
            answer = v;
            done = true;
        });
        return QTest::qWaitFor([&] { return done; }, 10000) && answer.toString() != QLatin1String("pending");
    }, 20000);
    return settled ? answer.toString() : QStringLiteral("no answer");
}

}  // namespace

class TestOfflineMap : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Opened by the first row of archive_bytes_reach_the_map_page_only() and shared by the rows
    // after it, so the page is loaded once and the file keeps its number. cleanupTestCase() must
    // let it go before the profile.
    std::unique_ptr<MapWidget> _archive_map;

    // Builds the archive again just to learn its length. The tiles and options must stay the same
    // as those written to ranges.pmtiles, or the expected byte counts will be wrong.
    static qint64 archive_size() { return pmtiles_archive(coloured_archive_tiles(), raster_options(PLAIN)).size(); }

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
        // The template points to a folder that does not exist, so the tile requests fail without
        // touching the network, and no offline file is set.
        auto w = open_map(config_for(QStringLiteral("file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png"), {},
                                     theme.constData()));
        QVERIFY(eval(*w, QStringLiteral("window.skevlin.worldShown()")).toBool());
        const QColor land = css_colour(*w, "--world-land");
        const QColor sea = css_colour(*w, "--bg");
        // If land and sea had nearly the same colour, the checks below would pass whatever was
        // drawn.
        QVERIFY(land.isValid() && sea.isValid() && !close_to(land, sea));
        // The whole world's borders, then the detailed ones; inland, inside a continent far from
        // its coast, and well off a coast.
        struct Place {
            double lat, lon;
            int zoom;
            bool on_land;
        };
        // Zoom 3 tests the coarse borders, zooms 6 and 7 the detailed ones, each with points on
        // land and at least one of the two groups' points at sea.
        for (const Place& p : {Place{0, 22, 3, true}, Place{-5, -5, 3, false}, Place{60, 90, 6, true},
                               Place{46.5, 2.5, 7, true}, Place{45.5, -6, 7, false}}) {
            w->zoom_to_point(p.lat, p.lon, p.zoom);
            // Worked out after the move, because the pixel belongs to the view as it now is.
            const QPoint place = place_of(*w, QStringLiteral("[%1, %2]").arg(p.lat).arg(p.lon));
            const QColor expected = p.on_land ? land : sea;
            QVERIFY2(wait_for_colour(*w, place, expected) == expected,
                     qPrintable(QStringLiteral("%1, %2 at zoom %3").arg(p.lat).arg(p.lon).arg(p.zoom)));
        }
        // One view for both themes. At zoom 3 the world is 256 * 8 = 2048 pixels wide, so
        // longitude 22 lies about 2048 * 22 / 360 = 125 pixels right of the centre. The map does
        // not move again, so `inland` stays valid after the change.
        w->zoom_to_point(0.0, 0.0, 3);
        const QPoint inland = place_of(*w, QStringLiteral("[0, 22]"));

        // The theme's colours follow a change of theme.
        const char* other = theme == "dark" ? "light" : "dark";
        // The configuration is set first and then applied to the page that is already open. Only
        // the theme differs, so a new land colour can come from nothing else.
        w->set_config(config_for(QStringLiteral("file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png"), {}, other));
        w->apply_tile_config();
        const QColor other_land = css_colour(*w, "--world-land");
        // Makes sure that the page has really switched; otherwise the wait below would be
        // satisfied by the old colour.
        QVERIFY(!close_to(other_land, land));
        QCOMPARE(wait_for_colour(*w, inland, other_land), other_land);
    }

    // Each row brings a function that writes its file, so the test itself stays the same for both
    // formats.
    void offline_tiles_at_their_places_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<FileMaker>("make");
        QTest::newRow("MBTiles") << QStringLiteral("region.mbtiles") << FileMaker([](const QString& path) {
            return write_mbtiles(path, MBTILES_SCHEMA,
                                 {{"name", "test region"},
                                  {"format", "png"},
                                  {"minzoom", "2"},
                                  {"maxzoom", "2"},
                                  {"attribution", ODD_ATTRIBUTION}},
                                 coloured_tiles());
        });
        QTest::newRow("PMTiles") << QStringLiteral("region.pmtiles") << FileMaker([](const QString& path) {
            return write_bytes(path, pmtiles_archive(coloured_archive_tiles(), raster_options(PLAIN)));
        });
        // The same archive with its internal parts compressed, which the reader must unpack before
        // it can find a tile.
        QTest::newRow("PMTiles, gzip directory and metadata")
            << QStringLiteral("region-gz.pmtiles") << FileMaker([](const QString& path) {
                   return write_bytes(path, pmtiles_archive(coloured_archive_tiles(), raster_options(GZIPPED)));
               });
    }

    // Every tile where its x and y put it (MBTiles counts rows from the south), the file's
    // attribution reduced like any other, and no online tile asked for.
    void offline_tiles_at_their_places()
    {
        QFETCH(QString, name);
        QFETCH(FileMaker, make);
        // A working online source, so that a request which slipped past the offline file would be
        // served and counted.
        TileServer server;
        const QString path = _dir.filePath(name);
        QVERIFY(make(path));
        auto w = open_map(config_for(server.url_template(), path, "light"));
        QSignalSpy said(w.get(), &MapWidget::statusMessage);
        w->zoom_to_point(0.0, 0.0, ZOOM);
        const int side = 1 << ZOOM;
        int checked = 0;
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y) {
                // Pixel (x * 256 + 128, y * 256 + 128) of the zoom 2 world is the middle of tile
                // x/y, away from the seams between tiles. For tile 1/2 that is (384, 640), turned
                // into a latitude and longitude and then into a place in the view.
                const QPoint centre = place_of(
                    *w, QStringLiteral("window.skevlin.map.unproject([%1, %2], %3)")
                            .arg(x * 256 + 128)
                            .arg(y * 256 + 128)
                            .arg(ZOOM));
                // With the map centred on world pixel (512, 512) in 800 by 600, the centres of the
                // columns fall at 16, 272, 528 and 784, and those of the rows at -84, 172, 428 and
                // 684. The northernmost and southernmost rows are therefore skipped.
                if (!QRect(0, 0, 800, 600).contains(centre))
                    continue;
                ++checked;
                QCOMPARE(wait_for_colour(*w, centre, tile_colour(x, y)), tile_colour(x, y));
            }
        // The view described above leaves 4 * 2 = 8 tiles. This guards against a loop that skips
        // nearly everything and passes without having compared a colour.
        QVERIFY(checked >= 6);
        const QString attribution =
            eval(*w, QStringLiteral("document.querySelector('.leaflet-control-attribution').innerHTML")).toString();
        QVERIFY2(attribution.contains(QLatin1String("<a href=\"https://example.org/\">Region</a>")),
                 qPrintable(attribution));
        // innerHTML writes a literal "<" in text as "&lt;", so this shows that the image tag
        // became text and not an element.
        QVERIFY2(attribution.contains(QLatin1String("&lt;img")), qPrintable(attribution));
        QVERIFY(!attribution.contains(QLatin1String("online tiles")));
        // The offline file has to replace the online source, not merely cover it.
        QCOMPARE(server.tiles_served, 0);
        QCOMPARE(said.count(), 0);
    }

    // Two rows cover both themes and both compressions without running the four combinations.
    void vector_tiles_drawn_data()
    {
        QTest::addColumn<QByteArray>("theme");
        QTest::addColumn<quint8>("compression");
        QTest::newRow("dark, plain") << QByteArray("dark") << quint8(PLAIN);
        QTest::newRow("light, gzip") << QByteArray("light") << quint8(GZIPPED);
    }

    // A vector archive whose only land is the north-west quarter of the world: drawn there in the
    // style's land colour, elsewhere in its background, in the theme's style, and nothing asked
    // of the online tiles.
    void vector_tiles_drawn()
    {
        QFETCH(QByteArray, theme);
        QFETCH(quint8, compression);
        // The square spans the whole tile in tile units, 4096 a side. As tile 1/0/0 it covers the
        // north-west quarter of the world.
        const QByteArray land = square_vector_tile("earth", 0, 0, 4096, 4096);
        ArchiveOptions o;
        o.tile_type = MVT_TILES;
        o.internal_compression = o.tile_compression = compression;
        o.max_zoom = 1;
        o.metadata = "{\"attribution\": \"Vector test\"}";
        const QString path = _dir.filePath(QStringLiteral("vector.pmtiles"));
        // Both zooms describe the same land: half the width and height of the zoom 0 tile is the
        // area of tile 1/0/0. The other three tiles of zoom 1 are not in the archive, so those
        // quarters must show plain background.
        QVERIFY(write_bytes(path, pmtiles_archive({{0, 0, 0, square_vector_tile("earth", 0, 0, 2048, 2048)},
                                                   {1, 0, 0, land}},
                                                  o)));
        TileServer server;
        auto w = open_map(config_for(server.url_template(), path, theme.constData()));
        QSignalSpy said(w.get(), &MapWidget::statusMessage);
        // One zoom past the archive's highest, so the land has to be drawn from a lower zoom's
        // tile.
        w->zoom_to_point(0.0, 0.0, 2);
        const QPoint north_west = place_of(*w, QStringLiteral("[40, -60]"));
        const QPoint south_west = place_of(*w, QStringLiteral("[-40, -60]"));
        const QPoint south_east = place_of(*w, QStringLiteral("[-40, 60]"));
        // Every tile drawn and faded in before the first look: grabbing the view again and again
        // while the page still has work holds up its timers.
        QString tiles;
        const bool drawn = QTest::qWaitFor([&] {
            // Gives one word for each canvas, such as "L1:256" for a tile that is loaded and
            // opaque. "-" marks one not loaded yet, and "L0.6:256" one still fading in. The width
            // is there for the failure message.
            tiles = eval(*w, QStringLiteral("Array.from(document.querySelectorAll("
                                            "'.leaflet-skevlinVectorTiles-pane canvas'))"
                                            ".map(c => (c.classList.contains('leaflet-tile-loaded') ? 'L' : '-') +"
                                            " getComputedStyle(c).opacity + ':' + c.width).join(' ')"))
                        .toString();
            // No canvas at all is not "drawn" either: without the first test an empty page would
            // pass at once.
            return !tiles.isEmpty() && !tiles.contains(QLatin1Char('-')) && !tiles.contains(QLatin1String("0."));
        }, 30000);
        QVERIFY2(drawn, qPrintable(tiles));
        const QColor land_colour = pixel_at(*w, north_west);
        const QColor background = pixel_at(*w, south_east);
        // The colours come from the style and are not known here, so the test asks only that land
        // and background differ.
        QVERIFY2(land_colour.isValid() && background.isValid() && !close_to(land_colour, background),
                 qPrintable(land_colour.name() + QLatin1Char(' ') + background.name()));
        // The south-west matches the south-east, so the land is neither mirrored to the south nor
        // spread over the western half.
        QVERIFY(close_to(pixel_at(*w, south_west), background));
        // The style of the theme, not the dark theme's filter over a light style.
        QCOMPARE(land_colour.lightness() < 128, theme == "dark");
        const QString attribution =
            eval(*w, QStringLiteral("document.querySelector('.leaflet-control-attribution').innerHTML")).toString();
        QVERIFY2(attribution.contains(QLatin1String("Vector test")), qPrintable(attribution));
        QCOMPARE(server.tiles_served, 0);
        QCOMPARE(said.count(), 0);
    }

    // The tiles go to the map page only, by the number of the file in use; another local page of
    // the same profile, an earlier number or a path that wanders off get nothing.
    void tiles_reach_the_map_page_only()
    {
        const QString path = _dir.filePath(QStringLiteral("guarded.mbtiles"));
        // The tiles are at zoom 2 only, which the request for zoom 9 below relies on.
        QVERIFY(write_mbtiles(path, MBTILES_SCHEMA, {{"minzoom", "2"}, {"maxzoom", "2"}}, coloured_tiles()));
        auto w = open_map(config_for(QStringLiteral("file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png"), path, "dark"));
        w->zoom_to_point(0.0, 0.0, ZOOM);
        QString tile;
        // Takes the address from a tile that has really loaded. The number in it is given out by
        // the program, so it cannot be written down here.
        QTRY_VERIFY_WITH_TIMEOUT(
            !(tile = eval(*w, QStringLiteral("(Array.from(document.querySelectorAll('img.leaflet-tile'))"
                                             ".find(i => i.complete && i.naturalWidth > 0) || {}).src || ''"))
                         .toString())
                 .isEmpty(),
            30000);
        // "skevlin-tiles:/5/2/1/1" would split into five parts with the number 5 in the second.
        const QStringList parts = tile.split(QLatin1Char('/'));   // "skevlin-tiles:" n z x y
        QCOMPARE(parts.size(), 5);
        const int generation = parts[1].toInt();
        // An image element is used because that is how the page itself asks for raster tiles; it
        // tells only whether the tile loaded or failed.
        const QString probe = QStringLiteral(
            "window.__probe = 'pending'; (() => { const i = new Image();"
            " i.onload = () => { window.__probe = 'loaded'; }; i.onerror = () => { window.__probe = 'failed'; };"
            " i.src = '%1'; })(); 0");
        // Works like bytes_probe: start the request in the page, then poll window.__probe until it
        // has changed from 'pending'.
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
        // The known good address comes first. It shows that the probe works, so a "failed" further
        // down is a matter of the address or the page.
        QCOMPARE(probe_in(*map_page, tile), QStringLiteral("loaded"));
        const QString tiles = QStringLiteral("skevlin-tiles:/%1/").arg(generation);
        // The same kind of address with the number before the current one, as a page with an
        // outdated address would ask.
        QCOMPARE(probe_in(*map_page, QStringLiteral("skevlin-tiles:/%1/2/1/1").arg(generation - 1)), QStringLiteral("failed"));
        // ignoreMessage also makes the test fail if the warning does not appear, so the logging of
        // the refusal is tested along with the refusal. It has to be set up before the request.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refused tile request.*\\?x=1")));
        QCOMPARE(probe_in(*map_page, tiles + QStringLiteral("2/1/1?x=1")), QStringLiteral("failed"));
        QCOMPARE(probe_in(*map_page, tiles + QStringLiteral("../../../etc/passwd")), QStringLiteral("failed"));
        QCOMPARE(probe_in(*map_page, tiles + QStringLiteral("9/1/1")), QStringLiteral("failed"));

        QTemporaryDir dir;
        QFile html(dir.filePath(QStringLiteral("other.html")));
        QVERIFY(html.open(QIODevice::WriteOnly));
        html.write("<!DOCTYPE html><title>other</title>");
        html.close();
        // It shares the map's profile, and so the handler of the scheme. With the same tile
        // address that has just loaded in the map page, only the page asking is different.
        QWebEnginePage other(map_page->profile());
        QSignalSpy loaded(&other, &QWebEnginePage::loadFinished);
        other.load(QUrl::fromLocalFile(html.fileName()));
        // The probe has to run in the loaded document; started earlier, its variable would be lost
        // when the page is replaced.
        QVERIFY(loaded.wait(30000));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refused tile request")));
        QCOMPARE(probe_in(other, tile), QStringLiteral("failed"));
    }

    // The address is <n>/bytes/<offset>/<length>. "bytes N" is the number of bytes received,
    // "failed" an error in the request, and "refused" a failure that must also log a warning.
    void archive_bytes_reach_the_map_page_only_data()
    {
        QTest::addColumn<QString>("path");   // after "skevlin-tiles:/"; <n> is the file's number
        QTest::addColumn<QString>("expected");
        const QString size = QString::number(archive_size());
        QTest::newRow("the header") << "<n>/bytes/0/127" << "bytes 127";
        // A range that reaches past the end is shortened, not rejected. The reader can thus ask
        // for a fixed 16384 bytes before it knows how long the file is.
        QTest::newRow("the first read, cut where the file ends") << "<n>/bytes/0/16384" << "bytes " + size;
        // 4194304 bytes, 4 MiB, is the largest length accepted. From offset 1 it yields the file
        // less its first byte, which also shows that the offset is used. One byte more, in the
        // next row, fails.
        QTest::newRow("the longest range") << "<n>/bytes/1/4194304" << "bytes " + QString::number(archive_size() - 1);
        QTest::newRow("longer than that") << "<n>/bytes/0/4194305" << "failed";
        // Offsets count from 0, so the offset equal to the size is the first one with nothing
        // behind it. Unlike a range that is merely too long, it fails.
        QTest::newRow("from the end of the file") << "<n>/bytes/" + size + "/1" << "failed";
        QTest::newRow("nothing") << "<n>/bytes/0/0" << "failed";
        // Qt's number parsing would take "+1" as 1, so this row holds the address to plain digits.
        QTest::newRow("a sign") << "<n>/bytes/+1/5" << "failed";
        QTest::newRow("not decimal") << "<n>/bytes/0x10/5" << "failed";
        // Sixteen digits with the value 5: the limit is on the length of the text, not just on the
        // number.
        QTest::newRow("too many digits") << "<n>/bytes/0/0000000000000005" << "failed";
        QTest::newRow("an earlier file") << "<n-1>/bytes/0/127" << "failed";
        // An archive is served as byte ranges only; the form of address used for MBTiles tiles
        // must not work on it.
        QTest::newRow("a tile of an archive by z/x/y") << "<n>/2/1/1" << "failed";
        QTest::newRow("a path that wanders off") << "<n>/bytes/../../../etc/passwd" << "failed";
        QTest::newRow("a query") << "<n>/bytes/0/127?x=1" << "refused";
    }

    // Byte ranges of the file in use, bounded, by its number, for the map page only.
    void archive_bytes_reach_the_map_page_only()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // Done here rather than in initTestCase, so the map is opened only if one of these rows
        // runs.
        if (!_archive_map) {
            const QString file = _dir.filePath(QStringLiteral("ranges.pmtiles"));
            QVERIFY(write_bytes(file, pmtiles_archive(coloured_archive_tiles(), raster_options(PLAIN))));
            _archive_map = open_map(config_for(QStringLiteral("file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png"),
                                               file, "dark"));
        }
        MapWidget& w = *_archive_map;
        // The key is the address from which the page's own reader fetches. It begins
        // "skevlin-tiles:/<n>/bytes", and the number is taken from between the first and second
        // slash.
        const QString base = eval(w, QStringLiteral("tileLayer.options.archive.source.getKey()")).toString();
        QVERIFY2(base.startsWith(QLatin1String("skevlin-tiles:/")), qPrintable(base));
        const int n = base.section(QLatin1Char('/'), 1, 1).toInt();
        // The rows were written before the number was known, so it is filled in now: with n = 3,
        // "<n-1>/bytes/0/127" becomes "2/bytes/0/127".
        path.replace(QLatin1String("<n-1>"), QString::number(n - 1)).replace(QLatin1String("<n>"), QString::number(n));
        const QString url = QStringLiteral("skevlin-tiles:/") + path;
        // To the page a refused request looks like another failed one, so the difference is tested
        // through the warning and the expected answer becomes "failed".
        if (expected == QLatin1String("refused")) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refused tile request")));
            expected = QStringLiteral("failed");
        }
        QCOMPARE(bytes_probe(*w.view()->page(), url), expected);
    }

    // Another local page of the same profile gets nothing of the archive.
    void archive_bytes_not_for_another_page()
    {
        const QString file = _dir.filePath(QStringLiteral("other.pmtiles"));
        QVERIFY(write_bytes(file, pmtiles_archive(coloured_archive_tiles(), raster_options(PLAIN))));
        auto w = open_map(config_for(QStringLiteral("file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png"), file, "dark"));
        const QString header = eval(*w, QStringLiteral("tileLayer.options.archive.source.getKey()")).toString() +
                               QStringLiteral("/0/127");
        // The map page gets the header from this very address, so the failure in the other page
        // below cannot come from a wrong address.
        QCOMPARE(bytes_probe(*w->view()->page(), header), QStringLiteral("bytes 127"));
        QTemporaryDir dir;
        QFile html(dir.filePath(QStringLiteral("other.html")));
        QVERIFY(html.open(QIODevice::WriteOnly));
        html.write("<!DOCTYPE html><title>other</title>");
        html.close();
        QWebEnginePage other(w->view()->page()->profile());
        QSignalSpy loaded(&other, &QWebEnginePage::loadFinished);
        other.load(QUrl::fromLocalFile(html.fileName()));
        QVERIFY(loaded.wait(30000));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refused tile request")));
        QCOMPARE(bytes_probe(other, header), QStringLiteral("failed"));
    }

    // Each row writes a file that cannot be used, for a reason of its own. The name matters as
    // well, since both the log and the status message must contain it.
    void unusable_files_fall_back_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::function<bool(const QString&)>>("make");
        // Writes nothing and reports success, so the path stays without a file.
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
                   // The 16 bytes that open an SQLite file, the zero included, and then 4080 of
                   // junk, 4096 in all. The file passes a look at its start and fails only when
                   // the database is read.
                   return f.open(QIODevice::WriteOnly) &&
                          f.write(QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\x5a')) > 0;
               });
        QTest::newRow("vector tiles") << QStringLiteral("vector.mbtiles")
                                      << std::function<bool(const QString&)>([](const QString& path) {
                                             // The images would be fine; it is the format entry
                                             // that makes the file unusable here.
                                             return write_mbtiles(path, MBTILES_SCHEMA, {{"format", "pbf"}}, coloured_tiles());
                                         });
        QTest::newRow("not PMTiles") << QStringLiteral("text.pmtiles") << FileMaker([](const QString& path) {
            return write_bytes(path, "no tiles here\n");
        });
        QTest::newRow("PMTiles header cut short")
            << QStringLiteral("short.pmtiles") << FileMaker([](const QString& path) {
                   // The header of a PMTiles file is 127 bytes, so 100 end inside it.
                   return write_bytes(path, pmtiles_archive(coloured_archive_tiles(), raster_options(PLAIN)).left(100));
               });
        QTest::newRow("PMTiles version 2") << QStringLiteral("old.pmtiles") << FileMaker([](const QString& path) {
            QByteArray bytes = pmtiles_archive(coloured_archive_tiles(), raster_options(PLAIN));
            // The version follows the seven letters "PMTiles", at index 7. The rest is a valid
            // archive, so nothing but the version can be the reason.
            bytes[7] = 2;
            return write_bytes(path, bytes);
        });
        QTest::newRow("PMTiles directory damaged")
            << QStringLiteral("damaged.pmtiles") << FileMaker([](const QString& path) {
                   // The directory must be uncompressed here: byte 127, the first after the
                   // header, is then the count of entries itself and not a part of gzip data.
                   QByteArray bytes = pmtiles_archive(coloured_archive_tiles(), raster_options(PLAIN));
                   bytes[127] = char(0xff);   // the count of entries runs on into the next numbers
                   return write_bytes(path, bytes);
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
        // Expected before the widget is made, so that the warning is caught however early the file
        // is opened. The name is escaped so that its dot matches only a dot.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(name)));
        auto w = std::make_unique<MapWidget>(config_for(server.url_template(), path, "dark"));
        // The widget is built by hand here so that the spy is listening before the window is shown
        // and the page loads.
        QSignalSpy said(w.get(), &MapWidget::statusMessage);
        w->resize(800, 600);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(said.wait(30000));
        QVERIFY2(said.first().first().toString().contains(name), qPrintable(said.first().first().toString()));
        QTRY_VERIFY_WITH_TIMEOUT(w->page_ready(), 30000);
        // Tiles with an http address that really loaded: the map has gone over to the online
        // source, not just given up the file.
        QTRY_VERIFY_WITH_TIMEOUT(online_tiles_shown(*w) > 0, 30000);
        QVERIFY(eval(*w, QStringLiteral("window.skevlin.worldShown()")).toBool());

        QSignalSpy ready(w.get(), &MapWidget::pageReady);
        // The page starts afresh and has to be given its tile source again, which is when a second
        // message could slip in.
        w->view()->reload();
        QVERIFY(ready.wait(30000));
        // Waiting for the tiles of the reloaded page gives a repeated message time to arrive
        // before the count is taken.
        QTRY_VERIFY_WITH_TIMEOUT(online_tiles_shown(*w) > 0, 30000);
        QCOMPARE(said.count(), 1);
    }

    void cleanupTestCase()
    {
        // The map's page has to go before the profile it uses: Qt WebEngine requires a profile to
        // outlive its pages.
        _archive_map.reset();
        release_map_profile();
    }
};

int main(int argc, char** argv)
{
    // Qt WebEngine takes custom URL schemes only before the application object exists, which is
    // why this test has its own main in place of QTEST_MAIN. Registered later, the skevlin-tiles
    // addresses would not work.
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestOfflineMap test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_offline_map.moc"
