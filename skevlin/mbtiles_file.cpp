/*
 * Opens an SQLite file of raster map tiles and serves its images one at a time. Opening runs a
 * chain of checks from cheap to costly and stops at the first that fails, so a caller gets either
 * a usable object or a null pointer with a reason. The connection and one prepared tile query then
 * live in the object, and each lookup rebinds that same query. Metadata entries are optional:
 * missing zoom levels are worked out from the tiles, and unusable bounds are left unset.
 */
#include "skevlin/mbtiles_file.h"

#include "skevlin/device_filter.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <set>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("MbtilesFile", text);
}

// The metadata table's value for `name`; empty when the file has no such entry (or no table).
QString metadata(sqlite3* db, const char* name)
{
    const SqliteStatement st = prepare_statement(db, "SELECT value FROM metadata WHERE name = ?1");
    if (!st)
        return {};
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the name must outlive the
    // statement; the callers pass literals.
    sqlite3_bind_text(st.get(), 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(st.get()) != SQLITE_ROW)
        return {};
    const std::string_view text = column_text(st.get(), 0);
    return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed();
}

std::optional<int> zoom_of(const QString& text)
{
    bool ok = false;
    const int zoom = text.toInt(&ok);
    return ok && zoom >= 0 && zoom <= 30 ? std::optional<int>(zoom) : std::nullopt;
}

// "west,south,east,north" in degrees.
std::optional<std::array<double, 4>> bounds_of(const QString& text)
{
    const std::optional<std::array<double, 4>> given = four_numbers(text);
    if (!given)
        return std::nullopt;
    const std::array<double, 4>& v = *given;
    // Written as a negation so that a NaN fails too. A box across the 180th meridian, such as west
    // 170 and east -170, is also refused.
    if (!(v[0] < v[2] && v[1] < v[3]))
        return std::nullopt;
    // Reordered to south, west, north, east: "5,45,15,55" becomes 45, 5, 55, 15.
    return std::array<double, 4>{v[1], v[0], v[3], v[2]};
}

// The zoom levels from the metadata, else from the tiles themselves.
bool read_zooms(sqlite3* db, MbtilesInfo& info)
{
    const std::optional<int> low = zoom_of(metadata(db, "minzoom"));
    const std::optional<int> high = zoom_of(metadata(db, "maxzoom"));
    if (low && high && *low <= *high) {
        info.min_zoom = *low;
        info.max_zoom = *high;
        return true;
    }
    const SqliteStatement st = prepare_statement(db, "SELECT min(zoom_level), max(zoom_level) FROM tiles");
    // An aggregate over an empty table still yields one row, holding NULLs, so the row alone does
    // not prove that there are tiles.
    if (!st || sqlite3_step(st.get()) != SQLITE_ROW || sqlite3_column_type(st.get(), 0) == SQLITE_NULL)
        return false;
    info.min_zoom = std::clamp(sqlite3_column_int(st.get(), 0), 0, 30);
    info.max_zoom = std::clamp(sqlite3_column_int(st.get(), 1), info.min_zoom, 30);
    return true;
}

}  // namespace

std::unique_ptr<MbtilesFile> MbtilesFile::open(const QString& path, QString* error)
{
    auto fail = [error](const QString& why) -> std::unique_ptr<MbtilesFile> {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!QFileInfo::exists(path))
        return fail(tr("the file does not exist"));
    if (!QFileInfo(path).isReadable())
        return fail(tr("the file cannot be read"));
    if (!is_sqlite_file(path))
        return fail(tr("it is not an MBTiles (SQLite) file"));
    QString why;
    SqliteDb db = open_immutable_db(path, &why);
    if (!db)
        return fail(why);
    const std::set<std::string> columns = table_columns(db.get(), "tiles");
    for (const char* needed : {"zoom_level", "tile_column", "tile_row", "tile_data"})
        if (!columns.count(needed))
            return fail(tr("it has no table of map tiles"));
    const QString format = metadata(db.get(), "format").toLower();
    if (format == QLatin1String("pbf") || format == QLatin1String("mvt"))
        return fail(tr("its tiles are vector tiles, which are not supported in MBTiles files"));
    SqliteStatement select = prepare_statement(
        db.get(), "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3");
    // The query was prepared before the connection is moved from, so from here on both are reached
    // through the object. A failure below releases them with it.
    std::unique_ptr<MbtilesFile> file(new MbtilesFile(std::move(db), std::move(select)));
    // Reading the zoom levels also finds a file that is damaged past its header.
    if (!file->_select || !read_zooms(file->_db.get(), file->_info))
        return fail(tr("it holds no tiles or is damaged"));
    file->_info.attribution = metadata(file->_db.get(), "attribution");
    file->_info.bounds = bounds_of(metadata(file->_db.get(), "bounds"));
    return file;
}

QByteArray MbtilesFile::tile(int z, int x, int y) const
{
    if (z < 0 || z > 30)
        return {};
    const qint64 side = qint64(1) << z;
    if (x < 0 || y < 0 || x >= side || y >= side)
        return {};
    sqlite3_stmt* st = _select.get();
    // The previous call leaves the statement on its row, and SQLite refuses new bindings until it
    // is reset. This shared cursor is why a const method is still not thread-safe.
    sqlite3_reset(st);
    sqlite3_bind_int(st, 1, z);
    sqlite3_bind_int64(st, 2, x);
    // Flips the row to count from the south: at zoom 3 there are 8 rows, so y 2 is stored as row
    // 5.
    sqlite3_bind_int64(st, 3, side - 1 - y);
    if (sqlite3_step(st) != SQLITE_ROW)
        return {};
    const void* bytes = sqlite3_column_blob(st, 0);
    // The blob belongs to SQLite until the next reset, so it is copied out here.
    return bytes ? QByteArray(static_cast<const char*>(bytes), sqlite3_column_bytes(st, 0)) : QByteArray();
}

QByteArray tile_image_type(const QByteArray& bytes)
{
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return QByteArrayLiteral("image/png");
    if (bytes.startsWith("\xff\xd8\xff"))
        return QByteArrayLiteral("image/jpeg");
    // Bytes 4 to 7 hold the RIFF chunk's length, which varies, so they are skipped.
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        return QByteArrayLiteral("image/webp");
    return {};
}

}  // namespace skevlin
