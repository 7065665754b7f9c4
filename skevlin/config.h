// Where the program keeps its files, the persistent configuration and the column alias tables.
#pragma once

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

inline const QString APP_NAME = QStringLiteral("Skevlin");
const QString& CONFIG_DIR();
const QString& DATA_DIR();
const QString& TILE_CACHE_DIR();
const QString& CONFIG_FILE();

inline const QString OSM_TILE_TEMPLATE =
    QStringLiteral("https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png");
inline const QString OSM_ATTRIBUTION = QStringLiteral("&copy; OpenStreetMap contributors");

struct ConfigDirError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

AppConfig default_config();
void _ensure_dirs();   // throws ConfigDirError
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

// The platform credential store that keeps the tile-service API key. The core library only
// knows this interface; the application installs the real backend at start-up.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored key; nullopt when there is no entry. On failure returns nullopt and sets error.
    virtual std::optional<QString> read_api_key(QString* error) = 0;
    // Stores the key; an empty key removes the entry. Returns false and sets error on failure.
    virtual bool write_api_key(const QString& key, QString* error) = 0;
};
void set_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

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

}  // namespace skevlin
