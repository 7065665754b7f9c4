// The record of one selected device, its copy functions, the device-count summary and the
// colour key of device types.
#pragma once

#include "skevlin/device_table.h"
#include "skevlin/point_colours.h"
#include "skevlin/type_colors.h"

#include <QFrame>
#include <QLatin1StringView>
#include <QPoint>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace skevlin {

class SignalPlot;

struct DetailField {
    Key key;
    const char* caption;
};

// The fields shown, in panel order (last_seen is not among them).
inline constexpr std::array<DetailField, 10> DETAIL_FIELDS{{
    {Key::ssid, "SSID"},
    {Key::bssid, "BSSID"},
    {Key::vendor, "Vendor"},
    {Key::lat, "Latitude"},
    {Key::lon, "Longitude"},
    {Key::encryption, "Encryption"},
    {Key::channel, "Channel"},
    {Key::signal, "Signal"},
    {Key::first_seen, "First Seen"},
    {Key::type, "Type"},
}};

class DetailPanel : public QFrame {
    Q_OBJECT
public:
    explicit DetailPanel(QWidget* parent = nullptr);

    // `column_map` is the map of the row's table (empty when the caller has none).
    void set_record(const DeviceRow& row, const ColumnMap& column_map);
    void set_device_summary(const QString& text);
    void clear();
    // Below the fields, for a device seen several times: how often, first and last seen
    // (UNKNOWN_TIME when unknown) and its signal over time. set_record and clear hide them.
    void set_device_sightings(std::size_t sightings, std::int64_t first_seen, std::int64_t last_seen,
                              std::vector<std::pair<std::int64_t, double>> readings);
    // The key: what each colour on the map stands for (the device types until told otherwise).
    void set_legend(const std::vector<LegendEntry>& entries);

public:
    // Internals, open to tests.
    void _show_copy_menu(const QPoint& pos, Key key);
    void _copy_to_clipboard(const QString& text);
    void _on_copy_details();
    // The Copy details text for the current row (empty without one).
    QString _details_csv() const;
    QLabel* _label(Key key) const;
    // The whole text of a field of the current row, as shown when short enough.
    QString _field_text(Key key) const;

    std::optional<DeviceRow> _current_row;
    ColumnMap _column_map;
    std::vector<std::pair<Key, QLabel*>> _labels;  // in DETAIL_FIELDS order
    QGridLayout* _form = nullptr;
    QLabel* _title = nullptr;
    QPushButton* _btn_copy = nullptr;
    QLabel* _device_summary = nullptr;
    QWidget* _sightings_box = nullptr;
    QLabel* _sightings_count = nullptr;
    QLabel* _sightings_first = nullptr;
    QLabel* _sightings_last = nullptr;
    SignalPlot* _signal_plot = nullptr;
    QVBoxLayout* _key_layout = nullptr;
    std::vector<LegendEntry> _legend;   // what the key shows
    bool _legend_shown = false;

private:
    void _setup_ui();
    void _setup_sightings_box(QLayout* layout);
};

}  // namespace skevlin
