// The spatial index of a GeoPackage point layer, packed in one pass instead of inserted point by
// point: SQLite's R*Tree takes about 8 s of CPU to insert a million points one at a time, more
// than the rest of the export together.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

namespace skevlin {

struct IndexedPoint {
    std::int64_t id;   // the feature's row id
    double x, y;
};

// Adds the GeoPackage R-tree index extension (table rtree_<table>_<column>, its triggers and its
// gpkg_extensions row) to the layer `table` of the GeoPackage open in `db`, which has none yet,
// holding `points`; inside the caller's transaction, if any. `table` and `column` are the
// caller's own names, never outside text. The tree is packed bottom-up (sort-tile-recursive) and
// written straight into the R*Tree's node, rowid and parent tables, as SQLite's own module lays
// them out. False when the file cannot be changed (sqlite3_errmsg says why).
bool add_gpkg_point_index(sqlite3* db, const char* table, const char* column, std::vector<IndexedPoint> points);

}  // namespace skevlin
