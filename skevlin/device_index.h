// Devices of a table: which rows are sightings of the same device, and what they tell about it.
#pragma once

#include "skevlin/device_table.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace skevlin {

// A block whose pages are made resident in one call, in huge pages where the kernel has them
// free (freed with free_block). Every page of the index's arrays is written, and fresh pages
// cost the index more than its own work: on the benchmark machine 600 MiB written page by page
// took 2.2 s of CPU, 1.4 s after one call made them resident, 0.06 s in huge pages.
void* allocate_resident(std::size_t bytes);

// A ColumnVector whose resize() leaves new entries unset, for arrays whose every entry is
// written afterwards: no clearing pass before, and the pages are resident from the start.
template <class T>
struct UnsetBlockAllocator : BlockAllocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetBlockAllocator<U>;
    };
    UnsetBlockAllocator() = default;
    template <class U>
    UnsetBlockAllocator(const UnsetBlockAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_resident(n * sizeof(T))); }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using UnsetVector = std::vector<T, UnsetBlockAllocator<T>>;

// How a device's position is estimated from its sightings.
enum class PositionEstimate : std::uint8_t {
    strongest,   // "Strongest signal": where its best-RSSI sighting was made
    weighted,    // "Signal-weighted centre": centre of its sightings weighted by received power
};

// The configuration and command-line names: "strongest", "weighted".
QString estimate_name(PositionEstimate estimate);
std::optional<PositionEstimate> estimate_named(const QString& name);
// The program's own label: "Strongest signal", "Signal-weighted centre".
QString estimate_label(PositionEstimate estimate);

// "AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabb.ccdd.eeff", "aabbcc-ddeeff" and
// "aabbccddeeff" (blanks around allowed, any letter case) as one 48-bit number; nullopt for
// any other text.
std::optional<std::uint64_t> parse_mac(std::string_view text);

// One table's devices, computed once; never changes. A device is one normalised MAC (any other
// text in the MAC column compared as trimmed text) together with its type (trimmed, any letter
// case); a row without a MAC is a device of its own. Devices are numbered in the order of
// their first sighting. Everything is kept in flat arrays: per row, its device; per device,
// one entry in each array below.
class DeviceIndex {
public:
    DeviceIndex() = default;

    std::size_t device_count() const { return _best_row.size(); }
    std::size_t row_count() const { return _device_of_row.size(); }

    std::int32_t device_of_row(std::size_t row) const { return _device_of_row[row]; }
    // The rows of one device, in table order.
    std::size_t sightings(std::size_t device) const { return _start[device + 1] - _start[device]; }
    const std::int32_t* sighting_rows(std::size_t device) const { return _rows.data() + _start[device]; }

    // UNKNOWN_TIME (sighting_time.h) when no sighting of the device has a readable time.
    std::int64_t first_seen(std::size_t device) const { return _first_seen[device]; }
    std::int64_t last_seen(std::size_t device) const { return _last_seen[device]; }
    // NaN when no sighting has an RSSI.
    double best_signal(std::size_t device) const { return _best_signal[device]; }
    // The sighting with the best RSSI (ties: the latest, then the later row); without any RSSI,
    // the latest sighting. It stands for the device in lists, filters and exports.
    std::size_t representative_row(std::size_t device) const { return std::size_t(_best_row[device]); }

    double lat(std::size_t device, PositionEstimate estimate) const;
    double lon(std::size_t device, PositionEstimate estimate) const;
    // The 90th percentile of the sightings' great-circle distances from the estimate, in metres
    // (nearest rank: the smallest distance that at least 90% of the sightings do not exceed).
    double spread_radius(std::size_t device, PositionEstimate estimate) const;

    // For the builder.
    friend DeviceIndex build_device_index(const DeviceTable& table, const ColumnVector<std::int64_t>* first_seen,
                                          const std::atomic<bool>* cancel);

private:
    UnsetVector<std::int32_t> _device_of_row;
    UnsetVector<std::int32_t> _rows;      // rows grouped by device
    UnsetVector<std::uint32_t> _start;    // device -> its first entry in _rows; devices + 1
    UnsetVector<std::int64_t> _first_seen;
    UnsetVector<std::int64_t> _last_seen;
    UnsetVector<double> _best_signal;
    UnsetVector<std::int32_t> _best_row;
    UnsetVector<double> _strongest_lat;   // where the representative row was seen
    UnsetVector<double> _strongest_lon;
    UnsetVector<double> _centre_lat;      // signal-weighted centre
    UnsetVector<double> _centre_lon;
    UnsetVector<float> _spread_strongest;
    UnsetVector<float> _spread_centre;
};

// Builds the index (about 1.3 s of CPU for ten million rows: run it off the GUI
// thread). A set `cancel` abandons the work and gives an empty index. Tables of more than
// 2^31-1 rows are not supported.
DeviceIndex build_device_index(const DeviceTable& table, const std::atomic<bool>* cancel = nullptr);
// The same with the rows' times at hand (DerivedColumns::first_seen, derived_columns.h), which
// spares reading every FirstSeen text again. Times of another row count are ignored.
DeviceIndex build_device_index(const DeviceTable& table, const ColumnVector<std::int64_t>& first_seen,
                               const std::atomic<bool>* cancel = nullptr);
// Either of the above: `first_seen` null reads the times from the table.
DeviceIndex build_device_index(const DeviceTable& table, const ColumnVector<std::int64_t>* first_seen,
                               const std::atomic<bool>* cancel);

// Great-circle distance in metres on a sphere of the Earth's mean radius.
double great_circle_metres(double lat1, double lon1, double lat2, double lon2);

// One row per device, in device order: its representative row with the estimated coordinates
// in place of the row's own (same columns, same kinds; coordinates become floating numbers
// for the weighted centre).
DeviceTable device_rows(const DeviceTable& table, const DeviceIndex& index, PositionEstimate estimate);

}  // namespace skevlin
