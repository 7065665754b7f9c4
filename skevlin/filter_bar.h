// The strip above the map where the user types a search and ticks device types.
#pragma once

#include <QFrame>
#include <QLatin1StringView>
#include <QMetaType>
#include <QSet>
#include <QString>

#include <array>
#include <utility>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace skevlin {

// The device types the bar offers, in order ("OTHER" is not among them).
inline constexpr std::array<QLatin1StringView, 4> FILTER_TYPES{
    QLatin1StringView("WIFI"), QLatin1StringView("LTE"), QLatin1StringView("BLE"),
    QLatin1StringView("BT")};

// What the user asked for: the trimmed search text and the ticked types (possibly none).
struct FilterState {
    QString search;
    QSet<QString> types;

    bool operator==(const FilterState& other) const = default;
};

// Only collects the choice; emits it on Return/Enter, Apply and Clear filters, never on
// typing or ticking.
class FilterBar : public QFrame {
    Q_OBJECT
public:
    explicit FilterBar(QWidget* parent = nullptr);

signals:
    void apply_requested(skevlin::FilterState state);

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

Q_DECLARE_METATYPE(skevlin::FilterState)
