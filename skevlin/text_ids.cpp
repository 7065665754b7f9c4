#include "skevlin/text_ids.h"

#include "skevlin/background_work.h"
#include "skevlin/text_cells.h"

#include <QThread>

#include <algorithm>
#include <cstring>

namespace skevlin {

namespace {

// Rows go to buckets by the top bits of their text's hash, and each bucket's texts are numbered
// in a table that stays within the cache; the buckets then take consecutive ranges of ids.
constexpr int BUCKET_BITS = 10;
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

struct Slot {
    std::uint64_t hash = 0;   // 0: free (a stored hash has its low bit set)
    std::uint32_t row = 0;
    std::uint32_t id = 0;
};

// Numbers the texts of one bucket's rows (ascending) from 1 in the order first met; `ids` takes
// each row's number and `first` each number's first row.
void number_bucket(const TextCells& cells, const std::uint32_t* begin, const std::uint32_t* end,
                   std::vector<Slot>& probe, std::uint32_t* ids, std::vector<std::uint32_t>& first)
{
    std::size_t capacity = 16;
    while (capacity < 2 * std::size_t(end - begin))
        capacity *= 2;
    probe.assign(capacity, Slot{});
    for (const std::uint32_t* r = begin; r != end; ++r) {
        const std::string_view text = name_text(cells.view(*r));
        const std::uint64_t hash = text_hash(text) | 1;
        for (std::size_t i = (hash >> 1) & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
            Slot& slot = probe[i];
            if (slot.hash == 0) {
                first.push_back(*r);
                slot = {hash, *r, std::uint32_t(first.size())};
                ids[*r] = slot.id;
                break;
            }
            if (slot.hash == hash && name_text(cells.view(slot.row)) == text) {
                ids[*r] = slot.id;
                break;
            }
        }
    }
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

TextIds text_ids(const DeviceTable& table, Key key)
{
    const std::size_t n = table.row_count();
    TextIds out;
    out.id.assign(n, 0);
    const TextCells cells(table, key);
    if (table.column_kind(key) != NumberKind::text)
        return out;

    // Each row's bucket, and per part and bucket how many rows: then where they go.
    const std::size_t parts = part_count(n);
    std::vector<std::uint16_t> bucket(n);
    std::vector<std::uint32_t> place(parts * BUCKETS, 0);
    run_in_parts(parts, [&](std::size_t p) {
        std::uint32_t* counts = place.data() + p * BUCKETS;
        for (std::size_t i = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); i < end; ++i) {
            const std::string_view text = name_text(cells.view(i));
            bucket[i] = text.empty() ? NO_BUCKET : std::uint16_t(bucket_of(text_hash(text)));
            if (!text.empty())
                ++counts[bucket[i]];
        }
    });
    std::vector<std::uint32_t> start(BUCKETS + 1, 0);
    std::uint32_t total = 0;
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        start[b] = total;
        for (std::size_t p = 0; p < parts; ++p)
            total += std::exchange(place[p * BUCKETS + b], total);
    }
    start[BUCKETS] = total;
    std::vector<std::uint32_t> rows(total);
    run_in_parts(parts, [&](std::size_t p) {
        std::uint32_t* next = place.data() + p * BUCKETS;
        for (std::size_t i = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); i < end; ++i) {
            if (bucket[i] != NO_BUCKET)
                rows[next[bucket[i]]++] = std::uint32_t(i);
        }
    });

    // Ids within each bucket, then each bucket's range after the ones before it.
    std::vector<std::vector<std::uint32_t>> firsts(BUCKETS);
    run_in_parts(parts, [&](std::size_t p) {
        std::vector<Slot> probe;
        for (std::size_t b = part_begin(p, parts, BUCKETS), end = part_begin(p + 1, parts, BUCKETS); b < end; ++b)
            number_bucket(cells, rows.data() + start[b], rows.data() + start[b + 1], probe, out.id.data(), firsts[b]);
    });
    std::vector<std::uint32_t> offset(BUCKETS, 0);
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        offset[b] = std::uint32_t(out.first_row.size() - 1);
        out.first_row.insert(out.first_row.end(), firsts[b].begin(), firsts[b].end());
        std::vector<std::uint32_t>().swap(firsts[b]);
    }
    run_in_parts(parts, [&](std::size_t p) {
        for (std::size_t i = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); i < end; ++i) {
            if (bucket[i] != NO_BUCKET)
                out.id[i] += offset[bucket[i]];
        }
    });
    return out;
}

}  // namespace skevlin
