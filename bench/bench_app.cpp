// Whole-program benchmark: the real MainWindow with its real web view, on generated WiGLE
// exports of 100k and 1M rows (plain and .csv.gz).
//
// Per size, in a fresh process (so that memory figures start from an empty window):
//  - import of the plain file through _load_csv: the load on the worker thread, the window's
//    handling of the result, the whole import until the list follows the page's bounds, the
//    longest event-loop stall meanwhile (a 10 ms timer measuring its own lateness), and the
//    peak resident memory of the program (over its empty-window baseline) and of the renderer;
//  - point payload build, page apply (set_points + fit_bounds until the bounds report after the
//    fit) and, as its reference, the same apply through the plain one-statement form
//    "window.skevlin && window.skevlin.setPoints(<payload>);";
//  - device-list fill, a filter apply with search + types (and its stall), a pan's redraw
//    (in the page, and until the list follows);
//  - import of the .csv.gz file;
//  - pandas loading both files, as the load's reference (Debian's python3-pandas, through
//    bench/bench_loader.py; skipped without it).
//
// Usage: bench_app [--rows N]... [--other-composition]   (default: 100000 and 1000000; files under bench/data/,
// generated when absent). Exits 1 when a target is missed.
#include "skevlin/config.h"
#include "skevlin/csv_loader.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/filter_bar.h"
#include "skevlin/main_window.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_layout.h"
#include "skevlin/map_payload.h"
#include "skevlin/map_widget.h"
#include "bench_wait.h"
#include "skevlin/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <unistd.h>

using namespace skevlin;

namespace {

constexpr double TARGET_STEP_MS = 500;       // every step but the page apply, at 1M rows
constexpr double TARGET_APPLY_RATIO = 5;     // one statement / page apply, at 1M rows
constexpr double TARGET_STALL_MS = 200;      // event-loop stall during an import or a filter apply
constexpr double TARGET_MEMORY_FACTOR = 2;   // program peak over baseline, in plain file sizes
constexpr std::size_t TARGET_ROWS = 1000000;

const QString DATA_DIR_PATH = QStringLiteral(SKEVLIN_BENCH_DATA_DIR);
const QString REPORT_BOUNDS = QStringLiteral("window.skevlin.reportMapBounds();");

using bench::eval;
using bench::StallMeter;
using bench::wait_until;
using bench::ms_since;

// ---- Memory --------------------------------------------------------------------------------

// A field of /proc/<pid>/status in MB, or -1.
double status_mb(qint64 pid, const char* field)
{
    QFile f(pid == 0 ? QStringLiteral("/proc/self/status") : QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Starts a new peak (VmHWM) for this process.
void reset_peak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// The web renderer processes descended from this one (the zygote forks them).
QList<qint64> renderer_pids()
{
    std::multimap<qint64, qint64> children;
    QHash<qint64, bool> is_renderer;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !cmd.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        const QList<QByteArray> after = s.mid(s.lastIndexOf(')') + 2).split(' ');
        children.emplace(after.value(1).toLongLong(), pid);
        is_renderer[pid] = cmd.readAll().contains("--type=renderer");
    }
    QList<qint64> found, todo{qint64(getpid())};
    while (!todo.isEmpty()) {
        const qint64 p = todo.takeFirst();
        for (auto [it, end] = children.equal_range(p); it != end; ++it) {
            todo << it->second;
            if (is_renderer.value(it->second))
                found << it->second;
        }
    }
    return found;
}

double renderer_peak_mb()
{
    double sum = 0;
    for (qint64 pid : renderer_pids())
        sum += std::max(0.0, status_mb(pid, "VmHWM:"));
    return sum;
}

// ---- Table ---------------------------------------------------------------------------------

struct Row {
    QString step, value, reference, ratio, target, verdict;
};

class Table {
public:
    void add(const Row& r) { _rows << r; }
    void print() const
    {
        const QStringList head{"step", "measured", "reference (same run)", "ratio", "target", "verdict"};
        QList<int> width;
        for (int c = 0; c < head.size(); ++c) {
            int w = int(head[c].size());
            for (const Row& r : _rows)
                w = std::max(w, int(cell(r, c).size()));
            width << w;
        }
        auto line = [&](const QStringList& cells) {
            QString out = QStringLiteral("  ");
            for (int c = 0; c < cells.size(); ++c)
                out += cells[c].leftJustified(width[c]) + QStringLiteral("  ");
            while (out.endsWith(QLatin1Char(' ')))
                out.chop(1);
            std::printf("%s\n", qPrintable(out));
        };
        line(head);
        QStringList rule;
        for (int w : width)
            rule << QString(w, QLatin1Char('-'));
        line(rule);
        for (const Row& r : _rows)
            line({r.step, r.value, r.reference, r.ratio, r.target, r.verdict});
        std::fflush(stdout);
    }

private:
    static QString cell(const Row& r, int c)
    {
        return QStringList{r.step, r.value, r.reference, r.ratio, r.target, r.verdict}.value(c);
    }
    QList<Row> _rows;
};

QString seconds(double ms)
{
    return ms < 1000 ? QStringLiteral("%1 ms").arg(ms, 0, 'f', ms < 10 ? 1 : 0)
                     : QStringLiteral("%1 s").arg(ms / 1000, 0, 'f', 2);
}

QString times(double ratio)
{
    return QStringLiteral("%1x").arg(ratio, 0, 'f', ratio < 10 ? 1 : 0);
}

// ---- Driving the window --------------------------------------------------------------------

struct Counter {
    int reports = 0;
    QElapsedTimer clock;
    double last_ms = 0;
};

// Counts bounds reports after the window's own listener has handled them.
QMetaObject::Connection count_reports(MainWindow& w, Counter& c)
{
    return QObject::connect(w._map_widget->bridge, &MapBridge::mapBoundsReceived, [&c] {
        ++c.reports;
        c.last_ms = ms_since(c.clock);
    });
}

// Moves the view far from the data, so that the next fit is a real change of view.
void move_away(MainWindow& w)
{
    w._map_widget->zoom_to_point(0.0, 0.0, 3);
    eval(*w._map_widget, QStringLiteral("0"));
    wait_until([] { return false; }, 200);   // its bounds report comes and goes before timing
}

struct Switch {
    double ms = 0;      // until the page has drawn the other table's points
    qint64 stall = 0;
};

// Show: Sightings (0) or Devices (1), until the page reports after drawing the chosen table's
// points. Devices not yet found are found on a worker first.
Switch show_choice(MainWindow& w, int index)
{
    Switch r;
    double reported_ms = -1;
    QElapsedTimer t;
    auto shown = [&w, index] {
        return index == 0 ? w._selection.table() == w._surveys->table
                          : w._devices && w._selection.table() == w._devices->table;
    };
    const auto counting = QObject::connect(w._map_widget->bridge, &MapBridge::mapBoundsReceived, [&] {
        if (reported_ms < 0 && shown())
            reported_ms = ms_since(t);
    });
    StallMeter meter;
    meter.start();
    t.start();
    w._show_combo->setCurrentIndex(index);
    wait_until([&] { return reported_ms >= 0; }, 600000);
    r.stall = meter.stop();
    r.ms = reported_ms;
    QObject::disconnect(counting);
    wait_until([] { return false; }, 600);   // the window's delayed list request comes and goes
    return r;
}

struct Import {
    bool ok = false;
    double load_ms = 0;      // _load_csv until the worker emits its table
    double handler_ms = 0;   // the window taking the table (set_points, list, summary)
    double total_ms = 0;     // until the page's bounds have narrowed the list after the 400 ms request
    qint64 stall = 0;
    double gui_cpu_ms = 0, process_cpu_ms = 0;   // CPU time while the worker loaded
    double loader_cpu_ms = 0;                    // the loader thread's own CPU time
};

double cpu_ms(int who)
{
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of one thread of this process, from any thread (10 ms resolution).
double thread_cpu_ms(pid_t tid)
{
    QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray s = f.readAll();
    const QList<QByteArray> after = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (after.value(11).toDouble() + after.value(12).toDouble()) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

Import import_file(MainWindow& w, const QString& path)
{
    move_away(w);
    Import r;
    Counter c;
    const auto counting = count_reports(w, c);
    StallMeter meter;
    QElapsedTimer t;
    std::atomic<qint64> emitted_ns{-1};
    std::atomic<double> gui_cpu_ms{0}, process_cpu_ms{0}, loader_cpu_ms{0};
    double handled_ms = -1;
    const pid_t gui_tid = gettid();
    const double gui_cpu0 = thread_cpu_ms(gui_tid), process_cpu0 = cpu_ms(RUSAGE_SELF);
    meter.start();
    t.start();
    c.clock = t;
    w._load_csv(path);
    LoaderThread* loader = w._loader;
    // Direct: runs on the worker as it emits. Queued (the default across threads, connected
    // after the window's slot): runs once the window has handled the table.
    QObject::connect(loader, &LoaderThread::loadFinished, loader,
                     [&] {
                         emitted_ns = t.nsecsElapsed();
                         process_cpu_ms = cpu_ms(RUSAGE_SELF) - process_cpu0;
                         gui_cpu_ms = thread_cpu_ms(gui_tid) - gui_cpu0;
                         loader_cpu_ms = cpu_ms(RUSAGE_THREAD);
                     },
                     Qt::DirectConnection);

    QObject::connect(loader, &LoaderThread::loadFinished, &w, [&] { handled_ms = ms_since(t); });
    QObject::connect(loader, &LoaderThread::error, &w, [&](const QString& e) {
        std::printf("  import failed: %s\n", qPrintable(e));
    });
    if (!wait_until([&] { return handled_ms >= 0; }, 600000) || !w._selection.table()) {
        meter.stop();
        QObject::disconnect(counting);
        return r;
    }
    const int before = c.reports;
    // set_points and the fit each end in a report; the window's 400 ms request adds one.
    r.ok = wait_until([&] { return c.reports >= before + 3; }, 600000);
    r.stall = meter.stop();
    r.load_ms = double(emitted_ns.load()) / 1e6;
    r.handler_ms = handled_ms - r.load_ms;
    r.total_ms = c.last_ms;
    r.gui_cpu_ms = gui_cpu_ms;
    r.process_cpu_ms = process_cpu_ms;
    r.loader_cpu_ms = loader_cpu_ms;
    QObject::disconnect(counting);
    return r;
}

// Runs `send` and waits for `reports` bounds reports, with the window's list listener
// detached so that only the page's work is timed.
double page_only(MainWindow& w, int reports, const std::function<void()>& send)
{
    MapBridge* bridge = w._map_widget->bridge;
    QObject::disconnect(bridge, &MapBridge::mapBoundsReceived, &w, &MainWindow::_on_map_bounds_for_list);
    move_away(w);
    Counter c;
    const auto counting = count_reports(w, c);
    QElapsedTimer t;
    t.start();
    c.clock = t;
    send();
    if (!wait_until([&] { return c.reports >= reports; }, 900000))
        std::printf("  (no bounds report: timed out)\n");
    const double ms = c.last_ms;
    QObject::disconnect(counting);
    QObject::connect(bridge, &MapBridge::mapBoundsReceived, &w, &MainWindow::_on_map_bounds_for_list);
    return ms;
}

template <typename F>
double best_of(int n, F&& f)
{
    double best = 1e300;
    for (int i = 0; i < n; ++i)
        best = std::min(best, f());
    return best;
}

struct Pandas {
    bool ok = false;
    double seconds = 0, peak_mb = 0;
};

// pandas doing the loader's work, as bench/bench_loader.py defines it.
Pandas pandas_load(const QString& path)
{
    const QString bench_dir = QFileInfo(DATA_DIR_PATH).absolutePath();
    const QString script =
        QStringLiteral("import sys; sys.path.insert(0, sys.argv[1]); import bench_loader as b\n"
                       "exe = b.pandas_python()\n"
                       "if exe is None: sys.exit(3)\n"
                       "r = min((b.run_pandas(exe, sys.argv[2], 'text') for _ in range(2)), key=lambda x: x[1])\n"
                       "print(r[0], r[1], r[2])\n");
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, bench_dir, path});
    Pandas r;
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return r;
    const QList<QByteArray> out = p.readAllStandardOutput().trimmed().split(' ');
    if (out.size() != 3)
        return r;
    r.ok = true;
    r.seconds = out[1].toDouble();
    r.peak_mb = out[2].toDouble();
    return r;
}

bool ensure_file(const QString& path, std::size_t rows, bool gzip)
{
    if (QFileInfo::exists(path))
        return true;
    std::printf("generating %s\n", qPrintable(path));
    std::fflush(stdout);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QStringList args{QStringLiteral(SKEVLIN_GEN_WIGLE), QString::number(rows), path};
    if (gzip)
        args << QStringLiteral("--gzip");
    return QProcess::execute(QStringLiteral("python3"), args) == 0;
}

// ---- One size ------------------------------------------------------------------------------

int run_size(std::size_t rows)
{
    const QString plain = DATA_DIR_PATH + QStringLiteral("/wigle_%1.csv").arg(rows);
    const QString packed = plain + QStringLiteral(".gz");
    if (!ensure_file(plain, rows, false) || !ensure_file(packed, rows, true)) {
        std::printf("cannot generate the survey files\n");
        return 1;
    }
    const double file_mb = double(QFileInfo(plain).size()) / (1024.0 * 1024.0);
    const bool judged = rows >= TARGET_ROWS;

    // Tiles from nowhere: no network traffic, the same page work.
    AppConfig config = default_config();
    config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
    save_config(config);
    apply_theme(*qApp, QStringLiteral("dark"));

    MainWindow w;
    w.show();
    if (!wait_until([&] { return w._map_widget->page_ready(); }, 120000)) {
        std::printf("the map page did not load\n");
        return 1;
    }
    eval(*w._map_widget, QStringLiteral("0"));
    wait_until([] { return false; }, 500);   // let the first paint settle
    const double baseline_mb = status_mb(0, "VmRSS:");

    Table table;
    bool ok = true;
    auto verdict = [&](bool met) {
        if (!judged)
            return QStringLiteral("(at 1M)");
        ok = ok && met;
        return met ? QStringLiteral("met") : QStringLiteral("MISSED");
    };
    auto under = [&](const QString& step, double ms, const QString& reference = {},
                     const QString& ratio = {}) {
        table.add({step, seconds(ms), reference, ratio, QStringLiteral("< 0.5 s"),
                   verdict(ms < TARGET_STEP_MS)});
    };
    auto stall_row = [&](const QString& step, qint64 stall) {
        table.add({step, QStringLiteral("%1 ms").arg(stall), {}, {}, QStringLiteral("<= 200 ms"),
                   verdict(stall <= TARGET_STALL_MS)});
    };

    // Import of the plain file, with the memory it takes.
    reset_peak();
    const Import first = import_file(w, plain);
    if (!first.ok || !w._selection.table()) {
        std::printf("the import did not complete\n");
        return 1;
    }
    const double program_peak_mb = status_mb(0, "VmHWM:") - baseline_mb;
    const double renderer_mb = renderer_peak_mb();
    const std::size_t loaded_rows = w._selection.table()->row_count();

    // The whole list written at once (small lists, and the statement reference) and laid out
    // for the parts the page fetches (large lists, on a worker thread).
    QByteArray payload;
    const double payload_ms = best_of(3, [&] {
        QElapsedTimer t;
        t.start();
        payload = points_payload(*w._selection.table(), nullptr);
        return ms_since(t);
    });
    const double layout_ms = best_of(3, [&] {
        QElapsedTimer t;
        t.start();
        const PointsLayout layout = points_layout(*w._selection.table(), nullptr);
        return ms_since(t);
    });

    // Page apply, as the window does it.
    const double apply_ms = best_of(2, [&] {
        return page_only(w, 2, [&] {
            w._map_widget->set_points(w._selection);
            w._map_widget->fit_bounds();
        });
    });

    // Device-list fill with every active device, as after a load.
    const double list_ms = best_of(3, [&] {
        QElapsedTimer t;
        t.start();
        w._seed_device_list_from_data();
        return ms_since(t);
    });

    // Filter apply through the bar: search "link" over WIFI and BLE.
    w._filter_bar->_search_edit->setText(QStringLiteral("link"));
    for (auto& [type, box] : w._filter_bar->_type_boxes)
        box->setChecked(type == QLatin1String("WIFI") || type == QLatin1String("BLE"));
    move_away(w);
    double filter_handler_ms = 0, filter_total_ms = 0;
    qint64 filter_stall = 0;
    {
        Counter c;
        const auto counting = count_reports(w, c);
        StallMeter meter;
        QElapsedTimer t;
        meter.start();
        t.start();
        c.clock = t;
        w._filter_bar->_emit_apply();
        filter_handler_ms = ms_since(t);
        wait_until([&] { return c.reports >= 2; }, 600000);
        filter_stall = meter.stop();
        filter_total_ms = c.last_ms;
        QObject::disconnect(counting);
    }
    const std::size_t filtered = w._selection.count();
    move_away(w);
    {   // back to every point, fitted
        Counter c;
        const auto counting = count_reports(w, c);
        c.clock.start();
        w._filter_bar->_on_clear();
        wait_until([&] { return c.reports >= 2; }, 600000);
        QObject::disconnect(counting);
    }

    // Show: Devices, the first time finding them; then back and forth with them found.
    const Switch find_devices = show_choice(w, 1);
    const std::size_t devices = w._selection.total();
    Switch to_sightings = show_choice(w, 0);
    Switch to_devices = show_choice(w, 1);
    for (int i = 0; i < 2; ++i) {
        const Switch s = show_choice(w, 0), d = show_choice(w, 1);
        to_sightings.ms = std::min(to_sightings.ms, s.ms);
        to_sightings.stall = std::max(to_sightings.stall, s.stall);
        to_devices.ms = std::min(to_devices.ms, d.ms);
        to_devices.stall = std::max(to_devices.stall, d.stall);
    }
    show_choice(w, 0);

    // Pans at the fitted view: the page's redraw, and until the list has followed.
    double worst_redraw = 0, worst_pan = 0;
    for (const char* js : {"window.skevlin.map.panBy([300, 200], {animate: false}); window.skevlin.timing.redraw",
                           "window.skevlin.map.panBy([-250, 120], {animate: false}); window.skevlin.timing.redraw",
                           "window.skevlin.map.panBy([-50, -320], {animate: false}); window.skevlin.timing.redraw"}) {
        Counter c;
        const auto counting = count_reports(w, c);
        QElapsedTimer t;
        t.start();
        c.clock = t;
        const double redraw = eval(*w._map_widget, QString::fromLatin1(js)).toDouble();
        wait_until([&] { return c.reports >= 1; }, 60000);
        worst_redraw = std::max(worst_redraw, redraw);
        worst_pan = std::max(worst_pan, c.last_ms);
        QObject::disconnect(counting);
    }

    // Imports of the .gz file, and the plain file once more, over a cleared window: the load
    // is the better of two (the first in a process pays for first-touch page faults); the
    // stall is the worse.
    w._on_clear();
    Import second = import_file(w, packed);
    w._on_clear();
    const Import plain_again = import_file(w, plain);
    w._on_clear();
    const Import packed_again = import_file(w, packed);
    auto merge = [](Import& into, const Import& other) {
        into.ok = into.ok && other.ok;
        into.load_ms = std::min(into.load_ms, other.load_ms);
        into.stall = std::max(into.stall, other.stall);
    };
    const double first_packed_ms = second.load_ms;
    Import first_best = first;
    merge(first_best, plain_again);
    merge(second, packed_again);

    // The reference of the page apply: the same points in one statement.
    const QString statement = QStringLiteral("window.skevlin && window.skevlin.setPoints(") +
                              QString::fromLatin1(payload) + QStringLiteral(");");
    const double statement_ms = page_only(w, 2, [&] {
        w._map_widget->run_js(statement);
        w._map_widget->fit_bounds();
    });

    const Pandas pandas_plain = pandas_load(plain);
    const Pandas pandas_packed = pandas_load(packed);

    std::printf("\n== %s rows (%zu loaded): %s %.1f MiB, .gz %.1f MiB; point payload %.1f MiB;"
                " filter keeps %s rows\n",
                qPrintable(MainWindow::format_count((long long)rows)), loaded_rows,
                qPrintable(QFileInfo(plain).fileName()), file_mb,
                double(QFileInfo(packed).size()) / (1024.0 * 1024.0), double(payload.size()) / (1024.0 * 1024.0),
                qPrintable(MainWindow::format_count((long long)filtered)));
    std::printf("  load: best of two imports, first %s (plain) / %s (.gz); stalls: worst of the two\n",
                qPrintable(seconds(first.load_ms)), qPrintable(seconds(first_packed_ms)));
    std::printf("  CPU while the first plain load ran: whole program %s, GUI thread %s, loader thread %s\n",
                qPrintable(seconds(first.process_cpu_ms)), qPrintable(seconds(first.gui_cpu_ms)),
                qPrintable(seconds(first.loader_cpu_ms)));
    auto load_row = [&](const QString& step, const Import& imp, const Pandas& p) {
        if (p.ok)
            under(step, imp.load_ms,
                  QStringLiteral("pandas %1 (peak %2 MB)").arg(seconds(p.seconds * 1000)).arg(p.peak_mb, 0, 'f', 0),
                  times(p.seconds * 1000 / imp.load_ms));
        else
            under(step, imp.load_ms, QStringLiteral("pandas not installed"));
    };
    load_row(QStringLiteral("load, plain (worker thread)"), first_best, pandas_plain);
    load_row(QStringLiteral("load, .csv.gz (worker thread)"), second, pandas_packed);
    under(QStringLiteral("window takes the table (GUI thread)"), first.handler_ms);
    under(QStringLiteral("point payload build, whole"), payload_ms);
    under(QStringLiteral("point layout for parts (worker thread)"), layout_ms);
    const double apply_ratio = statement_ms / apply_ms;
    table.add({QStringLiteral("page apply (set_points to bounds after fit)"), seconds(apply_ms),
               QStringLiteral("one statement %1").arg(seconds(statement_ms)), times(apply_ratio),
               QStringLiteral(">= 5x faster"), verdict(apply_ratio >= TARGET_APPLY_RATIO)});
    under(QStringLiteral("device-list fill (all devices)"), list_ms);
    under(QStringLiteral("filter apply, search + types (handler)"), filter_handler_ms);
    table.add({QStringLiteral("filter apply until map and list follow"), seconds(filter_total_ms), {}, {},
               QStringLiteral("(information)"), QString()});
    under(QStringLiteral("pan: page redraw"), worst_redraw);
    under(QStringLiteral("pan: until the list follows"), worst_pan);
    table.add({QStringLiteral("whole import, plain / .gz"),
               QStringLiteral("%1 / %2").arg(seconds(first.total_ms), seconds(second.total_ms)), {}, {},
               QStringLiteral("(information)"), QString()});
    stall_row(QStringLiteral("longest stall, import plain"), first_best.stall);
    stall_row(QStringLiteral("longest stall, import .gz"), second.stall);
    stall_row(QStringLiteral("longest stall, filter apply"), filter_stall);
    table.add({QStringLiteral("Show: Devices, finding %1 devices (worker) until drawn")
                   .arg(MainWindow::format_count((long long)devices)),
               seconds(find_devices.ms), {}, {}, QStringLiteral("(information)"), QString()});
    under(QStringLiteral("Show: Devices until the map has redrawn"), to_devices.ms,
          QStringLiteral("Show: Sightings %1").arg(seconds(to_sightings.ms)),
          times(to_sightings.ms / to_devices.ms));
    under(QStringLiteral("Show: Sightings until the map has redrawn"), to_sightings.ms);
    stall_row(QStringLiteral("longest stall, Show: Devices or Sightings"),
              std::max({find_devices.stall, to_devices.stall, to_sightings.stall}));
    const double memory_factor = program_peak_mb / file_mb;
    table.add({QStringLiteral("program peak over empty window"),
               QStringLiteral("%1 MB (baseline %2 MB)").arg(program_peak_mb, 0, 'f', 0).arg(baseline_mb, 0, 'f', 0),
               QStringLiteral("plain file %1 MiB").arg(file_mb, 0, 'f', 1),
               QStringLiteral("%1x file").arg(memory_factor, 0, 'f', 2), QStringLiteral("<= 2x file"),
               verdict(memory_factor <= TARGET_MEMORY_FACTOR)});
    table.add({QStringLiteral("renderer peak"), QStringLiteral("%1 MB").arg(renderer_mb, 0, 'f', 0), {}, {},
               QStringLiteral("(information)"), QString()});
    table.print();
    std::printf("  %s\n", !judged ? "(targets are judged at 1M rows)"
                          : ok    ? "all targets met"
                                  : "targets missed");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--rows")
            sizes.push_back(std::size_t(QByteArray(argv[++i]).toULongLong()));

    // A private HOME: the window reads and writes its configuration there, never a real
    // user's.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());

    if (sizes.size() == 1) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        MapWidget::register_url_schemes();
        QApplication app(argc, argv);
        bench::choose_composition(argc, argv);
        return run_size(sizes.front());
    }

    // Each size in a process of its own.
    QCoreApplication app(argc, argv);
    if (sizes.empty())
        sizes = {100000, 1000000};
    const bool other_composition = QCoreApplication::arguments().contains(QLatin1String(bench::OTHER_COMPOSITION_FLAG));
    int status = 0;
    for (std::size_t n : sizes) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList child_args{QStringLiteral("--rows"), QString::number(n)};
        if (other_composition)
            child_args << QLatin1String(bench::OTHER_COMPOSITION_FLAG);
        child.start(QCoreApplication::applicationFilePath(), child_args);
        child.waitForFinished(-1);
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            status = 1;
    }
    std::printf("\n%s\n", status == 0 ? "whole-program benchmark: all targets met"
                                      : "whole-program benchmark: targets missed (or a run failed)");
    return status;
}
