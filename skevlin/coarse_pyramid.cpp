/*
 * Summarises placed points as occupied cells at each zoom from 0 to a deepest one chosen from
 * their extent, and packs the result into bytes. The points are read twice, in parts: once for the
 * extent, once to fill a grid per part. The grids are summed, occupied cells sorted by key, and
 * coarser levels built by merging children instead of rereading points. Each part writes only its
 * own slot, so the joins need run_in_parts to return after all parts have finished.
 */
#include "skevlin/coarse_pyramid.h"

#include "skevlin/background_work.h"

#include <algorithm>

namespace skevlin {

namespace {

// Starts inside out, x0 at NO_PLACE and x1 at 0, so merging the bounds of a part without points
// changes nothing. This needs NO_PLACE to be no smaller than a real coordinate.
struct Bounds {
    std::uint32_t x0 = NO_PLACE, y0 = NO_PLACE, x1 = 0, y1 = 0;
    bool empty() const { return x0 > x1; }
    void merge(const Bounds& o)
    {
        x0 = std::min(x0, o.x0);
        y0 = std::min(y0, o.y0);
        x1 = std::max(x1, o.x1);
        y1 = std::max(y1, o.y1);
    }
};

struct Cell {
    std::uint64_t key = 0;
    std::uint32_t count = 0;
    std::uint64_t sum_x = 0, sum_y = 0;
    std::uint32_t min_x = NO_PLACE, min_y = NO_PLACE, max_x = 0, max_y = 0;

    void merge(const Cell& o)
    {
        count += o.count;
        sum_x += o.sum_x;
        sum_y += o.sum_y;
        min_x = std::min(min_x, o.min_x);
        min_y = std::min(min_y, o.min_y);
        max_x = std::max(max_x, o.max_x);
        max_y = std::max(max_y, o.max_y);
    }
};

// One part's counts on the deepest zoom's grid over the extent.
struct Grid {
    std::uint32_t c0 = 0, r0 = 0, columns = 0, rows = 0;
    std::vector<Cell> cells;
    // Holds k counters per cell, k being the class count: the cell at index at owns [at * k, (at +
    // 1) * k).
    std::vector<std::uint32_t> classes;
};

struct Level {
    std::vector<Cell> cells;
    std::vector<std::uint32_t> classes;
};

// The grid must cover the placed points in [from, to), and their classes must be below k: with k =
// 3, class 3 in cell 2 would land on class 0 of cell 3.
void count_part(Grid& g, int zoom, std::size_t k, const std::uint32_t* xs, const std::uint32_t* ys,
                const std::uint8_t* classes, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        const std::uint32_t x = xs[i];
        if (x == NO_PLACE)
            continue;
        const std::uint32_t y = ys[i];
        const std::size_t at = std::size_t(cell_of(y, zoom) - g.r0) * g.columns + (cell_of(x, zoom) - g.c0);
        Cell& c = g.cells[at];
        ++c.count;
        c.sum_x += x;
        c.sum_y += y;
        c.min_x = std::min(c.min_x, x);
        c.min_y = std::min(c.min_y, y);
        c.max_x = std::max(c.max_x, x);
        c.max_y = std::max(c.max_y, y);
        ++g.classes[at * k + classes[i]];
    }
}

// The grid's cells holding points, sorted by key.
Level deepest_level(const Grid& g, std::size_t k)
{
    std::vector<std::uint32_t> used;
    for (std::uint32_t at = 0; at < g.cells.size(); ++at)
        if (g.cells[at].count)
            used.push_back(at);
    std::vector<std::uint64_t> keys(g.cells.size());
    for (std::uint32_t at : used)
        keys[at] = cell_key(g.c0 + at % g.columns, g.r0 + at / g.columns);
    // The grid runs row by row, which is not key order, and parent_level needs siblings side by
    // side.
    std::sort(used.begin(), used.end(), [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    Level level;
    for (std::uint32_t at : used) {
        level.cells.push_back(g.cells[at]);
        level.cells.back().key = keys[at];
        level.classes.insert(level.classes.end(), g.classes.begin() + at * k, g.classes.begin() + (at + 1) * k);
    }
    return level;
}

// The parents of a level's cells: the four children of a cell are neighbours in key order.
Level parent_level(const Level& children, std::size_t k)
{
    Level level;
    for (std::size_t j = 0; j < children.cells.size(); ++j) {
        const Cell& child = children.cells[j];
        // Keys 4, 5 and 7 shift to 1 and share a parent; 8 shifts to 2 and opens the next. Looking
        // at the last parent alone is enough only because keys ascend.
        if (level.cells.empty() || level.cells.back().key != child.key >> 2) {
            level.cells.push_back(Cell{child.key >> 2});
            level.classes.resize(level.classes.size() + k, 0);
        }
        level.cells.back().merge(child);
        std::uint32_t* counts = level.classes.data() + level.classes.size() - k;
        for (std::size_t c = 0; c < k; ++c)
            counts[c] += children.classes[j * k + c];
    }
    return level;
}

template <class T>
void append(QByteArray& out, const std::vector<T>& v)
{
    out.append(reinterpret_cast<const char*>(v.data()), qsizetype(v.size() * sizeof(T)));
}

}  // namespace

// Picks the deepest zoom where the extent takes at most SPAN_CELLS cells each way, which limits
// the grid every part allocates. Cells 5 to 8 differ by 3 but number 4, hence the strict
// comparison. Zoom 0 is the untested fallback.
int coarse_depth(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1)
{
    for (int z = PointPyramid::DEEPEST; z > 0; --z)
        if (cell_of(x1, z) - cell_of(x0, z) < CoarsePyramid::SPAN_CELLS &&
            cell_of(y1, z) - cell_of(y0, z) < CoarsePyramid::SPAN_CELLS)
            return z;
    return 0;
}

CoarsePyramid build_coarse_pyramid(const std::uint32_t* xs, const std::uint32_t* ys, const std::uint8_t* classes,
                                   std::size_t count, int class_count, std::size_t parts,
                                   const std::function<bool()>& cancelled)
{
    CoarsePyramid out;
    out.class_count = class_count;
    out.point_count = count;
    out.level_first.assign(PointPyramid::LEVELS + 1, 0);
    const std::size_t k = std::size_t(class_count);
    // 200000 points allow at most 200000 / 65536 + 1 = 4 parts, so small inputs do not pay for
    // many grids.
    parts = std::max<std::size_t>(1, std::min(parts, count / 65536 + 1));
    auto first_of = [count, parts](std::size_t p) { return count * p / parts; };
    std::vector<Bounds> bounds(parts);
    run_in_parts(parts, [&](std::size_t p) {
        Bounds& b = bounds[p];
        for (std::size_t i = first_of(p); i < first_of(p + 1); ++i) {
            if (xs[i] == NO_PLACE)
                continue;
            b.merge({xs[i], ys[i], xs[i], ys[i]});
        }
    });
    Bounds all;
    for (const Bounds& b : bounds)
        all.merge(b);
    // With no placed point the result keeps its two counts and an all-zero level_first; when
    // cancelled it is a default CoarsePyramid.
    if (all.empty() || (cancelled && cancelled()))
        return cancelled && cancelled() ? CoarsePyramid{} : out;
    const int deepest = coarse_depth(all.x0, all.y0, all.x1, all.y1);
    Grid shape;
    shape.c0 = cell_of(all.x0, deepest);
    shape.r0 = cell_of(all.y0, deepest);
    shape.columns = cell_of(all.x1, deepest) - shape.c0 + 1;
    shape.rows = cell_of(all.y1, deepest) - shape.r0 + 1;
    // One shape for all parts makes an index mean the same cell in each grid, so they can be added
    // index by index below.
    std::vector<Grid> grids(parts, shape);
    run_in_parts(parts, [&](std::size_t p) {
        Grid& g = grids[p];
        g.cells.resize(std::size_t(g.columns) * g.rows);
        g.classes.assign(g.cells.size() * k, 0);
        count_part(g, deepest, k, xs, ys, classes, first_of(p), first_of(p + 1));
    });
    if (cancelled && cancelled())
        return {};
    Grid& sum = grids[0];
    for (std::size_t p = 1; p < parts; ++p) {
        for (std::size_t at = 0; at < sum.cells.size(); ++at)
            sum.cells[at].merge(grids[p].cells[at]);
        for (std::size_t c = 0; c < sum.classes.size(); ++c)
            sum.classes[c] += grids[p].classes[c];
    }
    std::vector<Level> levels(std::size_t(deepest) + 1);
    levels[std::size_t(deepest)] = deepest_level(sum, k);
    for (int z = deepest - 1; z >= 0; --z)
        levels[std::size_t(z)] = parent_level(levels[std::size_t(z) + 1], k);
    out.deepest = deepest;
    for (int z = 0; z < PointPyramid::LEVELS; ++z) {
        if (z <= deepest) {
            for (const Cell& c : levels[std::size_t(z)].cells) {
                out.keys.push_back(c.key);
                out.count.push_back(c.count);
                // Rounds to nearest: a sum of 7 over 2 points gives (7 + 1) / 2 = 4. The count is
                // not zero here, as only occupied cells enter a level.
                out.mean_x.push_back(std::uint32_t((c.sum_x + c.count / 2) / c.count));
                out.mean_y.push_back(std::uint32_t((c.sum_y + c.count / 2) / c.count));
                out.min_x.push_back(c.min_x);
                out.min_y.push_back(c.min_y);
                out.max_x.push_back(c.max_x);
                out.max_y.push_back(c.max_y);
            }
            const auto& counts = levels[std::size_t(z)].classes;
            out.class_counts.insert(out.class_counts.end(), counts.begin(), counts.end());
        }
        // Level z is [level_first[z], level_first[z + 1]); zooms past the deepest repeat the total
        // and so are empty.
        out.level_first[std::size_t(z) + 1] = std::uint32_t(out.keys.size());
    }
    return out;
}

// Values are copied as they lie in memory, so a reader must share the byte order and find each
// column from the counts in the head.
QByteArray coarse_pyramid_bytes(const CoarsePyramid& p, const double extent[4])
{
    QByteArray out;
    const std::uint32_t head[6] = {std::uint32_t(PointPyramid::LEVELS), std::uint32_t(p.deepest),
                                   std::uint32_t(p.class_count), std::uint32_t(p.cell_count()),
                                   std::uint32_t(p.point_count), 0};
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out.append(reinterpret_cast<const char*>(extent), 4 * sizeof(double));
    std::vector<std::uint32_t> first = p.level_first;
    first.resize(PointPyramid::LEVELS + 1, first.empty() ? 0 : first.back());
    append(out, first);
    // Brings the 8-byte keys that follow to a multiple of 8 from the start.
    if (out.size() % 8)
        out.append(8 - out.size() % 8, '\0');
    // A double holds whole numbers exactly up to 2^53, so larger keys could be rounded here.
    append(out, std::vector<double>(p.keys.begin(), p.keys.end()));
    for (const auto* column :
         {&p.count, &p.mean_x, &p.mean_y, &p.min_x, &p.min_y, &p.max_x, &p.max_y, &p.class_counts})
        append(out, *column);
    return out;
}

}  // namespace skevlin
