// Writing a DeviceTable as a KML document for Google Earth and other globe viewers.
#pragma once

#include "skevlin/device_table.h"

#include <QIODevice>

#include <cstddef>
#include <functional>

namespace skevlin {

// What the placemarks' styles follow: the device type, or the security class of Wi-Fi networks
// (others in the style of "Not Wi-Fi"), as the map's colourings do.
enum class PlacemarkColours { type, security };

// Writes a KML 2.2 document to `out`: a shared style per device type in the type's colour (and,
// colouring by security, one per security class, "security-open" ... "security-none", in the
// map's colours), a folder per device type present (rows of other types in "OTHER"), and per
// row a placemark named by its SSID (its MAC when the SSID is blank) with every column as
// extended data and a point at its lat/lon. Every outside text goes through the XML writer as
// text; characters XML cannot carry become U+FFFD. `keep_going` is called every few thousand
// rows with the rows written so far; false stops. False when stopped or the device failed.
bool write_kml(const DeviceTable& table, const ColumnMap& column_map, QIODevice& out,
               const std::function<bool(std::size_t done)>& keep_going,
               PlacemarkColours colours = PlacemarkColours::type);

}  // namespace skevlin
