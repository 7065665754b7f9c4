// Small PMTiles (version 3) archives written by tests: the 127-byte header, one root directory,
// JSON metadata, the tiles; directories and metadata plain or gzip-compressed. Also a vector
// tile with one square, encoded by hand.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace skevlin::test {

struct ArchiveTile {
    int z, x, y;   // y from the north, as web maps count
    QByteArray data;
};

enum ArchiveTileType : quint8 { MVT_TILES = 1, PNG_TILES = 2 };
enum ArchiveCompression : quint8 { PLAIN = 1, GZIPPED = 2 };

struct ArchiveOptions {
    quint8 tile_type = PNG_TILES;
    quint8 internal_compression = PLAIN;   // directories and metadata
    quint8 tile_compression = PLAIN;
    QByteArray metadata = "{}";
    int min_zoom = 0, max_zoom = 0;
    std::array<double, 4> bounds{-180, -85, 180, 85};   // west, south, east, north
};

inline QByteArray gzipped(const QByteArray& in)
{
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&zs, uLong(in.size()))) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

inline void append_varint(QByteArray& out, quint64 v)
{
    while (v >= 0x80) {
        out += char((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += char(v);
}

// The archive's number of tile z/x/y: the tiles of all lower zooms, then the place along the
// zoom's Hilbert curve, walked the way the page's reader walks it.
inline quint64 archive_tile_id(int z, qint64 x, qint64 y)
{
    quint64 id = 0;
    for (int level = 0; level < z; ++level)
        id += quint64(1) << (2 * level);
    for (qint64 s = (qint64(1) << z) / 2; s > 0; s /= 2) {
        const qint64 rx = (x & s) > 0 ? 1 : 0, ry = (y & s) > 0 ? 1 : 0;
        id += quint64(s * s * ((3 * rx) ^ ry));
        if (ry == 0) {
            if (rx == 1) {
                x = s - 1 - x;
                y = s - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return id;
}

// The whole archive; every tile its own entry, stored one after the other.
inline QByteArray pmtiles_archive(QList<ArchiveTile> tiles, const ArchiveOptions& o)
{
    std::sort(tiles.begin(), tiles.end(), [](const ArchiveTile& a, const ArchiveTile& b) {
        return archive_tile_id(a.z, a.x, a.y) < archive_tile_id(b.z, b.x, b.y);
    });
    QByteArray directory, tile_data;
    append_varint(directory, quint64(tiles.size()));
    quint64 last = 0;
    for (const ArchiveTile& t : tiles) {
        const quint64 id = archive_tile_id(t.z, t.x, t.y);
        append_varint(directory, id - last);
        last = id;
    }
    for (qsizetype i = 0; i < tiles.size(); ++i)
        append_varint(directory, 1);   // run length
    QList<QByteArray> stored;
    for (const ArchiveTile& t : tiles) {
        stored << (o.tile_compression == GZIPPED ? gzipped(t.data) : t.data);
        append_varint(directory, quint64(stored.back().size()));
    }
    for (qsizetype i = 0; i < tiles.size(); ++i) {
        append_varint(directory, i == 0 ? 1 : 0);   // 0: right after the one before
        tile_data += stored[i];
    }
    const bool gz = o.internal_compression == GZIPPED;
    const QByteArray root = gz ? gzipped(directory) : directory;
    const QByteArray metadata = gz ? gzipped(o.metadata) : o.metadata;

    QByteArray h(127, '\0');
    auto u64 = [&h](int at, quint64 v) { qToLittleEndian(v, h.data() + at); };
    auto i32 = [&h](int at, double degrees) { qToLittleEndian(qint32(qRound(degrees * 1e7)), h.data() + at); };
    h.replace(0, 7, "PMTiles");
    h[7] = 3;
    const quint64 root_at = 127, meta_at = root_at + quint64(root.size());
    const quint64 tiles_at = meta_at + quint64(metadata.size());
    u64(8, root_at);
    u64(16, quint64(root.size()));
    u64(24, meta_at);
    u64(32, quint64(metadata.size()));
    u64(40, tiles_at);   // no leaf directories
    u64(48, 0);
    u64(56, tiles_at);
    u64(64, quint64(tile_data.size()));
    u64(72, quint64(tiles.size()));
    u64(80, quint64(tiles.size()));
    u64(88, quint64(tiles.size()));
    h[96] = 1;   // clustered
    h[97] = char(o.internal_compression);
    h[98] = char(o.tile_compression);
    h[99] = char(o.tile_type);
    h[100] = char(o.min_zoom);
    h[101] = char(o.max_zoom);
    i32(102, o.bounds[0]);
    i32(106, o.bounds[1]);
    i32(110, o.bounds[2]);
    i32(114, o.bounds[3]);
    h[118] = char(o.min_zoom);
    return h + root + metadata + tile_data;
}

inline bool write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A vector tile with one layer `layer` holding one square, its corners at (x0, y0) and (x1, y1)
// in the tile's 4096 units (y down).
inline QByteArray square_vector_tile(const QByteArray& layer, int x0, int y0, int x1, int y1)
{
    auto zigzag = [](qint64 v) { return quint64((v << 1) ^ (v >> 63)); };
    auto field = [](QByteArray& out, int number, const QByteArray& bytes) {
        append_varint(out, quint64(number) << 3 | 2);
        append_varint(out, quint64(bytes.size()));
        out += bytes;
    };
    QByteArray geometry;
    append_varint(geometry, 1 | (1 << 3));   // MoveTo, once
    append_varint(geometry, zigzag(x0));
    append_varint(geometry, zigzag(y0));
    append_varint(geometry, 2 | (3 << 3));   // LineTo, three times
    for (auto [dx, dy] : {std::pair{x1 - x0, 0}, std::pair{0, y1 - y0}, std::pair{x0 - x1, 0}}) {
        append_varint(geometry, zigzag(dx));
        append_varint(geometry, zigzag(dy));
    }
    append_varint(geometry, 7 | (1 << 3));   // ClosePath
    QByteArray feature;
    append_varint(feature, 3 << 3);   // type: polygon
    append_varint(feature, 3);
    field(feature, 4, geometry);
    QByteArray l;
    append_varint(l, 15 << 3);   // version 2
    append_varint(l, 2);
    field(l, 1, layer);
    field(l, 2, feature);
    append_varint(l, 5 << 3);   // extent
    append_varint(l, 4096);
    QByteArray tile;
    field(tile, 3, l);
    return tile;
}

}  // namespace skevlin::test
