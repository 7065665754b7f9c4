// A table's coordinates read in place: DeviceTable::lat and lon look their column up on every
// call, which shows in passes over millions of rows.
#pragma once

#include "skevlin/device_table.h"

#include <cstddef>
#include <cstdint>

namespace skevlin {

class TableCoordinates {
public:
    explicit TableCoordinates(const DeviceTable& table) : _table(table)
    {
        for (const DeviceTable::Column& c : table.columns()) {
            if (c.kind != NumberKind::floating || c.all_missing)
                continue;
            if (c.key == Key::lat) {
                _lat = c.doubles.data();
                _lat_missing = c.missing.data();
            } else if (c.key == Key::lon) {
                _lon = c.doubles.data();
                _lon_missing = c.missing.data();
            }
        }
    }

    // As DeviceTable::lat and lon: NaN where missing.
    double lat(std::size_t row) const
    {
        if (!_lat)
            return _table.lat(row);
        return _lat_missing[row] ? NOT_A_NUMBER : _lat[row];
    }
    double lon(std::size_t row) const
    {
        if (!_lon)
            return _table.lon(row);
        return _lon_missing[row] ? NOT_A_NUMBER : _lon[row];
    }

    // Whether the row lies in the box (south, north, west, east; edges included), without
    // branches when both columns hold floating numbers.
    bool in(std::size_t row, double south, double north, double west, double east) const
    {
        if (!_lat || !_lon) {
            const double y = lat(row), x = lon(row);
            return south <= y && y <= north && west <= x && x <= east;
        }
        const double y = _lat[row], x = _lon[row];
        return bool(((_lat_missing[row] | _lon_missing[row]) == 0) & (south <= y) & (y <= north) & (west <= x) &
                    (x <= east));
    }

private:
    static constexpr double NOT_A_NUMBER = __builtin_nan("");

    const DeviceTable& _table;
    const double* _lat = nullptr;
    const double* _lon = nullptr;
    const std::uint8_t* _lat_missing = nullptr;
    const std::uint8_t* _lon_missing = nullptr;
};

}  // namespace skevlin
