// The analysis strip on its own: what its controls put into a filter state, the time window
// drawn and moved with the mouse, and Play.
#include "skevlin/analysis_bar.h"
#include "skevlin/time_histogram.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace skevlin;

namespace {

// 1000 seconds of sightings in ten bins.
SightingHistogram survey()
{
    // Each bin covers 100 seconds, and the tests below count on the round limits 1000 and 2000.
    return SightingHistogram{1000, 2000, std::vector<std::size_t>(10, 3)};
}

}  // namespace

// The tests set the bar's own widgets and read its underscore members directly, so renaming or
// reordering those breaks them.
class TestAnalysisBar : public QObject {
    Q_OBJECT

    std::unique_ptr<AnalysisBar> bar;

private slots:
    // Qt Test runs this before each test function and each data row, so no row sees what another
    // one set.
    void init()
    {
        bar = std::make_unique<AnalysisBar>();
        bar->resize(1000, bar->sizeHint().height());
        bar->set_survey(true, survey());
    }
    void cleanup() { bar.reset(); }

    void defaults_choose_nothing()
    {
        AnalysisBar fresh;
        // isHidden() tells the widget's own flag; isVisible() would be false anyway, as the bar is
        // not shown.
        QVERIFY(fresh._security_group->isHidden());   // until a file with Wi-Fi rows
        // Fields set beforehand must survive: an untouched bar adds nothing to the state and
        // clears nothing in it.
        FilterState state{"x", {"BLE"}};
        bar->fill(state);
        QCOMPARE(state, (FilterState{"x", {"BLE"}}));
        QCOMPARE(bar->colour_by(), ColourBy::type);
        QCOMPARE(bar->_colour_by->count(), 3);
        QCOMPARE(bar->_time_label->text(), QString("All times"));
    }

    void each_control_fills_its_field_data()
    {
        // The number picks the case in each_control_fills_its_field().
        QTest::addColumn<int>("control");
        QTest::addColumn<FilterState>("expected");
        FilterState security;
        security.security = ALL_FILTER_SECURITY_CLASSES & ~security_bit(SecurityClass::wep);
        FilterState low;
        low.rssi_min = -80;
        FilterState high;
        high.rssi_max = -40;
        FilterState band;
        band.bands = band_bit(RadioBand::ghz_5) | band_bit(RadioBand::ghz_6);
        FilterState time;
        time.since = 1200;
        time.until = 1500;
        QTest::newRow("WEP unticked") << 0 << security;
        QTest::newRow("weakest") << 1 << low;
        QTest::newRow("strongest") << 2 << high;
        QTest::newRow("2.4 GHz unticked") << 3 << band;
        QTest::newRow("time window") << 4 << time;
    }

    void each_control_fills_its_field()
    {
        QFETCH(int, control);
        QFETCH(FilterState, expected);
        // Made after init(), so any signals of set_survey() are not counted.
        QSignalSpy changed(bar.get(), &AnalysisBar::changed);
        switch (control) {
        // Box 1 must be WEP and, in case 3, box 0 the 2.4 GHz band: the expected rows rely on that
        // order.
        case 0: bar->_security_boxes[1].second->setChecked(false); break;
        case 1: bar->_rssi_min->setValue(-80); break;
        case 2: bar->_rssi_max->setValue(-40); break;
        case 3: bar->_band_boxes[0].second->setChecked(false); break;
        case 4: bar->_histogram->set_window(TimeHistogram::Window{1200, 1500}); break;
        }
        QCOMPARE(changed.count(), 1);
        FilterState state;
        bar->fill(state);
        QCOMPARE(state, expected);

        bar->reset();
        FilterState after;
        bar->fill(after);
        QCOMPARE(after, FilterState());
        QCOMPARE(changed.count(), 1);   // reset is silent
    }

    void hidden_security_boxes_choose_nothing()
    {
        // Without Wi-Fi rows the boxes are hidden and must not count: the unticked one would
        // otherwise leave a set of the remaining classes.
        bar->_security_boxes[0].second->setChecked(false);
        bar->set_survey(false, survey());
        FilterState state;
        bar->fill(state);
        QCOMPARE(state.security, SecurityClassSet(0));
    }

    void window_is_drawn_moved_and_removed_with_the_mouse()
    {
        TimeHistogram* h = bar->_histogram;
        bar->show();
        // The histogram is sure of its final width only once the bar is shown, and x_at() depends
        // on that width.
        QVERIFY(QTest::qWaitForWindowExposed(bar.get()));
        const int y = h->height() / 2;
        auto x_at = [h](std::int64_t t) { return int(std::lround(h->_x_of(t))); };
        QSignalSpy changed(h, &TimeHistogram::window_changed);

        QTest::mouseClick(h, Qt::LeftButton, {}, QPoint(x_at(1500), y));   // a click alone draws none
        QVERIFY(!h->window());
        QTest::mousePress(h, Qt::LeftButton, {}, QPoint(x_at(1200), y));
        QTest::mouseMove(h, QPoint(x_at(1400), y));
        QTest::mouseRelease(h, Qt::LeftButton, {}, QPoint(x_at(1400), y));
        QVERIFY(h->window());
        // Mouse positions are whole pixels, so the times read back can be slightly off.
        QVERIFY(std::abs(h->window()->first - 1200) <= 2 && std::abs(h->window()->second - 1400) <= 2);
        const auto drawn = *h->window();

        // Dragged by its middle, it keeps its width and stops at the survey's end.
        QTest::mousePress(h, Qt::LeftButton, {}, QPoint(x_at(1300), y));
        // Grabbed at 1300, the window of about 200 seconds reaches roughly 1800 to 2000 here; the
        // next move pulls past the end and must not shrink it.
        QTest::mouseMove(h, QPoint(x_at(1900), y));
        QTest::mouseMove(h, QPoint(h->width() - 1, y));
        QTest::mouseRelease(h, Qt::LeftButton, {}, QPoint(h->width() - 1, y));
        QCOMPARE(h->window()->second, std::int64_t(2000));
        QCOMPARE(h->window()->second - h->window()->first, drawn.second - drawn.first);
        QVERIFY(bar->_time_label->text().contains(" to "));

        QTest::mouseDClick(h, Qt::LeftButton, {}, QPoint(x_at(1950), y));
        QVERIFY(!h->window());
        // Drawn, moved, removed: at least one signal each, more when a drag reports its moves.
        QVERIFY(changed.count() >= 3);
    }

    void play_runs_from_the_start_to_the_end()
    {
        QSignalSpy changed(bar.get(), &AnalysisBar::changed);
        bar->_play_timer->setInterval(1);
        // Ten steps over 1000 seconds make a window of 100 seconds.
        bar->_play_steps = 10;
        bar->_btn_play->click();
        // The click itself sets the first window; the timer cannot fire before the event loop
        // runs.
        QCOMPARE(*bar->_histogram->window(), (TimeHistogram::Window{1000, 1100}));
        QTRY_VERIFY(!bar->_btn_play->isChecked());
        QCOMPARE(*bar->_histogram->window(), (TimeHistogram::Window{1900, 2000}));
        QCOMPARE(changed.count(), 10);   // the first window, then nine steps

        // Played again from the end, it starts over; unticking pauses it where it is.
        bar->_play_timer->setInterval(60000);
        bar->_btn_play->click();
        QCOMPARE(bar->_histogram->window()->first, std::int64_t(1000));
        // Stands in for a timer tick, which the interval of a minute keeps away: 1000 + 100 gives
        // 1100.
        bar->_play_step();
        bar->_btn_play->click();
        QVERIFY(!bar->_play_timer->isActive());
        QCOMPARE(bar->_histogram->window()->first, std::int64_t(1100));
    }

    void play_needs_times()
    {
        // An empty histogram has no span of time to play through.
        bar->set_survey(true, SightingHistogram{});
        QVERIFY(!bar->_btn_play->isEnabled());
    }
};

QTEST_MAIN(TestAnalysisBar)
#include "tst_analysis_bar.moc"
