// Placeholder until the panel lands.
#pragma once

#include <QFrame>
#include <QSet>
#include <QString>

namespace skevlin {

struct FilterState {
    QString search;
    QSet<QString> types;
};

class FilterBar : public QFrame {
    Q_OBJECT
public:
    explicit FilterBar(QWidget* parent = nullptr);

signals:
    void apply_requested(const skevlin::FilterState& state);
};

}  // namespace skevlin
