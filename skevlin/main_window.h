// The program's only top-level window and the owner of the window state.
#pragma once

#include "skevlin/background_work.h"
#include "skevlin/config.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/device_table.h"
#include "skevlin/kml_writer.h"   // PlacemarkColours
#include "skevlin/point_colours.h"
#include "skevlin/selection.h"
#include "skevlin/survey_merge.h"
#include "skevlin/survey_view.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <unordered_map>
#include <vector>

class QAction;
class QComboBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QMenu;
class QProgressBar;
class QPushButton;
class QShortcut;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QToolBar;
class QVBoxLayout;

namespace skevlin {

class AnalysisBar;
struct AnalysisColumns;
struct DerivedColumns;
struct CoverageLayer;
class DetailPanel;
class DeviceListPanel;
class FilesPanel;
class FilterBar;
class HistoryPanel;
class LoaderThread;
class MapWidget;
class StatisticsPanel;
struct SurveyStatistics;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // Window state.
    AppConfig _config;
    // The loaded table and the rows the filter lets through (every row when no filter is
    // active); no table before the first load and after Clear.
    Selection _selection;
    std::optional<ColumnMap> _column_map;
    std::optional<QString> _current_path;
    LoaderThread* _loader = nullptr;

    // Widgets and actions.
    FilterBar* _filter_bar = nullptr;
    MapWidget* _map_widget = nullptr;
    DetailPanel* _detail_panel = nullptr;
    DeviceListPanel* _device_list_panel = nullptr;
    HistoryPanel* _history_panel = nullptr;
    QTabWidget* _right_tabs = nullptr;
    QSplitter* _splitter = nullptr;
    QProgressBar* _progress = nullptr;
    QStatusBar* _status = nullptr;
    QMenu* _recent_menu = nullptr;
    QAction* _act_import = nullptr;
    QAction* _act_export = nullptr;
    QAction* _act_fit_to_data = nullptr;
    QAction* _act_view_mode = nullptr;
    QAction* _act_clear = nullptr;
    QAction* _act_settings = nullptr;
    QAction* _act_help = nullptr;
    QPushButton* _cancel_load_button = nullptr;   // in the status bar while a long load runs
    QShortcut* _cancel_load_shortcut = nullptr;   // Esc, while the button shows

    static QString ready_message();

    // Plotting, filtering, view mode and the in-view list.
    void _apply_filter(bool fit_bounds = true);
    std::vector<std::size_t> _compute_filtered_iloc(const FilterState& state) const;
    void _update_device_summary();
    void _seed_device_list_from_data();
    void _request_map_bounds_for_list();
    // Fills the list with the places in `box` (all of them without one): at once for small
    // selections and where a box around every place is known, on a worker otherwise.
    void _fill_device_list(const std::optional<GeoBox>& box);
    BackgroundTask<DeviceList> _list_task;
    KnownPlaces _known_places;

    // Import, recent files, clearing.
    void _load_csv(const QString& path);
    void _add_to_recent(const QString& path);
    void _rebuild_recent_menu();

    // Selection.
    void _add_to_history(std::size_t iloc, const DeviceRow& row);

    // Export: writes the selection's rows with the column map captured alongside it.
    bool _export_to_path(const Selection& selection, const ColumnMap& column_map,
                         const QString& path, QString* error);
    // A large export, written on a worker while a progress dialog can cancel it; returns at once.
    void _export_in_background(const Selection& selection, const ColumnMap& column_map, const QString& path);
    BackgroundTask<QString> _export_task;

    static QString help_text();
    static QString format_count(long long n);

protected:
    // The file dialogs, one place each (tests answer them without a dialog).
    virtual QString _ask_import_path(const QString& start_dir);
    virtual QString _ask_export_path();
    // Which of several points at one position the user means (places of the selection); nothing
    // when the choice is cancelled.
    virtual std::optional<std::size_t> _ask_stacked_choice(const std::vector<std::size_t>& places);

    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _setup_ui();
    void _setup_toolbar();
    void _setup_file_menu();
    void _setup_statusbar();
    void _connect_map_bridge();
    bool _has_data() const { return _selection.total() > 0; }
    std::optional<std::size_t> _row_at_point(int point_index) const;
    void _finish_export(const Selection& selection, const ColumnMap& column_map, double south,
                        double north, double west, double east);
    // The export of the rows in view, once found.
    void _export_inside(const Selection& inside, const ColumnMap& column_map);
    BackgroundTask<Selection> _export_within_task;
    void _report_export_failure(const QString& error);
    void _discard_loader();
    void _offer_load_cancel(bool offer);

public:
    // Handlers, open to tests.
    void _on_filter_apply(const FilterState& state);
    void _on_import_csv();
    void _on_export();
    void _on_fit_to_data();
    void _on_toggle_view_mode();
    void _on_clear();
    void _on_settings();
    void _on_help();
    void _on_point_clicked(int index);
    void _on_point_hovered(int index, const QVariantMap& data);
    void _on_map_bounds_for_list(double south, double north, double west, double east);
    void _on_in_view_count(int shown, int total);
    void _on_device_list_selection(double lat, double lon, int iloc, int point_index);
    void _on_history_selection(double lat, double lon, int iloc);
    void _on_loader_progress(int current, int total);
    void _on_loader_finished(DeviceTablePtr table, const ColumnMap& column_map);
    void _on_loader_error(const QString& message);
    // Abandons a running load; the data on show stays.
    void _on_cancel_load();

    // A load that runs longer than this offers Cancel (tests shorten it).
    int _cancel_offered_after_ms = 500;
    quint64 _load_serial = 0;   // tells the running load's signals from an abandoned one's

    // Tells history entries of the loaded table from those recorded against an earlier one.
    quint64 _table_generation = 0;

    // Several surveys and the devices view (main_window_surveys.cpp).
    std::shared_ptr<const MergedSurveys> _surveys;   // the loaded files; null when none
    std::shared_ptr<const DeviceView> _devices;      // of _surveys, once made
    FilterState _filter_state;                       // the last one applied
    QStringList _pending_adds;                       // files still to add, in order
    bool _loader_adds = false;                       // the running load is added, not opened
    bool _merging = false;
    bool _devices_mode = false;
    BackgroundTask<MergeOutcome> _merge_task;
    BackgroundTask<std::shared_ptr<const DeviceView>> _device_task;
    QAction* _act_add = nullptr;
    QComboBox* _show_combo = nullptr;
    FilesPanel* _files_panel = nullptr;

    void _setup_show_choice(QToolBar* toolbar);
    void _setup_add_action(QMenu* file_menu);
    void _connect_surveys();
    QString _import_start_dir() const;
    void _on_add_csv();
    void _add_csvs(const QStringList& paths);
    void _start_next_add();
    void _take_opened_survey(const QString& path, const ColumnMap& column_map, std::size_t windows1252,
                             std::size_t without_position);
    void _on_added_loaded(DeviceTablePtr table, const ColumnMap& column_map);
    void _on_merged(const std::shared_ptr<const MergedSurveys>& base, MergeOutcome outcome,
                    const QString& name);
    void _set_surveys(std::shared_ptr<const MergedSurveys> surveys);
    void _clear_surveys();
    void _start_device_view();
    void _on_device_view(std::shared_ptr<const DeviceView> view);
    // Filters the table on show again; `reseed` also refills the list and clears the details
    // once the rows are in.
    void _refilter(bool fit_bounds, bool reseed = false);
    bool _reseed_after_filter = false;
    void _show_refiltered();
    void _on_show_mode(int index);
    void _on_file_shown(int file, bool shown);
    void _on_estimate_setting();
    QString _surveys_note() const;
    // In the devices view: the sightings of the device at `row` in the details and on the map.
    void _show_device_of_row(std::size_t row);
    // A click on points stacked at one position: the one chosen among them (the click itself
    // when alone); nothing when no choice was made.
    std::optional<int> _choose_in_stack(int clicked);

    // History entries by their tags: what each showed and the sighting it stands for.
    struct HistoryRecord {
        quint64 generation = 0;   // of the table it was recorded against
        DeviceRow shown;
        ColumnMap column_map;
        QString file;             // resolved path; empty when unknown
        DeviceRow sighting;       // a row of that file, to be found again
    };
    std::unordered_map<quint64, HistoryRecord> _history_records;
    quint64 _history_tags = 0;
    quint64 _record_history(std::size_t iloc, const DeviceRow& row);
    std::optional<std::size_t> _history_row(quint64 tag, int iloc) const;
    void _show_recorded_history(quint64 tag);
    // Analysis (main_window_analysis.cpp): the table's derived columns, made on a worker once
    // per load; the filter in force; the map's colouring and the Statistics tab.
    AnalysisBar* _analysis_bar = nullptr;
    StatisticsPanel* _statistics_panel = nullptr;
    std::shared_ptr<const AnalysisColumns> _analysis;
    std::optional<GeoBox> _view_box;
    bool _statistics_stale = true;
    BackgroundTask<std::shared_ptr<const AnalysisColumns>> _derive_task;
    BackgroundTask<Selection> _filter_task;
    bool _filter_running = false;   // a filter task's work has not yet ended
    std::optional<std::pair<FilterState, bool>> _pending_filter;   // the state and fit to apply next
    BackgroundTask<std::shared_ptr<const SurveyStatistics>> _statistics_task;
    BackgroundTask<PointColours> _colour_task;
    BackgroundTask<std::shared_ptr<const CoverageLayer>> _coverage_task;
    std::vector<LegendEntry> _coverage_legend;
    // Tables from this many rows on are filtered on a worker.
    static constexpr std::size_t FILTER_ON_WORKER_FROM = 100000;

    void _setup_analysis(QVBoxLayout* layout);
    void _on_filter_bar_apply(FilterState state);
    void _on_analysis_changed();
    void _apply_state(const FilterState& state, bool fit_bounds);
    void _show_selection(Selection selection, bool fit_bounds);
    void _on_table_loaded();
    void _derive_analysis();
    DeviceTablePtr _shown_table() const;
    std::shared_ptr<const DerivedColumns> _derived_of(const DeviceTablePtr& table) const;
    void _on_analysis_cleared();
    void _refresh_colours();
    // The styles a KML export follows: the colouring chosen for the map, where KML has it.
    PlacemarkColours _placemark_colours() const;
    void _refresh_statistics();
    void _refresh_coverage();
    void _show_legend();
};

}  // namespace skevlin
