// What the window shows of the loaded surveys: the rows of the shown files that pass the
// filter, as sightings or as one row per device.
#pragma once

#include "skevlin/device_filter.h"
#include "skevlin/device_index.h"
#include "skevlin/device_table.h"
#include "skevlin/selection.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace skevlin {

// The devices of a table, made once per table and estimate off the GUI thread.
struct DeviceView {
    std::shared_ptr<const DeviceIndex> index;
    DeviceTablePtr table;                 // one row per device (device_rows)
    ColumnVector<std::uint16_t> source;   // per device: the file of its representative row
    PositionEstimate estimate = PositionEstimate::strongest;
};

// `source` gives each row's file (empty: every row from file 0). Null when cancelled.
std::shared_ptr<const DeviceView> make_device_view(const DeviceTablePtr& table,
                                                   const ColumnVector<std::uint16_t>& source,
                                                   PositionEstimate estimate,
                                                   const std::atomic<bool>* cancel = nullptr,
                                                   const ColumnVector<std::int64_t>* first_seen = nullptr);

// The rows of `table` that pass `state` and whose file is shown: `source` gives each row's file
// (empty: file 0), `shown` whether a file is shown (a file past its end is shown). Without a
// hidden file this is Selection::filtered. `derived`, when given, are the table's derived
// columns, which the filter then need not make again.
Selection shown_selection(DeviceTablePtr table, const FilterState& state,
                          const ColumnVector<std::uint16_t>& source, const std::vector<bool>& shown,
                          const DerivedColumns* derived = nullptr);

// One sighting of a device: where, when (UNKNOWN_TIME when unreadable) and its RSSI (NaN when
// missing).
struct SightingPoint {
    double lat = 0;
    double lon = 0;
    std::int64_t time = 0;
    double signal = 0;
};

// The sightings of `device` of `index`, made over `table`, in table order.
std::vector<SightingPoint> device_sightings(const DeviceTable& table, const DeviceIndex& index,
                                            std::size_t device);

// The page's trail data, numbers only: {"dots": [[lat, lon, rssi or null], ...], "centre":
// [lat, lon], "radius": metres}.
QByteArray trail_json(const std::vector<SightingPoint>& sightings, double centre_lat,
                      double centre_lon, double radius);

}  // namespace skevlin
