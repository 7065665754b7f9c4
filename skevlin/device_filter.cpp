#include "skevlin/device_filter.h"

#include "skevlin/background_work.h"
#include "skevlin/derived_columns.h"
#include "skevlin/sighting_time.h"

#include <QStringList>
#include <QThread>

#include <algorithm>
#include <array>
#include <cmath>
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

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Case-insensitive containment of an already lower-cased needle. ASCII text, the usual case,
// is compared byte by byte; anything else goes through Unicode lower-casing.
struct Search {
    QString needle;            // lower-cased
    std::string needle_utf8;   // same, UTF-8
    bool needle_ascii = true;

    explicit Search(const QString& text)
        : needle(text.trimmed().toLower()), needle_utf8(needle.toStdString()),
          needle_ascii(is_ascii(needle_utf8))
    {
    }

    bool found_in(std::string_view hay) const
    {
        if (needle_ascii && is_ascii(hay)) {
            if (needle_utf8.size() > hay.size())
                return false;
            const auto it = std::search(hay.begin(), hay.end(), needle_utf8.begin(), needle_utf8.end(),
                                        [](char a, char b) { return ascii_lower(a) == b; });
            return it != hay.end();
        }
        return QString::fromUtf8(hay.data(), qsizetype(hay.size())).toLower().contains(needle);
    }
};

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

// Every rule of a state as lookups per derived code, decided once before the rows.
struct RowTest {
    const DeviceTable& table;
    const DerivedColumns& derived;
    const FilterState& state;
    Search search;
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
        : table(t), derived(d), state(s), search(s.search)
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

    bool analysis_passes(std::size_t i) const
    {
        const bool wifi = derived.type[i] == TypeCode::wifi;
        if (by_security && wifi && !security_ok[std::size_t(derived.security[i])])
            return false;
        if (by_band && wifi && !band_ok[std::size_t(derived.band[i])])
            return false;
        if (by_signal) {
            const double signal = derived.signal[i];   // NaN fails both comparisons
            if (!(signal >= signal_min && signal <= signal_max))
                return false;
        }
        if (by_time) {
            const std::int64_t t = derived.first_seen[i];
            if (t == UNKNOWN_TIME || t < since || t > until)
                return false;
        }
        return true;
    }

    bool passes(std::size_t i) const
    {
        if (!type_ok[std::size_t(derived.type[i])] || !analysis_passes(i))
            return false;
        if (state.box && !state.box->contains(table.lat(i), table.lon(i)))
            return false;
        if (search.needle.isEmpty())
            return true;
        return search.found_in(table.text_view(Key::ssid, i)) ||
               search.found_in(table.text_view(Key::bssid, i)) ||
               search.found_in(table.text_view(Key::vendor, i));
    }

    void collect(std::size_t begin, std::size_t end, std::vector<std::size_t>& out) const
    {
        for (std::size_t i = begin; i < end; ++i) {
            if (passes(i))
                out.push_back(i);
        }
    }
};

// Below this many rows a second thread costs more than it saves.
constexpr std::size_t SPLIT_ROWS = 1 << 16;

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
    std::vector<std::size_t> passing;
    if (n < SPLIT_ROWS) {
        passing.reserve(n);
        test.collect(0, n, passing);
        return passing;
    }
    // Parts of the rows over the cores, several per core so that one slowed by other work on
    // the machine does not hold up the rest.
    const std::size_t parts = 4 * std::size_t(std::max(1, QThread::idealThreadCount()));
    std::vector<std::vector<std::size_t>> found(parts);
    run_in_parts(parts, [&](std::size_t p) {
        const std::size_t from = n * p / parts, to = n * (p + 1) / parts;
        found[p].reserve(to - from);
        test.collect(from, to, found[p]);
    });
    std::size_t total = 0;
    for (const std::vector<std::size_t>& f : found)
        total += f.size();
    passing.reserve(total);
    for (const std::vector<std::size_t>& f : found)
        passing.insert(passing.end(), f.begin(), f.end());
    return passing;
}

std::vector<std::size_t> filter_rows(const DeviceTable& table, const FilterState& state)
{
    if (analysis_filter_is_active(state))
        return filter_rows(table, derive_columns(table), state);
    const Search search(state.search);
    const QSet<QString> types = effective_types(state);
    const bool all_types = covers_all_filter_types(types);
    const bool has_type = table.has_column(Key::type);

    // Upper-cased type texts repeat endlessly; decide each distinct text once.
    std::unordered_map<std::string, bool> type_passes;
    auto type_ok = [&](std::string_view raw) {
        auto it = type_passes.find(std::string(raw));
        if (it != type_passes.end())
            return it->second;
        const QString type = trimmed_upper(raw);
        bool ok;
        if (type.isEmpty())
            ok = all_types;   // a blank type counts as no type
        else
            ok = !is_filter_type(type) || types.contains(type);
        type_passes.emplace(std::string(raw), ok);
        return ok;
    };

    std::vector<std::size_t> passing;
    const std::size_t n = table.row_count();
    passing.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!search.needle.isEmpty()) {
            const bool hit = search.found_in(table.text_view(Key::ssid, i)) ||
                             search.found_in(table.text_view(Key::bssid, i)) ||
                             search.found_in(table.text_view(Key::vendor, i));
            if (!hit)
                continue;
        }
        if (!has_type || table.is_missing(Key::type, i)) {
            if (!all_types)
                continue;
        } else if (!type_ok(table.text_view(Key::type, i))) {
            continue;
        }
        if (state.box && !state.box->contains(table.lat(i), table.lon(i)))
            continue;
        passing.push_back(i);
    }
    return passing;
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
