#include "skevlin/map_layout.h"

#include "skevlin/background_work.h"
#include "skevlin/map_elements.h"
#include "skevlin/point_pyramid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace skevlin {

namespace {

// The extent of a list in degrees, and each point's place on the page's world square (Web
// Mercator, 0 to 1).
struct Extent {
    double south = INFINITY, north = -INFINITY, west = INFINITY, east = -INFINITY;

    // Adds a point and gives its place; a point without finite coordinates has none (NO_PLACE).
    void place(double lat, double lon, std::uint32_t& x, std::uint32_t& y)
    {
        constexpr double MAX_LAT = 85.0511287798;
        if (!std::isfinite(lat) || !std::isfinite(lon)) {
            x = y = NO_PLACE;
            return;
        }
        south = std::min(south, lat);
        north = std::max(north, lat);
        west = std::min(west, lon);
        east = std::max(east, lon);
        const double s = std::sin(std::clamp(lat, -MAX_LAT, MAX_LAT) * (M_PI / 180));
        x = fixed_place(std::clamp(0.5 + lon / 360, 0.0, 1.0));
        y = fixed_place(std::clamp(0.5 - std::log((1 + s) / (1 - s)) / (4 * M_PI), 0.0, 1.0));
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

}  // namespace

PointsLayout points_layout(const DeviceTable& table,
                           const std::vector<std::size_t>* active_positions,
                           const std::function<bool()>& cancelled)
{
    const ElementWriter elements(table, active_positions);
    const std::size_t count = elements.count();
    PointsLayout layout;
    const IndexColumns c = size_index(layout.index, count);
    std::atomic<bool> stop{false};
    auto measure = [&](std::size_t first, std::size_t last, Extent& ext) {
        for (std::size_t k = first; k < last; ++k) {
            if ((k & 0xffff) == 0 && cancelled && cancelled()) {
                stop = true;
                return;
            }
            const std::size_t row = elements.row(k);
            ext.place(elements.lat(row), elements.lon(row), c.xs[k], c.ys[k]);
            c.types[k] = std::uint8_t(elements.type_code(row));
        }
    };
    Extent ext, other;
    constexpr std::size_t SPLIT_FROM = 100000;
    if (count >= SPLIT_FROM && core_count() > 1) {
        run_in_parts(2, [&](std::size_t half) {
            if (half == 0)
                measure(0, count / 2, ext);
            else
                measure(count / 2, count, other);
        });
    } else {
        measure(0, count, ext);
    }
    if (stop)
        return {};
    ext.merge(other);
    write_index_head(layout.index, count, ext);
    return layout;
}

PointPyramid points_pyramid(const QByteArray& index, const std::function<bool()>& cancelled)
{
    if (index.size() < qsizetype(INDEX_HEAD))
        return {};
    std::uint32_t count = 0;
    std::memcpy(&count, index.constData(), sizeof count);
    if (index.size() != qsizetype(INDEX_HEAD + std::size_t(count) * 9))
        return {};
    const auto* xs = reinterpret_cast<const std::uint32_t*>(index.constData() + INDEX_HEAD);
    const auto* types = reinterpret_cast<const std::uint8_t*>(xs + 2 * std::size_t(count));
    return build_point_pyramid(xs, xs + count, types, count, POINT_TYPE_OTHER + 1, core_count(),
                               PointPyramid::DENSE_FROM, cancelled);
}

}  // namespace skevlin
