// Writing a DeviceTable, or the rows of a selection, to a file in the format its name asks for.
#pragma once

#include "skevlin/selection.h"
#include "skevlin/vector_export.h"

namespace skevlin {

// A name ending in ".kml", ".kmz", ".geojson"/".json", ".gpx" or ".gpkg" is written in that
// format (vector_export.h); any other name as CSV, exactly as export_table_csv writes it (CSV
// ignores `progress`; only KML and KMZ have styles to follow `colours`). Atomic either way: on
// failure no partial file remains.
bool export_table(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                  QString* error, const ExportProgress& progress = {},
                  PlacemarkColours colours = PlacemarkColours::type);

// The same for the selection's rows, in its order, with the columns of its table. The rows are
// copied out only when the selection is filtered; without a table nothing but the header is
// written.
bool export_table(const Selection& selection, const ColumnMap& column_map, const QString& path,
                  QString* error, const ExportProgress& progress = {},
                  PlacemarkColours colours = PlacemarkColours::type);

}  // namespace skevlin
