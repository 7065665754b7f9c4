// Builds small device tables for the map tests, column by column.
#pragma once

#include "skevlin/device_table.h"

#include <optional>
#include <string>
#include <vector>

namespace skevlin::test {

struct ColumnSpec {
    Key key;
    NumberKind kind;
    std::vector<std::optional<std::string>> cells;   // raw UTF-8 bytes; nullopt: missing
};

inline DeviceTable make_table(const std::vector<ColumnSpec>& column_specs)
{
    DeviceTable table;
    const std::size_t rows = column_specs.empty() ? 0 : column_specs.front().cells.size();
    for (const ColumnSpec& column_spec : column_specs) {
        DeviceTable::Column c;
        c.key = column_spec.key;
        c.kind = column_spec.kind;
        if (column_spec.kind == NumberKind::text)
            c.offsets.push_back(std::uint32_t(table.arena().size()));
        for (const auto& cell : column_spec.cells) {
            c.missing.push_back(cell ? 0 : 1);
            switch (column_spec.kind) {
            case NumberKind::integer: c.ints.push_back(cell ? std::stoll(*cell) : 0); break;
            case NumberKind::floating: c.doubles.push_back(cell ? std::stod(*cell) : 0.0); break;
            case NumberKind::text:
                if (cell)
                    table.arena() += *cell;
                c.offsets.push_back(std::uint32_t(table.arena().size()));
                break;
            }
        }
        table.mutable_columns().push_back(std::move(c));
    }
    table.finish_build(rows);
    return table;
}

}  // namespace skevlin::test
