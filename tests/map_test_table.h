// Builds small device tables for the map tests, column by column.
#pragma once

#include "skevlin/device_table_builder.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skevlin::test {

struct ColumnSpec {
    Key key;
    NumberKind kind;
    std::vector<std::optional<std::string>> cells;   // raw UTF-8 bytes; nullopt: missing
};

inline DeviceTable make_table(const std::vector<ColumnSpec>& column_specs)
{
    DeviceTableBuilder table;
    for (const ColumnSpec& column_spec : column_specs) {
        const std::size_t c = table.add_column(column_spec.key, column_spec.kind,
                                               DeviceTableBuilder::TextPlace::shared_arena);
        for (const auto& cell : column_spec.cells)
            table.append_cell(c, cell ? std::optional<std::string_view>(*cell) : std::nullopt);
    }
    return table.finish();
}

}  // namespace skevlin::test
