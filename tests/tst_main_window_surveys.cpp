// Several surveys in the window: adding files, the Files tab and the devices view, with the real
// map page under a virtual display.
#include "map_test_page.h"

#include "skevlin/config.h"
#include "skevlin/detail_panel.h"
#include "skevlin/map_bridge.h"
#include "skevlin/signal_plot.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/files_panel.h"
#include "skevlin/history_panel.h"
#include "skevlin/logging_config.h"
#include "skevlin/main_window.h"
#include "skevlin/map_widget.h"
#include "skevlin/survey_files_model.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <optional>
#include <vector>

using namespace skevlin;
using skevlin::test::eval;

namespace {

// Starts every fixture below, ahead of the column header. It must stay defined before them, since
// globals in one source file are initialised from top to bottom.
const QByteArray HEAD = "WigleWifi-1.4,appRelease=2.53,model=Pixel,release=11\n";

// Two devices, the first seen twice.
const QByteArray DRIVE_A = HEAD +
    "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
    "aa:aa:aa:aa:aa:01,Home,[WPA2],2025-01-01 10:00:00,6,-70,51.5,-0.12,WIFI\n"
    "aa:aa:aa:aa:aa:01,Home,[WPA2],2025-01-01 10:05:00,6,-50,51.51,-0.13,WIFI\n"
    "aa:aa:aa:aa:aa:02,Cafe,[ESS],2025-01-01 10:01:00,11,-60,51.52,-0.14,WIFI\n";

// Shares most columns with A, in another order, and adds Vendor; its first row is A's first
// written with another MAC form (a duplicate); its second is a new device.
const QByteArray DRIVE_B = HEAD +
    "MAC,SSID,FirstSeen,RSSI,CurrentLatitude,CurrentLongitude,Type,Vendor\n"
    "AA-AA-AA-AA-AA-01,Home,2025-01-01 10:00:00,-70,51.5,-0.12,WIFI,Acme\n"
    "bb:bb:bb:bb:bb:03,Shop,2025-01-02 09:00:00,-65,51.53,-0.15,WIFI,Acme\n";

// Shares only the position and the MAC with A; LastSeen is its own.
const QByteArray DRIVE_C = HEAD +
    "MAC,CurrentLatitude,CurrentLongitude,LastSeen\n"
    "cc:cc:cc:cc:cc:04,51.54,-0.16,2025-02-01 08:00:00\n"
    "cc:cc:cc:cc:cc:05,51.55,-0.17,2025-02-01 08:01:00\n";

// A drive whose one SSID was written in Windows-1252 ("Caf\xE9").
const QByteArray DRIVE_LATIN1 = HEAD +
    "MAC,SSID,CurrentLatitude,CurrentLongitude,Type\n"
    "ee:ee:ee:ee:ee:09,Caf\xE9,51.56,-0.18,WIFI\n";

// Two devices at one position, one apart.
const QByteArray STACKED = HEAD +
    "MAC,SSID,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
    "dd:dd:dd:dd:dd:06,Stack1,-60,51.6,-0.2,WIFI\n"
    "dd:dd:dd:dd:dd:07,Stack2,-61,51.6,-0.2,WIFI\n"
    "dd:dd:dd:dd:dd:08,Alone,-62,51.7,-0.3,WIFI\n";

// The window with the chooser of stacked points answered by the test.
class Window : public MainWindow {
public:
    // Handed back as it stands when the window asks; an empty optional plays the user cancelling.
    std::optional<std::size_t> next_choice;
    // Keeps the places from the latest question. A test empties it before a click, so that still
    // finding it empty proves nothing was asked.
    std::vector<std::size_t> offered;

protected:
    // Answers at once, so no modal chooser opens and blocks the test.
    std::optional<std::size_t> _ask_stacked_choice(const std::vector<std::size_t>& places) override
    {
        offered = places;
        return next_choice;
    }
};

// QVERIFY leaves only this helper when the open fails: the failure is recorded against the running
// test, but the caller carries on.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Gives the lines of a file without line ends or trailing blank lines, and an empty list if it
// can't be opened. For example "a\r\nb\r\n" splits into "a\r", "b\r" and "", which become "a" and
// "b". Blank lines in the middle are kept, so they would still count in a size check.
QList<QByteArray> lines_of(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    for (QByteArray& line : lines)
        line = line.trimmed();
    return lines;
}

// Closes the next message box, recording its title.
std::shared_ptr<QString> close_next_message_box()
{
    // Shared between the caller and the timer's lambda, since the box appears long after this
    // function has returned. The title stays empty if no box was closed.
    auto title = std::make_shared<QString>();
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    // A modal message box runs its own event loop, in which this timer keeps firing, so the box
    // can be closed while the code that opened it is still waiting. Other modal widgets, or none,
    // just mean another try 20 ms later.
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        *title = box->windowTitle();
        box->done(QMessageBox::Ok);
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
    return title;
}

}  // namespace

// All tests share one window and one folder of fixture files. They drive the window through its
// private slots and members, wait for background work with settle or show_mode, then compare the
// selection, the panels and the map page. Before each test, and before each data row of one, init
// empties the window and returns it to sightings. What a test changes beyond that, such as the
// filter, the history or the estimate setting, it puts back itself.
class TestMainWindowSurveys : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    Window* w = nullptr;

    QString status() const { return w->_status->currentMessage(); }
    QString path_of(const QString& name) const { return dir.filePath(name); }
    SurveyFilesModel* files() const { return w->_files_panel->_model; }

    void settle()
    {
        // A load, the merge that follows it and files still queued can each be outstanding, so all
        // three must be over. Failing here ends only the helper, as with any QVERIFY outside the
        // test function itself.
        QTRY_VERIFY_WITH_TIMEOUT(!w->_loader && !w->_merging && w->_pending_adds.isEmpty(), 60000);
    }

    void open(const QString& name)
    {
        w->_load_csv(path_of(name));
        settle();
    }

    void add(const QStringList& names)
    {
        QStringList paths;
        for (const QString& name : names)
            paths << path_of(name);
        // All paths go in one call, so the later ones have to wait their turn in the window's
        // queue, which settle then sees emptied.
        w->_add_csvs(paths);
        settle();
    }

    // Index 0 is the sightings view and 1 the devices view. The devices table arrives later than
    // the switch, so for 1 this waits until the selection really uses it; reading the selection
    // earlier could still give sightings rows. The tests load a file before they ask for 1.
    void show_mode(int index)
    {
        w->_show_combo->setCurrentIndex(index);
        if (index == 1)
            QTRY_VERIFY_WITH_TIMEOUT(w->_devices && w->_selection.table() == w->_devices->table, 30000);
    }

    // Asks the page itself how many points it holds. The page follows the window with a delay, so
    // callers poll this instead of comparing once.
    int map_points() { return eval(*w->_map_widget, QStringLiteral("window.skevlin.pointCount()")).toInt(); }

    // Reads the SSID column of the device list and sorts it, so that comparisons don't depend on
    // the order the list happens to show. Expected lists must be sorted too.
    QStringList list_ssids() const
    {
        QStringList out;
        const QAbstractItemModel* model = w->_device_list_panel->_model;
        for (int r = 0; r < model->rowCount(); ++r)
            out << model->index(r, 1).data().toString();
        out.sort();
        return out;
    }

private slots:
    void initTestCase()
    {
        setup_logging(LogLevel::Info);
        write_file(path_of("a.csv"), DRIVE_A);
        write_file(path_of("b.csv"), DRIVE_B);
        write_file(path_of("c.csv"), DRIVE_C);
        write_file(path_of("stacked.csv"), STACKED);
        write_file(path_of("latin1.csv"), DRIVE_LATIN1);
        w = new Window;
        // The testers check the models' signals and indexes on every change during the whole run,
        // not just at this point. As children of the window they are deleted with it.
        new QAbstractItemModelTester(w->_device_list_panel->_model, w);
        new QAbstractItemModelTester(files(), w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // The page must have loaded before scripts can use window.skevlin, so no test may start
        // earlier.
        QTRY_VERIFY_WITH_TIMEOUT(w->_map_widget->page_ready(), 30000);
    }

    void cleanupTestCase() { delete w; }

    void init()
    {
        w->_on_clear();
        show_mode(0);
    }

    void controls_come_after_the_existing_ones()
    {
        QCOMPARE(w->_right_tabs->tabText(3), QString("Files"));
        QCOMPARE(w->_show_combo->currentText(), QString("Sightings"));
        QCOMPARE(w->_act_add->shortcut(), QKeySequence("Ctrl+Shift+O"));
        const QList<QAction*> file_actions = w->menuBar()->actions().first()->menu()->actions();
        QCOMPARE(file_actions.last(), w->_act_add);
    }

    // Files added one after another: rows, duplicates, the summary and the union of columns.
    void add_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<int>>("file_rows");
        QTest::addColumn<int>("duplicates");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QByteArray>("header");   // the position first, then files' columns as first seen
        // B's first row repeats A's first, so B counts for one row and the total is 3 + 1 = 4. In
        // the sightings view the note counts rows: it says 4 devices though there are only three
        // different MACs.
        QTest::newRow("overlapping columns, one duplicate")
            << QStringList{"a.csv", "b.csv"} << 4 << QList<int>{3, 1} << 1
            << "4 devices. (2 files loaded, 1 duplicate skipped)"
            << QByteArray("CurrentLatitude,CurrentLongitude,MAC,SSID,Channel,AuthMode,RSSI,FirstSeen,Type,Vendor");
        // C has no SSID, signal or type, so only its LastSeen is new and goes to the end.
        QTest::newRow("disjoint columns")
            << QStringList{"a.csv", "c.csv"} << 5 << QList<int>{3, 2} << 0
            << "5 devices. (2 files loaded, 0 duplicates skipped)"
            << QByteArray("CurrentLatitude,CurrentLongitude,MAC,SSID,Channel,AuthMode,RSSI,FirstSeen,Type,LastSeen");
        // The rows add up to 3 + 1 + 2 = 6. Vendor stands before LastSeen because B was added
        // before C.
        QTest::newRow("three files")
            << QStringList{"a.csv", "b.csv", "c.csv"} << 6 << QList<int>{3, 1, 2} << 1
            << "6 devices. (3 files loaded, 1 duplicate skipped)"
            << QByteArray("CurrentLatitude,CurrentLongitude,MAC,SSID,Channel,AuthMode,RSSI,FirstSeen,Type,Vendor,LastSeen");
        QTest::newRow("an added file's Windows-1252 fields are told")
            << QStringList{"a.csv", "latin1.csv"} << 4 << QList<int>{3, 1} << 0
            << "4 devices. (2 files loaded, 0 duplicates skipped, 1 field read as Windows-1252)"
            << QByteArray("CurrentLatitude,CurrentLongitude,MAC,SSID,Channel,AuthMode,RSSI,FirstSeen,Type");
        // With the files swapped, Type moves ahead of Channel: the first file's columns keep their
        // places and A's remaining ones follow. Within one file the order is not the file's own,
        // since A has AuthMode and FirstSeen before Channel.
        QTest::newRow("so are the first file's")
            << QStringList{"latin1.csv", "a.csv"} << 4 << QList<int>{1, 3} << 0
            << "4 devices. (2 files loaded, 0 duplicates skipped, 1 field read as Windows-1252)"
            << QByteArray("CurrentLatitude,CurrentLongitude,MAC,SSID,Type,Channel,AuthMode,RSSI,FirstSeen");
    }

    // The slot without arguments is the test that Qt Test calls for each row of add_data; the call
    // inside it with a list goes to the helper of the same name.
    void add()
    {
        QFETCH(QStringList, names);
        QFETCH(int, rows);
        QFETCH(QList<int>, file_rows);
        QFETCH(int, duplicates);
        QFETCH(QString, note);
        QFETCH(QByteArray, header);
        add(names);   // with nothing loaded the first is opened
        QCOMPARE(int(w->_selection.total()), rows);
        QCOMPARE(int(w->_surveys->duplicates), duplicates);
        QCOMPARE(status(), note);
        QCOMPARE(files()->rowCount(), file_rows.size());
        for (int f = 0; f < file_rows.size(); ++f) {
            QCOMPARE(files()->index(f, SurveyFilesModel::name_column).data().toString(), names[f]);
            QCOMPARE(files()->index(f, SurveyFilesModel::rows_column).data().toString(),
                     QString::number(file_rows[f]));
        }
        QTRY_COMPARE_WITH_TIMEOUT(map_points(), rows, 15000);

        const QString out = path_of("merged.csv");
        QString error;
        QVERIFY2(w->_export_to_path(w->_selection, *w->_column_map, out, &error), qPrintable(error));
        const QList<QByteArray> lines = lines_of(out);
        // The export starts straight with the column header, without the WigleWifi line of the
        // inputs, hence rows + 1 lines in all. Using value(0) gives an empty line instead of a
        // crash if the file came out empty.
        QCOMPARE(lines.value(0), header);
        QCOMPARE(lines.size(), rows + 1);
    }

    // Several files dropped together are added to the loaded ones; one file dropped opens alone.
    void dropping_files()
    {
        // Plays a drag by sending the enter and drop events straight to the window. In a real drag
        // Qt delivers a drop only where the drag was accepted, so that is checked in between.
        auto drop = [this](const QStringList& names) {
            QMimeData mime;
            QList<QUrl> urls;
            for (const QString& name : names)
                urls << QUrl::fromLocalFile(path_of(name));
            mime.setUrls(urls);
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(w, &enter);
            QVERIFY(enter.isAccepted());
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(w, &drop);
            settle();
        };
        drop({"a.csv"});
        drop({"b.csv", "c.csv"});
        QCOMPARE(files()->rowCount(), 3);
        QCOMPARE(int(w->_selection.total()), 6);
        // Unlike the pair before it, a single file replaces what is loaded: the 3 + 1 + 2 = 6 rows
        // give way to the two of C.
        drop({"c.csv"});
        QCOMPARE(files()->rowCount(), 1);
        QCOMPARE(int(w->_selection.total()), 2);
    }

    void import_replaces_what_was_added()
    {
        add({"a.csv", "b.csv"});
        open("c.csv");
        QCOMPARE(int(w->_selection.total()), 2);
        QCOMPARE(files()->rowCount(), 1);
        // With one file loaded the message has no part about files and duplicates, even though the
        // add before it had one.
        QCOMPARE(status(), QString("2 devices."));
    }

    void adding_a_loaded_file_adds_nothing()
    {
        add({"a.csv", "b.csv"});
        const DeviceTablePtr before = w->_selection.table();
        add({"a.csv"});
        QCOMPARE(status(), QString("a.csv is already loaded; nothing added."));
        // Compares the table pointers, so a rebuilt table with equal rows would fail too.
        QCOMPARE(w->_selection.table(), before);
        QCOMPARE(files()->rowCount(), 2);
    }

    void a_failed_add_leaves_the_loaded_files()
    {
        add({"a.csv"});
        const DeviceTablePtr before = w->_selection.table();
        // Has to be set up before the add, because the box is modal and would hold up everything
        // after it.
        const auto title = close_next_message_box();
        add({"missing.csv", "b.csv"});   // the next file is still added
        QCOMPARE(*title, QString("Import Error"));
        // A's three rows plus the one in B that is not a duplicate.
        QCOMPARE(int(w->_selection.total()), 4);
        QCOMPARE(files()->rowCount(), 2);
        QVERIFY(w->_selection.table() != before);
    }

    // A hidden file's rows leave the map, the list and the count; the filter still applies.
    void hiding_a_file_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("shown_ssids");
        // C has no SSID column, so any of its rows left in the selection would show up as an extra
        // empty string. With the search for Home they are filtered out already, and hiding the
        // file must then change nothing.
        QTest::newRow("sightings") << 0 << "" << QStringList{"Home", "Home", "Cafe"};
        QTest::newRow("sightings with a search") << 0 << "Home" << QStringList{"Home", "Home"};
        QTest::newRow("devices") << 1 << "" << QStringList{"Home", "Cafe"};
    }

    void hiding_a_file()
    {
        QFETCH(int, mode);
        QFETCH(QString, search);
        QFETCH(QStringList, shown_ssids);
        add({"a.csv", "c.csv"});
        show_mode(mode);
        w->_on_filter_apply(FilterState{search, {}});
        // Taken after the filter was applied, so showing the file again must bring back this
        // number and not the whole total.
        const std::size_t everything = w->_selection.count();
        QVERIFY(files()->setData(files()->index(1, 0), Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(files()->index(1, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
        QStringList ssids;
        // The selection holds row numbers into the table: row(k) turns the k-th selected place
        // into a table row.
        for (std::size_t k = 0; k < w->_selection.count(); ++k)
            ssids << w->_selection.table()->row(w->_selection.row(k)).value(Key::ssid).text_form();
        QCOMPARE(ssids, shown_ssids);
        QTRY_COMPARE_WITH_TIMEOUT(map_points(), int(shown_ssids.size()), 15000);
        // Sorted only now, because the comparison with the selection above needs the table's
        // order, while list_ssids returns a sorted list.
        shown_ssids.sort();
        QTRY_COMPARE_WITH_TIMEOUT(list_ssids(), shown_ssids, 15000);

        QVERIFY(files()->setData(files()->index(1, 0), Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(w->_selection.count(), everything);
        // Removes the search so that it doesn't carry over in the shared window.
        w->_on_filter_apply(FilterState{});
    }

    // Devices: one point and one list entry per device at its estimate, summaries count devices,
    // export writes one row per device; back to sightings restores every row.
    void show_devices()
    {
        add({"a.csv", "b.csv"});
        QTRY_COMPARE_WITH_TIMEOUT(map_points(), 4, 15000);
        show_mode(1);
        // The four rows become three devices, as Home's two sightings fall together.
        QCOMPARE(int(w->_selection.total()), 3);
        QCOMPARE(status(), QString("3 devices. (2 files loaded, 1 duplicate skipped)"));
        QTRY_COMPARE_WITH_TIMEOUT(map_points(), 3, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(list_ssids(), (QStringList{"Cafe", "Home", "Shop"}), 15000);

        // Strongest signal: Home's -50 dBm sighting places it.
        const DeviceTable& devices = *w->_selection.table();
        // Row 0 is Home, whose position is that of the stronger of its two sightings, not the
        // first one at 51.5.
        QCOMPARE(devices.lat(0), 51.51);
        QCOMPARE(devices.lon(0), -0.13);

        w->_on_filter_apply(FilterState{"Shop", {}});
        // The part about files and duplicates stays behind the filtered count, and the 3 is the
        // number of devices, not of sightings.
        QCOMPARE(status(), QString("Showing 1 of 3 devices (filtered). (2 files loaded, 1 duplicate skipped)"));
        w->_on_filter_apply(FilterState{});

        show_mode(0);
        QCOMPARE(int(w->_selection.total()), 4);
        QTRY_COMPARE_WITH_TIMEOUT(map_points(), 4, 15000);
    }

    // Changing the estimate in the settings places the devices anew: Home's -50 dBm sighting
    // weighs a hundred times its -70 dBm one.
    void estimate_setting_moves_devices()
    {
        add({"a.csv"});
        show_mode(1);
        QCOMPARE(w->_selection.table()->lat(0), 51.51);
        // Sets the value and calls the handler directly, without going through the settings
        // dialog.
        w->_config["position_estimate"] = "weighted";
        w->_on_estimate_setting();
        QTRY_VERIFY_WITH_TIMEOUT(w->_devices && w->_selection.table() == w->_devices->table, 30000);
        // Tells the new table from the old one, which would satisfy the wait above just as well.
        QCOMPARE(w->_devices->estimate, PositionEstimate::weighted);
        // A gap of 20 dB is a power ratio of 100, so the latitude is (51.5 + 5151) / 101, about
        // 51.5099. The tolerance allows for rounding.
        QVERIFY(std::abs(w->_selection.table()->lat(0) - (51.5 + 100 * 51.51) / 101) < 1e-9);
        // Going back checks the change in the other direction and leaves the shared window with
        // the setting the other tests count on.
        w->_config["position_estimate"] = "strongest";
        w->_on_estimate_setting();
        QTRY_VERIFY_WITH_TIMEOUT(w->_devices && w->_selection.table() == w->_devices->table, 30000);
        QCOMPARE(w->_selection.table()->lat(0), 51.51);
    }

    void export_in_both_modes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QList<QByteArray>>("macs");
        // The first MAC appears twice for its two sightings. B's copy, written with dashes, was
        // skipped as a duplicate and must not add a third.
        QTest::newRow("sightings") << 0 << QList<QByteArray>{"aa:aa:aa:aa:aa:01", "aa:aa:aa:aa:aa:01",
                                                            "aa:aa:aa:aa:aa:02", "bb:bb:bb:bb:bb:03"};
        QTest::newRow("devices") << 1 << QList<QByteArray>{"aa:aa:aa:aa:aa:01", "aa:aa:aa:aa:aa:02",
                                                          "bb:bb:bb:bb:bb:03"};
    }

    void export_in_both_modes()
    {
        QFETCH(int, mode);
        QFETCH(QList<QByteArray>, macs);
        add({"a.csv", "b.csv"});
        show_mode(mode);
        const QString out = path_of("export.csv");
        QString error;
        QVERIFY2(w->_export_to_path(w->_selection, *w->_column_map, out, &error), qPrintable(error));
        const QList<QByteArray> lines = lines_of(out);
        QList<QByteArray> got;
        // Skips the header and takes the third field, since an export puts latitude and longitude
        // before the MAC. Splitting at commas is enough because no fixture has one inside a field.
        for (qsizetype i = 1; i < lines.size(); ++i)
            got << lines[i].split(',').value(2);
        QCOMPARE(got, macs);
    }

    // A device chosen in the devices view: its sightings in the details and as a trail on the
    // map, gone when another is chosen, in the sightings view and after Clear.
    void device_trail_and_details()
    {
        add({"a.csv", "b.csv"});
        show_mode(1);
        DetailPanel* details = w->_detail_panel;
        auto trail_dots = [this] {
            return eval(*w->_map_widget, QStringLiteral("window.skevlin.trailDotCount()")).toInt();
        };
        // Emits the signal the bridge sends for a click on the map, with the number of the point.
        emit w->_map_widget->bridge->pointClicked(0);   // Home, seen twice
        // isVisibleTo ignores whether the panel's own tab is in front, which isVisible would not.
        QVERIFY(details->_sightings_box->isVisibleTo(details));
        QCOMPARE(details->_sightings_count->text(), QString("2"));
        QCOMPARE(details->_sightings_first->text(), QString("2025-01-01 10:00:00"));
        QCOMPARE(details->_sightings_last->text(), QString("2025-01-01 10:05:00"));
        QCOMPARE(details->_signal_plot->readings().size(), std::size_t(2));
        QCOMPARE(details->_signal_plot->readings().back().second, -50.0);
        QTRY_COMPARE_WITH_TIMEOUT(trail_dots(), 2, 15000);

        QTRY_COMPARE_WITH_TIMEOUT(list_ssids().size(), 3, 15000);
        const QAbstractItemModel* list = w->_device_list_panel->_model;
        // Looks the row up by its SSID instead of relying on the list's order, after waiting for
        // all three entries to be there.
        int cafe = 0;
        while (cafe < list->rowCount() && list->index(cafe, 1).data().toString() != "Cafe")
            ++cafe;
        w->_device_list_panel->_on_cell_clicked(cafe, 1);   // seen once
        QCOMPARE(details->_sightings_count->text(), QString("1"));
        QTRY_COMPARE_WITH_TIMEOUT(trail_dots(), 1, 15000);

        show_mode(0);
        QTRY_COMPARE_WITH_TIMEOUT(trail_dots(), 0, 15000);
        emit w->_map_widget->bridge->pointClicked(0);
        // In the sightings view a click fills the details but shows neither the summary of
        // sightings nor a trail.
        QVERIFY(!details->_sightings_box->isVisibleTo(details));
        QCOMPARE(trail_dots(), 0);

        show_mode(1);
        emit w->_map_widget->bridge->pointClicked(0);
        QTRY_COMPARE_WITH_TIMEOUT(trail_dots(), 2, 15000);
        // Clears while the devices view is still on, so the trail must go because of Clear and not
        // because of a change of view.
        w->_on_clear();
        QTRY_COMPARE_WITH_TIMEOUT(trail_dots(), 0, 15000);
    }

    // An entry belongs to its file: it chooses its device whenever that file is loaded, alone or
    // merged, in either view; otherwise the details show what it recorded.
    void history_across_merges()
    {
        // Entries may remain from clicks in earlier tests; without this, row 0 need not be the one
        // made below.
        w->_history_panel->clear();
        add({"a.csv"});
        emit w->_map_widget->bridge->pointClicked(2);   // Cafe
        // Added after the entry was made, so the entry has to find its device in a merged table
        // that didn't exist at the time.
        add({"b.csv"});
        // Empties the details and puts a marker in the status bar first. If the marker survives,
        // no message was shown, and the SSID that appears afterwards can only come from this
        // choice.
        auto choose_entry = [this] {
            w->_detail_panel->clear();
            w->_status->showMessage("unchanged");
            w->_history_panel->_on_cell_clicked(0, 0);
        };
        auto shown_ssid = [this] { return w->_detail_panel->_labels.front().second->text(); };

        choose_entry();
        QCOMPARE(status(), QString("unchanged"));
        QCOMPARE(shown_ssid(), QString("Cafe"));

        show_mode(1);
        choose_entry();
        QCOMPARE(status(), QString("unchanged"));
        QCOMPARE(shown_ssid(), QString("Cafe"));
        QCOMPARE(w->_detail_panel->_sightings_count->text(), QString("1"));

        open("c.csv");
        // The devices view is still on, so the newly opened file needs its devices table as well.
        QTRY_VERIFY_WITH_TIMEOUT(w->_devices, 30000);
        choose_entry();
        QCOMPARE(status(), QString("This device belongs to a file that is no longer loaded."));
        // C doesn't contain Cafe, so the name can only come from what the entry itself recorded.
        QCOMPARE(shown_ssid(), QString("Cafe"));
        w->_history_panel->clear();
    }

    // A click on points at one position asks which is meant; a lone point is chosen at once.
    void stacked_points_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("sightings") << 0;
        QTest::newRow("devices") << 1;
    }

    void stacked_points()
    {
        QFETCH(int, mode);
        add({"stacked.csv"});
        show_mode(mode);
        auto shown_ssid = [this] { return w->_detail_panel->_labels.front().second->text(); };
        w->_detail_panel->clear();
        w->offered.clear();
        // Each device in this fixture was seen once, so the points have the same numbers in both
        // views: 0 and 1 share a position and 2 stands alone.
        w->next_choice = 1;
        emit w->_map_widget->bridge->pointClicked(0);
        QCOMPARE(w->offered, (std::vector<std::size_t>{0, 1}));
        QCOMPARE(shown_ssid(), QString("Stack2"));

        w->_detail_panel->clear();
        w->next_choice.reset();   // cancelled
        emit w->_map_widget->bridge->pointClicked(1);
        // The dash is what the cleared panel shows: cancelling chooses neither of the stacked
        // points, not even the one clicked.
        QCOMPARE(shown_ssid(), QString("\u2014"));

        w->offered.clear();
        // The answer is still set to cancel here, so Alone could not be shown if the window had
        // asked.
        emit w->_map_widget->bridge->pointClicked(2);
        QVERIFY(w->offered.empty());
        QCOMPARE(shown_ssid(), QString("Alone"));
    }

    void hover_card_goes_when_the_view_changes()
    {
        const QString card = QStringLiteral("document.getElementById('hover-card')");
        for (const QString& move : {QStringLiteral("window.skevlin.map.panBy([120, 80], {animate: false})"),
                                    QStringLiteral("window.skevlin.map.setZoom(window.skevlin.map.getZoom() + 1)")}) {
            // Shows the card by hand through the page's document, without a real hover. Checking
            // that it is visible first makes sure that the pan or the zoom is what hides it.
            eval(*w->_map_widget, card + QStringLiteral(".hidden = false"));
            QCOMPARE(eval(*w->_map_widget, card + QStringLiteral(".hidden")).toBool(), false);
            eval(*w->_map_widget, move);
            QTRY_VERIFY_WITH_TIMEOUT(eval(*w->_map_widget, card + QStringLiteral(".hidden")).toBool(), 15000);
        }
    }

    void clear_removes_every_file()
    {
        add({"a.csv", "b.csv"});
        w->_on_clear();
        QCOMPARE(files()->rowCount(), 0);
        // Not just emptied: the window holds no survey set at all after Clear.
        QVERIFY(!w->_surveys);
        QCOMPARE(w->_selection.total(), std::size_t(0));
    }
};

QTEST_MAIN(TestMainWindowSurveys)
#include "tst_main_window_surveys.moc"
