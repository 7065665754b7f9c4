/*
 * Turns a database of sightings into CSV text in memory and hands it to load_csv_bytes, so that
 * its rows become a table by the same route as a CSV. load_wigle_db checks that the needed columns
 * exist, reads the track, then steps through one joined query while append_row writes a line per
 * result row. The track bypasses the CSV text and is attached to the finished table at the end.
 */
#include "skevlin/wigle_db.h"

#include "skevlin/sqlite_file.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("WigleDb", text);
}

// Rows between two calls of is_cancelled: a load of 10,000 rows asks twice, after rows 4096 and
// 8192.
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
    // Selecting NULL instead of dropping the column keeps every result column at its fixed index.
    // The name goes into the SQL unquoted, so pass only plain constant names.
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

// Returns null for a code outside the list; append_row then writes the code itself.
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
    // 2437 gives (2437 - 2407) / 5 = 6. 2484 is handled apart because this formula would make it
    // 15.
    if (mhz >= 2412 && mhz < 2484)
        return int((mhz - 2407) / 5);
    if (mhz >= 5000 && mhz < 5900)
        return int((mhz - 5000) / 5);
    if (mhz >= 5950 && mhz <= 7125)
        return int((mhz - 5950) / 5);
    return 0;
}

// Result column indices, in the order of the SELECT list in load_wigle_db. The CSV header and the
// writes in append_row follow the same order, so a column added or moved here must change in all
// of them.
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
        // Milliseconds since the epoch, written in UTC and cut to whole seconds: 1500 becomes
        // 1970-01-01 00:00:01.
        const sqlite3_int64 ms = sqlite3_column_int64(st, TIME);
        if (ms > 0)   // 0: the app had no time
            csv += QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
                       .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    }
    csv += ',';
    const std::string_view code = column_text(st, TYPE);
    // A channel of 0, which 5950 MHz also divides out to, leaves the field empty.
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

// Tells a stored number from a NULL, which sqlite3_column_double reads as 0.0: without this test a
// route row with a NULL lat and a lon of 10 would pass as a point at 0, 10.
bool is_number(sqlite3_stmt* st, int col)
{
    const int type = sqlite3_column_type(st, col);
    return type == SQLITE_FLOAT || type == SQLITE_INTEGER;
}

// The route table's points that have a place and a time: the app writes +Inf or 0,0 for a
// position it never had and 0 for a time it never had.
bool read_track(sqlite3* db, Track& track)
{
    const std::set<std::string> route = table_columns(db, "route");
    if (!route.count("lat") || !route.count("lon") || !route.count("time"))
        return true;   // no route kept: no track
    const std::string sql = "SELECT lat, lon, " + pick(route, "r", "altitude") + ", time, " +
                            pick(route, "r", "run_id") + " FROM route AS r" +
                            (route.count("_id") ? " ORDER BY r._id" : "");
    const SqliteStatement st = prepare_statement(db, sql);
    if (!st)
        return false;
    bool first = true;
    sqlite3_int64 run = 0;
    int segment = 0;
    int step;
    while ((step = sqlite3_step(st.get())) == SQLITE_ROW) {
        TrackPoint p;
        p.lat = sqlite3_column_double(st.get(), 0);
        p.lon = sqlite3_column_double(st.get(), 1);
        p.time_ms = sqlite3_column_int64(st.get(), 3);
        const bool placed = std::isfinite(p.lat) && std::isfinite(p.lon) && std::abs(p.lat) <= 90 &&
                            std::abs(p.lon) <= 180 && !(p.lat == 0 && p.lon == 0);
        if (!placed || p.time_ms <= 0 || !is_number(st.get(), 0) || !is_number(st.get(), 1))
            continue;
        p.altitude = is_number(st.get(), 2) ? sqlite3_column_double(st.get(), 2)
                                            : std::numeric_limits<double>::quiet_NaN();
        const sqlite3_int64 this_run = sqlite3_column_int64(st.get(), 4);
        // A new segment starts when run_id differs from that of the last point kept. Rows skipped
        // above never reach this, so segments are numbered without gaps: runs 7, 7, 8, 9 with the
        // point of run 8 skipped give 0, 0, 1. Without a run_id column each value reads as 0 and
        // the track stays one segment.
        if (!first && this_run != run)
            ++segment;
        first = false;
        run = this_run;
        p.segment = segment;
        track.push_back(p);
    }
    // The loop also ends on an error, so only SQLITE_DONE means that the whole route was read.
    return step == SQLITE_DONE;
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
    // Only these columns are required; the others are replaced by NULL through pick and become
    // empty fields.
    if (!location.count("bssid") || !location.count("lat") || !location.count("lon") || !network.count("bssid"))
        return failed(tr("This SQLite database is not a WiGLE backup: it has no network and location tables."));

    auto track = std::make_shared<Track>();
    if (!read_track(db.get(), *track))
        return failed(tr("Cannot read the database: %1").arg(db_error(db.get())));

    // The LEFT JOIN keeps a sighting whose bssid has no network row, with its ssid, capabilities,
    // frequency and type NULL. Rows come in _id order when that column exists; otherwise no order
    // is asked for.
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
    // Rows gathered before a read error are discarded rather than returned as a shorter table.
    if (step != SQLITE_DONE)
        return failed(tr("Cannot read the database: %1").arg(db_error(db.get())));
    if (rows == 0)
        return failed(tr("The WiGLE database holds no sightings."));
    LoadResult result = load_csv_bytes(csv);
    // result.table points to a const table, so the cast is needed to attach the track, and it must
    // happen before the result is returned and can be shared. An empty track is not attached.
    if (result.ok() && !track->empty())   // the table is still this function's alone
        std::const_pointer_cast<DeviceTable>(result.table)->set_track(std::move(track));
    return result;
}

}  // namespace skevlin
