/*
 * Fills a DeviceTable column by column: a column is created, cells are appended to it by its
 * index, and finish closes the table and hands it over. An appended cell adds one entry to the
 * column's `missing` list whatever its kind, and the length of that list is the cell count. Text
 * is kept as bytes run together, with offsets marking where the cells end.
 */
#include "skevlin/device_table_builder.h"

#include <limits>
#include <string>

namespace skevlin {

std::size_t DeviceTableBuilder::add_column(Key key, NumberKind kind, TextPlace place)
{
    DeviceTable::Column c;
    c.key = key;
    c.kind = kind;
    if (kind == NumberKind::text) {
        // Set before add_offset, which reads own_text to choose the length it records. That first
        // offset is the start of cell 0, so a text column made here has one more offset than
        // cells.
        c.own_text = place == TextPlace::own;
        add_offset(c);
    }
    _table._columns.push_back(std::move(c));
    return _table._columns.size() - 1;
}

void DeviceTableBuilder::add_column(DeviceTable::Column column)
{
    _table._columns.push_back(std::move(column));
}

// Records the current end of the text: in a column's own storage, the cells "ab", missing, "c"
// give offsets 0, 2, 2, 3. In the arena, bytes appended for another column in between also fall
// between this column's offsets.
void DeviceTableBuilder::add_offset(DeviceTable::Column& c)
{
    c.offsets.push_back(std::uint32_t(c.own_text ? c.text.size() : _table._arena.size()));
}

DeviceTable::Column& DeviceTableBuilder::text_column(std::size_t column)
{
    return _table._columns.at(column);
}

void DeviceTableBuilder::append_text(std::size_t column, std::string_view utf8)
{
    DeviceTable::Column& c = text_column(column);
    if (c.own_text)
        c.text.append(utf8);
    else
        _table._arena.append(utf8);
    add_offset(c);
    c.missing.push_back(0);
}

void DeviceTableBuilder::append_integer(std::size_t column, std::int64_t value)
{
    DeviceTable::Column& c = _table._columns.at(column);
    c.ints.push_back(value);
    c.missing.push_back(0);
}

void DeviceTableBuilder::append_floating(std::size_t column, double value)
{
    DeviceTable::Column& c = _table._columns.at(column);
    c.doubles.push_back(value);
    c.missing.push_back(0);
}

void DeviceTableBuilder::append_missing(std::size_t column)
{
    DeviceTable::Column& c = _table._columns.at(column);
    // A placeholder goes in with the flag, so that value i and flag i still belong to the same
    // row.
    switch (c.kind) {
    case NumberKind::integer: c.ints.push_back(0); break;
    case NumberKind::floating: c.doubles.push_back(std::numeric_limits<double>::quiet_NaN()); break;
    case NumberKind::text: add_offset(c); break;
    }
    c.missing.push_back(1);
}

void DeviceTableBuilder::append_cell(std::size_t column, const std::optional<std::string_view>& cell)
{
    if (!cell) {
        append_missing(column);
        return;
    }
    // std::stoll and std::stod throw when the text starts with no number or one out of range, and
    // no cell is added then. Text after the number is ignored: "12x" gives 12.
    switch (_table._columns.at(column).kind) {
    case NumberKind::integer: append_integer(column, std::stoll(std::string(*cell))); break;
    case NumberKind::floating: append_floating(column, std::stod(std::string(*cell))); break;
    case NumberKind::text: append_text(column, *cell); break;
    }
}

std::size_t DeviceTableBuilder::cell_count(std::size_t column) const
{
    return _table._columns.at(column).missing.size();
}

DeviceTable DeviceTableBuilder::finish(std::optional<std::size_t> rows)
{
    if (!rows)
        rows = _table._columns.empty() ? 0 : cell_count(0);
    _table.finish_build(*rows);
    // Leaves an empty table in the builder, which can then be filled again from add_column on.
    return std::exchange(_table, DeviceTable());
}

DeviceTablePtr DeviceTableBuilder::finish_shared(std::optional<std::size_t> rows)
{
    return share_table(finish(rows));
}

}  // namespace skevlin
