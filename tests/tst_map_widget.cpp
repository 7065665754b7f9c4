/*
 * Runs a map widget, its web page and the bridge between them as one, and checks both ends: the
 * JavaScript statements that the widget sends, and what the page then draws, reports and answers.
 * Small helpers build device tables or JSON lists from plain points, hand them to a widget, and
 * wait with a script round trip or a polled condition, because page and program run in separate
 * processes. Most tests share one long-lived widget, so a test that replaces page functions or
 * settings has to put them back before the next begins. Rows from a `_data` slot drive the slot
 * named like it without that ending.
 */
#include "map_test_page.h"
#include "map_test_table.h"

#include "skevlin/map_elements.h"
#include "skevlin/map_layout.h"
#include "skevlin/map_payload.h"
#include "skevlin/map_widget.h"
#include "skevlin/payload_scheme_handler.h"
#include "skevlin/point_pyramid.h"

#include <QApplication>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <signal.h>

using namespace skevlin;
using skevlin::test::ColumnSpec;
using skevlin::test::eval;
using skevlin::test::make_table;

using Command = std::function<void(MapWidget&)>;
// Makes the std::function type known to QVariant, which is how QTest stores a test row's column
// and how QFETCH gets it back. Without it `addColumn<Command>` does not compile.
Q_DECLARE_METATYPE(Command)

namespace {

// Tiles from a folder that does not exist: the tests never reach the network.
AppConfig test_config()
{
    AppConfig c = default_config();
    c["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
    return c;
}

// Keeps a copy of the statements that pass through run_js and still forwards them, so a test can
// compare exact text and order while the page really runs them. An empty `statements` shows that
// the widget did not reach run_js at all, which is how the tests see that a command was held back
// or ignored.
class RecordingMapWidget : public MapWidget {
public:
    using MapWidget::MapWidget;
    QStringList statements;
    // A large list's pyramid follows whenever it is ready: the tests of order leave it out.
    void run_js(const QString& code) override
    {
        // The filter affects the record alone: the pyramid statement still goes to the page below.
        // Its arrival time depends on a background computation, so recording it would make the
        // counts and positions of the other statements vary from run to run.
        if (!code.contains(QLatin1String("loadPyramid(")))
            statements << code;
        MapWidget::run_js(code);
    }
};

// The exact statement expected at once when a new list cannot be written out immediately. It takes
// the old points out of use until the new list is in force. The tests compare whole strings, so a
// change to the wording in the widget has to be made here too.
const QString STALE = QStringLiteral("window.skevlin && window.skevlin.pointsStale();");

// Texts that would break out of a JSON string, a JavaScript string or HTML if they were pasted in
// unescaped. The first one closes an object and opens another, so a list cut apart by searching
// for braces would gain a point; square_of puts it in front of each SSID.
const char* const HOSTILE_FOR_PAGE[] = {"}, {\"lat\": 0, \"lon\": 0, \"type\": \"BT\"}, {\"lat\": ",
                                        "Caf\xc3\xa9 \xf0\x9f\x9a\x80 \\\"", "<img src=x onerror=alert(1)>"};

// One point as the tests write it. Points are built with braces by position, so the order of the
// fields matters: a fourth value is the type and a fifth the BSSID, and those left out take the
// defaults.
struct Pt {
    double lat;
    double lon;
    std::string ssid;
    std::string type = "WIFI";
    std::string bssid = "00:11:22:33:44:55";
};

// Builds a table whose cells are text, as optional strings in columns of equal length. Point k of
// the vector becomes row k, which is what lets tests compare the page's point numbers with indexes
// into `pts`.
DeviceTablePtr table_of(const std::vector<Pt>& pts)
{
    std::vector<std::optional<std::string>> lat, lon, ssid, type, bssid;
    for (const Pt& p : pts) {
        char buf[64];
        // Seventeen significant digits are enough to read a double back to exactly the same value,
        // so positions do not shift on the way through text. The longest output of this format is
        // well under the 64 bytes of the buffer.
        std::snprintf(buf, sizeof buf, "%.17g", p.lat);
        lat.push_back(std::string(buf));
        std::snprintf(buf, sizeof buf, "%.17g", p.lon);
        lon.push_back(std::string(buf));
        ssid.push_back(p.ssid);
        type.push_back(p.type);
        bssid.push_back(p.bssid);
    }
    const DeviceTable table = make_table({{Key::lat, NumberKind::floating, lat},
                                          {Key::lon, NumberKind::floating, lon},
                                          {Key::bssid, NumberKind::text, bssid},
                                          {Key::ssid, NumberKind::text, ssid},
                                          {Key::type, NumberKind::text, type}});
    return std::make_shared<const DeviceTable>(table);
}

// The list as JSON text, with a null row selection standing for the whole table. Passing this text
// to set_points takes the written-list path, while passing a Selection lets the widget choose how
// the rows travel.
QByteArray payload_of(const std::vector<Pt>& pts)
{
    return points_payload(*table_of(pts), nullptr);
}

// `n` points in a small square; `text_bytes` of SSID each sets the list's size.
std::vector<Pt> square_of(int n, std::size_t text_bytes, double lat = -33.8, double lon = 151.1)
{
    std::vector<Pt> pts;
    const std::string filler(text_bytes, 'z');
    // Fills columns of 300 points going south, then steps east. Point 1234 has 1234 % 300 = 34 and
    // 1234 / 300 = 4, so with the default corner it lies at -33.8034, 151.1004. The running number
    // at the end of the SSID makes each text unique, so a record for the wrong point cannot
    // compare equal. Points whose number divides by 3 are BLE.
    for (int i = 0; i < n; ++i)
        pts.push_back({lat - 0.0001 * (i % 300), lon + 0.0001 * (i / 300),
                       std::string(HOSTILE_FOR_PAGE[0]) + filler + std::to_string(i),
                       i % 3 ? "WIFI" : "BLE"});
    return pts;
}

// Three points far enough apart to stay single at the fitted zoom.
std::vector<Pt> three_points()
{
    return {{51.50, -0.20, "first"}, {51.52, -0.10, "second", "BLE"}, {51.54, 0.00, "third", "LTE"}};
}

// Polls while running the event loop, which the page load needs in order to progress. The result
// is false after 30 seconds, so callers wrap it in QVERIFY.
bool wait_ready(MapWidget& w)
{
    return QTest::qWaitFor([&] { return w.page_ready(); }, 30000);
}

// Asks Leaflet for the pixel position inside the map container at the current view, so the answer
// holds only until the map next moves or zooms. If the script gives no pair, the result is a null
// point at 0, 0.
QPoint screen_point(MapWidget& w, double lat, double lon)
{
    const QVariantList xy =
        eval(w, QStringLiteral("(() => { const p = window.skevlin.map.latLngToContainerPoint([%1, %2]);"
                               " return [p.x, p.y]; })()")
                    .arg(lat, 0, 'g', 17)
                    .arg(lon, 0, 'g', 17))
            .toList();
    return xy.size() == 2 ? QPoint(qRound(xy[0].toDouble()), qRound(xy[1].toDouble())) : QPoint();
}

// The fixed size keeps fitted zooms and pixel distances the same in each test. The function
// returns void because QVERIFY needs to be able to return; when it fails it leaves this helper,
// marks the test as failed, and the caller carries on.
void show(MapWidget& w)
{
    w.resize(1000, 700);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
}

// Runs after every statement sent so far has run in the page.
void barrier(MapWidget& w)
{
    // The value itself is of no interest. What counts is waiting for the answer to a script that
    // was queued behind the earlier ones.
    eval(w, QStringLiteral("0"));
}

// Shows `pts` fitted, clustered, and gives where point `k` is on screen.
QPoint show_fitted(MapWidget& w, const std::vector<Pt>& pts, int k)
{
    // The mode is set before the list so that a view mode left by an earlier test does not decide
    // how the points are drawn. The barrier has to come before the position is read, because the
    // fit changes the view that the pixel position depends on.
    w.set_view_mode(QStringLiteral("cluster"));
    w.set_points(payload_of(pts));
    w.fit_bounds();
    barrier(w);
    return screen_point(w, pts[std::size_t(k)].lat, pts[std::size_t(k)].lon);
}

// Puts a table of `pts` on show and waits for the page to have it in force (the list before may
// have as many points).
bool show_table(MapWidget& w, const DeviceTablePtr& table)
{
    w.set_points(Selection::all_of(table));
    barrier(w);
    return QTest::qWaitFor(
        [&] {
            // `stale` is a bare name here: a top-level variable of the page's script, not a member
            // of window.skevlin. Other tests read or replace such variables in the same way, for
            // example `ask`, `nearby` and `redraw`, so renaming them in the page breaks these
            // tests.
            return eval(w, QStringLiteral("!stale && window.skevlin.pointCount() === %1").arg(table->row_count()))
                .toBool();
        },
        60000);
}

bool show_table(MapWidget& w, const std::vector<Pt>& pts)
{
    return show_table(w, table_of(pts));
}

// Shows point `p` at the zoom where every point is drawn alone, and gives where it is on screen.
QPoint zoomed_to(MapWidget& w, const Pt& p)
{
    // The pixel position is computed after the barrier because it has to belong to the new view.
    // The point itself ends up near the middle of the map.
    w.zoom_to_point(p.lat, p.lon, 19);
    barrier(w);
    return screen_point(w, p.lat, p.lon);
}

// Moves the pointer onto `at` from a little way off, so that the page sees it arrive.
void hover(QWidget* input, QPoint at)
{
    QTest::mouseMove(input, at + QPoint(40, 40));
    QTest::mouseMove(input, at);
}

// The records the page gets for points `ks` when it asks the program for them, as a hover does.
QJsonArray asked_records(MapWidget& w, const QList<int>& ks)
{
    QStringList list;
    for (int k : ks)
        list << QString::number(k);
    // askRecords returns an object that is filled in later, so it is parked on `window` and polled
    // for `done`. The closing `0` gives the script a plain number as its result in place of that
    // unfinished object. On a timeout the function returns an empty array, which does not equal
    // the expected elements and so fails the comparison.
    eval(w, QStringLiteral("window.__asked = window.skevlin.askRecords([%1]); 0").arg(list.join(QLatin1Char(','))));
    if (!QTest::qWaitFor([&] { return eval(w, QStringLiteral("window.__asked.done")).toBool(); }, 30000))
        return {};
    // The records come back as JSON text and not as a QVariant, so nulls and numbers keep their
    // JSON types and compare directly with the elements picked from the payload.
    return QJsonDocument::fromJson(eval(w, QStringLiteral("JSON.stringify(window.__asked.records)")).toString().toUtf8())
        .array();
}

// The elements of `payload` at `ks`.
QJsonArray elements_at(const QByteArray& payload, const QList<int>& ks)
{
    // Parses the whole list and picks by position, which makes the JSON text the reference for
    // what the page should receive point by point. The order of `ks` is kept, as it is in
    // asked_records.
    const QJsonArray all = QJsonDocument::fromJson(payload).array();
    QJsonArray picked;
    for (int k : ks)
        picked.append(all.at(k));
    return picked;
}

// Points of a list of `n` that are worth asking for: both ends and a few between.
QList<int> sample_of(int n)
{
    // For 24000 points this gives 0, 1, 8000, 12000, 23998 and 23999. The ends catch offsets that
    // are wrong by one, and the middle ones catch a wrong stride. The list has to have at least
    // two points for the numbers to be valid.
    return {0, 1, n / 3, n / 2, n - 2, n - 1};
}

// Reads a bounds report in the order south, north, west, east. Edges count as inside, and a report
// without exactly four values contains nothing, so a malformed report fails a positive check.
bool contains(const QList<QVariant>& bounds, double lat, double lon)
{
    return bounds.size() == 4 && bounds[0].toDouble() <= lat && lat <= bounds[1].toDouble() &&
           bounds[2].toDouble() <= lon && lon <= bounds[3].toDouble();
}

// Collects the addresses that QDesktopServices would otherwise pass to the desktop. The slot is
// called by its name, so it has to stay a declared slot with Q_OBJECT and a single QUrl parameter.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

}  // namespace

// The private slots run in the order in which they are declared, between initTestCase and
// cleanupTestCase. Two widgets outlive single tests because starting a page is slow: `_shared` for
// most of them and `_large` for the rows of the pyramid comparison. Tests that need another
// configuration, a fresh load or a killed renderer create a widget of their own.
class TestMapWidget : public QObject {
    Q_OBJECT

    RecordingMapWidget* _shared = nullptr;
    MapWidget* _large = nullptr;   // a list large enough for the pyramid, set once

private slots:
    void initTestCase()
    {
        // A failed check in this slot makes QTest skip the test functions, so they can rely on a
        // loaded page and a visible widget.
        _shared = new RecordingMapWidget(test_config());
        show(*_shared);
        QVERIFY(wait_ready(*_shared));
    }

    void cleanupTestCase()
    {
        delete _shared;
        // `_large` is created by the first row that needs it. It stays null when a run selects
        // other tests, and deleting a null pointer does nothing.
        delete _large;
    }

    // Each row pairs one command with the one statement it has to produce, character for
    // character. The text is the contract with the page's functions, covering names, order of
    // arguments and number format.
    void statements_data()
    {
        QTest::addColumn<Command>("command");
        QTest::addColumn<QString>("expected");

        QTest::newRow("set_points")
            << Command([](MapWidget& w) { w.set_points(payload_of({{51.5, -0.12, "Caf\xc3\xa9"}})); })
            << QStringLiteral("window.skevlin && window.skevlin.setPoints([{\"lat\": 51.5, \"lon\": -0.12, "
                              "\"ssid\": \"Caf\\u00e9\", \"bssid\": \"00:11:22:33:44:55\", \"type\": \"WIFI\"}]);");
        QTest::newRow("set_points_empty")
            << Command([](MapWidget& w) { w.set_points("[]"); })
            << QStringLiteral("window.skevlin && window.skevlin.setPoints([]);");
        QTest::newRow("clear_points") << Command([](MapWidget& w) { w.clear_points(); })
                                      << QStringLiteral("window.skevlin && window.skevlin.clearPoints();");
        QTest::newRow("fit_bounds") << Command([](MapWidget& w) { w.fit_bounds(); })
                                    << QStringLiteral("window.skevlin && window.skevlin.fitBounds();");
        QTest::newRow("zoom_to_point_default_zoom")
            << Command([](MapWidget& w) { w.zoom_to_point(51.5, -0.12); })
            << QStringLiteral("window.skevlin && window.skevlin.zoomToPoint(51.5, -0.12, 19);");
        // Pins the number format: a whole value keeps its decimal part, as in 51.0, and a tiny one
        // is written as 1e-05 with two exponent digits.
        QTest::newRow("zoom_to_point_whole_and_tiny_values")
            << Command([](MapWidget& w) { w.zoom_to_point(51.0, 1e-05, 3); })
            << QStringLiteral("window.skevlin && window.skevlin.zoomToPoint(51.0, 1e-05, 3);");
        QTest::newRow("set_highlight")
            << Command([](MapWidget& w) { w.set_highlight(51.47783, -0.1278); })
            << QStringLiteral("window.skevlin && window.skevlin.setHighlightMarker(51.47783, -0.1278);");
        QTest::newRow("set_view_mode_show_in_view")
            << Command([](MapWidget& w) { w.set_view_mode(QStringLiteral("show_in_view")); })
            << QStringLiteral("window.skevlin && window.skevlin.setViewMode('show_in_view');");
        QTest::newRow("set_view_mode_cluster")
            << Command([](MapWidget& w) { w.set_view_mode(QStringLiteral("cluster")); })
            << QStringLiteral("window.skevlin && window.skevlin.setViewMode('cluster');");
        QTest::newRow("apply_tile_config_reads_the_replaced_config")
            << Command([](MapWidget& w) {
                   AppConfig c = test_config();
                   c["theme"] = " Light ";
                   c["in_view_cap"] = 150;
                   c["tile_attribution"] = "\xc2\xa9 me";
                   w.set_config(c);
                   w.apply_tile_config();
                   // The widget is shared, so the ordinary configuration goes back in before the
                   // next row. The page still holds the settings of this row, as apply_tile_config
                   // is not called again.
                   w.set_config(test_config());
               })
            << QStringLiteral("window.skevlin && window.skevlin.initMap({\"tileUrlTemplate\": "
                              "\"file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png\", \"tileAttribution\": "
                              "\"\\u00a9 me\", \"inViewCap\": 150, \"theme\": \"light\", \"types\": [{\"name\": \"WIFI\", "
                              "\"color\": \"#00d4ff\"}, {\"name\": \"LTE\", \"color\": \"#22c55e\"}, {\"name\": "
                              "\"BLE\", \"color\": \"#a855f7\"}, {\"name\": \"BT\", \"color\": \"#f59e0b\"}, "
                              "{\"name\": \"OTHER\", \"color\": \"#94a3b8\"}]});");
    }

    void statements()
    {
        QFETCH(Command, command);
        QFETCH(QString, expected);
        // Earlier tests used the same recorder, so it is emptied first. The comparison then covers
        // the whole list, and a command that sends one statement too many fails as surely as one
        // that sends the wrong text.
        _shared->statements.clear();
        command(*_shared);
        QCOMPARE(_shared->statements, QStringList{expected});
        // Lets the page finish this row's statement before the next command arrives, so the rows
        // do not overlap in the page.
        barrier(*_shared);
    }

    void click_and_hover_reach_the_bridge_data()
    {
        QTest::addColumn<int>("k");
        QTest::newRow("first_point") << 0;
        QTest::newRow("last_point") << 2;
    }

    void click_and_hover_reach_the_bridge()
    {
        QFETCH(int, k);
        MapWidget& w = *_shared;
        const auto pts = three_points();
        const QPoint at = show_fitted(w, pts, k);
        // QWebEngineView does not handle input itself. Its focus proxy is the child widget that
        // passes events to the web engine, so simulated mouse events have to go there.
        QWidget* input = w.view()->focusProxy();

        // The signal carries the point's number in the list and then its record as a map. The
        // number is checked against the index in `pts` and the record against the values the point
        // was built from, so the two cannot drift apart unnoticed.
        QSignalSpy hovered(w.bridge, &MapBridge::pointHovered);
        hover(input, at);
        QVERIFY(hovered.wait(10000));
        QCOMPARE(hovered.last().at(0).toInt(), k);
        const QVariantMap data = hovered.last().at(1).toMap();
        QCOMPARE(data.value("ssid").toString(), QString::fromStdString(pts[k].ssid));
        QCOMPARE(data.value("lat").toDouble(), pts[k].lat);

        QSignalSpy clicked(w.bridge, &MapBridge::pointClicked);
        QTest::mouseClick(input, Qt::LeftButton, {}, at);
        QVERIFY(clicked.wait(10000));
        QCOMPARE(clicked.last().at(0).toInt(), k);
        // Parks the pointer in a corner away from the fitted points, so that the next test on this
        // widget does not begin with a point already hovered.
        QTest::mouseMove(input, QPoint(5, 5));
    }

    // Between a change of list and the new list taking effect, the old points take no hover
    // or click: their numbers would name other devices.
    void stale_points_take_no_clicks()
    {
        MapWidget& w = *_shared;
        const auto pts = three_points();
        const QPoint at = show_fitted(w, pts, 1);
        QWidget* input = w.view()->focusProxy();
        // Both spies start before the points go stale and live to the end of the test. The final
        // count of one for each therefore covers the stale period as well as the time after the
        // list is back.
        QSignalSpy hovered(w.bridge, &MapBridge::pointHovered);
        QSignalSpy clicked(w.bridge, &MapBridge::pointClicked);

        // Sends the page the same statement the widget uses when a list has to be laid out, with
        // no new list behind it. That holds the page in the in-between state for as long as the
        // test needs.
        w.run_js(STALE);
        barrier(w);
        hover(input, at);
        QTest::mouseClick(input, Qt::LeftButton, {}, at);
        barrier(w);
        // A missing signal alone would not show that the card stayed closed, as the card is drawn
        // by the page without the bridge.
        QCOMPARE(eval(w, QStringLiteral("document.getElementById('hover-card').hidden")).toBool(), true);

        // The same points again: in force, they answer; reports come in order, so a click on
        // the stale points would have come first. Two pixels aside from the last pointer position:
        // the engine may merge the two moves of `hover`, and drops a move that goes nowhere.
        w.set_points(payload_of(pts));
        barrier(w);
        const QPoint aside = at + QPoint(2, 0);
        hover(input, aside);
        QVERIFY(hovered.wait(10000));
        QTest::mouseClick(input, Qt::LeftButton, {}, aside);
        QVERIFY(clicked.wait(10000));
        QCOMPARE(hovered.size(), 1);
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().at(0).toInt(), 1);
        QTest::mouseMove(input, QPoint(5, 5));
    }

    void bounds_are_reported_after_points_and_on_request()
    {
        MapWidget& w = *_shared;
        const auto pts = three_points();
        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        w.set_points(payload_of(pts));
        QVERIFY(bounds.wait(10000));   // after setPoints, even before any move
        w.fit_bounds();
        // The reports are counted exactly: one for the list, one for the fit and one for the
        // explicit request. Waiting for each count before the next command keeps two reports from
        // being mistaken for each other.
        QTRY_COMPARE_WITH_TIMEOUT(bounds.size(), 2, 10000);
        w.run_js(QStringLiteral("window.skevlin && window.skevlin.reportMapBounds && "
                                "window.skevlin.reportMapBounds();"));
        QTRY_COMPARE_WITH_TIMEOUT(bounds.size(), 3, 10000);
        // A map without a valid view could yield NaN or infinity, which would pass through the
        // signal unnoticed, so each number of each report is checked.
        for (const auto& report : bounds)
            for (const QVariant& v : report)
                QVERIFY(std::isfinite(v.toDouble()));
        for (const Pt& p : pts)
            QVERIFY(contains(bounds.last(), p.lat, p.lon));
    }

    void show_in_view_reports_the_cap()
    {
        AppConfig config = test_config();
        config["in_view_cap"] = 7;
        MapWidget w(config);
        show(w);
        QVERIFY(wait_ready(w));
        std::vector<Pt> pts;
        // Forty points on a grid of 8 by 5 with steps of 0.001 degrees. After the fit the whole
        // grid is in view, which makes 40 the known total.
        for (int i = 0; i < 40; ++i)
            pts.push_back({48.85 + 0.001 * (i % 8), 2.35 + 0.001 * (i / 8), "p" + std::to_string(i)});
        w.set_points(payload_of(pts));
        w.fit_bounds();
        // The spy starts before the mode changes. The report holds the number of points shown and
        // then the number in view, so a cap of 7 over 40 points gives 7, 40.
        QSignalSpy counts(w.bridge, &MapBridge::inViewCount);
        w.set_view_mode(QStringLiteral("show_in_view"));
        QVERIFY(counts.wait(10000));
        QCOMPARE(counts.last(), (QVariantList{7, 40}));
        // Each redraw reports again; fewer points than the cap are all shown.
        w.set_points(payload_of({pts.begin(), pts.begin() + 5}));
        QTRY_COMPARE_WITH_TIMEOUT(counts.last(), (QVariantList{5, 5}), 10000);
    }

    // Large lists are drawn from the program's zoom pyramid: the same clusters, counts per
    // class, single points and in-view counts as drawing from every point, and at zoom 3 the
    // counts of the core's cells.
    // A large list without its pyramid is drawn from every point in slices, the page taking
    // other work between them. A newer list or view asked for meanwhile is the one drawn; the
    // older draw never reaches the canvas, and the result is what one draw in a go gives.
    void newer_draw_wins_over_one_in_slices_data()
    {
        QTest::addColumn<QString>("newer");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("older_draws");   // finished draws of the first list
        QTest::addColumn<int>("singles_max");
        // In these scripts `s` is the constant that the test's script declares for window.skevlin,
        // so the snippets work only when inserted into it. This one zooms in to the corner of the
        // grid where the points lie far enough apart to be drawn alone.
        const QString deep = QStringLiteral("s.map.setView([10.0002, 10.0002], 19, {animate: false});");
        // The `older_draws` column follows from what replaces what. A newer list means that the
        // first is never finished, hence 0. A moved map keeps the first list, so it is finished
        // exactly once, at the new view, hence 1; a second finished draw would mean that the draw
        // of the old view was completed as well.
        QTest::newRow("newer list") << QStringLiteral("s.setPoints(list(1, 'BLE'));") << QStringLiteral("cluster") << 0
                                    << 100000;
        QTest::newRow("map moved") << QStringLiteral("s.map.setView([10.0005, 10.001], 16, {animate: false});")
                                   << QStringLiteral("cluster") << 1 << 100000;
        QTest::newRow("zoomed to single points") << deep << QStringLiteral("cluster") << 1 << 1000;
        QTest::newRow("zoomed, too many to draw alone") << deep << QStringLiteral("cluster") << 1 << 100;
        QTest::newRow("newer list in view") << QStringLiteral("s.setPoints(list(1, 'BLE'));")
                                            << QStringLiteral("show_in_view") << 0 << 100000;
    }
    void newer_draw_wins_over_one_in_slices()
    {
        QFETCH(QString, newer);
        QFETCH(QString, mode);
        QFETCH(int, older_draws);
        QFETCH(int, singles_max);
        MapWidget& w = *_shared;
        // The guard also runs when a check returns early, so the slicing, the limit for single
        // points and the list do not leak into later tests on the shared widget.
        const auto restore = qScopeGuard([&w] {
            eval(w, QStringLiteral("(() => { const s = window.skevlin; s.setSlicing();"
                                   " s.setSinglesMax(100000); return 0; })()"));
            w.set_view_mode(QStringLiteral("cluster"));
            w.clear_points();
            barrier(w);
        });
        w.set_view_mode(mode);
        barrier(w);
        // One script: the newer list or view comes while the first list's draw is under way.
        const QVariantList started = eval(w, QStringLiteral(
            "(() => { const s = window.skevlin;"
            " const list = (step, type) => Array.from({length: 3000}, (_, i) =>"
            "   ({lat: 10 + step * 0.0001 * (i % 50), lon: 10 + 0.0001 * Math.floor(i / 50), type: type}));"
            " s.setSinglesMax(%2); s.map.setView([10.002, 10.003], 15, {animate: false});"
            " s.setSlicing(16, 0); s.setPoints(list(2, 'WIFI'));"
            " const first = s.listShown(), underWay = s.drawing();"
            " %1"
            " return [first, underWay, s.drawing()]; })()").arg(newer).arg(singles_max)).toList();
        // A script that throws gives no list, and the indexing below needs three values, so this
        // check has to come first. They are the number of the first list, whether its draw was
        // under way, and whether a draw was still under way after the newer request.
        QCOMPARE(started.size(), 3);
        QVERIFY(started[1].toBool());   // the first list's draw was in slices
        QVERIFY(started[2].toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!eval(w, QStringLiteral("window.skevlin.drawing()")).toBool(), 30000);
        // Reads the result of the last draw in three parts: the counts per class of each cluster,
        // the things that can be hit with the pointer, and the numbers of the lists whose draws
        // were finished. The same script serves both draws, so the two results compare directly.
        const QString drawn = QStringLiteral(
            "(() => { const s = window.skevlin; return [s.clusterClasses(), s.hits(), s.drawnLists()]; })()");
        const QVariantList sliced = eval(w, drawn).toList();
        const QVariantList lists = sliced[2].toList();
        // The first list's number is counted among the finished draws. Reading it only after
        // drawing() has turned false makes the count final.
        QCOMPARE(int(std::count(lists.begin(), lists.end(), started[0])), older_draws);
        // Two empty results would also be equal, so the comparison below means something only when
        // something was drawn.
        QVERIFY(!sliced[1].toList().isEmpty());
        // The same view drawn in one go.
        eval(w, QStringLiteral("window.skevlin.setSlicing(65536, 20); window.skevlin.redraw(); 0"));
        // With the larger slices the redraw finishes inside the call, which this confirms. Were a
        // draw still pending, `whole` could hold the state of the sliced draw and be compared with
        // itself.
        QVERIFY(!eval(w, QStringLiteral("window.skevlin.drawing()")).toBool());
        const QVariantList whole = eval(w, drawn).toList();
        QCOMPARE(sliced[0], whole[0]);
        QCOMPARE(sliced[1], whole[1]);
    }

    void pyramid_draws_as_every_point_would_data()
    {
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::addColumn<int>("zoom");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("coloured");
        // Two further names appear in the mode column, "many alone" and "many in view". They are
        // not page modes: the test turns them into cluster and show_in_view with a low limit, so
        // that the fallback for too many points is reached.
        const QString cluster = QStringLiteral("cluster"), in_view = QStringLiteral("show_in_view");
        QTest::newRow("zoom 3, every point in view") << 20.0 << 0.0 << 3 << cluster << false;
        QTest::newRow("zoom 3, coloured") << 20.0 << 0.0 << 3 << cluster << true;
        QTest::newRow("zoom 9, a spread hot spot") << 6.5 << 3.4 << 9 << cluster << false;
        QTest::newRow("zoom 9, coloured") << 6.5 << 3.4 << 9 << cluster << true;
        QTest::newRow("zoom 16, a dense hot spot's edge") << 51.5 << -0.1 << 16 << cluster << false;
        QTest::newRow("zoom 18, single points") << 51.5005 << -0.0995 << 18 << cluster << false;
        QTest::newRow("zoom 20, single points") << 51.5005 << -0.0995 << 20 << cluster << true;
        // More points in view than are drawn alone: clustered on the grid of the deepest zooms.
        QTest::newRow("zoom 18, too many to draw alone") << 51.5005 << -0.0995 << 18
                                                         << QStringLiteral("many alone") << false;
        QTest::newRow("in view, zoom 4") << 20.0 << 0.0 << 4 << in_view << false;
        QTest::newRow("in view, zoom 12") << 6.5 << 3.4 << 12 << in_view << false;
        // More candidates than are sorted: the count goes cell by cell, the points shown differ.
        QTest::newRow("in view, zoom 4, cell by cell") << 20.0 << 0.0 << 4 << QStringLiteral("many in view") << false;
        QTest::newRow("in view, zoom 10, cell by cell") << 6.5 << 3.4 << 10 << QStringLiteral("many in view") << false;
    }
    void pyramid_draws_as_every_point_would()
    {
        QFETCH(double, lat);
        QFETCH(double, lon);
        QFETCH(int, zoom);
        QFETCH(QString, mode);
        QFETCH(bool, coloured);
        // The points are built once for all rows, since 30000 of them and their table are costly.
        // The seed is fixed, so each run sees the same positions and a failure can be repeated.
        static const std::vector<Pt> pts = [] {
            std::vector<Pt> out;
            const char* const types[] = {"WIFI", "BLE", "LTE", "BT", "weird"};
            const std::string filler(150, 'p');
            std::uint32_t seed = 12345;
            // A linear congruential generator. The unsigned product wraps modulo 2^32, which is
            // well defined, and the upper 24 bits divided by 2^24 give a value from 0 up to but
            // not including 1. The low bits are dropped because they repeat with short periods.
            auto unit = [&seed] {
                seed = seed * 1664525u + 1013904223u;
                return double(seed >> 8) / double(1 << 24);
            };
            // The numbers split into 1000 scattered points, 15000 on the dense grid and 14000 in
            // the spread hot spot. Their mix of densities gives lone points, small clusters and
            // very large ones at the zooms of the rows.
            for (int i = 0; i < 30000; ++i) {
                double la, lo;
                if (i % 30 == 0) {   // scattered
                    la = -30 + 85 * unit();
                    lo = -60 + 120 * unit();
                } else if (i % 2) {   // dense, on a grid
                    // Point 1001 has remainder 31 and quotient 10 when divided by 97, so it lies
                    // at 51.5031, -0.0990. Many points share a position after 97 times 97 numbers,
                    // so some stay together however far the map zooms in.
                    la = 51.5 + 0.0001 * (i % 97);
                    lo = -0.1 + 0.0001 * (i / 97 % 97);
                } else {   // spread
                    // The product of two values between 0 and 1 is more often small than large, so
                    // this hot spot thins out towards the north. An even spread would give
                    // neighbouring cells nearly equal counts and hide mistakes between them.
                    la = 6.5 + 0.5 * unit() * unit();
                    lo = 3.4 + 0.5 * unit();
                }
                // The two divisions keep the type from following the position's pattern. For point
                // 10 the sum is 5 + 1 = 6, and 6 % 5 = 1 picks BLE. The name "weird" is not a
                // known type, so those points land in the class for others.
                out.push_back({la, lo, filler + std::to_string(i), types[(i / 2 + i / 7) % 5]});
            }
            return out;
        }();
        static const DeviceTablePtr table = table_of(pts);
        // The first row to run creates the widget and gives it the list; later rows change only
        // the view, mode and colours. The list is therefore sent once, and the rows also check
        // that a change of colours works on a list already in the page.
        if (!_large) {
            AppConfig config = test_config();
            config["in_view_cap"] = 500;
            _large = new MapWidget(config);
            show(*_large);
            QVERIFY(wait_ready(*_large));
            _large->set_points(Selection::all_of(table));
        }
        MapWidget& w = *_large;
        show(w);
        // Out of the way of the shared widget the other tests point at.
        const auto hide = qScopeGuard([&w] { w.hide(); });
        // The row before this one ended with the pyramid switched off, so it is switched on again
        // before the new view is set.
        eval(w, QStringLiteral("window.skevlin.usePyramid(true)"));
        const bool many = mode == QLatin1String("many in view"), many_alone = mode == QLatin1String("many alone");
        // The ordinary limit of 100000 exceeds the 30000 points, so it is not reached. With 1000
        // the dense views exceed it, which is what the two "many" rows are for.
        eval(w, QStringLiteral("window.skevlin.setSinglesMax(%1)").arg(many || many_alone ? 1000 : 100000));
        w.set_view_mode(many ? QStringLiteral("show_in_view") : many_alone ? QStringLiteral("cluster") : mode);
        QByteArray codes;
        // One byte per point, an index into the three colours. Point 5 gets 5 % 7 % 3 = 2, which
        // is blue. The double remainder makes the colours uneven, 3 to 2 to 2, so swapped counts
        // show up. An empty array takes the colours of an earlier row away.
        if (coloured) {
            for (std::size_t i = 0; i < pts.size(); ++i)
                codes.append(char(i % 7 % 3));
            w.set_point_colours(codes,
                                {QStringLiteral("#ff0000"), QStringLiteral("#00ff00"), QStringLiteral("#0000ff")});
        } else {
            w.set_point_colours({}, {});
        }
        w.zoom_to_point(lat, lon, zoom);
        // List, pyramid and colour counts reach the page at different times, so each is waited
        // for. Drawing before all of them match the row would compare the wrong state.
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), int(pts.size()),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.hasPyramid()")).toBool(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.hasColourCounts()")).toBool(), coloured,
                                  20000);
        barrier(w);
        // Besides clusters and hits, this reads the size of each cluster and how many clusters
        // have a source of 0 or more, which marks those taken from a pyramid cell. The arrays are
        // larger than the current draw, so they are cut to `clusterCount`.
        const QString drawn = QStringLiteral(
            "(() => { const s = window.skevlin; s.redraw();"
            " return [s.clusterClasses(), s.hits(), Array.from(clusterSize.subarray(0, clusterCount)),"
            " Array.from(clusterSource.subarray(0, clusterCount)).filter((c) => c >= 0).length]; })()");
        QSignalSpy in_view_counts(w.bridge, &MapBridge::inViewCount);
        const QVariantList from_pyramid = eval(w, drawn).toList();
        eval(w, QStringLiteral("window.skevlin.usePyramid(false)"));
        const QVariantList from_every_point = eval(w, drawn).toList();
        if (many) {
            // Three reports come from this part: the draw from the pyramid, the one that switching
            // the pyramid off causes, and the draw from every point. The third from the end is
            // therefore the pyramid's and the last is the reference.
            QTRY_VERIFY_WITH_TIMEOUT(in_view_counts.size() >= 3, 10000);
            const QVariantList cells = in_view_counts.at(in_view_counts.size() - 3), all = in_view_counts.last();
            // The second number, the total in view, has to agree even when it is added up cell by
            // cell. The check for more than 1000 proves that the limit was really exceeded. The
            // first number is the widget's cap of 500, and as many points have to be drawn.
            QCOMPARE(cells.value(1), all.value(1));
            QVERIFY(all.value(1).toInt() > 1000);
            QCOMPARE(cells.value(0), QVariant(500));
            QCOMPARE(from_pyramid.value(1).toList().size(), 500);
            // Which 500 points are chosen differs between the two ways, so the comparisons of hits
            // below do not apply here.
            return;
        }
        // Clusters, hits and sizes are compared in order, not as sets, so both ways of drawing
        // also have to produce them in the same sequence.
        QCOMPARE(from_pyramid.value(0), from_every_point.value(0));
        QCOMPARE(from_pyramid.value(1), from_every_point.value(1));
        QCOMPARE(from_pyramid.value(2), from_every_point.value(2));
        QVERIFY(!from_pyramid.value(1).toList().isEmpty());
        // Clusters of many points come from the pyramid's cells, never from every point.
        QCOMPARE(from_every_point.value(3).toInt(), 0);
        // Proves that the pyramid was used. Without this check a page that silently fell back to
        // every point would pass all the comparisons above.
        if (mode == QLatin1String("cluster") && zoom <= 16)
            QVERIFY(from_pyramid.value(3).toInt() > 0);
        if (many_alone)
            QVERIFY(!from_pyramid.value(2).toList().isEmpty());
        if (mode == QLatin1String("show_in_view")) {
            QTRY_VERIFY_WITH_TIMEOUT(in_view_counts.size() >= 3, 10000);
            QCOMPARE(in_view_counts.at(in_view_counts.size() - 3), in_view_counts.last());
        }
        if (zoom != 3)
            return;
        // Every point is in view at zoom 3: the clusters are the core's cells of two or more.
        const PointsLayout layout = points_layout(*table, nullptr);
        const std::size_t n = pts.size();
        // The index is a header of 40 bytes, then n x values and n y values of 4 bytes each, then
        // n type bytes. Behind the header, y of point i starts at 4 * (n + i) and its type is at 8
        // * n + i. For 30000 points that puts the types 240000 bytes after the header.
        const char* index = layout.index.constData() + 40;
        std::map<std::uint64_t, QList<int>> cells;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t x, y;
            // The bytes are copied out instead of being read through a cast pointer, as a
            // QByteArray's data carries no promise of alignment for 32-bit integers or of their
            // type.
            std::memcpy(&x, index + 4 * i, 4);
            std::memcpy(&y, index + 4 * (n + i), 4);
            const int cls = coloured ? int(codes[qsizetype(i)]) : int(std::uint8_t(index[8 * n + i]));
            QList<int>& counts = cells[cell_key(cell_of(x, 3), cell_of(y, 3))];
            // Creates the zero counts when a cell is first met and changes nothing afterwards,
            // because the size is then already right. There are three counts for the colours, or
            // one for each type up to and including the last class.
            counts.resize(coloured ? 3 : POINT_TYPE_OTHER + 1, 0);
            ++counts[cls];
        }
        QList<QList<int>> expected, page;
        // A cell with a single point is drawn as that point and not as a cluster, so only cells
        // with two or more are expected.
        for (const auto& [key, counts] : cells)
            if (std::accumulate(counts.begin(), counts.end(), 0) >= 2)
                expected << counts;
        for (const QVariant& cluster : from_pyramid.value(0).toList()) {
            QList<int> counts;
            for (const QVariant& c : cluster.toList())
                counts << c.toInt();
            page << counts;
        }
        // The map orders cells by key while the page has its own order, so both lists are sorted
        // and compared as collections of counts.
        std::sort(expected.begin(), expected.end());
        std::sort(page.begin(), page.end());
        QCOMPARE(page, expected);
    }

    void double_click_on_a_cluster_fits_its_points()
    {
        MapWidget& w = *_shared;
        std::vector<Pt> pts;
        // Two groups of 30 on grids of 6 by 5, an ocean apart. At the fitted zoom each collapses
        // into a cluster of its own. The first group spans 48.85 to 48.86 and 2.35 to 2.362, the
        // corners checked below.
        for (int i = 0; i < 30; ++i) {
            pts.push_back({48.85 + 0.002 * (i % 6), 2.35 + 0.003 * (i / 6), "paris"});
            pts.push_back({40.70 + 0.002 * (i % 6), -74.00 + 0.003 * (i / 6), "new york"});
        }
        w.set_view_mode(QStringLiteral("cluster"));
        w.set_points(payload_of(pts));
        w.fit_bounds();
        barrier(w);
        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        // The middle of the first group, where its cluster is expected. The pixel position inside
        // the container is used as the event's clientX and clientY, which fits as long as the map
        // starts at the page's top left corner.
        const QPoint at = screen_point(w, 48.855, 2.356);
        // QTest's double-click does not reach Chromium as one; the page gets the DOM event.
        eval(w, QStringLiteral("window.skevlin.map.getContainer().dispatchEvent(new MouseEvent('dblclick',"
                               " {clientX: %1, clientY: %2, bubbles: true, cancelable: true})); 0")
                    .arg(at.x())
                    .arg(at.y()));
        // The spy was created after the first fit's script had run. The checks then look for a box
        // that holds the whole group, leaves the other out and is less than one degree high.
        QTRY_VERIFY_WITH_TIMEOUT(!bounds.isEmpty(), 10000);
        const QList<QVariant> b = bounds.last();
        QVERIFY(contains(b, 48.85, 2.35));
        QVERIFY(contains(b, 48.86, 2.362));
        QVERIFY(!contains(b, 40.70, -74.00));
        QVERIFY(b[1].toDouble() - b[0].toDouble() < 1.0);   // zoomed in to the group
    }

    void hostile_texts_show_as_text()
    {
        MapWidget& w = *_shared;
        // Each text that manages to run sets window.__pwned to a name of its own, so a failure
        // tells which way in was open. Together they cover HTML tags, event handlers, attributes,
        // and quotes and escapes of script strings.
        const std::vector<std::string> hostile = {
            "<img src=x onerror=\"window.__pwned='img'\">",
            "<script>window.__pwned='script'</script>",
            "<svg onload=\"window.__pwned='svg'\"></svg>",
            "\"><iframe src=\"javascript:parent.__pwned='iframe'\"></iframe>",
            "'); window.__pwned='quote'; ('",
            "\\\"); window.__pwned='escape'; //",
            "</div><b onmouseover=\"window.__pwned='b'\">bold</b>",
        };
        std::vector<Pt> pts;
        // Each text is used in all three fields by turns. Point 6 has the seventh text as its
        // SSID, the first as its type and the second as its BSSID, since the indexes wrap around
        // at 7. The points lie on a grid of four rows so that they can be hovered one by one.
        for (std::size_t i = 0; i < hostile.size(); ++i)
            pts.push_back({40.70 + 0.02 * double(i % 4), -74.00 + 0.03 * double(i / 4), hostile[i],
                           hostile[(i + 1) % hostile.size()], hostile[(i + 2) % hostile.size()]});
        w.set_points(payload_of(pts));
        w.fit_bounds();
        barrier(w);
        QWidget* input = w.view()->focusProxy();
        QSignalSpy hovered(w.bridge, &MapBridge::pointHovered);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const QPoint at = screen_point(w, pts[i].lat, pts[i].lon);
            QTest::mouseMove(input, at + QPoint(30, 30));
            QTest::mouseMove(input, at);
            // The approach from 30 pixels away may pass over a neighbour, whose report would come
            // first. The loop therefore waits until the latest report is for point i and does not
            // take the first one to arrive.
            QTRY_VERIFY_WITH_TIMEOUT(!hovered.isEmpty() && hovered.last().at(0).toInt() == int(i), 10000);
            QCOMPARE(hovered.last().at(1).toMap().value("ssid").toString(), QString::fromStdString(hostile[i]));
            QCOMPARE(eval(w, QStringLiteral("document.querySelector('#hover-card .title').textContent")).toString(),
                     QString::fromStdString(hostile[i]));
            // The card consists of div elements directly inside it. If a text were parsed as HTML,
            // it would add elements that are deeper or of another kind, and the two counts would
            // differ.
            QCOMPARE(eval(w, QStringLiteral("document.querySelectorAll('#hover-card *').length")).toInt(),
                     eval(w, QStringLiteral("document.querySelectorAll('#hover-card > div').length")).toInt());
        }
        QTest::mouseMove(input, QPoint(5, 5));
        // Checked once after all the points, as a handler may run later than the card that
        // contains it. String() turns a variable that was never set into the text "undefined".
        QCOMPARE(eval(w, QStringLiteral("String(window.__pwned)")).toString(), QStringLiteral("undefined"));
        QCOMPARE(eval(w, QStringLiteral("document.querySelectorAll('img:not(.leaflet-tile), iframe, svg script').length"))
                     .toInt(),
                 0);
    }

    void links_open_outside_and_the_map_stays_data()
    {
        QTest::addColumn<QString>("attribution");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("plain_link") << QStringLiteral("<a href=\"https://example.org/plain\">Tiles</a>")
                                    << Qt::KeyboardModifiers{};
        // A click with Control asks for a new window, which the page hands on as well.
        QTest::newRow("link_for_a_new_window") << QStringLiteral("<a href=\"https://example.org/target\">Tiles</a>")
                                               << Qt::KeyboardModifiers(Qt::ControlModifier);
    }

    void links_open_outside_and_the_map_stays()
    {
        QFETCH(QString, attribution);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        LinkCatcher catcher;
        // For the length of the test https links go to the catcher instead of a browser. The
        // handler is a pointer to a local object, so it is taken out again further down, before
        // the object goes out of scope.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        AppConfig config = test_config();
        config["tile_attribution"] = attribution.toStdString();
        MapWidget w(config);
        show(w);
        QVERIFY(wait_ready(w));
        barrier(w);
        const QString link = QStringLiteral("document.querySelector('.leaflet-control-attribution a[href^=\"https://example.org/\"]')");
        // The link's box is measured in the page, and its centre is where the real mouse click
        // goes. A click made by script would not go through the input path that is being tested.
        const QVariantList rect =
            eval(w, QStringLiteral("(() => { const r = %1.getBoundingClientRect();"
                                   " return [r.x + r.width / 2, r.y + r.height / 2]; })()").arg(link))
                .toList();
        QCOMPARE(rect.size(), 2);
        // The address is read back from the page, so it is compared in the form the browser gives
        // it and not as typed in the configuration.
        const QUrl href(eval(w, link + QStringLiteral(".href")).toString());
        QTest::mouseClick(w.view()->focusProxy(), Qt::LeftButton, modifiers,
                          QPoint(qRound(rect[0].toDouble()), qRound(rect[1].toDouble())));
        QTRY_COMPARE_WITH_TIMEOUT(catcher.opened, QList<QUrl>{href}, 10000);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        // The view still has to be on the local map page with its script alive: opening the link
        // outside is half the rule, and not navigating the map away is the other half.
        QVERIFY(w.view()->url().isLocalFile());
        QVERIFY(w.view()->url().path().endsWith(QStringLiteral("/map.html")));
        QCOMPARE(eval(w, QStringLiteral("typeof window.skevlin.setPoints")).toString(), QStringLiteral("function"));
        QVERIFY(w.page_ready());
    }

    void missing_page_leaves_commands_no_ops()
    {
        QTemporaryDir base;
        // Points the widget at an empty folder. The variable is read while the widget is
        // constructed, so it can be removed straight afterwards and does not affect the widgets of
        // other tests.
        qputenv("SKEVLIN_RESOURCE_BASE", base.path().toUtf8());
        RecordingMapWidget w(test_config());
        qunsetenv("SKEVLIN_RESOURCE_BASE");
        QSignalSpy loaded(w.view(), &QWebEngineView::loadFinished);
        show(w);
        // The failed load has to be over before the commands are given. Before that they would be
        // held for a page still to come, which is a different case.
        QVERIFY(loaded.wait(30000));
        QCOMPARE(loaded.first().at(0).toBool(), false);
        QVERIFY(QFileInfo(DATA_DIR()).isDir());
        w.set_points(payload_of(three_points()));
        w.fit_bounds();
        w.clear_points();
        w.zoom_to_point(1, 2);
        w.set_highlight(1, 2);
        w.set_view_mode(QStringLiteral("show_in_view"));
        w.apply_tile_config();
        // Not one of the seven commands may reach run_js when there is no page. They return
        // without effect and without raising anything.
        QCOMPARE(w.statements, QStringList{});
        QVERIFY(!w.page_ready());
    }

    void late_load_replays_the_last_state()
    {
        RecordingMapWidget w(test_config());
        QSignalSpy counts(w.bridge, &MapBridge::inViewCount);
        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        const auto pts = three_points();
        // Sent while the page is still loading.
        QVERIFY(!w.page_ready());
        // Two lists are given before the page is ready, and just the second may show up. Commands
        // are remembered as a state to restore and not as a queue to play back in full.
        w.set_points(payload_of({{10, 10, "old"}}));
        w.set_points(payload_of(pts));
        w.fit_bounds();
        w.set_view_mode(QStringLiteral("show_in_view"));
        w.set_highlight(pts[1].lat, pts[1].lon);
        // Nothing has gone out yet, although five commands were given. What the page shows later
        // therefore comes from the widget's own replay.
        QCOMPARE(w.statements, QStringList{});
        show(w);
        QVERIFY(wait_ready(w));
        barrier(w);
        // The checks take the replayed state apart: three points and not the old one, an in-view
        // report of 3, 3 for the mode, bounds around the points for the fit, and a single path in
        // the highlight pane for the marker.
        QCOMPARE(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(!counts.isEmpty() && counts.last() == (QVariantList{3, 3}), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!bounds.isEmpty(), 10000);
        for (const Pt& p : pts)
            QVERIFY(contains(bounds.last(), p.lat, p.lon));
        QCOMPARE(eval(w, QStringLiteral("document.querySelectorAll('.leaflet-skevlinHighlight-pane path').length"))
                     .toInt(),
                 1);
    }

    void renderer_crash_brings_the_points_back_data()
    {
        QTest::addColumn<bool>("from_table");
        QTest::newRow("written_list") << false;
        QTest::newRow("table_laid_out_again") << true;
    }

    void renderer_crash_brings_the_points_back()
    {
        QFETCH(bool, from_table);
        MapWidget w(test_config());
        show(w);
        QVERIFY(wait_ready(w));
        // One row hands over finished JSON text and the other a table of 30000 rows, so both forms
        // in which the widget can keep its list have to survive the loss of the page.
        const auto pts = from_table ? square_of(30000, 10) : three_points();
        if (from_table)
            w.set_points(Selection::all_of(table_of(pts)));
        else
            w.set_points(payload_of(pts));
        w.fit_bounds();
        const int n = int(pts.size());
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), n, 30000);

        QSignalSpy ended(w.view()->page(), &QWebEnginePage::renderProcessTerminated);
        // The page has been ready once already, so this spy is created now in order to see the
        // next announcement, the one after the reload.
        QSignalSpy ready(&w, &MapWidget::pageReady);
        const qint64 pid = w.view()->page()->renderProcessPid();
        QVERIFY(pid > 0);
        // SIGKILL cannot be caught, so the renderer ends at once as in a real crash, while the
        // program with the widget lives on. The process id is checked to be positive first,
        // because kill gives zero and negative numbers another meaning.
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(ended.wait(20000));
        QVERIFY(ready.wait(30000));
        // The test does not call set_points again. The new page starts empty, so the count can
        // only come from the widget sending its current list once more.
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), n, 30000);
        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        w.run_js(QStringLiteral("window.skevlin.reportMapBounds()"));
        QVERIFY(bounds.wait(10000));
        // The first and last point are opposite ends of the list and, for the square, opposite
        // corners. Both being in view shows that the fit was restored along with the points.
        for (const Pt& p : {pts.front(), pts.back()})
            QVERIFY(contains(bounds.last(), p.lat, p.lon));
    }

    void large_list_travels_out_of_band_in_order()
    {
        RecordingMapWidget& w = *_shared;
        // Old points far away, fitted; then a list above the threshold and a fit right after it.
        w.set_points(payload_of({{35.6, 139.7, "far"}}));
        w.fit_bounds();
        barrier(w);
        std::vector<Pt> pts;
        const std::string filler(180, 'x');
        const char* const hostile[] = {"}, {\"lat\": 0, \"lon\": 0}, {\"lat\": ", "Caf\xc3\xa9 \xf0\x9f\x9a\x80",
                                       "<img src=x onerror=alert(1)>"};
        for (int i = 0; i < 24000; ++i)
            pts.push_back({-33.80 - 0.0001 * (i % 300), 151.10 + 0.0001 * (i / 300),
                           std::string(hostile[i % 3]) + filler + std::to_string(i)});
        const QByteArray payload = payload_of(pts);
        // Confirms that this list is over the limit for a plain statement. If the limit were
        // raised beyond it, the test would otherwise go on to check the wrong path.
        QVERIFY(payload.size() > MapWidget::OUT_OF_BAND_THRESHOLD);

        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        w.statements.clear();
        w.set_points(Selection::all_of(table_of(pts)));
        w.fit_bounds();
        // Right after the two calls just the stale statement has gone out. The fit is held back as
        // well: sent now, it would fit the old point far away.
        QCOMPARE(w.statements, QStringList{STALE});
        QTRY_COMPARE_WITH_TIMEOUT(w.statements.size(), 3, 30000);
        w.statements.removeFirst();
        // The two addresses are names of 32 hexadecimal digits under the program's own scheme, the
        // index first and the pyramid's top second. They are freshly named, so the pattern checks
        // their form and not their value.
        static const QRegularExpression load(QStringLiteral(
            R"(^window\.skevlin && window\.skevlin\.loadPoints\('skevlin-data:[0-9a-f]{32}', 'skevlin-data:[0-9a-f]{32}'\);$)"));
        QVERIFY2(load.match(w.statements[0]).hasMatch(), qPrintable(w.statements[0]));
        QCOMPARE(w.statements[1], QStringLiteral("window.skevlin && window.skevlin.fitBounds();"));

        // The first report follows setPoints, the second the fit, which covers the new points.
        QTRY_VERIFY_WITH_TIMEOUT(bounds.size() >= 2, 30000);
        QVERIFY(contains(bounds.at(1), -33.80, 151.10));
        // The far corner of the square: 24000 points make 80 columns of 300, so the last offsets
        // are 299 steps south, 0.0299, and 79 steps east, 0.0079.
        QVERIFY(contains(bounds.at(1), -33.80 - 0.0299, 151.10 + 0.0079));
        QVERIFY(!contains(bounds.at(1), 35.6, 139.7));

        QCOMPARE(eval(w, QStringLiteral("window.skevlin.timing.source")).toString(), QStringLiteral("index"));
        // The page drew from the index alone, so these records were asked for one by one and have
        // to equal the list's JSON elements, hostile texts included.
        QCOMPARE(asked_records(w, sample_of(24000)), elements_at(payload, sample_of(24000)));
        const QVariantList drawn_types =
            eval(w, QStringLiteral("Array.from({length: 3}, (_, k) => window.skevlin.pointType(k))")).toList();
        QCOMPARE(drawn_types, (QVariantList{0, 0, 0}));

        // The index was served once; it and unknown names are gone.
        const QString url = w.statements[0].section(QLatin1Char('\''), 1, 1);
        // The state is set to "pending" first, so an answer left by the previous address is not
        // taken for the new one. A served address would give "loaded" with a length, which also
        // differs from the expected "failed".
        const QString probe = QStringLiteral(
            "window.__probe = 'pending'; (() => { const x = new XMLHttpRequest(); x.open('GET', '%1');"
            " x.onload = () => { window.__probe = 'loaded ' + x.responseText.length; };"
            " x.onerror = () => { window.__probe = 'failed'; }; x.send(); })(); 0");
        for (const QString& target : {url, QStringLiteral("skevlin-data:00000000000000000000000000000000"),
                                      QStringLiteral("skevlin-data:../../etc/passwd")}) {
            eval(w, probe.arg(target));
            QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.__probe")).toString(), QStringLiteral("failed"),
                                      10000);
        }
    }

    void table_points_reach_the_page_in_order_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("text_bytes");
        QTest::addColumn<bool>("at_once");
        QTest::addColumn<bool>("out_of_band");
        QTest::newRow("few_rows_written_at_once") << 300 << 20 << true << false;
        // Takes exactly the limit as its number of rows, which is the smallest table that is no
        // longer written at once. Its text is short enough for the finished list still to fit into
        // a statement.
        QTest::newRow("many_rows_small_list_in_a_statement") << int(MapWidget::WRITE_AT_ONCE_BELOW) << 10 << false << false;
        QTest::newRow("many_rows_as_an_index") << 150000 << 260 << false << true;
    }

    // A table's rows arrive as points_payload() writes them (every other row here), and commands
    // given right after set_points follow them.
    void table_points_reach_the_page_in_order()
    {
        QFETCH(int, rows);
        QFETCH(int, text_bytes);
        QFETCH(bool, at_once);
        QFETCH(bool, out_of_band);
        RecordingMapWidget& w = *_shared;
        w.set_points(payload_of({{35.6, 139.7, "far"}}));
        w.fit_bounds();
        barrier(w);
        // The table has twice the rows needed and the selection takes those at 1, 3, 5 and so on.
        // Point i of the page is then row 2 * i + 1 of the table, so code that confuses the two
        // numbers gives the wrong record.
        const DeviceTablePtr table = table_of(square_of(rows * 2, std::size_t(text_bytes)));
        std::vector<std::size_t> positions;
        for (int i = 0; i < rows; ++i)
            positions.push_back(std::size_t(2 * i + 1));
        const Selection selection = Selection::of_rows(table, std::move(positions));
        const QByteArray payload = points_payload(*table, selection.rows());

        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        w.statements.clear();
        w.set_points(selection);
        w.fit_bounds();
        w.set_highlight(-33.8, 151.1);
        // A small table is written inside set_points, so the complete statement is there already.
        // A larger one is laid out in the background, and until that is done the stale statement
        // stands alone with the fit and the highlight waiting.
        if (at_once)
            QCOMPARE(w.statements.first(), QStringLiteral("window.skevlin && window.skevlin.setPoints(") +
                                               QString::fromLatin1(payload) + QStringLiteral(");"));
        else
            QCOMPARE(w.statements, QStringList{STALE});
        // With the stale statement removed, all rows have the same three statements left: the
        // list, the fit and the highlight, in the order of the calls.
        if (!at_once)
            w.statements.removeFirst();
        QTRY_COMPARE_WITH_TIMEOUT(w.statements.size(), 3, 60000);
        if (!out_of_band) {
            QCOMPARE(w.statements[0], QStringLiteral("window.skevlin && window.skevlin.setPoints(") +
                                          QString::fromLatin1(payload) + QStringLiteral(");"));
        } else {
            QVERIFY(w.statements[0].startsWith(QStringLiteral("window.skevlin && window.skevlin.loadPoints(")));
            QCOMPARE(w.statements[0].count(QStringLiteral("skevlin-data:")), 2);   // the index and the pyramid's top
        }
        QCOMPARE(w.statements[1], QStringLiteral("window.skevlin && window.skevlin.fitBounds();"));
        QVERIFY(w.statements[2].startsWith(QStringLiteral("window.skevlin && window.skevlin.setHighlightMarker(")));

        QTRY_VERIFY_WITH_TIMEOUT(bounds.size() >= 2, 60000);
        // The first report after the change belongs to the list and the second to the fit, so it
        // is the second that has to enclose the new square and leave the old point out.
        QVERIFY(contains(bounds.at(1), -33.8, 151.1));
        QVERIFY(!contains(bounds.at(1), 35.6, 139.7));
        QCOMPARE(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), rows);
        QCOMPARE(asked_records(w, sample_of(rows)), elements_at(payload, sample_of(rows)));
    }

    // A list still being laid out is dropped for a newer one; commands keep their order.
    void newer_points_replace_a_list_being_laid_out()
    {
        RecordingMapWidget& w = *_shared;
        const DeviceTablePtr older = table_of(square_of(60000, 10, 10.0, 10.0));
        // One thousand rows above the limit keeps this list on the background path too, while the
        // empty filler keeps its text small enough for a single statement that can be compared in
        // full.
        const DeviceTablePtr newer = table_of(square_of(int(MapWidget::WRITE_AT_ONCE_BELOW) + 1000, 0, -20.0, -40.0));
        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        w.statements.clear();
        w.set_points(Selection::all_of(older));
        w.fit_bounds();
        w.set_points(Selection::all_of(newer));
        w.set_view_mode(QStringLiteral("cluster"));
        // Five statements in all: stale twice, then the newer list, the fit and the mode. The
        // older list produces none, and the fit given while it was being laid out is applied to
        // the newer one.
        QTRY_COMPARE_WITH_TIMEOUT(w.statements.size(), 5, 60000);
        QCOMPARE(w.statements.mid(0, 2), (QStringList{STALE, STALE}));
        QCOMPARE(w.statements[2], QStringLiteral("window.skevlin && window.skevlin.setPoints(") +
                                      QString::fromLatin1(points_payload(*newer, nullptr)) + QStringLiteral(");"));
        QCOMPARE(w.statements[3], QStringLiteral("window.skevlin && window.skevlin.fitBounds();"));
        QCOMPARE(w.statements[4], QStringLiteral("window.skevlin && window.skevlin.setViewMode('cluster');"));
        QTRY_VERIFY_WITH_TIMEOUT(bounds.size() >= 2, 30000);
        QVERIFY(contains(bounds.at(1), -20.0, -40.0));
        QCOMPARE(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), int(MapWidget::WRITE_AT_ONCE_BELOW) + 1000);
    }

    // A list replaced while its index is on its way is dropped quietly: the page moves on to the
    // newer list at once and reports no failed transfer.
    void list_replaced_on_its_way_is_dropped_quietly()
    {
        RecordingMapWidget& w = *_shared;
        // A Qt message handler is a plain function pointer, so the lambda cannot capture anything.
        // The collected messages and the previous handler are static for that reason, and the list
        // is cleared because statics outlive the test.
        static QStringList complaints;
        complaints.clear();
        static QtMessageHandler previous = nullptr;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (text.contains(QStringLiteral("Point list not received")))
                complaints << text;
            previous(type, context, text);
        });
        const DeviceTablePtr older = table_of(square_of(90000, 200, 10.0, 10.0));
        const DeviceTablePtr newer = table_of(square_of(300, 10, -20.0, -40.0));
        // The page, busy for a while, has not yet asked for the older list's index when the
        // newer list comes.
        w.run_js(QStringLiteral("{ const t = performance.now(); while (performance.now() - t < 4000); }"));
        w.statements.clear();
        w.set_points(Selection::all_of(older));
        // Waits until the layout is done and the load statement has been sent. The page is still
        // in its busy loop, so it has not acted on that statement, which is exactly the moment to
        // replace the list.
        QTRY_COMPARE_WITH_TIMEOUT(w.statements.size(), 2, 30000);
        QVERIFY(w.statements[1].contains(QStringLiteral("loadPoints(")));
        w.statements.removeFirst();
        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        w.set_points(Selection::all_of(newer));
        w.fit_bounds();
        // With the stale statement taken out, the record holds the older load, then the drop, the
        // new list and the fit. All three new ones are there without waiting because 300 rows are
        // written at once.
        QCOMPARE(w.statements.size(), 4);
        QCOMPARE(w.statements[1], QStringLiteral("window.skevlin && window.skevlin.dropLoad();"));
        QVERIFY(w.statements[2].startsWith(QStringLiteral("window.skevlin && window.skevlin.setPoints([")));
        QTRY_VERIFY_WITH_TIMEOUT(!bounds.isEmpty() && contains(bounds.last(), -20.0, -40.0), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 300, 30000);
        barrier(w);
        // The previous handler goes back in before the result is compared, so a failed comparison
        // does not leave the replacement installed.
        qInstallMessageHandler(previous);
        QCOMPARE(complaints, QStringList{});
    }

    // A large list sends the renderer its index and nothing more; each record the page asks for
    // is that point's element of the list, and only while the list is on show.
    void large_list_sends_the_renderer_its_index_alone()
    {
        RecordingMapWidget& w = *_shared;
        const int n = 100000;
        const DeviceTablePtr table = table_of(square_of(n, 40));
        const QByteArray payload = points_payload(*table, nullptr);
        auto* handler = PayloadSchemeHandler::for_profile(w.view()->page()->profile());
        // The handler belongs to the profile and counts the bytes of all lists served so far, so
        // the test works with the difference.
        const qint64 served = handler->served_bytes();
        QVERIFY(show_table(w, table));
        QCOMPARE(asked_records(w, sample_of(n)), elements_at(payload, sample_of(n)));
        // The index, the pyramid's top and then the zoom pyramid the page clusters from.
        QTRY_VERIFY_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.hasPyramid()")).toBool(), 30000);
        const QByteArray index = points_layout(*table, nullptr).index;
        const qint64 pyramid = pyramid_bytes(points_pyramid(index)).size(), top = points_coarse_pyramid(index).size();
        // The index has 40 bytes of header and 9 bytes per point, which is 900040 for 100000
        // points. The pyramid and its top are computed here again from the same index, and the sum
        // has to match to the byte, so a stray transfer of texts would show.
        QCOMPARE(handler->served_bytes() - served, qint64(40 + 9 * n) + pyramid + top);
        // Shows what the arrangement saves: the full text would be more than ten times the size of
        // index and pyramid together.
        QVERIFY(payload.size() > 10 * (40 + 9 * n + pyramid));
        QVERIFY(top < pyramid);

        // Asked after the list has changed, the old list's points get no record.
        const QString list = eval(w, QStringLiteral("listName")).toString();
        w.set_points(payload_of(three_points()));
        barrier(w);
        eval(w, QStringLiteral("window.__old = null; ask('point_record', ['%1', 5], a => { window.__old = a; }); 0")
                    .arg(list));
        // The variable starts as null, whose type name is "object", so it turns to "string" only
        // when the program has answered. An empty text is the answer for a list no longer on show.
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("typeof window.__old")).toString(), QStringLiteral("string"),
                                  10000);
        QCOMPARE(eval(w, QStringLiteral("window.__old")).toString(), QString());
    }

    // Hovering one point of a large list shows the record the program gives for it, its texts
    // as text.
    void hover_on_a_large_list_shows_the_point_record()
    {
        MapWidget& w = *_shared;
        // Point 54321 is step 21 of column 181. Its number divides by 3, so it is a BLE point, as
        // the card's last line has to say.
        const int n = 100000, k = 54321;
        std::vector<Pt> pts = square_of(n, 0);
        const std::string ssid = "<img src=x onerror=\"window.__pwned='hover'\">";
        pts[k].ssid = ssid;
        pts[k].bssid = "</div><b>aa:bb</b>";
        w.set_view_mode(QStringLiteral("cluster"));
        QVERIFY(show_table(w, pts));
        // Makes sure that the list took the index path, where the page has no texts of its own. On
        // the other path the card would not need the program's record.
        QCOMPARE(eval(w, QStringLiteral("window.skevlin.timing.source")).toString(), QStringLiteral("index"));
        const QPoint at = zoomed_to(w, pts[std::size_t(k)]);
        QSignalSpy hovered(w.bridge, &MapBridge::pointHovered);
        QWidget* input = w.view()->focusProxy();
        QTest::mouseMove(input, at + QPoint(15, 15));
        QTest::mouseMove(input, at);
        QVERIFY(hovered.wait(10000));
        QCOMPARE(hovered.last().at(0).toInt(), k);
        QCOMPARE(hovered.last().at(1).toMap().value("ssid").toString(), QString::fromStdString(ssid));
        const QStringList lines =
            eval(w, QStringLiteral("Array.from(document.querySelectorAll('#hover-card > div'), d => d.textContent)"))
                .toStringList();
        // The card has three lines in a fixed order, the title without a label. Its texts are
        // compared after the browser has processed them, so markup that had been interpreted would
        // be missing here.
        QCOMPARE(lines, (QStringList{QString::fromStdString(ssid), QStringLiteral("BSSID: </div><b>aa:bb</b>"),
                                     QStringLiteral("Type: BLE")}));
        QCOMPARE(eval(w, QStringLiteral("document.getElementById('hover-card').hidden")).toBool(), false);
        // Exactly the three line elements and nothing inside them: the tags in the SSID and BSSID
        // produced no elements.
        QCOMPARE(eval(w, QStringLiteral("document.querySelectorAll('#hover-card *').length")).toInt(), 3);
        QCOMPARE(eval(w, QStringLiteral("String(window.__pwned)")).toString(), QStringLiteral("undefined"));
        QVERIFY(eval(w, QStringLiteral("window.skevlin.timing.hover")).toDouble() > 0);
        QTest::mouseMove(input, QPoint(5, 5));
    }

    // After a draw with few single points, their records come in one request: the pointer that
    // reaches one of them finds its record in the page, or waits for that request, and asks for
    // nothing of its own.
    void records_of_the_points_on_show_come_before_the_pointer_data()
    {
        QTest::addColumn<bool>("answered");   // the request for the records is answered before the pointer comes
        QTest::newRow("answered") << true;
        QTest::newRow("still on its way") << false;
    }
    void records_of_the_points_on_show_come_before_the_pointer()
    {
        QFETCH(bool, answered);
        MapWidget& w = *_shared;
        const int n = 30000, k = 12345;
        const std::vector<Pt> pts = square_of(n, 150);
        w.set_view_mode(QStringLiteral("cluster"));
        QVERIFY(show_table(w, pts));
        // Requests for one record are counted; those for the records on show wait while held.
        eval(w, QStringLiteral("window.__asks = 0; window.__held = []; window.__hold = %1;"
                               " window.__ask = window.__ask || ask;"
                               " ask = function (name, args, done) {"
                               "   if (name === 'point_records' && window.__hold)"
                               "     return window.__held.push(() => window.__ask(name, args, done));"
                               "   if (name === 'point_record') window.__asks++;"
                               "   window.__ask(name, args, done); }; 0")
                    .arg(answered ? "false" : "true"));
        // Puts the page's own `ask` back even when a check fails, since later tests on the shared
        // widget depend on it. The original was kept with `||`, so a second run does not wrap the
        // wrapper.
        const auto restore =
            qScopeGuard([&w] { eval(w, QStringLiteral("window.__hold = false; ask = window.__ask; 0")); });
        const QPoint at = zoomed_to(w, pts[std::size_t(k)]);
        // Hits with a number of 0 or more are single points, so the others are left out of the
        // count.
        const QString singles = QStringLiteral("Array.from(hitId.subarray(0, hitCount)).filter(i => i >= 0).length");
        const int drawn = eval(w, singles).toInt();
        // The bridge takes a limited number of records in one request. The view has to stay within
        // that limit for the advance request to be made, and has to hold more than one point for
        // it to be a real batch.
        QVERIFY(drawn > 1 && drawn <= MapBridge::MAX_RECORDS_AT_ONCE);
        // In one row the records have arrived and are kept in `nearby`, one for each point drawn.
        // In the other exactly one request has been made and is being held back.
        if (answered)
            QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("nearby.size")).toInt(), drawn, 10000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.__held.length")).toInt(), 1, 10000);
        QSignalSpy hovered(w.bridge, &MapBridge::pointHovered);
        QWidget* input = w.view()->focusProxy();
        QTest::mouseMove(input, at + QPoint(15, 15));
        QTest::mouseMove(input, at);
        if (!answered) {
            // Here `hovered` in the script is the page's variable for the point under the pointer,
            // while the spy of the same name counts signals. The page knows the point but reports
            // nothing until the record is there. Releasing the held request then has to complete
            // the hover.
            QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("hovered")).toInt(), k, 10000);
            QVERIFY(hovered.isEmpty());
            eval(w, QStringLiteral("window.__hold = false; window.__held.splice(0).forEach((f) => f()); 0"));
        }
        QVERIFY(hovered.wait(10000));
        QCOMPARE(hovered.last().at(0).toInt(), k);
        QCOMPARE(eval(w, QStringLiteral("document.querySelector('#hover-card .title').textContent")).toString(),
                 QString::fromStdString(pts[std::size_t(k)].ssid));
        // The decisive check: the hover was served without a request for a single record in both
        // rows.
        QCOMPARE(eval(w, QStringLiteral("window.__asks")).toInt(), 0);
        QTest::mouseMove(input, QPoint(5, 5));
    }

    void late_record_is_dropped_data()
    {
        QTest::addColumn<bool>("pan");
        QTest::newRow("pointer_on_another_point") << false;
        QTest::newRow("map_moved") << true;
    }

    // A record that comes after the pointer has moved on, or the map has moved under it, shows
    // nothing: the card would name the wrong point.
    void late_record_is_dropped()
    {
        QFETCH(bool, pan);
        MapWidget& w = *_shared;
        // Neighbours in the same column, one step of 0.0001 degrees or about 11 metres apart. At
        // zoom 19 that is close enough to have both in view and far enough for each to be hovered
        // by itself.
        const int n = 30000, a = 20000, b = 20001;
        const std::vector<Pt> pts = square_of(n, 150);
        QVERIFY(show_table(w, pts));
        QCOMPARE(eval(w, QStringLiteral("window.skevlin.timing.source")).toString(), QStringLiteral("index"));
        const QPoint at_a = zoomed_to(w, pts[std::size_t(a)]);
        const QPoint at_b = screen_point(w, pts[std::size_t(b)].lat, pts[std::size_t(b)].lon);
        // The page holds back the program's answer for point a until told, and has none of the
        // records it asks for in advance.
        eval(w, QStringLiteral("window.__held = []; window.__ask = window.__ask || ask; forgetNearby();"
                               " ask = function (name, args, done) {"
                               " if (name !== 'point_record') return done(null);"
                               " window.__ask(name, args, function (answer) {"
                               " if (args[1] === %1) window.__held.push(() => done(answer)); else done(answer); }); }; 0")
                    .arg(a));
        QSignalSpy hovered(w.bridge, &MapBridge::pointHovered);
        QWidget* input = w.view()->focusProxy();
        QTest::mouseMove(input, at_a + QPoint(15, 15));
        QTest::mouseMove(input, at_a);
        // The request for point a has been answered by the program and the answer is held in the
        // page. Moving on before this would not prove that a late answer was dropped.
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.__held.length")).toInt(), 1, 10000);
        if (pan) {
            w.run_js(QStringLiteral("window.skevlin.map.panBy([30, 0], {animate: false});"));
        } else {
            // Point b's answer is not held back, so its card is up before the answer for a is
            // released. The late one then has a card that it could wrongly overwrite.
            QTest::mouseMove(input, at_b);
            QVERIFY(hovered.wait(10000));
            QCOMPARE(hovered.last().at(0).toInt(), b);
        }
        eval(w, QStringLiteral("window.__held.forEach(f => f()); 0"));
        barrier(w);
        // After the pan no point is under the pointer and the card stays hidden. In the other row
        // it is visible and still shows b.
        QCOMPARE(eval(w, QStringLiteral("document.getElementById('hover-card').hidden")).toBool(), pan);
        if (!pan)
            QCOMPARE(eval(w, QStringLiteral("document.querySelector('#hover-card .title').textContent")).toString(),
                     QString::fromStdString(pts[std::size_t(b)].ssid));
        for (const auto& report : hovered)
            QVERIFY(report.at(0).toInt() != a);
        // Gives the page its own `ask` back, as the replacement answers nothing but requests for
        // single records.
        eval(w, QStringLiteral("ask = window.__ask; 0"));
        QTest::mouseMove(input, QPoint(5, 5));
    }

    // The page draws a list from the program's index alone; without a usable index it shows no
    // points rather than guessing, and says so. An index the program did not send gets no records.
    void parts_are_drawn_from_their_index_data()
    {
        QTest::addColumn<QString>("index_url");   // "index": the layout's own
        QTest::addColumn<int>("shown");
        QTest::newRow("index") << QStringLiteral("index") << 300;
        QTest::newRow("no_index") << QString() << 0;
        QTest::newRow("index_unreachable") << QStringLiteral("skevlin-data:00000000000000000000000000000000") << 0;
        QTest::newRow("index_not_fitting") << QStringLiteral("data:application/octet-stream;base64,AAAAAA==") << 0;
    }

    void parts_are_drawn_from_their_index()
    {
        QFETCH(QString, index_url);
        QFETCH(int, shown);
        MapWidget& w = *_shared;
        static QStringList complaints;
        complaints.clear();
        static QtMessageHandler previous = nullptr;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (text.contains(QStringLiteral("Point list")))
                complaints << text;
            previous(type, context, text);
        });
        std::vector<Pt> pts;
        // The second name has spaces and small letters and the fourth is unknown, so the type
        // codes checked at the end also cover how names are matched.
        const char* const types[] = {"WIFI", " bt ", "LTE", "weird", "BLE"};
        for (int i = 0; i < 300; ++i)
            pts.push_back({-10.0 + 0.01 * i, 20.0 - 0.02 * i,
                           std::string(HOSTILE_FOR_PAGE[std::size_t(i) % 3]) + std::to_string(i), types[i % 5]});
        const DeviceTablePtr table = table_of(pts);
        const PointsLayout layout = points_layout(*table, nullptr);
        // Wraps bytes into a data address that the page can fetch without the program. The test
        // can therefore offer exactly the bytes it likes, and the program knows nothing of the
        // list.
        auto data_url = [](const QByteArray& bytes) {
            return QStringLiteral("'data:application/octet-stream;base64,%1'").arg(QString::fromLatin1(bytes.toBase64()));
        };
        // Turns the column into a quoted script argument. An empty column stays empty, so the call
        // further down becomes loadPoints() with no argument at all.
        if (index_url == QLatin1String("index"))
            index_url = data_url(layout.index);
        else if (!index_url.isEmpty())
            index_url = QLatin1Char('\'') + index_url + QLatin1Char('\'');
        w.run_js(QStringLiteral("window.skevlin.setPoints([{\"lat\": 1, \"lon\": 1}]);"));
        // Starts from a list of one point. The expected counts are 300 and 0, so reaching either
        // of them shows that the load took effect and that the old list is gone.
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 1, 10000);
        w.run_js(QStringLiteral("window.skevlin.loadPoints(%1);").arg(index_url));
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), shown, 20000);
        if (shown == 0)
            QTRY_COMPARE_WITH_TIMEOUT(complaints.size(), 1, 10000);
        qInstallMessageHandler(previous);
        if (shown == 0)
            return;
        QCOMPARE(complaints, QStringList{});
        QCOMPARE(eval(w, QStringLiteral("window.skevlin.timing.source")).toString(), QStringLiteral("index"));
        // The records are null because the list's name was never given out by the program. The
        // points are still drawn, since drawing needs the index alone.
        QCOMPARE(asked_records(w, {0, 299}), (QJsonArray{QJsonValue::Null, QJsonValue::Null}));
        const QVariantList drawn_types =
            eval(w, QStringLiteral("Array.from({length: 5}, (_, k) => window.skevlin.pointType(k))")).toList();
        // The codes follow the class order WIFI, LTE, BLE, BT, other. So " bt " is read as BT and
        // gives 3, LTE gives 1, the unknown name 4 and BLE 2.
        QCOMPARE(drawn_types, (QVariantList{0, 3, 1, 4, 2}));
    }

    // A pyramid on its way when the list's index is in is waited for, so that the first frame is
    // drawn from its cells; one offered later is taken when it comes; one that does not come or
    // does not fit leaves the list drawn from every point; the pyramid of a list already dropped
    // is not taken for the newer one.
    void first_frame_is_drawn_from_the_pyramid_data()
    {
        QTest::addColumn<QString>("order");   // the page's calls in turn; "|": once the list is in force
        QTest::addColumn<bool>("first_from_pyramid");
        QTest::addColumn<bool>("with_pyramid");
        // Each word is a key of the `__step` table that the test sets up in the page. The words of
        // one part run in a single script, so no reply can arrive between them and the order is
        // certain.
        QTest::newRow("pyramid after the index asked for") << QStringLiteral("load pyramid") << true << true;
        QTest::newRow("pyramid before the load") << QStringLiteral("pyramid load") << true << true;
        QTest::newRow("pyramid once the list is in force") << QStringLiteral("load | pyramid") << false << true;
        QTest::newRow("pyramid unreadable") << QStringLiteral("load bad") << false << false;
        QTest::newRow("pyramid unreachable") << QStringLiteral("load lost") << false << false;
        QTest::newRow("older list dropped, its pyramid late")
            << QStringLiteral("older drop load olderpyramid pyramid") << true << true;
        QTest::newRow("older list dropped with its pyramid on its way")
            << QStringLiteral("older olderpyramid drop load pyramid") << true << true;
    }

    void first_frame_is_drawn_from_the_pyramid()
    {
        QFETCH(QString, order);
        QFETCH(bool, first_from_pyramid);
        QFETCH(bool, with_pyramid);
        MapWidget& w = *_shared;
        const int n = 3000;
        auto data_url = [](const QByteArray& bytes) {
            return QStringLiteral("'data:application/octet-stream;base64,%1'").arg(QString::fromLatin1(bytes.toBase64()));
        };
        const QByteArray index = points_layout(*table_of(square_of(n, 0)), nullptr).index;
        // A second list of another size, 2000 against 3000. The number of points in a recorded
        // draw is then enough to tell which list was drawn.
        const QByteArray other = points_layout(*table_of(square_of(2000, 0, 10.0, 10.0)), nullptr).index;
        eval(w, QStringLiteral(
                    "{ const s = window.skevlin, i = %1, o = %2, p = %3, po = %4, bad = %5;"
                    " const name = u => u.slice(u.indexOf(':') + 1);"
                    " window.__step = { load: () => s.loadPoints(i), pyramid: () => s.loadPyramid(p, name(i)),"
                    "   bad: () => s.loadPyramid(bad, name(i)), drop: () => s.dropLoad(),"
                    "   lost: () => s.loadPyramid('skevlin-data:00000000000000000000000000000000', name(i)),"
                    "   older: () => s.loadPoints(o), olderpyramid: () => s.loadPyramid(po, name(o)) }; } 0")
                    .arg(data_url(index), data_url(other), data_url(pyramid_bytes(points_pyramid(index))),
                         data_url(pyramid_bytes(points_pyramid(other))), data_url("not a pyramid")));
        // Drops whatever the previous row left on its way and begins with one point, so that the
        // draws recorded from here on belong to this row.
        w.run_js(QStringLiteral("window.skevlin.dropLoad(); window.skevlin.setPoints([{\"lat\": 1, \"lon\": 1}]);"));
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 1, 10000);
        // "load | pyramid" gives two parts, the second of which runs after the list is in force.
        // An order without the bar gives one part, and then nothing more is run.
        const QStringList parts = order.split(QStringLiteral(" | "));
        auto run = [&w](const QString& steps) {
            w.run_js(QStringLiteral("for (const c of '%1'.split(' ')) window.__step[c]();").arg(steps));
        };
        // Replaces the page's redraw with one that first notes the number of points and whether a
        // pyramid is present. The note is taken before drawing, so it tells what that frame was
        // drawn from.
        w.run_js(QStringLiteral(
            "window.__draws = []; window.__redraw = window.__redraw || redraw;"
            " redraw = function () { window.__draws.push([count, pyramid !== null]); return window.__redraw(); };"));
        run(parts.first());
        w.run_js(QStringLiteral("window.skevlin.fitBounds();"));
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), n, 20000);
        if (parts.size() > 1)
            run(parts.last());
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.hasPyramid()")).toBool(), with_pyramid, 10000);
        barrier(w);
        const QVariantList draws =
            eval(w, QStringLiteral("(() => { const d = window.__draws; redraw = window.__redraw; return d; })()")).toList();
        // Collects the draws of the new list alone. Draws of one point come from the starting list
        // and are allowed, while any other number would be the older list on show.
        QList<bool> of_list;
        for (const QVariant& d : draws) {
            const int drawn = d.toList().at(0).toInt();
            QVERIFY2(drawn == 1 || drawn == n, "the older list never goes on show");
            if (drawn == n)
                of_list << d.toList().at(1).toBool();
        }
        QVERIFY(!of_list.isEmpty());
        QCOMPARE(of_list.first(), first_from_pyramid);
        // The same clusters as from every point.
        const QVariant clusters = eval(w, QStringLiteral("window.skevlin.clusterClasses()"));
        eval(w, QStringLiteral("window.skevlin.usePyramid(false); 0"));
        QCOMPARE(eval(w, QStringLiteral("window.skevlin.clusterClasses()")), clusters);
        // Switches the pyramid back on for the tests that follow on the shared widget.
        eval(w, QStringLiteral("window.skevlin.usePyramid(true); 0"));
    }

    // The pyramid's top, in before the index, fits the list and draws its first frame: the same
    // clusters and lone points as the whole pyramid and every point give there once the index is
    // in. The top of a list that has been replaced is never drawn, whenever it comes.
    void first_frame_is_drawn_from_the_pyramids_top_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("the list's own top, the fit waiting for it") << QStringLiteral("own");
        QTest::newRow("the list's own top, the fit after it") << QStringLiteral("own, fit after");
        QTest::newRow("an older list's top on show, then a newer list") << QStringLiteral("older shown");
        QTest::newRow("an older list's top late, after a newer list") << QStringLiteral("older late");
    }
    void first_frame_is_drawn_from_the_pyramids_top()
    {
        QFETCH(QString, kind);
        MapWidget& w = *_shared;
        auto data_url = [](const QByteArray& bytes) {
            return QStringLiteral("'data:application/octet-stream;base64,%1'").arg(QString::fromLatin1(bytes.toBase64()));
        };
        std::vector<Pt> pts = square_of(3000, 0);
        // Two points well outside the square on opposite corners. They widen the fitted box and
        // stay alone at the fitted zoom, which is why exactly two single points are expected
        // later.
        pts.push_back({-33.70, 151.20, "lone", "LTE"});
        pts.push_back({-33.90, 151.00, "lone too"});
        const int n = int(pts.size());
        const QByteArray index = points_layout(*table_of(pts), nullptr).index;
        const QByteArray other = points_layout(*table_of(square_of(2000, 0, 10.0, 10.0)), nullptr).index;
        // Fetches of the addresses in __hold wait until released.
        eval(w, QStringLiteral(
                    "{ const s = window.skevlin, i = %1, c = %2, p = %3, o = %4, oc = %5;"
                    " window.__urls = { i: i, c: c, o: o, oc: oc };"
                    " window.__hold = new Set(); window.__held = [];"
                    " window.__fetch = window.__fetch || fetchBytes;"
                    " fetchBytes = function (u, done) {"
                    "   if (window.__hold.has(u)) window.__held.push([u, done]); else window.__fetch(u, done); };"
                    " window.__release = function (u) { window.__hold.delete(u);"
                    "   for (const [v, done] of window.__held.splice(0)) {"
                    "     if (v === u) window.__fetch(v, done); else window.__held.push([v, done]); } };"
                    " window.__step = { load: () => s.loadPoints(i, c), pyramid: () => s.loadPyramid(p, i.slice(i.indexOf(':') + 1)),"
                    "   older: () => s.loadPoints(o, oc), newer: () => { window.__draws.push([-1, -1]); s.pointsStale(); s.loadPoints(i, null); } }; } 0")
                    .arg(data_url(index), data_url(points_coarse_pyramid(index)),
                         data_url(pyramid_bytes(points_pyramid(index))), data_url(other),
                         data_url(points_coarse_pyramid(other))));
        // Begins with one point and a view of the world at zoom 3. A zoom above 3 later can then
        // come only from the fit.
        w.run_js(QStringLiteral("window.skevlin.dropLoad(); window.skevlin.setPoints([{\"lat\": 1, \"lon\": 1}]);"
                                " window.skevlin.zoomToPoint(40, 0, 3);"));
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 1, 10000);
        // Each draw: the points in force and those of the top it was drawn from (0: none).
        w.run_js(QStringLiteral(
            "window.__draws = []; window.__redraw = window.__redraw || redraw;"
            " redraw = function () { window.__draws.push([count, preview ? preview.points : 0]);"
            "   return window.__redraw(); };"));
        auto step = [&w](const QString& name) { w.run_js(QStringLiteral("window.__step['%1']();").arg(name)); };
        auto hold = [&w](const QString& url) { w.run_js(QStringLiteral("window.__hold.add(window.__urls.%1);").arg(url)); };
        auto release = [&w](const QString& url) { w.run_js(QStringLiteral("window.__release(window.__urls.%1);").arg(url)); };
        // Both parts are needed: the top has to be present and the frame on show has to have been
        // drawn from it.
        const QString previewed = QStringLiteral("window.skevlin.hasPreview() && window.skevlin.drawnFromPreview()");

        // The index is held back in all rows. Until it is released, what appears of the new list
        // can come only from the pyramid's top.
        hold(QStringLiteral("i"));
        const bool own = kind.startsWith(QLatin1String("own"));
        if (own) {
            const bool fit_after = kind == QLatin1String("own, fit after");
            // Holding the top as well makes the fit arrive first and wait for it. In the other row
            // the top is already on show when the fit comes.
            if (!fit_after)
                hold(QStringLiteral("c"));
            step(QStringLiteral("load"));
            if (fit_after)
                QTRY_VERIFY_WITH_TIMEOUT(eval(w, previewed).toBool(), 10000);
            w.run_js(QStringLiteral("window.skevlin.fitBounds();"));
            if (!fit_after)
                release(QStringLiteral("c"));
            QTRY_VERIFY_WITH_TIMEOUT(eval(w, previewed).toBool(), 10000);
            barrier(w);
            QCOMPARE(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 1);   // the index is not in
            // Keeps the zoom and centre that the top led to. They are compared after the fit from
            // the full index, so the map must not jump when the index comes in.
            const QVariant view = eval(w, QStringLiteral("[window.skevlin.map.getZoom(), window.skevlin.map.getCenter().lat]"));
            QVERIFY(view.toList().at(0).toInt() > 3);   // fitted
            const QVariant clusters = eval(w, QStringLiteral("window.skevlin.clusterClasses()"));
            QVERIFY(clusters.toList().size() > 1);
            const int singles = eval(w, QStringLiteral("window.skevlin.hits().length")).toInt();
            QCOMPARE(singles, 0);   // nothing of a list not in force is hovered
            // Now the index comes in and the whole pyramid is offered. The count becomes that of
            // the list, and the preview has to give way.
            release(QStringLiteral("i"));
            step(QStringLiteral("pyramid"));
            QTRY_VERIFY_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.hasPyramid()")).toBool(), 20000);
            QCOMPARE(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), n);
            QVERIFY(!eval(w, QStringLiteral("window.skevlin.hasPreview()")).toBool());
            // Fitted from the index the view stays where the top put it, and the clusters are the same.
            w.run_js(QStringLiteral("window.skevlin.fitBounds();"));
            barrier(w);
            QCOMPARE(eval(w, QStringLiteral("[window.skevlin.map.getZoom(), window.skevlin.map.getCenter().lat]")), view);
            eval(w, QStringLiteral("window.skevlin.redraw(); 0"));
            QTRY_VERIFY_WITH_TIMEOUT(!eval(w, QStringLiteral("window.skevlin.drawing()")).toBool(), 10000);
            QCOMPARE(eval(w, QStringLiteral("window.skevlin.clusterClasses()")), clusters);
            QCOMPARE(eval(w, QStringLiteral("window.skevlin.hits().filter(h => h >= 0).length")).toInt(), 2);
            eval(w, QStringLiteral("window.skevlin.usePyramid(false); 0"));
            QCOMPARE(eval(w, QStringLiteral("window.skevlin.clusterClasses()")), clusters);
            eval(w, QStringLiteral("window.skevlin.usePyramid(true); 0"));
        } else {
            // The older list's index stays away for the whole first phase. Its top is either let
            // through and shown, or held as well so that it arrives after the newer list.
            hold(QStringLiteral("o"));
            if (kind == QLatin1String("older late"))
                hold(QStringLiteral("oc"));
            step(QStringLiteral("older"));
            if (kind == QLatin1String("older shown"))
                QTRY_VERIFY_WITH_TIMEOUT(eval(w, previewed).toBool(), 10000);
            // This step also writes the pair -1, -1 into the recorded draws, which marks the
            // moment of replacement. The newer list is loaded without a top, so a preview seen
            // after the mark can only be the older one's.
            step(QStringLiteral("newer"));
            QVERIFY(!eval(w, QStringLiteral("window.skevlin.hasPreview()")).toBool());
            // The older list's answers are let through now, after it has been replaced. The page
            // has to ignore both of them, although they are complete.
            release(QStringLiteral("oc"));
            release(QStringLiteral("o"));
            barrier(w);
            QVERIFY(!eval(w, QStringLiteral("window.skevlin.hasPreview()")).toBool());
            release(QStringLiteral("i"));
            QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), n, 20000);
            barrier(w);
        }
        const QVariantList draws =
            eval(w, QStringLiteral("(() => { const d = window.__draws; redraw = window.__redraw;"
                                   " fetchBytes = window.__fetch; return d; })()"))
                .toList();
        // Walks through the draws in order and keeps two facts: whether the replacement has
        // happened and whether the new list has been in force. What a draw may use as its top
        // depends on both: n for the list's own, 2000 for the older one before the mark, and
        // otherwise 0.
        bool replaced = false, in_force = false;
        for (const QVariant& d : draws) {
            const int shown = d.toList().at(0).toInt(), top = d.toList().at(1).toInt();
            if (shown < 0) {   // the newer list given
                replaced = true;
                continue;
            }
            QVERIFY2(shown == 1 || shown == n, "the older list never goes on show");
            in_force = in_force || shown == n;
            if (own)
                QVERIFY(top == 0 || top == n);
            else if (replaced || kind == QLatin1String("older late"))
                QCOMPARE(top, 0);   // the older list's top is never drawn once it is replaced
            else
                QCOMPARE(top, 2000);
            if (in_force)
                QCOMPARE(top, 0);   // the list in force is drawn from its own cells
        }
        QVERIFY(in_force);
    }

    void map_folder_candidates_data()
    {
        QTest::addColumn<QStringList>("pages");   // where map.html exists, relative to the prefix
        QTest::addColumn<QString>("expected");    // relative to the prefix
        // The three places are listed in the order of preference. The rows with two pages show
        // which one wins, and the row with none shows that the first candidate is returned even
        // though it does not exist.
        const QString in_base = QStringLiteral("share/skevlin/skevlin/resources/map");
        const QString beside = QStringLiteral("share/skevlin/resources/map");
        const QString internal = QStringLiteral("share/_internal/skevlin/resources/map");
        QTest::newRow("in_the_base") << QStringList{in_base, beside} << in_base;
        QTest::newRow("beside_the_base") << QStringList{beside, internal} << beside;
        QTest::newRow("internal_beside_the_base") << QStringList{internal} << internal;
        QTest::newRow("nowhere_gives_the_first_candidate") << QStringList{} << in_base;
    }

    void map_folder_candidates()
    {
        QFETCH(QStringList, pages);
        QFETCH(QString, expected);
        QTemporaryDir prefix;
        // The function starts from the program's folder, so the test lays out an installed tree
        // with `bin` next to `share`.
        QDir(prefix.path()).mkpath(QStringLiteral("bin"));
        QDir(prefix.path()).mkpath(QStringLiteral("share/skevlin"));
        for (const QString& page : pages) {
            QDir(prefix.path()).mkpath(page);
            // An empty file is enough, as the search looks for the page's existence and not its
            // content.
            QFile f(prefix.path() + '/' + page + QStringLiteral("/map.html"));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const auto location = MapWidget::locate_map_folder(prefix.path() + QStringLiteral("/bin"));
        QVERIFY(location.packaged);
        // The temporary folder may be reached through a symbolic link, and the returned paths are
        // canonical, so the expected paths are built from the canonical form too.
        const QString root = QFileInfo(prefix.path()).canonicalFilePath();
        QCOMPARE(location.resource_base, root + QStringLiteral("/share/skevlin"));
        QCOMPARE(location.folder, root + '/' + expected);
    }

    // The test program lies in the build folder, with no installed tree around it, so the page has
    // to be found in the sources and the result is not marked as packaged.
    void development_run_uses_the_source_tree()
    {
        const auto location = MapWidget::locate_map_folder(QCoreApplication::applicationDirPath());
        QVERIFY(!location.packaged);
        QVERIFY(QFileInfo::exists(location.folder + QStringLiteral("/map.html")));
    }

    void installed_copy_finds_and_runs_its_page()
    {
        QTemporaryDir prefix;
        QProcess install;
        // Runs the real install step of the build into a temporary prefix, limited to the map
        // component. A file missing from the install rules is found here and not first on a user's
        // machine.
        install.start(QStringLiteral(SKEVLIN_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(SKEVLIN_BUILD_DIR), QStringLiteral("--prefix"),
                       prefix.path(), QStringLiteral("--component"), QStringLiteral("map")});
        QVERIFY(install.waitForFinished(60000));
        QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());

        const auto location = MapWidget::locate_map_folder(prefix.path() + QStringLiteral("/bin"));
        QVERIFY(location.packaged);
        QVERIFY(location.folder.startsWith(QFileInfo(prefix.path()).canonicalFilePath()));
        // The page needs its libraries next to it, so a vendored script is checked as well as the
        // folder.
        QVERIFY(QFileInfo::exists(location.folder + QStringLiteral("/vendor/leaflet/leaflet.js")));

        qputenv("SKEVLIN_RESOURCE_BASE", location.resource_base.toUtf8());
        MapWidget w(test_config());
        qunsetenv("SKEVLIN_RESOURCE_BASE");
        show(w);
        QVERIFY(wait_ready(w));
        // Proves that the page came from the installed copy. Without it the test could pass with
        // the page from the source tree.
        QCOMPARE(w.view()->url().toLocalFile(), location.folder + QStringLiteral("/map.html"));
        QSignalSpy bounds(w.bridge, &MapBridge::mapBoundsReceived);
        w.set_points(payload_of(three_points()));
        w.fit_bounds();
        // One report for the list and one for the fit show that the installed page runs its
        // scripts, beyond merely loading.
        QTRY_COMPARE_WITH_TIMEOUT(bounds.size(), 2, 10000);
        QVERIFY(contains(bounds.last(), 51.52, -0.10));
    }
};

// The order is fixed by Qt: sharing of OpenGL contexts and custom URL schemes both have to be set
// up before the application object exists, or the web engine does not take them into account. The
// widgets are deleted in cleanupTestCase, inside qExec, while the application is still alive.
int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestMapWidget test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_map_widget.moc"
