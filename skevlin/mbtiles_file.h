// An offline map file in the MBTiles format: raster tiles (PNG, JPEG or WebP) in an SQLite
// database, read without ever changing it.
#pragma once

#include "skevlin/sqlite_file.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace skevlin {

struct MbtilesInfo {
    QString attribution;   // as the file's metadata has it (HTML), empty when absent
    int min_zoom = 0;
    int max_zoom = 0;
    std::optional<std::array<double, 4>> bounds;   // south, west, north, east
};

class MbtilesFile {
public:
    // Null when `path` is not an MBTiles file of raster tiles that can be read, with the reason
    // in `error` (a sentence for the user).
    static std::unique_ptr<MbtilesFile> open(const QString& path, QString* error);

    const MbtilesInfo& info() const { return _info; }

    // The image of tile x/y at zoom z, y counted from the north as web maps do (the file counts
    // rows from the south); empty when the file has no such tile. Not thread-safe.
    QByteArray tile(int z, int x, int y) const;

private:
    MbtilesFile(SqliteDb db, SqliteStatement select) : _db(std::move(db)), _select(std::move(select)) {}

    SqliteDb _db;
    SqliteStatement _select;
    MbtilesInfo _info;
};

// The image type of tile bytes by their first bytes: "image/png", "image/jpeg", "image/webp",
// or empty for anything else.
QByteArray tile_image_type(const QByteArray& bytes);

}  // namespace skevlin
