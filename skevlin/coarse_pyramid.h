// The top of the zoom pyramid, made in one counting pass over the places while the whole one is
// still to be built: every cell holding points, for each zoom down to a depth at which the
// list's extent spans a screen or two, so that the page can fit and draw the list at once.
// Its cells, counts, means and extents are those of the whole pyramid (point_pyramid.h).
#pragma once

#include "skevlin/point_pyramid.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace skevlin {

struct CoarsePyramid {
    // The deepest zoom's grid spans fewer than this many cells across the extent (2,000 to 4,100
    // px): the fitted view of a map up to 2,000 px across and the first zoom in from it, or the
    // fitted view alone of one up to 4,000 px.
    static constexpr std::uint32_t SPAN_CELLS = 69;

    int deepest = -1;                  // -1 without placed points
    int class_count = 0;
    std::size_t point_count = 0;       // with or without a place
    std::vector<std::uint32_t> level_first;   // PointPyramid::LEVELS + 1 entries
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> mean_x, mean_y, min_x, min_y, max_x, max_y;   // fixed-point
    std::vector<std::uint32_t> class_counts;   // class_count per cell

    std::size_t cell_count() const { return keys.size(); }
    bool operator==(const CoarsePyramid&) const = default;
};

// The deepest zoom (0 to PointPyramid::DEEPEST) at which the cells from (x0, y0) to (x1, y1)
// span at most SPAN_CELLS columns and rows.
int coarse_depth(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1);

// Every cell holding points at zooms 0 to coarse_depth() of their extent, over `parts` pieces of
// work; the same points give the same result whatever `parts`. Cancelled: empty.
CoarsePyramid build_coarse_pyramid(const std::uint32_t* xs, const std::uint32_t* ys, const std::uint8_t* classes,
                                   std::size_t count, int class_count, std::size_t parts,
                                   const std::function<bool()>& cancelled = {});

// The page's form. Little-endian:
//   uint32 LEVELS, deepest (0xffffffff: none), class_count, cell count C, point count N, 0,
//   double south, west, north, east (`extent`, as the index has it),
//   uint32 level_first[LEVELS + 1] (padded to 8 bytes), double key[C],
//   uint32 count[C], mean_x[C], mean_y[C], min_x[C], min_y[C], max_x[C], max_y[C],
//   class_counts[C * class_count]
QByteArray coarse_pyramid_bytes(const CoarsePyramid& pyramid, const double extent[4]);

}  // namespace skevlin
