#include "skevlin/wigle_db.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QUrl>

#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>

#include <sys/stat.h>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("WigleDb", text);
}

constexpr std::size_t CHECK_EVERY = 4096;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

LoadResult failed(const QString& message)
{
    LoadResult r;
    r.error = message;
    return r;
}

QString db_error(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// The columns a table has (empty when there is no such table).
std::set<std::string> columns_of(sqlite3* db, const char* table)
{
    std::set<std::string> names;
    sqlite3_stmt* raw = nullptr;
    // The table name is one of this file's own words, never outside text.
    const std::string sql = std::string("PRAGMA table_info(") + table + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        return names;
    Statement st(raw);
    while (sqlite3_step(st.get()) == SQLITE_ROW)
        if (const unsigned char* name = sqlite3_column_text(st.get(), 1))
            names.insert(reinterpret_cast<const char*>(name));
    return names;
}

// "t.column" when the table has it, else NULL.
std::string pick(const std::set<std::string>& present, const char* alias, const char* column)
{
    return present.count(column) ? std::string(alias) + "." + column : std::string("NULL");
}

void append_quoted(std::string& out, const unsigned char* text, int bytes)
{
    out += '"';
    for (int i = 0; i < bytes; ++i) {
        const char c = char(text[i]);
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

void append_number(std::string& out, sqlite3_stmt* st, int col)
{
    switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(st, col)); break;
    case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(st, col);
        if (std::isfinite(d))   // the app writes +Inf for positions it never had
            append_float_text(out, d);
        break;
    }
    default: break;   // NULL, or text where a number belongs: missing
    }
}

const char* type_name(std::string_view code)
{
    static constexpr std::pair<std::string_view, const char*> TYPES[] = {
        {"W", "WIFI"}, {"B", "BT"}, {"E", "BLE"}, {"L", "LTE"}, {"G", "GSM"},
        {"C", "CDMA"}, {"D", "WCDMA"}, {"N", "NR"},
    };
    for (const auto& [c, name] : TYPES)
        if (code == c)
            return name;
    return nullptr;
}

// Wi-Fi channel of a frequency in MHz; 0 when it is none (0, or a Bluetooth device class).
int wifi_channel(sqlite3_int64 mhz)
{
    if (mhz == 2484)
        return 14;
    if (mhz >= 2412 && mhz < 2484)
        return int((mhz - 2407) / 5);
    if (mhz >= 5000 && mhz < 5900)
        return int((mhz - 5000) / 5);
    if (mhz >= 5950 && mhz <= 7125)
        return int((mhz - 5950) / 5);
    return 0;
}

enum Col { MAC, SSID, AUTH, TIME, FREQUENCY, LEVEL, LAT, LON, ALTITUDE, ACCURACY, TYPE };

void append_row(std::string& csv, sqlite3_stmt* st)
{
    auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(st, col);
        if (t)
            append_quoted(csv, t, sqlite3_column_bytes(st, col));
    };
    text(MAC);
    csv += ',';
    text(SSID);
    csv += ',';
    text(AUTH);
    csv += ',';
    if (sqlite3_column_type(st, TIME) != SQLITE_NULL) {
        const sqlite3_int64 ms = sqlite3_column_int64(st, TIME);
        if (ms > 0)   // 0: the app had no time
            csv += QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
                       .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    }
    csv += ',';
    const unsigned char* type = sqlite3_column_text(st, TYPE);
    const std::string_view code = type ? std::string_view(reinterpret_cast<const char*>(type),
                                                          std::size_t(sqlite3_column_bytes(st, TYPE)))
                                       : std::string_view();
    if (code == "W" && sqlite3_column_type(st, FREQUENCY) == SQLITE_INTEGER)
        if (const int channel = wifi_channel(sqlite3_column_int64(st, FREQUENCY)))
            csv += std::to_string(channel);
    csv += ',';
    append_number(csv, st, LEVEL);
    csv += ',';
    append_number(csv, st, LAT);
    csv += ',';
    append_number(csv, st, LON);
    csv += ',';
    append_number(csv, st, ALTITUDE);
    csv += ',';
    append_number(csv, st, ACCURACY);
    csv += ',';
    if (const char* name = type_name(code))
        csv += name;
    else if (type)
        append_quoted(csv, type, sqlite3_column_bytes(st, TYPE));
    csv += '\n';
}

}  // namespace

bool is_sqlite_file(const QString& path)
{
    // Only a regular file is looked into: a pipe's first bytes would be gone for the reader.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    static const QByteArray MAGIC("SQLite format 3\0", 16);
    return file.read(16) == MAGIC;
}

LoadResult load_wigle_db(const QString& path, const std::function<bool()>& is_cancelled)
{
    // immutable: no lock, no journal read or replayed, nothing written beside the file.
    const QByteArray uri = "file:" + QUrl::toPercentEncoding(path, "/") + "?mode=ro&immutable=1";
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(uri.constData(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    Db db(raw);
    if (opened != SQLITE_OK)
        return failed(tr("Cannot open the database: %1").arg(raw ? db_error(raw) : tr("out of memory")));

    const std::set<std::string> location = columns_of(db.get(), "location");
    const std::set<std::string> network = columns_of(db.get(), "network");
    if (!location.count("bssid") || !location.count("lat") || !location.count("lon") || !network.count("bssid"))
        return failed(tr("This SQLite database is not a WiGLE backup: it has no network and location tables."));

    const std::string sql = "SELECT l.bssid, " + pick(network, "n", "ssid") + ", " +
                            pick(network, "n", "capabilities") + ", " + pick(location, "l", "time") + ", " +
                            pick(network, "n", "frequency") + ", " + pick(location, "l", "level") +
                            ", l.lat, l.lon, " + pick(location, "l", "altitude") + ", " +
                            pick(location, "l", "accuracy") + ", " + pick(network, "n", "type") +
                            " FROM location AS l LEFT JOIN network AS n ON n.bssid = l.bssid" +
                            (location.count("_id") ? " ORDER BY l._id" : "");
    sqlite3_stmt* st_raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st_raw, nullptr) != SQLITE_OK)
        return failed(tr("Cannot read the database: %1").arg(db_error(db.get())));
    Statement st(st_raw);

    std::string csv = "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,"
                      "AltitudeMeters,AccuracyMeters,Type\n";
    std::size_t rows = 0;
    int step;
    while ((step = sqlite3_step(st.get())) == SQLITE_ROW) {
        append_row(csv, st.get());
        if (++rows % CHECK_EVERY == 0 && is_cancelled && is_cancelled())
            return failed(LOAD_CANCELLED_MESSAGE);
    }
    if (step != SQLITE_DONE)
        return failed(tr("Cannot read the database: %1").arg(db_error(db.get())));
    if (rows == 0)
        return failed(tr("The WiGLE database holds no sightings."));
    return load_csv_bytes(csv);
}

}  // namespace skevlin
