// Columns read once from a table's text for the filters, the coverage cells and the statistics:
// one small value per row, computed on whatever thread asks (the window asks on a worker).
#pragma once

#include "skevlin/device_table.h"
#include "skevlin/radio_band.h"
#include "skevlin/security_class.h"
#include "skevlin/text_ids.h"

#include <cstdint>
#include <memory>

namespace skevlin {

// A row's type: its place in FILTER_TYPES (device_filter.h), else one of these.
enum class TypeCode : std::uint8_t { wifi, lte, ble, bt, other, untyped };
inline constexpr int TYPE_CODE_COUNT = 6;

class PendingNameIds;

struct DerivedColumns {
    ColumnVector<TypeCode> type;            // trimmed, any letter case; blank is untyped
    ColumnVector<SecurityClass> security;   // none for every row not typed WIFI
    ColumnVector<RadioBand> band;           // none for every row not typed WIFI
    ColumnVector<float> signal;             // RSSI in dBm; NaN where missing
    ColumnVector<std::int64_t> first_seen;  // first_seen_times() (sighting_time.h)
    // The vendors' and SSIDs' ids for the statistics; null while a worker makes them or when not
    // made at all (the texts are counted then: at 10M rows that is sooner than waiting).
    std::shared_ptr<const NameIds> name_ids() const;
    std::shared_ptr<PendingNameIds> pending_ids;

    std::size_t row_count() const { return type.size(); }
};

// The table has no frequency column: the band comes from the channel (radio_band.h).
DerivedColumns derive_columns(const DeviceTable& table);
// The same, but the names' ids are made on a worker afterwards: the filters, colours and the
// first statistics do not wait for them.
DerivedColumns derive_columns(const DeviceTablePtr& table);

// A numeric column as doubles, NaN where missing, for every row (all NaN when absent; a text
// column is read as numbers where it holds one).
ColumnVector<double> numbers_of(const DeviceTable& table, Key key);

}  // namespace skevlin
