// The coverage layer as the map page draws it: the cells of coverage_cells with a colour code
// each, as JSON data, and the legend of those colours.
#pragma once

#include "skevlin/coverage_cells.h"
#include "skevlin/point_colours.h"

#include <QByteArray>

#include <optional>
#include <utility>
#include <vector>

namespace skevlin {

struct CoverageLayer {
    // {"zoom":z,"left":x,"top":y,"cell":px,"columns":n,"cells":base64 of uint32 LE cell numbers,
    //  "codes":base64 of one byte per cell,"palette":["#rrggbb",...]}
    QByteArray payload;
    std::vector<LegendEntry> legend;
};

// The zoom of a map view `width_px` screen pixels wide showing `west` to `east`: the page's
// zooms are whole numbers, so the nearest one; nothing for an empty or unreadable view.
std::optional<double> view_zoom(int width_px, double west, double east);

// Sightings in doubling steps (1, 2-3, 4-7, ... 128 or more); the strongest signal in the
// steps of the signal colouring over `range`.
CoverageLayer coverage_layer(const CoverageCells& cells, CoverageMeasure measure, double zoom,
                             std::optional<std::pair<float, float>> range);

}  // namespace skevlin
