#include "skevlin/map_layout.h"

#include "skevlin/background_work.h"
#include "skevlin/coarse_pyramid.h"
#include "skevlin/map_elements.h"
#include "skevlin/point_pyramid.h"
#include "skevlin/world_place.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

namespace skevlin {

namespace {

// The extent of a list in degrees.
struct Extent {
    double south = INFINITY, north = -INFINITY, west = INFINITY, east = -INFINITY;

    void add(double lat, double lon)
    {
        south = std::min(south, lat);
        north = std::max(north, lat);
        west = std::min(west, lon);
        east = std::max(east, lon);
    }

    void merge(const Extent& o)
    {
        south = std::min(south, o.south);
        north = std::max(north, o.north);
        west = std::min(west, o.west);
        east = std::max(east, o.east);
    }
};

// The page's point index: the point count (u32) and a zero, the extent (S W N E, NaN when
// empty), then per point x, y (fixed-point u32) and type (u8), each a column of its own.
struct IndexColumns {
    std::uint32_t* xs;
    std::uint32_t* ys;
    std::uint8_t* types;
};

constexpr std::size_t INDEX_HEAD = 8 + 32;

IndexColumns size_index(QByteArray& index, std::size_t count)
{
    index.resize(qsizetype(INDEX_HEAD + count * (4 + 4 + 1)));
    auto* const xs = reinterpret_cast<std::uint32_t*>(index.data() + INDEX_HEAD);
    return {xs, xs + count, reinterpret_cast<std::uint8_t*>(xs + 2 * count)};
}

void write_index_head(QByteArray& index, std::size_t count, const Extent& e)
{
    const bool any = e.south <= e.north;
    const double extent[4] = {any ? e.south : NAN, any ? e.west : NAN, any ? e.north : NAN, any ? e.east : NAN};
    const std::uint32_t head[2] = {std::uint32_t(count), 0};
    std::memcpy(index.data(), head, sizeof head);
    std::memcpy(index.data() + sizeof head, extent, sizeof extent);
}

const DeviceTable::Column* find_column(const DeviceTable& table, Key key)
{
    for (const auto& c : table.columns())
        if (c.key == key)
            return &c;
    return nullptr;
}

// The type codes of the texts met so far, by their bytes: a type column holds a handful of
// distinct texts, so each is judged about once per part instead of once per row.
class TypeCodes {
public:
    explicit TypeCodes(const DeviceTable& table)
    {
        const DeviceTable::Column* c = find_column(table, Key::type);
        if (!c || c->all_missing || c->kind != NumberKind::text)
            return;   // numbers are no type name
        _column = c;
        _text = c->own_text ? c->text.data() : table.arena().data();
    }

    int of(std::size_t row)
    {
        if (!_column || _column->missing[row])
            return POINT_TYPE_OTHER;
        const std::uint32_t begin = _column->offsets[row];
        const std::size_t len = _column->offsets[row + 1] - begin;
        if (len > 8)
            return point_type_code(_text + begin, len);
        std::uint64_t key = 0;
        std::memcpy(&key, _text + begin, len);
        Seen& seen = _seen[((key ^ len) * 0x9e3779b97f4a7c15ull) >> 58];
        if (seen.len != len || seen.key != key)
            seen = {key, std::uint8_t(len), std::uint8_t(point_type_code(_text + begin, len))};
        return seen.code;
    }

private:
    struct Seen {
        std::uint64_t key = 0;
        std::uint8_t len = 0xff;   // no text
        std::uint8_t code = 0;
    };
    const DeviceTable::Column* _column = nullptr;
    const char* _text = nullptr;
    std::array<Seen, 64> _seen{};
};

// A coordinate column as flat doubles, or null when it is held otherwise (then read per row).
const double* flat_doubles(const DeviceTable& table, Key key)
{
    const DeviceTable::Column* c = find_column(table, key);
    return c && !c->all_missing && c->kind == NumberKind::floating ? c->doubles.data() : nullptr;
}

// Lays out the list's points [first, last) and grows `ext` by them; false when cancelled.
template <class Row, class Lat, class Lon>
bool lay_out_part(std::size_t first, std::size_t last, Row row, Lat lat, Lon lon, TypeCodes& types,
                  const IndexColumns& c, Extent& ext, const std::function<bool()>& cancelled)
{
    for (std::size_t k = first; k < last; ++k) {
        if ((k & 0x3fff) == 0 && cancelled && cancelled())
            return false;
        const std::size_t r = row(k);
        const double la = lat(r), lo = lon(r);
        if (std::isfinite(la) && std::isfinite(lo)) {
            ext.add(la, lo);
            c.xs[k] = place_x(lo);
            c.ys[k] = place_y(la);
        } else {
            c.xs[k] = c.ys[k] = NO_PLACE;
        }
        c.types[k] = std::uint8_t(types.of(r));
    }
    return true;
}

// Lays out [first, last) reading the columns the quickest way the table allows.
bool lay_out_range(const DeviceTable& table, const ElementWriter& elements,
                   const std::vector<std::size_t>* positions, std::size_t first, std::size_t last,
                   const IndexColumns& c, Extent& ext, const std::function<bool()>& cancelled)
{
    TypeCodes types(table);
    const double* lats = flat_doubles(table, Key::lat);
    const double* lons = flat_doubles(table, Key::lon);
    if (!lats || !lons) {
        return lay_out_part(
            first, last, [&elements](std::size_t k) { return elements.row(k); },
            [&elements](std::size_t r) { return elements.lat(r); },
            [&elements](std::size_t r) { return elements.lon(r); }, types, c, ext, cancelled);
    }
    auto lat = [lats](std::size_t r) { return lats[r]; };
    auto lon = [lons](std::size_t r) { return lons[r]; };
    if (!positions)
        return lay_out_part(first, last, [](std::size_t k) { return k; }, lat, lon, types, c, ext, cancelled);
    return lay_out_part(
        first, last, [positions](std::size_t k) { return (*positions)[k]; }, lat, lon, types, c, ext, cancelled);
}

}  // namespace

PointsLayout points_layout(const DeviceTable& table,
                           const std::vector<std::size_t>* active_positions,
                           const std::function<bool()>& cancelled)
{
    const ElementWriter elements(table, active_positions);
    const std::size_t count = elements.count();
    PointsLayout layout;
    const IndexColumns c = size_index(layout.index, count);
    // Parts of a fixed size, many more than the cores: a core that another program holds up
    // leaves its share to the others.
    const std::size_t parts = std::max<std::size_t>(1, (count + POINTS_PER_PART - 1) / POINTS_PER_PART);
    std::vector<Extent> extents(parts);
    std::atomic<bool> stop{false};
    run_in_parts(parts, [&](std::size_t p) {
        const std::size_t first = p * POINTS_PER_PART, last = std::min(count, first + POINTS_PER_PART);
        if (!stop && !lay_out_range(table, elements, active_positions, first, last, c, extents[p], cancelled))
            stop = true;
    });
    if (stop || (cancelled && cancelled()))
        return {};
    Extent ext;
    for (const Extent& e : extents)
        ext.merge(e);
    write_index_head(layout.index, count, ext);
    return layout;
}

namespace {

// The places and types of a point index, when its size is that of its count.
struct IndexPlaces {
    const std::uint32_t* xs;   // then the ys
    const std::uint8_t* types;
    std::size_t count;
};

std::optional<IndexPlaces> index_places(const QByteArray& index)
{
    if (index.size() < qsizetype(INDEX_HEAD))
        return std::nullopt;
    std::uint32_t count = 0;
    std::memcpy(&count, index.constData(), sizeof count);
    if (index.size() != qsizetype(INDEX_HEAD + std::size_t(count) * 9))
        return std::nullopt;
    const auto* xs = reinterpret_cast<const std::uint32_t*>(index.constData() + INDEX_HEAD);
    return IndexPlaces{xs, reinterpret_cast<const std::uint8_t*>(xs + 2 * std::size_t(count)), count};
}

}  // namespace

PointPyramid points_pyramid(const QByteArray& index, const std::function<bool()>& cancelled)
{
    const std::optional<IndexPlaces> p = index_places(index);
    if (!p)
        return {};
    return build_point_pyramid(p->xs, p->xs + p->count, p->types, p->count, POINT_TYPE_OTHER + 1, core_count(),
                               PointPyramid::DENSE_FROM, cancelled);
}

QByteArray points_coarse_pyramid(const QByteArray& index, const std::function<bool()>& cancelled)
{
    const std::optional<IndexPlaces> p = index_places(index);
    if (!p)
        return {};
    const CoarsePyramid coarse =
        build_coarse_pyramid(p->xs, p->xs + p->count, p->types, p->count, POINT_TYPE_OTHER + 1, core_count(),
                             cancelled);
    if (cancelled && cancelled())
        return {};
    double extent[4];
    std::memcpy(extent, index.constData() + 8, sizeof extent);
    return coarse_pyramid_bytes(coarse, extent);
}

}  // namespace skevlin
