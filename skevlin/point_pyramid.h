// The map's zoom pyramid: for each zoom, the grid cells the page clusters points by, with their
// counts per class, so that a redraw reads the cells in view instead of every point.
//
// Places are fixed-point Web Mercator (x, y in [0, 1] times 2^32): exact to a tenth of a pixel
// at the deepest zoom in half the bytes of a double, and every cell number computed from them
// is the same here and on the page.
#pragma once

#include <QByteArray>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace skevlin {

// A point without a place (no valid coordinates).
inline constexpr std::uint32_t NO_PLACE = 0xffffffffu;

// The fixed-point form of a place on the world square; `v` is finite, in [0, 1]: v * 2^32
// rounded half away from zero, at most NO_PLACE - 1. Inline, without a call to round(): every
// point of a list passes here twice.
inline std::uint32_t fixed_place(double v)
{
    const double f = v * 4294967296.0;   // exact
    if (!(f < double(NO_PLACE - 1)))
        return NO_PLACE - 1;
    if (!(f > 0))
        return 0;
    const auto whole = std::uint32_t(f);
    return whole + (f - double(whole) >= 0.5 ? 1 : 0);   // the difference is exact
}

// The cell column (or row) of a fixed-point place at `zoom` (0 to 20), on the page's grid of
// CELL_PX screen pixels: floor(v * 2^(zoom + 8 - 32) / CELL_PX), as the page computes it in
// doubles (the scale is a power of two, and the quotient's distance from a whole number is far
// above its rounding error, so the page's floor is exact). In whole numbers, floor(floor(v /
// 2^s) / 60) is that floor, and a division by a constant is a multiplication.
inline std::uint32_t cell_of(std::uint32_t v, int zoom)
{
    return (v >> (32 - 8 - zoom)) / 60u;
}

// Bits of column and row interleaved (column in the even bits): the cells of a zoom sorted by
// it keep every cell of a lower zoom in one run.
std::uint64_t cell_key(std::uint32_t column, std::uint32_t row);

// Cells are kept for every zoom from 0 to DEEPEST, but only those holding at least
// `dense_from` points (and every cell of zoom 0): the points of any other cell lie in a run of
// `order` that its parent's child bounds give, and are few, so the page counts them itself.
// Cells of a zoom are consecutive, sorted by key; `level_first[z]` is the first of zoom z.
struct PointPyramid {
    static constexpr int DEEPEST = 20;   // the map's deepest zoom
    static constexpr int LEVELS = DEEPEST + 1;
    static constexpr double CELL_PX = 60;
    static constexpr std::uint32_t DENSE_FROM = 64;

    int class_count = 0;
    std::size_t point_count = 0;               // with or without a place
    std::uint32_t dense_from = DENSE_FROM;
    std::vector<std::uint32_t> level_first;   // LEVELS + 1 entries
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> start;         // first place in `order`
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> bounds;        // 3 per cell: where its 2nd, 3rd and 4th child start
    std::vector<std::uint32_t> mean_x, mean_y, min_x, min_y, max_x, max_y;   // fixed-point
    std::vector<std::uint32_t> class_counts;  // class_count per cell
    std::vector<std::uint32_t> order;         // the points with a place, in key order

    std::size_t cell_count() const { return keys.size(); }
    bool operator==(const PointPyramid&) const = default;
};

// Builds the pyramid of `count` points (xs, ys fixed-point, NO_PLACE for none; classes below
// `class_count`) over `parts` pieces of work. The same points give the same pyramid whatever
// `parts`. A cancelled build returns an empty pyramid.
PointPyramid build_point_pyramid(const std::uint32_t* xs, const std::uint32_t* ys, const std::uint8_t* classes,
                                 std::size_t count, int class_count, std::size_t parts,
                                 std::uint32_t dense_from = PointPyramid::DENSE_FROM,
                                 const std::function<bool()>& cancelled = {});

// The cells' counts per class for other classes of the same points (a colouring), in
// class_counts' layout.
std::vector<std::uint32_t> pyramid_class_counts(const PointPyramid& pyramid, const std::uint8_t* classes,
                                                int class_count);

// The page's form of the pyramid. Little-endian:
//   uint32 LEVELS, dense_from, class_count, cell count C, point count V, 0,
//   uint32 level_first[LEVELS + 1] (padded to 8 bytes),
//   double key[C] (exact below 2^53),
//   uint32 start[C], count[C], bounds[3C], mean_x[C], mean_y[C], min_x[C], min_y[C], max_x[C],
//   max_y[C], class_counts[C * class_count], order[V]
QByteArray pyramid_bytes(const PointPyramid& pyramid);

}  // namespace skevlin
