// The strip below the filter bar: security, signal, band and time choices, the colouring of the
// map, and the Play button that replays the drive through the time window.
#pragma once

#include "skevlin/coverage_cells.h"
#include "skevlin/device_filter.h"
#include "skevlin/point_colours.h"
#include "skevlin/sighting_histogram.h"

#include <QFrame>

#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimer;

namespace skevlin {

class TimeHistogram;

// Unlike the filter bar, every change takes effect at once (emits changed), so the time
// window can be dragged across the map. At its defaults the bar keeps every row.
class AnalysisBar : public QFrame {
    Q_OBJECT
public:
    explicit AnalysisBar(QWidget* parent = nullptr);

    // Writes the bar's choices into the analysis fields of `state`; the rest stays.
    void fill(FilterState& state) const;
    // Every choice back to its default, without emitting changed. The colouring stays.
    void reset();
    // A new survey: whether it holds Wi-Fi rows (the security boxes show only then) and its
    // sightings over time.
    void set_survey(bool has_wifi, SightingHistogram histogram);
    ColourBy colour_by() const;
    // What the coverage layer shows; nothing while it is off.
    std::optional<CoverageMeasure> coverage() const;

    // The lowest value of the signal boxes, shown as "Any".
    static constexpr int ANY_SIGNAL = -121;

signals:
    void changed();
    void colour_by_changed();
    void coverage_changed();

public:
    // Internals, open to tests.
    void _on_play(bool on);
    void _play_step();

    QWidget* _security_group = nullptr;
    std::vector<std::pair<SecurityClass, QCheckBox*>> _security_boxes;   // FILTER_SECURITY_CLASSES order
    QSpinBox* _rssi_min = nullptr;
    QSpinBox* _rssi_max = nullptr;
    std::vector<std::pair<RadioBand, QCheckBox*>> _band_boxes;           // FILTER_BANDS order
    QComboBox* _colour_by = nullptr;
    QCheckBox* _coverage = nullptr;
    QComboBox* _coverage_measure = nullptr;
    TimeHistogram* _histogram = nullptr;
    QPushButton* _btn_play = nullptr;
    QLabel* _time_label = nullptr;
    QTimer* _play_timer = nullptr;
    // Play moves the window by this share of the survey's span per step.
    int _play_steps = 60;

private:
    void _build_ui();
    void _show_window_text();
};

}  // namespace skevlin
