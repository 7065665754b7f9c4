// The window at scale: the real MainWindow and map page on a generated WiGLE export, step by
// step as a user goes (import, device-list fill, filter, pan, colouring, Show in view, export),
// each timed until its result is on show, with the longest event-loop stall meanwhile (a 10 ms
// timer measuring its own lateness). Events that kept the GUI thread busy for 50 ms or more
// are listed with their receiver, to find what stalls.
//
// Also per step the page's longest task (Chromium's long-task reports); --page-functions names
// the page's own functions among them.
//
// Usage: bench_window [--rows N] [--reference BENCH] [--page-functions] [--other-composition].
// The window is composed as the program composes it; --other-composition takes the other
// choice (software or OpenGL), for comparison. With --reference, that
// executable (this benchmark built from another version of the program) runs first on the same
// file in a process of its own, and both sets of figures are printed side by side with their
// ratios. Exits 1 when a target is missed: a stall over 100 ms, or, from 1M rows on, a list
// fill, filter apply or "Show in view" over 300 ms.
#include "skevlin/analysis_bar.h"
#include "skevlin/config.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/filter_bar.h"
#include "skevlin/loader_thread.h"
#include "skevlin/main_window.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"
#include "skevlin/theme.h"
#include "bench_wait.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QStatusBar>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <vector>

using namespace skevlin;
using bench::StallMeter;
using bench::wait_until;
using bench::ms_since;

namespace {

constexpr qint64 TARGET_STALL_MS = 100;
constexpr double TARGET_STEP_MS = 300;
constexpr std::size_t TARGET_FROM_ROWS = 1000000;
constexpr qint64 SLOW_EVENT_MS = 50;

// Times every event the GUI thread delivers; an event's own time leaves out the events
// delivered inside it (nested event loops).
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    QString step;   // what the benchmark is doing, for the listing

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        // The receiver may be gone once the event is delivered.
        const Kind kind = kind_of(receiver, event);
        const char* receiver_class = receiver->metaObject()->className();
        const int type = int(event->type());
        QElapsedTimer t;
        t.start();
        _nested.push_back(0);
        const bool result = QApplication::notify(receiver, event);
        const qint64 inner = _nested.back();
        _nested.pop_back();
        const qint64 total = t.elapsed();
        if (!_nested.empty())
            _nested.back() += total;
        const qint64 own = total - inner;
        if (own >= SLOW_EVENT_MS && (kind == program || own >= TARGET_STALL_MS))
            std::printf("  slow event during %s: %lld ms in %s (%s, event type %d)\n", qPrintable(step),
                        (long long)own, receiver_class, kind_name(kind), type);
        worst[kind] = std::max(worst[kind], own);
        return result;
    }

    // The longest event of each kind since the last reset: painting the window (its web view's
    // frames included), the web engine's own work, the benchmark waiting for the page's answers
    // (inside which the loop runs on), and the rest: the program's handlers.
    enum Kind { painting, engine, program, waiting, KINDS };
    qint64 worst[KINDS] = {};
    void reset() { std::fill(std::begin(worst), std::end(worst), 0); }

    static Kind kind_of(QObject* receiver, QEvent* event)
    {
        const QEvent::Type t = event->type();
        if (t == QEvent::Paint || t == QEvent::UpdateRequest || t == QEvent::Expose || t == QEvent::UpdateLater
            || receiver->inherits("QQuickWidget") || receiver->inherits("QWidgetWindow"))
            return painting;
        if (qstrcmp(receiver->metaObject()->className(), "QWebEngineMessagePumpScheduler") == 0)
            return engine;
        if (receiver->objectName() == QLatin1String("bench"))
            return waiting;
        return program;
    }
    static const char* kind_name(Kind k)
    {
        return k == painting ? "painting" : k == engine ? "web engine" : k == program ? "program" : "benchmark";
    }

private:
    std::vector<qint64> _nested;
};

TimedApplication* timed_app()
{
    return static_cast<TimedApplication*>(qApp);
}

// The window with its export file chosen without a dialog.
class BenchWindow : public MainWindow {
public:
    QString export_path;

protected:
    QString _ask_export_path() override { return export_path; }
};

struct Step {
    QString name;
    double ms = -1;   // until on show; -1 when it never came
    qint64 stall = 0;
    bool timed = true;   // judged against TARGET_STEP_MS
    qint64 program = 0;  // the longest event of the program's own (not painting, not the engine)
    qint64 page = -1;    // the page's longest task (50 ms or more, else 0); -1 when not measured
};

std::vector<Step> steps;
double idle_repaint_ms = 0;

void record(const QString& name, double ms, qint64 stall, bool timed, qint64 program = 0, qint64 page = -1)
{
    steps.push_back({name, ms, stall, timed, program, page});
    std::printf("STEP|%s|%.1f|%lld|%d|%lld|%lld\n", qPrintable(name), ms, (long long)stall, timed ? 1 : 0,
                (long long)program, (long long)page);
    std::fflush(stdout);
}

// The page's long tasks (the renderer's main thread busy 50 ms or more at once), as Chromium
// reports them: while one runs the page draws no frame, and the window's paint may wait for one.
MapWidget* page_of_bench = nullptr;

const char* const LONG_TASKS_JS =
    "(() => { window.__longTasks = [];"
    " new PerformanceObserver((list) => { for (const e of list.getEntries())"
    "   window.__longTasks.push([e.startTime, e.duration]); }).observe({entryTypes: ['longtask']});"
    " return 0; })()";

// With --page-functions: the page's own top-level functions timed, each call of 20 ms or more
// listed as a long task of its name (negative start time), to tell which part of the page runs long.
const char* const PAGE_FUNCTIONS_JS =
    "(() => { for (const name of ['useIndex', 'takePyramid', 'finishDraw', 'redraw', 'afterIndex', 'askNearby', 'applyColours',"
    "   'setPoints', 'drain', 'fitBounds', 'reportBounds', 'loadPoints', 'loadPyramid', 'loadColours', 'setColours',"
    "   'stepInSlices', 'drawWorldTile', 'drawWorld']) {"
    "   const f = window[name]; if (typeof f !== 'function') continue;"
    "   window[name] = function () { const t = performance.now(); try { return f.apply(this, arguments); } finally {"
    "     const d = performance.now() - t; if (d >= 20) window.__longTasks.push([-t, d, name]); } }; }"
    " const fetch = window.fetchBytes; if (typeof fetch === 'function') window.fetchBytes = function (url, done) {"
    "   const t0 = performance.now(); return fetch(url, function () { const t = performance.now();"
    "     try { return done.apply(this, arguments); } finally { const d = performance.now() - t;"
    "       window.__longTasks.push([-t, d, 'fetched after ' + (t - t0).toFixed(0) + ' ms: ' + url.slice(0, 12)]); } }); };"
    " window.addEventListener('resize', () => window.__longTasks.push([-performance.now(), 0,"
    "   'resized to ' + innerWidth + 'x' + innerHeight]));"
    " return 0; })()";
bool time_page_functions = false;

void forget_long_tasks()
{
    if (page_of_bench)
        bench::eval(*page_of_bench, QStringLiteral("window.__longTasks && (window.__longTasks.length = 0); 0"));
}

// The longest page task since forget_long_tasks(); each one listed.
qint64 longest_page_task()
{
    if (!page_of_bench)
        return -1;
    const QVariantList tasks = bench::eval(*page_of_bench, QStringLiteral("window.__longTasks || []")).toList();
    double worst = 0;
    for (const QVariant& task : tasks) {
        const QVariantList t = task.toList();
        if (t.value(0).toDouble() >= 0)
            worst = std::max(worst, t.value(1).toDouble());
        std::printf("  page task during %s: %.0f ms at %.0f ms %s\n", qPrintable(timed_app()->step),
                    t.value(1).toDouble(), std::abs(t.value(0).toDouble()), qPrintable(t.value(2).toString()));
    }
    return qint64(worst);
}

// Runs `act`, then waits for `done`: the time until then and the longest stall.
void measure(const QString& name, bool timed, const std::function<void()>& act,
             const std::function<bool()>& done, int settle_ms = 0)
{
    timed_app()->step = name;
    forget_long_tasks();
    timed_app()->reset();
    StallMeter meter;
    QElapsedTimer t;
    meter.start();
    t.start();
    act();
    const bool ok = wait_until(done, 600000);
    const double ms = ok ? ms_since(t) : -1;
    if (settle_ms > 0)   // work that follows the result (the page drawing it) still counts as stall
        wait_until([] { return false; }, settle_ms);
    const qint64 stall = meter.stop();
    const qint64 program = timed_app()->worst[TimedApplication::program];
    record(name, ms, stall, timed, program, longest_page_task());
}

int run(const QString& path)
{
    AppConfig config = default_config();
    config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
    save_config(config);
    apply_theme(*qApp, QStringLiteral("dark"));
    QTemporaryDir out;
    BenchWindow w;
    w.export_path = out.filePath(QStringLiteral("export.csv"));
    w.resize(1400, 900);
    w.show();
    if (!wait_until([&] { return w._map_widget->page_ready(); }, 120000)) {
        std::printf("map page not ready\n");
        return 1;
    }
    page_of_bench = w._map_widget;
    bench::eval(*w._map_widget, QString::fromLatin1(LONG_TASKS_JS));
    if (time_page_functions)
        bench::eval(*w._map_widget, QString::fromLatin1(PAGE_FUNCTIONS_JS));
    wait_until([] { return false; }, 500);
    idle_repaint_ms = 1e9;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        w.repaint();
        idle_repaint_ms = std::min(idle_repaint_ms, ms_since(t));
    }
    MapBridge* bridge = w._map_widget->bridge;
    DeviceListModel* list = w._device_list_panel->_model;
    int list_resets = 0;
    QObject::connect(list, &QAbstractItemModel::modelReset, [&] { ++list_resets; });
    int in_view_reports = 0;
    QObject::connect(bridge, &MapBridge::inViewCount, [&] { ++in_view_reports; });
    auto page_count = [&] {
        return bench::eval(*w._map_widget, QStringLiteral("window.skevlin.pointCount()")).toULongLong();
    };
    auto list_follows = [&] {
        return w._device_list_panel->selection().generation() == w._selection.generation();
    };

    // Import, until the points are in the page and the list has followed the fitted view.
    double handled_ms = -1;
    QElapsedTimer import_clock;
    measure(
        QStringLiteral("import until points and list on show"), false,
        [&] {
            import_clock.start();
            w._load_csv(path);
            QObject::connect(w._loader, &LoaderThread::loadFinished, &w, [&] { handled_ms = ms_since(import_clock); });
        },
        [&] { return w._loader == nullptr && page_count() == w._selection.count() && list_follows() && list_resets >= 2; },
        1000);
    std::printf("  (load ended and the window took the table after %.0f ms; %zu rows)\n", handled_ms,
                w._selection.count());
    wait_until([&] { return w._analysis_bar->isEnabled(); }, 600000);

    // The list filled with every row, as after a load.
    int before = list_resets;
    measure(QStringLiteral("device-list fill, every row"), true, [&] { w._seed_device_list_from_data(); },
            [&] { return list_resets > before; });

    // A filter through the bar: search "link" over WIFI and BLE; until the rows are on show,
    // then until the list has followed them.
    w._filter_bar->_search_edit->setText(QStringLiteral("link"));
    for (auto& [type, box] : w._filter_bar->_type_boxes)
        box->setChecked(type == QLatin1String("WIFI") || type == QLatin1String("BLE"));
    quint64 generation = w._selection.generation();
    QElapsedTimer filter_clock;
    double rows_ms = -1;
    measure(
        QStringLiteral("filter apply, until the list follows"), true,
        [&] {
            filter_clock.start();
            w._filter_bar->_emit_apply();
        },
        [&] {
            if (rows_ms < 0 && w._selection.generation() != generation)
                rows_ms = ms_since(filter_clock);
            return rows_ms >= 0 && list_follows();
        },
        500);
    record(QStringLiteral("filter apply, until its rows are chosen"), rows_ms, 0, false);
    const std::size_t filtered = w._selection.count();
    wait_until([&] { return page_count() == filtered; }, 600000);

    // Pans: until the list has followed the view.
    for (const char* js : {"window.skevlin.map.panBy([300, 200], {animate: false});",
                           "window.skevlin.map.panBy([-250, 120], {animate: false});"}) {
        before = list_resets;
        measure(QStringLiteral("pan, until the list follows"), false,
                [&] { w._map_widget->run_js(QString::fromLatin1(js)); }, [&] { return list_resets > before; }, 300);
    }

    // A colouring change, until the page draws it.
    auto colour = [&] { return bench::eval(*w._map_widget, QStringLiteral("window.skevlin.pointColour(0)")).toString(); };
    const QString type_colour = colour();
    measure(QStringLiteral("colour by security, until drawn"), false,
            [&] { w._analysis_bar->_colour_by->setCurrentIndex(int(ColourBy::security)); },
            [&] { return colour() != type_colour; }, 300);
    measure(QStringLiteral("colour by type, until drawn"), false,
            [&] { w._analysis_bar->_colour_by->setCurrentIndex(int(ColourBy::type)); },
            [&] { return colour() == type_colour; }, 300);

    // Filter cleared: every row again, fitted.
    generation = w._selection.generation();
    measure(QStringLiteral("filter cleared, until the list follows"), true, [&] { w._filter_bar->_on_clear(); },
            [&] { return w._selection.generation() != generation && list_follows(); }, 500);
    wait_until([&] { return page_count() == w._selection.count(); }, 600000);
    // The list no longer waits for the page, so the page may still be taking in the new list's
    // pyramid here: Show in view starts once it has.
    wait_until([&] { return bench::eval(*w._map_widget, QStringLiteral("window.skevlin.hasPyramid()")).toBool(); },
               60000);

    // Show in view and back, until the page reports what it shows.
    before = in_view_reports;
    measure(QStringLiteral("Show in view, until drawn"), true, [&] { w._act_view_mode->trigger(); },
            [&] { return in_view_reports > before; }, 300);
    measure(QStringLiteral("Cluster view again"), false, [&] { w._act_view_mode->trigger(); },
            [&] { return !w._act_view_mode->isChecked(); }, 300);

    // Export of the view at a city's scale: the filter first, then the view it fits.
    w._filter_bar->_search_edit->setText(QStringLiteral("link"));
    generation = w._selection.generation();
    w._filter_bar->_emit_apply();
    wait_until([&] { return w._selection.generation() != generation && list_follows(); }, 600000);
    wait_until([&] { return page_count() == w._selection.count(); }, 600000);
    wait_until([] { return false; }, 500);
    const QString done_prefix = QStringLiteral("Exported");
    measure(QStringLiteral("export of the view (%1 rows filtered)").arg(w._selection.count()), false,
            [&] { w._on_export(); },
            [&] { return w.statusBar()->currentMessage().startsWith(done_prefix); });
    std::printf("  (%s: %lld bytes)\n", qPrintable(w.statusBar()->currentMessage()),
                (long long)QFileInfo(w.export_path).size());
    timed_app()->step = QStringLiteral("closing");
    return 0;
}

// The reference's steps, from its output.
std::vector<Step> run_reference(const QString& exe, std::size_t rows)
{
    std::printf("reference: %s\n", qPrintable(exe));
    std::fflush(stdout);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(exe, {QStringLiteral("--rows"), QString::number(rows)});
    child.waitForFinished(-1);
    std::vector<Step> found;
    for (const QByteArray& line : child.readAll().split('\n')) {
        const QList<QByteArray> f = line.split('|');
        if ((f.size() == 6 || f.size() == 7) && f[0] == "STEP")
            found.push_back({QString::fromUtf8(f[1]), f[2].toDouble(), f[3].toLongLong(), f[4] == "1", f[5].toLongLong(),
                             f.size() == 7 ? f[6].toLongLong() : -1});
        else if (line.contains("slow event") && line.contains("(program"))
            std::printf("  reference%s\n", line.constData() + 1);
    }
    return found;
}

QString ms_text(double ms)
{
    return ms < 0 ? QStringLiteral("never") : QString::number(ms, 'f', 0) + QStringLiteral(" ms");
}

bool report(std::size_t rows, const std::vector<Step>& reference)
{
    bool ok = true;
    const bool judged = rows >= TARGET_FROM_ROWS;
    std::printf("\n== bench_window, %zu rows: this build%s\n", rows, reference.empty() ? "" : " against the reference");
    std::printf("  %-44s %9s %8s %8s %8s | %9s %8s %8s %8s | %6s %6s | %s\n", "step", "time", "stall", "program",
                "page", "ref time", "stall", "program", "page", "time x", "stall x", "verdict");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const Step* r = nullptr;
        for (const Step& candidate : reference)
            if (candidate.name == s.name && !r)
                r = &candidate;
        if (r && i > 0 && steps[i - 1].name == s.name && reference.size() > 1) {
            // a repeated step (the pans): the reference's second
            int seen = 0;
            for (const Step& candidate : reference)
                if (candidate.name == s.name && ++seen == 2)
                    r = &candidate;
        }
        const bool stall_ok = s.stall <= TARGET_STALL_MS;
        const bool time_ok = !s.timed || !judged || (s.ms >= 0 && s.ms <= TARGET_STEP_MS);
        ok = ok && stall_ok && time_ok && s.ms >= 0;
        auto ratio = [](double mine, double theirs) {
            return theirs > 0 && mine > 0 ? QString::number(theirs / mine, 'f', 1) : QStringLiteral("-");
        };
        auto page = [](const Step* p) { return p && p->page >= 0 ? QString::number(p->page) : QStringLiteral("-"); };
        std::printf("  %-44s %9s %5lld ms %5lld ms %5s ms | %9s %5s ms %5s ms %5s ms | %6s %6s | %s\n",
                    qPrintable(s.name), qPrintable(ms_text(s.ms)), (long long)s.stall, (long long)s.program,
                    qPrintable(page(&s)), r ? qPrintable(ms_text(r->ms)) : "-",
                    r ? qPrintable(QString::number(r->stall)) : "-", r ? qPrintable(QString::number(r->program)) : "-",
                    qPrintable(page(r)), r ? qPrintable(ratio(s.ms, r->ms)) : "-",
                    r ? qPrintable(ratio(double(s.stall), double(r->stall))) : "-",
                    stall_ok && time_ok ? "ok" : "MISSED");
    }
    std::printf("  (stall: the longest the event loop could not react; program: its longest event that was\n"
                "  neither painting the window nor the web engine's own; page: the page's longest task; ratios:\n"
                "  the reference's figure over this build's; targets: stall <= %lld ms, timed steps <= %.0f ms from %zu rows)\n",
                (long long)TARGET_STALL_MS, TARGET_STEP_MS, TARGET_FROM_ROWS);
    std::printf("  one repaint of the idle window: %.0f ms (the same painting, whatever the program does)\n", idle_repaint_ms);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    MapWidget::register_url_schemes();
    TimedApplication app(argc, argv);
    bench::choose_composition(argc, argv);
    std::size_t rows = 1000000;
    QString reference_exe;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--rows")
            rows = QByteArray(argv[i + 1]).toULongLong();
        if (QByteArray(argv[i]) == "--reference")
            reference_exe = QString::fromLocal8Bit(argv[i + 1]);
    }
    for (int i = 1; i < argc; ++i)
        time_page_functions = time_page_functions || QByteArray(argv[i]) == "--page-functions";
    const QString path = QStringLiteral(SKEVLIN_BENCH_DATA_DIR) + QStringLiteral("/wigle_%1.csv").arg(rows);
    if (!QFileInfo::exists(path)) {
        std::printf("no %s (bench_window_analysis or bench_app generate it)\n", qPrintable(path));
        return 1;
    }
    const std::vector<Step> reference = reference_exe.isEmpty() ? std::vector<Step>() : run_reference(reference_exe, rows);
    std::printf("bench_window: %zu rows\n", rows);
    if (run(path) != 0)
        return 1;
    return report(rows, reference) ? 0 : 1;
}
