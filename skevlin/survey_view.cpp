/*
 * Turns a loaded table into what the window shows. One path groups rows into devices and builds a
 * second table with one row per device. Another picks the rows that pass the filter and whose file
 * is not hidden. The last collects one device's sightings through the same index and writes them
 * as JSON. Device numbers and row numbers are positions, so an index must be used with the very
 * table it was built from.
 */
#include "skevlin/survey_view.h"

#include "skevlin/sighting_time.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace skevlin {

std::shared_ptr<const DeviceView> make_device_view(const DeviceTablePtr& table,
                                                   const ColumnVector<std::uint16_t>& source,
                                                   PositionEstimate estimate,
                                                   const std::atomic<bool>* cancel,
                                                   const ColumnVector<std::int64_t>* first_seen)
{
    if (!table)
        return nullptr;
    auto index = std::make_shared<DeviceIndex>(build_device_index(*table, first_seen, cancel));
    // The index builder is given the same flag, so its result is not used once the flag is set.
    if (cancel && cancel->load())
        return nullptr;
    auto view = std::make_shared<DeviceView>();
    view->table = share_table(device_rows(*table, *index, estimate));
    // Zero-filled, so an empty `source` leaves every device at file 0.
    view->source.resize(index->device_count(), 0);
    if (!source.empty()) {
        for (std::size_t d = 0; d < index->device_count(); ++d)
            view->source[d] = source[index->representative_row(d)];
    }
    // Moved only now, because the steps above still read through `index`.
    view->index = std::move(index);
    view->estimate = estimate;
    return view;
}

Selection shown_selection(DeviceTablePtr table, const FilterState& state,
                          const ColumnVector<std::uint16_t>& source, const std::vector<bool>& shown,
                          const DerivedColumns* derived)
{
    const bool all_shown = std::all_of(shown.begin(), shown.end(), [](bool s) { return s; });
    // An empty `shown` counts as all shown. With `derived` and an active filter the work goes on
    // below even then, so that the columns already made are used.
    if (!table || (all_shown && (!derived || !filter_is_active(state))))
        return Selection::filtered(std::move(table), state);
    // With `shown` {true, false}, a row of file 1 is hidden, while one of file 2 is past the end
    // and stays.
    auto hidden = [&](std::size_t row) {
        const std::size_t file = source.empty() ? 0 : source[row];
        return file < shown.size() && !shown[file];
    };
    std::vector<std::size_t> rows;
    if (filter_is_active(state)) {
        rows = derived ? filter_rows(*table, *derived, state) : filter_rows(*table, state);
    } else {
        rows.resize(table->row_count());
        std::iota(rows.begin(), rows.end(), std::size_t(0));
    }
    if (!all_shown)
        rows.erase(std::remove_if(rows.begin(), rows.end(), hidden), rows.end());
    // The table is moved last, since the filter above reads it; removing hidden rows has kept the
    // order of the rest.
    return Selection::of_rows(std::move(table), std::move(rows));
}

std::vector<SightingPoint> device_sightings(const DeviceTable& table, const DeviceIndex& index,
                                            std::size_t device)
{
    std::vector<SightingPoint> out;
    if (device >= index.device_count())
        return out;
    const std::int32_t* rows = index.sighting_rows(device);
    out.reserve(index.sightings(device));
    for (std::size_t k = 0; k < index.sightings(device); ++k) {
        const std::size_t r = std::size_t(rows[k]);
        SightingPoint p;
        p.lat = table.lat(r);
        p.lon = table.lon(r);
        p.time = parse_sighting_time(table.text_form(Key::first_seen, r)).value_or(UNKNOWN_TIME);
        p.signal = table.value(Key::signal, r).to_double();
        out.push_back(p);
    }
    return out;
}

namespace {

QJsonValue number_or_null(double d)
{
    // JSON has no NaN or infinity; a default QJsonValue is null.
    return std::isfinite(d) ? QJsonValue(d) : QJsonValue();
}

}  // namespace

QByteArray trail_json(const std::vector<SightingPoint>& sightings, double centre_lat,
                      double centre_lon, double radius)
{
    QJsonArray dots;
    for (const SightingPoint& p : sightings) {
        // A sighting without a position is dropped, so dots may be fewer than sightings; one
        // without a signal stays, with null.
        if (std::isfinite(p.lat) && std::isfinite(p.lon))
            dots.append(QJsonArray{p.lat, p.lon, number_or_null(p.signal)});
    }
    QJsonObject trail;
    trail.insert(QStringLiteral("dots"), dots);
    trail.insert(QStringLiteral("centre"), QJsonArray{number_or_null(centre_lat), number_or_null(centre_lon)});
    trail.insert(QStringLiteral("radius"), number_or_null(radius));
    return QJsonDocument(trail).toJson(QJsonDocument::Compact);
}

}  // namespace skevlin
