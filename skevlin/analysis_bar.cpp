/*
 * Builds the strip of analysis controls, turns their state into filter fields and replays a survey
 * by moving the time window. The widgets themselves hold the choices: a change goes out as a
 * signal, and fill(), colour_by() and coverage() read the current state when asked. set_survey()
 * supplies the histogram whose start and end bound the replay, and the replay then runs on a timer
 * that the Play button starts and stops. reset() and set_survey() block the bar's own signals, so
 * their caller has to read the new state itself.
 */
#include "skevlin/analysis_bar.h"

#include "skevlin/sighting_time.h"
#include "skevlin/time_histogram.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace skevlin {

namespace {

// The bottom of the range stands for no limit: Qt shows the special text in place of the minimum,
// so the box reads "Any" instead of a dBm figure. The value has to be set as well, since a new
// spin box holds 0, which is inside the range and would count as a real limit.
QSpinBox* signal_box(QWidget* parent, const QString& tip)
{
    auto* box = new QSpinBox(parent);
    box->setRange(AnalysisBar::ANY_SIGNAL, 0);
    box->setValue(AnalysisBar::ANY_SIGNAL);
    box->setSpecialValueText(QObject::tr("Any"));
    box->setSuffix(QStringLiteral(" dBm"));
    box->setKeyboardTracking(false);   // typing "-7" on the way to "-70" is no choice yet
    box->setToolTip(tip);
    return box;
}

}  // namespace

AnalysisBar::AnalysisBar(QWidget* parent) : QFrame(parent)
{
    setObjectName("analysisBar");
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _build_ui();
}

void AnalysisBar::_build_ui()
{
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(6, 0, 6, 2);
    rows->setSpacing(2);
    auto* top = new QHBoxLayout();
    top->setSpacing(6);
    rows->addLayout(top);

    _security_group = new QWidget(this);
    auto* security = new QHBoxLayout(_security_group);
    security->setContentsMargins(0, 0, 0, 0);
    security->setSpacing(4);
    security->addWidget(new QLabel(tr("Security:"), _security_group));
    for (SecurityClass c : FILTER_SECURITY_CLASSES) {
        auto* box = new QCheckBox(security_class_label(c), _security_group);
        // Ticked before the connection is made, so building the bar emits no changed.
        box->setChecked(true);
        connect(box, &QCheckBox::toggled, this, &AnalysisBar::changed);
        security->addWidget(box);
        _security_boxes.emplace_back(c, box);
    }
    // Stays hidden until set_survey() reports Wi-Fi rows; fill() takes the hidden state as no
    // security choice.
    _security_group->hide();
    top->addWidget(_security_group);

    top->addWidget(new QLabel(tr("Signal:"), this));
    _rssi_min = signal_box(this, tr("Weakest signal shown"));
    _rssi_max = signal_box(this, tr("Strongest signal shown"));
    for (QSpinBox* box : {_rssi_min, _rssi_max}) {
        connect(box, &QSpinBox::valueChanged, this, &AnalysisBar::changed);
        top->addWidget(box);
    }

    top->addWidget(new QLabel(tr("Band:"), this));
    for (RadioBand b : FILTER_BANDS) {
        auto* box = new QCheckBox(band_label(b), this);
        box->setChecked(true);
        connect(box, &QCheckBox::toggled, this, &AnalysisBar::changed);
        top->addWidget(box);
        _band_boxes.emplace_back(b, box);
    }

    top->addWidget(new QLabel(tr("Colour by:"), this));
    _colour_by = new QComboBox(this);
    // The enum value travels as item data, so the readers depend neither on the order of the items
    // nor on their translated text.
    _colour_by->addItem(tr("Type"), int(ColourBy::type));
    _colour_by->addItem(tr("Security"), int(ColourBy::security));
    _colour_by->addItem(tr("Signal"), int(ColourBy::signal));
    // Connected after the items are in, because adding the first one moves the current index from
    // -1 to 0 and would emit the signal.
    connect(_colour_by, &QComboBox::currentIndexChanged, this, &AnalysisBar::colour_by_changed);
    top->addWidget(_colour_by);
    _coverage = new QCheckBox(tr("Coverage:"), this);
    _coverage->setToolTip(tr("Shade the screen cells where sightings were made"));
    _coverage_measure = new QComboBox(this);
    _coverage_measure->addItem(tr("Sightings"), int(CoverageMeasure::sightings));
    _coverage_measure->addItem(tr("Strongest signal"), int(CoverageMeasure::strongest_signal));
    connect(_coverage, &QCheckBox::toggled, this, &AnalysisBar::coverage_changed);
    connect(_coverage_measure, &QComboBox::currentIndexChanged, this, &AnalysisBar::coverage_changed);
    top->addWidget(_coverage);
    top->addWidget(_coverage_measure);
    top->addStretch(1);

    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(6);
    rows->addLayout(bottom);
    bottom->addWidget(new QLabel(tr("Time:"), this));
    _histogram = new TimeHistogram(this);
    // The label follows the window even while reset() or set_survey() blocks the bar, since
    // blocking silences what the bar emits and not what the histogram emits.
    connect(_histogram, &TimeHistogram::window_changed, this, [this] {
        _show_window_text();
        emit changed();
    });
    bottom->addWidget(_histogram, 1);
    _btn_play = new QPushButton(tr("Play"), this);
    _btn_play->setCheckable(true);
    _btn_play->setToolTip(tr("Move the time window across the survey"));
    connect(_btn_play, &QPushButton::toggled, this, &AnalysisBar::_on_play);
    bottom->addWidget(_btn_play);
    _time_label = new QLabel(this);
    _time_label->setTextFormat(Qt::PlainText);
    bottom->addWidget(_time_label);

    _play_timer = new QTimer(this);
    _play_timer->setInterval(250);
    connect(_play_timer, &QTimer::timeout, this, &AnalysisBar::_play_step);
    _show_window_text();
}

// The security group is tested with isHidden() and not isVisible(), because the latter is also
// false while a parent is not on screen, and the choice would then be lost.
void AnalysisBar::fill(FilterState& state) const
{
    // Every box ticked is no choice; so is none ticked, as with the type boxes.
    auto ticked = [](const auto& boxes, auto bit, auto all) {
        decltype(all) set = 0;
        for (const auto& [value, box] : boxes)
            if (box->isChecked())
                set |= bit(value);
        return set == all ? decltype(all)(0) : set;
    };
    // Hidden boxes (a file without Wi-Fi) choose nothing.
    state.security = _security_group->isHidden() ? SecurityClassSet(0)
                                                 : ticked(_security_boxes, security_bit, ALL_FILTER_SECURITY_CLASSES);
    state.bands = ticked(_band_boxes, band_bit, ALL_FILTER_BANDS);
    // ANY_SIGNAL becomes an empty limit and never reaches the filter as a number, so -120 is the
    // lowest limit that can be chosen.
    auto value = [](const QSpinBox* box) -> std::optional<double> {
        return box->value() == ANY_SIGNAL ? std::nullopt : std::optional<double>(box->value());
    };
    state.rssi_min = value(_rssi_min);
    state.rssi_max = value(_rssi_max);
    const auto& window = _histogram->window();
    state.since = window ? std::optional(window->first) : std::nullopt;
    state.until = window ? std::optional(window->second) : std::nullopt;
}

void AnalysisBar::reset()
{
    const QSignalBlocker blocker(this);
    // Only the bar is blocked, not the button, so this still reaches _on_play(false) and stops the
    // timer before the window is cleared.
    _btn_play->setChecked(false);
    for (const auto& [c, box] : _security_boxes)
        box->setChecked(true);
    for (const auto& [b, box] : _band_boxes)
        box->setChecked(true);
    _rssi_min->setValue(ANY_SIGNAL);
    _rssi_max->setValue(ANY_SIGNAL);
    _histogram->set_window(std::nullopt);
}

void AnalysisBar::set_survey(bool has_wifi, SightingHistogram histogram)
{
    const QSignalBlocker blocker(this);
    // Ends a running replay before the histogram changes, so no timer step mixes the old window
    // with the new span.
    _btn_play->setChecked(false);
    _security_group->setVisible(has_wifi);
    // Has to be asked before the histogram is moved away in the last line.
    _btn_play->setEnabled(!histogram.empty());
    _histogram->set_histogram(std::move(histogram));
}

ColourBy AnalysisBar::colour_by() const
{
    return ColourBy(_colour_by->currentData().toInt());
}

std::optional<CoverageMeasure> AnalysisBar::coverage() const
{
    if (!_coverage->isChecked())
        return std::nullopt;
    return CoverageMeasure(_coverage_measure->currentData().toInt());
}

// Runs for clicks and for setChecked() calls from this class alike. Stopping leaves the window
// where it is, and playing again goes on from there unless it has to start over.
void AnalysisBar::_on_play(bool on)
{
    if (!on) {
        _play_timer->stop();
        return;
    }
    const SightingHistogram& h = _histogram->histogram();
    // The starting window covers a tenth of the span: a survey from 0 to 6000 starts with 0 to
    // 600. A span below 10 would divide to 0, so the width is at least 1.
    const std::int64_t span = h.end - h.start;
    const auto& window = _histogram->window();
    // Without a window, or with one already at the end, the replay starts from the beginning.
    if (!window || window->second >= h.end || window->second - window->first >= span)
        _histogram->set_window(TimeHistogram::Window{h.start, h.start + std::max<std::int64_t>(span / 10, 1)});
    _play_timer->start();
}

void AnalysisBar::_play_step()
{
    const SightingHistogram& h = _histogram->histogram();
    const auto& window = _histogram->window();
    // The window can be cleared or moved to the end between two steps; unticking the button then
    // stops the timer through _on_play().
    if (!window || window->second >= h.end) {
        _btn_play->setChecked(false);
        return;
    }
    // Both lower bounds matter: the inner one prevents a division by zero, the outer one keeps the
    // window moving when a span of 30 over 60 steps divides to 0. A span of 6000 gives steps of
    // 100, so a window of 0 to 600 reaches the end after 54 steps, or 13.5 seconds at 250 ms each.
    const std::int64_t step = std::max<std::int64_t>((h.end - h.start) / std::max(1, _play_steps), 1);
    // Both edges move by the same step, which keeps the width the user chose.
    _histogram->set_window(TimeHistogram::Window{window->first + step, window->second + step});
    if (_histogram->window()->second >= h.end)
        _btn_play->setChecked(false);
}

void AnalysisBar::_show_window_text()
{
    const auto& window = _histogram->window();
    _time_label->setText(window ? tr("%1 to %2").arg(sighting_time_text(window->first),
                                                     sighting_time_text(window->second))
                                : tr("All times"));
}

}  // namespace skevlin
