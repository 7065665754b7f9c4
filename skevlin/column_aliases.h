// Which header names supply which canonical key of a table: the alias tables and the detection.
#pragma once

#include "skevlin/device_table.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace skevlin {

// Column alias tables: normalised header names supplying each key, highest priority first.
inline const QStringList LAT_ALIASES = {"latitude", "lat", "currentlatitude", "current_latitude"};
inline const QStringList LON_ALIASES = {"longitude", "lon", "lng", "currentlongitude",
                                        "current_longitude"};
inline const QStringList BSSID_ALIASES = {"bssid", "mac", "ap_mac"};
inline const QStringList SSID_ALIASES = {"ssid", "network", "name"};
inline const QStringList CHANNEL_ALIASES = {"channel", "ch"};
inline const QStringList ENCRYPTION_ALIASES = {"encryption", "authmode", "auth", "capabilities"};
inline const QStringList SIGNAL_ALIASES = {"rssi", "signal", "strength"};
inline const QStringList FIRST_SEEN_ALIASES = {"firstseen", "first_seen"};
inline const QStringList LAST_SEEN_ALIASES = {"lastseen", "last_seen"};
inline const QStringList TYPE_ALIASES = {"type"};
inline const QStringList VENDOR_ALIASES = {"vendor", "manufacturer", "oui"};
// Optional canonical key name -> its alias table, in table column order.
inline const std::vector<std::pair<QString, QStringList>> OPTIONAL_ALIASES = {
    {"bssid", BSSID_ALIASES},           {"ssid", SSID_ALIASES},
    {"channel", CHANNEL_ALIASES},       {"encryption", ENCRYPTION_ALIASES},
    {"signal", SIGNAL_ALIASES},         {"first_seen", FIRST_SEEN_ALIASES},
    {"last_seen", LAST_SEEN_ALIASES},   {"type", TYPE_ALIASES},
    {"vendor", VENDOR_ALIASES},
};

// Header text -> the form matched against the alias tables (trimmed, lower case, "_" for blanks).
QString _normalize_column_name(const QString& name);

// Which file columns supply which canonical keys; nullopt without latitude or longitude.
std::optional<ColumnMap> detect_columns(const QStringList& header_names);

}  // namespace skevlin
