// A large MapPoint list as the map page fetches it: in parts, with the page's binary index of
// them, planned without writing the list whole.
#pragma once

#include "skevlin/point_pyramid.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace skevlin {

class DeviceTable;

// The list points_payload() writes, cut into consecutive parts of about `part_size` bytes: each
// cut lies after the ", " that follows an element whose closing brace is part_size - 3 or more
// bytes into its part, so every part is a run of whole elements; the first keeps the opening
// "[", the last the closing "]", and every part but the last ends with ", ". A list no larger
// than `part_size` is one part.
//
// `index` is the page's index of the parts, so that the page need not read them to draw.
// Little-endian layout:
//   uint32 count, uint32 part count, double south, west, north, east (NaN without valid points),
//   uint32 x[count], uint32 y[count]   (Web Mercator in [0, 1], fixed-point as fixed_place()
//                                       makes it; NO_PLACE for invalid coordinates)
//   int32 start[count], int32 end[count]   (the element's bytes within its part)
//   uint16 part[count], uint8 type[count]   (type codes: see POINT_TYPE_OTHER)
struct PointsLayout {
    QByteArray index;
    std::vector<std::size_t> part_first;   // each part's first element; the count at the end
    std::vector<qsizetype> part_bytes;     // each part's size
    qsizetype total_bytes = 0;             // the whole list's size
    std::size_t part_count() const { return part_bytes.size(); }
};

// Reads every element once (on two threads for large lists). `cancelled` is polled now and
// then; a cancelled layout is returned empty.
PointsLayout points_layout(const DeviceTable& table,
                           const std::vector<std::size_t>* active_positions, qsizetype part_size,
                           const std::function<bool()>& cancelled = {});

// The zoom pyramid of the points of a layout's index, by type, built over the cores.
PointPyramid points_pyramid(const QByteArray& index, const std::function<bool()>& cancelled = {});

// The bytes of the layout's part `part`, as points_payload() holds them.
QByteArray points_part(const DeviceTable& table, const std::vector<std::size_t>* active_positions,
                       const PointsLayout& layout, std::size_t part);

}  // namespace skevlin
