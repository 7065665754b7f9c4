// Writing a DeviceTable in the formats of mapping programs (KML, KMZ, GeoJSON, GPX, GeoPackage),
// one point per row: KML through kml_writer.h, GeoJSON through geojson_writer.h, GeoPackage
// through gpkg_writer.h, GPX through GDAL/OGR. (GDAL's libkml writer puts text holding "]]>"
// unescaped into one CDATA section, so an SSID could end it and add markup of its own; its
// plain KML writer has no point styles.)
#pragma once

#include "skevlin/device_table.h"
#include "skevlin/kml_writer.h"   // PlacemarkColours

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

namespace skevlin {

enum class VectorFormat { kml, kmz, geojson, gpx, gpkg };

// The format a file name asks for by its extension (any letter case): ".kml", ".kmz",
// ".geojson" or ".json", ".gpx", ".gpkg". Nothing for any other name, which is written as CSV.
std::optional<VectorFormat> vector_format_for(const QString& path);

// Called now and then with the rows written so far and the rows in all; false abandons the
// export (then no file is left and the error is export_cancelled_message()).
using ExportProgress = std::function<bool(std::size_t done, std::size_t total)>;

// Writes every row of `table` as a point at its lat/lon (no geometry when either is missing or
// not finite), every column as an attribute named by its ColumnMap text (else its canonical
// key), numbers as numbers, text as given. KML/KMZ: one folder per device type with a shared
// style in the type's colour (or, by `colours`, one per security class), each placemark named by
// its SSID, or its MAC when that is blank; the other formats have no styles.
// GPX: waypoints named the same way, the columns as extensions, then the table's track (when it
// has one) as a track. GeoPackage: one point layer.
// The file is written under a temporary name beside `path` and renamed over it at the end: on
// failure or cancel nothing is left and an existing file is unchanged; false is returned and
// *error (when given) describes the failure.
bool export_table_vector(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                         VectorFormat format, QString* error, const ExportProgress& progress = {},
                         PlacemarkColours colours = PlacemarkColours::type);

// The text of the error a cancelled export reports.
QString export_cancelled_message();

}  // namespace skevlin
