// The window's analysis choices driven as a user would, with the real map page under a virtual
// display: each control changes the map and the list, the colouring reaches the page without
// the records, Play replays the survey, and the Statistics tab counts what is on show.
#include "skevlin/analysis_bar.h"
#include "skevlin/background_work.h"
#include "skevlin/detail_panel.h"
#include "skevlin/filter_bar.h"
#include "skevlin/device_list_panel.h"
#include "skevlin/logging_config.h"
#include "skevlin/main_window.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"
#include "skevlin/sighting_time.h"
#include "skevlin/statistics_panel.h"
#include "skevlin/time_histogram.h"

#include "map_test_page.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace skevlin;
using test::eval;

namespace {

// Rows: 0 WPA2 on 6, 1 open on 36, 2 WEP on 11, 3 BLE, 4 LTE, 5 WPA3 on 149 without a signal,
// 6 WPA2 on 1 with an unreadable time.
const QByteArray FIXTURE =
    "WigleWifi-1.4,appRelease=2.53,model=Pixel,release=11,device=x,display=x,board=x,brand=google\n"
    "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,AltitudeMeters,Type,Vendor\n"
    "aa:aa:aa:aa:aa:01,Home,[WPA2-PSK-CCMP][ESS],2025-01-01 10:00:00,6,-67,51.5,-0.12,10,WIFI,Acme\n"
    "aa:aa:aa:aa:aa:02,Cafe,[ESS],2025-01-01 10:10:00,36,-80,51.501,-0.121,10,WIFI,Acme\n"
    "aa:aa:aa:aa:aa:03,Old,[WEP][ESS],2025-01-01 10:20:00,11,-50,51.502,-0.122,10,WIFI,Other\n"
    "aa:aa:aa:aa:aa:04,Buds,Misc [LE],2025-01-01 10:30:00,,-90,51.503,-0.123,10,BLE,\n"
    "310260_1,T-Mobile,LTE,2025-01-01 10:40:00,,-70,51.504,-0.124,10,LTE,\n"
    "aa:aa:aa:aa:aa:06,Home,[WPA3-SAE-CCMP][ESS],2025-01-01 11:00:00,149,,51.505,-0.125,10,WIFI,Acme\n"
    "aa:aa:aa:aa:aa:07,Late,[WPA2-PSK-CCMP],soon,1,-60,51.506,-0.126,10,WIFI,\n";

// Dereferences the parse result unchecked, so the text must be a time that parse_sighting_time can
// read. "soon" from row 6 would not do.
std::int64_t at(const char* text)
{
    return *parse_sighting_time(std::string_view(text));
}

}  // namespace

// Every test shares one window, and Qt Test runs the slots in the order they are declared, so the
// order matters. The early tests use the seven-row fixture and put the filter back before they
// end. large_tables_filter_on_a_worker replaces that table with 140000 rows,
// large_lists_follow_only_the_latest_view depends on finding them loaded, and the clearing test
// comes last because it empties the analysis.
class TestMainWindowAnalysis : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Created in initTestCase and deleted in cleanupTestCase. The bar pointer below is borrowed
    // from it and must not be used after that deletion.
    MainWindow* w = nullptr;
    AnalysisBar* bar = nullptr;

    // Gives table row numbers in the order the selection holds them, so a comparison with an
    // expected list checks the order as well as the membership.
    QList<int> selected_rows() const
    {
        QList<int> rows;
        for (std::size_t k = 0; k < w->_selection.count(); ++k)
            rows << int(w->_selection.row(k));
        return rows;
    }

    int page_count() { return eval(*w->_map_widget, "window.skevlin.pointCount()").toInt(); }
    // k is a place in the page's current point list, not a table row. The two agree only while
    // nothing is filtered out: with rows 1, 3, 4 and 5 on show, place 3 is row 5.
    QString page_colour(int k)
    {
        return eval(*w->_map_widget, QString("window.skevlin.pointColour(%1)").arg(k)).toString();
    }
    int list_rows() const { return w->_device_list_panel->_model->rowCount(); }

    // Sets the whole group rather than only the named boxes: each box not listed in off is checked
    // again, so an empty list restores all of them. Boxes are matched by their visible text, and a
    // name that matches no box is silently ignored.
    void set_box(std::vector<std::pair<SecurityClass, QCheckBox*>>& boxes, const QStringList& off)
    {
        for (auto& [c, box] : boxes)
            box->setChecked(!off.contains(box->text()));
    }
    void set_box(std::vector<std::pair<RadioBand, QCheckBox*>>& boxes, const QStringList& off)
    {
        for (auto& [b, box] : boxes)
            box->setChecked(!off.contains(box->text()));
    }

private slots:
    void initTestCase()
    {
        setup_logging(LogLevel::Info);
        const QString path = dir.filePath("survey.csv");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(FIXTURE);
        f.close();
        w = new MainWindow;
        bar = w->_analysis_bar;
        // These testers check the models each time they signal a change, for the rest of the run,
        // and report a broken model as a test failure. The window is their parent and deletes
        // them.
        new QAbstractItemModelTester(w->_device_list_panel->_model, w);
        new QAbstractItemModelTester(w->_statistics_panel->_vendors->model(), w);
        new QAbstractItemModelTester(w->_statistics_panel->_ssids->model(), w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QTRY_VERIFY_WITH_TIMEOUT(w->_map_widget->page_ready(), 30000);
        // With no table loaded there is nothing to filter, so the bar must refuse choices until
        // the import and the derived columns are done.
        QVERIFY(!bar->isEnabled());
        w->_load_csv(path);
        QTRY_VERIFY_WITH_TIMEOUT(w->_loader == nullptr, 60000);
        // The derived columns arrive from their worker; then the bar takes choices.
        QTRY_VERIFY_WITH_TIMEOUT(bar->isEnabled(), 30000);
        QVERIFY(!bar->_security_group->isHidden());
        // The span comes from the readable times alone: 10:00 to 11:00, with row 6 and its "soon"
        // adding nothing to either end.
        QCOMPARE(bar->_histogram->histogram().start, at("2025-01-01 10:00:00"));
        QCOMPARE(bar->_histogram->histogram().end, at("2025-01-01 11:00:00"));
        QTRY_COMPARE_WITH_TIMEOUT(page_count(), 7, 15000);
    }

    void cleanupTestCase() { delete w; }

    // Each data row gives a complete setting of the controls and the table rows that should
    // survive it. ANY_SIGNAL stands for no limit, and an empty since means no time window, in
    // which case until is not read.
    void each_control_changes_map_and_list_data()
    {
        QTest::addColumn<QStringList>("security_off");
        QTest::addColumn<int>("rssi_min");
        QTest::addColumn<int>("rssi_max");
        QTest::addColumn<QStringList>("bands_off");
        QTest::addColumn<QString>("since");
        QTest::addColumn<QString>("until");
        QTest::addColumn<QList<int>>("rows");
        const int any = AnalysisBar::ANY_SIGNAL;
        const QStringList none;
        const QStringList not_open{"WEP", "WPA", "WPA2", "WPA3", "OWE", "Enterprise", "Unknown"};
        QTest::newRow("defaults keep every row") << none << any << any << none << "" << "" << QList<int>{0, 1, 2, 3, 4, 5, 6};
        // Security choices bear on Wi-Fi only, so BLE row 3 and LTE row 4 stay although every
        // class but Open is off.
        QTest::newRow("open only keeps other types") << not_open << any << any << none << "" << "" << QList<int>{1, 3, 4};
        QTest::newRow("without open and WEP") << QStringList{"Open", "WEP"} << any << any << none << "" << ""
                                              << QList<int>{0, 3, 4, 5, 6};
        // The limit is inclusive: -67, -50, -70 and -60 stay. Row 5 has no signal and drops out as
        // soon as either signal limit is set, as the next case shows too.
        QTest::newRow("weakest -70 dBm") << none << -70 << any << none << "" << "" << QList<int>{0, 2, 4, 6};
        QTest::newRow("strongest -70 dBm") << none << any << -70 << none << "" << "" << QList<int>{1, 3, 4};
        // Channels 36 and 149 put rows 1 and 5 in this band. Rows 3 and 4 have no Wi-Fi band and
        // pass whatever bands are chosen.
        QTest::newRow("5 GHz only") << none << any << any << QStringList{"2.4 GHz", "6 GHz"} << "" << ""
                                    << QList<int>{1, 3, 4, 5};
        QTest::newRow("time window drops unreadable times")
            << none << any << any << none << "2025-01-01 10:05:00" << "2025-01-01 10:35:00" << QList<int>{1, 2, 3};
        // Limits combine, so a row must pass both. The band alone leaves 0, 2, 3, 4 and 6; of
        // their signals -67, -50, -90, -70 and -60, only those of rows 2 and 6 reach -65.
        QTest::newRow("2.4 GHz and weakest -65 dBm")
            << none << -65 << any << QStringList{"5 GHz", "6 GHz"} << "" << "" << QList<int>{2, 6};
    }

    // Sets every control for every data row, so no case depends on what the one before it left
    // behind.
    void each_control_changes_map_and_list()
    {
        QFETCH(QStringList, security_off);
        QFETCH(int, rssi_min);
        QFETCH(int, rssi_max);
        QFETCH(QStringList, bands_off);
        QFETCH(QString, since);
        QFETCH(QString, until);
        QFETCH(QList<int>, rows);
        set_box(bar->_security_boxes, security_off);
        bar->_rssi_min->setValue(rssi_min);
        bar->_rssi_max->setValue(rssi_max);
        set_box(bar->_band_boxes, bands_off);
        if (!since.isEmpty())
            bar->_histogram->set_window(TimeHistogram::Window{at(qPrintable(since)), at(qPrintable(until))});
        else
            bar->_histogram->set_window(std::nullopt);

        // Compared without waiting, because a table this small is filtered before the setter
        // returns. Only the page, which answers in its own time, needs the QTRY form further down.
        QCOMPARE(selected_rows(), rows);
        QCOMPARE(w->_selection.is_filtered(), rows.size() < 7);
        const QString status = rows.size() < 7 ? QString("Showing %1 of 7 devices (filtered).").arg(rows.size())
                                               : QString("7 devices.");
        QCOMPARE(w->statusBar()->currentMessage(), status);
        QTRY_COMPARE_WITH_TIMEOUT(page_count(), int(rows.size()), 15000);
        // The list shows the selected rows inside the map bounds it was last given. Passing the
        // whole world here makes the count depend on the filter alone, not on where the map
        // happens to be.
        w->_on_map_bounds_for_list(-90, 90, -180, 180);
        QCOMPARE(list_rows(), int(rows.size()));

        // The filter bar's Apply keeps the choices; Clear filters resets them.
        w->_filter_bar->_emit_apply();
        QCOMPARE(selected_rows(), rows);
        w->_filter_bar->_on_clear();
        QCOMPARE(selected_rows(), (QList<int>{0, 1, 2, 3, 4, 5, 6}));
        FilterState state;
        // fill writes the bar's choices into the state it is given, so a result equal to a fresh
        // FilterState means that each control is back at its default.
        bar->fill(state);
        QCOMPARE(state, FilterState());
    }

    void colour_modes_reach_the_page_without_the_records()
    {
        // Counts every command that would send the points again.
        eval(*w->_map_widget, "window.__sent = 0;"
                              "for (const name of ['setPoints', 'loadPoints']) {"
                              "  const f = window.skevlin[name];"
                              "  window.skevlin[name] = function () { window.__sent++; return f.apply(null, arguments); };"
                              "} true;");
        QCOMPARE(page_colour(0), QString("#00d4ff"));   // by type: Wi-Fi

        bar->_colour_by->setCurrentIndex(1);   // Security
        // Waits for the first colour of the new mode; the places after it are then compared at
        // once, since by then the page has taken the new codes.
        QTRY_COMPARE_WITH_TIMEOUT(page_colour(1), QString("#ef4444"), 15000);   // open
        QCOMPARE(page_colour(2), QString("#f97316"));   // WEP
        QCOMPARE(page_colour(3), QString("#64748b"));   // not Wi-Fi
        // The colour key is found through the labels' text, so it must have been rebuilt for the
        // Security mode by now.
        QStringList key;
        for (QLabel* label : w->_detail_panel->findChildren<QLabel*>())
            key << label->text();
        QVERIFY(key.contains("Open"));
        QVERIFY(key.contains("Not Wi-Fi"));

        // The scale runs between the weakest and strongest signals in the file: row 2 at -50 takes
        // the top colour and row 3 at -90 the bottom one. Row 5 has no signal and gets a neutral
        // colour instead of an end of the scale.
        bar->_colour_by->setCurrentIndex(2);   // Signal over the file's -90 to -50 dBm
        QTRY_COMPARE_WITH_TIMEOUT(page_colour(2), QString("#fde725"), 15000);   // strongest
        QCOMPARE(page_colour(3), QString("#440154"));   // weakest
        QCOMPARE(page_colour(5), QString("#94a3b8"));   // no signal
        // Read before the band filter below changes the point list, because that change has to
        // send points and would raise the count.
        QCOMPARE(eval(*w->_map_widget, "window.__sent").toInt(), 0);

        // A new point list takes its own codes: place 0 is now the open network.
        bar->_colour_by->setCurrentIndex(1);
        set_box(bar->_band_boxes, {"2.4 GHz", "6 GHz"});
        QTRY_COMPARE_WITH_TIMEOUT(page_count(), 4, 15000);
        // The count reaching 4 does not by itself prove that the colours belong to the new list,
        // so the first colour has its own wait.
        QTRY_COMPARE_WITH_TIMEOUT(page_colour(0), QString("#ef4444"), 15000);
        QCOMPARE(page_colour(3), QString("#22c55e"));   // WPA3
        set_box(bar->_band_boxes, {});

        bar->_colour_by->setCurrentIndex(0);
        QTRY_COMPARE_WITH_TIMEOUT(page_colour(1), QString("#00d4ff"), 15000);
    }

    // Shortens the replay to 20 steps of 5 ms, about a tenth of a second. The click must set a
    // window and filter the table at once, before any timer tick, and the button must release
    // itself when the end is reached.
    void play_advances_and_stops_at_the_end()
    {
        QSignalSpy moves(bar->_histogram, &TimeHistogram::window_changed);
        bar->_play_timer->setInterval(5);
        bar->_play_steps = 20;
        bar->_btn_play->click();
        QVERIFY(bar->_btn_play->isChecked());
        QVERIFY(bar->_histogram->window());
        QVERIFY(w->_selection.is_filtered());
        QTRY_VERIFY_WITH_TIMEOUT(!bar->_btn_play->isChecked(), 15000);
        QVERIFY(moves.count() > 5);
        const auto window = *bar->_histogram->window();
        QCOMPARE(window.second, bar->_histogram->histogram().end);
        // The final window ends at 11:00 and holds row 5 alone, so it must start after row 4's
        // 10:40. The unreadable time of row 6 keeps that row out.
        QCOMPARE(selected_rows(), (QList<int>{5}));   // the last sighting, 11:00
        const int seen = int(moves.count());
        // 50 ms is room for ten more ticks at this interval, so a timer left running would raise
        // the count of moves.
        QTest::qWait(50);
        QCOMPARE(int(moves.count()), seen);   // stopped
        bar->_histogram->set_window(std::nullopt);
        QCOMPARE(selected_rows().size(), 7);
    }

    void statistics_show_hand_counts()
    {
        StatisticsPanel* panel = w->_statistics_panel;
        w->_right_tabs->setCurrentWidget(panel);
        // statistics() is null until a first count exists, so the pointer is tested before the row
        // number is read.
        QTRY_VERIFY_WITH_TIMEOUT(panel->statistics() && panel->statistics()->rows == 7, 15000);
        // This reference serves only the checks up to the copied CSV. After the filter changes,
        // the code asks the panel again instead of relying on it.
        const SurveyStatistics& s = *panel->statistics();
        QCOMPARE(s.wifi_rows, std::size_t(5));
        // Reads the values of the chart's first bar set. A chart without a bar series gives an
        // empty list, so the comparison fails instead of the test crashing.
        auto bars = [](QChartView* view) {
            QList<qreal> values;
            auto* series = qobject_cast<QBarSeries*>(view->chart()->series().value(0));
            for (int i = 0; series && i < series->barSets().value(0)->count(); ++i)
                values << series->barSets().value(0)->at(i);
            return values;
        };
        QCOMPARE(bars(panel->_type_chart), (QList<qreal>{5, 1, 1, 0, 0}));
        // The order is that of the classes: one open, one WEP, no WPA, two WPA2 (rows 0 and 6),
        // one WPA3, then three empty classes.
        QCOMPARE(bars(panel->_security_chart), (QList<qreal>{1, 1, 0, 2, 1, 0, 0, 0}));
        // Channels 6, 11 and 1 make the three at 2.4 GHz; 36 and 149 make the two at 5 GHz.
        QCOMPARE(bars(panel->_band_chart), (QList<qreal>{3, 2, 0, 0}));
        QCOMPARE(bars(panel->_channel_chart), (QList<qreal>{1, 1, 1, 1, 1}));
        // Rows 3, 4 and 6 have no vendor and make no entry, which leaves Acme with rows 0, 1 and
        // 5, and Other with row 2. The larger count comes first.
        QCOMPARE(panel->_vendors->rowCount(), 2);
        QCOMPARE(panel->_vendors->item(0, 0)->text(), QString("Acme"));
        QCOMPARE(panel->_vendors->item(0, 1)->text(), QString("3"));
        QCOMPARE(panel->_ssids->item(0, 0)->text(), QString("Home"));
        QCOMPARE(panel->_ssids->item(0, 1)->text(), QString("2"));
        QVERIFY(panel->_summary->text().contains("40.0%"));
        QVERIFY(panel->_summary->text().contains("2025-01-01 10:00:00"));
        QVERIFY(panel->_summary->text().contains("2025-01-01 11:00:00"));

        panel->_btn_copy->click();
        const QString csv = QGuiApplication::clipboard()->text();
        QCOMPARE(csv, QString::fromStdString(statistics_csv(s)));
        QVERIFY(csv.contains("Acme"));

        // The statistics follow the filter.
        set_box(bar->_band_boxes, {"2.4 GHz", "6 GHz"});
        // Rows 1, 3, 4 and 5 remain, and of these only 1 and 5 are Wi-Fi.
        QTRY_VERIFY_WITH_TIMEOUT(panel->statistics()->rows == 4, 15000);
        QCOMPARE(panel->statistics()->wifi_rows, std::size_t(2));
        QCOMPARE(bars(panel->_type_chart), (QList<qreal>{2, 1, 1, 0, 0}));   // the bars on show, new values
        QCOMPARE(bars(panel->_band_chart), (QList<qreal>{0, 2, 0, 0}));
        set_box(bar->_band_boxes, {});
        QTRY_VERIFY_WITH_TIMEOUT(panel->statistics()->rows == 7, 15000);

        // With Show in view on, only the view counts.
        w->_act_view_mode->trigger();
        w->_map_widget->zoom_to_point(51.5, -0.12, 19);
        QTRY_VERIFY_WITH_TIMEOUT(w->_view_box && w->_view_box->contains(51.5, -0.12) &&
                                     !w->_view_box->contains(51.506, -0.126), 15000);
        // QTRY evaluates both sides again on each attempt, so the expected count follows the view
        // box if the map is still settling.
        QTRY_COMPARE_WITH_TIMEOUT(panel->statistics()->rows, w->_selection.within(*w->_view_box).count(), 15000);
        // Rules out an empty agreement: the view must hold some row, yet not all seven, or the
        // comparison above would pass with the view ignored.
        QVERIFY(panel->statistics()->rows >= 1 && panel->statistics()->rows < 7);
        w->_act_view_mode->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(panel->statistics()->rows == 7, 15000);
        w->_right_tabs->setCurrentIndex(0);
    }

    void coverage_layer_follows_the_view_and_the_filter()
    {
        auto cells = [this] { return eval(*w->_map_widget, "window.skevlin.coverageCells()").toInt(); };
        w->_map_widget->zoom_to_point(51.503, -0.123, 16);   // every row in view, in separate cells
        QTRY_VERIFY_WITH_TIMEOUT(w->_view_box && w->_view_box->contains(51.5, -0.12) &&
                                     w->_view_box->contains(51.506, -0.126), 15000);
        // The layer draws nothing until it is switched on, even though the rows are already in
        // view.
        QCOMPARE(cells(), 0);
        bar->_coverage->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(cells(), 7, 15000);
        auto key = [this] {
            QStringList texts;
            for (QLabel* label : w->_detail_panel->findChildren<QLabel*>())
                texts << label->text();
            return texts;
        };
        QVERIFY(key().contains("Coverage:"));
        QVERIFY(key().contains("1 sighting"));

        bar->_coverage_measure->setCurrentIndex(1);   // strongest signal: the row without one has no cell
        // Row 5 has no signal to measure, so seven cells become six.
        QTRY_COMPARE_WITH_TIMEOUT(cells(), 6, 15000);
        QVERIFY(key().contains("-55 to -50 dBm"));
        bar->_rssi_min->setValue(-65);                // the filtered rows only
        // Only rows 2 (-50) and 6 (-60) reach -65, so two cells remain.
        QTRY_COMPARE_WITH_TIMEOUT(cells(), 2, 15000);
        bar->_rssi_min->setValue(AnalysisBar::ANY_SIGNAL);

        bar->_coverage->setChecked(false);
        QTRY_COMPARE_WITH_TIMEOUT(cells(), 0, 15000);
        QVERIFY(!key().contains("Coverage:"));
    }

    // From FILTER_ON_WORKER_FROM rows on the filter and the colour codes are made on workers: the
    // window keeps the list on show until the rows arrive, and a superseded filter never lands.
    void large_tables_filter_on_a_worker()
    {
        const int n = 140000;   // every 70th row repeats the signals -30 to -99 dBm
        // Keeps the test honest if the threshold is ever raised: below it the filter would run at
        // once and the worker path would go untested.
        QVERIFY(std::size_t(n) >= MainWindow::FILTER_ON_WORKER_FROM);
        QByteArray csv = "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type\n";
        for (int i = 0; i < n; ++i)
            csv += QString("%1,n%2,[WPA2],2025-01-01 10:%3:%4,%5,%6,%7,%8,WIFI\n")
                       .arg(i, 12, 16, QChar('0'))
                       .arg(i)
                       .arg((i / 60) % 60, 2, 10, QChar('0'))
                       .arg(i % 60, 2, 10, QChar('0'))
                       .arg(1 + i % 11)
                       .arg(-30 - i % 70)
                       .arg(51.0 + i * 1e-6, 0, 'f', 6)
                       .arg(-0.1 - i * 1e-6, 0, 'f', 6)
                       .toLatin1();
        const QString path = dir.filePath("large.csv");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(csv);
        f.close();
        w->_load_csv(path);
        QTRY_VERIFY_WITH_TIMEOUT(w->_loader == nullptr, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(bar->isEnabled(), 30000);
        bar->_colour_by->setCurrentIndex(1);

        bar->_rssi_min->setValue(-40);
        // Checked straight after the setter, before events can run, so the old selection of every
        // row must still be there.
        QCOMPARE(w->_selection.count(), std::size_t(n));   // still on its way
        bar->_rssi_min->setValue(-50);                     // supersedes it
        // n is a multiple of 70, giving 2000 full cycles. Signals -30 to -50 are 21 values in
        // each, so 42000 rows are due. The superseded limit of -40 would give 11 in each, or
        // 22000, so the two results cannot be confused.
        QTRY_COMPARE_WITH_TIMEOUT(w->_selection.count(), std::size_t(n / 70 * 21), 30000);
        // Gives a late result of the first filter time to arrive; the count is then checked again
        // to show that it did not replace the newer one.
        QTest::qWait(100);
        QCOMPARE(w->_selection.count(), std::size_t(n / 70 * 21));
        QTRY_COMPARE_WITH_TIMEOUT(page_count(), n / 70 * 21, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(page_colour(0), QString("#3b82f6"), 30000);   // WPA2
        bar->_colour_by->setCurrentIndex(0);
    }

    // For a large selection the list is made on a worker: only the latest view's entries reach
    // it, and none made for rows no longer on show.
    void large_lists_follow_only_the_latest_view()
    {
        const std::size_t n = 140000;   // the table of the test before
        // Guards the dependence on the test before, which also leaves a limit of -50 set. The
        // steps below lift it and wait for both the selection and the page before any list is
        // counted.
        QVERIFY(w->_selection.total() == n);
        bar->_rssi_min->setValue(AnalysisBar::ANY_SIGNAL);
        QTRY_COMPARE_WITH_TIMEOUT(w->_selection.count(), n, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(page_count(), int(n), 30000);
        MapBridge* bridge = w->_map_widget->bridge;
        // The page reports bounds of its own when it moves, and each report could refill the list.
        // Cutting the link leaves only the calls made here, so the number of resets is exact; it
        // is joined again at the end.
        QObject::disconnect(bridge, &MapBridge::mapBoundsReceived, w, &MainWindow::_on_map_bounds_for_list);
        DeviceListModel* model = w->_device_list_panel->_model;
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        // The order matters: the pool is drained first so that every worker has posted its result,
        // and only then are events processed to deliver it. The other way round, a result could
        // still arrive after the check.
        auto settle = [] {
            background_pool().waitForDone(60000);   // superseded work has ended ...
            QCoreApplication::processEvents();     // ... and whatever it sent has arrived
        };

        // Most rows, superseded at once. (A view around every row is answered without a worker:
        // the list of every row has been made before.)
        w->_on_map_bounds_for_list(-90, 51.1, -180, 180);
        // Rows lie one millionth of a degree apart in both directions, and the bounds sit half a
        // step outside rows 1000 and 1099. Rounding therefore cannot add or lose a row at the
        // edges, and exactly 100 are expected.
        w->_on_map_bounds_for_list(51.0009995, 51.0010995, -0.1010995, -0.1009995);   // rows 1000 to 1099
        QTRY_COMPARE_WITH_TIMEOUT(resets.count(), 1, 30000);
        settle();
        // Two requests, one reset: the larger view's entries were dropped, not shown briefly and
        // then replaced.
        QCOMPARE(resets.count(), 1);
        QCOMPARE(model->entries().size(), std::size_t(100));
        QCOMPARE(model->entries().front().iloc, 1000);
        // The generations must match, so that the list's entries belong to the selection now on
        // show.
        QCOMPARE(model->selection().generation(), w->_selection.generation());

        w->_on_map_bounds_for_list(-90, 51.1, -180, 180);
        // Changes the selection while the list for the large view is still being made. That list
        // then describes rows no longer on show, so it must be dropped, and the model keeps its
        // 100 entries because no new bounds follow.
        w->_show_selection(Selection::of_rows(w->_selection.table(), {0, 1, 2}), false);
        settle();
        QCOMPARE(resets.count(), 1);
        QCOMPARE(model->entries().size(), std::size_t(100));
        QObject::connect(bridge, &MapBridge::mapBoundsReceived, w, &MainWindow::_on_map_bounds_for_list);
    }

    void clear_resets_the_analysis()
    {
        // Sets a limit first, so that the checks below show a real reset and not a state that was
        // at its defaults anyway.
        bar->_rssi_min->setValue(-60);
        w->_on_clear();
        QVERIFY(!bar->isEnabled());
        QVERIFY(!w->_statistics_panel->statistics());
        FilterState state;
        bar->fill(state);
        QCOMPARE(state, FilterState());
        // The window keeps its own copy of the filter beside the bar's controls, and clearing must
        // reset both.
        QCOMPARE(w->_filter_state, FilterState());
    }
};

// Written out instead of using QTEST_MAIN so that the URL schemes are registered before the
// QApplication is constructed.
int main(int argc, char** argv)
{
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestMainWindowAnalysis test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window_analysis.moc"
