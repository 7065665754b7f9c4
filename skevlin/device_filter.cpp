#include "skevlin/device_filter.h"

#include "skevlin/background_work.h"
#include "skevlin/derived_columns.h"
#include "skevlin/sighting_time.h"
#include "skevlin/text_cells.h"
#include "skevlin/text_search.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>

namespace skevlin {

std::optional<std::array<double, 4>> four_numbers(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    std::array<double, 4> v {};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(v[i]))
            return std::nullopt;
    }
    return v;
}

namespace {

QString trimmed_upper(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toUpper();
}

bool is_filter_type(const QString& type)
{
    return std::any_of(FILTER_TYPES.begin(), FILTER_TYPES.end(),
                       [&](QLatin1StringView t) { return type == t; });
}

bool chooses_some_security(const FilterState& state)
{
    const SecurityClassSet ticked = state.security & ALL_FILTER_SECURITY_CLASSES;
    return ticked != 0 && ticked != ALL_FILTER_SECURITY_CLASSES;
}

bool chooses_some_bands(const FilterState& state)
{
    const RadioBandSet ticked = state.bands & ALL_FILTER_BANDS;
    return ticked != 0 && ticked != ALL_FILTER_BANDS;
}

// A coordinate column read in place, when it holds floating numbers: the table's own accessors
// look the column up on every call.
struct FloatingCells {
    const double* values = nullptr;
    const std::uint8_t* missing = nullptr;

    FloatingCells(const DeviceTable& table, Key key)
    {
        for (const DeviceTable::Column& c : table.columns()) {
            if (c.key == key && c.kind == NumberKind::floating && !c.all_missing) {
                values = c.doubles.data();
                missing = c.missing.data();
            }
        }
    }
};

// Clears keep[i - from] for the rows of [from, to) outside the box; a missing coordinate lies
// in none.
void mark_in_box(const DeviceTable& table, const GeoBox& box, std::size_t from, std::size_t to, std::uint8_t* keep)
{
    const FloatingCells lat(table, Key::lat), lon(table, Key::lon);
    if (!lat.values || !lon.values) {
        for (std::size_t i = from; i < to; ++i)
            keep[i - from] &= std::uint8_t(box.contains(table.lat(i), table.lon(i)));
        return;
    }
    for (std::size_t i = from; i < to; ++i) {
        const double y = lat.values[i], x = lon.values[i];
        keep[i - from] &= std::uint8_t((lat.missing[i] | lon.missing[i]) == 0) &
                          std::uint8_t((box.south <= y) & (y <= box.north) & (box.west <= x) & (x <= box.east));
    }
}

// Every rule of a state as lookups per derived code, decided once before the rows.
struct RowTest {
    const DeviceTable& table;
    const DerivedColumns& derived;
    const FilterState& state;
    std::array<bool, TYPE_CODE_COUNT> type_ok{};
    bool by_security = false;
    std::array<bool, SECURITY_CLASS_COUNT> security_ok{};
    bool by_band = false;
    std::array<bool, RADIO_BAND_COUNT> band_ok{};
    bool by_signal = false;
    double signal_min = -INFINITY;
    double signal_max = INFINITY;
    bool by_time = false;
    std::int64_t since = UNKNOWN_TIME;
    std::int64_t until = std::numeric_limits<std::int64_t>::max();

    RowTest(const DeviceTable& t, const DerivedColumns& d, const FilterState& s)
        : table(t), derived(d), state(s)
    {
        const QSet<QString> types = effective_types(s);
        for (std::size_t k = 0; k < FILTER_TYPES.size(); ++k)
            type_ok[k] = types.contains(QString(FILTER_TYPES[k]));
        type_ok[std::size_t(TypeCode::other)] = true;
        type_ok[std::size_t(TypeCode::untyped)] = covers_all_filter_types(types);
        by_security = chooses_some_security(s);
        for (int c = 0; c < SECURITY_CLASS_COUNT; ++c)
            security_ok[std::size_t(c)] = (s.security & security_bit(SecurityClass(c))) != 0;
        by_band = chooses_some_bands(s);
        for (int b = 0; b < RADIO_BAND_COUNT; ++b)
            band_ok[std::size_t(b)] = (s.bands & band_bit(RadioBand(b))) != 0;
        by_signal = s.rssi_min || s.rssi_max;
        signal_min = s.rssi_min.value_or(-INFINITY);
        signal_max = s.rssi_max.value_or(INFINITY);
        by_time = s.since || s.until;
        since = s.since.value_or(UNKNOWN_TIME);
        until = s.until.value_or(std::numeric_limits<std::int64_t>::max());
    }

    // Sets keep[i - from] for the rows of [from, to) that pass every rule but the search: one
    // plain loop per rule over its column, which the compiler turns into vector code.
    void mark(std::size_t from, std::size_t to, std::uint8_t* keep) const
    {
        const std::size_t n = to - from;
        const TypeCode* type = derived.type.data() + from;
        for (std::size_t i = 0; i < n; ++i)
            keep[i] = type_ok[std::size_t(type[i])];
        if (by_security) {
            const SecurityClass* security = derived.security.data() + from;
            for (std::size_t i = 0; i < n; ++i)
                keep[i] &= std::uint8_t(type[i] != TypeCode::wifi || security_ok[std::size_t(security[i])]);
        }
        if (by_band) {
            const RadioBand* band = derived.band.data() + from;
            for (std::size_t i = 0; i < n; ++i)
                keep[i] &= std::uint8_t(type[i] != TypeCode::wifi || band_ok[std::size_t(band[i])]);
        }
        if (by_signal) {
            const float* signal = derived.signal.data() + from;   // NaN fails both comparisons
            for (std::size_t i = 0; i < n; ++i)
                keep[i] &= std::uint8_t((double(signal[i]) >= signal_min) & (double(signal[i]) <= signal_max));
        }
        if (by_time) {
            const std::int64_t* t = derived.first_seen.data() + from;
            for (std::size_t i = 0; i < n; ++i)
                keep[i] &= std::uint8_t((t[i] != UNKNOWN_TIME) & (t[i] >= since) & (t[i] <= until));
        }
        if (state.box)
            mark_in_box(table, *state.box, from, to, keep);
    }
};

// Below this many rows a second thread costs more than it saves.
constexpr std::size_t SPLIT_ROWS = 1 << 16;

// Clears keep[i - from] for the rows of [from, to) whose SSID, BSSID and vendor lack the
// search. When few rows are left, their cells are looked at one by one; otherwise the search
// goes through each column's bytes at once.
void mark_search(const DeviceTable& table, const TextSearch& search, std::size_t from, std::size_t to,
                 std::uint8_t* keep)
{
    if (search.empty())
        return;
    constexpr std::array<Key, 3> SEARCHED{Key::ssid, Key::bssid, Key::vendor};
    const std::size_t n = to - from;
    const std::size_t left = std::size_t(std::count(keep, keep + n, std::uint8_t(1)));
    if (left < n / 16) {
        const std::array<TextCells, 3> cells{TextCells(table, SEARCHED[0]), TextCells(table, SEARCHED[1]),
                                             TextCells(table, SEARCHED[2])};
        for (std::size_t i = from; i < to; ++i) {
            if (keep[i - from]) {
                keep[i - from] = std::uint8_t(std::any_of(cells.begin(), cells.end(), [&](const TextCells& c) {
                    return search.found_in(c.view(i));
                }));
            }
        }
        return;
    }
    const auto found = std::make_unique<std::uint8_t[]>(n);
    for (Key key : SEARCHED)
        search.mark_rows(table, key, from, to, found.get());
    for (std::size_t i = 0; i < n; ++i)
        keep[i] &= found[i];
}

// The first n rows that pass the rules mark(from, to, keep) sets and hold the search, in order.
// The rows go in parts over the cores, each marking its own stretch; the marks are counted, and
// each part then writes its rows straight to their place in the one list.
template <class Mark>
std::vector<std::size_t> select_rows(const DeviceTable& table, const TextSearch& search, std::size_t n,
                                     const Mark& mark)
{
    // Several parts per core, so that one slowed by other work on the machine does not hold
    // up the rest.
    const std::size_t parts = n < SPLIT_ROWS ? 1 : 4 * core_count();
    const auto keep = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::vector<std::size_t> starts(parts + 1, 0);
    run_in_parts(parts, [&](std::size_t p) {
        const std::size_t from = n * p / parts, to = n * (p + 1) / parts;
        std::uint8_t* k = keep.get() + from;
        mark(from, to, k);
        mark_search(table, search, from, to, k);
        starts[p + 1] = std::size_t(std::count(k, k + (to - from), std::uint8_t(1)));
    });
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<std::size_t> rows(starts[parts]);
    run_in_parts(parts, [&](std::size_t p) {
        std::size_t* out = rows.data() + starts[p];
        for (std::size_t i = n * p / parts, to = n * (p + 1) / parts; i < to; ++i) {
            if (keep[i])
                *out++ = i;
        }
    });
    return rows;
}

}  // namespace

std::optional<QString> filter_type_named(QStringView name)
{
    const QString upper = name.trimmed().toString().toUpper();
    if (!is_filter_type(upper))
        return std::nullopt;
    return upper;
}

QSet<QString> effective_types(const FilterState& state)
{
    if (!state.types.isEmpty())
        return state.types;
    QSet<QString> all;
    for (QLatin1StringView t : FILTER_TYPES)
        all.insert(QString(t));
    return all;
}

bool covers_all_filter_types(const QSet<QString>& types)
{
    return std::all_of(FILTER_TYPES.begin(), FILTER_TYPES.end(),
                       [&](QLatin1StringView t) { return types.contains(QString(t)); });
}

bool filter_is_active(const FilterState& state)
{
    return !state.search.trimmed().isEmpty() || !covers_all_filter_types(effective_types(state)) ||
           state.box.has_value() || analysis_filter_is_active(state);
}

bool analysis_filter_is_active(const FilterState& state)
{
    return chooses_some_security(state) || chooses_some_bands(state) || state.rssi_min ||
           state.rssi_max || state.since || state.until;
}

std::vector<std::size_t> filter_rows(const DeviceTable& table, const DerivedColumns& derived,
                                     const FilterState& state)
{
    const RowTest test(table, derived, state);
    const std::size_t n = std::min(table.row_count(), derived.row_count());
    return select_rows(table, TextSearch(state.search), n,
                       [&test](std::size_t from, std::size_t to, std::uint8_t* keep) { test.mark(from, to, keep); });
}

std::vector<std::size_t> filter_rows(const DeviceTable& table, const FilterState& state)
{
    if (analysis_filter_is_active(state))
        return filter_rows(table, derive_columns(table), state);
    const QSet<QString> types = effective_types(state);
    const bool all_types = covers_all_filter_types(types);
    const TextCells type_cells(table, Key::type);
    auto mark = [&](std::size_t from, std::size_t to, std::uint8_t* keep) {
        // The type texts repeat endlessly: each distinct one is decided once.
        std::unordered_map<std::string_view, bool> decided;
        for (std::size_t i = from; i < to; ++i) {
            const std::string_view raw = type_cells.view(i);
            auto it = decided.find(raw);
            if (it == decided.end()) {
                const QString type = trimmed_upper(raw);
                // A blank or missing type counts as no type.
                const bool ok = type.isEmpty() ? all_types : !is_filter_type(type) || types.contains(type);
                it = decided.emplace(raw, ok).first;
            }
            keep[i - from] = std::uint8_t(it->second);
        }
        if (state.box)
            mark_in_box(table, *state.box, from, to, keep);
    };
    return select_rows(table, TextSearch(state.search), table.row_count(), mark);
}

std::vector<std::size_t> points_in_box(const DeviceTable& table,
                                       const std::vector<std::size_t>* active, const GeoBox& box)
{
    std::vector<std::size_t> points;
    const std::size_t n = active ? active->size() : table.row_count();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = active_row(active, k);
        if (box.contains(table.lat(i), table.lon(i)))
            points.push_back(k);
    }
    return points;
}

}  // namespace skevlin
