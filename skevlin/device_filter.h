// Which rows of a table pass a search, a choice of device types and a map box: the one set of
// rules shared by the window's filter bar, its in-view list and the command-line export.
#pragma once

#include "skevlin/device_table.h"
#include "skevlin/radio_band.h"
#include "skevlin/security_class.h"

#include <QLatin1StringView>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace skevlin {

// The device types a filter chooses among, in the filter bar's order. A row of any other type
// ("OTHER", or whatever a file holds) is never dropped by a type choice.
inline constexpr std::array<QLatin1StringView, 4> FILTER_TYPES{
    QLatin1StringView("WIFI"), QLatin1StringView("LTE"), QLatin1StringView("BLE"),
    QLatin1StringView("BT")};

// A latitude/longitude box, edges included. Nothing wraps at ±180: west above east holds no
// point, and so does a box with a NaN edge.
struct GeoBox {
    double south = 0;
    double north = 0;
    double west = 0;
    double east = 0;

    bool contains(double lat, double lon) const
    {
        return south <= lat && lat <= north && west <= lon && lon <= east;
    }
    bool operator==(const GeoBox& other) const = default;
};

// Four finite numbers separated by commas (blanks around them allowed), as a box is written in
// text; the order of the sides is the caller's.
std::optional<std::array<double, 4>> four_numbers(const QString& text);

struct DerivedColumns;

// What the user asked for: the search text, the ticked types (none ticked counts as all) and,
// from the command line, a box the rows must lie in. Then the analysis choices, each keeping
// every row at its default: the ticked security classes and bands (none ticked counts as all),
// a signal range in dBm and a time range of FirstSeen, both ends included.
struct FilterState {
    QString search;
    QSet<QString> types;
    std::optional<GeoBox> box = std::nullopt;
    SecurityClassSet security = 0;
    std::optional<double> rssi_min = std::nullopt;
    std::optional<double> rssi_max = std::nullopt;
    RadioBandSet bands = 0;
    std::optional<std::int64_t> since = std::nullopt;   // seconds, as parse_sighting_time gives
    std::optional<std::int64_t> until = std::nullopt;

    bool operator==(const FilterState& other) const = default;
};

// The filter type spelled `name` in any letter case, blanks around it allowed; nullopt for any
// other word.
std::optional<QString> filter_type_named(QStringView name);

// The state's types, or all of FILTER_TYPES when it ticks none.
QSet<QString> effective_types(const FilterState& state);
bool covers_all_filter_types(const QSet<QString>& types);

// False when the state keeps every row by construction: no search, every type, no box, every
// security class and band, no signal or time range.
bool filter_is_active(const FilterState& state);
// Whether one of the analysis choices (security, signal, band, time) is away from its default.
bool analysis_filter_is_active(const FilterState& state);

// Row positions that pass, in table order:
// - a search (trimmed, any letter case) must be contained in the SSID, BSSID or vendor;
// - a row typed as one of FILTER_TYPES (trimmed, any case) needs its type chosen; a row with no
//   type passes only when every type is chosen;
// - with a box, the row's coordinates must lie in it;
// - a security choice keeps the Wi-Fi rows of the ticked classes ("unknown" is one of them);
// - a band choice keeps the Wi-Fi rows of the ticked bands, and drops Wi-Fi rows whose band is
//   not known; neither choice drops a row that is not Wi-Fi, as a type choice keeps types it
//   does not offer (add the WIFI type for networks only);
// - with a signal range, the row needs an RSSI within it: a row without one goes;
// - with a time range, the row needs a FirstSeen within it: a row whose time is missing or
//   unreadable goes then, since nothing says it lies inside. Without a range it always stays.
// Computes the derived columns itself when an analysis choice needs them.
std::vector<std::size_t> filter_rows(const DeviceTable& table, const FilterState& state);
// The same rules with the table's derived columns at hand (derived_columns.h). Large tables are
// filtered in parts over the cores, the search through each text column's bytes (text_search.h).
std::vector<std::size_t> filter_rows(const DeviceTable& table, const DerivedColumns& derived,
                                     const FilterState& state);

// The row shown at place k of the active positions (every row, in order, when `active` is null).
inline std::size_t active_row(const std::vector<std::size_t>* active, std::size_t k)
{
    return active ? (*active)[k] : k;
}

// Places k of the active positions whose rows lie in the box, in order: the in-view selection.
std::vector<std::size_t> points_in_box(const DeviceTable& table,
                                       const std::vector<std::size_t>* active, const GeoBox& box);

}  // namespace skevlin

Q_DECLARE_METATYPE(skevlin::FilterState)
