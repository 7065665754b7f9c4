#include "skevlin/wigle_db.h"

#include "skevlin/sqlite_file.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cmath>
#include <set>
#include <string>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("WigleDb", text);
}

constexpr std::size_t CHECK_EVERY = 4096;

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

// "t.column" when the table has it, else NULL.
std::string pick(const std::set<std::string>& present, const char* alias, const char* column)
{
    return present.count(column) ? std::string(alias) + "." + column : std::string("NULL");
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
    auto text = [&](int col) {   // NULL stays an empty field
        if (sqlite3_column_type(st, col) != SQLITE_NULL)
            append_csv_quoted(csv, column_text(st, col));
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
    const std::string_view code = column_text(st, TYPE);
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
    else
        text(TYPE);
    csv += '\n';
}

}  // namespace

LoadResult load_wigle_db(const QString& path, const std::function<bool()>& is_cancelled)
{
    QString error;
    const SqliteDb db = open_immutable_db(path, &error);
    if (!db)
        return failed(error);

    const std::set<std::string> location = table_columns(db.get(), "location");
    const std::set<std::string> network = table_columns(db.get(), "network");
    if (!location.count("bssid") || !location.count("lat") || !location.count("lon") || !network.count("bssid"))
        return failed(tr("This SQLite database is not a WiGLE backup: it has no network and location tables."));

    const std::string sql = "SELECT l.bssid, " + pick(network, "n", "ssid") + ", " +
                            pick(network, "n", "capabilities") + ", " + pick(location, "l", "time") + ", " +
                            pick(network, "n", "frequency") + ", " + pick(location, "l", "level") +
                            ", l.lat, l.lon, " + pick(location, "l", "altitude") + ", " +
                            pick(location, "l", "accuracy") + ", " + pick(network, "n", "type") +
                            " FROM location AS l LEFT JOIN network AS n ON n.bssid = l.bssid" +
                            (location.count("_id") ? " ORDER BY l._id" : "");
    const SqliteStatement st = prepare_statement(db.get(), sql);
    if (!st)
        return failed(tr("Cannot read the database: %1").arg(db_error(db.get())));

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
