#include "skevlin/text_ids.h"

#include "skevlin/background_work.h"
#include "skevlin/text_cells.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

namespace skevlin {

namespace {

// Rows go to buckets by the top bits of their text's hash, and each bucket's texts are numbered
// in a table that stays within the cache; the buckets then take consecutive ranges of ids.
constexpr int BUCKET_BITS = 8;
constexpr std::size_t BUCKETS = std::size_t(1) << BUCKET_BITS;
constexpr std::uint16_t NO_BUCKET = 0xffff;

std::size_t bucket_of(std::uint64_t hash)
{
    return std::size_t(hash >> (64 - BUCKET_BITS));
}

std::size_t part_count(std::size_t n)
{
    return n < (std::size_t(1) << 16) ? 1 : 2 * std::size_t(std::max(2, QThread::idealThreadCount()));
}

std::size_t part_begin(std::size_t part, std::size_t parts, std::size_t n)
{
    return n * part / parts;
}

// A row in its bucket: its text's hash, then the text's number there.
struct Entry {
    union {
        std::uint64_t hash;
        std::uint32_t id;
    };
    std::uint32_t row;
};

struct Slot {
    std::uint64_t hash = 0;   // 0: free (a stored hash has its low bit set)
    std::uint32_t id = 0;
};

// Numbers the distinct hashes of one bucket from 1 in the order first met, writing each entry's
// number over its hash; `first` takes each number's first row.
void number_bucket(Entry* begin, Entry* end, std::vector<Slot>& probe, std::vector<std::uint32_t>& first)
{
    std::size_t capacity = 16;
    while (capacity < 2 * std::size_t(end - begin))
        capacity *= 2;
    probe.assign(capacity, Slot{});
    for (Entry* e = begin; e != end; ++e) {
        const std::uint64_t hash = e->hash;
        for (std::size_t i = (hash >> 1) & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
            Slot& slot = probe[i];
            if (slot.hash == 0) {
                first.push_back(e->row);
                slot = {hash, std::uint32_t(first.size())};
            }
            if (slot.hash == hash) {
                e->id = slot.id;
                break;
            }
        }
    }
}

// Numbers by text itself, one row after the other: for the unlikely table where two texts
// share a hash.
void number_by_text(const TextCells& cells, TextIds& out)
{
    std::unordered_map<std::string_view, std::uint32_t> seen;
    out.first_row.assign(1, 0);
    for (std::size_t i = 0; i < out.id.size(); ++i) {
        const std::string_view text = name_text(cells.view(i));
        if (text.empty()) {
            out.id[i] = 0;
            continue;
        }
        auto [it, added] = seen.emplace(text, std::uint32_t(out.first_row.size()));
        if (added)
            out.first_row.push_back(std::uint32_t(i));
        out.id[i] = it->second;
    }
}

// Few distinct texts (vendors): each part numbers its rows' hashes in a small table of its own,
// and the parts' numbers are then joined in row order. False once a part meets too many.
template <class HashOf>
bool few_ids(const HashOf& hash_of, std::size_t n, std::size_t parts, TextIds& out)
{
    constexpr std::size_t MOST = std::size_t(1) << 13;
    std::vector<std::vector<Slot>> tables(parts);
    std::vector<std::vector<std::uint32_t>> firsts(parts);
    std::atomic<bool> many{false};
    run_in_parts(parts, [&](std::size_t p) {
        std::vector<Slot>& table = tables[p];
        table.assign(4 * MOST, Slot{});
        const std::size_t mask = table.size() - 1;
        for (std::size_t i = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); i < end; ++i) {
            const std::uint64_t hash = hash_of(i);
            if (!hash)
                continue;
            for (std::size_t k = (hash >> 1) & mask;; k = (k + 1) & mask) {
                Slot& slot = table[k];
                if (slot.hash == 0) {
                    firsts[p].push_back(std::uint32_t(i));
                    slot = {hash, std::uint32_t(firsts[p].size())};
                }
                if (slot.hash == hash) {
                    out.id[i] = slot.id;
                    break;
                }
            }
            if (firsts[p].size() > MOST || ((i & 0xfff) == 0 && many.load(std::memory_order_relaxed))) {
                many = true;
                return;
            }
        }
    });
    if (many)
        return false;
    std::vector<Slot> joined(4 * MOST * parts, Slot{});
    const std::size_t mask = joined.size() - 1;
    std::vector<std::vector<std::uint32_t>> renumber(parts);
    for (std::size_t p = 0; p < parts; ++p) {
        renumber[p].assign(firsts[p].size() + 1, 0);
        for (std::size_t local = 1; local <= firsts[p].size(); ++local) {
            const std::uint64_t hash = hash_of(firsts[p][local - 1]);
            for (std::size_t k = (hash >> 1) & mask;; k = (k + 1) & mask) {
                Slot& slot = joined[k];
                if (slot.hash == 0) {
                    out.first_row.push_back(firsts[p][local - 1]);
                    slot = {hash, std::uint32_t(out.first_row.size() - 1)};
                }
                if (slot.hash == hash) {
                    renumber[p][local] = slot.id;
                    break;
                }
            }
        }
    }
    run_in_parts(parts, [&](std::size_t p) {
        const std::uint32_t* to = renumber[p].data();
        for (std::size_t i = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); i < end; ++i)
            out.id[i] = to[out.id[i]];
    });
    return true;
}

// Many distinct texts (SSIDs): rows go to buckets by hash, each bucket is numbered within the
// cache, and the buckets take consecutive ranges of ids.
template <class HashOf>
void many_ids(const HashOf& hash_of, std::size_t n, std::size_t parts, TextIds& out, const std::atomic<bool>* cancel)
{
    auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    // Per part and bucket how many rows, then where they go: the rows are read in their order
    // twice rather than once and then at random.
    std::vector<std::uint32_t> place(parts * BUCKETS, 0);
    run_in_parts(parts, [&](std::size_t p) {
        std::uint32_t* counts = place.data() + p * BUCKETS;
        for (std::size_t i = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); i < end; ++i) {
            if (const std::uint64_t hash = hash_of(i))
                ++counts[bucket_of(hash)];
        }
    });
    if (cancelled())
        return;
    std::vector<std::uint32_t> start(BUCKETS + 1, 0);
    std::uint32_t total = 0;
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        start[b] = total;
        for (std::size_t p = 0; p < parts; ++p)
            total += std::exchange(place[p * BUCKETS + b], total);
    }
    start[BUCKETS] = total;
    std::vector<Entry> entries(total);
    run_in_parts(parts, [&](std::size_t p) {
        std::uint32_t* next = place.data() + p * BUCKETS;
        for (std::size_t i = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); i < end; ++i) {
            if (const std::uint64_t hash = hash_of(i)) {
                entries[next[bucket_of(hash)]++] = {hash, std::uint32_t(i)};
            }
        }
    });

    if (cancelled())
        return;
    std::vector<std::vector<std::uint32_t>> firsts(BUCKETS);
    run_in_parts(parts, [&](std::size_t p) {
        std::vector<Slot> probe;
        for (std::size_t b = part_begin(p, parts, BUCKETS), end = part_begin(p + 1, parts, BUCKETS); b < end; ++b)
            number_bucket(entries.data() + start[b], entries.data() + start[b + 1], probe, firsts[b]);
    });
    if (cancelled())
        return;
    std::vector<std::uint32_t> offset(BUCKETS, 0);
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        offset[b] = std::uint32_t(out.first_row.size() - 1);
        out.first_row.insert(out.first_row.end(), firsts[b].begin(), firsts[b].end());
        std::vector<std::uint32_t>().swap(firsts[b]);
    }
    run_in_parts(parts, [&](std::size_t p) {
        for (std::size_t b = part_begin(p, parts, BUCKETS), end = part_begin(p + 1, parts, BUCKETS); b < end; ++b) {
            for (std::size_t j = start[b]; j < start[b + 1]; ++j)
                out.id[entries[j].row] = entries[j].id + offset[b];
        }
    });
}

}  // namespace

std::string_view name_text(std::string_view cell)
{
    for (char c : cell) {
        if (c != ' ' && c != '\t')
            return cell;
    }
    return {};
}

std::uint64_t text_prefix(std::string_view s)
{
    std::uint64_t w = 0;
    std::memcpy(&w, s.data(), std::min<std::size_t>(8, s.size()));
    return __builtin_bswap64(w);
}

std::uint64_t text_hash(std::string_view s)
{
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    // A byte-wise hash is a chain of dependent multiplications per byte.
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    std::uint64_t w = 0;
    if (n)
        std::memcpy(&w, p, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;   // MurmurHash3's finaliser: slots and buckets take different bits
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

TextIds text_ids(const DeviceTable& table, Key key, const std::atomic<bool>* cancel, Spread spread)
{
    auto none = [n = table.row_count()] {
        TextIds empty;
        empty.id.assign(n, 0);
        return empty;
    };
    const std::size_t n = table.row_count();
    TextIds out;
    out.id.assign(n, 0);
    const TextCells cells(table, key);
    if (table.column_kind(key) != NumberKind::text)
        return out;
    auto hash_of = [&cells](std::size_t row) -> std::uint64_t {
        const std::string_view text = name_text(cells.view(row));
        return text.empty() ? 0 : text_hash(text) | 1;
    };
    const std::size_t parts = spread == Spread::cores ? part_count(n) : 1;
    if (!few_ids(hash_of, n, parts, out)) {
        out.first_row.assign(1, 0);
        many_ids(hash_of, n, parts, out, cancel);
    }
    if (cancel && cancel->load())
        return none();

    // Equal hashes were taken for equal texts: each row is checked against its id's first row.
    out.prefix.assign(out.first_row.size(), 0);
    std::atomic<bool> shared{false};
    run_in_parts(parts, [&](std::size_t p) {
        for (std::size_t i = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); i < end; ++i) {
            const std::uint32_t id = out.id[i];
            if (!id)
                continue;
            const std::uint32_t first = out.first_row[id];
            const std::string_view text = name_text(cells.view(i));
            if (first == i) {
                out.prefix[id] = text_prefix(text);
            } else if (text != name_text(cells.view(first))) {
                shared = true;
                return;
            }
        }
    });
    if (shared) {
        number_by_text(cells, out);
        out.prefix.resize(out.first_row.size());
        for (std::size_t id = 1; id < out.first_row.size(); ++id)
            out.prefix[id] = text_prefix(name_text(cells.view(out.first_row[id])));
    }
    return out;
}

NameIds name_ids(const DeviceTable& table, const std::atomic<bool>* cancel, Spread spread)
{
    NameIds ids;
    ids.vendor = text_ids(table, Key::vendor, cancel, spread);
    ids.ssid = text_ids(table, Key::ssid, cancel, spread);
    return ids;
}

}  // namespace skevlin
