/*
 * Draws sighting counts as bars along a time axis and lets the mouse choose a window of time on
 * it. _x_of() and _time_at() convert between times and pixels; a press records what is being
 * dragged, and each move computes a new window from that record. The drags and the double-click go
 * through set_window(), which fits the window to the histogram and signals only real changes. A
 * histogram has to be set before a window, since without one set_window() keeps none.
 */
#include "skevlin/time_histogram.h"

#include "skevlin/sighting_time.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace skevlin {

namespace {

// Reach on either side of a window edge; hover and press share it, so the resize cursor shows
// where a press will take the edge.
constexpr int EDGE_GRAB_PX = 5;

}  // namespace

TimeHistogram::TimeHistogram(QWidget* parent) : QWidget(parent)
{
    // Without tracking, Qt sends moves only while a button is held, and the hover cursor and time
    // tip would never update.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(tr("Sightings over time. Drag to choose a time window; double-click to remove it."));
}

QSize TimeHistogram::sizeHint() const
{
    return {400, 28};
}

QSize TimeHistogram::minimumSizeHint() const
{
    return {120, 28};
}

void TimeHistogram::set_histogram(SightingHistogram histogram)
{
    _histogram = std::move(histogram);
    // A drag under way holds times of the old histogram, so it ends here.
    _drag = Drag::none;
    const bool had = _window.has_value();
    _window.reset();
    update();
    if (had)
        emit window_changed();
}

void TimeHistogram::set_window(std::optional<Window> window)
{
    if (window && !_histogram.empty()) {
        auto [a, b] = *window;
        if (a > b)
            std::swap(a, b);
        // The window is shifted inside the range rather than cut, unless it is wider than the
        // range: with 0 to 100, a request for 90 to 120 has width 30 and becomes 70 to 100.
        const std::int64_t width = std::min(b - a, _histogram.end - _histogram.start);
        a = std::clamp(a, _histogram.start, _histogram.end - width);
        window = Window{a, a + width};
    } else {
        window.reset();
    }
    // Compared after fitting, so a drag pushing against the end of the range emits nothing more.
    if (window == _window)
        return;
    _window = window;
    update();
    emit window_changed();
}

double TimeHistogram::_x_of(std::int64_t t) const
{
    const double span = double(_histogram.end - _histogram.start);
    if (span <= 0)
        return 0;
    return double(t - _histogram.start) / span * double(width() - 1);
}

std::int64_t TimeHistogram::_time_at(double x) const
{
    const double span = double(_histogram.end - _histogram.start);
    // A drag beyond the widget gives the start or end time; the max() avoids dividing by zero at a
    // width of one pixel.
    const double f = std::clamp(x / double(std::max(1, width() - 1)), 0.0, 1.0);
    return _histogram.start + std::int64_t(std::llround(f * span));
}

void TimeHistogram::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = rect();
    p.fillRect(r, palette().base());
    if (_histogram.empty()) {
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(r, Qt::AlignCenter, tr("No readable times"));
        return;
    }
    // Empty bins are skipped below, so top is at least 1 where it divides. With top 100, a count
    // of 1 gets a tenth of the height.
    const std::size_t top = *std::max_element(_histogram.counts.begin(), _histogram.counts.end());
    const double bar = double(r.width()) / double(_histogram.counts.size());
    p.setPen(Qt::NoPen);
    p.setBrush(palette().color(QPalette::Highlight).lighter(120));
    for (std::size_t k = 0; k < _histogram.counts.size(); ++k) {
        if (_histogram.counts[k] == 0)
            continue;
        // Square root: a short stop with many sightings must not flatten the rest of the drive.
        const double h = std::sqrt(double(_histogram.counts[k]) / double(top)) * (r.height() - 2);
        p.drawRect(QRectF(double(k) * bar, r.height() - h, std::max(1.0, bar - 0.5), h));
    }
    if (_window) {
        const double x0 = _x_of(_window->first), x1 = _x_of(_window->second);
        QColor shade = palette().color(QPalette::Window);
        // Partly transparent, so the bars outside the window stay visible but dimmed.
        shade.setAlpha(170);
        p.fillRect(QRectF(0, 0, x0, r.height()), shade);
        p.fillRect(QRectF(x1 + 1, 0, r.width() - x1, r.height()), shade);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.drawRect(QRectF(x0, 1, std::max(2.0, x1 - x0), r.height() - 2));
    }
}

void TimeHistogram::mousePressEvent(QMouseEvent* event)
{
    if (_histogram.empty() || event->button() != Qt::LeftButton)
        return;
    const double x = event->position().x();
    _grab = _time_at(x);
    if (_window) {
        const double x0 = _x_of(_window->first), x1 = _x_of(_window->second);
        _before = *_window;
        // Edges are tested before the inside, and the left one first, so it wins where both are in
        // reach.
        if (std::abs(x - x0) <= EDGE_GRAB_PX)
            _drag = Drag::left;
        else if (std::abs(x - x1) <= EDGE_GRAB_PX)
            _drag = Drag::right;
        else if (x > x0 && x < x1)
            _drag = Drag::move;
        else
            _drag = Drag::create;
    } else {
        _drag = Drag::create;
    }
}

void TimeHistogram::mouseMoveEvent(QMouseEvent* event)
{
    const std::int64_t t = _time_at(event->position().x());
    switch (_drag) {
    case Drag::none: {
        const bool edge = _window && (std::abs(event->position().x() - _x_of(_window->first)) <= EDGE_GRAB_PX ||
                                      std::abs(event->position().x() - _x_of(_window->second)) <= EDGE_GRAB_PX);
        setCursor(edge ? Qt::SizeHorCursor : Qt::ArrowCursor);
        if (!_histogram.empty())
            setToolTip(sighting_time_text(t));
        return;
    }
    case Drag::create: set_window(Window{std::min(_grab, t), std::max(_grab, t)}); break;
    // Offsets count from the window as it was at the press, so one held back at the end of the
    // range returns to its old place when the mouse does.
    case Drag::move: set_window(Window{_before.first + (t - _grab), _before.second + (t - _grab)}); break;
    // An edge stops at the opposite one instead of crossing it; the window can shrink to a single
    // instant.
    case Drag::left: set_window(Window{std::min(t, _before.second), _before.second}); break;
    case Drag::right: set_window(Window{_before.first, std::max(t, _before.first)}); break;
    }
}

void TimeHistogram::mouseReleaseEvent(QMouseEvent*)
{
    _drag = Drag::none;
}

void TimeHistogram::mouseDoubleClickEvent(QMouseEvent*)
{
    // Ends the drag the first press began, so moving before the release draws no new window.
    _drag = Drag::none;
    set_window(std::nullopt);
}

}  // namespace skevlin
