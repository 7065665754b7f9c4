// A small plot of a device's signal over time, drawn by hand.
#pragma once

#include <QWidget>

#include <cstdint>
#include <utility>
#include <vector>

namespace skevlin {

class SignalPlot : public QWidget {
    Q_OBJECT
public:
    explicit SignalPlot(QWidget* parent = nullptr);

    // (seconds, dBm) pairs; those without a readable time or signal are left out by the caller.
    void set_readings(std::vector<std::pair<std::int64_t, double>> readings);
    const std::vector<std::pair<std::int64_t, double>>& readings() const { return _readings; }

    QSize sizeHint() const override { return {240, 90}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::pair<std::int64_t, double>> _readings;   // by time
};

}  // namespace skevlin
