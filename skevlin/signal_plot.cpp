/*
 * Draws signal readings as a line with a dot at each, earliest at the left. set_readings sorts and
 * stores the pairs and asks for a repaint; paintEvent works out the scales afresh from the stored
 * pairs and the widget's current size. The time order matters there, as the first and last pairs
 * give the time range.
 */
#include "skevlin/signal_plot.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace skevlin {

SignalPlot::SignalPlot(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(70);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SignalPlot::set_readings(std::vector<std::pair<std::int64_t, double>> readings)
{
    // Stable, so that readings with the same second keep the order the caller gave them.
    std::stable_sort(readings.begin(), readings.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    _readings = std::move(readings);
    update();
}

void SignalPlot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(34, 6, -6, -6);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame);
    if (_readings.empty()) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(frame, Qt::AlignCenter, tr("No timed signal readings"));
        return;
    }
    const auto [low, high] = std::minmax_element(_readings.begin(), _readings.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    // A few dB of room, so that one reading or a flat line sits inside the frame.
    const double bottom = low->second - 3;
    const double top = high->second + 3;
    const double t0 = double(_readings.front().first);
    // At least one second, so that readings which all share one time do not divide by zero; they
    // then stand at the left edge.
    const double span = std::max(1.0, double(_readings.back().first) - t0);
    auto place = [&](const std::pair<std::int64_t, double>& r) {
        const double x = _readings.size() == 1 ? frame.center().x()
                                               : frame.left() + (double(r.first) - t0) / span * frame.width();
        // Widget y grows downwards, hence the subtraction from the bottom. With readings from -60
        // to -40 the scale runs from -63 to -37, and -50 lands at 13 / 26, half the height.
        const double y = frame.bottom() - (r.second - bottom) / (top - bottom) * frame.height();
        return QPointF(x, y);
    };
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRectF(0, frame.top() - 6, 32, 14), Qt::AlignRight, QString::number(qRound(top)));
    painter.drawText(QRectF(0, frame.bottom() - 8, 32, 14), Qt::AlignRight, QString::number(qRound(bottom)));
    QPainterPath line;
    line.moveTo(place(_readings.front()));
    for (const auto& r : _readings)
        line.lineTo(place(r));
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    painter.drawPath(line);
    painter.setBrush(palette().color(QPalette::Highlight));
    for (const auto& r : _readings)
        painter.drawEllipse(place(r), 2.5, 2.5);
}

}  // namespace skevlin
