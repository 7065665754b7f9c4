/*
 * Builds selections over a shared table and answers where their rows lie. The static makers all
 * end in the one private constructor, which gives each selection with a table a fresh generation.
 * An inactive filter, or a box that holds every row of an unfiltered table, leads to all_of and so
 * needs no row list. Box queries answer in places, which within turns back into row positions for
 * the new selection.
 */
#include "skevlin/selection.h"

#include "skevlin/table_coordinates.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace skevlin {

namespace {

quint64 next_generation()
{
    // Counting starts at 1, which leaves 0 for selections without a table. Relaxed order is
    // enough: the addition is atomic, so no two callers get the same number.
    static std::atomic<quint64> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The initialisers after the first test the member _table, since the parameter has been moved
// from; _table must therefore stay declared first. Without a table the list is dropped too, so
// count() is 0.
Selection::Selection(DeviceTablePtr table, std::shared_ptr<const std::vector<std::size_t>> rows)
    : _table(std::move(table)), _rows(_table ? std::move(rows) : nullptr),
      _generation(_table ? next_generation() : 0)
{
}

Selection Selection::all_of(DeviceTablePtr table)
{
    return Selection(std::move(table), nullptr);
}

Selection Selection::of_rows(DeviceTablePtr table, std::vector<std::size_t> rows)
{
    return Selection(std::move(table), std::make_shared<const std::vector<std::size_t>>(std::move(rows)));
}

Selection Selection::filtered(DeviceTablePtr table, const FilterState& state)
{
    if (!table || !filter_is_active(state))
        return all_of(std::move(table));
    std::vector<std::size_t> rows = filter_rows(*table, state);
    return of_rows(std::move(table), std::move(rows));
}

std::vector<std::size_t> Selection::places_in(const GeoBox& box) const
{
    if (!_table)
        return {};
    return points_in_box(*_table, rows(), box);
}

Selection Selection::within(const GeoBox& box) const
{
    if (!_table)
        return {};
    std::vector<std::size_t> places = places_in(box);
    if (!_rows && places.size() == total())
        return all_of(_table);   // the whole table: exported without copying it
    // Places become rows of the table: with the row list 4, 9, 12, place 2 turns into row 12.
    for (std::size_t& place : places)
        place = row(place);
    return of_rows(_table, std::move(places));
}

std::optional<GeoBox> Selection::extent() const
{
    const std::size_t n = count();
    if (n == 0)
        return std::nullopt;
    const TableCoordinates at(*_table);
    // The box starts inside out, so the first row sets all four sides.
    GeoBox box{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = row(k);
        box.south = std::min(box.south, at.lat(i));
        box.north = std::max(box.north, at.lat(i));
        box.west = std::min(box.west, at.lon(i));
        box.east = std::max(box.east, at.lon(i));
    }
    return box;
}

}  // namespace skevlin
