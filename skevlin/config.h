// The persistent configuration: defaults, loading, saving and typed readers.
#pragma once

#include "skevlin/column_aliases.h"
#include "skevlin/config_paths.h"
#include "skevlin/credential_store_base.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace skevlin {

// Ordered key -> JSON value map; keeps key order, unknown keys and nulls through load and save.
using AppConfig = nlohmann::ordered_json;

inline const QString OSM_TILE_TEMPLATE =
    QStringLiteral("https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png");
inline const QString OSM_ATTRIBUTION = QStringLiteral("&copy; OpenStreetMap contributors");

AppConfig default_config();
// A file nested deeper than this is refused as invalid; real settings use two levels.
constexpr int MAX_CONFIG_DEPTH = 64;

AppConfig load_config();   // lets ConfigDirError through

// What a save does with an empty tile_api_key. An empty key in memory may only mean that the
// credential store could not be read, so the stored entry stays unless the user cleared the key.
enum class EmptyApiKey { keep_entry, remove_entry };
void save_config(const AppConfig& config, EmptyApiKey empty_key = EmptyApiKey::keep_entry);   // never throws

// The exact on-disk text of a configuration map.
QByteArray config_to_json_text(const AppConfig& config);

// Typed readers over AppConfig values (absent or wrong-typed values yield the fallback).
QString config_text(const AppConfig& config, const char* key, const QString& fallback = {});
bool config_is_null_or_absent(const AppConfig& config, const char* key);
int config_int(const AppConfig& config, const char* key, int fallback);
QStringList config_text_list(const AppConfig& config, const char* key);
inline std::string to_std(const QString& s) { return s.toStdString(); }
inline QString from_std(const std::string& s) { return QString::fromStdString(s); }

}  // namespace skevlin
