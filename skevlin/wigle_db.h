// Reading the WiGLE app's backup database (SQLite: network, location and route tables) into
// the same table a WiGLE CSV export gives.
#pragma once

#include "skevlin/csv_loader.h"
#include "skevlin/sqlite_file.h"

#include <QString>

#include <functional>

namespace skevlin {

// One sighting per `location` row, joined with its `network` row, under the column names of a
// WiGLE CSV export (MAC, SSID, AuthMode, FirstSeen, Channel, RSSI, CurrentLatitude,
// CurrentLongitude, AltitudeMeters, AccuracyMeters, Type), then read as such a CSV is.
// The database is opened read-only and immutable: it, and any journal beside it, is never
// written, replayed or locked. Columns are taken as they are present, whatever the schema
// version says. The `route` table, when present, becomes the table's track (DeviceTable::track)
// with the points that have a position and a time.
LoadResult load_wigle_db(const QString& path, const std::function<bool()>& is_cancelled);

}  // namespace skevlin
