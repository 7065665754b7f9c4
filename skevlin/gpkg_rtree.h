// The spatial index of a GeoPackage point layer, packed in one pass instead of inserted point by
// point: SQLite's R*Tree takes about 8 s of CPU to insert a million points one at a time, more
// than the rest of the export together.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace skevlin {

struct IndexedPoint {
    std::int64_t id;   // the feature's row id
    double x, y;
};

// Adds the GeoPackage R-tree index extension (table rtree_<table>_<column>, its triggers and its
// gpkg_extensions row) to the layer `table` of the GeoPackage at `path`, which has none yet,
// holding `points`. `table` and `column` are the caller's own names, never outside text. The tree is packed bottom-up (sort-tile-recursive) and written straight into
// the R*Tree's node, rowid and parent tables, as SQLite's own module lays them out. False, with
// the reason in *error, when the file cannot be changed.
bool add_gpkg_point_index(const QString& path, const char* table, const char* column,
                          std::vector<IndexedPoint> points, QString* error);

}  // namespace skevlin
