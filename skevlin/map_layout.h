// A large MapPoint list as the map page fetches it: a binary index of the points' places and
// types, without their records.
#pragma once

#include "skevlin/point_pyramid.h"

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <vector>

namespace skevlin {

class DeviceTable;

// What the page draws from: each point's place and type, without its record (the page asks
// for a record when it needs one, see point_record()). Little-endian layout:
//   uint32 count, uint32 0 (keeps the doubles aligned), double south, west, north, east (NaN
//   without valid points), uint32 x[count], uint32 y[count] (Web Mercator in [0, 1],
//   fixed-point as fixed_place() makes it; NO_PLACE for invalid coordinates), uint8 type[count]
//   (type codes: see POINT_TYPE_OTHER)
struct PointsLayout {
    QByteArray index;
};

// Reads every element once, in parts of POINTS_PER_PART over the cores. `cancelled` is polled
// now and then; a cancelled layout is returned empty.
inline constexpr std::size_t POINTS_PER_PART = 1 << 17;
PointsLayout points_layout(const DeviceTable& table,
                           const std::vector<std::size_t>* active_positions,
                           const std::function<bool()>& cancelled = {});

// The zoom pyramid of the points of a layout's index, by type, built over the cores.
PointPyramid points_pyramid(const QByteArray& index, const std::function<bool()>& cancelled = {});

// The page's form of the pyramid's top (coarse_pyramid.h) for a layout's index, with its extent;
// empty when `index` is not one or the work was cancelled.
QByteArray points_coarse_pyramid(const QByteArray& index, const std::function<bool()>& cancelled = {});

}  // namespace skevlin
