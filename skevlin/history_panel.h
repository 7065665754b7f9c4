// Placeholder until the panel lands.
#pragma once

#include <QFrame>

namespace skevlin {

class HistoryPanel : public QFrame {
    Q_OBJECT
public:
    explicit HistoryPanel(QWidget* parent = nullptr);

signals:
    void deviceSelected(double lat, double lon, int iloc);
};

}  // namespace skevlin
