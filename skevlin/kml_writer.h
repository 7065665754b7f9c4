// Writing a DeviceTable as a KML document for Google Earth and other globe viewers.
#pragma once

#include "skevlin/device_table.h"

#include <QIODevice>

#include <cstddef>
#include <functional>

namespace skevlin {

// Writes a KML 2.2 document to `out`: a shared style per device type in the type's colour, a
// folder per device type present (rows of other types in "OTHER"), and per row a placemark
// named by its SSID (its MAC when the SSID is blank) with every column as extended data and a
// point at its lat/lon. Every outside text goes through the XML writer as text;
// characters XML cannot carry become U+FFFD. `keep_going` is called every few thousand rows
// with the rows written so far; false stops. False when stopped or the device failed.
bool write_kml(const DeviceTable& table, const ColumnMap& column_map, QIODevice& out,
               const std::function<bool(std::size_t done)>& keep_going);

}  // namespace skevlin
