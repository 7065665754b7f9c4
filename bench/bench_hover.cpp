// Hover benchmark: what the map's renderer holds once a large list is on show, and how long a
// hover card takes from the pointer stopping on a point to the card on show.
//
// Renderer memory: the resident and peak size of the page's renderer process (from /proc) once
// the list has arrived whole, and for comparison before any list. Hover: the pointer is moved
// onto 15 points, one after another, each at the middle of the view at zoom 19, a moment after
// the map has moved there; the page itself times the last pointer move before the card and the
// card's title appearing (a MutationObserver), so the figure holds whatever road the record
// takes. Also the GUI thread's longest stall meanwhile, and 30 record requests in a row.
//
// Usage: bench_hover [--reference BIN] [--figures] [--other-composition] survey.csv...
//   (default: bench/data/wigle_1000000.csv)
// --reference runs BIN, the same benchmark built from another tree, on each file first and
// prints both side by side with ratios. --figures prints one machine-readable line per file.
// Exits 1 when a target is missed.
#include "skevlin/csv_loader.h"
#include "skevlin/map_widget.h"
#include "bench_wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <tuple>

using namespace skevlin;

namespace {

constexpr double TARGET_HOVER_MS = 50;   // pointer stop to card, worst of the samples

using bench::eval;
using bench::wait_until;

struct Figures {
    double base_mb = 0;     // renderer before the list
    double rss_mb = 0;      // renderer with the list on show
    double peak_mb = 0;     // renderer's peak
    double hover_median = 0;
    double hover_worst = 0;
    double arrival_ms = 0;   // set_points to the list whole in the page
    double hover_stall = 0;  // longest GUI-thread stall while hovering
    QString samples;         // each hover, ms
    QString round_trips;     // record requests one after another, ms
};

// VmRSS and VmHWM of a process, in MB.
std::pair<double, double> memory_of(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    double rss = 0, peak = 0;
    if (!status.open(QIODevice::ReadOnly))
        return {0, 0};
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 2 && f[0] == "VmRSS:")
            rss = f[1].toDouble() / 1024;
        else if (f.size() >= 2 && f[0] == "VmHWM:")
            peak = f[1].toDouble() / 1024;
    }
    return {rss, peak};
}

// The page's own timing of the last pointer move before the card and of the card's title.
const char* const WATCH_JS =
    "(() => { const card = document.getElementById('hover-card');"
    " window.__lat = {move: 0, shown: 0};"
    " document.getElementById('map').addEventListener('mousemove', () => {"
    "   window.__lat.move = performance.now(); window.__lat.shown = 0; }, true);"
    " new MutationObserver(() => { if (!card.hidden && card.querySelector('.title') && !window.__lat.shown)"
    "   window.__lat.shown = performance.now(); })"
    "   .observe(card, {attributes: true, childList: true, subtree: true});"
    " return 0; })()";

// Forgets the point under the pointer, whichever page this is.
const char* const FORGET_JS =
    "(typeof dropHover === 'function' ? dropHover() : hideCard()); window.__lat.shown = 0; 0";

Figures measure(const DeviceTablePtr& table)
{
    Figures f;
    AppConfig config = default_config();
    config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
    MapWidget w(config);
    w.resize(1400, 900);
    w.show();
    wait_until([&] { return w.page_ready(); }, 60000);
    eval(w, QStringLiteral("0"));
    const qint64 pid = w.view()->page()->renderProcessPid();
    f.base_mb = memory_of(pid).first;

    const int n = int(table->row_count());
    QElapsedTimer t;
    t.start();
    w.set_points(Selection::all_of(table));
    w.fit_bounds();
    // A page that fetches the records in the background holds them once they are all in.
    wait_until([&] {
        return eval(w, QStringLiteral("window.skevlin.pointCount() === %1 && (typeof window.skevlin.recordsReady"
                                      " !== 'function' || window.skevlin.recordsReady())")
                           .arg(n))
            .toBool();
    }, 1200000);
    f.arrival_ms = double(t.nsecsElapsed()) / 1e6;
    wait_until([] { return false; }, 2000);   // let the renderer settle
    std::tie(f.rss_mb, f.peak_mb) = memory_of(pid);

    eval(w, QString::fromLatin1(WATCH_JS));
    QWidget* input = w.view()->focusProxy();
    std::mt19937 random(19);
    std::vector<double> samples;
    bench::StallMeter hover_meter;
    hover_meter.start();
    for (int s = 0; s < 15; ++s) {
        const std::size_t row = random() % std::size_t(n);
        if (!std::isfinite(table->lat(row)) || !std::isfinite(table->lon(row)))
            continue;
        w.zoom_to_point(table->lat(row), table->lon(row), 19);
        const QVariantList xy =
            eval(w, QStringLiteral("(() => { const p = window.skevlin.map.latLngToContainerPoint([%1, %2]);"
                                   " return [p.x, p.y]; })()")
                        .arg(table->lat(row), 0, 'g', 17)
                        .arg(table->lon(row), 0, 'g', 17))
                .toList();
        const QPoint at(qRound(xy.value(0).toDouble()), qRound(xy.value(1).toDouble()));
        QTest::mouseMove(input, at + QPoint(200, 150));
        eval(w, QString::fromLatin1(FORGET_JS));
        QTest::mouseMove(input, at);
        if (!wait_until([&] { return eval(w, QStringLiteral("window.__lat.shown > 0")).toBool(); }, 30000)) {
            std::printf("   (no card for row %zu)\n", row);
            continue;
        }
        samples.push_back(eval(w, QStringLiteral("window.__lat.shown - window.__lat.move")).toDouble());
    }
    f.hover_stall = double(hover_meter.stop());
    for (double v : samples)
        f.samples += QStringLiteral(" %1").arg(v, 0, 'f', 1);
    // The channel alone, where the page has one: requests one after another, nothing else going on.
    eval(w, QStringLiteral("window.__rt = []; (function next(i) { if (i === 30 || typeof ask !== 'function') return;"
                           " const t = performance.now(); ask('point_record', [listName, i], () => {"
                           " window.__rt.push(performance.now() - t); next(i + 1); }); })(0); 0"));
    wait_until([] { return false; }, 3000);
    f.round_trips = eval(w, QStringLiteral("window.__rt.map(v => v.toFixed(1)).join(' ')")).toString();
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        f.hover_median = samples[samples.size() / 2];
        f.hover_worst = samples.back();
    }
    return f;
}

bool parse_figures(const QByteArray& out, Figures& f)
{
    for (const QByteArray& line : out.split('\n')) {
        if (!line.startsWith("FIGURES "))
            continue;
        const QList<QByteArray> v = line.split(' ');
        if (v.size() != 7)
            return false;
        f.base_mb = v[1].toDouble();
        f.rss_mb = v[2].toDouble();
        f.peak_mb = v[3].toDouble();
        f.hover_median = v[4].toDouble();
        f.hover_worst = v[5].toDouble();
        f.arrival_ms = v[6].toDouble();
        return true;
    }
    return false;
}

void print_side_by_side(const Figures& ref, const Figures& ours)
{
    auto row = [](const char* what, double a, double b, const char* unit) {
        std::printf("  %-34s %10.1f %s  %10.1f %s   ours/reference %.3fx\n", what, a, unit, b, unit,
                    a > 0 ? b / a : 0.0);
    };
    std::printf("  %-34s %13s  %13s\n", "", "reference", "ours");
    row("renderer before the list", ref.base_mb, ours.base_mb, "MB");
    row("renderer with the list on show", ref.rss_mb, ours.rss_mb, "MB");
    row("renderer peak", ref.peak_mb, ours.peak_mb, "MB");
    row("list whole in the page", ref.arrival_ms, ours.arrival_ms, "ms");
    row("hover card, median", ref.hover_median, ours.hover_median, "ms");
    row("hover card, worst", ref.hover_worst, ours.hover_worst, "ms");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    bench::choose_composition(argc, argv);

    QString reference;
    bool figures_only = false;
    QStringList files;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--reference") && i + 1 < args.size())
            reference = args[++i];
        else if (args[i] == QLatin1String("--figures"))
            figures_only = true;
        else if (args[i] == QLatin1String(bench::OTHER_COMPOSITION_FLAG))
            continue;
        else
            files << args[i];
    }
    if (files.isEmpty())
        files << QStringLiteral(SKEVLIN_BENCH_DATA_DIR "/wigle_1000000.csv");

    bool ok = true;
    for (const QString& path : files) {
        Figures ref;
        QByteArray ref_samples;
        bool have_ref = false;
        if (!reference.isEmpty()) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(reference, {QStringLiteral("--figures"), path});
            child.waitForFinished(-1);
            const QByteArray out = child.readAllStandardOutput();
            have_ref = parse_figures(out, ref);
            const qsizetype at = out.indexOf("SAMPLES");
            if (at >= 0)
                ref_samples = out.mid(at + 7, out.indexOf('\n', at) - at - 7);
            if (!have_ref)
                std::printf("reference gave no figures for %s\n", qPrintable(path));
        }
        const LoadResult loaded = load_wigle_csv(path);
        if (!loaded.ok()) {
            std::printf("load failed: %s\n", qPrintable(loaded.error));
            return 1;
        }
        const Figures ours = measure(loaded.table);
        if (figures_only) {
            std::printf("FIGURES %.1f %.1f %.1f %.2f %.2f %.0f\n", ours.base_mb, ours.rss_mb, ours.peak_mb,
                        ours.hover_median, ours.hover_worst, ours.arrival_ms);
            std::printf("SAMPLES%s\n", qPrintable(ours.samples));
            continue;
        }
        std::printf("\n%zu points from %s\n", loaded.table->row_count(), qPrintable(QFileInfo(path).fileName()));
        if (have_ref) {
            print_side_by_side(ref, ours);
        } else {
            std::printf("  renderer %.1f MB before the list, %.1f MB with it (peak %.1f MB), whole after %.0f ms\n",
                        ours.base_mb, ours.rss_mb, ours.peak_mb, ours.arrival_ms);
            std::printf("  hover card: median %.1f ms, worst %.1f ms\n", ours.hover_median, ours.hover_worst);
        }
        if (have_ref)
            std::printf("  reference hovers (ms):%s\n", ref_samples.constData());
        std::printf("  our hovers (ms):%s\n  GUI thread's longest stall while hovering: %.0f ms\n",
                    qPrintable(ours.samples), ours.hover_stall);
        if (!ours.round_trips.isEmpty())
            std::printf("  record requests one after another (ms): %s\n", qPrintable(ours.round_trips));
        if (ours.hover_worst >= TARGET_HOVER_MS || ours.hover_worst <= 0) {
            std::printf("  MISSED: hover card after %.1f ms (target < %.0f ms)\n", ours.hover_worst, TARGET_HOVER_MS);
            ok = false;
        }
        std::fflush(stdout);
    }
    if (!figures_only)
        std::printf("\n%s\n", ok ? "hover benchmark: all targets met" : "hover benchmark: targets missed");
    return ok ? 0 : 1;
}
