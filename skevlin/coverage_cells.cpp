#include "skevlin/coverage_cells.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

    // The cell of a point, or -1 outside the grid. A point is tried once more a world to the
    // east or west, for views that run past the antimeridian.
    long long cell_of(double x, double y) const
    {
        if (y < top)
            return -1;
        const double row = std::floor((y - top) / cell);
        if (row >= rows)
            return -1;
        double column = std::floor((x - left) / cell);
        if (column < 0)
            column = std::floor((x + world - left) / cell);
        else if (column >= columns)
            column = std::floor((x - world - left) / cell);
        if (column < 0 || column >= columns)
            return -1;
        return (long long)row * columns + (long long)column;
    }
};

// The latitude at world pixel row y.
double latitude_at(double y, double world)
{
    return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / world))) * 180.0 /
           std::numbers::pi;
}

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

    // Rows north or south of the grid are passed over before any logarithm is taken.
    const double north = latitude_at(grid->top, grid->world);
    const double south = latitude_at(grid->top + grid->rows * grid->cell, grid->world);
    const bool by_signal = measure == CoverageMeasure::strongest_signal;
    const std::size_t size = std::size_t(grid->columns) * std::size_t(grid->rows);
    std::vector<std::uint32_t> count(by_signal ? 0 : size, 0);
    std::vector<float> strongest(by_signal ? size : 0, -INFINITY);
    const std::size_t n = active ? active->size() : table.row_count();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = active_row(active, k);
        const double lat = table.lat(i);
        if (!(lat >= south && lat <= north))
            continue;
        const float signal = by_signal ? derived.signal[i] : 0.0f;
        if (by_signal && std::isnan(signal))
            continue;
        const long long cell = grid->cell_of(mercator_x(table.lon(i), view.zoom),
                                             mercator_y(lat, view.zoom));
        if (cell < 0)
            continue;
        if (by_signal)
            strongest[std::size_t(cell)] = std::max(strongest[std::size_t(cell)], signal);
        else
            ++count[std::size_t(cell)];
    }
    for (std::size_t c = 0; c < size; ++c) {
        if (by_signal ? strongest[c] > -INFINITY : count[c] > 0) {
            out.cells.push_back(std::uint32_t(c));
            out.values.push_back(by_signal ? strongest[c] : float(count[c]));
        }
    }
    return out;
}

}  // namespace skevlin
