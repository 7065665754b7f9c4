// Small numbers for the texts of one column (vendors, SSIDs), given once per table: counting
// names over any set of rows then adds up integers instead of hashing every text again.
#pragma once

#include "skevlin/device_table.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace skevlin {

struct TextIds {
    // Per row; 0 for missing and blank cells (spaces and tabs only) and columns that are not text.
    ColumnVector<std::uint32_t> id;
    // Per id from 1, the first row holding its text; equal ids are equal texts, byte for byte.
    std::vector<std::uint32_t> first_row{0};
    // Per id, its first eight bytes as a number that orders as the bytes do (zero-padded): equal
    // counts are mostly ranked without reading the texts, scattered over the table.
    std::vector<std::uint64_t> prefix{0};

    std::size_t row_count() const { return id.size(); }
    std::size_t id_count() const { return first_row.size(); }   // 0 included
};

// How the work goes: in parts over the cores, or all on the calling thread (a thread of
// idle_pool(), whose work must not take the cores from others).
enum class Spread { cores, calling_thread };

// A set `cancel` abandons the work between its passes and gives no ids (every row 0).
TextIds text_ids(const DeviceTable& table, Key key, const std::atomic<bool>* cancel = nullptr,
                 Spread spread = Spread::cores);

// The ids the statistics count.
struct NameIds {
    TextIds vendor;
    TextIds ssid;
};
NameIds name_ids(const DeviceTable& table, const std::atomic<bool>* cancel = nullptr,
                 Spread spread = Spread::cores);

// The cell counted as a name: empty for blank cells.
std::string_view name_text(std::string_view cell);

std::uint64_t text_prefix(std::string_view s);

// A text's hash, eight bytes at a time.
std::uint64_t text_hash(std::string_view s);

}  // namespace skevlin
