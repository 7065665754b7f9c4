// Coverage of the map view: per screen cell of the current zoom, how many sightings fell in it or
// the strongest signal seen there. Only cells with sightings are listed, so a drawing of them
// never fills in places nobody drove.
#pragma once

#include "skevlin/derived_columns.h"
#include "skevlin/device_filter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skevlin {

enum class CoverageMeasure : std::uint8_t { sightings, strongest_signal };

// The map view: its zoom (Web Mercator, 256-pixel tiles; fractions allowed), its bounds as the
// map reports them (west and east may run past ±180 when the map has been panned round the
// world) and the side of a cell in screen pixels.
struct CoverageView {
    double zoom = 0;
    GeoBox bounds;
    int cell_pixels = 8;
};

// A grid of cells anchored to the world, so panning moves the cells with the map instead of
// cutting them anew: cell (column, row) covers world pixels [left + column * cell_pixels, ...)
// across and [top + row * cell_pixels, ...) down at the view's zoom.
struct CoverageCells {
    int columns = 0;
    int rows = 0;
    double left = 0;   // world pixels at the zoom
    double top = 0;
    int cell_pixels = 0;
    std::vector<std::uint32_t> cells;   // row * columns + column, ascending
    std::vector<float> values;          // per cell: sightings, or the strongest RSSI in dBm
};

// Above this many cells in the view (a cell of one pixel on a very large view) the grid is
// refused and the result is empty.
inline constexpr std::size_t MAX_COVERAGE_CELLS = std::size_t(1) << 24;

// Over the rows at the active positions (every row when `active` is null). For the strongest
// signal, rows without an RSSI count for nothing: a cell whose sightings all lack one is absent.
CoverageCells coverage_cells(const DeviceTable& table, const DerivedColumns& derived,
                             const std::vector<std::size_t>* active, const CoverageView& view,
                             CoverageMeasure measure);

// World pixels at `zoom` of a point (x from the antimeridian eastwards, y from the north edge).
double mercator_x(double lon, double zoom);
double mercator_y(double lat, double zoom);

}  // namespace skevlin
