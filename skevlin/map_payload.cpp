#include "skevlin/map_payload.h"

#include "skevlin/background_work.h"
#include "skevlin/device_table.h"
#include "skevlin/map_elements.h"

#include <algorithm>


namespace skevlin {

QByteArray points_payload(const DeviceTable& table,
                          const std::vector<std::size_t>* active_positions)
{
    const ElementWriter elements(table, active_positions);
    const std::size_t count = elements.count();
    QByteArray out("[");
    // Large lists are written in two halves at once; the second half is then appended into
    // the room the first half's estimate left for it.
    constexpr std::size_t SPLIT_FROM = 200000;
    if (count >= SPLIT_FROM && core_count() > 1) {
        const std::size_t mid = count / 2;
        QByteArray second;
        run_in_parts(2, [&](std::size_t half) {
            if (half == 0)
                elements.write_elements(out, 0, mid);
            else
                elements.write_elements(second, mid, count);
        });
        out.reserve(out.size() + second.size() + 1);
        out.append(second);
    } else {
        elements.write_elements(out, 0, count);
    }
    out.append(']');
    return out;
}

QByteArray points_payload_within(const DeviceTable& table,
                                 const std::vector<std::size_t>* active_positions, qsizetype at_most)
{
    const ElementWriter elements(table, active_positions);
    const std::size_t count = elements.count();
    QByteArray out("[");
    // A block at a time: the map asks this of lists of tens of thousands of points, most of
    // which pass the limit, and writing each whole before finding so kept a core busy through a
    // drag of the time window.
    constexpr std::size_t BLOCK = 4096;
    for (std::size_t first = 0; first < count; first += BLOCK) {
        elements.write_elements(out, first, std::min(count, first + BLOCK));
        if (out.size() + 1 > at_most)
            return {};
    }
    out.append(']');
    return out.size() <= at_most ? out : QByteArray();
}

QByteArray point_record(const DeviceTable& table, const std::vector<std::size_t>* active_positions,
                        std::size_t k)
{
    const ElementWriter elements(table, active_positions);
    QByteArray out;
    if (k >= elements.count())
        return out;
    {
        JsonWriter w(out);
        elements.write(w, elements.row(k));
    }
    return out;
}

}  // namespace skevlin
