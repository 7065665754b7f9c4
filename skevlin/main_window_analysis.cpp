// The window's analysis wiring: derived columns made once per load on a worker, the filter
// run on a worker for large tables, the map's colouring and the Statistics tab.
#include "skevlin/main_window.h"

#include "skevlin/analysis_bar.h"
#include "skevlin/coverage_payload.h"
#include "skevlin/derived_columns.h"
#include "skevlin/detail_panel.h"
#include "skevlin/files_panel.h"
#include "skevlin/survey_files_model.h"
#include "skevlin/filter_bar.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"
#include "skevlin/point_colours.h"
#include "skevlin/sighting_histogram.h"
#include "skevlin/statistics_panel.h"
#include "skevlin/survey_statistics.h"

#include <QAction>
#include <QWebEngineView>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace skevlin {

// Derives columns from the shown table once on a worker, then feeds them to the filter, the point
// colours, the statistics and the coverage layer. A filter choice goes through _apply_state, which
// makes a Selection, and _show_selection, which stores it and refreshes what depends on it. The
// analysis is tied to its table by pointer, so _derived_of gives null until the columns of that
// very table are ready. The refresh methods run both after a new selection and when the analysis
// arrives; they cancel their own earlier task first and hand copies to the worker, so no worker
// reads the window's members.
struct AnalysisColumns {
    DeviceTablePtr table;   // the one they were made of
    std::shared_ptr<const DerivedColumns> derived;
    SightingHistogram histogram;
    bool has_wifi = false;
    std::optional<std::pair<float, float>> signal;
};

namespace {

constexpr std::size_t HISTOGRAM_BINS = 160;

std::shared_ptr<const AnalysisColumns> analyse(const DeviceTablePtr& table)
{
    auto a = std::make_shared<AnalysisColumns>();
    a->table = table;
    auto derived = std::make_shared<DerivedColumns>(derive_columns(table));
    a->histogram = sighting_histogram(derived->first_seen, HISTOGRAM_BINS);
    // On a table without rows both iterators are the end, so the answer is false.
    a->has_wifi = std::find(derived->type.begin(), derived->type.end(), TypeCode::wifi) != derived->type.end();
    a->signal = signal_range(*derived);
    // Moved last, because the lines above still read the columns through this pointer.
    a->derived = std::move(derived);
    return a;
}

}  // namespace

void MainWindow::_setup_analysis(QVBoxLayout* layout)
{
    _analysis_bar = new AnalysisBar(layout->parentWidget());
    _analysis_bar->setEnabled(false);
    // The filter bar must be in the layout by now: indexOf gives -1 for a missing widget, which
    // would put this bar at index 0, the top.
    layout->insertWidget(layout->indexOf(_filter_bar) + 1, _analysis_bar);
    connect(_analysis_bar, &AnalysisBar::changed, this, &MainWindow::_on_analysis_changed);
    connect(_analysis_bar, &AnalysisBar::colour_by_changed, this, &MainWindow::_refresh_colours);
    connect(_analysis_bar, &AnalysisBar::coverage_changed, this, &MainWindow::_refresh_coverage);
    connect(_filter_bar, &FilterBar::cleared, _analysis_bar, &AnalysisBar::reset);

    _statistics_panel = new StatisticsPanel(_right_tabs);
    _right_tabs->addTab(_statistics_panel, tr("Statistics"));
    // Results that changed while the tab was hidden left the stale flag up, and the switch catches
    // up here. The signal comes for other tabs too, but _refresh_statistics checks which one is
    // current and leaves the flag up for them.
    connect(_right_tabs, &QTabWidget::currentChanged, this, [this] {
        if (_statistics_stale)
            _refresh_statistics();
    });
    connect(_map_widget->bridge, &MapBridge::mapBoundsReceived, this,
            [this](double south, double north, double west, double east) {
                // A NaN edge means the page gave no usable view. The last good box stays, so
                // coverage and statistics are not lost over one bad answer.
                if (std::isnan(south) || std::isnan(north) || std::isnan(west) || std::isnan(east))
                    return;
                _view_box = GeoBox{south, north, west, east};
                _refresh_coverage();
                if (_act_view_mode->isChecked())
                    _refresh_statistics();
            });
}

void MainWindow::_on_filter_bar_apply(FilterState state)
{
    // The filter bar's state lacks the analysis bar's choices, so they are filled in before it is
    // applied. _on_analysis_changed goes the other way round: it starts from the state last
    // applied, so text typed in the filter bar but not applied stays out.
    _analysis_bar->fill(state);
    _on_filter_apply(state);
}

void MainWindow::_on_analysis_changed()
{
    FilterState state = _filter_state;
    _analysis_bar->fill(state);
    _apply_state(state, false);
}

// The table on show: a row per device or per sighting, of every loaded file.
DeviceTablePtr MainWindow::_shown_table() const
{
    // Devices mode may be on before the device view is built. Until then the sightings stay on
    // show, and callers must test both conditions as this does.
    if (_devices_mode && _devices)
        return _devices->table;
    return _surveys ? _surveys->table : _selection.table();
}

// The derived columns of `table`, when they are made already.
std::shared_ptr<const DerivedColumns> MainWindow::_derived_of(const DeviceTablePtr& table) const
{
    // Compared by pointer, not content. Null is an ordinary answer while the worker still derives,
    // and the callers pass it on as "not ready".
    return _analysis && _analysis->table == table ? _analysis->derived : nullptr;
}

void MainWindow::_apply_state(const FilterState& state, bool fit_bounds)
{
    if (!_has_data())
        return;
    _filter_state = state;
    // This choice is newer than one still waiting, so the waiting one is dropped whichever path is
    // taken below.
    _pending_filter.reset();
    const DeviceTablePtr table = _shown_table();
    const bool devices = _devices_mode && _devices;
    std::shared_ptr<const DerivedColumns> derived = _derived_of(table);
    // Hidden files and the filter together; the row-to-file column lives as long as its owner.
    const std::vector<bool> shown = _files_panel->_model->shown();
    // With no filter and no hidden file the selection is made at once, even for a table above the
    // worker limit. An empty list of files counts as nothing hidden.
    const bool every_row = !filter_is_active(state) && std::all_of(shown.begin(), shown.end(), [](bool s) { return s; });
    // Captured by value, since this may run on a worker after the window has moved on to other
    // surveys. The table and derived pointers keep alive what the call reads.
    auto rows_of = [table, derived, state, shown,
                    owner = devices ? std::shared_ptr<const void>(_devices) : std::shared_ptr<const void>(_surveys),
                    source = devices ? &_devices->source : _surveys ? &_surveys->source : nullptr] {
        static const ColumnVector<std::uint16_t> none;
        return shown_selection(table, state, source ? *source : none, shown, derived.get());
    };
    if (table->row_count() < FILTER_ON_WORKER_FROM || every_row) {
        // An older run must not put its rows over the ones shown next. _filter_running is left as
        // it is: the run's own ended handler lowers it.
        _filter_task.cancel();
        _show_selection(rows_of(), fit_bounds);
        return;
    }
    // A filter does not stop part way: while one runs, its rows still show (a step on the
    // way) and only the latest choice waits for it, so a dragged time window never piles up
    // work the cores cannot finish.
    if (_filter_running) {
        _pending_filter = std::pair{state, fit_bounds};
        return;
    }
    _filter_running = true;
    _filter_task = run_in_background<Selection>(
        this, [rows_of](WorkControl&) { return rows_of(); },
        {.result = [this, table, fit_bounds](Selection selection) {
             // The user may have switched between sightings and devices while this ran. Rows of
             // the other table are dropped.
             if (table == _shown_table())
                 _show_selection(std::move(selection), fit_bounds);
         },
         .ended = [this] {
             _filter_running = false;
             // Emptied before the call, because _apply_state resets the pending choice and may set
             // it again. If A runs while B and then C are chosen, C overwrites B, and C alone
             // starts here once A has ended.
             if (auto next = std::exchange(_pending_filter, std::nullopt))
                 _apply_state(next->first, next->second);
         }});
}

void MainWindow::_show_selection(Selection selection, bool fit_bounds)
{
    // Must be read before the move below, after which both sides would be the same table.
    const bool new_table = selection.table() != _selection.table();
    _selection = std::move(selection);
    if (new_table) {   // the devices view or a merge: the derived columns follow the table
        // History entries carry this number. Once it changes, their row numbers no longer hold and
        // _history_row looks for the sighting by its content.
        ++_table_generation;
        _derive_analysis();
    }
    // Read and lowered in one step, so the request made by _refilter is served by one selection.
    // _show_refiltered seeds the list itself, which is why the seeding below is skipped then.
    const bool reseed = std::exchange(_reseed_after_filter, false);
    // The fitted view holds every place, so the list needs no bounds from the page; it goes
    // first, ahead of the colours, statistics and coverage on the cores.
    if (fit_bounds && !reseed)
        _seed_device_list_from_data();
    _apply_filter(fit_bounds);
    _update_device_summary();
    _refresh_colours();
    _refresh_statistics();
    _refresh_coverage();
    if (reseed)
        _show_refiltered();
}

void MainWindow::_on_table_loaded()
{
    _filter_task.cancel();
    _pending_filter.reset();
    _filter_state = FilterState();
    _analysis_bar->reset();
    _statistics_panel->clear();
    // Reads the table from _selection, so the loaded table must already be there when this method
    // is called.
    _derive_analysis();
}

void MainWindow::_derive_analysis()
{
    _colour_task.cancel();
    _derive_task.cancel();
    _statistics_task.cancel();
    // Dropped before the refreshes below: without an analysis they fall back to colouring by type
    // and take the coverage away, instead of using columns of the previous table.
    _analysis.reset();
    _analysis_bar->setEnabled(false);
    _statistics_stale = true;
    _refresh_colours();
    _refresh_coverage();
    const DeviceTablePtr table = _selection.table();
    if (!table)
        return;
    _derive_task = run_in_background<std::shared_ptr<const AnalysisColumns>>(
        this, [table](WorkControl&) { return analyse(table); },
        {.result = [this, table](std::shared_ptr<const AnalysisColumns> analysis) {
            // The selection can change tables while the worker runs; columns of another table
            // would be indexed with the wrong rows.
            if (table != _selection.table())
                return;
            _analysis = std::move(analysis);
            // The bar gets its histogram before it is enabled, and the three refreshes follow
            // because they had no analysis to work with until now.
            _analysis_bar->set_survey(_analysis->has_wifi, _analysis->histogram);
            _analysis_bar->setEnabled(true);
            _refresh_colours();
            _refresh_statistics();
            _refresh_coverage();
        }});
}

void MainWindow::_on_analysis_cleared()
{
    _colour_task.cancel();
    _derive_task.cancel();
    _filter_task.cancel();
    _pending_filter.reset();
    _statistics_task.cancel();
    _analysis.reset();
    _filter_state = FilterState();
    _view_box.reset();
    _analysis_bar->reset();
    _analysis_bar->set_survey(false, {});
    _analysis_bar->setEnabled(false);
    _statistics_panel->clear();
    _refresh_colours();
    // Also cancels a coverage task still running, which is not in the list of cancels above. With
    // the analysis gone it clears the layer and its legend.
    _refresh_coverage();
}

PlacemarkColours MainWindow::_placemark_colours() const
{
    // Colourings other than security are exported by type.
    return _analysis_bar->colour_by() == ColourBy::security ? PlacemarkColours::security : PlacemarkColours::type;
}

void MainWindow::_refresh_colours()
{
    _colour_task.cancel();
    const ColourBy by = _analysis ? _analysis_bar->colour_by() : ColourBy::type;
    _show_legend();
    if (!_analysis || !_selection.table() || by == ColourBy::type) {
        _map_widget->set_point_colours({}, {});
        return;
    }
    // Codes and palette come from the same result and are sent together, so a code is never read
    // against the palette of another colouring.
    auto show = [this](const PointColours& colours) {
        QStringList palette;
        for (const LegendEntry& e : colours.legend)
            palette << e.color;
        _map_widget->set_point_colours(colours.codes, palette);
    };
    auto codes_of = [selection = _selection, analysis = _analysis, by] {
        return point_colours(selection, *analysis->derived, by, analysis->signal);
    };
    if (_selection.count() < FILTER_ON_WORKER_FROM) {
        show(codes_of());
        return;
    }
    // Cancelled by the next list or colouring: codes of another list never reach the page.
    _colour_task = run_in_background<PointColours>(
        this, [codes_of](WorkControl&) { return codes_of(); }, {.result = show});
}

void MainWindow::_refresh_statistics()
{
    // A count still running belongs to an older selection or view, so its result must not arrive
    // after the new one.
    _statistics_task.cancel();
    // Counted only while the tab is on show; a switch to it counts afresh.
    _statistics_stale = true;
    if (!_analysis || !_selection.table() || _right_tabs->currentWidget() != _statistics_panel)
        return;
    _statistics_stale = false;
    const Selection selection = _selection;
    // In view mode before the page has reported bounds the box is empty, and the whole selection
    // is counted.
    const std::optional<GeoBox> box = _act_view_mode->isChecked() ? _view_box : std::nullopt;
    _statistics_task = run_in_background<std::shared_ptr<const SurveyStatistics>>(
        this,
        [selection, box, derived = _analysis->derived](WorkControl&) {
            const Selection rows = box ? selection.within(*box) : selection;
            return std::make_shared<const SurveyStatistics>(
                survey_statistics(*rows.table(), *derived, rows.rows()));
        },
        {.result = [this](std::shared_ptr<const SurveyStatistics> statistics) {
            _statistics_panel->set_statistics(*statistics);
        }});
}

void MainWindow::_show_legend()
{
    const bool analysed = _analysis != nullptr;
    std::vector<LegendEntry> legend = colour_legend(analysed ? _analysis_bar->colour_by() : ColourBy::type,
                                                    analysed ? _analysis->signal : std::nullopt);
    if (!_coverage_legend.empty()) {
        // An entry with an empty colour serves as the heading between the point colours and the
        // coverage colours.
        legend.push_back({tr("Coverage:"), QString()});
        legend.insert(legend.end(), _coverage_legend.begin(), _coverage_legend.end());
    }
    _detail_panel->set_legend(legend);
}

void MainWindow::_refresh_coverage()
{
    _coverage_task.cancel();
    const std::optional<CoverageMeasure> measure = _analysis ? _analysis_bar->coverage() : std::nullopt;
    const std::optional<double> zoom =
        _view_box ? view_zoom(_map_widget->view()->width(), _view_box->west, _view_box->east) : std::nullopt;
    if (!measure || !_selection.table() || !zoom) {
        // The legend is redrawn only if it had coverage entries to lose.
        if (!_coverage_legend.empty()) {
            _coverage_legend.clear();
            _show_legend();
        }
        _map_widget->set_coverage({});
        return;
    }
    const CoverageView view{*zoom, *_view_box, 8};
    _coverage_task = run_in_background<std::shared_ptr<const CoverageLayer>>(
        this,
        [selection = _selection, analysis = _analysis, view, measure = *measure](WorkControl&) {
            const CoverageCells cells =
                coverage_cells(*selection.table(), *analysis->derived, selection.rows(), view, measure);
            return std::make_shared<const CoverageLayer>(coverage_layer(cells, measure, view.zoom, analysis->signal));
        },
        {.result = [this](std::shared_ptr<const CoverageLayer> layer) {
            // Stored first, because _show_legend reads it to build the combined legend.
            _coverage_legend = layer->legend;
            _show_legend();
            _map_widget->set_coverage(layer->payload);
        }});
}

}  // namespace skevlin
