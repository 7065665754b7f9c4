// Reading a Kismet log (the `.kismet` SQLite database) into the same table a WiGLE CSV export
// gives: one row per device, at its average position.
#pragma once

#include "skevlin/csv_loader.h"

#include <QString>

#include <functional>

namespace skevlin {

// Whether the SQLite file at `path` has Kismet's `KISMET` and `devices` tables.
bool is_kismet_log(const QString& path);

// One row per `devices` row that has a position, under the column names of a WiGLE CSV export
// (MAC, SSID, AuthMode, FirstSeen, Channel, RSSI, CurrentLatitude, CurrentLongitude, Type), with
// SSID, encryption and channel taken from the device's JSON record. Devices without a position
// are counted in LoadResult::without_position. Logs of database version 4 and later are read by
// the columns they have (version 4: positions as integers of 1/100,000 degree, the record as
// text); older ones are refused with a message naming their version.
// The database is opened read-only and immutable, as the WiGLE backup is.
LoadResult load_kismet_db(const QString& path, const std::function<bool()>& is_cancelled);

}  // namespace skevlin
