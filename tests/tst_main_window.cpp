// The whole window driven as a user would, with the real map page under a virtual display.
#include "skevlin/config.h"
#include "skevlin/detail_panel.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/filter_bar.h"
#include "skevlin/history_panel.h"
#include "skevlin/logging_config.h"
#include "skevlin/main_window.h"
#include "skevlin/map_widget.h"
#include "skevlin/settings_dialog.h"
#include "skevlin/theme.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <zlib.h>

using namespace skevlin;

namespace {

// Seven devices that the cases address by row index 0 to 6, so their order and count must stay.
// Row i lies at latitude 51.5 + i/1000 and longitude -0.12 - i/1000, which makes bounds easy to
// choose. The rows vary on purpose: a quoted comma, missing channels, a type padded with spaces, a
// type of OTHER, and a last row with neither type nor RSSI.
const QByteArray FIXTURE =
    "WigleWifi-1.4,appRelease=2.53,model=Pixel,release=11,device=x,display=x,board=x,brand=google\n"
    "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,AltitudeMeters,Type,Vendor,Notes\n"
    "aa:aa:aa:aa:aa:01,HomeNet,[WPA2],2025-01-01 10:00:00,6,-67,51.5,-0.12,10,WIFI,Acme,x\n"
    "aa:aa:aa:aa:aa:02,\"Smith, Jones\",[ESS],2025-01-01 10:00:01,11,-70,51.501,-0.121,10,WIFI,Other Corp,x\n"
    "aa:aa:aa:aa:aa:03,Buds,Misc [LE],2025-01-01 10:00:02,,-80,51.502,-0.122,10,BLE,,x\n"
    "310260_1,T-Mobile,LTE,2025-01-01 10:00:03,,-90,51.503,-0.123,10,LTE,,x\n"
    "aa:aa:aa:aa:aa:05,Speaker,Misc,2025-01-01 10:00:04,,-60,51.504,-0.124,10, bt ,,x\n"
    "aa:aa:aa:aa:aa:06,Mystery,,2025-01-01 10:00:05,1,-50,51.505,-0.125,10,OTHER,,x\n"
    "aa:aa:aa:aa:aa:07,NoType,,2025-01-01 10:00:06,1,,51.506,-0.126,10,,,x\n";

// A failed QVERIFY returns only from this helper: the case is marked as failed, but its caller
// runs on. The file is closed, and so flushed, when f goes out of scope.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, so a check on its contents fails instead of
// stopping the run.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Answers the next `count` modal dialogs from the event loop: message boxes are closed (the
// last one's title and text recorded), file dialogs get `file` (or are cancelled when it is
// empty), and any other dialog is handed to `other`.
struct ModalAnswer {
    // Overwritten by each dialog answered, so after several it holds the last one's title.
    QString title;
    QString text;
    // Turns true only once all the requested dialogs have been answered, so cases wait on this and
    // not on the title.
    bool seen = false;
};

// Call this before the code that opens the dialog. A modal dialog started with exec() blocks its
// caller in a nested event loop, and only a timer already running can act from inside that loop.
std::shared_ptr<ModalAnswer> answer_next_modal(const QString& file = {},
                                               std::function<void(QDialog*)> other = {},
                                               int count = 1)
{
    // The result and the countdown are shared pointers because the lambda outlives this function:
    // it holds its own copies, and the caller can read the result after the timer is gone.
    auto answer = std::make_shared<ModalAnswer>();
    // Owned by the application, so a timer that never meets a dialog is still destroyed at exit.
    auto* timer = new QTimer(qApp);
    auto remaining = std::make_shared<int>(count);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [=] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // The title is taken for every kind of dialog, the text for message boxes only.
        answer->title = modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            answer->text = box->text();
            box->done(QMessageBox::Ok);
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            if (file.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(file);
                // accept() is protected in QFileDialog, so it is invoked by name through the
                // meta-object system.
                QMetaObject::invokeMethod(dialog, "accept");
            }
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            other ? other(dialog) : dialog->reject();
        }
        // Only ticks that found a dialog get this far, so the count goes down by dialogs and not
        // by time. With a count of 2, the first dialog leaves 1 and the timer keeps running.
        if (--*remaining == 0) {
            answer->seen = true;
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
    return answer;
}

// The name filters of the file dialog that `open` shows, which is then cancelled.
QStringList name_filters_of_dialog(const std::function<void()>& open)
{
    QStringList filters;
    QTimer timer;
    timer.setInterval(20);
    // Capturing by reference works because `open` blocks until its dialog is closed, so the locals
    // are still alive when the timer fires. The timer itself ends with this function.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer.stop();
        filters = dialog->nameFilters();
        dialog->reject();
    });
    timer.start();
    open();
    return filters;
}

QStringList recent(const MainWindow& w)
{
    // Reads the window's configuration in memory, not the saved file.
    return config_text_list(w._config, "recent_files");
}

QStringList recent_menu_texts(const MainWindow& w)
{
    QStringList texts;
    // Disabled entries get a suffix, so one comparison of the list checks both texts and enabled
    // state.
    for (QAction* a : w._recent_menu->actions())
        texts << a->text() + (a->isEnabled() ? "" : " [disabled]");
    return texts;
}

// The window with its file dialogs answered by the test.
class Window : public MainWindow {
public:
    // An empty path stands for a cancelled dialog, here and for the import path.
    QString next_export_path;
    QString next_import_path;
    QString import_start_dir;
    // Counts how often the window came as far as asking for an export path. A case that relies on
    // it sets it to zero first.
    int export_asks = 0;

protected:
    QString _ask_import_path(const QString& start_dir) override
    {
        // Keeps the folder the window proposed, so a case can check it without a real dialog.
        import_start_dir = start_dir;
        return next_import_path;
    }
    QString _ask_export_path() override
    {
        ++export_asks;
        return next_export_path;
    }
};

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // One window serves all the cases, which Qt Test runs in the order they are declared. Table,
    // filter, history and config carry over, so a case that sets a filter resets it at its end.
    Window* w = nullptr;
    QString fixture;

    QString status() const { return w->_status->currentMessage(); }

    // Loading is asynchronous: the window sets _loader back to null when the load is over, whether
    // it succeeded or not. The wait runs the event loop so that the result can arrive.
    void load(const QString& path)
    {
        w->_load_csv(path);
        QTRY_VERIFY_WITH_TIMEOUT(w->_loader == nullptr, 60000);
    }

    // Puts the shared window back on the seven fixture rows, for cases that may follow one which
    // loaded another file.
    void load_fixture_unfiltered()
    {
        load(fixture);
        QVERIFY(w->_selection.table());
        QCOMPARE(w->_selection.table()->row_count(), std::size_t(7));
    }

    // Asks the panel's model and not the selection, because the list shows only the chosen rows
    // that lie within the known map bounds.
    int list_rows() const { return w->_device_list_panel->_model->rowCount(); }

    void fit_and_wait()
    {
        // The spy must exist before the fit is requested, or a quick answer from the page would be
        // missed.
        QSignalSpy bounds(w->_map_widget->bridge, &MapBridge::mapBoundsReceived);
        w->_on_fit_to_data();
        QCOMPARE(status(), QString("Map fitted to data."));
        QTRY_VERIFY_WITH_TIMEOUT(!bounds.isEmpty(), 15000);
    }

private slots:
    void initTestCase()
    {
        // The log file is read by later cases, so the handler has to be installed before the
        // window does anything.
        setup_logging(LogLevel::Info);
        fixture = dir.filePath("survey.csv");
        write_file(fixture, FIXTURE);
        w = new Window;
        // Checks the model's consistency each time it signals a change, through all the cases that
        // follow. It is a child of the window and is deleted along with it.
        new QAbstractItemModelTester(w->_device_list_panel->_model, w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // The page loads asynchronously, and the cases need it to answer requests for its bounds.
        QTRY_VERIFY_WITH_TIMEOUT(w->_map_widget->page_ready(), 30000);
    }

    void cleanupTestCase() { delete w; }

    void import_plots_lists_and_records()
    {
        // Set up before the load, so that the bounds report which follows the fit cannot slip by.
        QSignalSpy bounds(w->_map_widget->bridge, &MapBridge::mapBoundsReceived);
        w->_load_csv(fixture);
        // These checks look at the state during a load. They come before the wait, because the
        // result is handled only once the event loop runs again.
        QVERIFY(!w->_act_import->isEnabled());
        QVERIFY(w->_progress->isVisible());
        QCOMPARE(status(), QString("Loading survey.csv\u2026"));
        QTRY_VERIFY_WITH_TIMEOUT(w->_loader == nullptr, 30000);

        QVERIFY(w->_act_import->isEnabled());
        QVERIFY(!w->_progress->isVisible());
        QVERIFY(w->_filter_bar->isEnabled());
        QVERIFY(w->_act_fit_to_data->isEnabled());
        QCOMPARE(status(), QString("7 devices."));
        QCOMPARE(w->_detail_panel->_device_summary->text(), QString("7 devices"));
        QCOMPARE(*w->_current_path, fixture);
        // The recent list stores the canonical path, while _current_path above keeps the path as
        // it was given.
        QCOMPARE(recent(*w), QStringList{QFileInfo(fixture).canonicalFilePath()});
        QCOMPARE(list_rows(), 7);   // seeded from the data's extent at once
        QVERIFY(read_file(CONFIG_FILE()).contains("survey.csv"));
        QVERIFY(read_file(CONFIG_DIR() + "/skevlin.log").contains("skevlin.main_window: Loaded 7 points\n"));

        // The page answers the delayed bounds request with the fitted view: every device in it.
        QTRY_VERIFY_WITH_TIMEOUT(!bounds.isEmpty(), 15000);
        // Compared a second time because the page's own report has now replaced the extent that
        // first filled the list.
        QTRY_COMPARE(list_rows(), 7);
    }

    // The rules that choose the rows are the core's (tst_device_filter); here the window takes the
    // selection they make, shows it and tells it in the status bar.
    void filter_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<bool>("filtered");
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<QString>("status");
        const QStringList all{"WIFI", "LTE", "BLE", "BT"};
        const QList<int> every{0, 1, 2, 3, 4, 5, 6};
        QTest::newRow("everything is no filter") << "" << all << false << every << "7 devices.";
        // A search of blanks counts as no search, and an empty set of types lets every type
        // through, so neither makes the selection filtered.
        QTest::newRow("no boxes ticked is no type filter") << "  " << QStringList() << false << every << "7 devices.";
        // Row 5 has the type OTHER and is chosen along with the BLE row 2, so the result is {2,
        // 5}.
        QTest::newRow("only BLE") << "" << QStringList{"BLE"} << true << QList<int>{2, 5} << "Showing 2 of 7 devices (filtered).";
        QTest::newRow("matches nothing") << "zzz" << all << true << QList<int>{} << "Showing 0 of 7 devices (filtered).";
        // Each row contains a 0, so all seven match. The selection is still marked as filtered,
        // but the status leaves out "Showing" because no device is hidden.
        QTest::newRow("matches all rows but is active") << "0" << all << true << every << "7 devices.";
    }

    void filter()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, types);
        QFETCH(bool, filtered);
        QFETCH(QList<int>, rows);
        QFETCH(QString, status);
        const DeviceTablePtr table = w->_selection.table();
        // The generation must change with each filter, even when the same rows come out, since the
        // list compares it to tell whether it holds the current selection.
        const quint64 before = w->_selection.generation();
        w->_on_filter_apply(FilterState{search, QSet<QString>(types.begin(), types.end())});
        // Filtering picks rows from the table already loaded; the table object itself must stay
        // the same.
        QCOMPARE(w->_selection.table(), table);
        QVERIFY(w->_selection.generation() != before);
        QCOMPARE(w->_selection.is_filtered(), filtered);
        QList<int> got;
        for (std::size_t k = 0; k < w->_selection.count(); ++k)
            got << int(w->_selection.row(k));
        QCOMPARE(got, rows);
        QCOMPARE(this->status(), status);
        // The view is fitted to the chosen rows, so the list holds them all at once, without
        // waiting for the page to report the fitted view.
        QCOMPARE(list_rows(), int(rows.size()));
        if (!rows.isEmpty())
            QCOMPARE(w->_device_list_panel->selection().generation(), w->_selection.generation());
        // Back to no filter, as the next data row and the cases after it expect.
        w->_on_filter_apply(FilterState{"", {}});
        QVERIFY(!w->_selection.is_filtered());
    }

    void click_translates_point_index_through_the_filter()
    {
        w->_history_panel->clear();
        w->_on_map_bounds_for_list(-90, 90, -180, 180);   // the list holds the unfiltered places
        w->_apply_state(FilterState{"", {"BLE"}}, false);   // the view kept: the list waits for its bounds
        // The page numbers its points by place in the filtered selection. That selection is rows
        // {2, 5}, so point 0 is table row 2, which is Buds.
        emit w->_map_widget->bridge->pointClicked(0);
        QCOMPARE(w->_detail_panel->_labels.front().second->text(), QString("Buds"));
        QCOMPARE(w->_history_panel->_table->rowCount(), 1);
        QCOMPARE(w->_history_panel->_table->item(0, 1)->text(), QString("Buds"));
        // The list, not yet refilled, numbers its rows by the old places: it still marks Buds.
        QCOMPARE(w->_device_list_panel->_table->currentIndex().row(), 2);

        emit w->_map_widget->bridge->pointClicked(2);   // beyond the two points
        // Indexes outside the selection, on either side, must be ignored: the history still has
        // its single entry.
        emit w->_map_widget->bridge->pointClicked(-1);
        QCOMPARE(w->_history_panel->_table->rowCount(), 1);

        w->_on_map_bounds_for_list(-90, 90, -180, 180);   // refilled: Buds and Mystery (OTHER)
        // Place 1 of {2, 5} is table row 5, Mystery. The refilled list has two rows, so the one it
        // marks is now row 1, not row 5.
        emit w->_map_widget->bridge->pointClicked(1);
        QCOMPARE(w->_detail_panel->_labels.front().second->text(), QString("Mystery"));
        QCOMPARE(w->_device_list_panel->_table->currentIndex().row(), 1);
        w->_on_filter_apply(FilterState{"", {}});
    }

    void hover_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QString>("status");
        QTest::newRow("named") << 0 << QVariantMap{{"ssid", "HomeNet"}} << "Device: HomeNet";
        QTest::newRow("without ssid") << 1 << QVariantMap{{"bssid", "x"}} << "Device: \u2014";
        // An empty map or a negative index carries no device, so the message put there beforehand
        // has to survive.
        QTest::newRow("empty data leaves status") << 1 << QVariantMap{} << "unchanged";
        QTest::newRow("negative index leaves status") << -1 << QVariantMap{{"ssid", "x"}} << "unchanged";
    }

    void hover()
    {
        QFETCH(int, index);
        QFETCH(QVariantMap, data);
        QFETCH(QString, status);
        // A marker text: if it is still there afterwards, the hover wrote nothing to the status
        // bar.
        w->_status->showMessage("unchanged");
        emit w->_map_widget->bridge->pointHovered(index, data);
        QCOMPARE(this->status(), status);
    }

    void list_and_history_selection()
    {
        w->_history_panel->clear();
        QTRY_COMPARE_WITH_TIMEOUT(list_rows(), 7, 15000);
        // Starts on another tab, so that the jump to the details on tab 0 can be seen.
        w->_right_tabs->setCurrentIndex(2);
        w->_device_list_panel->_on_cell_clicked(3, 1);   // the LTE row
        QCOMPARE(w->_right_tabs->currentIndex(), 0);
        QCOMPARE(w->_detail_panel->_labels.front().second->text(), QString("T-Mobile"));
        QCOMPARE(w->_history_panel->_table->rowCount(), 1);

        // Emptied first, so that the name checked next can only come from the click in the
        // history.
        w->_detail_panel->clear();
        w->_history_panel->_on_cell_clicked(0, 2);
        QCOMPARE(w->_detail_panel->_labels.front().second->text(), QString("T-Mobile"));
        // Choosing an old entry shows the device again without recording it, otherwise the history
        // would grow by being read.
        QCOMPARE(w->_history_panel->_table->rowCount(), 1);   // no new entry
        QCOMPARE(w->_device_list_panel->_table->currentIndex().row(), 3);
    }

    void view_mode_and_in_view_count()
    {
        fit_and_wait();
        // The fit left "Map fitted to data." in the status bar. This puts back the device count
        // that the next check expects.
        w->_update_device_summary();
        emit w->_map_widget->bridge->inViewCount(5, 10);
        QCOMPARE(status(), QString("7 devices."));   // ignored in cluster mode
        w->_act_view_mode->trigger();
        QCOMPARE(w->_act_view_mode->text(), QString("Show in view"));
        QCOMPARE(status(), QString("Showing all devices in current view (capped)."));
        // A made-up report of 2,000 points drawn out of 12,345 in total. The status gives the
        // total first, groups the digits, and adds "(capped)" because some were left out.
        emit w->_map_widget->bridge->inViewCount(2000, 12345);
        QCOMPARE(status(), QString("12,345 devices \u00b7 2,000 in view (capped)."));
        // The page itself reports what it draws: all seven fit under the cap.
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("7 devices \u00b7 7 in view."), 15000);
        w->_act_view_mode->trigger();
        QCOMPARE(w->_act_view_mode->text(), QString("Cluster view"));
        QCOMPARE(status(), QString("7 devices."));
    }

    void in_view_list_follows_bounds_data()
    {
        QTest::addColumn<QList<double>>("bounds");
        QTest::addColumn<int>("rows");
        // Both edges count: latitudes 51.5 to 51.502 with longitudes -0.122 to -0.12 take in rows
        // 0, 1 and 2.
        QTest::newRow("edges inclusive") << QList<double>{51.5, 51.502, -0.122, -0.12} << 3;
        // Depends on the data row before it: a NaN in the south means the view is unknown, so the
        // three rows already listed stay.
        QTest::newRow("nan south keeps rows") << QList<double>{qQNaN(), 1, 0, 1} << 3;
        // A NaN elsewhere is not taken as unknown. It is compared like a number, matches nothing
        // and empties the list.
        QTest::newRow("nan west empties") << QList<double>{51, 52, qQNaN(), 1} << 0;
        // Kept last so that the shared window goes on with all seven rows listed.
        QTest::newRow("whole world") << QList<double>{-90, 90, -180, 180} << 7;
    }

    void in_view_list_follows_bounds()
    {
        QFETCH(QList<double>, bounds);
        QFETCH(int, rows);
        w->_on_map_bounds_for_list(bounds[0], bounds[1], bounds[2], bounds[3]);
        QCOMPARE(list_rows(), rows);
    }

    void export_view_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QList<double>>("bounds");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray header = "CurrentLatitude,CurrentLongitude,MAC,SSID,Channel,AuthMode,RSSI,FirstSeen,Type,Vendor\n";
        // Rows 0 and 1 lie exactly on the corners of these bounds. Channel and RSSI come out as
        // 6.0 and -67.0, the coordinates lead, and the quoted comma is quoted again.
        QTest::newRow("edge devices included, kinds kept")
            << "view.csv" << "" << QList<double>{51.5, 51.501, -0.121, -0.12}
            << header + "51.5,-0.12,aa:aa:aa:aa:aa:01,HomeNet,6.0,[WPA2],-67.0,2025-01-01 10:00:00,WIFI,Acme\n"
                        "51.501,-0.121,aa:aa:aa:aa:aa:02,\"Smith, Jones\",11.0,[ESS],-70.0,2025-01-01 10:00:01,WIFI,Other Corp\n";
        // The bounds cover the whole world, so only the search narrows the rows. The type keeps
        // its surrounding spaces and the missing channel stays empty.
        QTest::newRow("filtered rows only")
            << "filtered.csv" << "speaker" << QList<double>{-90, 90, -180, 180}
            << header + "51.504,-0.124,aa:aa:aa:aa:aa:05,Speaker,,Misc,-60.0,2025-01-01 10:00:04, bt ,\n";
        // The fixture's longitudes are near -0.12, outside 170 to 190, so no row is left. Empty
        // expected bytes tell export_view() to look for a message box instead of a file.
        QTest::newRow("no wrap at the antimeridian")
            << "wrap.csv" << "" << QList<double>{-90, 90, 170, 190} << QByteArray();
    }

    void export_view()
    {
        QFETCH(QString, name);
        QFETCH(QString, search);
        QFETCH(QList<double>, bounds);
        QFETCH(QByteArray, expected);
        w->_on_filter_apply(FilterState{search, {}});
        const QString path = dir.filePath(name);
        w->next_export_path = path;
        // Armed only where a message box is expected, since an idle timer would lie in wait for
        // the next case's dialog.
        std::shared_ptr<ModalAnswer> answer = expected.isEmpty() ? answer_next_modal() : nullptr;
        // This only asks the page for its bounds; the export goes on when a report arrives. The
        // signal emitted next stands in for the page, with bounds the case controls.
        w->_on_export();
        emit w->_map_widget->bridge->mapBoundsReceived(bounds[0], bounds[1], bounds[2], bounds[3]);
        if (expected.isEmpty()) {
            QTRY_VERIFY(answer->seen);
            QCOMPARE(answer->title, QString("Export"));
            QCOMPARE(answer->text, QString("No devices in the current map view. Pan or zoom to include devices, then export."));
            QVERIFY(!QFile::exists(path));
        } else {
            QCOMPARE(read_file(path), expected);
            // One newline belongs to the header: three newlines in the first case give "Exported 2
            // rows".
            const int rows = int(expected.count('\n')) - 1;
            QCOMPARE(status(), QString("Exported %1 rows to %2").arg(rows).arg(path));
        }
        w->_on_filter_apply(FilterState{"", {}});
    }

    void export_asks_the_page_for_its_view()
    {
        const QString path = dir.filePath("page.csv");
        fit_and_wait();
        w->next_export_path = path;
        // No report is emitted by hand here, so this covers the whole way to the page and back.
        w->_on_export();   // the page answers with the fitted view
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 15000);
        // Whatever the view holds once the fit has settled: the header and at least one device.
        QVERIFY(read_file(path).startsWith("CurrentLatitude,CurrentLongitude,MAC,"));
        QVERIFY(read_file(path).count('\n') >= 2);
    }

    void export_pressed_twice_runs_twice_on_one_report()
    {
        w->next_export_path = dir.filePath("twice.csv");
        w->export_asks = 0;
        w->_on_export();
        w->_on_export();
        // Both presses are waiting for bounds, and this single report serves them both.
        emit w->_map_widget->bridge->mapBoundsReceived(-90, 90, -180, 180);
        QCOMPARE(w->export_asks, 2);
        // Nothing is waiting any more, so a further report must not ask for a path again.
        emit w->_map_widget->bridge->mapBoundsReceived(-90, 90, -180, 180);
        QCOMPARE(w->export_asks, 2);   // each press exports once
    }

    void import_dialog_start_folder()
    {
        w->next_import_path.clear();   // the user cancels
        // The start folder comes from the most recent file. The config is set directly, so no load
        // is needed to put the file there.
        w->_config["recent_files"] = AppConfig::array({fixture.toStdString()});
        w->_on_import_csv();
        QCOMPARE(w->import_start_dir, QFileInfo(fixture).canonicalPath());
        // Only the first entry counts: when that file is gone the start folder is empty, although
        // the second entry still exists.
        w->_config["recent_files"] = AppConfig::array({dir.filePath("gone.csv").toStdString(), fixture.toStdString()});
        w->_on_import_csv();
        QCOMPARE(w->import_start_dir, QString());
    }

    void export_gzip()
    {
        const QString path = dir.filePath("view.csv.gz");
        // The .gz ending is what selects compression, so the file is read back through zlib.
        w->next_export_path = path;
        w->_on_export();
        emit w->_map_widget->bridge->mapBoundsReceived(-90, 90, -180, 180);
        QTRY_VERIFY(QFile::exists(path));
        gzFile gz = gzopen(path.toLocal8Bit().constData(), "rb");
        QVERIFY(gz);
        char buffer[4096];
        const int n = gzread(gz, buffer, sizeof buffer);
        gzclose(gz);
        QVERIFY(QByteArray(buffer, n).startsWith("CurrentLatitude,CurrentLongitude,MAC,"));
    }

    void export_failures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QList<double>>("bounds");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        // A NaN in the south means that the map gave no view. The window reports this before
        // asking for a path, so the empty path is never used.
        QTest::newRow("view unknown") << "" << QList<double>{qQNaN(), 1, 1, 1} << "Export" << "unchanged";
        // A folder that takes no new files, whoever runs the test.
        QTest::newRow("unwritable folder") << "/proc/skevlin-export.csv" << QList<double>{-90, 90, -180, 180}
                                        << "Export Error" << "Export failed.";
    }

    void export_failures()
    {
        QFETCH(QString, path);
        QFETCH(QList<double>, bounds);
        QFETCH(QString, title);
        QFETCH(QString, status);
        w->_status->showMessage("unchanged");
        // The data row with a path gets as far as writing the file. Its message comes from the
        // failed write, so that text is only checked for not being empty.
        const bool dialog_first = !path.isEmpty();
        w->next_export_path = path;
        // Armed before the report is emitted, since the message box may block inside that emit.
        auto answer = answer_next_modal();
        w->_on_export();
        emit w->_map_widget->bridge->mapBoundsReceived(bounds[0], bounds[1], bounds[2], bounds[3]);
        QTRY_VERIFY(answer->seen);
        QCOMPARE(answer->title, title);
        if (dialog_first)
            QVERIFY(!answer->text.isEmpty());
        else
            QCOMPARE(answer->text, QString("Could not get map view. Ensure the map has loaded and try again."));
        QCOMPARE(this->status(), status);
    }

    void help()
    {
        auto answer = answer_next_modal();
        w->_act_help->trigger();
        QTRY_VERIFY(answer->seen);
        QCOMPARE(answer->title, QString("Skevlin Help"));
        const QStringList lines = answer->text.split('\n');
        // Eleven lines in all: the title, a blank, seven entries at indexes 2 to 8, another blank,
        // and the supported columns.
        QCOMPARE(lines.size(), 11);
        QCOMPARE(lines[0], QString("Skevlin \u2013 WiGLE CSV Map Viewer"));
        QVERIFY(lines[1].isEmpty() && lines[9].isEmpty());
        QVERIFY(lines[2].startsWith("\u2022 File: "));
        QVERIFY(lines[10].startsWith("Supported CSV columns (case-insensitive): "));
    }

    void settings_accepted_and_cancelled_data()
    {
        QTest::addColumn<bool>("accept");
        // The cancelled run must come first: it expects the stored theme to be dark, and the
        // accepted run changes it to light for good.
        QTest::newRow("cancel changes nothing") << false;
        QTest::newRow("accept applies light theme") << true;
    }

    void settings_accepted_and_cancelled()
    {
        QFETCH(bool, accept);
        // Sets the application's style directly, without the config, so both runs start from the
        // same look.
        apply_theme(*qApp, "dark");
        w->_status->showMessage("before");
        auto answer = answer_next_modal({}, [accept](QDialog* d) {
            // Changes the combo box in both runs, so that cancelling has something to throw away.
            auto* dialog = qobject_cast<SettingsDialog*>(d);
            dialog->_theme_combo->setCurrentText("Light");
            accept ? dialog->accept() : dialog->reject();
        });
        w->_on_settings();
        // No waiting is needed: the settings dialog has been opened and answered by the time
        // _on_settings() returns.
        QVERIFY(answer->seen);
        QCOMPARE(answer->title, QString("Skevlin Settings"));
        QCOMPARE(qApp->styleSheet(), accept ? light_style_sheet() : dark_style_sheet());
        QCOMPARE(status(), accept ? QString("Settings saved.") : QString("before"));
        QCOMPARE(config_text(w->_config, "theme"), accept ? QString("light") : QString("dark"));
        if (accept)
            QVERIFY(read_file(CONFIG_FILE()).contains("\"theme\": \"light\""));
    }

    void failed_import_keeps_the_loaded_table()
    {
        // Holding the table pointer lets the end of the case prove that the very same table is
        // still in use.
        const auto before = w->_selection.table();
        auto answer = answer_next_modal();
        w->_load_csv(dir.filePath("does-not-exist.csv"));
        QTRY_VERIFY_WITH_TIMEOUT(answer->seen, 30000);
        QCOMPARE(answer->title, QString("Import Error"));
        QVERIFY(answer->text.startsWith("Cannot read CSV: "));
        // Waited for, because the box can close before the window has written its final status.
        QTRY_COMPARE(status(), QString("Import failed."));
        QCOMPARE(w->_selection.table(), before);
        QVERIFY(!recent(*w).join(' ').contains("does-not-exist"));
    }

    // A path is a name anyone can give a folder: the box shows it as the characters it
    // holds and follows no link in it.
    void import_error_shows_the_path_as_text()
    {
        // The name holds no slash, so it makes a single folder. Its tags would change the look of
        // the message if the box took the text as rich text.
        const QString folder = dir.filePath("<h1>SPOOF<img src=x.png><a href=x-evil:pwned>CLICK ME");
        QVERIFY(QDir().mkpath(folder));
        // Starts at a value other than the expected one, so the comparison passes only if the
        // format was really read from the box.
        Qt::TextFormat format = Qt::AutoText;
        Qt::TextInteractionFlags flags;
        QString text;
        bool seen = false;
        QTimer timer;
        timer.setInterval(20);
        // A timer of its own, because answer_next_modal() records only title and text, while the
        // format and interaction flags must be read before the box is closed.
        connect(&timer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            timer.stop();
            format = box->textFormat();
            flags = box->textInteractionFlags();
            text = box->text();
            seen = true;
            box->done(QMessageBox::Ok);
        });
        timer.start();
        w->_load_csv(folder + "/missing.csv");
        QTRY_VERIFY_WITH_TIMEOUT(seen, 30000);
        QCOMPARE(format, Qt::PlainText);
        QVERIFY(!(flags & Qt::LinksAccessibleByMouse));
        QVERIFY(text.contains("<h1>SPOOF<img src=x.png><a href=x-evil:pwned>CLICK ME"));
        QTRY_COMPARE(status(), QString("Import failed."));
    }

    void import_dialog_offers_compressed_surveys_and_databases()
    {
        // A second window with an empty state. The shared one overrides the import dialog and
        // would never show the filters.
        MainWindow plain;   // its own dialog, not the test's answer
        const QStringList filters = name_filters_of_dialog([&] { plain._on_import_csv(); });
        QCOMPARE(filters, (QStringList{"CSV Files (*.csv *.csv.gz *.csv.bz2 *.csv.xz *.zip)",
                                       "WiGLE and Kismet Databases (*.sqlite *.db *.kismet)",
                                       "All Files (*)"}));
    }

    void fields_read_as_windows1252_are_told()
    {
        // The bytes EF and E9 start longer sequences in UTF-8, but an ordinary character follows
        // each, so both cells are invalid there. They are in the first two of three records.
        const QString latin1 = dir.filePath("latin1.csv");
        write_file(latin1, "WigleWifi-1.4,appRelease=2.26\nMAC,SSID,CurrentLatitude,CurrentLongitude\n"
                           "aa,Tubalca\xEFn,1,2\nbb,Caf\xE9,3,4\ncc,ok,5,6\n");
        load(latin1);
        QCOMPARE(status(), QString("3 devices. (2 fields read as Windows-1252)"));
        // Byte EF in Windows-1252 is U+00EF, so the name must come out with that character and not
        // a replacement mark.
        QCOMPARE(w->_selection.table()->text_form(Key::ssid, 0), QString("Tubalca\u00EFn"));
        const QByteArray log = read_file(CONFIG_DIR() + "/skevlin.log");
        QCOMPARE(log.count("read as Windows-1252"), 1);
        QVERIFY(log.contains(": 2 cells not in UTF-8 read as Windows-1252, the first on line 3\n"));
        // The note belongs to one load, so the next clean file has to drop it from the status.
        load(fixture);
        QCOMPARE(status(), QString("7 devices."));
    }

    void export_dialog_offers_each_format()
    {
        // Derives from MainWindow and not from Window, and makes the protected method callable, so
        // the real dialog opens.
        struct RealDialog : MainWindow {   // its own dialog, not the test's answer
            QString ask() { return MainWindow::_ask_export_path(); }
        } plain;
        // The dialog is cancelled by the helper, and a cancelled export dialog must give an empty
        // path.
        const QStringList filters = name_filters_of_dialog([&] { QCOMPARE(plain.ask(), QString()); });
        QCOMPARE(filters, (QStringList{"CSV Files (*.csv)", "KML Files (*.kml)", "KMZ Files (*.kmz)",
                                       "GeoJSON Files (*.geojson *.json)", "GPX Files (*.gpx)",
                                       "GeoPackage Files (*.gpkg)", "All Files (*)"}));
    }

    // The name's extension chooses the format (the files' contents are checked in the core's
    // round-trip tests); the same rows as a CSV export.
    void export_each_format_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("start");   // what the file holds near its start
        QTest::newRow("KML") << "view.kml" << QByteArray("<kml xmlns=\"http://www.opengis.net/kml/2.2\">");
        // A KMZ file is a ZIP archive, and these four bytes open its first entry.
        QTest::newRow("KMZ") << "view.kmz" << QByteArray("PK\x03\x04");
        QTest::newRow("GeoJSON") << "view.geojson" << QByteArray("\"type\": \"FeatureCollection\"");
        QTest::newRow("GPX") << "view.gpx" << QByteArray("<gpx ");
        QTest::newRow("GeoPackage") << "view.gpkg" << QByteArray("SQLite format 3");
    }

    void export_each_format()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, start);
        // Leaves only the device named Speaker, which is why each format reports exactly one row.
        w->_on_filter_apply(FilterState{"speaker", {}});
        const QString path = dir.filePath(name);
        w->next_export_path = path;
        w->_on_export();
        emit w->_map_widget->bridge->mapBoundsReceived(-90, 90, -180, 180);
        QTRY_VERIFY(QFile::exists(path));
        // The first 400 bytes are searched instead of comparing the very start, since the text
        // formats may have a declaration before the expected part.
        QVERIFY2(read_file(path).left(400).contains(start), read_file(path).left(400).constData());
        QCOMPARE(status(), QString("Exported 1 rows to %1").arg(path));
        w->_on_filter_apply(FilterState{"", {}});
    }

    void history_entry_of_an_earlier_file()
    {
        load_fixture_unfiltered();
        w->_history_panel->clear();
        emit w->_map_widget->bridge->pointClicked(6);
        QCOMPARE(w->_detail_panel->_labels.front().second->text(), QString("NoType"));

        const QString other = dir.filePath("other.csv");
        // One row only, so row 6 of the recorded entry does not exist here. The entry has to be
        // recognised as belonging to another file, not looked up by number.
        write_file(other, "lat,lon,ssid\n10,20,Elsewhere\n");
        load(other);
        w->_detail_panel->clear();
        w->_history_panel->_on_cell_clicked(0, 0);
        QCOMPARE(status(), QString("This device belongs to a file that is no longer loaded."));
        // The details are those the entry recorded.
        QCOMPARE(w->_detail_panel->_labels.front().second->text(), QString("NoType"));

        // Opened again, the file's row is chosen by the entry. The page first reports the view
        // it had before fitting the new points; the list follows the view once it is fitted.
        QSignalSpy bounds(w->_map_widget->bridge, &MapBridge::mapBoundsReceived);
        // The spy above exists before this load, and its last report is examined below.
        load(fixture);
        const DeviceRow row = w->_selection.table()->row(6);
        const double lat = row.value(Key::lat).to_double();
        const double lon = row.value(Key::lon).to_double();
        // The first report may still describe the view around 10, 20. The wait ends only when the
        // latest one contains row 6, since otherwise the list might not hold the row to mark.
        QTRY_VERIFY_WITH_TIMEOUT(!bounds.isEmpty() && bounds.last()[0].toDouble() <= lat
                                     && lat <= bounds.last()[1].toDouble()
                                     && bounds.last()[2].toDouble() <= lon
                                     && lon <= bounds.last()[3].toDouble(),
                                 15000);
        w->_detail_panel->clear();
        // This time the file is loaded again, so the click must not write the message about a file
        // no longer loaded.
        w->_status->showMessage("unchanged");
        w->_history_panel->_on_cell_clicked(0, 0);
        QCOMPARE(status(), QString("unchanged"));
        QCOMPARE(w->_detail_panel->_labels.front().second->text(), QString("NoType"));
        QCOMPARE(w->_device_list_panel->_table->currentIndex().isValid(), true);
    }

    void second_load_is_refused_while_one_runs()
    {
        // Big enough for its load to be still running when the second one is requested. The next
        // case uses the same file.
        const QString big = dir.filePath("big.csv");
        QProcess gen;
        gen.start("python3", {SKEVLIN_GEN_WIGLE, "200000", big});
        QVERIFY(gen.waitForFinished(120000));
        // Without a working generator there is nothing to load, so the case is skipped and not
        // failed.
        if (gen.exitCode() != 0)
            QSKIP("survey generator not available");
        w->_load_csv(big);
        LoaderThread* running = w->_loader;
        w->_load_csv(fixture);
        // The same thread object shows that the second request neither replaced nor restarted the
        // first. The row count at the end confirms which file won.
        QCOMPARE(w->_loader, running);
        QVERIFY(status().startsWith("Still loading big.csv"));
        QTRY_VERIFY_WITH_TIMEOUT(w->_loader == nullptr, 60000);
        QCOMPARE(w->_selection.table()->row_count(), std::size_t(200000));
    }

    void closing_during_a_load_abandons_it()
    {
        // A separate window, because the shared one is needed by the cases that follow.
        auto* other = new MainWindow;
        other->_load_csv(dir.filePath("big.csv"));
        other->close();
        // Checked straight after close() with no event loop in between, so closing must itself
        // finish with the loader and leave no table behind.
        QVERIFY(other->_loader == nullptr);
        QVERIFY(!other->_selection.table());
        delete other;
    }

    void recent_files()
    {
        QStringList files;
        // Eleven files against a limit of ten: r0 is opened first and so is the one that falls
        // off.
        for (int i = 0; i < 11; ++i) {
            files << dir.filePath(QString("r%1.csv").arg(i));
            write_file(files.last(), "lat,lon\n1,2\n");
        }
        for (const QString& f : files)
            load(f);
        QCOMPARE(recent(*w).size(), 10);
        QCOMPARE(recent(*w).first(), QFileInfo(files[10]).canonicalFilePath());
        QVERIFY(!recent(*w).contains(QFileInfo(files[0]).canonicalFilePath()));

        load(files[5]);   // again: once, at the top
        QCOMPARE(recent(*w).count(QFileInfo(files[5]).canonicalFilePath()), 1);
        QCOMPARE(recent(*w).first(), QFileInfo(files[5]).canonicalFilePath());

        // The list stores the target of a link, so opening r1 through the link brings r1 itself to
        // the top.
        const QString link = dir.filePath("link.csv");
        QVERIFY(QFile::link(files[1], link));
        load(link);
        QCOMPARE(recent(*w).first(), QFileInfo(files[1]).canonicalFilePath());

        // Deleted files stay stored but leave the menu; same names in two folders both show.
        QFile::remove(files[10]);
        QDir().mkpath(dir.filePath("again"));
        write_file(dir.filePath("again/r9.csv"), "lat,lon\n1,2\n");
        load(dir.filePath("again/r9.csv"));
        // Uses absoluteFilePath() because canonicalFilePath() returns an empty string for a file
        // that no longer exists.
        QVERIFY(recent(*w).contains(QFileInfo(files[10]).absoluteFilePath()));
        const QStringList menu = recent_menu_texts(*w);
        QVERIFY(!menu.contains("r10.csv"));
        QCOMPARE(menu.count("r9.csv"), 2);

        // '&' is doubled, so the menu shows it instead of underlining the next letter.
        const QString ampersand = dir.filePath("R&D.csv");
        write_file(ampersand, "lat,lon\n1,2\n");
        load(ampersand);
        QCOMPARE(recent_menu_texts(*w).first(), QString("R&&D.csv"));

        // Both files are missing, so no entry is left to show and the menu falls back to its
        // disabled placeholder.
        w->_config["recent_files"] = AppConfig::array({dir.filePath("gone1.csv").toStdString(),
                                                       dir.filePath("gone2.csv").toStdString()});
        // The config was changed behind the window's back, so the menu has to be rebuilt by hand.
        w->_rebuild_recent_menu();
        QCOMPARE(recent_menu_texts(*w), QStringList{"(No recent files) [disabled]"});
    }

    void clear_resets_the_window()
    {
        load_fixture_unfiltered();
        // Text typed but not applied: clearing disables the filter bar and yet must leave its
        // content alone.
        w->_filter_bar->_search_edit->setText("kept");
        w->_act_clear->trigger();
        QVERIFY(!w->_selection.table() && !w->_column_map && !w->_current_path && !w->_selection.is_filtered());
        QVERIFY(!w->_filter_bar->isEnabled());
        QVERIFY(!w->_act_fit_to_data->isEnabled());
        QCOMPARE(w->_filter_bar->_search_edit->text(), QString("kept"));
        QCOMPARE(list_rows(), 0);
        QCOMPARE(w->_history_panel->_table->rowCount(), 0);
        QCOMPARE(status(), QString("Ready. Import a WiGLE CSV to begin."));

        auto answer = answer_next_modal();
        // With no table the window stops before it asks the page for bounds, so no report is
        // emitted here.
        w->_on_export();
        QTRY_VERIFY(answer->seen);
        QCOMPARE(answer->text, QString("No data to export. Import a CSV first."));
    }
};

int main(int argc, char** argv)
{
    // Must run before the application object exists: Qt WebEngine takes custom URL schemes only if
    // they are registered by then.
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
