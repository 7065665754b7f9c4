// Writing a DeviceTable as a GeoJSON FeatureCollection, straight to text: GDAL's GeoJSON
// writer took four times the whole budget for a million rows.
#pragma once

#include "skevlin/device_table.h"

#include <QIODevice>

#include <cstddef>
#include <functional>

namespace skevlin {

// Writes one Feature per row: a Point at its lon/lat (a null geometry when either is missing or
// not finite) and every column as a property named by its ColumnMap text (else its canonical
// key; a name met before in another letter case gets "_2", "_3", ...). Numbers are JSON
// numbers (null when not finite), missing cells null, text a JSON string, with bytes that are
// not UTF-8 as U+FFFD. `keep_going` is called every few thousand rows with the rows written so
// far; false stops. False when stopped or the device failed.
bool write_geojson(const DeviceTable& table, const ColumnMap& column_map, QIODevice& out,
                   const std::function<bool(std::size_t done)>& keep_going);

}  // namespace skevlin
