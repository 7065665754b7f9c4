// An offline map file in the PMTiles format (version 3): one archive of vector (MVT) or raster
// (PNG, JPEG, WebP) tiles, found through directories of tile numbers. The page reads the archive
// itself, in byte ranges; this side checks that the file is one and hands out those ranges.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace skevlin {

struct PmtilesInfo {
    bool vector = false;   // vector tiles; raster images otherwise
    QString attribution;   // from the JSON metadata (HTML), empty when absent
    int min_zoom = 0;
    int max_zoom = 0;
    std::optional<std::array<double, 4>> bounds;   // south, west, north, east
    qint64 size = 0;                                // of the whole file, in bytes
};

class PmtilesFile {
public:
    // The longest range bytes() hands out: more than any directory or tile of a sound archive.
    static constexpr qint64 MAX_RANGE = 4 * 1024 * 1024;
    // What the page reads first (header and root directory); the root directory lies within it.
    static constexpr qint64 FIRST_READ = 16384;

    // Null when `path` is not a PMTiles archive the map can draw, with the reason in `error` (a
    // sentence for the user).
    static std::unique_ptr<PmtilesFile> open(const QString& path, QString* error);

    const PmtilesInfo& info() const { return _info; }

    // `length` bytes from `offset`, fewer where the file ends first; empty when the range does
    // not start inside the file, is empty or longer than MAX_RANGE. Not thread-safe.
    QByteArray bytes(qint64 offset, qint64 length);

private:
    explicit PmtilesFile(const QString& path) : _file(path) {}

    QFile _file;
    PmtilesInfo _info;
};

// Whether the file at `path` starts as a PMTiles archive does, whatever its version.
bool has_pmtiles_magic(const QString& path);

}  // namespace skevlin
