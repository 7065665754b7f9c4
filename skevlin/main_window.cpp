/*
 * Runs the main window: it builds the widgets and actions, loads one file at a time on a
 * LoaderThread, and keeps the map, the device list, the details, the history and the status bar in
 * step with the data. A finished load replaces _selection, which holds the table and the rows the
 * filter lets through; the panels are refilled from it. Indexes come in two kinds: a point index
 * is a place in the selection, while an iloc is a row of the whole table, and _row_at_point turns
 * the first into the second. Results that arrive late from the loader or a worker are checked
 * against _load_serial or the selection's generation before they are shown. The setup functions
 * depend on one another and run once, in the constructor's order.
 */
#include "skevlin/main_window.h"

#include "skevlin/detail_panel.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/files_panel.h"
#include "skevlin/filter_bar.h"
#include "skevlin/history_panel.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"
#include "skevlin/plain_text.h"
#include "skevlin/csv_loader.h"
#include "skevlin/csv_writer.h"
#include "skevlin/settings_dialog.h"
#include "skevlin/theme.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStatusTipEvent>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace skevlin {

// Under the "skevlin." prefix, so these records go wherever the logging setup routes that tree.
Q_LOGGING_CATEGORY(lcMainWindow, "skevlin.main_window")

QString MainWindow::ready_message()
{
    return QStringLiteral("Ready. Import a WiGLE CSV to begin.");
}

// The order matters. MapWidget is built from _config, so the configuration is loaded first; the
// File menu reuses the actions the toolbar step makes; the status bar connects to _map_widget;
// _connect_map_bridge needs the map and the panels; and the recent list needs both _config and the
// _recent_menu made with the File menu.
MainWindow::MainWindow()
{
    setWindowTitle(QStringLiteral("Skevlin - WiGLE Map Viewer"));
    setMinimumSize(900, 600);
    resize(1200, 700);
    setAcceptDrops(true);
    _config = load_config();
    _setup_ui();
    _setup_toolbar();
    _setup_file_menu();
    _setup_statusbar();
    _connect_map_bridge();
    _rebuild_recent_menu();
    qCInfo(lcMainWindow) << "Main window initialized";
}

// The loader has to go while the window's members still exist. After a close event there is
// usually nothing left to discard, but a window can also be destroyed without one.
MainWindow::~MainWindow()
{
    _discard_loader();
}

// Builds the central area from top to bottom: filter bar, splitter with map and tabs, progress
// bar, then whatever _setup_analysis adds to the same layout. Qt's parent links own the widgets,
// so the member pointers are not deleted by hand.
void MainWindow::_setup_ui()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _filter_bar = new FilterBar(central);
    // Stays disabled while there is no table: _on_loader_finished enables it and _on_clear
    // disables it again.
    _filter_bar->setEnabled(false);
    connect(_filter_bar, &FilterBar::apply_requested, this, &MainWindow::_on_filter_bar_apply);
    layout->addWidget(_filter_bar);

    _splitter = new QSplitter(Qt::Horizontal, central);
    _map_widget = new MapWidget(_config, _splitter);
    _right_tabs = new QTabWidget(_splitter);
    _detail_panel = new DetailPanel(_right_tabs);
    _device_list_panel = new DeviceListPanel(_right_tabs);
    _history_panel = new HistoryPanel(_right_tabs);
    // The order of the tabs is relied on: _on_device_list_selection brings the details forward by
    // index 0, so a tab put before this one would be shown in its place.
    _right_tabs->addTab(_detail_panel, QStringLiteral("Device details"));
    _right_tabs->addTab(_device_list_panel, QStringLiteral("Device list"));
    _right_tabs->addTab(_history_panel, QStringLiteral("History"));
    _files_panel = new FilesPanel(_right_tabs);
    _right_tabs->addTab(_files_panel, tr("Files"));
    _splitter->addWidget(_map_widget);
    _splitter->addWidget(_right_tabs);
    // Extra width goes to the map (stretch 1) when the window grows, and the tabs keep theirs
    // (stretch 0). The sizes below set only the starting split.
    _splitter->setStretchFactor(0, 1);
    _splitter->setStretchFactor(1, 0);
    _splitter->setSizes({700, 420});
    layout->addWidget(_splitter);

    _progress = new QProgressBar(central);
    _progress->setMaximumHeight(6);
    _progress->setTextVisible(false);
    _progress->hide();
    layout->addWidget(_progress);
    _setup_analysis(layout);

    setCentralWidget(central);
}

// Creates the actions that the File and Settings menus share, so enabling, checking or renaming
// one shows in each place it appears.
void MainWindow::_setup_toolbar()
{
    auto* toolbar = new QToolBar(this);
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(24, 24));
    addToolBar(Qt::TopToolBarArea, toolbar);

    // The handlers take no argument, so Qt drops the checked flag that triggered carries; a
    // handler that needs it asks the action, as _on_toggle_view_mode does.
    auto make = [this](const QString& text, void (MainWindow::*handler)()) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    _act_import = make(QStringLiteral("Import CSV"), &MainWindow::_on_import_csv);
    _act_import->setShortcut(QKeySequence::Open);
    _act_export = make(QStringLiteral("Export CSV"), &MainWindow::_on_export);
    _act_fit_to_data = make(QStringLiteral("Fit to data"), &MainWindow::_on_fit_to_data);
    _act_fit_to_data->setToolTip(QStringLiteral("Zoom map to fit all loaded (or filtered) points"));
    _act_fit_to_data->setEnabled(false);
    _act_view_mode = make(QStringLiteral("Cluster view"), &MainWindow::_on_toggle_view_mode);
    _act_view_mode->setCheckable(true);
    _act_view_mode->setChecked(false);
    _act_clear = make(QStringLiteral("Clear"), &MainWindow::_on_clear);
    _act_settings = make(QStringLiteral("Settings"), &MainWindow::_on_settings);
    _act_help = make(QStringLiteral("Help"), &MainWindow::_on_help);
    _act_help->setShortcut(QKeySequence::HelpContents);

    // _act_settings is left out of this list and is reached from the Settings menu.
    for (QAction* action :
         {_act_import, _act_export, _act_fit_to_data, _act_view_mode, _act_clear, _act_help})
        toolbar->addAction(action);
    _setup_show_choice(toolbar);
}

// Needs the actions from _setup_toolbar. _recent_menu is created empty here and filled by
// _rebuild_recent_menu.
void MainWindow::_setup_file_menu()
{
    QMenu* file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    file_menu->addAction(_act_import);
    file_menu->addAction(_act_export);
    file_menu->addSeparator();
    _recent_menu = file_menu->addMenu(QStringLiteral("Open &Recent"));
    file_menu->addSeparator();
    file_menu->addAction(_act_clear);
    _setup_add_action(file_menu);

    QMenu* settings_menu = menuBar()->addMenu(QStringLiteral("&Settings"));
    settings_menu->addAction(_act_settings);
}

// Needs _map_widget, whose messages it shows. The Cancel button and the Esc shortcut start out of
// use and are switched together by _offer_load_cancel.
void MainWindow::_setup_statusbar()
{
    _status = new QStatusBar(this);
    setStatusBar(_status);
    _status->showMessage(ready_message());
    connect(_map_widget, &MapWidget::statusMessage, _status,
            [this](const QString& text) { _status->showMessage(text); });
    // A long load can be stopped: the data on show stays as it was.
    _cancel_load_button = new QPushButton(tr("Cancel"), _status);
    _cancel_load_button->setToolTip(tr("Stop loading (Esc)"));
    _cancel_load_button->hide();
    connect(_cancel_load_button, &QPushButton::clicked, this, &MainWindow::_on_cancel_load);
    _status->addPermanentWidget(_cancel_load_button);
    _cancel_load_shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // An enabled window shortcut would take Esc even with no load to stop, so it is enabled only
    // along with the button.
    _cancel_load_shortcut->setEnabled(false);
    connect(_cancel_load_shortcut, &QShortcut::activated, this, &MainWindow::_on_cancel_load);
}

void MainWindow::_offer_load_cancel(bool offer)
{
    // Covers a call made before _setup_statusbar. The shortcut is created in that same function,
    // so one test serves for both.
    if (!_cancel_load_button)
        return;
    _cancel_load_button->setVisible(offer);
    _cancel_load_shortcut->setEnabled(offer);
}

// Undoes what _load_csv did to the window. _discard_loader deals with the thread and the Cancel
// offer, but the progress bar and the Import action are left to its caller.
void MainWindow::_on_cancel_load()
{
    if (!_loader)
        return;
    // Read before _discard_loader, which deletes the loader that holds the path.
    const QString name = QFileInfo(_loader->path()).fileName();
    _pending_adds.clear();   // the files still to add go with the one cancelled
    _discard_loader();
    _progress->hide();
    _act_import->setEnabled(true);
    _status->showMessage(tr("Loading %1 cancelled.").arg(name));
}

// Joins the map page's signals and the two lists' selections to the handlers below. Runs after
// _setup_ui, since it uses the bridge and the panels directly.
void MainWindow::_connect_map_bridge()
{
    MapBridge* bridge = _map_widget->bridge;
    connect(bridge, &MapBridge::pointClicked, this, &MainWindow::_on_point_clicked);
    connect(bridge, &MapBridge::pointHovered, this, &MainWindow::_on_point_hovered);
    connect(bridge, &MapBridge::mapBoundsReceived, this, &MainWindow::_on_map_bounds_for_list);
    connect(bridge, &MapBridge::inViewCount, this, &MainWindow::_on_in_view_count);
    connect(_device_list_panel, &DeviceListPanel::deviceSelected, this,
            &MainWindow::_on_device_list_selection);
    connect(_history_panel, &HistoryPanel::deviceSelected, this,
            &MainWindow::_on_history_selection);
    _connect_surveys();
}

}  // namespace skevlin

// ---------------------------------------------------------------------------------------------
// Plotting, filtering, view mode and the in-view list

namespace skevlin {

// Inserts commas from the right, so positions further left stay valid. For 1234567 the loop starts
// at i = 4, giving "1234,567", then i = 1 gives "1,234,567". Stopping above 0 keeps "123" from
// getting a leading comma. The sign is set aside first, so it is never counted as a digit.
QString MainWindow::format_count(long long n)
{
    QString digits = QString::number(n < 0 ? -n : n);
    for (int i = int(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return n < 0 ? QStringLiteral("-") + digits : digits;
}

// Turns a point's place in the selection into its row in the table. If the filter lets rows 2, 5
// and 9 through, point 1 is row 5 and point 3 gives nothing.
std::optional<std::size_t> MainWindow::_row_at_point(int point_index) const
{
    if (point_index < 0 || std::size_t(point_index) >= _selection.count())
        return std::nullopt;
    return _selection.row(std::size_t(point_index));
}

// Sends the current selection to the map; it works out no filter itself. _has_data looks at the
// whole table, so a filter that lets no row through still reaches the map as an empty selection
// and its old points do not linger.
void MainWindow::_apply_filter(bool fit_bounds)
{
    if (!_has_data())
        return;
    // Large lists are written off this thread, part by part as the page takes them.
    _map_widget->set_points(_selection);
    if (fit_bounds)
        _map_widget->fit_bounds();
}

// Gives table rows, not places in the selection, and no rows when there is no table.
std::vector<std::size_t> MainWindow::_compute_filtered_iloc(const FilterState& state) const
{
    return _selection.table() ? filter_rows(*_selection.table(), state) : std::vector<std::size_t>();
}

// The state is remembered before it is applied, so _filter_state holds the latest request even if
// its rows are found later.
void MainWindow::_on_filter_apply(const FilterState& state)
{
    _filter_state = state;
    _apply_state(state, true);
}

// Writes the count to the status bar and the details panel, for example "Showing 1,200 of 5,000
// devices (filtered)." It replaces the whole status message, so anything to be appended, such as
// the notes in _on_loader_finished, has to come after this call.
void MainWindow::_update_device_summary()
{
    if (!_has_data()) {
        _status->showMessage(ready_message());
        _detail_panel->set_device_summary(QString());
        return;
    }
    // total is the table's row count and n the rows the filter lets through. A filter that lets
    // everything through therefore reads like no filter.
    const std::size_t total = _selection.total();
    const std::size_t n = _selection.count();
    const QString t = format_count((long long)total);
    if (n < total) {
        const QString shown = format_count((long long)n);
        _status->showMessage(QStringLiteral("Showing %1 of %2 devices (filtered).").arg(shown, t));
        _detail_panel->set_device_summary(QStringLiteral("Showing %1 of %2 (filtered)").arg(shown, t));
    } else {
        _status->showMessage(QStringLiteral("%1 devices.").arg(t));
        _detail_panel->set_device_summary(QStringLiteral("%1 devices").arg(t));
    }
    _status->showMessage(_status->currentMessage() + _surveys_note());
}

void MainWindow::_on_fit_to_data()
{
    if (!_has_data())
        return;
    _map_widget->fit_bounds();
    _status->showMessage(QStringLiteral("Map fitted to data."));
}

// A checkable action has already changed state when triggered arrives, so isChecked() is the new
// mode. The label names the mode now in force.
void MainWindow::_on_toggle_view_mode()
{
    if (_act_view_mode->isChecked()) {
        _act_view_mode->setText(QStringLiteral("Show in view"));
        _status->showMessage(QStringLiteral("Showing all devices in current view (capped)."));
        _map_widget->set_view_mode(QStringLiteral("show_in_view"));
    } else {
        _act_view_mode->setText(QStringLiteral("Cluster view"));
        _map_widget->set_view_mode(QStringLiteral("cluster"));
        // Written after the switch, because the status bar may still show an in-view count that no
        // longer applies.
        _update_device_summary();
    }
    _refresh_statistics();
}

// A count can arrive after the user has gone back to cluster view; it is dropped so that it does
// not overwrite the summary. With shown = 500 and total = 12000 the text is "12,000 devices · 500
// in view (capped)."; with equal numbers "(capped)" is left out.
void MainWindow::_on_in_view_count(int shown, int total)
{
    if (!_act_view_mode->isChecked())
        return;
    const QString text = total > shown ? QStringLiteral("%1 devices \u00b7 %2 in view (capped).")
                                       : QStringLiteral("%1 devices \u00b7 %2 in view.");
    _status->showMessage(text.arg(format_count(total), format_count(shown)));
}

// Narrows the device list to the box the map reports.
void MainWindow::_on_map_bounds_for_list(double south, double north, double west, double east)
{
    if (!_has_data()) {
        _device_list_panel->clear();
        return;
    }
    // Without usable latitudes there is no box to search, so the list keeps what it has.
    if (std::isnan(south) || std::isnan(north))
        return;
    _fill_device_list(GeoBox{south, north, west, east});
}

// Fills the list from the whole selection, wherever the map is looking, so that it has content
// before the map's bounds are known.
void MainWindow::_seed_device_list_from_data()
{
    if (!_has_data())
        return;
    if (_selection.count() == 0) {
        // Cancelled before clearing, so that a fill still running cannot put rows back into the
        // emptied list.
        _list_task.cancel();
        _device_list_panel->clear();
        return;
    }
    _fill_device_list(std::nullopt);
}

// Tries the cheapest way first: an answer from _known_places, then a direct computation for small
// selections, then a worker.
void MainWindow::_fill_device_list(const std::optional<GeoBox>& box)
{
    _list_task.cancel();
    // The worker and its result handler each hold this copy, so _selection may be replaced
    // meanwhile without disturbing them.
    const Selection selection = _selection;
    if (std::optional<DeviceList> known = known_device_list(selection, box, _known_places)) {
        _device_list_panel->set_devices(std::move(*known), selection);
        return;
    }
    // The limit counts the rows let through, not the table: 99,999 are listed at once on this
    // thread, 100,000 go to a worker.
    if (selection.count() < FILTER_ON_WORKER_FROM) {
        _device_list_panel->set_devices(device_list(selection, box), selection);
        return;
    }
    // Cancelled by the next fill; a result for rows no longer on show is dropped too.
    _list_task = run_in_background<DeviceList>(
        this, [selection, box](WorkControl&) { return device_list(selection, box); },
        {.result = [this, selection](DeviceList list) {
            // Comes before the generation test because the box is stored with the selection it
            // belongs to, whether or not that one is still on show. It must also come before the
            // list is moved into the panel.
            if (list.places_box)
                _known_places.remember(selection, *list.places_box);
            if (selection.generation() == _selection.generation())
                _device_list_panel->set_devices(std::move(list), selection);
        }});
}

// Only asks. The list is refilled by _on_map_bounds_for_list when the bridge signals
// mapBoundsReceived.
void MainWindow::_request_map_bounds_for_list()
{
    _map_widget->report_bounds();
}

// ---------------------------------------------------------------------------------------------
// Import flow, recent files and clearing

void MainWindow::_on_import_csv()
{
    // Cancelling the dialog gives an empty path, which leaves everything as it was.
    const QString path = _ask_import_path(_import_start_dir());
    if (path.isEmpty())
        return;
    _load_csv(path);
}

QString MainWindow::_ask_import_path(const QString& start_dir)
{
    return QFileDialog::getOpenFileName(this, QStringLiteral("Import WiGLE CSV"), start_dir,
                                        QStringLiteral("CSV Files (*.csv *.csv.gz *.csv.bz2 *.csv.xz *.zip);;"
                                                       "WiGLE and Kismet Databases (*.sqlite *.db *.kismet);;"
                                                       "All Files (*)"));
}

QString MainWindow::_ask_export_path()
{
    return QFileDialog::getSaveFileName(this, QStringLiteral("Export CSV (current view)"), QString(),
                                        QStringLiteral("CSV Files (*.csv);;KML Files (*.kml);;KMZ Files (*.kmz);;"
                                                       "GeoJSON Files (*.geojson *.json);;GPX Files (*.gpx);;"
                                                       "GeoPackage Files (*.gpkg);;All Files (*)"));
}

// Starts a load and returns at once; the outcome comes through _on_loader_finished or
// _on_loader_error. The data on show is not touched until the load succeeds.
void MainWindow::_load_csv(const QString& path)
{
    // One load at a time: a running loader is never dropped before its thread ends.
    if (_loader) {
        _status->showMessage(QStringLiteral("Still loading %1; try again when it has finished.")
                                 .arg(QFileInfo(_loader->path()).fileName()));
        return;
    }
    // An equal minimum and maximum make Qt show a busy bar, which stays until _on_loader_progress
    // gets a real total.
    _progress->setRange(0, 0);
    _progress->show();
    _act_import->setEnabled(false);
    _status->showMessage(QStringLiteral("Loading %1\u2026").arg(QFileInfo(path).fileName()));

    _loader = new LoaderThread(path);
    // The signals arrive queued: one posted just before this load was abandoned must not land.
    const quint64 load = ++_load_serial;
    // Each connection keeps its own load number. If load 1 is abandoned and load 2 started, a late
    // signal of load 1 compares 1 with 2 and is ignored; if nothing was started since, the null
    // _loader stops it.
    auto current = [this, load] { return _loader && load == _load_serial; };
    connect(_loader, &LoaderThread::progress, this, [this, current](int done, int total) {
        if (current())
            _on_loader_progress(done, total);
    });
    connect(_loader, &LoaderThread::loadFinished, this,
            [this, current](DeviceTablePtr table, const ColumnMap& column_map) {
                if (current())
                    _on_loader_finished(std::move(table), column_map);
            });
    connect(_loader, &LoaderThread::error, this, [this, current](const QString& message) {
        if (current())
            _on_loader_error(message);
    });
    // Started after the connections are made, so no signal goes unheard. The timer below has the
    // loader as its context: deleting the loader before the time is up also drops the offer to
    // cancel.
    _loader->start();
    // Short loads end before a Cancel button would be worth showing.
    QTimer::singleShot(_cancel_offered_after_ms, _loader, [this] { _offer_load_cancel(true); });
}

void MainWindow::_on_loader_progress(int current, int total)
{
    // Without a total there is no fraction to show, so the bar stays as it is.
    if (total <= 0)
        return;
    // The bar repaints at once on every new value, and a paint of this window is a frame of
    // the map's view too: with a report every few milliseconds, the window would do nothing
    // else. Its new value is drawn with the next frame instead.
    _progress->setUpdatesEnabled(false);
    // The range comes first, since QProgressBar ignores a value outside the range it currently
    // has.
    _progress->setRange(0, total);
    _progress->setValue(current);
    _progress->setUpdatesEnabled(true);
}

// Takes over a loaded table. An added file goes to _on_added_loaded instead and leaves this
// function early. For an opened file the order counts: the selection is set before anything reads
// it, the loader's counts are read before it is deleted, and the notes are appended after the
// summary is written.
void MainWindow::_on_loader_finished(DeviceTablePtr table, const ColumnMap& column_map)
{
    _offer_load_cancel(false);
    if (_loader_adds) {
        _on_added_loaded(std::move(table), column_map);
        return;
    }
    _progress->hide();
    _act_import->setEnabled(true);
    _selection = Selection::all_of(std::move(table));
    _column_map = column_map;
    // Raised with each opened table, so that history entries recorded against an earlier one can
    // be told apart.
    ++_table_generation;
    _on_table_loaded();
    std::size_t windows1252 = 0;
    std::size_t without_position = 0;
    // The handler can also be called directly, without a load; _current_path then keeps its value
    // and both counts stay 0.
    if (_loader) {
        _current_path = _loader->path();
        // The signal can arrive while the thread is still winding down, and deleting a QThread
        // that is still running aborts the program.
        _loader->wait();
        windows1252 = _loader->windows1252().count;
        without_position = _loader->without_position();
        delete _loader;
        _loader = nullptr;
    }
    _take_opened_survey(_current_path.value_or(QString()), column_map, windows1252, without_position);
    _filter_bar->setEnabled(true);
    if (_current_path)
        _add_to_recent(*_current_path);
    _act_fit_to_data->setEnabled(true);
    // Draws the new points and fits the view to them. With a table of no rows this does nothing,
    // and the summary below falls back to the ready message.
    _apply_filter(true);
    _update_device_summary();
    // Appended to the message just written by _update_device_summary; earlier it would be
    // overwritten.
    if (windows1252 > 0)
        _status->showMessage(_status->currentMessage()
                             + (windows1252 == 1 ? tr(" (1 field read as Windows-1252)")
                                                 : tr(" (%1 fields read as Windows-1252)")
                                                       .arg(format_count((long long)windows1252))));
    if (without_position > 0)
        _status->showMessage(_status->currentMessage()
                             + (without_position == 1 ? tr(" (1 device without a position left out)")
                                                      : tr(" (%1 devices without a position left out)")
                                                            .arg(format_count((long long)without_position))));
    _seed_device_list_from_data();
    // The line above lists places from the whole selection; this later request narrows the list to
    // what the map shows.
    QTimer::singleShot(400, this, &MainWindow::_request_map_bounds_for_list);
    qCInfo(lcMainWindow).noquote() << QStringLiteral("Loaded %1 points").arg(_selection.total());
    // Comes last, when the opened table is fully in place and _loader is null again, so that the
    // next file waiting can use the loader.
    _start_next_add();
}

// Restores the window and deletes the loader before the message box appears, so no finished load
// is left in _loader while the box is open. The table on show is not touched.
void MainWindow::_on_loader_error(const QString& message)
{
    _offer_load_cancel(false);
    _progress->hide();
    _act_import->setEnabled(true);
    if (_loader) {
        _loader->wait();
        delete _loader;
        _loader = nullptr;
    }
    // Reset here because _on_loader_finished reads it: left set, it would make the next opened
    // file count as an added one.
    _loader_adds = false;
    show_plain_message(this, QMessageBox::Warning, QStringLiteral("Import Error"), message);
    _status->showMessage(QStringLiteral("Import failed."));
    // Called after a failure as after a success, so files still waiting get their turn.
    _start_next_add();
}

// Stops a load and drops its result. Blocks this thread until the loader ends. _pending_adds, the
// progress bar and the Import action are left to the caller.
void MainWindow::_discard_loader()
{
    _offer_load_cancel(false);
    if (!_loader)
        return;
    _loader_adds = false;
    // Disconnected before the wait, so that nothing the thread emits while stopping reaches the
    // window.
    disconnect(_loader, nullptr, this, nullptr);
    // Only a request: the thread ends when its own code notices it, which is why the wait must
    // follow before the delete.
    _loader->requestInterruption();
    _loader->wait();
    delete _loader;
    _loader = nullptr;
}

// Shows file names, while each action keeps its full path for _load_csv. Must run again after
// recent_files changes, as _add_to_recent does.
void MainWindow::_rebuild_recent_menu()
{
    _recent_menu->clear();
    // Cut to ten before missing files are skipped, so a missing file shortens the menu instead of
    // making room for an eleventh. Skipped paths stay in the configuration.
    const QStringList recent = config_text_list(_config, "recent_files").mid(0, 10);
    for (const QString& path : recent) {
        if (!QFileInfo::exists(path))
            continue;
        // '&' in a name would mark a shortcut letter and vanish.
        QString name = QFileInfo(path).fileName();
        name.replace(QLatin1Char('&'), QLatin1String("&&"));
        QAction* action = _recent_menu->addAction(name);
        connect(action, &QAction::triggered, this, [this, path] { _load_csv(path); });
    }
    // A disabled entry, so that the submenu is not empty when no file is left to offer.
    if (_recent_menu->isEmpty())
        _recent_menu->addAction(QStringLiteral("(No recent files)"))->setEnabled(false);
}

// Puts the file first and removes its earlier entry: opening B with A, B, C stored gives B, A, C.
// The list is saved at once and the menu rebuilt from it.
void MainWindow::_add_to_recent(const QString& path)
{
    const QFileInfo info(path);
    // canonicalFilePath resolves links, so one file reached by two paths gets one entry. It is
    // empty for a file that does not exist; the absolute path then stands in.
    const QString resolved = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath()
                                                                : info.canonicalFilePath();
    QStringList list{resolved};
    for (const QString& old : config_text_list(_config, "recent_files"))
        if (old != resolved)
            list << old;
    // With ten stored and a new file in front there are eleven, and the oldest falls off.
    list = list.mid(0, 10);
    AppConfig::array_t stored;
    for (const QString& p : list)
        stored.emplace_back(p.toStdString());
    _config["recent_files"] = stored;
    save_config(_config);
    _rebuild_recent_menu();
}

// Returns the window to having no data. The selection is emptied early, so that the functions
// called afterwards find _has_data() false; the summary at the end then shows the ready message.
void MainWindow::_on_clear()
{
    _clear_surveys();
    _selection = Selection();
    _column_map.reset();
    _current_path.reset();
    _filter_bar->setEnabled(false);
    _act_fit_to_data->setEnabled(false);
    _map_widget->clear_points();
    _detail_panel->clear();
    _list_task.cancel();
    _device_list_panel->clear();
    _history_panel->clear();
    _on_analysis_cleared();
    _update_device_summary();
}

bool MainWindow::event(QEvent* event)
{
    // Hovering a menu entry without a status tip would wipe the status message; messages
    // stay until the program itself replaces them.
    if (event->type() == QEvent::StatusTip && static_cast<QStatusTipEvent*>(event)->tip().isEmpty())
        return true;
    return QMainWindow::event(event);
}

// Closing is not refused, but it waits until the loader thread has ended.
void MainWindow::closeEvent(QCloseEvent* event)
{
    _discard_loader();   // an abandoned load is interrupted and its result dropped
    QMainWindow::closeEvent(event);
}

// The dropped files, when every one is local.
static QStringList local_files(const QMimeData* mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl& url : mime->urls()) {
        // One address that is not a local file empties the whole result, so a mixed drop is
        // refused instead of being loaded in part.
        if (!url.isLocalFile())
            return {};
        paths << url.toLocalFile();
    }
    return paths;
}

// Without this acceptance Qt delivers no drop. Only the location is tested here; whether a file
// can be read shows when it is loaded.
void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (!local_files(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

// A single file replaces the data on show, while several go to _add_csvs.
void MainWindow::dropEvent(QDropEvent* event)
{
    const QStringList paths = local_files(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    if (paths.size() == 1)
        _load_csv(paths.first());   // one file opens as Import CSV does
    else
        _add_csvs(paths);
}

// ---------------------------------------------------------------------------------------------
// Selection and navigation

void MainWindow::_on_point_clicked(int clicked)
{
    // Several points can lie at one position, so the clicked one may not be the one meant. Nothing
    // comes back when no choice was made, and the details then stay as they are.
    const std::optional<int> chosen = _choose_in_stack(clicked);
    if (!chosen)
        return;
    const int index = *chosen;
    // An index beyond the current selection gives nothing, for instance from a click on points
    // drawn before a filter shortened it.
    const std::optional<std::size_t> i = _row_at_point(index);
    if (!i)
        return;
    const DeviceTable& table = *_selection.table();
    const DeviceRow row = table.row(*i);
    _detail_panel->set_record(row, _column_map.value_or(ColumnMap()));
    _show_device_of_row(*i);
    _map_widget->set_highlight(table.lat(*i), table.lon(*i));
    // The list is told the place in the selection, while the details and the history use the table
    // row: with rows 2, 5 and 9 let through, point 1 is passed here as 1 and to the history as 5.
    _device_list_panel->select_place(_selection, std::size_t(index));
    _add_to_history(*i, row);
}

// A hover without a point or without data leaves the last status message standing. The dash stands
// in only when the ssid key is missing; an empty ssid goes through shown_text.
void MainWindow::_on_point_hovered(int index, const QVariantMap& data)
{
    if (index < 0 || data.isEmpty())
        return;
    const QString ssid = data.contains(QStringLiteral("ssid"))
                             ? data.value(QStringLiteral("ssid")).toString()
                             : QStringLiteral("\u2014");
    _status->showMessage(QStringLiteral("Device: %1").arg(shown_text(ssid)));
}

void MainWindow::_on_device_list_selection(double lat, double lon, int iloc, int)
{
    _map_widget->zoom_to_point(lat, lon, 19);
    _map_widget->set_highlight(lat, lon);
    // Checked against the whole table, because iloc is a table row. A row outside it still moves
    // the map but changes neither details nor history.
    if (iloc >= 0 && std::size_t(iloc) < _selection.total()) {
        const DeviceRow row = _selection.table()->row(std::size_t(iloc));
        _detail_panel->set_record(row, _column_map.value_or(ColumnMap()));
        _show_device_of_row(std::size_t(iloc));
        _add_to_history(std::size_t(iloc), row);
    }
    _right_tabs->setCurrentIndex(0);
}

// Moves the map by the entry's own coordinates, so it works even when the entry's file is gone.
// Unlike a click on a point or in the list, it adds no new entry, so going through the history
// does not make it grow.
void MainWindow::_on_history_selection(double lat, double lon, int iloc)
{
    _map_widget->zoom_to_point(lat, lon, 19);
    _map_widget->set_highlight(lat, lon);
    // An entry names its row in its own file: found again wherever that file is loaded.
    const std::optional<std::size_t> row = _history_row(_history_panel->selected_tag(), iloc);
    // No such row in the loaded data: the recorded values are shown in place of the table's.
    if (!row) {
        _map_widget->clear_trail();
        _show_recorded_history(_history_panel->selected_tag());
        _status->showMessage(
            QStringLiteral("This device belongs to a file that is no longer loaded."));
        return;
    }
    _detail_panel->set_record(_selection.table()->row(*row), _column_map.value_or(ColumnMap()));
    _show_device_of_row(*row);
    _device_list_panel->select_row_by_iloc(int(*row));
}

// _record_history keeps what was shown and returns a tag stored with the entry;
// _on_history_selection later uses that tag to find the row again, even after another table has
// been loaded.
void MainWindow::_add_to_history(std::size_t iloc, const DeviceRow& row)
{
    auto text = [&](Key key) { return row.value(key).text_form(); };
    _history_panel->add_entry(int(iloc), row.value(Key::lat).to_double(),
                              row.value(Key::lon).to_double(), text(Key::ssid), text(Key::bssid),
                              text(Key::vendor), _record_history(iloc, row));
}

// ---------------------------------------------------------------------------------------------
// Settings and help

void MainWindow::_on_settings()
{
    // No result means nothing is to change. Otherwise the new configuration is stored first, since
    // the theme and the map below are set from it.
    std::optional<AppConfig> updated = SettingsDialog::edit(_config, this);
    if (!updated)
        return;
    _config = std::move(*updated);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        apply_theme(*app, config_text(_config, "theme", QStringLiteral("dark")));
    // First, so that a message of the map's (an offline map file it cannot use) stays in view.
    _status->showMessage(QStringLiteral("Settings saved."));
    // apply_tile_config takes no settings of its own, so the map is given the new configuration
    // first.
    _map_widget->set_config(_config);
    _map_widget->apply_tile_config();
    _on_estimate_setting();
    // Sends the points again under the new settings without fitting, so the user's view stays
    // where it is.
    if (_has_data())
        _apply_filter(false);
}

// Static, so the text can be had without a window. The empty strings become blank lines when the
// list is joined.
QString MainWindow::help_text()
{
    return QStringList{
        QStringLiteral("Skevlin \u2013 WiGLE CSV Map Viewer"),
        QString(),
        QStringLiteral("\u2022 File: Import CSV, Export CSV (current map view), Open Recent, Clear."),
        QStringLiteral("\u2022 Map: Pan and zoom; hover for device info; click a point for full details in the panel. Double-click a cluster to zoom to its bounds."),
        QStringLiteral("\u2022 View: Fit to data zooms to all loaded/filtered points. Cluster view / Show in view toggles clustering vs. drawing only devices in the current view (cap in Settings)."),
        QStringLiteral("\u2022 Filter: Search by SSID, BSSID, or Vendor; filter by type (WIFI, LTE, BLE, BT). Apply/Clear filters."),
        QStringLiteral("\u2022 Device details: Click a device to see SSID, BSSID, Vendor, coordinates, encryption, channel, etc. Use Copy details to copy the row as CSV."),
        QStringLiteral("\u2022 Export: Saves only devices in the current map view to a new CSV (WiGLE-style columns)."),
        QStringLiteral("\u2022 Settings: Map provider (tiles), theme (Dark/Light), Show in view cap, and more."),
        QString(),
        QStringLiteral("Supported CSV columns (case-insensitive): Latitude/Longitude, SSID, BSSID, Vendor, Channel, Encryption/AuthMode, RSSI/Signal, FirstSeen, LastSeen, Type."),
    }.join(QLatin1Char('\n'));
}

void MainWindow::_on_help()
{
    QMessageBox::information(this, QStringLiteral("Skevlin Help"), help_text());
}

}  // namespace skevlin
