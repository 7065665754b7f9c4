#include "skevlin/map_payload.h"

#include "skevlin/device_table.h"
#include "skevlin/map_elements.h"

#include <thread>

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
    if (count >= SPLIT_FROM && std::thread::hardware_concurrency() > 1) {
        const std::size_t mid = count / 2;
        QByteArray second;
        std::thread worker([&] { elements.write_elements(second, mid, count); });
        elements.write_elements(out, 0, mid);
        worker.join();
        out.reserve(out.size() + second.size() + 1);
        out.append(second);
    } else {
        elements.write_elements(out, 0, count);
    }
    out.append(']');
    return out;
}

}  // namespace skevlin
