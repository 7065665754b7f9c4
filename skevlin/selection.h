// The devices on show: a loaded table and the rows of it that pass the filter, handed as one
// value to the map, the device list and export.
#pragma once

#include "skevlin/device_filter.h"
#include "skevlin/device_table.h"

#include <QtGlobal>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace skevlin {

// Place k of a selection stands for its k-th row: the map's point index k, the device list's
// "point_index". Copies share the table and the row list; neither is ever changed.
//
// The generation tells selections apart: every selection made by all_of, of_rows, filtered or
// within gets a number no other has had in this process, and copies keep it. Whoever holds
// place numbers (the page's points, the device list's entries) can so tell whether they still
// mean the same rows. A selection without a table has generation 0.
class Selection {
public:
    Selection() = default;

    // Every row of `table`, in order, without a list of them.
    static Selection all_of(DeviceTablePtr table);
    // The rows of `table` at `rows` (positions below its row count, in the order to show).
    static Selection of_rows(DeviceTablePtr table, std::vector<std::size_t> rows);
    // The rows that pass `state` (filter_rows); every row, without a list, when the state keeps
    // every row by construction (filter_is_active is false).
    static Selection filtered(DeviceTablePtr table, const FilterState& state);

    const DeviceTablePtr& table() const { return _table; }
    // The table's row count, whatever the filter; 0 without a table.
    std::size_t total() const { return _table ? _table->row_count() : 0; }
    // True when only some rows are chosen by a list (which may hold them all, or none).
    bool is_filtered() const { return bool(_rows); }

    std::size_t count() const { return _rows ? _rows->size() : total(); }
    // The row position at place k (k below count()).
    std::size_t row(std::size_t k) const { return _rows ? (*_rows)[k] : k; }
    // The row list, or null for every row (the form the payload writers take).
    const std::vector<std::size_t>* rows() const { return _rows.get(); }
    const std::shared_ptr<const std::vector<std::size_t>>& shared_rows() const { return _rows; }

    quint64 generation() const { return _generation; }

    // The places whose rows lie in `box`, in order (points_in_box).
    std::vector<std::size_t> places_in(const GeoBox& box) const;
    // The rows of this selection that lie in `box`, in the same order: a new selection (without
    // a list when it is every row of the table).
    Selection within(const GeoBox& box) const;
    // The smallest box holding every row's coordinates; nothing when no row is chosen.
    std::optional<GeoBox> extent() const;

private:
    Selection(DeviceTablePtr table, std::shared_ptr<const std::vector<std::size_t>> rows);

    DeviceTablePtr _table;
    std::shared_ptr<const std::vector<std::size_t>> _rows;   // null: every row
    quint64 _generation = 0;
};

}  // namespace skevlin
