// Placeholder until the panel lands.
#pragma once

#include <QFrame>

namespace skevlin {

class DetailPanel : public QFrame {
    Q_OBJECT
public:
    explicit DetailPanel(QWidget* parent = nullptr);
};

}  // namespace skevlin
