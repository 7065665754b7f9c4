// Writing a DeviceTable to a file in the format its name asks for.
#pragma once

#include "skevlin/vector_export.h"

namespace skevlin {

// A name ending in ".kml", ".kmz", ".geojson"/".json", ".gpx" or ".gpkg" is written in that
// format (vector_export.h); any other name as CSV, exactly as export_table_csv writes it (CSV
// ignores `progress`). Atomic either way: on failure no partial file remains.
bool export_table(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                  QString* error, const ExportProgress& progress = {});

}  // namespace skevlin
