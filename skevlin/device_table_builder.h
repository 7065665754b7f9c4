// Building a DeviceTable: columns of a kind, cells appended in row order, then finish().
#pragma once

#include "skevlin/device_table.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace skevlin {

// Columns go into the table in the order added; every column must end with the table's row
// count of cells, or be a column whose cells are all missing (added filled, see add_column).
class DeviceTableBuilder {
public:
    // Where a text column keeps its bytes: its own storage, or the table's shared arena.
    enum class TextPlace { own, shared_arena };

    // A new empty column; returns its index for the append calls.
    std::size_t add_column(Key key, NumberKind kind, TextPlace place = TextPlace::own);
    // A column already filled (the loader's).
    void add_column(DeviceTable::Column column);

    void append_text(std::size_t column, std::string_view utf8);
    void append_integer(std::size_t column, std::int64_t value);
    void append_floating(std::size_t column, double value);
    void append_missing(std::size_t column);
    // One cell read from text: integer and floating columns parse it (std::stoll / std::stod).
    void append_cell(std::size_t column, const std::optional<std::string_view>& cell);

    // Cells of the column so far.
    std::size_t cell_count(std::size_t column) const;

    // The table with `rows` rows; without a count, the cells of the first column.
    DeviceTable finish(std::optional<std::size_t> rows = std::nullopt);
    DeviceTablePtr finish_shared(std::optional<std::size_t> rows = std::nullopt);

private:
    DeviceTable::Column& text_column(std::size_t column);
    void add_offset(DeviceTable::Column& c);

    DeviceTable _table;
};

}  // namespace skevlin
