#include "skevlin/survey_view.h"

#include <algorithm>
#include <numeric>

namespace skevlin {

std::shared_ptr<const DeviceView> make_device_view(const DeviceTablePtr& table,
                                                   const ColumnVector<std::uint16_t>& source,
                                                   PositionEstimate estimate,
                                                   const std::atomic<bool>* cancel)
{
    if (!table)
        return nullptr;
    auto index = std::make_shared<DeviceIndex>(build_device_index(*table, cancel));
    if (cancel && cancel->load())
        return nullptr;
    auto view = std::make_shared<DeviceView>();
    view->table = std::make_shared<const DeviceTable>(device_rows(*table, *index, estimate));
    view->source.resize(index->device_count(), 0);
    if (!source.empty()) {
        for (std::size_t d = 0; d < index->device_count(); ++d)
            view->source[d] = source[index->representative_row(d)];
    }
    view->index = std::move(index);
    view->estimate = estimate;
    return view;
}

Selection shown_selection(DeviceTablePtr table, const FilterState& state,
                          const ColumnVector<std::uint16_t>& source, const std::vector<bool>& shown)
{
    const bool all_shown = std::all_of(shown.begin(), shown.end(), [](bool s) { return s; });
    if (!table || all_shown)
        return Selection::filtered(std::move(table), state);
    auto hidden = [&](std::size_t row) {
        const std::size_t file = source.empty() ? 0 : source[row];
        return file < shown.size() && !shown[file];
    };
    std::vector<std::size_t> rows;
    if (filter_is_active(state)) {
        rows = filter_rows(*table, state);
    } else {
        rows.resize(table->row_count());
        std::iota(rows.begin(), rows.end(), std::size_t(0));
    }
    rows.erase(std::remove_if(rows.begin(), rows.end(), hidden), rows.end());
    return Selection::of_rows(std::move(table), std::move(rows));
}

}  // namespace skevlin
