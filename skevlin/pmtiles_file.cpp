/*
 * Opens a PMTiles archive, checks it and hands out byte ranges of it. open() reads the fixed
 * header, checks that the sections lie inside the file, then inflates and walks the root
 * directory; if one of these steps fails, the caller gets null and a reason. Unusable bounds or
 * metadata only leave their fields in PmtilesInfo empty. Leaf directories and tiles are not
 * inspected here, only the ranges that entries of the root directory give for them.
 */
#include "skevlin/pmtiles_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtEndian>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace skevlin {

namespace {

constexpr int HEADER_SIZE = 127;
constexpr qint64 MAX_METADATA = 4 * 1024 * 1024;
// Limits the memory a small but highly compressed input can take up.
constexpr qint64 MAX_INFLATED = 16 * 1024 * 1024;

// open() turns away values above GZIP, so inflated() only has to tell gzip from the rest.
enum Compression : quint8 { UNKNOWN_COMPRESSION = 0, NO_COMPRESSION = 1, GZIP = 2 };
enum TileType : quint8 { MVT = 1, PNG = 2, JPEG = 3, WEBP = 4 };

QString tr(const char* text)
{
    return QCoreApplication::translate("PmtilesFile", text);
}

// The fields of the fixed header this side needs, as the file has them.
struct Header {
    quint64 root_offset, root_length, metadata_offset, metadata_length;
    quint64 leaf_offset, leaf_length, tile_offset, tile_length;
    quint8 internal_compression, tile_compression, tile_type, min_zoom, max_zoom;
    qint32 min_lon, min_lat, max_lon, max_lat;
};

// `h` must point to at least HEADER_SIZE bytes. The values are listed in the order of Header's
// members, so a change to one order needs the same change to the other.
Header header_of(const uchar* h)
{
    auto u64 = [h](int at) { return qFromLittleEndian<quint64>(h + at); };
    auto i32 = [h](int at) { return qFromLittleEndian<qint32>(h + at); };
    return Header{u64(8),  u64(16), u64(24), u64(32), u64(40), u64(48), u64(56), u64(64),
                  h[97],   h[98],   h[99],   h[100],  h[101],  i32(102), i32(106), i32(110), i32(114)};
}

// The length is compared with the room after the offset because a sum could wrap: offset 100 and
// length 2^64 - 50 would add up to 50 and seem to fit.
bool section_fits(quint64 offset, quint64 length, qint64 size)
{
    return offset <= quint64(size) && length <= quint64(size) - offset;
}

// The whole of a gzip stream, or nullopt when it is not one or inflates past MAX_INFLATED.
std::optional<QByteArray> gunzip(const QByteArray& in)
{
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = uInt(in.size());
    QByteArray out;
    int result = Z_OK;
    // Each round adds room for 64 KiB and then trims `out` to what inflate() wrote. Input that
    // keeps inflating leaves the loop at the limit with Z_OK, not Z_STREAM_END, and so counts as a
    // failure below.
    while (result == Z_OK && out.size() < MAX_INFLATED) {
        const qsizetype had = out.size();
        out.resize(had + 65536);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        zs.avail_out = 65536;
        result = inflate(&zs, Z_NO_FLUSH);
        out.resize(had + 65536 - qsizetype(zs.avail_out));
        if (result == Z_BUF_ERROR && zs.avail_in == 0)
            break;   // the stream stops short
    }
    inflateEnd(&zs);
    return result == Z_STREAM_END ? std::optional<QByteArray>(out) : std::nullopt;
}

// Unknown compression is taken as none; if that is wrong for the root directory, directory_sound()
// still has to accept the bytes.
std::optional<QByteArray> inflated(const QByteArray& in, quint8 compression)
{
    if (compression == NO_COMPRESSION || compression == UNKNOWN_COMPRESSION)
        return in;
    return gunzip(in);
}

// Unsigned little-endian base-128 numbers, as the directories hold them.
class Varints {
public:
    // Keeps pointers into `bytes`, which must outlive the reader and stay unchanged.
    explicit Varints(const QByteArray& bytes)
        : _p(reinterpret_cast<const uchar*>(bytes.constData())), _end(_p + bytes.size())
    {
    }

    // Each byte holds seven bits, lowest group first, and its top bit says that more follow: 0xAC
    // 0x02 gives 44 + (2 << 7) = 300. Running out of bytes, or a tenth byte that still announces
    // another, gives 0 and clears _ok for good, so a caller may read a whole batch before it
    // checks ok().
    quint64 next()
    {
        quint64 value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (_p == _end) {
                _ok = false;
                return 0;
            }
            const uchar b = *_p++;
            value |= quint64(b & 0x7f) << shift;
            if (!(b & 0x80))
                return value;
        }
        _ok = false;
        return 0;
    }

    bool ok() const { return _ok; }
    bool at_end() const { return _p == _end; }

private:
    const uchar* _p;
    const uchar* _end;
    bool _ok = true;
};

// Whether `bytes` is a sound directory: tile numbers rising, every entry pointing inside the tile
// data (or, for a leaf directory, inside the leaf directories), nothing left over.
bool directory_sound(const QByteArray& bytes, const Header& h)
{
    Varints in(bytes);
    const quint64 count = in.next();
    // The directory is stored column by column, and an entry takes at least one byte in each of
    // the four columns. A count above a quarter of the size is therefore false, and is refused
    // before it sizes the vectors.
    if (!in.ok() || count == 0 || count > quint64(bytes.size()) / 4)
        return false;
    std::vector<quint64> run_lengths(count), lengths(count);
    quint64 id = 0;
    for (quint64 i = 0; i < count; ++i) {
        const quint64 step = in.next();
        // Tile numbers are stored as steps from the one before. Only the first may be 0, and the
        // second test keeps the sum from wrapping.
        if ((i > 0 && step == 0) || step > std::numeric_limits<quint64>::max() - id)
            return false;
        id += step;
    }
    for (quint64& r : run_lengths)
        r = in.next();
    for (quint64& l : lengths)
        l = in.next();
    quint64 end_of_last = 0;
    for (quint64 i = 0; i < count && in.ok(); ++i) {
        const quint64 given = in.next();
        if (given == 0 && i == 0)
            return false;
        // Offsets are stored plus one, and 0 means "right after the previous entry", which the
        // first entry does not have. Lengths 100 and 50 with stored offsets 1 and 0 start at 0 and
        // 100.
        const quint64 offset = given == 0 ? end_of_last : given - 1;
        // A run length of 0 marks an entry for a leaf directory, whose offset counts from the leaf
        // section and not from the tile data.
        const quint64 room = run_lengths[i] > 0 ? h.tile_length : h.leaf_length;
        if (lengths[i] == 0 || offset > room || lengths[i] > room - offset)
            return false;
        end_of_last = offset + lengths[i];
    }
    return in.ok() && in.at_end();
}

std::optional<std::array<double, 4>> bounds_of(const Header& h)
{
    const double w = h.min_lon / 1e7, s = h.min_lat / 1e7, e = h.max_lon / 1e7, n = h.max_lat / 1e7;
    // The header holds degrees times ten million, so 133765432 is 13.3765432. An empty box, or one
    // whose west edge lies east of its east edge, gives no bounds, but the archive still opens.
    if (!(w >= -180 && e <= 180 && s >= -90 && n <= 90 && w < e && s < n))
        return std::nullopt;
    return std::array<double, 4>{s, w, n, e};
}

QString attribution_of(const QByteArray& json)
{
    // The last argument turns exceptions off: broken JSON gives a discarded value, which
    // is_object() then rejects.
    const nlohmann::json metadata = nlohmann::json::parse(json.constData(), json.constData() + json.size(), nullptr,
                                                          false);
    if (!metadata.is_object())
        return {};
    const auto it = metadata.find("attribution");
    if (it == metadata.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

}  // namespace

bool has_pmtiles_magic(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(7) == "PMTiles";
}

std::unique_ptr<PmtilesFile> PmtilesFile::open(const QString& path, QString* error)
{
    auto fail = [error](const QString& why) -> std::unique_ptr<PmtilesFile> {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!QFileInfo::exists(path))
        return fail(tr("the file does not exist"));
    std::unique_ptr<PmtilesFile> file(new PmtilesFile(path));
    if (!file->_file.open(QIODevice::ReadOnly))
        return fail(tr("the file cannot be read"));
    const qint64 size = file->_file.size();
    const QByteArray head = file->_file.read(HEADER_SIZE);
    // Tested before the length, so that a short file of another kind is reported as not being
    // PMTiles rather than as cut off.
    if (!head.startsWith("PMTiles"))
        return fail(tr("it is not a PMTiles file"));
    if (head.size() < HEADER_SIZE)
        return fail(tr("the file ends within its header"));
    if (head[7] != 3)
        return fail(tr("it is PMTiles version %1, and only version 3 can be read").arg(int(quint8(head[7]))));
    const Header h = header_of(reinterpret_cast<const uchar*>(head.constData()));
    if (h.tile_type < MVT || h.tile_type > WEBP)
        return fail(tr("its tiles are of a kind the map cannot draw"));
    if (h.internal_compression > GZIP || h.tile_compression > GZIP)
        return fail(tr("it is compressed in a way the map cannot read"));
    if (h.min_zoom > h.max_zoom || h.max_zoom > 30)
        return fail(tr("its zoom levels are damaged"));
    // The root directory has the tighter limit because the page expects it within its first read.
    // As every section ends inside the file, the later casts of offsets and lengths to qint64 lose
    // nothing.
    const bool sections_fit = section_fits(h.root_offset, h.root_length, std::min(size, FIRST_READ)) &&
                              section_fits(h.metadata_offset, h.metadata_length, size) &&
                              section_fits(h.leaf_offset, h.leaf_length, size) &&
                              section_fits(h.tile_offset, h.tile_length, size);
    if (!sections_fit)
        return fail(tr("the file is truncated or damaged"));
    const std::optional<QByteArray> root =
        inflated(file->bytes(qint64(h.root_offset), qint64(h.root_length)), h.internal_compression);
    if (h.root_length == 0 || !root || !directory_sound(*root, h))
        return fail(tr("its directory of tiles is damaged"));

    PmtilesInfo& info = file->_info;
    info.vector = h.tile_type == MVT;
    info.min_zoom = h.min_zoom;
    info.max_zoom = h.max_zoom;
    info.bounds = bounds_of(h);
    info.size = size;
    // Metadata supplies the attribution only, so when it is too long or unreadable the text stays
    // empty and opening goes on.
    if (h.metadata_length > 0 && h.metadata_length <= quint64(MAX_METADATA)) {
        file->_file.seek(qint64(h.metadata_offset));
        const std::optional<QByteArray> json =
            inflated(file->_file.read(qint64(h.metadata_length)), h.internal_compression);
        if (json)
            info.attribution = attribution_of(*json);
    }
    return file;
}

QByteArray PmtilesFile::bytes(qint64 offset, qint64 length)
{
    const qint64 size = _file.size();
    if (offset < 0 || offset >= size || length <= 0 || length > MAX_RANGE || !_file.seek(offset))
        return {};
    // A 1000-byte file asked for 200 bytes from 900 gives 100. The check above keeps the
    // difference positive, and no sum of offset and length is formed that could overflow.
    return _file.read(std::min(length, size - offset));
}

}  // namespace skevlin
