// Map benchmark: building the point payload and handing it to the page, on realistic survey
// rows (20k, 100k and 1M points).
//
// Payload: points_payload() against the same list built with QJsonArray and QJsonDocument.
// Hand-over: from set_points (the table's rows, as the window gives them) + fit_bounds to the
// bounds report that follows the fit, against
// the plain statement "window.skevlin.setPoints(<payload>)" (as a whole, and its floor: the same
// statement against a page whose setPoints does nothing). Also the longest stall of the GUI
// thread during each, and the page's own timings (performance.now() inside the page).
// World map: the hand-over and five pan/zoom moves at the largest size with the built-in world
// map under the points, against the same page without it.
// Zoom pyramid: at the file's size (and at 1M when larger), and for N identical rows and N rows
// spread over the world (--synthetic N): the pyramid's build and its top's, the hand-over until
// the fitted view is on screen and until the pyramid is in force, redraws after pan and zoom
// drawn from the pyramid against drawn from every point on the same page, and the renderer's
// memory.
//
// Usage: bench_map [survey.csv] [--pyramid-only] [--synthetic N]
//        (default file: bench/data/wigle_1000000.csv, generated if absent)
// Exits 1 when a target is missed.
#include "skevlin/csv_loader.h"
#include "skevlin/device_table_builder.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_layout.h"
#include "skevlin/map_payload.h"
#include "skevlin/point_pyramid.h"
#include "skevlin/map_widget.h"
#include "bench_wait.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <functional>
#include <memory>
#include <numeric>

using namespace skevlin;

namespace {

// The payload, hand-over ratio and page targets are checked only when the file gives a size of
// exactly 1,000,000 points; a smaller file prints those figures without judging them. The redraw
// target applies at each size, and the pyramid targets apply to whatever row count the pyramid run
// is given.
constexpr double TARGET_PAYLOAD_MS = 500;      // building 1M points
constexpr double TARGET_HANDOVER_RATIO = 5;    // floor of the statement / ours, at 1M
constexpr double TARGET_PAGE_MS = 500;         // index + first draw at 1M
constexpr double TARGET_REDRAW_MS = 100;       // one pan or zoom
constexpr double TARGET_STALL_MS = 200;        // longest GUI-thread stall of our hand-over
constexpr double TARGET_WORLD_RATIO = 1.10;    // page first draw with the world map / without
constexpr double TARGET_PYRAMID_REDRAW_MS = 50; // any pan or zoom, drawn from the pyramid
constexpr double TARGET_FIRST_DRAW_MS = 1000;   // set_points until the fitted first draw
constexpr double TARGET_RENDERER_MB = 700;      // the renderer's resident memory

using bench::eval;
using bench::StallMeter;
using bench::wait_until;

// Built only to be timed against points_payload(). Positions are row numbers in the table, and the
// order of the array follows them. Coordinates are always written, while a missing cell leaves its
// name out of the object instead of writing an empty value.
QByteArray reference_payload(const DeviceTable& table, const std::vector<std::size_t>& positions)
{
    // Paired by index with the names below: keys[i] is written under names[i]. A key added to one
    // array needs its name at the same place in the other, and the loop's bound of 6 raised.
    const Key keys[] = {Key::ssid, Key::bssid, Key::encryption, Key::signal, Key::channel, Key::type};
    const char* names[] = {"ssid", "bssid", "encryption", "signal", "channel", "type"};
    QJsonArray array;
    for (std::size_t row : positions) {
        QJsonObject o;
        o.insert(QStringLiteral("lat"), table.lat(row));
        o.insert(QStringLiteral("lon"), table.lon(row));
        for (int i = 0; i < 6; ++i)
            if (table.has_column(keys[i]) && !table.is_missing(keys[i], row))
                o.insert(QLatin1String(names[i]), table.text_form(keys[i], row));
        array.append(o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Milliseconds from just before the send to the awaited bounds report, and the stall the meter saw
// over the same stretch.
struct Handover {
    double ms = 0;
    qint64 stall = 0;
};

// Runs `send`, then waits for the `reports`-th bounds report after it.
Handover timed(MapWidget& w, int reports, const std::function<void()>& send)
{
    // The slot counts into this local through a reference, while the widget and its bridge outlive
    // the call. That is why the connection is cut before returning: a later report would otherwise
    // write to a variable that is gone.
    int seen = 0;
    auto c = QObject::connect(w.bridge, &MapBridge::mapBoundsReceived, [&seen] { ++seen; });
    StallMeter meter;
    QElapsedTimer t;
    // Both meters start before send() so that the work it does synchronously on the GUI thread
    // counts in the time and in the stall, not just the waiting after it.
    meter.start();
    t.start();
    send();
    // After ten minutes the wait gives up, and the elapsed time is still returned, so a hand-over
    // that never reports shows up as a figure of about 600,000 ms instead of hanging the run.
    if (!wait_until([&] { return seen >= reports; }, 600000))
        std::printf("   (no bounds report: timed out)\n");
    // The elements of a braced list are evaluated from left to right, so the clock is read before
    // the meter is stopped and stopping it adds nothing to the time.
    Handover h{double(t.nsecsElapsed()) / 1e6, meter.stop()};
    QObject::disconnect(c);
    return h;
}

// Gives each measurement a page of its own, at one fixed window size so that the figures are
// comparable. The trivial script at the end makes a full round trip to the page before any timing
// begins.
std::unique_ptr<MapWidget> fresh_widget(const AppConfig& config)
{
    auto w = std::make_unique<MapWidget>(config);
    w->resize(1400, 900);
    w->show();
    wait_until([&] { return w->page_ready(); }, 60000);
    eval(*w, QStringLiteral("0"));
    return w;
}

// Puts the view far from the fitted one, so that the fit_bounds() being timed has a real move to
// make. The round trip afterwards lets the page take the move in before the caller starts counting
// reports.
void move_away(MapWidget& w)
{
    w.zoom_to_point(0.0, 0.0, 3);
    eval(w, QStringLiteral("0"));
}

// JSON is also a valid JavaScript expression, so the whole list goes in as source text that the
// page must parse as a script. That cost is what the hand-over is compared with.
QString statement_of(const QByteArray& payload)
{
    return QStringLiteral("window.skevlin && window.skevlin.setPoints(") + QString::fromLatin1(payload) +
           QStringLiteral(");");
}

// The built-in world map under the points: the hand-over and a few pan/zoom moves with it, against
// the same page with it taken away, in turns on one page, best of three each.
bool world_map_cost(const DeviceTablePtr& table, std::size_t n, const AppConfig& config)
{
    std::printf("\nworld map: set_points + fit_bounds, then five pan/zoom moves, at %zu points (best of 3)\n", n);
    const QString moves = QStringLiteral(
        "(() => { const m = window.skevlin.map, t0 = performance.now();"
        " m.setZoom(m.getZoom() + 1, {animate: false}); m.panBy([400, 250], {animate: false});"
        " m.setZoom(m.getZoom() - 3, {animate: false}); m.panBy([-300, 100], {animate: false});"
        " m.setZoom(m.getZoom() + 2, {animate: false}); return performance.now() - t0; })()");
    // Index 0 is without the world map, index 1 with it. The huge starting values are replaced by
    // the first round of each kind, after which the smallest is kept.
    double handover[2] = {1e18, 1e18}, moved[2] = {1e18, 1e18}, page[2] = {1e18, 1e18};
    auto w = fresh_widget(config);
    // Selects the table's first n rows, 0 to n-1, in table order.
    std::vector<std::size_t> positions(n);
    std::iota(positions.begin(), positions.end(), std::size_t(0));
    const Selection selection = Selection::of_rows(table, std::move(positions));
    // Rounds 0, 2 and 4 run without the map and rounds 1, 3 and 5 with it. Taking turns on one
    // page spreads any warming up or drift over both sides, where three of one kind followed by
    // three of the other would favour one.
    for (int r = 0; r < 6; ++r) {
        const int with = r % 2;
        eval(*w, QStringLiteral("window.skevlin.showWorld(%1)").arg(with ? "true" : "false"));
        move_away(*w);
        // Each hand-over pays for its own world tiles, not for those of the moves before it.
        wait_until([&] { return eval(*w, QStringLiteral("worldTiming.pending")).toInt() == 0; }, 60000);
        handover[with] = std::min(handover[with], timed(*w, 2, [&] {
                                                      w->set_points(selection);
                                                      w->fit_bounds();
                                                  }).ms);
        // Read after the timed stretch so that the query is not part of it, and before the moves
        // below draw again. Index and draw are added within one round, so the minimum is that of a
        // real round and not a mix of two.
        const QVariantMap timing = eval(*w, QStringLiteral("window.skevlin.timing")).toMap();
        page[with] = std::min(page[with], timing.value("index").toDouble() + timing.value("draw").toDouble());
        // The zoom steps +1, -3 and +2 add up to zero. Without animation the whole sequence runs
        // inside one script, so the page's own clock covers it from end to end.
        moved[with] = std::min(moved[with], eval(*w, moves).toDouble());
    }
    const QVariantList tiles = eval(*w, QStringLiteral("[worldTiming.tiles, worldTiming.ms]")).toList();
    if (tiles.size() == 2)
        std::printf("  world tiles drawn: %d in %.0f ms\n", tiles[0].toInt(), tiles[1].toDouble());
    std::printf("  hand-over  without %8.0f ms, with %8.0f ms: with/without %.2fx\n", handover[0], handover[1],
                handover[1] / handover[0]);
    std::printf("  page index + first draw without %6.0f ms, with %6.0f ms: with/without %.2fx\n", page[0], page[1],
                page[1] / page[0]);
    std::printf("  moves      without %8.1f ms, with %8.1f ms: with/without %.2fx\n", moved[0], moved[1],
                moved[1] / moved[0]);
    // Only the page's index and first draw decide the result; the hand-over and the moves are just
    // printed. With 100 ms without the map, 105 ms with it passes at 1.05x and 120 ms misses at
    // 1.20x.
    if (page[1] / page[0] > TARGET_WORLD_RATIO) {
        std::printf("  MISSED: the world map slows the page's first draw %.2fx (target <= %.2fx)\n",
                    page[1] / page[0], TARGET_WORLD_RATIO);
        return false;
    }
    return true;
}

// ---- Zoom pyramid ------------------------------------------------------------------------------

struct RendererMemory {
    double rss_mb = 0;
    double peak_mb = 0;
};

// The largest web renderer among this process's descendants, from /proc.
RendererMemory renderer_memory()
{
    // Maps a parent's pid to the pid of each of its children. /proc gives each process only its
    // parent, so the table is filled in one pass first and then walked downwards.
    std::multimap<qint64, qint64> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        // Entries of /proc whose names are not numbers are no processes and are skipped. A process
        // may also end between the listing and the open, so a failed open skips it too.
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // split starts after the last one. "412 (a (b) c) S 97 ..." becomes "S 97 ...", where
        // field 0 is the state and field 1 the parent, 97.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            children.emplace(fields[1].toLongLong(), pid);
    }
    RendererMemory out;
    // Walks the process tree from this program down. The renderer need not be a direct child: it
    // can sit below a helper process.
    std::vector<qint64> todo{qint64(getpid())};
    while (!todo.empty()) {
        const qint64 pid = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
            // Queued before the renderer test, so the children of processes that are not renderers
            // are still visited.
            todo.push_back(it->second);
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(it->second));
            if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains("--type=renderer"))
                continue;
            QFile status(QStringLiteral("/proc/%1/status").arg(it->second));
            if (!status.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : status.readAll().split('\n')) {
                const QList<QByteArray> f = line.simplified().split(' ');
                // The kernel gives these lines in kB, so 716,800 becomes 700 MB. The two maxima
                // are taken separately: with several renderers the resident size and the peak may
                // come from different ones.
                if (f.size() >= 2 && f[0] == "VmRSS:")
                    out.rss_mb = std::max(out.rss_mb, f[1].toDouble() / 1024);
                if (f.size() >= 2 && f[0] == "VmHWM:")
                    out.peak_mb = std::max(out.peak_mb, f[1].toDouble() / 1024);
            }
        }
    }
    return out;
}

// `n` rows at one place, or spread evenly over the world (a fixed pseudo-random sequence).
DeviceTablePtr synthetic_table(std::size_t n, bool spread)
{
    DeviceTableBuilder b;
    const std::size_t lat = b.add_column(Key::lat, NumberKind::floating, DeviceTableBuilder::TextPlace::shared_arena);
    const std::size_t lon = b.add_column(Key::lon, NumberKind::floating, DeviceTableBuilder::TextPlace::shared_arena);
    const std::size_t type = b.add_column(Key::type, NumberKind::text, DeviceTableBuilder::TextPlace::shared_arena);
    const char* const types[] = {"WIFI", "BLE", "LTE", "BT"};
    // A fixed start value makes the sequence, and so the table, the same on every run. It must not
    // be zero: the shifts and exclusive-ors below would then give zero for ever.
    std::uint64_t seed = 88172645463325252ull;
    auto unit = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // Keeps the upper 53 bits, as many as a double holds exactly, and divides by 2^53. The
        // result is at least 0 and always below 1.
        return double(seed >> 11) / double(1ull << 53);
    };
    char text[32];
    for (std::size_t i = 0; i < n; ++i) {
        // A draw of 0.25 gives latitude -80 + 160 * 0.25 = "-40.000000". Spreading is even in
        // degrees, not in area. When the rows share one place, no number is drawn at all. The
        // longest text, such as "-179.999999", fits the buffer easily.
        const int a = std::snprintf(text, sizeof text, "%.6f", spread ? -80 + 160 * unit() : 48.8566);
        b.append_cell(lat, std::string_view(text, std::size_t(a)));
        const int o = std::snprintf(text, sizeof text, "%.6f", spread ? -180 + 360 * unit() : 2.3522);
        b.append_cell(lon, std::string_view(text, std::size_t(o)));
        // The types take turns, so even rows at one identical place are of four kinds, a quarter
        // each.
        b.append_cell(type, std::string_view(types[i % 4]));
    }
    return b.finish_shared();
}

// Moves over the points: the fitted view, zooming in by steps with a pan at each, the deepest
// zooms, the whole world, and "Show in view"; the page's redraw time of each.
// Without `deep`, the zooms from 18 on (where every point in view is drawn alone) are left out.
const char* const REDRAW_MOVES =
    "(() => { const s = window.skevlin, m = s.map, r = [], deep = %1;"
    " s.setViewMode('cluster'); s.fitBounds(); r.push(s.timing.redraw);"
    " const c = m.getCenter(), z0 = m.getZoom();"
    " for (const z of [z0 + 1, z0 + 2, z0 + 4, z0 + 6, z0 + 9, 17, 18, 20, 3, 1]) {"
    "   if (!deep && Math.min(z, 20) >= 18) continue;"
    "   m.setView(c, Math.min(z, 20), {animate: false}); r.push(s.timing.redraw);"
    "   m.panBy([300, 200], {animate: false}); r.push(s.timing.redraw); }"
    " m.setView(c, z0, {animate: false}); s.setViewMode('show_in_view'); r.push(s.timing.redraw);"
    " m.setView(c, z0 + 3, {animate: false}); r.push(s.timing.redraw);"
    " m.panBy([-300, 100], {animate: false}); r.push(s.timing.redraw);"
    " s.setViewMode('cluster'); return r; })()";

// Page redraw times in milliseconds over one run of the moves.
struct Redraws {
    double worst = 0;
    double median = 0;
};

// Switches the page between drawing from the pyramid and from every point, then runs the same
// moves, so both ways are compared on one page holding the same list. The setting stays in force
// after the call.
Redraws redraws(MapWidget& w, bool pyramid, bool deep)
{
    eval(w, QStringLiteral("window.skevlin.usePyramid(%1)").arg(pyramid ? "true" : "false"));
    std::vector<double> ms;
    QStringList each;
    for (const QVariant& v :
         eval(w, QString::fromLatin1(REDRAW_MOVES).arg(deep ? QStringLiteral("true") : QStringLiteral("false")))
             .toList()) {
        ms.push_back(v.toDouble());
        each << QString::number(v.toDouble(), 'f', 1);
    }
    if (ms.empty())
        return {};
    std::printf("    %s: %s ms\n", pyramid ? "pyramid" : "every point", qPrintable(each.join(QLatin1Char(' '))));
    std::sort(ms.begin(), ms.end());
    // With the deep zooms there are 24 redraws: one for the fit, two for each of ten zooms and
    // three in the other view mode. Index 12 of the sorted times is then the upper of the two
    // middle ones.
    return {ms.back(), ms[ms.size() / 2]};
}

// Measures the first n rows of the table: the program's own building steps first, then the
// hand-over to a fresh page, then redraws and memory. Returns false when a target is missed or the
// pyramid never comes into force.
bool pyramid_bench(const char* label, const DeviceTablePtr& table, std::size_t n, const AppConfig& config)
{
    std::printf("\nzoom pyramid, %s: %zu points\n", label, n);
    std::vector<std::size_t> positions(n);
    std::iota(positions.begin(), positions.end(), std::size_t(0));
    const Selection selection = Selection::of_rows(table, std::move(positions));
    {
        QElapsedTimer t;
        t.start();
        const PointsLayout layout = points_layout(*table, selection.rows());
        const double layout_ms = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        const PointPyramid pyramid = points_pyramid(layout.index);
        const double pyramid_ms = double(t.nsecsElapsed()) / 1e6;
        // Serialised between two timings on purpose: the pyramid's time has been read already and
        // the clock restarts afterwards, so this step counts in neither figure and only supplies
        // the size printed below.
        const QByteArray bytes = pyramid_bytes(pyramid);
        t.restart();
        const QByteArray top = points_coarse_pyramid(layout.index);
        const double top_ms = double(t.nsecsElapsed()) / 1e6;
        std::printf("  program: layout %.0f ms, pyramid %.0f ms (%zu cells, %.1f MB; index %.1f MB), its top %.1f ms"
                    " (%.0f KB)\n",
                    layout_ms, pyramid_ms, pyramid.cell_count(), double(bytes.size()) / 1e6,
                    double(layout.index.size()) / 1e6, top_ms, double(top.size()) / 1e3);
    }
    auto w = fresh_widget(config);
    move_away(*w);
    // Every bounds report after set_points, with its time: the fitted view is on screen at the
    // first report of the bounds the view ends with.
    QElapsedTimer since_set;
    std::vector<std::pair<double, std::array<double, 4>>> reports;
    // Inside this slot n is one of the four bounds and hides the point count of the enclosing
    // function. Each report is stamped against since_set, which is started just before the list is
    // sent.
    auto spy = QObject::connect(w->bridge, &MapBridge::mapBoundsReceived, [&](double s, double n, double we, double e) {
        reports.push_back({double(since_set.nsecsElapsed()) / 1e6, {s, n, we, e}});
    });
    since_set.start();
    const Handover first = timed(*w, 2, [&] {
        w->set_points(selection);
        w->fit_bounds();
    });
    const QVariantMap page = eval(*w, QStringLiteral("window.skevlin.timing")).toMap();
    // Counts from here on, after the first timed stretch and the query for the page's timings.
    // Later moments are first.ms plus this clock: a report at 300 ms and a further 120 ms of
    // drawing give 420 ms.
    QElapsedTimer since;
    since.start();
    // The fitted view's draw done (a draw from every point goes on in slices after the report).
    wait_until([&] { return !eval(*w, QStringLiteral("window.skevlin.drawing()")).toBool(); }, 600000);
    const double drawn_ms = first.ms + double(since.nsecsElapsed()) / 1e6;
    // Stays false when the pyramid has not arrived within ten minutes, and then fails the run
    // whatever the other figures are.
    const bool has_pyramid = wait_until(
        [&] { return eval(*w, QStringLiteral("window.skevlin.hasPyramid()")).toBool(); }, 600000);
    std::printf("  first draw: %.0f ms after set_points (GUI stall %lld ms; page: in force after %.0f ms,"
                " first draw %.1f ms); the pyramid in force %.0f ms after it%s\n",
                first.ms, first.stall, page.value("transfer").toDouble(), page.value("draw").toDouble(),
                double(since.nsecsElapsed()) / 1e6, has_pyramid ? "" : " -- NO PYRAMID");
    std::printf("  after set_points: the fitted view drawn %.0f ms, the pyramid in force %.0f ms\n", drawn_ms,
                first.ms + double(since.nsecsElapsed()) / 1e6);
    // The slot refers to locals that are destroyed before the widget, so it must be disconnected.
    // Doing it here also keeps the moves made by redraws() from adding reports, which would change
    // the last bounds looked for below.
    QObject::disconnect(spy);
    // Takes the earliest report whose bounds equal the final ones. With reports at 40 ms for the
    // old view, 180 ms for the fitted one and 650 ms for the same view again, the answer is 180.
    // Without any report it stays at first.ms.
    double fitted_ms = first.ms;
    for (const auto& [ms, bounds] : reports) {
        if (bounds == reports.back().second) {
            fitted_ms = ms;
            break;
        }
    }
    const bool from_top = eval(*w, QStringLiteral("window.skevlin.timing.preview > 0")).toBool();
    std::printf("  after set_points: the fitted view on screen %.0f ms (%s)\n", fitted_ms,
                from_top ? "from the pyramid's top" : "the pyramid's top never in");
    // Memory first: drawing every point alone at the deepest zooms costs the renderer far more.
    const Redraws cells = redraws(*w, true, true);
    const RendererMemory memory = renderer_memory();
    // Exactly one million points still counts as deep. Above that, drawing from every point leaves
    // out the zooms from 18 on, and the pyramid is run a second time without them so that the
    // ratio compares equal moves.
    const bool deep = n <= 1000000;
    const Redraws cells_shallow = deep ? cells : redraws(*w, true, false);
    const Redraws every = redraws(*w, false, deep);
    if (!deep)
        std::printf("    (from every point without the zooms from 18 on, where it draws each of %zu points alone;"
                    " the pyramid's worst with them: %.1f ms)\n",
                    n, cells.worst);
    std::printf("  redraw after pan/zoom, worst (median): from every point %.1f ms (%.1f) | from the pyramid"
                " %.1f ms (%.1f): every point/pyramid %.1fx worst, %.1fx median\n",
                every.worst, every.median, cells_shallow.worst, cells_shallow.median,
                every.worst / std::max(cells_shallow.worst, 0.01), every.median / std::max(cells_shallow.median, 0.01));
    std::printf("  renderer memory: %.0f MB resident, peak %.0f MB\n", memory.rss_mb, memory.peak_mb);
    std::fflush(stdout);
    bool ok = has_pyramid;
    // Judged on the run with the deepest zooms, also when the printed ratio uses the shorter one.
    if (cells.worst >= TARGET_PYRAMID_REDRAW_MS) {
        std::printf("  MISSED: a redraw took %.1f ms (target < %.0f ms)\n", cells.worst, TARGET_PYRAMID_REDRAW_MS);
        ok = false;
    }
    if (fitted_ms >= TARGET_FIRST_DRAW_MS) {
        std::printf("  MISSED: first draw %.0f ms after set_points (target < %.0f ms)\n", fitted_ms,
                    TARGET_FIRST_DRAW_MS);
        ok = false;
    }
    // The resident size at the time of reading is what is judged; the peak is only printed.
    if (memory.rss_mb >= TARGET_RENDERER_MB) {
        std::printf("  MISSED: renderer %.0f MB (target < %.0f MB)\n", memory.rss_mb, TARGET_RENDERER_MB);
        ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    // This attribute and the URL schemes on the next line have to be set before the application
    // object is constructed; Qt WebEngine does not pick them up properly afterwards.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);

    QString path = QStringLiteral(SKEVLIN_BENCH_DATA_DIR "/wigle_1000000.csv");
    bool pyramid_only = false;
    // Zero means no synthetic run. Text that is no number also converts to zero, so the survey
    // file is used then.
    std::size_t synthetic = 0;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--pyramid-only"))
            pyramid_only = true;
        else if (arg == QLatin1String("--synthetic") && i + 1 < argc)
            synthetic = std::size_t(QString::fromLocal8Bit(argv[++i]).toULongLong());
        else
            path = arg;
    }
    AppConfig config = default_config();
    // Tile requests go to a local path that does not exist, so no network traffic or map images
    // enter the timings.
    config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
    if (synthetic > 0) {
        bool ok = true;
        for (bool spread : {false, true}) {
            const DeviceTablePtr table = synthetic_table(synthetic, spread);
            // The call stands to the left of && so that it runs even after an earlier miss. Turned
            // round, the first missed target would silently skip the remaining measurements. The
            // same order is kept further down.
            ok = pyramid_bench(spread ? "spread over the world" : "one place for all", table, synthetic, config) && ok;
        }
        std::printf("\n%s\n", ok ? "map benchmark: all targets met" : "map benchmark: targets missed");
        return ok ? 0 : 1;
    }
    if (!QFileInfo::exists(path)) {
        std::printf("generating %s\n", qPrintable(path));
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Blocks until the generator ends. A script that fails, crashes or cannot be started gives
        // a value other than zero, which ends the benchmark here.
        if (QProcess::execute(QStringLiteral("python3"),
                              {QStringLiteral(SKEVLIN_GEN_WIGLE), QStringLiteral("1000000"), path}) != 0) {
            std::printf("cannot generate the survey file\n");
            return 1;
        }
    }
    const LoadResult loaded = load_wigle_csv(path);
    if (!loaded.ok()) {
        std::printf("load failed: %s\n", qPrintable(loaded.error));
        return 1;
    }
    const DeviceTable& table = *loaded.table;
    std::printf("survey: %zu rows from %s\n", table.row_count(), qPrintable(QFileInfo(path).fileName()));

    bool ok = true;
    if (pyramid_only) {
        // A file of 2.5M rows is measured twice, on its first million and then whole; one of a
        // million rows or fewer only once, whole.
        if (table.row_count() > 1000000)
            ok = pyramid_bench("the file's first 1M rows", loaded.table, 1000000, config) && ok;
        ok = pyramid_bench("the whole file", loaded.table, table.row_count(), config) && ok;
        std::printf("\n%s\n", ok ? "map benchmark: all targets met" : "map benchmark: targets missed");
        return ok ? 0 : 1;
    }
    // Only sizes the file can fill are kept, in rising order: 300,000 rows give 20,000 and
    // 100,000. The last entry is therefore the largest, which the world map comparison relies on.
    std::vector<std::size_t> sizes;
    for (std::size_t n : {std::size_t(20000), std::size_t(100000), std::size_t(1000000)})
        if (n <= table.row_count())
            sizes.push_back(n);

    // ---- Payload ------------------------------------------------------------------------------
    std::printf("\npayload build (best of 3)        ours      QJsonDocument   ratio   size\n");
    // Holds one payload for each entry of sizes, at the same index. The hand-over loop sends these
    // as plain statements.
    std::vector<QByteArray> payloads;
    for (std::size_t n : sizes) {
        std::vector<std::size_t> positions(n);
        std::iota(positions.begin(), positions.end(), std::size_t(0));
        double best = 1e18;
        QByteArray payload;
        for (int r = 0; r < 3; ++r) {
            QElapsedTimer t;
            t.start();
            payload = points_payload(table, &positions);
            best = std::min(best, double(t.nsecsElapsed()) / 1e6);
        }
        // The reference is built once, not three times, so its figure is a single run set against
        // our best of three.
        QElapsedTimer t;
        t.start();
        const QByteArray reference = reference_payload(table, positions);
        const double ref_ms = double(t.nsecsElapsed()) / 1e6;
        std::printf("  %8zu points           %8.1f ms  %10.1f ms   %5.1fx  %.1f MB\n", n, best, ref_ms,
                    ref_ms / best, double(payload.size()) / 1e6);
        if (n == 1000000 && best >= TARGET_PAYLOAD_MS) {
            std::printf("  MISSED: payload for 1M points takes %.0f ms (target < %.0f ms)\n", best,
                        TARGET_PAYLOAD_MS);
            ok = false;
        }
        payloads.push_back(payload);
    }

    // ---- Hand-over ----------------------------------------------------------------------------
    std::printf("\nhand-over: set_points + fit_bounds until the bounds report after the fit\n");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t n = sizes[i];
        const QByteArray& payload = payloads[i];
        // A new page for each size, since the end of the loop body replaces the page's setPoints
        // and leaves it unusable for another hand-over.
        auto w = fresh_widget(config);

        std::vector<std::size_t> positions(n);
        std::iota(positions.begin(), positions.end(), std::size_t(0));
        const Selection selection = Selection::of_rows(loaded.table, std::move(positions));
        move_away(*w);
        // The second report is the one that follows the fit, so the wait ends there and not at the
        // first.
        const Handover ours = timed(*w, 2, [&] {
            w->set_points(selection);
            w->fit_bounds();
        });
        // Fetched before the redraws and the plain statement below, which would put their own
        // timings in place of those of our hand-over.
        const QVariantMap page = eval(*w, QStringLiteral("window.skevlin.timing")).toMap();
        // Five redraws are recorded: a zoom in, a pan, a zoom out by three, the switch of view
        // mode and a pan in that mode. The view mode is put back for the statement's turn.
        const QVariantList redraws =
            eval(*w, QStringLiteral("(() => { const s = window.skevlin, m = s.map, r = [];"
                                    " m.setZoom(m.getZoom() + 1, {animate: false}); r.push(s.timing.redraw);"
                                    " m.panBy([400, 250], {animate: false}); r.push(s.timing.redraw);"
                                    " m.setZoom(m.getZoom() - 3, {animate: false}); r.push(s.timing.redraw);"
                                    " s.setViewMode('show_in_view'); r.push(s.timing.redraw);"
                                    " m.panBy([-300, 100], {animate: false}); r.push(s.timing.redraw);"
                                    " s.setViewMode('cluster'); return r; })()"))
                .toList();
        double worst_redraw = 0;
        QStringList each;
        for (const QVariant& v : redraws) {
            worst_redraw = std::max(worst_redraw, v.toDouble());
            each << QString::number(v.toDouble(), 'f', 1);
        }

        // Back to the far view, so that the fit after the plain statement has as much of a move to
        // make as ours had.
        move_away(*w);
        const Handover plain = timed(*w, 2, [&] {
            w->run_js(statement_of(payload));
            w->fit_bounds();
        });

        // From here the statement is still sent and parsed in full but its call does nothing,
        // which leaves the bare cost of the road. It must come last on this page, as the real
        // function is gone; the round trip makes sure it is replaced before timing starts.
        w->run_js(QStringLiteral("window.skevlin.setPoints = function () {};"));
        eval(*w, QStringLiteral("0"));
        // One report is enough here: nothing is fitted, and the single report is the one asked for
        // explicitly after the statement.
        const Handover floor = timed(*w, 1, [&] {
            w->run_js(statement_of(payload));
            w->run_js(QStringLiteral("window.skevlin.reportMapBounds();"));
        });

        const double page_ms = page.value("index").toDouble() + page.value("draw").toDouble();
        std::printf("  %8zu points  ours %8.0f ms (GUI stall %4lld ms) | statement %8.0f ms (stall %5lld ms)"
                    " | statement floor %8.0f ms (stall %5lld ms)\n",
                    n, ours.ms, ours.stall, plain.ms, plain.stall, floor.ms, floor.stall);
        std::printf("                   ratio: floor/ours %.1fx, statement/ours %.1fx\n", floor.ms / ours.ms,
                    plain.ms / ours.ms);
        std::printf("                   page: points in force after %.0f ms (parse %.0f ms, index %.0f ms),"
                    " first draw %.0f ms;"
                    " worst pan/zoom redraw %.1f ms (%s)\n",
                    page.value("transfer").toDouble(), page.value("parse").toDouble(),
                    page.value("index").toDouble(), page.value("draw").toDouble(), worst_redraw,
                    qPrintable(each.join(QStringLiteral(" / "))));
        // The stall is judged only for payloads above the widget's out-of-band threshold; for
        // smaller lists it is printed without a verdict.
        if (payload.size() > MapWidget::OUT_OF_BAND_THRESHOLD && ours.stall > TARGET_STALL_MS) {
            std::printf("  MISSED: GUI stall %lld ms during the hand-over (target <= %.0f ms)\n", ours.stall,
                        TARGET_STALL_MS);
            ok = false;
        }
        if (n == 1000000) {
            // A floor of 6000 ms against our 1000 ms gives 6x and passes; 4000 ms against 1000 ms
            // gives 4x and misses. Comparing with the floor is the stricter test, as it leaves out
            // the page's own work on the points.
            if (floor.ms / ours.ms < TARGET_HANDOVER_RATIO) {
                std::printf("  MISSED: hand-over only %.1fx faster than the statement floor (target %.0fx)\n",
                            floor.ms / ours.ms, TARGET_HANDOVER_RATIO);
                ok = false;
            }
            if (page_ms >= TARGET_PAGE_MS) {
                std::printf("  MISSED: page index + first draw %.0f ms (target < %.0f ms)\n", page_ms,
                            TARGET_PAGE_MS);
                ok = false;
            }
        }
        if (worst_redraw >= TARGET_REDRAW_MS) {
            std::printf("  MISSED: a redraw took %.1f ms (target < %.0f ms)\n", worst_redraw, TARGET_REDRAW_MS);
            ok = false;
        }
        std::fflush(stdout);
    }
    ok = world_map_cost(loaded.table, sizes.back(), config) && ok;
    ok = pyramid_bench("the whole file", loaded.table, table.row_count(), config) && ok;
    std::printf("\n%s\n", ok ? "map benchmark: all targets met" : "map benchmark: targets missed");
    return ok ? 0 : 1;
}
