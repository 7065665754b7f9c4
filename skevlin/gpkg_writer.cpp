/*
 * Streams the rows of a DeviceTable into a fresh SQLite file laid out as a GeoPackage. write_gpkg
 * opens the file, starts one transaction and drives a GpkgWriter through create_layer, write_rows
 * and finish, in that order, since each step uses what the one before left behind. Rows are bound
 * in batches to a multi-row INSERT, and each row with a finite position also adds to a point list
 * and a bounding box. finish turns these into the layer's gpkg_contents row and its spatial index.
 * A failing step returns false, and write_gpkg takes the reason from the open connection.
 */
#include "skevlin/gpkg_writer.h"

#include "skevlin/gpkg_rtree.h"
#include "skevlin/sqlite_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace skevlin {

namespace {

// Rows between two calls of keep_going. The check falls at the end of a batch, so batches of 64
// reach it after exactly 4096 rows, batches of 33 after 4125.
constexpr std::size_t CHECK_EVERY = 4096;
constexpr int BATCH_ROWS = 64;
constexpr int WGS84 = 4326;

// The reference systems every GeoPackage holds (the undefined ones) and the one the points use.
constexpr const char* TABLES_SQL = R"(
CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL, srs_id INTEGER NOT NULL PRIMARY KEY,
  organization TEXT NOT NULL, organization_coordsys_id INTEGER NOT NULL, definition TEXT NOT NULL,
  description TEXT);
INSERT INTO gpkg_spatial_ref_sys VALUES
  ('Undefined Cartesian SRS', -1, 'NONE', -1, 'undefined', 'undefined Cartesian coordinate reference system'),
  ('Undefined geographic SRS', 0, 'NONE', 0, 'undefined', 'undefined geographic coordinate reference system'),
  ('WGS 84 geodetic', 4326, 'EPSG', 4326, 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AXIS["Latitude",NORTH],AXIS["Longitude",EAST],AUTHORITY["EPSG","4326"]]',
   'longitude/latitude coordinates in decimal degrees on the WGS 84 spheroid');
CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL,
  identifier TEXT UNIQUE, description TEXT DEFAULT '',
  last_change DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, max_y DOUBLE, srs_id INTEGER,
  CONSTRAINT fk_gc_r_srs_id FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));
CREATE TABLE gpkg_geometry_columns (table_name TEXT NOT NULL, column_name TEXT NOT NULL,
  geometry_type_name TEXT NOT NULL, srs_id INTEGER NOT NULL, z TINYINT NOT NULL, m TINYINT NOT NULL,
  CONSTRAINT pk_geom_cols PRIMARY KEY (table_name, column_name),
  CONSTRAINT uk_gc_table_name UNIQUE (table_name),
  CONSTRAINT fk_gc_tn FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name),
  CONSTRAINT fk_gc_srs FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys (srs_id));
INSERT INTO gpkg_geometry_columns VALUES ('devices', 'geom', 'POINT', 4326, 0, 0);
)";

// Shifting instead of copying memory gives low byte first on any host: 4326 (0x10e6) in four bytes
// becomes e6 10 00 00.
void put_le(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

// A GeoPackage geometry blob of a point: header "GP", version 0, flags (little-endian, no
// envelope), the SRS id, then the point as little-endian WKB.
void point_blob(std::string& out, double x, double y)
{
    // The length is given because the literal holds a zero byte; without it the string would end
    // after "GP".
    out.assign("GP\x00\x01", 4);
    put_le(out, WGS84, 4);
    out += '\x01';
    put_le(out, 1, 4);   // wkbPoint
    // x goes before y, so callers pass longitude first. The blob comes to 4 + 4 + 1 + 4 + 16 = 29
    // bytes.
    put_le(out, std::bit_cast<std::uint64_t>(x), 8);
    put_le(out, std::bit_cast<std::uint64_t>(y), 8);
}

// A column name as an SQL identifier: always quoted, quotes doubled, so the name is only ever
// a name. SQLite compares them without letter case, so "_2", "_3", ... keep each one apart.
std::string column_identifier(const QString& wanted, QSet<QString>& taken)
{
    QString name = wanted;
    name.remove(QChar(0));
    for (int n = 2; taken.contains(name.toCaseFolded()); ++n)
        name = wanted + QStringLiteral("_%1").arg(n);
    // The folded form is recorded, so a later "NAME" collides with an earlier "name" and moves on
    // to the next free number.
    taken.insert(name.toCaseFolded());
    return '"' + name.toUtf8().replace('"', "\"\"").toStdString() + '"';
}

struct Bounds {
    // The box starts inside out, so the first point sets all four sides. Until then the values are
    // infinite and must not be stored.
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    void add(double x, double y)
    {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
};

// Keeps references to the table and the column map and borrows the connection, so all three must
// outlive it.
class GpkgWriter {
public:
    GpkgWriter(const DeviceTable& table, const ColumnMap& column_map, sqlite3* db)
        : _table(table), _column_map(column_map), _db(db)
    {
    }

    bool create_layer()
    {
        // The layer's own two columns are taken from the start: a survey column headed "FID"
        // becomes "FID_2".
        QSet<QString> taken{QStringLiteral("fid"), QStringLiteral("geom")};
        std::string create = "CREATE TABLE \"devices\" (\"fid\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"geom\" POINT";
        for (const DeviceTable::Column& c : _table.columns()) {
            QString wanted = _column_map.contains(c.key) ? _column_map.header(c.key) : QString();
            if (wanted.isEmpty())
                wanted = key_name(c.key);
            create += ", " + column_identifier(wanted, taken) + sql_type(c.kind);
        }
        // The table must exist before insert_statement below, as SQLite checks the table and its
        // column count while preparing.
        if (!exec((create + ")").c_str()))
            return false;
        // Two parameters for fid and geom, then one for each survey column.
        const int per_row = 2 + int(_table.columns().size());
        // A limit of -1 only asks for the current value. With room for 999 parameters and 28
        // columns, 999 / 30 gives 33 rows; with a larger limit BATCH_ROWS caps it. The lower bound
        // of 1 keeps the loop in write_rows moving forward.
        _batch = std::size_t(std::clamp(sqlite3_limit(_db, SQLITE_LIMIT_VARIABLE_NUMBER, -1) / per_row, 1, BATCH_ROWS));
        _insert = insert_statement(_batch);
        return bool(_insert);
    }

    // Rows go in several to a statement: each statement's own work (and the AUTOINCREMENT
    // bookkeeping done at its end) then counts once per batch, not once per row.
    bool write_rows(const std::function<bool(std::size_t)>& keep_going, bool* stopped)
    {
        _points.reserve(_table.row_count());
        const std::size_t rows = _table.row_count();
        std::size_t next_check = CHECK_EVERY;
        for (std::size_t first = 0; first < rows; first += _batch) {
            const std::size_t n = std::min(_batch, rows - first);
            // The number of rows is fixed in the statement's text, so a short last batch needs its
            // own: 150 rows go in as 64, 64 and 22.
            if (n < _batch)
                _insert = insert_statement(n);
            if (!_insert || !insert(first, n))
                return false;
            if (first + n >= next_check) {
                // One step is enough, since a batch is far smaller than CHECK_EVERY and cannot
                // pass two marks.
                next_check += CHECK_EVERY;
                // *stopped is what lets the caller tell a wanted stop from an SQLite failure, as
                // both return false.
                if (keep_going && !keep_going(first + n)) {
                    *stopped = true;
                    return false;
                }
            }
        }
        return true;
    }

    bool finish()
    {
        const SqliteStatement contents = prepare_statement(
            _db, "INSERT INTO gpkg_contents (table_name, data_type, identifier, min_x, min_y, max_x, max_y, srs_id)"
                 " VALUES ('devices', 'features', 'devices', ?, ?, ?, ?, 4326)");
        if (!contents)
            return false;
        // Without points the four parameters stay unbound, which SQLite stores as NULL, and the
        // infinite starting bounds never reach the file.
        if (!_points.empty()) {
            sqlite3_bind_double(contents.get(), 1, _bounds.min_x);
            sqlite3_bind_double(contents.get(), 2, _bounds.min_y);
            sqlite3_bind_double(contents.get(), 3, _bounds.max_x);
            sqlite3_bind_double(contents.get(), 4, _bounds.max_y);
        }
        if (sqlite3_step(contents.get()) != SQLITE_DONE)
            return false;
        // Runs inside the still open transaction. The points are moved out, so finish can be
        // called only once.
        return add_gpkg_point_index(_db, "devices", "geom", std::move(_points));
    }

    bool exec(const char* sql) { return sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    // No columns are named, so values match by position: fid, geom, then the survey columns in the
    // order create_layer declared them. Two rows of one column give "(?, ?, ?), (?, ?, ?)".
    SqliteStatement insert_statement(std::size_t rows) const
    {
        std::string row = "(?, ?";
        for (std::size_t k = 0; k < _table.columns().size(); ++k)
            row += ", ?";
        row += ")";
        std::string sql = "INSERT INTO \"devices\" VALUES " + row;
        for (std::size_t i = 1; i < rows; ++i)
            sql += ", " + row;
        return prepare_statement(_db, sql);
    }

    bool insert(std::size_t first, std::size_t n)
    {
        sqlite3_stmt* st = _insert.get();
        const std::vector<DeviceTable::Column>& columns = _table.columns();
        const int per_row = 2 + int(columns.size());
        // Sized before the loop, because the statement keeps pointers into these strings until it
        // has run; growing the vector between bindings could move them.
        _blobs.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = first + i;
            // SQLite counts parameters from 1. With three survey columns per_row is 5, so the
            // second row has base 5: fid is parameter 6, geom 7 and the first column 8.
            const int base = int(i) * per_row;
            const auto fid = std::int64_t(r + 1);
            sqlite3_bind_int64(st, base + 1, fid);
            const double lat = _table.lat(r);
            const double lon = _table.lon(r);
            // A row without a position is still written and keeps its fid, but stays out of the
            // index and the bounds.
            if (std::isfinite(lat) && std::isfinite(lon)) {
                point_blob(_blobs[i], lon, lat);
                sqlite3_bind_blob(st, base + 2, _blobs[i].data(), int(_blobs[i].size()), SQLITE_STATIC);
                _points.push_back({fid, lon, lat});
                _bounds.add(lon, lat);
            } else {
                sqlite3_bind_null(st, base + 2);
            }
            // Each parameter is bound anew for each row, missing cells as NULL, because
            // sqlite3_reset keeps old bindings and a skipped one would repeat a value from the
            // batch before.
            for (std::size_t k = 0; k < columns.size(); ++k)
                bind_cell(st, base + 3 + int(k), columns[k], r);
        }
        // The result is taken before the reset, which makes the statement ready for the next
        // batch.
        const bool inserted = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
        return inserted;
    }

    // The leading space matters: create_layer appends this directly to the quoted name.
    static const char* sql_type(NumberKind kind)
    {
        switch (kind) {
        case NumberKind::integer: return " INTEGER";
        case NumberKind::floating: return " REAL";
        case NumberKind::text: break;
        }
        return " TEXT";
    }

    void bind_cell(sqlite3_stmt* st, int param, const DeviceTable::Column& c, std::size_t r) const
    {
        // all_missing is tested first, so the flags of such a column are not looked up by row.
        if (c.all_missing || c.missing[r]) {
            sqlite3_bind_null(st, param);
            return;
        }
        switch (c.kind) {
        case NumberKind::integer: sqlite3_bind_int64(st, param, c.ints[r]); return;
        case NumberKind::floating:
            // No reader has a number for infinity.
            if (std::isfinite(c.doubles[r]))
                sqlite3_bind_double(st, param, c.doubles[r]);
            else
                sqlite3_bind_null(st, param);
            return;
        case NumberKind::text: break;
        }
        const std::string_view text = _table.text_view(c.key, r);
        // SQLITE_STATIC makes no copy, so the viewed bytes must stay in place until insert has
        // stepped the statement.
        sqlite3_bind_text(st, param, text.data(), int(text.size()), SQLITE_STATIC);
    }

    const DeviceTable& _table;
    const ColumnMap& _column_map;
    sqlite3* _db;
    SqliteStatement _insert;
    std::size_t _batch = 1;
    std::vector<std::string> _blobs;   // the batch's geometries, bound without a copy
    // One entry for each row with a finite position, in fid order; handed to the index at the end.
    std::vector<IndexedPoint> _points;
    Bounds _bounds;
};

}  // namespace

bool write_gpkg(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                const std::function<bool(std::size_t done)>& keep_going, QString* error)
{
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes the handle before the result is checked, because SQLite usually returns one even when
    // opening fails, and it must still be closed. It is null only when SQLite could not allocate
    // it.
    const SqliteDb db(raw);
    auto fail = [&] {
        if (error)
            *error = QCoreApplication::translate("GpkgWriter", "Cannot write the GeoPackage: %1")
                         .arg(raw ? QString::fromUtf8(sqlite3_errmsg(raw))
                                  : QCoreApplication::translate("GpkgWriter", "out of memory"));
        return false;
    };
    if (opened != SQLITE_OK)
        return fail();
    GpkgWriter writer(table, column_map, raw);
    // 0x47504B47 is "GPKG"; 10200 is version 1.2. The file is the caller's temporary one until
    // complete, so neither a journal nor syncs buy anything.
    if (!writer.exec("PRAGMA application_id = 1196444487; PRAGMA user_version = 10200;"
                     "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
                     "BEGIN") ||
        !writer.exec(TABLES_SQL) || !writer.create_layer())
        return fail();
    bool stopped = false;
    if (!writer.write_rows(keep_going, &stopped)) {
        if (stopped) {
            if (error)
                error->clear();
            return false;
        }
        return fail();
    }
    if (!writer.finish() || !writer.exec("COMMIT"))
        return fail();
    return true;
}

}  // namespace skevlin
