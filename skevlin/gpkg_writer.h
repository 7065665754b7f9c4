// Writing a DeviceTable as a GeoPackage point layer straight through SQLite: the rows go in with
// one prepared statement in one transaction, each point's geometry blob built here. Through
// GDAL's driver the same file took about twice the time, most of it in per-feature work.
#pragma once

#include "skevlin/device_table.h"

#include <QString>

#include <cstddef>
#include <functional>

namespace skevlin {

// Writes a new GeoPackage 1.2 at `path` (which must not exist yet: it is the caller's temporary
// file) holding the layer "devices" in WGS 84: the column "fid" numbering the rows from 1 in
// table order, the point "geom" (NULL when lat or lon is missing or not finite), then every
// column under its ColumnMap text (else its canonical key; a name taken already, in any letter
// case, gets "_2", "_3", ...), numbers as INTEGER or REAL (NULL when not finite), text as TEXT.
// The spatial index is packed at the end (gpkg_rtree.h). Written without a journal or syncs:
// the file is complete only when this returns true, and is renamed into place by the caller.
// `keep_going` is called every few thousand rows; false stops. False on failure or stop, with
// *error saying why (empty when stopped).
bool write_gpkg(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                const std::function<bool(std::size_t done)>& keep_going, QString* error);

}  // namespace skevlin
