#include "skevlin/device_filter.h"

#include "skevlin/background_work.h"
#include "skevlin/derived_columns.h"
#include "skevlin/sighting_time.h"
#include "skevlin/table_coordinates.h"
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

// Clears keep[i - from] for the rows of [from, to) outside the box.
void mark_in_box(const TableCoordinates& at, const GeoBox& box, std::size_t from, std::size_t to,
                 std::uint8_t* __restrict keep)
{
    const double south = box.south, north = box.north, west = box.west, east = box.east;
    for (std::size_t i = from; i < to; ++i)
        keep[i - from] &= std::uint8_t(at.in(i, south, north, west, east));
}

// Every rule of a state as lookups per derived code, decided once before the rows.
struct RowTest {
    const DeviceTable& table;
    const DerivedColumns& derived;
    const FilterState& state;
    const TableCoordinates coordinates;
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
        : table(t), derived(d), state(s), coordinates(t)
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

    // Sets keep[i - from] for the rows of [from, to) that pass every rule but the search. A
    // block of rows at a time goes through one plain loop per rule over its column (which the
    // compiler turns into vector code), and a block left empty skips the remaining rules.
    void mark(std::size_t from, std::size_t to, std::uint8_t* keep) const
    {
        constexpr std::size_t BLOCK = 2048;
        for (std::size_t begin = from; begin < to; begin += BLOCK) {
            const std::size_t end = std::min(to, begin + BLOCK);
            mark_block(begin, end, keep + (begin - from));
        }
    }

    // Members are copied to locals first: the marks are bytes, which may alias anything, so
    // the compiler would otherwise read every member again for every row.
    void mark_block(std::size_t from, std::size_t to, std::uint8_t* __restrict keep) const
    {
        const std::size_t n = to - from;
        auto none_left = [&] { return std::find(keep, keep + n, std::uint8_t(1)) == keep + n; };
        const TypeCode* __restrict type = derived.type.data() + from;
        const std::array<bool, TYPE_CODE_COUNT> types = type_ok;
        for (std::size_t i = 0; i < n; ++i)
            keep[i] = types[std::size_t(type[i])];
        if (by_security) {
            const SecurityClass* __restrict security = derived.security.data() + from;
            const std::array<bool, SECURITY_CLASS_COUNT> ok = security_ok;
            for (std::size_t i = 0; i < n; ++i)
                keep[i] &= std::uint8_t(type[i] != TypeCode::wifi || ok[std::size_t(security[i])]);
        }
        if (by_band) {
            const RadioBand* __restrict band = derived.band.data() + from;
            const std::array<bool, RADIO_BAND_COUNT> ok = band_ok;
            for (std::size_t i = 0; i < n; ++i)
                keep[i] &= std::uint8_t(type[i] != TypeCode::wifi || ok[std::size_t(band[i])]);
        }
        if (by_signal && !none_left()) {
            const float* __restrict signal = derived.signal.data() + from;   // NaN fails both comparisons
            const double low = signal_min, high = signal_max;
            for (std::size_t i = 0; i < n; ++i)
                keep[i] &= std::uint8_t((double(signal[i]) >= low) & (double(signal[i]) <= high));
        }
        if (by_time && !none_left()) {
            const std::int64_t* __restrict t = derived.first_seen.data() + from;
            const std::int64_t first = since, last = until;
            for (std::size_t i = 0; i < n; ++i)
                keep[i] &= std::uint8_t((t[i] != UNKNOWN_TIME) & (t[i] >= first) & (t[i] <= last));
        }
        if (state.box && !none_left())
            mark_in_box(coordinates, *state.box, from, to, keep);
    }
};

// Each distinct type text decided once: they repeat endlessly and are usually few, so the last
// one met is tried first, then a short list, and only past that a hash table.
template <class Decide>
class TypeTexts {
public:
    explicit TypeTexts(const Decide& decide) : _decide(decide) {}

    bool operator()(std::string_view raw)
    {
        if (_last < _few.size() && _few[_last].first == raw)
            return _few[_last].second;
        for (_last = 0; _last < _few.size(); ++_last) {
            if (_few[_last].first == raw)
                return _few[_last].second;
        }
        if (_few.size() < 16) {
            _few.emplace_back(raw, _decide(raw));
            return _few.back().second;
        }
        auto it = _many.find(raw);
        if (it == _many.end())
            it = _many.emplace(raw, _decide(raw)).first;
        return it->second;
    }

private:
    const Decide& _decide;
    std::vector<std::pair<std::string_view, bool>> _few;
    std::size_t _last = 0;
    std::unordered_map<std::string_view, bool> _many;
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
    if (left < n / 5) {   // measured: below about a fifth, cell by cell costs less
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
    auto decide = [&](std::string_view raw) {
        const QString type = trimmed_upper(raw);
        // A blank or missing type counts as no type.
        return type.isEmpty() ? all_types : !is_filter_type(type) || types.contains(type);
    };
    const TableCoordinates coordinates(table);
    auto mark = [&](std::size_t from, std::size_t to, std::uint8_t* keep) {
        TypeTexts decided(decide);
        for (std::size_t i = from; i < to; ++i)
            keep[i - from] = std::uint8_t(decided(type_cells.view(i)));
        if (state.box)
            mark_in_box(coordinates, *state.box, from, to, keep);
    };
    return select_rows(table, TextSearch(state.search), table.row_count(), mark);
}

std::vector<std::size_t> points_in_box(const DeviceTable& table,
                                       const std::vector<std::size_t>* active, const GeoBox& box)
{
    // As select_rows: parts over the cores count their places, then write them in place.
    const TableCoordinates at(table);
    const std::size_t n = active ? active->size() : table.row_count();
    const std::size_t parts = n < SPLIT_ROWS ? 1 : 4 * core_count();
    auto inside = [&](std::size_t k) { return at.in(active_row(active, k), box.south, box.north, box.west, box.east); };
    std::vector<std::size_t> starts(parts + 1, 0);
    run_in_parts(parts, [&](std::size_t p) {
        std::size_t count = 0;
        for (std::size_t k = n * p / parts, to = n * (p + 1) / parts; k < to; ++k)
            count += inside(k);
        starts[p + 1] = count;
    });
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<std::size_t> points(starts[parts]);
    run_in_parts(parts, [&](std::size_t p) {
        std::size_t* out = points.data() + starts[p];
        for (std::size_t k = n * p / parts, to = n * (p + 1) / parts; k < to; ++k) {
            if (inside(k))
                *out++ = k;
        }
    });
    return points;
}

}  // namespace skevlin
