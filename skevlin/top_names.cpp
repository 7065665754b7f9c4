/*
 * Ranks the texts of one column by how many of the chosen rows hold them and returns the leading
 * ones. Given text ids that match the table's size, rows are counted in arrays indexed by id;
 * otherwise they are counted by text in one hash table per part, and once a part meets too many
 * distinct names that attempt is dropped and the rows are bucketed by hash instead. The routes
 * share one order: higher count first, equal counts by the bytes of the name. While counting,
 * names are views into the table or row numbers, so the table must stay unchanged until the
 * results have been copied out.
 */
#include "skevlin/top_names.h"

#include "skevlin/background_work.h"
#include "skevlin/device_filter.h"
#include "skevlin/text_cells.h"
#include "skevlin/text_ids.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

namespace skevlin {

namespace {

// A name as counted: empty for missing and blank cells.
class NameCells {
public:
    NameCells(const DeviceTable& table, Key key) : _cells(table, key) {}

    std::string_view name(std::size_t row) const { return name_text(_cells.view(row)); }

private:
    TextCells _cells;
};

// Below 65536 rows a single part, otherwise two per core and at least four. The result is never 0,
// which part_begin divides by.
std::size_t part_count(std::size_t n)
{
    return n < (std::size_t(1) << 16) ? 1 : 2 * std::size_t(std::max(2, QThread::idealThreadCount()));
}

// The end of a part is the beginning of the next, so the parts cover 0 to n without gap or
// overlap: 10 items in 4 parts begin at 0, 2, 5 and 7, and end at 10.
std::size_t part_begin(std::size_t part, std::size_t parts, std::size_t n)
{
    return n * part / parts;
}

// Rows per distinct text, without copying the text: the views point into the table.
class NameCounter {
public:
    // A null text marks a free slot, which is why empty names must be left out before add.
    struct Slot {
        const char* text = nullptr;
        std::size_t size = 0;
        std::uint64_t hash = 0;
        std::size_t count = 0;
        std::string_view view() const { return {text, size}; }
    };

    void add(std::string_view name, std::uint64_t hash, std::size_t count)
    {
        // True for the new, empty table as well (0 >= 0), so find has slots to look in. Keeping at
        // least half of them free is also what ends find's loop.
        if (_used * 2 >= _slots.size())
            grow();
        Slot& slot = find(name, hash);
        if (!slot.text) {
            // Keeps the pointer and not the bytes; the count starts at 0 because the line after
            // the branch adds to it for new and known names alike.
            slot = Slot{name.data(), name.size(), hash, 0};
            ++_used;
        }
        slot.count += count;
    }

    // Uses the stored hashes, so no text is hashed twice. Both counters must have been filled with
    // the same hash function.
    void merge(const NameCounter& other)
    {
        for (const Slot& s : other._slots) {
            if (s.text)
                add(s.view(), s.hash, s.count);
        }
    }

    std::size_t size() const { return _used; }

    std::vector<NamedCount> top(std::size_t n) const
    {
        // Pointers into the slots, valid because nothing here can make the table grow.
        std::vector<const Slot*> best;
        auto before = [](const Slot* a, const Slot* b) {
            if (a->count != b->count)
                return a->count > b->count;
            return a->view() < b->view();
        };
        for (const Slot& s : _slots) {
            // Once n names are held, one comparison with the last of them turns away a name that
            // does not rank before it.
            if (!s.text || (best.size() == n && !before(&s, best.back())))
                continue;
            // Inserted at its rank, then the last is dropped. With n = 2 and counts 9 and 5 held,
            // a 7 gives 9, 7, 5 and then 9, 7.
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
    // Linear probing: returns the slot of the name, or the free slot where it belongs. The mask
    // needs a power of two as the size, which grow keeps. Comparing hashes first spares most text
    // comparisons.
    Slot& find(std::string_view name, std::uint64_t hash)
    {
        const std::size_t mask = _slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = _slots[i];
            if (!s.text || (s.hash == hash && s.view() == name))
                return s;
        }
    }

    void grow()
    {
        // Starts at 1024 slots and doubles from there. After the swap `old` holds the filled slots
        // and the table is empty, so each find below ends at a free slot for its distinct name.
        std::vector<Slot> old(std::max<std::size_t>(_slots.size() * 2, 1024));
        old.swap(_slots);
        for (const Slot& s : old) {
            if (s.text)
                find(s.view(), s.hash) = s;
        }
    }

    std::vector<Slot> _slots;
    std::size_t _used = 0;
};

// Counts every name, a share of the rows per part; nullopt once a part met more than `limit`
// distinct names.
std::optional<std::vector<NamedCount>> counted_names(const NameCells& cells, const std::vector<std::size_t>* active,
                                                     std::size_t n, std::size_t most, std::size_t limit)
{
    const std::size_t parts = part_count(n);
    std::vector<NameCounter> counters(parts);
    std::atomic<bool> many{false};
    // Each part writes its own counter, so the flag is the one thing they share and no lock is
    // needed.
    run_in_parts(parts, [&](std::size_t p) {
        NameCounter& counter = counters[p];
        for (std::size_t k = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); k < end; ++k) {
            const std::string_view name = cells.name(active_row(active, k));
            if (name.empty())
                continue;
            counter.add(name, text_hash(name), 1);
            // The limit holds for each part by itself; the merged counter may hold more names than
            // that.
            if (counter.size() > limit) {
                many = true;
                return;
            }
            // Looks at the flag at most once in 4096 positions. A late look costs some wasted
            // counting but no wrong result, so relaxed order is enough.
            if ((k & 0xfff) == 0 && many.load(std::memory_order_relaxed))
                return;
        }
    });
    if (many)
        return std::nullopt;
    for (std::size_t p = 1; p < parts; ++p)
        counters[0].merge(counters[p]);
    return counters[0].top(most);
}

// A name counted by its hash, with what ranks it.
struct Candidate {
    std::uint64_t hash = 0;   // 0: none (every name's hash has its low bit set)
    std::uint64_t prefix = 0;
    // A row holding the name, through which its text can be read again.
    std::size_t row = 0;
    std::size_t count = 0;
};

// The best `most` candidates, kept in order while they come.
class TopList {
public:
    // Keeps a reference to the cells, which must outlive the list.
    TopList(const NameCells& cells, std::size_t most) : _cells(cells), _most(most) {}

    void offer(const Candidate& c)
    {
        // Testing for 0 first keeps back() from being called on an empty list.
        if (_most == 0 || (_best.size() == _most && !before(c, _best.back())))
            return;
        _best.insert(std::upper_bound(_best.begin(), _best.end(), c,
                                      [this](const Candidate& a, const Candidate& b) { return before(a, b); }),
                     c);
        if (_best.size() > _most)
            _best.pop_back();
    }
    const std::vector<Candidate>& entries() const { return _best; }

private:
    bool before(const Candidate& a, const Candidate& b) const
    {
        if (a.count != b.count)
            return a.count > b.count;
        // The prefix settles most ties without going to the table for the texts. This relies on
        // prefixes ordering as the texts themselves do.
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        return _cells.name(a.row) < _cells.name(b.row);
    }

    const NameCells& _cells;
    std::size_t _most;
    std::vector<Candidate> _best;
};

constexpr int BUCKET_BITS = 10;
constexpr std::size_t BUCKETS = std::size_t(1) << BUCKET_BITS;

// Takes the top bits because count_bucket probes by the low ones: names of one bucket agree in
// their top 10 bits and would crowd together if the same bits chose their slots.
std::size_t bucket_of(std::uint64_t hash)
{
    return std::size_t(hash >> (64 - BUCKET_BITS));
}

// Counts one bucket of hashed names by hash alone, offering each distinct hash to `top`.
void count_bucket(const Candidate* begin, const Candidate* end, std::vector<Candidate>& counted, TopList& top)
{
    // A power of two at least twice the number of entries, so a free slot always ends the probing:
    // 100 entries get 256 slots.
    std::size_t capacity = 16;
    while (capacity < 2 * std::size_t(end - begin))
        capacity *= 2;
    // Clears the slots left by the bucket before, reusing their memory where it is large enough.
    counted.assign(capacity, Candidate{});
    for (const Candidate* h = begin; h != end; ++h) {
        for (std::size_t i = h->hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
            Candidate& slot = counted[i];
            if (slot.hash == 0) {
                // The first row met stands for the name from here on.
                slot = *h;
                slot.count = 1;
                break;
            }
            if (slot.hash == h->hash) {
                ++slot.count;
                break;
            }
        }
    }
    for (const Candidate& slot : counted) {
        if (slot.count)
            top.offer(slot);
    }
}

// Names bucketed by the top bits of their hash, so that each bucket is counted within the cache
// instead of one table of all names missing it at every row; parts of the rows, then groups of
// buckets, go to the cores. Two names sharing a hash would merge their counts, so the winners
// are counted again by their text; should one differ, the names are counted by text after all.
std::vector<NamedCount> many_names(const NameCells& cells, const std::vector<std::size_t>* active, std::size_t n,
                                   std::size_t most)
{
    const std::size_t parts = part_count(n);
    std::vector<std::uint64_t> hashes(n), prefixes(n);
    // One run of BUCKETS cells per part, so the parts count without sharing a cell.
    std::vector<std::size_t> place(parts * BUCKETS, 0);   // per part and bucket: counts, then places
    run_in_parts(parts, [&](std::size_t p) {
        std::size_t* counts = place.data() + p * BUCKETS;
        for (std::size_t k = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); k < end; ++k) {
            const std::string_view name = cells.name(active_row(active, k));
            if (name.empty()) {
                hashes[k] = 0;
                continue;
            }
            // Setting the low bit frees 0 to mark a blank row. Texts whose hashes differ in that
            // bit alone now collide, which the recount at the end catches as it does any other
            // collision.
            hashes[k] = text_hash(name) | 1;
            prefixes[k] = text_prefix(name);
            ++counts[bucket_of(hashes[k])];
        }
    });
    std::vector<std::size_t> start(BUCKETS + 1, 0);
    std::size_t total = 0;
    // Turns counts into places, bucket by bucket and part by part within each. Two parts with 3
    // and 2 names in bucket 0 and 1 and 4 in bucket 1 get places 0 and 3, then 5 and 6; the
    // buckets start at 0 and 5, and the total is 10.
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        start[b] = total;
        for (std::size_t p = 0; p < parts; ++p)
            total += std::exchange(place[p * BUCKETS + b], total);
    }
    start[BUCKETS] = total;
    std::vector<Candidate> bucketed(total);
    // Must split the rows exactly as the counting pass did: each part then fills just the places
    // reserved for it, and no two parts write the same entry.
    run_in_parts(parts, [&](std::size_t p) {
        std::size_t* next = place.data() + p * BUCKETS;
        for (std::size_t k = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); k < end; ++k) {
            if (hashes[k])
                bucketed[next[bucket_of(hashes[k])]++] = {hashes[k], prefixes[k], active_row(active, k), 0};
        }
    });

    std::vector<TopList> tops(parts, TopList(cells, most));
    // Here the parts share out buckets, not rows. A hash lies in one bucket and a bucket in one
    // part, so each count offered is already complete.
    run_in_parts(parts, [&](std::size_t p) {
        std::vector<Candidate> counted;
        for (std::size_t b = part_begin(p, parts, BUCKETS), end = part_begin(p + 1, parts, BUCKETS); b < end; ++b)
            count_bucket(bucketed.data() + start[b], bucketed.data() + start[b + 1], counted, tops[p]);
    });
    // A name among the overall best is also among the best of its part, so merging the short lists
    // loses none.
    TopList top(cells, most);
    for (const TopList& t : tops) {
        for (const Candidate& c : t.entries())
            top.offer(c);
    }

    std::vector<NamedCount> out;
    for (const Candidate& c : top.entries()) {
        const std::size_t b = bucket_of(c.hash);
        const std::string_view name = cells.name(c.row);
        std::size_t exact = 0;
        for (std::size_t i = start[b]; i < start[b + 1]; ++i) {
            if (bucketed[i].hash == c.hash && cells.name(bucketed[i].row) == name)
                ++exact;
        }
        // Fewer exact matches mean that another text shares the hash. Checking the winners is
        // enough: a merged count exceeds that of each name in it, so names merged outside the list
        // rank below it too. The limit here cannot be exceeded, so the result always has a value.
        if (exact != c.count)
            return *counted_names(cells, active, n, most, std::size_t(-1));
        out.push_back({std::string(name), c.count});
    }
    return out;
}

// An id with its rows, ranked as names are: most rows first, equal counts by text.
struct IdCount {
    std::uint32_t id = 0;
    std::size_t count = 0;
};

class IdTopList {
public:
    IdTopList(const NameCells& cells, const TextIds& ids, std::size_t most) : _cells(cells), _ids(ids), _most(most) {}

    void offer(IdCount c)
    {
        if (_most == 0 || (_best.size() == _most && !before(c, _best.back())))
            return;
        _best.insert(std::upper_bound(_best.begin(), _best.end(), c,
                                      [this](IdCount a, IdCount b) { return before(a, b); }),
                     c);
        if (_best.size() > _most)
            _best.pop_back();
    }
    const std::vector<IdCount>& entries() const { return _best; }

private:
    // Same order as TopList, with prefix and first row looked up by id.
    bool before(IdCount a, IdCount b) const
    {
        if (a.count != b.count)
            return a.count > b.count;
        if (_ids.prefix[a.id] != _ids.prefix[b.id])
            return _ids.prefix[a.id] < _ids.prefix[b.id];
        return _cells.name(_ids.first_row[a.id]) < _cells.name(_ids.first_row[b.id]);
    }

    const NameCells& _cells;
    const TextIds& _ids;
    std::size_t _most;
    std::vector<IdCount> _best;
};

// Few rows among many ids (a small view of the SSIDs): their ids sorted, then counted in runs.
void offer_few(const TextIds& ids, const std::vector<std::size_t>* active, std::size_t n, IdTopList& top)
{
    std::vector<std::uint32_t> seen;
    seen.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Id 0 marks a row without a name.
        if (const std::uint32_t id = ids.id[active_row(active, k)])
            seen.push_back(id);
    }
    std::sort(seen.begin(), seen.end());
    // Equal ids now lie side by side: 3, 3, 7 offers id 3 with 2 rows and id 7 with 1.
    for (std::size_t i = 0; i < seen.size();) {
        std::size_t j = i + 1;
        while (j < seen.size() && seen[j] == seen[i])
            ++j;
        top.offer({seen[i], j - i});
        i = j;
    }
}

// Rows per id in one array per part, a share of the rows each; then the ids are ranked in
// ranges, a range per part, adding up the parts' counts.
std::vector<IdCount> ranked_ids(const NameCells& cells, const TextIds& ids, const std::vector<std::size_t>* active,
                                std::size_t n, std::size_t most)
{
    const std::size_t id_count = ids.id_count();
    // With few rows, clearing and scanning an array of every id would outweigh the counting: 1000
    // rows among 20000 ids (8000 < 20000) are sorted instead.
    if (n * 8 < id_count) {
        IdTopList top(cells, ids, most);
        offer_few(ids, active, n, top);
        return top.entries();
    }
    // One part per core, not two as in part_count, since each part holds an array as long as the
    // list of ids.
    const std::size_t parts = n < (std::size_t(1) << 16) ? 1 : std::size_t(std::max(2, QThread::idealThreadCount()));
    std::vector<std::vector<std::uint32_t>> counts(parts);
    run_in_parts(parts, [&](std::size_t p) {
        std::vector<std::uint32_t>& count = counts[p];
        count.assign(id_count, 0);
        const std::uint32_t* id = ids.id.data();
        for (std::size_t k = part_begin(p, parts, n), end = part_begin(p + 1, parts, n); k < end; ++k)
            ++count[id[active_row(active, k)]];
    });
    std::vector<IdTopList> tops(parts, IdTopList(cells, ids, most));
    run_in_parts(parts, [&](std::size_t p) {
        // Starts at 1 to leave out id 0, where the pass above counted the nameless rows without a
        // test for each row.
        for (std::size_t i = std::max<std::size_t>(1, part_begin(p, parts, id_count)),
                         end = part_begin(p + 1, parts, id_count);
             i < end; ++i) {
            std::size_t c = 0;
            for (const std::vector<std::uint32_t>& count : counts)
                c += count[i];
            if (c)
                tops[p].offer({std::uint32_t(i), c});
        }
    });
    IdTopList top(cells, ids, most);
    for (const IdTopList& t : tops) {
        for (IdCount c : t.entries())
            top.offer(c);
    }
    return top.entries();
}

}  // namespace

std::vector<NamedCount> top_names(const DeviceTable& table, Key key, const std::vector<std::size_t>* active,
                                  std::size_t n, std::size_t most)
{
    const NameCells cells(table, key);
    // Few distinct names (vendors) stay in one small table per part; many (SSIDs,
    // nearly one a row) are bucketed by hash.
    constexpr std::size_t FEW = std::size_t(1) << 14;
    // The limit is 16384 names per part. Going past it discards the counts so far, and many_names
    // reads the rows again from the start.
    if (std::optional<std::vector<NamedCount>> few = counted_names(cells, active, n, most, FEW))
        return *few;
    return many_names(cells, active, n, most);
}

std::vector<NamedCount> top_names(const DeviceTable& table, Key key, const TextIds& ids,
                                  const std::vector<std::size_t>* active, std::size_t n, std::size_t most)
{
    // Compares sizes alone, so the caller must pass ids made from this very column. On a mismatch
    // the texts are counted, with the same result.
    if (ids.row_count() != table.row_count() || ids.prefix.size() != ids.id_count())
        return top_names(table, key, active, n, most);
    const NameCells cells(table, key);
    std::vector<NamedCount> out;
    for (const IdCount& c : ranked_ids(cells, ids, active, n, most))
        out.push_back({std::string(cells.name(ids.first_row[c.id])), c.count});
    return out;
}

}  // namespace skevlin
