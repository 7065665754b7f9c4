// The main window's several surveys: adding files to the loaded ones, the Files tab, and the
// choice of showing sightings or devices.
#include "skevlin/main_window.h"

#include "skevlin/derived_columns.h"
#include "skevlin/detail_panel.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/files_panel.h"
#include "skevlin/loader_thread.h"
#include "skevlin/map_widget.h"
#include "skevlin/plain_text.h"
#include "skevlin/settings_dialog.h"
#include "skevlin/sighting_time.h"
#include "skevlin/survey_files_model.h"

#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QCoreApplication>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cmath>

namespace skevlin {

// Keeps several survey files as one merged set and shows it as sightings or as devices. Added
// paths wait in _pending_adds; _start_next_add lets one through at a time to load and then merge
// on a worker. A merge builds a new set rather than changing the old one, and _set_surveys swaps
// it in, drops the device view made from the old set and filters again. Workers hold the set they
// began with, and their results count only while _surveys is still that set. History entries
// remember their sighting and file, so they can be found again after such a swap.
Q_DECLARE_LOGGING_CATEGORY(lcMainWindow)

namespace {

// The files merged so far, made ready for one more: a table opened alone has no per-row file
// list and its file was not read for a hash while it loaded.
MergeOutcome merge_added(const MergedSurveys& base, LoadedSurvey added)
{
    // A file opened alone has an empty source list. With 1000 rows the sizes are 0 and 1000, so
    // the list is filled below with 1000 zeros, which all point to files[0].
    const bool needs_sources = base.source.size() != base.table->row_count();
    const bool needs_hashes = std::any_of(base.files.begin(), base.files.end(),
                                          [](const SurveyFile& f) { return f.content_hash.isEmpty(); });
    if (!needs_sources && !needs_hashes)
        return add_survey(base, added);
    // The base is const and still on show in the window, so the missing parts are added to a copy.
    MergedSurveys ready = base;
    if (needs_sources)
        ready.source.assign(base.table->row_count(), 0);
    // Opens the files again by their stored path, which is why this belongs on the worker. Files
    // that already have a hash are not read again.
    for (SurveyFile& f : ready.files)
        if (f.content_hash.isEmpty())
            f.content_hash = identify_survey_file(f.path).content_hash;
    return add_survey(ready, added);
}

QString resolved_path(const QString& path)
{
    // canonicalFilePath is empty for a file that does not exist; the absolute path then stands in,
    // so the result is still usable as the file's identity in history records.
    const QFileInfo info(path);
    return info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
}

}  // namespace

void MainWindow::_setup_show_choice(QToolBar* toolbar)
{
    toolbar->addSeparator();
    toolbar->addWidget(new QLabel(tr("Show:"), toolbar));
    _show_combo = new QComboBox(toolbar);
    // The order matters: _on_show_mode takes index 1 for devices. The signal is connected after
    // the items are added, because adding the first item to an empty combo box already changes its
    // index from -1 to 0.
    _show_combo->addItem(tr("Sightings"));
    _show_combo->addItem(tr("Devices"));
    _show_combo->setToolTip(tr("Every row of the files, or one point per device at its estimated position"));
    toolbar->addWidget(_show_combo);
    connect(_show_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_on_show_mode);
}

void MainWindow::_setup_add_action(QMenu* file_menu)
{
    _act_add = new QAction(tr("Add CSV\u2026"), this);
    _act_add->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    _act_add->setStatusTip(tr("Add a survey to the loaded ones"));
    connect(_act_add, &QAction::triggered, this, &MainWindow::_on_add_csv);
    file_menu->addSeparator();
    file_menu->addAction(_act_add);
}

void MainWindow::_connect_surveys()
{
    connect(_files_panel->_model, &SurveyFilesModel::shownChanged, this, &MainWindow::_on_file_shown);
}

QString MainWindow::_import_start_dir() const
{
    // A packaged program starts in its own folder. Otherwise the folder of the most recent file is
    // used while that file exists, and an empty string leaves the start to the dialog.
    if (MapWidget::locate_map_folder(QCoreApplication::applicationDirPath()).packaged)
        return QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    const QStringList recent = config_text_list(_config, "recent_files");
    if (!recent.isEmpty() && QFileInfo::exists(recent.first()))
        return QFileInfo(recent.first()).canonicalPath();
    return {};
}

void MainWindow::_on_add_csv()
{
    const QString path = _ask_import_path(_import_start_dir());
    if (!path.isEmpty())
        _add_csvs({path});
}

void MainWindow::_add_csvs(const QStringList& paths)
{
    _pending_adds += paths;
    _start_next_add();
}

// One file at a time: loading, then merging on a worker; the next starts when both are done.
void MainWindow::_start_next_add()
{
    // Safe to call at any time: while a load or a merge is under way it does nothing, and the end
    // of that work calls it again.
    if (_loader || _merging || _pending_adds.isEmpty())
        return;
    const QString path = _pending_adds.takeFirst();
    // Noted before the load begins, since it describes what was there when this file's turn came.
    const bool adds = bool(_surveys);   // with nothing loaded the first file is opened
    _load_csv(path);
    // Set only if a loader was really started. _clear_surveys uses the flag to tell a load meant
    // for adding from a plain import.
    _loader_adds = adds && _loader;
}

// A file opened on its own, as Import CSV does it: the only survey.
void MainWindow::_take_opened_survey(const QString& path, const ColumnMap& column_map,
                                     std::size_t windows1252, std::size_t without_position)
{
    auto surveys = std::make_shared<MergedSurveys>();
    // The opened file must already be the current selection, because its table and row count are
    // taken from there. The source list and the content hash stay empty; merge_added supplies both
    // if another file is added.
    surveys->table = _selection.table();
    surveys->column_map = column_map;
    SurveyFile file;
    file.path = resolved_path(path);
    file.rows = _selection.total();
    file.windows1252 = windows1252;
    file.without_position = without_position;
    surveys->files = {file};
    _surveys = std::move(surveys);
    _filter_state = FilterState();
    _files_panel->_model->set_files(_surveys->files);
    // The old device view belongs to the previous file. A new one is started only in devices mode.
    _devices.reset();
    _start_device_view();
}

void MainWindow::_on_added_loaded(DeviceTablePtr table, const ColumnMap& column_map)
{
    _loader_adds = false;
    _act_import->setEnabled(true);
    // The path and the counts are read from the loader before it is deleted, and the wait lets its
    // thread finish, since a running thread object must not be destroyed.
    const QString path = _loader->path();
    _loader->wait();
    const std::size_t windows1252 = _loader->windows1252().count;
    const std::size_t without_position = _loader->without_position();
    delete _loader;
    _loader = nullptr;
    if (!_surveys) {   // cleared meanwhile
        _progress->hide();
        _start_next_add();
        return;
    }
    const QString name = QFileInfo(path).fileName();
    _status->showMessage(tr("Adding %1\u2026").arg(name));
    // A range of 0 to 0 makes the bar a busy indicator, as the merge reports no steps.
    _progress->setRange(0, 0);
    _merging = true;
    const std::shared_ptr<const MergedSurveys> base = _surveys;
    LoadedSurvey added{std::move(table), column_map, SurveyFile()};
    _merge_task = run_in_background<MergeOutcome>(
        this,
        [base, added = std::move(added), path, windows1252, without_position](WorkControl&) mutable {
            // Comes first because it replaces the whole record; the two counts from the loader
            // would be lost if they were set before it.
            added.file = identify_survey_file(path);
            added.file.windows1252 = windows1252;
            added.file.without_position = without_position;
            return merge_added(*base, std::move(added));
        },
        {.result = [this, base, name](MergeOutcome outcome) { _on_merged(base, std::move(outcome), name); },
         .ended = [this] {
             // Lowered before _start_next_add, which returns at once while it is up. The progress
             // bar stays if another load has begun in the meantime, because that load is using it.
             _merging = false;
             if (!_loader)
                 _progress->hide();
             _start_next_add();
         }});
}

void MainWindow::_on_merged(const std::shared_ptr<const MergedSurveys>& base, MergeOutcome outcome,
                            const QString& name)
{
    // The merge was built on base. Taking it after the set has changed would bring back files the
    // user has closed, so the pointers must match.
    if (_surveys != base || outcome.cancelled)   // another file opened, or Clear, meanwhile
        return;
    if (!outcome.error.isEmpty()) {
        show_plain_message(this, QMessageBox::Warning, QStringLiteral("Import Error"), outcome.error);
        _status->showMessage(QStringLiteral("Import failed."));
        return;
    }
    if (outcome.already_loaded) {
        _status->showMessage(tr("%1 is already loaded; nothing added.").arg(name));
        return;
    }
    qCInfo(lcMainWindow).noquote() << QStringLiteral("Added %1: %2 rows, %3 duplicates skipped")
                                          .arg(name)
                                          .arg(outcome.merged.files.back().rows)
                                          .arg(outcome.duplicates);
    _set_surveys(std::make_shared<const MergedSurveys>(std::move(outcome.merged)));
}

void MainWindow::_set_surveys(std::shared_ptr<const MergedSurveys> surveys)
{
    // Read before set_files replaces the list, so files hidden by the user stay hidden after the
    // merge.
    std::vector<bool> shown = _files_panel->_model->shown();
    _surveys = std::move(surveys);
    _column_map = _surveys->column_map;
    _files_panel->_model->set_files(_surveys->files, std::move(shown));
    // Must go before the refilter: with no device view _shown_table gives the merged sightings. In
    // devices mode those are shown until the new view arrives and _on_device_view filters again.
    _devices.reset();
    _start_device_view();
    _refilter(true, true);
}

void MainWindow::_clear_surveys()
{
    // Emptied first, so the end of a cancelled merge finds nothing to start.
    _pending_adds.clear();
    if (_loader_adds) {
        _discard_loader();
        _loader_adds = false;
        _act_import->setEnabled(true);
        _progress->hide();
    }
    _merge_task.cancel();
    _device_task.cancel();
    // Besides freeing the set, this makes a merge or device result that still arrives fail its
    // comparison with _surveys.
    _surveys.reset();
    _devices.reset();
    _map_widget->clear_trail();
    _filter_state = FilterState();
    _files_panel->_model->clear();
}

// Only while devices are shown: the devices' table is a copy of a row per device, memory a
// sightings-only session never needs.
void MainWindow::_start_device_view()
{
    _device_task.cancel();
    if (!_surveys || !_devices_mode)
        return;
    const std::shared_ptr<const MergedSurveys> surveys = _surveys;
    // The settings are read here, on the window's thread, and the worker gets the value.
    const PositionEstimate estimate = configured_estimate(_config);
    // The filters' times of the same table, when derived already, spare the index reading them.
    std::shared_ptr<const DerivedColumns> derived = _derived_of(surveys->table);
    _device_task = run_in_background<std::shared_ptr<const DeviceView>>(
        this,
        [surveys, estimate, derived](WorkControl&) {
            return make_device_view(surveys->table, surveys->source, estimate, nullptr,
                                    derived ? &derived->first_seen : nullptr);
        },
        {.result = [this, surveys](std::shared_ptr<const DeviceView> view) {
            // A view of an older set is dropped, and so is a null one.
            if (surveys == _surveys && view)
                _on_device_view(std::move(view));
        }});
}

void MainWindow::_on_device_view(std::shared_ptr<const DeviceView> view)
{
    // Kept even if the user has gone back to sightings meanwhile, so the next switch to devices
    // can show it without building it again.
    _devices = std::move(view);
    if (!_devices_mode)
        return;
    _refilter(false, true);
}

// The selection anew from the loaded files: the shown files' rows, or devices, that pass the
// last filter applied.
void MainWindow::_refilter(bool fit_bounds, bool reseed)
{
    if (!_surveys)
        return;
    // Once asked for, a reseed stays asked for until a selection is shown. The filter may still be
    // waiting for a worker, and a later call without reseed must not cancel the request.
    _reseed_after_filter = _reseed_after_filter || reseed;
    _apply_state(_filter_state, fit_bounds);
}

// The list and the details follow a selection of other rows.
void MainWindow::_show_refiltered()
{
    // The old details and trail may belong to a row that is gone. The list is filled from the data
    // at once, and the page is asked for its bounds 400 ms later.
    _detail_panel->clear();
    _map_widget->clear_trail();
    _update_device_summary();
    _seed_device_list_from_data();
    QTimer::singleShot(400, this, &MainWindow::_request_map_bounds_for_list);
}

void MainWindow::_on_show_mode(int index)
{
    _devices_mode = index == 1;
    if (!_surveys)
        return;
    if (_devices_mode && !_devices) {
        // A build already running is left to finish; one that was cancelled will bring no view, so
        // a new one is started. The sightings stay on show until _on_device_view applies the
        // finished view.
        if (!_device_task.is_running() || _device_task.is_cancelled())
            _start_device_view();
        _status->showMessage(tr("Finding devices\u2026"));
        return;
    }
    _refilter(false, true);
}

void MainWindow::_on_file_shown(int, bool)
{
    // Applies the last filter again with the new set of shown files. The map keeps its view, and
    // the list is seeded anew.
    _refilter(false, true);
}

void MainWindow::_on_estimate_setting()
{
    // Only a built view made with another estimate is thrown away. In sightings mode
    // _start_device_view does nothing, so the rebuild waits for the next switch to devices.
    if (_devices && _devices->estimate != configured_estimate(_config)) {
        _devices.reset();
        _start_device_view();
    }
}

QString MainWindow::_surveys_note() const
{
    // One file without duplicates needs no note. Two files without duplicates give " (2 files
    // loaded, 0 duplicates skipped)"; the leading space lets the caller append it directly.
    if (!_surveys || (_surveys->files.size() < 2 && _surveys->duplicates == 0))
        return {};
    const std::size_t files = _surveys->files.size();
    const std::size_t duplicates = _surveys->duplicates;
    QStringList notes;
    notes << (files == 1 ? tr("1 file loaded") : tr("%1 files loaded").arg(format_count((long long)files)));
    notes << (duplicates == 1 ? tr("1 duplicate skipped")
                              : tr("%1 duplicates skipped").arg(format_count((long long)duplicates)));
    // What a file opened alone says once after its load stays said for as long as the merge is
    // on show: the list of files is where a user looks for which one it was.
    std::size_t windows1252 = 0, without_position = 0;
    for (const SurveyFile& f : _surveys->files) {
        windows1252 += f.windows1252;
        without_position += f.without_position;
    }
    if (windows1252 > 0)
        notes << (windows1252 == 1 ? tr("1 field read as Windows-1252")
                                   : tr("%1 fields read as Windows-1252").arg(format_count((long long)windows1252)));
    if (without_position > 0)
        notes << (without_position == 1
                      ? tr("1 device without a position left out")
                      : tr("%1 devices without a position left out").arg(format_count((long long)without_position)));
    return QStringLiteral(" (%1)").arg(notes.join(QStringLiteral(", ")));
}

void MainWindow::_show_device_of_row(std::size_t row)
{
    // The row number means a device only while the selection is of the devices' own table.
    // Otherwise the trail is removed, so none is left from an earlier choice.
    if (!_devices || _selection.table() != _devices->table || row >= _devices->index->device_count()) {
        _map_widget->clear_trail();
        return;
    }
    const DeviceIndex& index = *_devices->index;
    const std::vector<SightingPoint> sightings = device_sightings(*_surveys->table, index, row);
    std::vector<std::pair<std::int64_t, double>> readings;
    // The readings need a known time and a finite signal. The trail below is drawn from the full
    // list of sightings, including those skipped here.
    for (const SightingPoint& p : sightings)
        if (p.time != UNKNOWN_TIME && std::isfinite(p.signal))
            readings.emplace_back(p.time, p.signal);
    _detail_panel->set_device_sightings(index.sightings(row), index.first_seen(row), index.last_seen(row),
                                        std::move(readings));
    const PositionEstimate e = _devices->estimate;
    _map_widget->set_trail(trail_json(sightings, index.lat(row, e), index.lon(row, e), index.spread_radius(row, e)));
}

quint64 MainWindow::_record_history(std::size_t iloc, const DeviceRow& row)
{
    HistoryRecord record;
    record.generation = _table_generation;
    record.shown = row;
    record.column_map = _column_map.value_or(ColumnMap());
    record.sighting = row;
    // Here iloc is a row of the shown table, not a place in the selection. Without surveys, or
    // with a row out of range, the file stays empty and _history_row can find the entry only by
    // its generation.
    if (_surveys && iloc < _selection.total()) {
        std::size_t file = 0;
        if (_devices && _selection.table() == _devices->table) {
            // A device row does not exist in the sightings table, so the device's representative
            // sighting is kept as well. It is what _history_row looks for later; the device row
            // itself stays in record.shown for display.
            const std::size_t sighting = _devices->index->representative_row(iloc);
            record.sighting = _surveys->table->row(sighting);
            file = _devices->source[iloc];
        } else if (!_surveys->source.empty()) {
            file = _surveys->source[iloc];
        }
        record.file = _surveys->files[file].path;
    }
    const quint64 tag = ++_history_tags;
    _history_records.emplace(tag, std::move(record));
    return tag;
}

namespace {

bool same_sighting(const DeviceTable& table, std::size_t r, const DeviceRow& row, double lat, double lon)
{
    // Coordinates first: they rule out nearly every row without making any text.
    return table.lat(r) == lat && table.lon(r) == lon &&
           table.text_form(Key::bssid, r) == row.value(Key::bssid).text_form() &&
           table.text_form(Key::first_seen, r) == row.value(Key::first_seen).text_form() &&
           table.text_form(Key::ssid, r) == row.value(Key::ssid).text_form();
}

}  // namespace

// The place in the current table of an entry's row: its own when recorded against this table,
// else its sighting found again while its file is loaded.
std::optional<std::size_t> MainWindow::_history_row(quint64 tag, int iloc) const
{
    const auto it = _history_records.find(tag);
    if (it == _history_records.end() || !_surveys)
        return std::nullopt;
    const HistoryRecord& record = it->second;
    // Nothing has changed since the entry was made, so the row number still holds and no search is
    // needed.
    if (record.generation == _table_generation && iloc >= 0 && std::size_t(iloc) < _selection.total())
        return std::size_t(iloc);
    const bool loaded = std::any_of(_surveys->files.begin(), _surveys->files.end(),
                                    [&](const SurveyFile& f) { return f.path == record.file; });
    if (!loaded || record.file.isEmpty())
        return std::nullopt;
    const DeviceTable& table = *_surveys->table;
    // Converted once, ahead of a loop that may pass over the whole table.
    const double lat = record.sighting.value(Key::lat).to_double();
    const double lon = record.sighting.value(Key::lon).to_double();
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        if (!same_sighting(table, r, record.sighting, lat, lon))
            continue;
        // The search runs over sightings, so in the devices view the row found is turned into the
        // device it belongs to. The first match ends the search.
        if (_devices && _selection.table() == _devices->table)
            return std::size_t(_devices->index->device_of_row(r));
        // The selection may still be of an older table while a filter runs; a row number of the
        // merged table would mean nothing there.
        return _selection.table() == _surveys->table ? std::optional<std::size_t>(r) : std::nullopt;
    }
    return std::nullopt;
}

void MainWindow::_show_recorded_history(quint64 tag)
{
    // Shows the row as it was recorded, with the column names of that time, so it works even when
    // the file is no longer loaded.
    const auto it = _history_records.find(tag);
    if (it != _history_records.end())
        _detail_panel->set_record(it->second.shown, it->second.column_map);
}

std::optional<int> MainWindow::_choose_in_stack(int clicked)
{
    const std::optional<std::size_t> row = _row_at_point(clicked);
    // Three outcomes: the clicked point when there is nothing to choose, the chosen place from a
    // stack, or nothing when the menu was dismissed.
    if (!row)
        return clicked;
    const DeviceTable& table = *_selection.table();
    const double lat = table.lat(*row), lon = table.lon(*row);
    // A box of no size, so only points at exactly the same coordinates count as stacked.
    const std::vector<std::size_t> places = _selection.places_in(GeoBox{lat, lat, lon, lon});
    if (places.size() < 2)
        return clicked;
    const std::optional<std::size_t> place = _ask_stacked_choice(places);
    if (!place)
        return std::nullopt;
    return int(*place);
}

std::optional<std::size_t> MainWindow::_ask_stacked_choice(const std::vector<std::size_t>& places)
{
    // Keeps the menu to a usable length: 45 points give 40 entries and a disabled line saying 5
    // more.
    constexpr std::size_t MAX_SHOWN = 40;
    QMenu menu(this);
    menu.addSection(tr("%1 points here").arg(format_count((long long)places.size())));
    const DeviceTable& table = *_selection.table();
    for (std::size_t k = 0; k < places.size() && k < MAX_SHOWN; ++k) {
        const std::size_t row = _selection.row(places[k]);
        QString ssid = shown_text(table.text_form(Key::ssid, row).trimmed());
        const QString bssid = shown_text(table.text_form(Key::bssid, row).trimmed());
        QString text = ssid.isEmpty() ? bssid : ssid + QStringLiteral(" \u2014 ") + bssid;
        text.replace(QLatin1Char('&'), QLatin1String("&&"));   // not a shortcut letter
        // The place in the selection is stored, not the table row, because the caller returns it
        // as a point of the map.
        menu.addAction(text)->setData(qulonglong(places[k]));
    }
    if (places.size() > MAX_SHOWN)
        menu.addAction(tr("\u2026 and %1 more").arg(format_count((long long)(places.size() - MAX_SHOWN))))
            ->setEnabled(false);
    const QAction* chosen = menu.exec(QCursor::pos());
    // The menu gives null when it is dismissed, and an entry without data is not a choice either.
    if (!chosen || !chosen->data().isValid())
        return std::nullopt;
    return std::size_t(chosen->data().toULongLong());
}

}  // namespace skevlin
