// Small MBTiles files written by tests with SQLite.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <sqlite3.h>

#include <memory>
#include <utility>

namespace skevlin::test {

inline const char* MBTILES_SCHEMA =
    "CREATE TABLE metadata (name TEXT, value TEXT);"
    "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
    "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);";

struct FixtureTile {
    int zoom;
    int column;
    int row;   // counted from the south, as the file has it
    QByteArray data;
};

// Runs `schema`, then inserts the metadata and the tiles (skipped when the schema has no such
// table). False when the file cannot be written or the schema does not run.
inline bool write_mbtiles(const QString& path, const char* schema,
                          const QList<std::pair<QByteArray, QByteArray>>& metadata,
                          const QList<FixtureTile>& tiles = {})
{
    QFile::remove(path);
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(QFile::encodeName(path).constData(), &raw);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK || sqlite3_exec(raw, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* meta = nullptr;
    if (sqlite3_prepare_v2(raw, "INSERT INTO metadata VALUES (?1, ?2)", -1, &meta, nullptr) == SQLITE_OK) {
        for (const auto& [name, value] : metadata) {
            sqlite3_bind_text(meta, 1, name.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(meta, 2, value.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_step(meta);
            sqlite3_reset(meta);
        }
    }
    sqlite3_finalize(meta);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(raw, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr) == SQLITE_OK) {
        for (const FixtureTile& t : tiles) {
            sqlite3_bind_int(insert, 1, t.zoom);
            sqlite3_bind_int(insert, 2, t.column);
            sqlite3_bind_int(insert, 3, t.row);
            sqlite3_bind_blob(insert, 4, t.data.constData(), int(t.data.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    return true;
}

}  // namespace skevlin::test
