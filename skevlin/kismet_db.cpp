/*
 * Turns a Kismet log's devices table into CSV text in memory and passes it to load_csv_bytes, so
 * that a log ends up in the same table as a CSV file. load_kismet_db checks the tables and the
 * version, builds a SELECT from the columns the log has, and steps through it once. position_of
 * decides whether a row is placed; append_row then writes its nine fields, some from table columns
 * and some from the JSON that read_record parses. The SELECT list, the Col enum and the CSV header
 * have to change together.
 */
#include "skevlin/kismet_db.h"

#include "skevlin/sqlite_file.h"

#include <QCoreApplication>
#include <QDateTime>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("KismetDb", text);
}

constexpr std::size_t CHECK_EVERY = 4096;
constexpr sqlite3_int64 FIRST_SUPPORTED_VERSION = 4;
// Logs of version 4 keep positions as integers of this many steps per degree.
constexpr double INTEGER_POSITION_SCALE = 100000.0;

LoadResult failed(const QString& message)
{
    LoadResult r;
    r.error = message;
    return r;
}

// Gives the column's name if the log has it, else the SQL literal NULL. The SELECT thus has the
// same seven result columns for every log and the Col indexes stay right.
std::string pick(const std::set<std::string>& present, const char* column)
{
    return present.count(column) ? std::string(column) : std::string("NULL");
}

// A string member of a JSON object, empty when absent or not a string.
std::string string_at(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key, or a value that is not an object, gives a shared null, which is itself not an
// object, so lookups can be nested without checks between them. The reference otherwise points
// into `object`, which has to outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key)
{
    static const nlohmann::json NONE;
    if (!object.is_object())
        return NONE;
    const auto it = object.find(key);
    return it != object.end() ? *it : NONE;
}

// What the JSON device record says; fields it lacks, or holds as something else, stay empty.
struct Record {
    std::string ssid, crypt, channel, type;
};

Record read_record(sqlite3_stmt* st, int col)
{
    Record r;
    // Works for a record stored as text or as a blob. SQLite gives a null pointer for NULL and for
    // a zero-length blob, and both leave the record empty.
    const void* blob = sqlite3_column_blob(st, col);
    if (!blob)
        return r;
    const auto* begin = static_cast<const char*>(blob);
    // The last argument turns exceptions off: malformed JSON comes back as a discarded value,
    // which is_object() below rejects.
    const nlohmann::json json =
        nlohmann::json::parse(begin, begin + sqlite3_column_bytes(st, col), nullptr, false);
    if (!json.is_object())   // malformed, or not a record: the row keeps its table columns
        return r;
    r.ssid = string_at(member(member(json, "dot11.device"), "dot11.device.last_beaconed_ssid_record"),
                       "dot11.advertisedssid.ssid");
    // A device with no beaconed SSID, or an empty one, goes by its base name.
    if (r.ssid.empty())
        r.ssid = string_at(json, "kismet.device.base.name");
    r.crypt = string_at(json, "kismet.device.base.crypt");
    r.type = string_at(json, "kismet.device.base.type");
    const nlohmann::json& channel = member(json, "kismet.device.base.channel");
    std::string text = channel.is_string() ? channel.get<std::string>()
                       : channel.is_number_unsigned() ? std::to_string(channel.get<std::uint64_t>())
                                                      : std::string();
    // "6", "36HT40+", "11W": the number leads.
    std::size_t digits = 0;
    // At most six leading digits are kept, so "36HT40+" gives "36" and text that starts with a
    // letter gives an empty channel.
    while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    r.channel = text.substr(0, digits);
    return r;
}

// A "Bluetooth" device is BLE only when its record type says so; with an empty record it stays BT.
// Other radio kinds keep the log's own name, quoted because it can hold commas.
void append_type(std::string& csv, std::string_view phy, const std::string& record_type)
{
    if (phy == "IEEE802.11")
        csv += "WIFI";
    else if (phy == "BTLE" || (phy == "Bluetooth" && (record_type.find("BTLE") != std::string::npos
                                                     || record_type.find("BLE") != std::string::npos)))
        csv += "BLE";
    else if (phy == "Bluetooth")
        csv += "BT";
    else if (!phy.empty())
        append_csv_quoted(csv, phy);
}

// Result column indexes of the SELECT in load_kismet_db, in its order. LAT and LON must stay next
// to each other, since position_of picks its output by col - LAT.
enum Col { MAC, PHY, SIGNAL, FIRST_TIME, LAT, LON, DEVICE };

// A finite, non-zero average position; Kismet writes 0,0 for a device it never placed.
// `scaled`: integers in the position columns count 1/100,000 degree.
bool position_of(sqlite3_stmt* st, bool scaled, double& lat, double& lon)
{
    double* out[] = {&lat, &lon};
    for (const int col : {LAT, LON}) {
        // NULL and text are refused here, because sqlite3_column_double would turn them into a
        // number such as 0. On false, `lat` may already have been overwritten.
        const int type = sqlite3_column_type(st, col);
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
            return false;
        // With `scaled`, the integer 5212345 becomes 52.12345 degrees, while a real found in such
        // a column is taken as degrees already.
        const double value = sqlite3_column_double(st, col);
        *out[col - LAT] = scaled && type == SQLITE_INTEGER ? value / INTEGER_POSITION_SCALE : value;
    }
    // Only both being zero means unplaced; a device on the equator or the prime meridian has one
    // zero and is kept.
    return std::isfinite(lat) && std::isfinite(lon) && !(lat == 0 && lon == 0);
}

// Writes the fields in the order of the header line in load_kismet_db. Call it only after
// position_of has accepted the row.
void append_row(std::string& csv, sqlite3_stmt* st, double lat, double lon)
{
    const Record record = read_record(st, DEVICE);
    append_csv_quoted(csv, column_text(st, MAC));
    csv += ',';
    append_csv_quoted(csv, record.ssid);
    csv += ',';
    append_csv_quoted(csv, record.crypt);
    csv += ',';
    if (sqlite3_column_type(st, FIRST_TIME) == SQLITE_INTEGER) {
        const sqlite3_int64 seconds = sqlite3_column_int64(st, FIRST_TIME);
        // Zero, negative and later times leave the field empty, which keeps the year within the
        // four digits of the format.
        if (seconds > 0 && seconds < 253402300800)   // before year 10000
            csv += QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
                       .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    }
    csv += ',';
    // Needs no quoting, as read_record lets only digits through.
    csv += record.channel;
    csv += ',';
    // 0 is what the log holds for a device whose signal was never measured.
    if (sqlite3_column_type(st, SIGNAL) == SQLITE_INTEGER && sqlite3_column_int64(st, SIGNAL) != 0)
        csv += std::to_string(sqlite3_column_int64(st, SIGNAL));
    csv += ',';
    append_float_text(csv, lat);
    csv += ',';
    append_float_text(csv, lon);
    csv += ',';
    append_type(csv, column_text(st, PHY), record.type);
    csv += '\n';
}

bool has_kismet_tables(sqlite3* db)
{
    return table_columns(db, "KISMET").count("db_version") && table_columns(db, "devices").count("devmac");
}

}  // namespace

// A file that cannot be opened counts as not being a Kismet log, and the reason is dropped.
bool is_kismet_log(const QString& path)
{
    const SqliteDb db = open_immutable_db(path, nullptr);
    return db && has_kismet_tables(db.get());
}

LoadResult load_kismet_db(const QString& path, const std::function<bool()>& is_cancelled)
{
    QString error;
    // Declared before the statements made from it, so that they are destroyed first.
    const SqliteDb db = open_immutable_db(path, &error);
    if (!db)
        return failed(error);
    if (!has_kismet_tables(db.get()))
        return failed(tr("This SQLite database is not a Kismet log: it has no KISMET and devices tables."));

    const SqliteStatement version = prepare_statement(db.get(), "SELECT db_version FROM KISMET LIMIT 1");
    if (!version || sqlite3_step(version.get()) != SQLITE_ROW)
        return failed(tr("Cannot read the Kismet log's version."));
    // A NULL version reads as 0 and is refused below like any old one.
    const sqlite3_int64 db_version = sqlite3_column_int64(version.get(), 0);
    if (db_version < FIRST_SUPPORTED_VERSION)
        return failed(tr("Kismet log version %1 is not supported; version %2 or later is.")
                          .arg(db_version)
                          .arg(FIRST_SUPPORTED_VERSION));

    // What the log holds decides how it is read, not its version number: version 4 declared the
    // positions as integers and the record as text, later ones as reals and a blob.
    const std::set<std::string> devices = table_columns(db.get(), "devices");
    // Positions are the only columns required here; devmac was checked above and the rest go
    // through pick.
    if (!devices.count("avg_lat") || !devices.count("avg_lon"))
        return failed(tr("Kismet log version %1 has no device positions (avg_lat, avg_lon) to read.").arg(db_version));
    // The declared type of avg_lat settles the scale for both coordinates.
    const bool scaled = column_is_integer(db.get(), "devices", "avg_lat");
    const std::string sql = "SELECT devmac, " + pick(devices, "phyname") + ", " + pick(devices, "strongest_signal") +
                            ", " + pick(devices, "first_time") + ", " + pick(devices, "avg_lat") + ", " +
                            pick(devices, "avg_lon") + ", " + pick(devices, "device") + " FROM devices";
    const SqliteStatement st = prepare_statement(db.get(), sql);
    if (!st)
        return failed(tr("Cannot read the database: %1").arg(QString::fromUtf8(sqlite3_errmsg(db.get()))));

    std::string csv = "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type\n";
    std::size_t placed = 0, unplaced = 0;
    int step;
    while ((step = sqlite3_step(st.get())) == SQLITE_ROW) {
        double lat = 0, lon = 0;
        if (position_of(st.get(), scaled, lat, lon)) {
            append_row(csv, st.get(), lat, lon);
            ++placed;
        } else {
            ++unplaced;
        }
        // Counts unplaced rows too, so that a log with few placed devices can still be cancelled.
        // An empty is_cancelled means the load cannot be.
        if ((placed + unplaced) % CHECK_EVERY == 0 && is_cancelled && is_cancelled())
            return failed(LOAD_CANCELLED_MESSAGE);
    }
    // Any end other than SQLITE_DONE is a read error; without this test a log that breaks off
    // halfway would load as a shorter one.
    if (step != SQLITE_DONE)
        return failed(tr("Cannot read the database: %1").arg(QString::fromUtf8(sqlite3_errmsg(db.get()))));
    if (placed == 0 && unplaced == 0)
        return failed(tr("The Kismet log holds no devices."));
    if (placed == 0)
        return failed(tr("None of the %1 devices in the Kismet log has a position.").arg(unplaced));
    LoadResult result = load_csv_bytes(csv);
    // Set after the parse, because the CSV text holds no trace of the rows left out.
    result.without_position = unplaced;
    return result;
}

}  // namespace skevlin
