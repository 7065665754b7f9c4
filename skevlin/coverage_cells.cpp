#include "skevlin/coverage_cells.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

namespace skevlin {

namespace {

// Web Mercator stops short of the poles.
constexpr double MAX_LATITUDE = 85.0511287798066;

double world_pixels(double zoom)
{
    return 256.0 * std::exp2(zoom);
}

struct Grid {
    double left, top, world;
    double cell;
    int columns, rows;

    // The cell of a point in row `row`, or -1 outside the grid. A point is tried once more a
    // world to the east or west, for views that run past the antimeridian.
    long long cell_of(double x, long long row) const
    {
        double column = std::floor((x - left) / cell);
        if (column < 0)
            column = std::floor((x + world - left) / cell);
        else if (column >= columns)
            column = std::floor((x - world - left) / cell);
        if (column < 0 || column >= columns)
            return -1;
        return row * columns + (long long)column;
    }
};

// The latitude at world pixel row y.
double latitude_at(double y, double world)
{
    return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / world))) * 180.0 /
           std::numbers::pi;
}

// Which grid row a latitude falls in, without a logarithm per sighting: the latitudes of the
// rows' edges (north to south), and a table of even latitude steps giving the row at the north
// of each step, from which a few comparisons find the row. A point on an edge belongs to the
// row south of it, as its pixel does.
class RowFinder {
public:
    explicit RowFinder(const Grid& grid) : _rows(grid.rows)
    {
        _edges.resize(std::size_t(grid.rows) + 1);
        for (int r = 0; r <= grid.rows; ++r)
            _edges[std::size_t(r)] = latitude_at(grid.top + r * grid.cell, grid.world);
        _north = _edges.front();
        _south = _edges.back();
        const std::size_t steps = 4 * std::size_t(grid.rows) + 16;
        _scale = double(steps) / std::max(_north - _south, 1e-12);
        _start.resize(steps + 1);
        long long row = 0;
        for (std::size_t s = 0; s <= steps; ++s) {
            const double lat = _north - double(s) / _scale;
            while (row + 1 < _rows && lat <= _edges[std::size_t(row + 1)])
                ++row;
            _start[s] = row;
        }
    }

    // -1 outside the grid.
    long long row_of(double lat) const
    {
        if (!(lat <= _north && lat > _south))
            return -1;
        const auto step = std::size_t((_north - lat) * _scale);
        long long row = _start[std::min(step, _start.size() - 1)];
        while (row > 0 && lat > _edges[std::size_t(row)])
            --row;
        while (row + 1 < _rows && lat <= _edges[std::size_t(row + 1)])
            ++row;
        return row;
    }

private:
    long long _rows;
    std::vector<double> _edges;
    double _north = 0, _south = 0, _scale = 1;
    std::vector<long long> _start;
};

// Sightings or the strongest signal per cell.
struct Tally {
    std::vector<std::uint32_t> count;
    std::vector<float> strongest;

    Tally(std::size_t size, bool by_signal)
        : count(by_signal ? 0 : size, 0), strongest(by_signal ? size : 0, -INFINITY)
    {
    }
    // For the strongest signal a sighting without one (NaN) changes nothing.
    void add(std::size_t cell, float signal)
    {
        if (strongest.empty())
            ++count[cell];
        else if (signal > strongest[cell])
            strongest[cell] = signal;
    }
    void merge(const Tally& other)
    {
        for (std::size_t c = 0; c < count.size(); ++c)
            count[c] += other.count[c];
        for (std::size_t c = 0; c < strongest.size(); ++c)
            strongest[c] = std::max(strongest[c], other.strongest[c]);
    }
};

std::optional<Grid> grid_of(const CoverageView& view)
{
    const GeoBox& b = view.bounds;
    if (view.cell_pixels < 1 || !std::isfinite(view.zoom) || view.zoom < 0 || view.zoom > 30 ||
        !(b.south <= b.north) || !(b.west <= b.east) || b.east - b.west > 720)
        return std::nullopt;
    Grid g;
    g.world = world_pixels(view.zoom);
    g.cell = view.cell_pixels;
    const double x0 = mercator_x(b.west, view.zoom);
    const double x1 = mercator_x(b.east, view.zoom);
    const double y0 = mercator_y(b.north, view.zoom);
    const double y1 = mercator_y(b.south, view.zoom);
    g.left = std::floor(x0 / g.cell) * g.cell;
    g.top = std::floor(y0 / g.cell) * g.cell;
    const double columns = std::ceil((x1 - g.left) / g.cell);
    const double rows = std::ceil((y1 - g.top) / g.cell);
    if (columns * rows > double(MAX_COVERAGE_CELLS))
        return std::nullopt;
    g.columns = std::max(1, int(columns));
    g.rows = std::max(1, int(rows));
    return g;
}

}  // namespace

double mercator_x(double lon, double zoom)
{
    return (lon + 180.0) / 360.0 * world_pixels(zoom);
}

double mercator_y(double lat, double zoom)
{
    const double phi = std::clamp(lat, -MAX_LATITUDE, MAX_LATITUDE) * std::numbers::pi / 180.0;
    return (1.0 - std::log(std::tan(std::numbers::pi / 4 + phi / 2)) / std::numbers::pi) / 2.0 *
           world_pixels(zoom);
}

CoverageCells coverage_cells(const DeviceTable& table, const DerivedColumns& derived,
                             const std::vector<std::size_t>* active, const CoverageView& view,
                             CoverageMeasure measure)
{
    CoverageCells out;
    const std::optional<Grid> grid = grid_of(view);
    if (!grid)
        return out;
    out.columns = grid->columns;
    out.rows = grid->rows;
    out.left = grid->left;
    out.top = grid->top;
    out.cell_pixels = view.cell_pixels;

    const RowFinder rows(*grid);
    const bool by_signal = measure == CoverageMeasure::strongest_signal;
    const std::size_t size = std::size_t(grid->columns) * std::size_t(grid->rows);
    const std::size_t n = active ? active->size() : table.row_count();
    // Counted in two halves side by side when the rows are many and the grid small enough to
    // hold twice.
    const bool split = n >= (std::size_t(1) << 16) && size <= (std::size_t(1) << 22);
    Tally first(size, by_signal);
    Tally second(split ? size : 0, by_signal);
    auto tally = [&](std::size_t begin, std::size_t end, Tally& into) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = active_row(active, k);
            const long long row = rows.row_of(table.lat(i));
            if (row < 0)
                continue;
            const long long cell = grid->cell_of(mercator_x(table.lon(i), view.zoom), row);
            if (cell >= 0)
                into.add(std::size_t(cell), by_signal ? derived.signal[i] : 0.0f);
        }
    };
    if (split) {
        std::jthread worker([&] { tally(n / 2, n, second); });
        tally(0, n / 2, first);
        worker.join();
        first.merge(second);
    } else {
        tally(0, n, first);
    }
    const std::vector<std::uint32_t>& count = first.count;
    const std::vector<float>& strongest = first.strongest;
    for (std::size_t c = 0; c < size; ++c) {
        if (by_signal ? strongest[c] > -INFINITY : count[c] > 0) {
            out.cells.push_back(std::uint32_t(c));
            out.values.push_back(by_signal ? strongest[c] : float(count[c]));
        }
    }
    return out;
}

}  // namespace skevlin
