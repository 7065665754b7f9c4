// The strip above the map where the user types a search and ticks device types.
#pragma once

#include "skevlin/device_filter.h"

#include <QFrame>
#include <QString>

#include <utility>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace skevlin {

// Only collects the choice; emits it on Return/Enter, Apply and Clear filters, never on
// typing or ticking.
class FilterBar : public QFrame {
    Q_OBJECT
public:
    explicit FilterBar(QWidget* parent = nullptr);

signals:
    void apply_requested(skevlin::FilterState state);
    // Clear filters was pressed; emitted before its apply_requested.
    void cleared();

public:
    // Internals, open to tests.
    void _emit_apply();
    void _on_clear();

    QLineEdit* _search_edit = nullptr;
    std::vector<std::pair<QString, QCheckBox*>> _type_boxes;  // in FILTER_TYPES order
    QPushButton* _btn_apply = nullptr;
    QPushButton* _btn_clear = nullptr;

private:
    void _build_ui();
};

}  // namespace skevlin
