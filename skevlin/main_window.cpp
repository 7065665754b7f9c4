#include "skevlin/main_window.h"

#include "skevlin/detail_panel.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/filter_bar.h"
#include "skevlin/history_panel.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"

#include <QAction>
#include <QFileInfo>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace skevlin {

Q_LOGGING_CATEGORY(lcMainWindow, "skevlin.main_window")

QString MainWindow::ready_message()
{
    return QStringLiteral("Ready. Import a WiGLE CSV to begin.");
}

MainWindow::MainWindow()
{
    setWindowTitle(QStringLiteral("Skevlin - WiGLE Map Viewer"));
    setMinimumSize(900, 600);
    resize(1200, 700);
    _config = load_config();
    _setup_ui();
    _setup_toolbar();
    _setup_file_menu();
    _setup_statusbar();
    _connect_map_bridge();
    _rebuild_recent_menu();
    qCInfo(lcMainWindow) << "Main window initialized";
}

MainWindow::~MainWindow() = default;

void MainWindow::_setup_ui()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _filter_bar = new FilterBar(central);
    _filter_bar->setEnabled(false);
    connect(_filter_bar, &FilterBar::apply_requested, this, &MainWindow::_on_filter_apply);
    layout->addWidget(_filter_bar);

    _splitter = new QSplitter(Qt::Horizontal, central);
    _map_widget = new MapWidget(_config, _splitter);
    _right_tabs = new QTabWidget(_splitter);
    _detail_panel = new DetailPanel(_right_tabs);
    _device_list_panel = new DeviceListPanel(_right_tabs);
    _history_panel = new HistoryPanel(_right_tabs);
    _right_tabs->addTab(_detail_panel, QStringLiteral("Device details"));
    _right_tabs->addTab(_device_list_panel, QStringLiteral("Device list"));
    _right_tabs->addTab(_history_panel, QStringLiteral("History"));
    _splitter->addWidget(_map_widget);
    _splitter->addWidget(_right_tabs);
    _splitter->setStretchFactor(0, 1);
    _splitter->setStretchFactor(1, 0);
    _splitter->setSizes({700, 420});
    layout->addWidget(_splitter);

    _progress = new QProgressBar(central);
    _progress->setMaximumHeight(6);
    _progress->setTextVisible(false);
    _progress->hide();
    layout->addWidget(_progress);

    setCentralWidget(central);
}

void MainWindow::_setup_toolbar()
{
    auto* toolbar = new QToolBar(this);
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(24, 24));
    addToolBar(Qt::TopToolBarArea, toolbar);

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

    for (QAction* action :
         {_act_import, _act_export, _act_fit_to_data, _act_view_mode, _act_clear, _act_help})
        toolbar->addAction(action);
}

void MainWindow::_setup_file_menu()
{
    QMenu* file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    file_menu->addAction(_act_import);
    file_menu->addAction(_act_export);
    file_menu->addSeparator();
    _recent_menu = file_menu->addMenu(QStringLiteral("Open &Recent"));
    file_menu->addSeparator();
    file_menu->addAction(_act_clear);

    QMenu* settings_menu = menuBar()->addMenu(QStringLiteral("&Settings"));
    settings_menu->addAction(_act_settings);
}

void MainWindow::_setup_statusbar()
{
    _status = new QStatusBar(this);
    setStatusBar(_status);
    _status->showMessage(ready_message());
}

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
}

}  // namespace skevlin

// Flow handlers still to land.
namespace skevlin {
void MainWindow::_rebuild_recent_menu() {}
void MainWindow::_on_filter_apply(const FilterState&) {}
void MainWindow::_on_import_csv() {}
void MainWindow::_on_export() {}
void MainWindow::_on_fit_to_data() {}
void MainWindow::_on_toggle_view_mode() {}
void MainWindow::_on_clear() {}
void MainWindow::_on_settings() {}
void MainWindow::_on_help() {}
void MainWindow::_on_point_clicked(int) {}
void MainWindow::_on_point_hovered(int, const QVariantMap&) {}
void MainWindow::_on_map_bounds_for_list(double, double, double, double) {}
void MainWindow::_on_in_view_count(int, int) {}
void MainWindow::_on_device_list_selection(double, double, int, int) {}
void MainWindow::_on_history_selection(double, double, int) {}
}  // namespace skevlin
