// The MapInitConfig object handed to the map page, a JSON text in the payloads' format (see
// map_payload.h).
#pragma once

#include "skevlin/config.h"

#include <QByteArray>

namespace skevlin {

// The MapInitConfig object built from `config` as it is now: "tileUrlTemplate" (API key put in),
// "tileAttribution" (reduced by safe_attribution_html()), "inViewCap", "theme", and "types":
// the device types the page tells apart, each {"name", "color"}, in the order of their type
// codes (FILTER_TYPES), then "OTHER", which stands for every other type.
QByteArray map_init_config_payload(const AppConfig& config);

}  // namespace skevlin
