#include "skevlin/survey_statistics.h"

#include "skevlin/csv_writer.h"
#include "skevlin/device_filter.h"
#include "skevlin/sighting_time.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("SurveyStatistics", text);
}

bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::uint64_t name_hash(std::string_view s)
{
    std::uint64_t h = 1469598103934665603ull;   // FNV-1a
    for (char c : s)
        h = (h ^ std::uint8_t(c)) * 1099511628211ull;
    // Names that differ in their last characters only differ in the high bits so far; slots
    // and buckets are taken from all of them, so mix them (MurmurHash3's finaliser).
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Rows per distinct text, without copying the text: the views point into the table. Open
// addressing, since a survey's SSIDs are nearly all distinct and a node per name costs twice
// the time.
class NameCounter {
public:
    void add(std::string_view name)
    {
        if (_used * 2 >= _slots.size())
            grow();
        Slot& slot = find(name, std::size_t(name_hash(name)));
        if (!slot.text) {
            slot = Slot{name.data(), std::uint32_t(name.size()), 0};
            ++_used;
        }
        ++slot.count;
    }

    std::size_t size() const { return _used; }

    std::vector<NamedCount> top(std::size_t n) const
    {
        std::vector<const Slot*> best;
        auto before = [](const Slot* a, const Slot* b) {
            if (a->count != b->count)
                return a->count > b->count;
            return a->view() < b->view();
        };
        for (const Slot& s : _slots) {
            if (!s.text || (best.size() == n && !before(&s, best.back())))
                continue;
            best.insert(std::upper_bound(best.begin(), best.end(), &s, before), &s);
            if (best.size() > n)
                best.pop_back();
        }
        std::vector<NamedCount> out;
        for (const Slot* s : best)
            out.push_back({std::string(s->view()), s->count});
        return out;
    }

private:
    struct Slot {
        const char* text = nullptr;
        std::uint32_t size = 0;
        std::uint32_t count = 0;
        std::string_view view() const { return {text, size}; }
    };

    Slot& find(std::string_view name, std::size_t h)
    {
        const std::size_t mask = _slots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = _slots[i];
            if (!s.text || (s.size == name.size() && std::memcmp(s.text, name.data(), name.size()) == 0))
                return s;
        }
    }

    void grow()
    {
        std::vector<Slot> old(std::max<std::size_t>(_slots.size() * 2, 1024));
        old.swap(_slots);
        for (const Slot& s : old) {
            if (s.text)
                find(s.view(), std::size_t(name_hash(s.view()))) = s;
        }
    }

    std::vector<Slot> _slots;
    std::size_t _used = 0;
};

// A view whose data pointer is never null, so an empty slot can be told from a name.
std::string_view name_at(const DeviceTable& table, Key key, std::size_t i)
{
    const std::string_view v = table.text_view(key, i);
    return is_blank(v) ? std::string_view() : v;
}

// Counts every name in one table; nullopt once more than `most` distinct names turned up.
std::optional<std::vector<NamedCount>> exact_top_names(const DeviceTable& table, Key key,
                                                       const std::vector<std::size_t>* active,
                                                       std::size_t n, std::size_t most)
{
    NameCounter counter;
    if (table.column_kind(key) == NumberKind::text) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::string_view name = name_at(table, key, active_row(active, k));
            if (name.empty())
                continue;
            counter.add(name);
            if (counter.size() > most)
                return std::nullopt;
        }
    }
    return counter.top(TOP_NAMES);
}

// The most frequent names of up to TOP_NAMES, kept in order while candidates come.
class TopList {
public:
    struct Entry {
        std::string_view name;
        std::uint64_t hash = 0;
        std::uint32_t count = 0;
    };

    void offer(const Entry& e)
    {
        if (_best.size() == TOP_NAMES && !before(e, _best.back()))
            return;
        _best.insert(std::upper_bound(_best.begin(), _best.end(), e, before), e);
        if (_best.size() > TOP_NAMES)
            _best.pop_back();
    }
    const std::vector<Entry>& entries() const { return _best; }

private:
    static bool before(const Entry& a, const Entry& b)
    {
        if (a.count != b.count)
            return a.count > b.count;
        return a.name < b.name;
    }
    std::vector<Entry> _best;
};

struct HashedName {
    std::uint64_t hash;
    std::size_t row;
};

// Counts one bucket of hashed names by hash alone, offering each distinct hash to `top`.
void count_bucket(const DeviceTable& table, Key key, const HashedName* begin, const HashedName* end,
                  std::vector<TopList::Entry>& counted, TopList& top)
{
    std::size_t capacity = 16;
    while (capacity < 2 * std::size_t(end - begin))
        capacity *= 2;
    counted.assign(capacity, TopList::Entry{});
    for (const HashedName* h = begin; h != end; ++h) {
        for (std::size_t i = h->hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
            TopList::Entry& slot = counted[i];
            if (slot.count == 0) {
                slot = {table.text_view(key, h->row), h->hash, 1};
                break;
            }
            if (slot.hash == h->hash) {
                ++slot.count;
                break;
            }
        }
    }
    for (const TopList::Entry& slot : counted) {
        if (slot.count)
            top.offer(slot);
    }
}

// Names of few distinct values are counted in one table, which stays in the cache. When they
// turn out many (SSIDs: nearly one a row), every name's 64-bit hash is sorted into buckets by
// its top bits, so that each bucket is counted within the cache instead of a table of all
// names missing it at every row. Two names sharing a hash would merge their counts, so the
// winners are counted again by their text; should one differ, the names are counted in one
// table after all.
std::vector<NamedCount> top_names(const DeviceTable& table, Key key,
                                  const std::vector<std::size_t>* active, std::size_t n)
{
    constexpr std::size_t FEW = std::size_t(1) << 15;
    if (std::optional<std::vector<NamedCount>> few = exact_top_names(table, key, active, n, FEW))
        return *few;
    constexpr int BUCKET_BITS = 10;
    auto bucket_of = [](std::uint64_t hash) { return std::size_t(hash >> (64 - BUCKET_BITS)); };
    // Hashed twice, to size the buckets and to fill them, which costs less than keeping the
    // hashes in between.
    std::vector<std::size_t> start((1 << BUCKET_BITS) + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::string_view name = name_at(table, key, active_row(active, k));
        if (!name.empty())
            ++start[bucket_of(name_hash(name)) + 1];
    }
    for (std::size_t b = 1; b < start.size(); ++b)
        start[b] += start[b - 1];
    std::vector<HashedName> bucketed(start.back());
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t row = active_row(active, k);
        const std::string_view name = name_at(table, key, row);
        if (name.empty())
            continue;
        const std::uint64_t hash = name_hash(name);
        bucketed[next[bucket_of(hash)]++] = {hash, row};
    }

    TopList top;
    std::vector<TopList::Entry> counted;
    for (std::size_t b = 0; b + 1 < start.size(); ++b)
        count_bucket(table, key, bucketed.data() + start[b], bucketed.data() + start[b + 1], counted, top);

    std::vector<NamedCount> out;
    for (const TopList::Entry& e : top.entries()) {
        const std::size_t b = bucket_of(e.hash);
        std::uint32_t exact = 0;
        for (std::size_t i = start[b]; i < start[b + 1]; ++i) {
            if (bucketed[i].hash == e.hash && table.text_view(key, bucketed[i].row) == e.name)
                ++exact;
        }
        if (exact != e.count)
            return *exact_top_names(table, key, active, n, std::size_t(-1));
        out.push_back({std::string(e.name), e.count});
    }
    return out;
}

std::size_t type_place(TypeCode code)
{
    return code <= TypeCode::bt ? std::size_t(code) : TYPE_COLORS.size() - 1;
}

// Channel counts: small channel numbers in an array, the rest in a map.
struct ChannelTally {
    std::array<std::size_t, 256> small{};
    std::map<std::int64_t, std::size_t> large;

    void add(double channel)
    {
        if (!std::isfinite(channel) || channel != std::floor(channel) || std::fabs(channel) > 1e15)
            return;
        const auto c = std::int64_t(channel);
        if (c >= 0 && c < 256)
            ++small[std::size_t(c)];
        else
            ++large[c];
    }

    std::vector<ChannelCount> sorted() const
    {
        std::map<std::int64_t, std::size_t> all = large;
        for (std::size_t c = 0; c < small.size(); ++c) {
            if (small[c])
                all[std::int64_t(c)] += small[c];
        }
        std::vector<ChannelCount> out;
        for (const auto& [channel, count] : all)
            out.push_back({channel, count});
        return out;
    }
};

// Everything but the SSIDs, which another thread counts meanwhile.
void count_rows(const DeviceTable& table, const DerivedColumns& derived,
                const std::vector<std::size_t>* active, std::size_t n, SurveyStatistics& s)
{
    ChannelTally channels;
    const bool numeric_channel = table.column_kind(Key::channel) != NumberKind::text;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = active_row(active, k);
        ++s.by_type[type_place(derived.type[i])];
        const std::int64_t t = derived.first_seen[i];
        if (t != UNKNOWN_TIME) {
            s.first_seen = s.first_seen == UNKNOWN_TIME ? t : std::min(s.first_seen, t);
            s.last_seen = std::max(s.last_seen, t);
        }
        if (derived.type[i] != TypeCode::wifi)
            continue;
        ++s.wifi_rows;
        ++s.by_security[std::size_t(derived.security[i])];
        ++s.by_band[std::size_t(derived.band[i])];
        if (numeric_channel && !table.is_missing(Key::channel, i))
            channels.add(table.value(Key::channel, i).to_double());
    }
    s.by_channel = channels.sorted();
    s.top_vendors = top_names(table, Key::vendor, active, n);
}

void add_line(std::string& out, const QString& group, const QString& name, std::string_view value)
{
    append_csv_field(out, group.toStdString());
    out += ',';
    append_csv_field(out, name.toStdString());
    out += ',';
    append_csv_field(out, value);
    out += csv_line_end();
}

void add_count(std::string& out, const QString& group, const QString& name, std::size_t count)
{
    add_line(out, group, name, std::to_string(count));
}

void add_names(std::string& out, const QString& group, const std::vector<NamedCount>& names)
{
    for (const NamedCount& n : names) {
        append_csv_field(out, group.toStdString());
        out += ',';
        append_csv_field(out, n.name);
        out += ',';
        out += std::to_string(n.count);
        out += csv_line_end();
    }
}

}  // namespace

double SurveyStatistics::open_wep_share() const
{
    if (wifi_rows == 0)
        return NAN;
    return double(by_security[std::size_t(SecurityClass::open)] +
                  by_security[std::size_t(SecurityClass::wep)]) /
           double(wifi_rows);
}

SurveyStatistics survey_statistics(const DeviceTable& table, const DerivedColumns& derived,
                                   const std::vector<std::size_t>* active)
{
    SurveyStatistics s;
    const std::size_t n = std::min(active ? active->size() : table.row_count(), derived.row_count());
    s.rows = n;
    if (n < (std::size_t(1) << 16)) {
        count_rows(table, derived, active, n, s);
        s.top_ssids = top_names(table, Key::ssid, active, n);
        return s;
    }
    std::vector<NamedCount> ssids;
    std::jthread worker([&] { ssids = top_names(table, Key::ssid, active, n); });
    count_rows(table, derived, active, n, s);
    worker.join();
    s.top_ssids = std::move(ssids);
    return s;
}

std::string statistics_csv(const SurveyStatistics& s)
{
    std::string out;
    add_line(out, tr("Group"), tr("Name"), tr("Value").toStdString());
    add_count(out, tr("Rows"), QString(), s.rows);
    for (std::size_t t = 0; t < TYPE_COLORS.size(); ++t)
        add_count(out, tr("Type"), QString(TYPE_COLORS[t].type), s.by_type[t]);
    for (SecurityClass c : FILTER_SECURITY_CLASSES)
        add_count(out, tr("Security"), security_class_label(c), s.by_security[std::size_t(c)]);
    const double share = s.open_wep_share();
    add_line(out, tr("Security"), tr("Open + WEP share"),
             std::isnan(share) ? std::string() : QString::number(share, 'f', 4).toStdString());
    for (RadioBand b : FILTER_BANDS)
        add_count(out, tr("Band"), band_label(b), s.by_band[std::size_t(b)]);
    add_count(out, tr("Band"), tr("Unknown"), s.by_band[std::size_t(RadioBand::none)]);
    for (const ChannelCount& c : s.by_channel)
        add_count(out, tr("Channel"), QString::number(c.channel), c.count);
    add_names(out, tr("Vendor"), s.top_vendors);
    add_names(out, tr("SSID"), s.top_ssids);
    auto time_text = [](std::int64_t t) {
        return t == UNKNOWN_TIME ? std::string() : sighting_time_text(t).toStdString();
    };
    add_line(out, tr("Time"), tr("First seen"), time_text(s.first_seen));
    add_line(out, tr("Time"), tr("Last seen"), time_text(s.last_seen));
    return out;
}

}  // namespace skevlin
