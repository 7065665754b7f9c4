// The MapInitConfig object handed to the map page, a JSON text in the payloads' format (see
// map_payload.h).
#pragma once

#include "skevlin/config.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

namespace skevlin {

// The tiles of an offline map file as the page is to ask for them: by z/x/y, or for a PMTiles
// archive, which the page reads itself, by byte ranges.
struct OfflineTileLayer {
    QString url_template;   // {z}/{x}/{y} in the program's private tile scheme; empty for an archive
    QString archive_url;    // for an archive: <archive_url>/<offset>/<length> gives those bytes
    bool vector_tiles = false;   // the archive's tiles are vector tiles, not images
    QString attribution;    // from the file, not yet reduced
    int min_zoom = 0;
    int max_zoom = 19;
    std::optional<std::array<double, 4>> bounds;   // south, west, north, east
};

// The MapInitConfig object built from `config` as it is now: "tileUrlTemplate" (API key put in),
// "tileAttribution" (reduced by safe_attribution_html()), "inViewCap", "theme", and "types":
// the device types the page tells apart, each {"name", "color"}, in the order of their type
// codes (FILTER_TYPES), then "OTHER", which stands for every other type. With `offline`,
// "offlineTiles" is {"urlTemplate", "attribution" (reduced like the other), "minZoom",
// "maxZoom", "bounds" ([south, west, north, east] or null)}, and for an archive also "archive":
// {"url", "tiles": "vector" or "raster"}; without, there is no such member.
QByteArray map_init_config_payload(const AppConfig& config, const OfflineTileLayer* offline = nullptr);

}  // namespace skevlin
