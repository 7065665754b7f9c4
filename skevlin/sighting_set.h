// The sightings a merged table holds, for telling whether a row of another file repeats one:
// kept beside the table so that adding a file reads only that file's rows.
#pragma once

#include "skevlin/device_table.h"
#include "skevlin/text_cells.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skevlin {

// What makes two rows the same sighting; the views stay valid until the reader's next read.
struct SightingKey {
    std::optional<std::uint64_t> mac;
    std::string_view mac_text;   // when no 48-bit address
    std::string_view time;
    double lat, lon, signal;

    bool operator==(const SightingKey& o) const;
    std::uint64_t fingerprint() const;
};

class SightingReader {
public:
    explicit SightingReader(const DeviceTable& table);
    SightingKey read(std::size_t row);

private:
    const DeviceTable& _table;
    TextCells _macs, _times;
    const DeviceTable::Column* _signal = nullptr;   // null: none, or not numbers
    std::string _mac_buffer, _time_buffer;
};

// Two rows are the same sighting when they have the same normalised MAC (or the same trimmed
// MAC text when it is no address), FirstSeen text, coordinates and RSSI.
class SightingSet {
public:
    SightingSet() = default;

    // The set of a table's rows, as if each was added in turn.
    static SightingSet of(const DeviceTable& table, const std::atomic<bool>* cancel = nullptr);

    std::size_t rows() const { return _fingerprints.size(); }

    // Which table the set stands for: a set handed on with a table is used only for that one.
    void describe(const DeviceTable& table) { _table = &table; }
    bool describes(const DeviceTable& table) const { return _table == &table && rows() == table.row_count(); }

    // The rows of `added` after those of `held` (the table this set was made of): per added
    // row 1 when it stays, 0 when it repeats a row of `held`; repeats within `added` stay, as
    // they do in a file loaded alone. Returns the set of the table the kept rows make after
    // `held`'s; an empty set when cancelled.
    SightingSet with(const DeviceTable& held, const DeviceTable& added, std::vector<std::uint8_t>& keep,
                     const std::atomic<bool>* cancel = nullptr) const;

private:
    void grow_to(std::size_t rows);

    ColumnVector<std::uint64_t> _fingerprints;   // per row
    ColumnVector<std::int32_t> _first;           // open addressing: each distinct sighting's first row, or -1
    std::size_t _distinct = 0;
    const DeviceTable* _table = nullptr;
};

}  // namespace skevlin
