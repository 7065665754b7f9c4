#include "skevlin/device_index.h"

#include "skevlin/sighting_time.h"

#include <QCoreApplication>

#include <algorithm>
#include <bit>
#include <deque>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

namespace skevlin {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double EARTH_RADIUS_M = 6371008.8;   // mean radius
constexpr double DEG = 3.14159265358979323846 / 180.0;

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// 64-bit keys (a MAC with its type above it) to device numbers: open addressing, linear
// probing; far faster than a node-based map at a million devices.
class MacDevices {
public:
    explicit MacDevices(std::size_t expected) { rehash(std::max<std::size_t>(64, std::bit_ceil(expected * 2))); }

    // The device of `key`, or `fresh` (then remembered) when the key is new.
    std::int32_t find_or_add(std::uint64_t key, std::int32_t fresh)
    {
        if ((_used + 1) * 2 > _keys.size())
            rehash(_keys.size() * 2);
        std::size_t i = slot(key);
        while (_values[i] >= 0) {
            if (_keys[i] == key)
                return _values[i];
            i = (i + 1) & _mask;
        }
        _keys[i] = key;
        _values[i] = fresh;
        ++_used;
        return fresh;
    }

private:
    std::size_t slot(std::uint64_t key) const
    {
        key ^= key >> 31;   // a mixer of splitmix64's finaliser
        key *= 0x7fb5d329728ea185ULL;
        key ^= key >> 27;
        key *= 0x81dadef4bc2dd44dULL;
        key ^= key >> 33;
        return std::size_t(key) & _mask;
    }

    void rehash(std::size_t capacity)
    {
        ColumnVector<std::uint64_t> keys(capacity);
        ColumnVector<std::int32_t> values(capacity, -1);
        std::swap(keys, _keys);
        std::swap(values, _values);
        _mask = capacity - 1;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (values[i] < 0)
                continue;
            std::size_t j = slot(keys[i]);
            while (_values[j] >= 0)
                j = (j + 1) & _mask;
            _keys[j] = keys[i];
            _values[j] = values[i];
        }
    }

    ColumnVector<std::uint64_t> _keys;
    ColumnVector<std::int32_t> _values;
    std::size_t _mask = 0;
    std::size_t _used = 0;
};

// MAC texts that are no 48-bit address (cell identifiers, ...), with their type.
struct TextKey {
    std::uint32_t type;
    std::string_view text;
    bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
    std::size_t operator()(const TextKey& k) const
    {
        return std::hash<std::string_view>()(k.text) ^ (std::size_t(k.type) * 0x9e3779b97f4a7c15ULL);
    }
};

// Type texts to small numbers: trimmed, any letter case.
class TypeNumbers {
public:
    std::uint32_t number(std::string_view raw)
    {
        if (_last && raw == _last->first)
            return _last->second;
        auto it = _raw.find(std::string(raw));
        if (it == _raw.end()) {
            const QString folded = QString::fromUtf8(trimmed(raw).data(), qsizetype(trimmed(raw).size()))
                                       .toCaseFolded();
            const auto canonical = _canonical.try_emplace(folded.toStdString(), std::uint32_t(_canonical.size()));
            it = _raw.emplace(std::string(raw), canonical.first->second).first;
        }
        _last = &*it;
        return it->second;
    }

private:
    std::unordered_map<std::string, std::uint32_t> _raw;
    std::unordered_map<std::string, std::uint32_t> _canonical;
    const std::pair<const std::string, std::uint32_t>* _last = nullptr;
};

// A column's cell as text, whatever its kind.
std::string_view cell_text(const DeviceTable& table, Key key, std::size_t row, std::string& buffer)
{
    if (table.column_kind(key) == NumberKind::text)
        return table.text_view(key, row);
    buffer.clear();
    table.append_text_form(buffer, key, row);
    return buffer;
}

// Numbers of one column, NaN where missing or absent.
ColumnVector<double> numbers(const DeviceTable& table, Key key)
{
    const std::size_t rows = table.row_count();
    ColumnVector<double> out(rows, NaN);
    if (!table.has_column(key) || table.column_kind(key) == NumberKind::text)
        return out;
    for (std::size_t i = 0; i < rows; ++i)
        out[i] = table.is_missing(key, i) ? NaN : table.value(key, i).to_double();
    return out;
}

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// Per row, its device number, in the order of first sightings; returns the device count.
std::int32_t number_devices(const DeviceTable& table, ColumnVector<std::int32_t>& device_of_row,
                            const std::atomic<bool>* cancel)
{
    const std::size_t rows = table.row_count();
    MacDevices macs(rows / 8);
    std::unordered_map<TextKey, std::int32_t, TextKeyHash> texts;
    TypeNumbers types;
    std::string mac_buffer;
    std::string type_buffer;
    std::string canonical;   // of a MAC whose type number does not fit beside it
    std::deque<std::string> owned;
    const bool borrowed = table.column_kind(Key::bssid) == NumberKind::text;
    std::int32_t devices = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if ((i & 0xffff) == 0 && cancelled(cancel))
            return 0;
        const std::string_view mac = trimmed(cell_text(table, Key::bssid, i, mac_buffer));
        if (mac.empty()) {
            device_of_row[i] = devices++;
            continue;
        }
        const std::uint32_t type = types.number(cell_text(table, Key::type, i, type_buffer));
        std::int32_t device;
        const std::optional<std::uint64_t> address = parse_mac(mac);
        if (address && type < 0xffff) {
            device = macs.find_or_add(*address | (std::uint64_t(type) << 48), devices);
        } else {
            std::string_view text = mac;
            if (address) {   // thousands of types: the address in one canonical text form
                canonical = QString::number(qulonglong(*address), 16).toStdString();
                text = canonical;
            }
            const auto found = texts.find(TextKey{type, text});
            if (found != texts.end()) {
                device = found->second;
            } else {
                device = devices;
                // Keys refer to the table's text where they can, which outlives the map.
                if (address || !borrowed) {
                    owned.emplace_back(text);
                    text = owned.back();
                }
                texts.emplace(TextKey{type, text}, device);
            }
        }
        if (device == devices)
            ++devices;
        device_of_row[i] = device;
    }
    return devices;
}

}  // namespace

// ---------------------------------------------------------------- names

QString estimate_name(PositionEstimate estimate)
{
    return estimate == PositionEstimate::weighted ? QStringLiteral("weighted") : QStringLiteral("strongest");
}

std::optional<PositionEstimate> estimate_named(const QString& name)
{
    const QString n = name.trimmed().toLower();
    if (n == QLatin1String("strongest"))
        return PositionEstimate::strongest;
    if (n == QLatin1String("weighted"))
        return PositionEstimate::weighted;
    return std::nullopt;
}

QString estimate_label(PositionEstimate estimate)
{
    return estimate == PositionEstimate::weighted
               ? QCoreApplication::translate("DeviceIndex", "Signal-weighted centre")
               : QCoreApplication::translate("DeviceIndex", "Strongest signal");
}

// ---------------------------------------------------------------- MAC

std::optional<std::uint64_t> parse_mac(std::string_view text)
{
    text = trimmed(text);
    // 12 digits bare, or in 6 groups of 2, 3 of 4 or 2 of 6 between one kind of separator.
    int group = 0;
    if (text.size() == 12)
        group = 12;
    else if (text.size() == 17)
        group = 2;
    else if (text.size() == 14)
        group = 4;
    else if (text.size() == 13)
        group = 6;
    else
        return std::nullopt;
    const char separator = group == 12 ? '\0' : text[std::size_t(group)];
    if (group != 12 && separator != ':' && separator != '-' && separator != '.')
        return std::nullopt;
    std::uint64_t value = 0;
    int in_group = 0;
    for (char c : text) {
        if (in_group == group) {
            if (c != separator)
                return std::nullopt;
            in_group = 0;
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | std::uint64_t(digit);
        ++in_group;
    }
    return value;
}

// ---------------------------------------------------------------- geometry

double great_circle_metres(double lat1, double lon1, double lat2, double lon2)
{
    const double s_lat = std::sin((lat2 - lat1) * DEG / 2);
    const double s_lon = std::sin((lon2 - lon1) * DEG / 2);
    const double a = s_lat * s_lat + std::cos(lat1 * DEG) * std::cos(lat2 * DEG) * s_lon * s_lon;
    return 2 * EARTH_RADIUS_M * std::asin(std::sqrt(std::min(1.0, a)));
}


// ---------------------------------------------------------------- the index

namespace {

// The columns a device's figures come from, one entry per row.
struct Sightings {
    ColumnVector<std::int64_t> time;
    ColumnVector<double> signal;
    ColumnVector<double> lat;
    ColumnVector<double> lon;
};

struct Figures {
    std::int64_t first = UNKNOWN_TIME;
    std::int64_t last = UNKNOWN_TIME;
    double best_signal = NaN;
    std::int32_t best_row = -1;
    double centre_lat = NaN;
    double centre_lon = NaN;
    float spread_strongest = 0;
    float spread_centre = 0;
};

// 10^(-k/10) for whole decibels k below the strongest: RSSI is nearly always whole dBm.
struct PowerTable {
    double value[1001];
    PowerTable()
    {
        for (int k = 0; k <= 1000; ++k)
            value[k] = std::pow(10.0, -k / 10.0);
    }
    // Power `below` dB under the strongest, relative to it.
    double operator()(double below) const
    {
        if (below >= 0 && below <= 1000 && below == std::floor(below))
            return value[int(below)];
        return std::pow(10.0, -below / 10.0);
    }
};

// Whether sighting a ranks above b for the strongest: any RSSI above none, then the higher
// RSSI, then the later time, then the later row.
bool stronger(const Sightings& s, std::int32_t a, std::int32_t b)
{
    const double sa = s.signal[std::size_t(a)];
    const double sb = s.signal[std::size_t(b)];
    if (std::isnan(sa) != std::isnan(sb))
        return std::isnan(sb);
    if (!std::isnan(sa) && sa != sb)
        return sa > sb;
    const std::int64_t ta = s.time[std::size_t(a)];
    const std::int64_t tb = s.time[std::size_t(b)];
    if (ta != tb)
        return ta > tb;
    return a > b;
}

double wrapped(double degrees)
{
    while (degrees > 180)
        degrees -= 360;
    while (degrees < -180)
        degrees += 360;
    return degrees;
}

// Signal-weighted centre of the rows. Weights are received power in linear units,
// 10^(dBm/10): what falls off with distance from the transmitter is power, and dBm are its
// logarithm, so averaging positions with dB as weights would treat -50 and -90 dBm as nearly
// alike where one is ten thousand times the other. Rows without an RSSI get the smallest weight
// present; with no RSSI at all every row weighs the same. Longitudes are taken relative to the
// strongest sighting's, so that a device seen on both sides of 180 degrees stays there.
void weighted_centre(const Sightings& s, const std::int32_t* rows, std::size_t n, Figures& f,
                     const PowerTable& power)
{
    double weakest = NaN;
    for (std::size_t k = 0; k < n; ++k) {
        const double signal = s.signal[std::size_t(rows[k])];
        if (!std::isnan(signal) && !(signal >= weakest))
            weakest = signal;
    }
    const double best = f.best_signal;
    const double floor_weight = std::isnan(weakest) ? 1.0 : power(best - weakest);
    const double reference = s.lon[std::size_t(f.best_row)];
    double sum_w = 0, sum_lat = 0, sum_lon = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const auto r = std::size_t(rows[k]);
        const double la = s.lat[r];
        const double lo = s.lon[r];
        if (!std::isfinite(la) || !std::isfinite(lo))
            continue;
        const double signal = s.signal[r];
        const double w = std::isnan(signal) ? floor_weight : power(best - signal);
        sum_w += w;
        sum_lat += w * la;
        sum_lon += w * wrapped(lo - reference);
    }
    if (sum_w > 0) {
        f.centre_lat = sum_lat / sum_w;
        f.centre_lon = wrapped(reference + sum_lon / sum_w);
    }
}

// The nearest-rank 90th percentile of the rows' distances from (lat, lon).
float spread(const Sightings& s, const std::int32_t* rows, std::size_t n, double lat, double lon,
             std::vector<double>& scratch)
{
    if (n < 2 || !std::isfinite(lat) || !std::isfinite(lon))
        return 0;
    scratch.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const auto r = std::size_t(rows[k]);
        if (std::isfinite(s.lat[r]) && std::isfinite(s.lon[r]))
            scratch.push_back(great_circle_metres(lat, lon, s.lat[r], s.lon[r]));
    }
    if (scratch.empty())
        return 0;
    const std::size_t rank = (9 * scratch.size() + 9) / 10 - 1;
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(rank), scratch.end());
    return float(scratch[rank]);
}

Figures summarise(const Sightings& s, const std::int32_t* rows, std::size_t n, const PowerTable& power,
                  std::vector<double>& scratch)
{
    Figures f;
    f.best_row = rows[0];
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t t = s.time[std::size_t(rows[k])];
        if (t != UNKNOWN_TIME) {
            f.first = f.first == UNKNOWN_TIME ? t : std::min(f.first, t);
            f.last = std::max(f.last, t);
        }
        if (k > 0 && stronger(s, rows[k], f.best_row))
            f.best_row = rows[k];
    }
    f.best_signal = s.signal[std::size_t(f.best_row)];
    const double best_lat = s.lat[std::size_t(f.best_row)];
    const double best_lon = s.lon[std::size_t(f.best_row)];
    if (n == 1) {
        f.centre_lat = best_lat;
        f.centre_lon = best_lon;
        return f;
    }
    weighted_centre(s, rows, n, f, power);
    f.spread_strongest = spread(s, rows, n, best_lat, best_lon, scratch);
    f.spread_centre = spread(s, rows, n, f.centre_lat, f.centre_lon, scratch);
    return f;
}

}  // namespace

DeviceIndex build_device_index(const DeviceTable& table, const std::atomic<bool>* cancel)
{
    DeviceIndex ix;
    const std::size_t rows = table.row_count();
    if (rows == 0 || rows > std::size_t(std::numeric_limits<std::int32_t>::max()))
        return ix;
    ix._device_of_row.resize(rows);
    const std::int32_t devices = number_devices(table, ix._device_of_row, cancel);
    if (cancelled(cancel))
        return {};

    // Rows grouped by device, in table order within each (a counting sort).
    ix._start.assign(std::size_t(devices) + 1, 0);
    for (std::int32_t d : ix._device_of_row)
        ++ix._start[std::size_t(d) + 1];
    for (std::size_t d = 0; d < std::size_t(devices); ++d)
        ix._start[d + 1] += ix._start[d];
    ix._rows.resize(rows);
    {
        ColumnVector<std::uint32_t> next(ix._start.begin(), ix._start.end() - 1);
        for (std::size_t i = 0; i < rows; ++i)
            ix._rows[next[std::size_t(ix._device_of_row[i])]++] = std::int32_t(i);
    }

    const Sightings s{first_seen_times(table), numbers(table, Key::signal), numbers(table, Key::lat),
                      numbers(table, Key::lon)};
    if (cancelled(cancel))
        return {};
    const std::size_t n = std::size_t(devices);
    ix._first_seen.resize(n);
    ix._last_seen.resize(n);
    ix._best_signal.resize(n);
    ix._best_row.resize(n);
    ix._strongest_lat.resize(n);
    ix._strongest_lon.resize(n);
    ix._centre_lat.resize(n);
    ix._centre_lon.resize(n);
    ix._spread_strongest.resize(n);
    ix._spread_centre.resize(n);
    static const PowerTable power;
    std::vector<double> scratch;
    for (std::size_t d = 0; d < n; ++d) {
        if ((d & 0xffff) == 0 && cancelled(cancel))
            return {};
        const Figures f = summarise(s, ix.sighting_rows(d), ix.sightings(d), power, scratch);
        ix._first_seen[d] = f.first;
        ix._last_seen[d] = f.last;
        ix._best_signal[d] = f.best_signal;
        ix._best_row[d] = f.best_row;
        ix._strongest_lat[d] = s.lat[std::size_t(f.best_row)];
        ix._strongest_lon[d] = s.lon[std::size_t(f.best_row)];
        ix._centre_lat[d] = f.centre_lat;
        ix._centre_lon[d] = f.centre_lon;
        ix._spread_strongest[d] = f.spread_strongest;
        ix._spread_centre[d] = f.spread_centre;
    }
    return ix;
}

double DeviceIndex::lat(std::size_t device, PositionEstimate estimate) const
{
    if (estimate == PositionEstimate::weighted)
        return _centre_lat[device];
    return _strongest_lat[device];
}

double DeviceIndex::lon(std::size_t device, PositionEstimate estimate) const
{
    if (estimate == PositionEstimate::weighted)
        return _centre_lon[device];
    return _strongest_lon[device];
}

double DeviceIndex::spread_radius(std::size_t device, PositionEstimate estimate) const
{
    return estimate == PositionEstimate::weighted ? _spread_centre[device] : _spread_strongest[device];
}

// ---------------------------------------------------------------- one row per device

DeviceTable device_rows(const DeviceTable& table, const DeviceIndex& index, PositionEstimate estimate)
{
    std::vector<std::size_t> representatives(index.device_count());
    for (std::size_t d = 0; d < representatives.size(); ++d)
        representatives[d] = index.representative_row(d);
    DeviceTable out = table.subset(representatives);
    if (estimate == PositionEstimate::strongest)
        return out;   // the representative row is where the strongest signal was
    for (DeviceTable::Column& c : out.mutable_columns()) {
        if (c.key != Key::lat && c.key != Key::lon)
            continue;
        c.kind = NumberKind::floating;
        c.all_missing = false;
        ColumnVector<std::int64_t>().swap(c.ints);
        c.missing.assign(representatives.size(), 0);
        c.doubles.resize(representatives.size());
        for (std::size_t d = 0; d < representatives.size(); ++d)
            c.doubles[d] = c.key == Key::lat ? index.lat(d, estimate) : index.lon(d, estimate);
    }
    out.finish_build(representatives.size());
    return out;
}

}  // namespace skevlin
