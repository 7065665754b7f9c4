/*
 * Loads, saves and reads the settings, which are kept as one JSON object. Loading lays the file's
 * values over the defaults and then the API key from the credential store over both; a file that
 * cannot be used leaves the defaults and a warning. Saving goes the other way: the key goes to the
 * store, and the file is written with an empty text in its place. The config_* readers check the
 * type of a value at each use, because loading accepts whatever types the file holds.
 */
#include "skevlin/config.h"

#include "skevlin/json_text.h"
#include "skevlin/save_file.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <mutex>
#include <string_view>

namespace skevlin {

Q_LOGGING_CATEGORY(lcConfig, "skevlin.config")

namespace {

// UTF-8 to QString keeping a leading U+FEFF (QString::fromStdString would drop it).
QString utf8_text(const std::string& utf8)
{
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decode(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
}


// Writes one value and calls itself for nested ones. `indent` is the column of the line the value
// starts on: its members go two further in, and its closing bracket returns to `indent`. The
// caller has already written the padding and any key. For a list under a top-level key `indent` is
// 2, so the items start after 4 spaces and the "]" after 2.
void append_value(QByteArray& out, const AppConfig& value, int indent)
{
    const QByteArray pad(indent + 2, ' ');
    if (value.is_string()) {
        append_json_string(out, value.get<std::string>(), JsonDelete::escaped);
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            out += pad;
            append_value(out, value[i], indent + 2);
            if (i + 1 < value.size())
                out += ',';
            out += '\n';
        }
        out += QByteArray(indent, ' ') + "]";
    } else if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [key, member] : value.items()) {
            out += pad;
            append_json_string(out, key, JsonDelete::escaped);
            out += ": ";
            append_value(out, member, indent + 2);
            if (++i < value.size())
                out += ',';
            out += '\n';
        }
        out += QByteArray(indent, ' ') + "}";
    } else {
        out += QByteArray::fromStdString(value.dump());   // numbers, booleans, null
    }
}

}  // namespace

// The base that load_config() lays the file over, so a key missing from the file has its value
// from here.
AppConfig default_config()
{
    AppConfig config = AppConfig::object();
    config["tile_storage_path"] = TILE_CACHE_DIR().toStdString();
    config["cache_size_mb"] = 500;
    config["default_zoom"] = 12;
    config["theme"] = "dark";
    config["performance_mode"] = false;
    config["tile_provider"] = "OpenStreetMap";
    config["tile_api_key"] = "";
    config["tile_url_template"] = OSM_TILE_TEMPLATE.toStdString();
    config["tile_attribution"] = OSM_ATTRIBUTION.toStdString();
    config["recent_files"] = AppConfig::array();
    config["in_view_cap"] = 2000;
    config["position_estimate"] = "strongest";
    config["offline_map_file"] = "";
    return config;
}

// Where byte `offset` (0-based) of the file lies, as "line L, column C" counted from 1 (columns
// in bytes).
static QString place_of(const QByteArray& bytes, qsizetype offset)
{
    // The parser may report a position just past the last byte when the input ends too early; the
    // clamp keeps it within the file.
    offset = std::clamp<qsizetype>(offset, 0, bytes.size());
    const auto begin = bytes.cbegin(), at = begin + offset;
    const auto line = std::count(begin, at, '\n') + 1;
    const auto line_start = std::find(std::make_reverse_iterator(at), bytes.crend(), '\n').base();
    return QStringLiteral("line %1, column %2").arg(line).arg(at - line_start + 1);
}

// Finds the first bracket that opens a level deeper than MAX_CONFIG_DEPTH, outside strings;
// -1 when there is none. The copying, comparing and writing of a map all recurse, so a file
// past the bound is refused before it is parsed.
static qsizetype too_deep_at(const QByteArray& bytes)
{
    int depth = 0;
    bool in_string = false;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (in_string) {
            // Steps over the escaped character, so that \" does not end the string and brackets
            // after it are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // MAX_CONFIG_DEPTH levels are still allowed; the bracket that opens one more is
            // reported.
            if (++depth > MAX_CONFIG_DEPTH)
                return i;
        } else if ((c == '}' || c == ']') && depth > 0) {
            // A stray closing bracket never takes the depth below zero, which would let later
            // nesting go past the bound. The parser reports it as a syntax error.
            --depth;
        }
    }
    return -1;
}

// The kind of a JSON syntax error, from the reader's own wording but never quoting it: its
// message goes on with the text it was reading, which may be a secret.
static QString error_kind(const std::string& message)
{
    // Without that marker find() gives npos, and the whole message is searched.
    const std::string_view own = std::string_view(message).substr(0, message.find("; last read"));
    // The first match wins, so the order matters: "unexpected end of input" also contains
    // "unexpected", which therefore has to come last.
    static const std::pair<const char*, const char*> kinds[] = {
        {"missing closing quote", "unterminated string"},
        {"ill-formed UTF-8", "invalid UTF-8 in a string"},
        {"control character", "unescaped control character in a string"},
        {"\\u'", "invalid \\u escape"},
        {"surrogate", "invalid \\u escape"},
        {"after backslash", "invalid escape"},
        {"invalid number", "invalid number"},
        {"number overflow", "number out of range"},
        {"invalid literal", "invalid literal"},
        {"end of input", "unexpected end of input"},
        {"unexpected", "unexpected token"},
    };
    for (const auto& [needle, kind] : kinds)
        if (own.find(needle) != std::string_view::npos)
            return QString::fromLatin1(kind);
    return QStringLiteral("invalid JSON");
}

// Success is told by *error staying empty, not by the value returned, so each failing path has to
// fill it.
static AppConfig parse_config_file(QString* error)
{
    QFile file(CONFIG_FILE());
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return {};
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got before a failure, which could look like a damaged file; this
    // check reports the read error instead.
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return {};
    }
    // The JSON reader would skip a byte-order mark silently; the file format has none.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        *error = QStringLiteral("unexpected UTF-8 byte-order mark at the start of the file");
        return {};
    }
    if (const qsizetype deep = too_deep_at(bytes); deep >= 0) {
        *error = QStringLiteral("nested deeper than %1 levels at %2")
                     .arg(MAX_CONFIG_DEPTH)
                     .arg(place_of(bytes, deep));
        return {};
    }
    try {
        AppConfig parsed = AppConfig::parse(bytes.begin(), bytes.end());
        if (!parsed.is_object()) {
            *error = QStringLiteral("top level is not a JSON object");
            return {};
        }
        return parsed;
    } catch (const AppConfig::parse_error& e) {
        // e.byte counts the bytes read, the offending one included.
        *error = error_kind(e.what()) + " at " + place_of(bytes, qsizetype(e.byte) - 1);
        return {};
    } catch (const std::exception& e) {
        *error = error_kind(e.what());
        return {};
    }
}

// Takes the key from the credential store, whatever became of the file: a key that only the
// store holds must survive a missing or broken file and the save that follows.
static void take_stored_api_key(AppConfig& config)
{
    // A key from the store replaces the one from the file. When the store has none and reports no
    // error, the file's or default value stays, with no warning.
    auto store = credential_store();
    if (!store)
        return;
    QString store_error;
    const std::optional<QString> key = store->read_api_key(&store_error);
    if (key)
        config["tile_api_key"] = key->toStdString();
    else if (!store_error.isEmpty())
        qCWarning(lcConfig).noquote()
            << "Could not read the API key from the credential store:" << store_error;
}

AppConfig load_config()
{
    AppConfig config = default_config();
    // A ConfigDirError from here goes on to the caller, unlike in save_config(), which turns it
    // into a warning.
    _ensure_dirs();
    if (QFile::exists(CONFIG_FILE())) {
        QString error;
        const AppConfig parsed = parse_config_file(&error);
        if (error.isEmpty()) {
            // Values are replaced whole, not merged, and keys without a default are kept, so they
            // are still there at the next save.
            for (const auto& [key, value] : parsed.items())
                config[key] = value;
        } else {
            qCWarning(lcConfig).noquote() << "Could not load config:" << error;
        }
    }
    take_stored_api_key(config);
    return config;
}

// Writes the top level itself and leaves the values to append_value(). {"a": 1} becomes three
// lines with the member two spaces in and no newline at the end.
QByteArray config_to_json_text(const AppConfig& config)
{
    QByteArray out = "{";
    std::size_t i = 0;
    for (const auto& [key, value] : config.items()) {
        out += "\n  ";
        append_json_string(out, key, JsonDelete::escaped);
        out += ": ";
        append_value(out, value, 2);
        if (++i < config.size())
            out += ',';
    }
    out += "\n}";
    return out;
}

// Puts the key into the credential store. An empty key removes the entry only when asked:
// in memory it may just mean that the store could not be read.
static void store_api_key(const AppConfig& config, EmptyApiKey empty_key)
{
    // The key must be present, since reading an absent one from a const object is not allowed;
    // save_config() checks for it first. A value that is not a string counts as empty.
    const AppConfig& key = config["tile_api_key"];
    const QString key_text = key.is_string() ? QString::fromStdString(key.get<std::string>())
                                             : QString();
    if (key_text.isEmpty() && empty_key == EmptyApiKey::keep_entry)
        return;
    // Set beforehand so that the warning has a reason to give when there is no store to ask.
    QString store_error = QStringLiteral("no credential store is available");
    auto store = credential_store();
    if (!store || !store->write_api_key(key_text, &store_error)) {
        if (!key_text.isEmpty())
            qCWarning(lcConfig).noquote()
                << "Could not store the API key in the credential store (" + store_error +
                       "); it is kept for this session only";
        else
            qCWarning(lcConfig).noquote()
                << "Could not remove the API key from the credential store:" << store_error;
    }
}

// Failures are only logged, so the caller is not told of them. The caller's config keeps its key;
// just the copy for the file is changed.
void save_config(const AppConfig& config, EmptyApiKey empty_key)
{
    try {
        _ensure_dirs();
    } catch (const ConfigDirError& e) {
        qCWarning(lcConfig).noquote() << "Could not save config:" << e.what();
        return;
    }

    AppConfig on_disk = config;
    if (on_disk.is_object() && on_disk.contains("tile_api_key")) {
        store_api_key(config, empty_key);
        // Blanked even when the store refused the key, so the key does not reach the file; that is
        // why the warning speaks of this session only.
        on_disk["tile_api_key"] = "";
    }

    QSaveFile file(CONFIG_FILE());
    if (!open_save_file(file)) {
        qCWarning(lcConfig).noquote() << "Could not save config:" << file.errorString();
        return;
    }
    // The result needs no check here: QSaveFile remembers a failed write, and commit() then
    // returns false and leaves the old file in place.
    file.write(config_to_json_text(on_disk));
    if (!file.commit())
        qCWarning(lcConfig).noquote() << "Could not save config:" << file.errorString();
}

// A value of another type counts as absent; a number is not turned into text. An empty string is a
// value and is returned as such.
QString config_text(const AppConfig& config, const char* key, const QString& fallback)
{
    if (!config.is_object() || !config.contains(key) || !config[key].is_string())
        return fallback;
    return utf8_text(config[key].get<std::string>());
}

// Lets a caller tell a missing or null setting from one of the wrong type, for which config_text()
// gives the fallback alike.
bool config_is_null_or_absent(const AppConfig& config, const char* key)
{
    return !config.is_object() || !config.contains(key) || config[key].is_null();
}

int config_int(const AppConfig& config, const char* key, int fallback)
{
    if (!config.is_object() || !config.contains(key))
        return fallback;
    // The unsigned test has to come first, because is_number_integer() is true for unsigned values
    // too, and one above the int64 range would wrap. 3000000000 gives INT_MAX.
    const AppConfig& v = config[key];
    // Out-of-range numbers saturate rather than wrap.
    if (v.is_number_unsigned())
        return int(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT_MAX));
    if (v.is_number_integer())
        return int(std::clamp<std::int64_t>(v.get<std::int64_t>(), INT_MIN, INT_MAX));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The fraction is cut off, so 12.9 gives 12. NaN is sorted out first, as it cannot be
        // clamped or converted to int.
        return std::isnan(d) ? fallback : int(std::clamp<double>(d, INT_MIN, INT_MAX));
    }
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        bool ok = false;
        // " 12 " gives 12, but "12.5" gives the fallback. So does text beyond the int range, which
        // does not saturate as numbers do.
        const int parsed = QString::fromStdString(v.get<std::string>()).trimmed().toInt(&ok);
        return ok ? parsed : fallback;
    }
    return fallback;
}

// Items that are not strings are left out; the others keep their order and any duplicates.
QStringList config_text_list(const AppConfig& config, const char* key)
{
    QStringList list;
    if (!config.is_object() || !config.contains(key) || !config[key].is_array())
        return list;
    for (const auto& item : config[key])
        if (item.is_string())
            list << utf8_text(item.get<std::string>());
    return list;
}

}  // namespace skevlin
