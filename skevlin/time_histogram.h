// A strip of sightings over time with a window the user drags across it: the time filter.
#pragma once

#include "skevlin/sighting_histogram.h"

#include <QWidget>

#include <cstdint>
#include <optional>
#include <utility>

namespace skevlin {

// Without a window every time passes. Dragging on the strip outside the window draws a new
// one; dragging inside moves it; dragging its edges resizes it; a double click removes it.
class TimeHistogram : public QWidget {
    Q_OBJECT
public:
    using Window = std::pair<std::int64_t, std::int64_t>;   // seconds, both ends included

    explicit TimeHistogram(QWidget* parent = nullptr);

    // A new survey: its bins, and no window.
    void set_histogram(SightingHistogram histogram);
    const SightingHistogram& histogram() const { return _histogram; }

    const std::optional<Window>& window() const { return _window; }
    // Kept within the survey's span; emits window_changed when it changes.
    void set_window(std::optional<Window> window);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void window_changed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

public:
    // Internals, open to tests.
    double _x_of(std::int64_t t) const;
    std::int64_t _time_at(double x) const;

private:
    enum class Drag { none, create, move, left, right };

    SightingHistogram _histogram;
    std::optional<Window> _window;
    Drag _drag = Drag::none;
    std::int64_t _grab = 0;   // time under the pointer when the drag began
    Window _before{};
};

}  // namespace skevlin
