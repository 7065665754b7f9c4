// The window's analysis at scale: the real MainWindow and map page on a generated WiGLE export
// (default 1M rows). Each figure is set against a reference measured in the same run:
//  - derived columns after a load: until the strip takes choices, against the load itself;
//  - the time window dragged across the survey at 10 steps a second: the mean time from a
//    step to its rows on show, against filter_rows alone on this thread;
//  - a colouring change until the page draws it, against resending the same points;
//  - the Statistics tab until its figures arrive, against survey_statistics on this thread;
// and the longest event-loop stall of each (a 10 ms timer measuring its own lateness).
//
// Usage: bench_window_analysis [--rows N] [--other-composition]. Exits 1 when a target is missed.
#include "skevlin/analysis_bar.h"
#include "skevlin/derived_columns.h"
#include "skevlin/main_window.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"
#include "skevlin/statistics_panel.h"
#include "skevlin/survey_statistics.h"
#include "skevlin/time_histogram.h"
#include "bench_wait.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTabWidget>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace skevlin;
using bench::StallMeter;
using bench::wait_until;
using bench::ms_since;

namespace {

constexpr qint64 TARGET_STALL_MS = 100;
constexpr double TARGET_UPDATES_PER_SECOND = 10;

bool ensure_file(const QString& path, std::size_t rows)
{
    if (QFileInfo::exists(path))
        return true;
    std::printf("generating %s\n", qPrintable(path));
    std::fflush(stdout);
    QDir().mkpath(QFileInfo(path).absolutePath());
    return QProcess::execute(QStringLiteral("python3"),
                             {QStringLiteral(SKEVLIN_GEN_WIGLE), QString::number(rows), path}) == 0;
}

bool failed = false;

void row(const char* step, double value_ms, double reference_ms, qint64 stall)
{
    const bool ok = stall <= TARGET_STALL_MS;
    failed |= !ok;
    std::printf("  %-34s %9.1f ms  reference %9.1f ms  ratio %6.2f  stall %4lld ms (<= %lld) %s\n", step,
                value_ms, reference_ms, reference_ms > 0 ? value_ms / reference_ms : 0.0, (long long)stall,
                (long long)TARGET_STALL_MS, ok ? "ok" : "MISSED");
}

QString page_colour(MainWindow& w)
{
    return bench::eval(*w._map_widget, QStringLiteral("window.skevlin.pointColour(0)")).toString();
}

}  // namespace

int main(int argc, char** argv)
{
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    bench::choose_composition(argc, argv);
    std::size_t rows = 1000000;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--rows")
            rows = QByteArray(argv[i + 1]).toULongLong();
    const QString path = QStringLiteral(SKEVLIN_BENCH_DATA_DIR) + QStringLiteral("/wigle_%1.csv").arg(rows);
    if (!ensure_file(path, rows)) {
        std::printf("cannot generate %s\n", qPrintable(path));
        return 1;
    }

    MainWindow w;
    if (!bench::show_until_map_ready(w, *w._map_widget))
        return 1;
    std::printf("bench_window_analysis: %zu rows\n", rows);

    // Load, then the derived columns.
    StallMeter meter;
    QElapsedTimer t;
    t.start();
    w._load_csv(path);
    wait_until([&] { return w._loader == nullptr; }, 600000);
    const double load_ms = ms_since(t);
    meter.start();
    t.restart();
    wait_until([&] { return w._analysis_bar->isEnabled(); }, 600000);
    const double derived_ms = ms_since(t);
    row("derived columns (ref: load)", derived_ms, load_ms, meter.stop());
    const DeviceTablePtr table = w._selection.table();
    const DerivedColumns derived = derive_columns(*table);

    // The time window stepped across the survey as a drag moves it.
    TimeHistogram* h = w._analysis_bar->_histogram;
    const SightingHistogram& bins = h->histogram();
    const std::int64_t width = (bins.end - bins.start) / 10;
    const int steps = 30;
    FilterState state;
    state.since = bins.start;
    state.until = bins.start + width;
    t.restart();
    const std::size_t direct = filter_rows(*table, derived, state).size();
    const double filter_ms = ms_since(t);
    // As the window runs, and then without its device list following each new point list
    // (the list's refill is the window's, not the analysis's).
    auto drag_across = [&](const char* label) {
        quint64 generation = w._selection.generation();
        int shown = 0;
        double waited_ms = 0;
        meter.start();
        QElapsedTimer drag;
        drag.start();
        for (int k = 0; k < steps; ++k) {
            const std::int64_t from = bins.start + (bins.end - bins.start - width) * k / (steps - 1);
            QElapsedTimer step;
            step.start();
            h->set_window(TimeHistogram::Window{from, from + width});
            // A drag moves on every 100 ms whether the last step has landed or not.
            if (wait_until([&] { return w._selection.generation() != generation; }, 100)) {
                ++shown;
                waited_ms += ms_since(step);
                wait_until([&] { return step.elapsed() >= 100; }, 200);
            }
            generation = w._selection.generation();
        }
        const qint64 drag_stall = meter.stop();
        row(label, shown ? waited_ms / shown : 0, filter_ms, drag_stall);
        const double rate = shown * 1000.0 / ms_since(drag);
        // The pace is one step per 100 ms, so the rate can only come near 10 a second: what
        // tells is whether every step landed within its 100 ms.
        const bool kept_up = shown == steps;
        std::printf("  %d of %d steps landed within their 100 ms (%zu rows in the first window); "
                    "%.1f updates a second at that pace %s\n",
                    shown, steps, direct, rate, kept_up ? "ok" : "MISSED");
        failed |= !kept_up;
        h->set_window(std::nullopt);
    };
    // Dragged as a pointer moves it, a step every 25 ms for three seconds: how many new row
    // lists a second reach the map (a step that lands while the last one is still being
    // filtered waits, and only the latest of those is filtered next).
    auto drag_continuously = [&](const char* label) {
        quint64 generation = w._selection.generation();
        int updates = 0;
        const int moves = 120;
        meter.start();
        QElapsedTimer drag;
        drag.start();
        for (int k = 0; k < moves; ++k) {
            const std::int64_t from = bins.start + (bins.end - bins.start - width) * k / (moves - 1);
            h->set_window(TimeHistogram::Window{from, from + width});
            const qint64 next = 25LL * (k + 1);
            wait_until([&] {
                if (w._selection.generation() != generation) {
                    generation = w._selection.generation();
                    ++updates;
                }
                return drag.elapsed() >= next;
            }, 1000);
        }
        const double seconds = ms_since(drag) / 1000.0;
        const qint64 stall = meter.stop();
        const double rate = updates / seconds;
        std::printf("  %-34s %9.1f updates a second (>= %.0f) over %.1f s, %d moves; stall %4lld ms (<= %lld) %s\n",
                    label, rate, TARGET_UPDATES_PER_SECOND, seconds, moves, (long long)stall,
                    (long long)TARGET_STALL_MS,
                    rate >= TARGET_UPDATES_PER_SECOND && stall <= TARGET_STALL_MS ? "ok" : "MISSED");
        failed |= rate < TARGET_UPDATES_PER_SECOND || stall > TARGET_STALL_MS;
        h->set_window(std::nullopt);
        wait_until([] { return false; }, 500);
    };
    drag_continuously("window dragged, list following");
    drag_across("window step, list following");
    QObject::disconnect(w._map_widget->bridge, &MapBridge::mapBoundsReceived, &w,
                        &MainWindow::_on_map_bounds_for_list);
    drag_across("window step, list detached");
    int reports = 0;
    auto counting = QObject::connect(w._map_widget->bridge, &MapBridge::mapBoundsReceived, [&] { ++reports; });
    wait_until([&] { return bench::eval(*w._map_widget, "window.skevlin.pointCount()").toULongLong() == rows; }, 600000);

    // A colouring change, and as its reference the same points sent again.
    const QString type_colour = page_colour(w);
    meter.start();
    t.restart();
    w._analysis_bar->_colour_by->setCurrentIndex(int(ColourBy::security));
    wait_until([&] { return page_colour(w) != type_colour; }, 600000);
    const double colour_ms = ms_since(t);
    const qint64 colour_stall = meter.stop();
    w._analysis_bar->_colour_by->setCurrentIndex(int(ColourBy::type));
    wait_until([&] { return page_colour(w) == type_colour; }, 600000);
    const int before = reports;
    meter.start();
    t.restart();
    w._map_widget->set_points(w._selection);
    wait_until([&] { return reports > before; }, 600000);
    const double resend_ms = ms_since(t);
    const qint64 resend_stall = meter.stop();
    row("colouring change (ref: resend)", colour_ms, resend_ms, colour_stall);
    std::printf("  %-34s stall %4lld ms\n", "the resend of the reference", (long long)resend_stall);
    QObject::disconnect(counting);

    // The Statistics tab.
    t.restart();
    survey_statistics(*table, derived, nullptr);
    const double statistics_ref = ms_since(t);
    meter.start();
    t.restart();
    w._right_tabs->setCurrentWidget(w._statistics_panel);
    wait_until([&] { return w._statistics_panel->statistics().has_value(); }, 600000);
    row("statistics tab (ref: direct)", ms_since(t), statistics_ref, meter.stop());
    // The panel's own share: showing figures already made.
    const SurveyStatistics figures = *w._statistics_panel->statistics();
    t.restart();
    w._statistics_panel->set_statistics(figures);
    w._statistics_panel->repaint();
    std::printf("  %-34s %9.1f ms  (%zu channels)\n", "statistics panel shows figures", ms_since(t),
                figures.by_channel.size());

    // The tab on show while the rows change: a filter (the middle of the time range), then
    // "Show in view" with the map moved to the middle quarter of the survey's box.
    // Its reference: choosing the rows and counting them on this thread.
    auto statistics_of = [&](const char* label, const std::function<Selection()>& choose,
                             const std::function<void()>& change) {
        t.restart();
        const Selection chosen = choose();
        survey_statistics(*chosen.table(), derived, chosen.rows());
        const double direct_ms = ms_since(t);
        const std::size_t expected = chosen.count();
        meter.start();
        t.restart();
        change();
        wait_until([&] { return w._statistics_panel->statistics() && w._statistics_panel->statistics()->rows == expected; },
                   600000);
        row(label, ms_since(t), direct_ms, meter.stop());
        std::printf("  %-34s %9zu rows\n", "  counted", expected);
    };
    FilterState middle;
    middle.since = bins.start + (bins.end - bins.start) / 4;
    middle.until = bins.end - (bins.end - bins.start) / 4;
    statistics_of("statistics, filter (ref: direct)",
                  [&] { return Selection::of_rows(table, filter_rows(*table, derived, middle)); },
                  [&] { w._apply_state(middle, false); });
    const Selection filtered = w._selection;
    // The view: between the quartiles of the filtered rows' coordinates.
    std::vector<double> lats, lons;
    for (std::size_t k = 0; k < filtered.count(); k += 97) {
        lats.push_back(table->lat(filtered.row(k)));
        lons.push_back(table->lon(filtered.row(k)));
    }
    std::sort(lats.begin(), lats.end());
    std::sort(lons.begin(), lons.end());
    const GeoBox view{lats[lats.size() / 4], lats[lats.size() * 3 / 4], lons[lons.size() / 4], lons[lons.size() * 3 / 4]};
    w._act_view_mode->setChecked(true);
    statistics_of("statistics, in view (ref: direct)", [&] { return filtered.within(view); }, [&] {
        emit w._map_widget->bridge->mapBoundsReceived(view.south, view.north, view.west, view.east);
    });
    return failed ? 1 : 0;
}
