/*
 * Turns placed points into a tree of grid cells per zoom. The points are sorted by the interleaved
 * key of their deepest cell, so the points of a cell at any zoom form one run, which a recursive
 * walk cuts into four without moving a point. Totals travel back up: a dense child is stored and
 * merged into its parent, a sparse one is counted point by point. The recount for other classes
 * repeats that upward pass and must make the same dense or sparse choice.
 */
#include "skevlin/point_pyramid.h"

#include "skevlin/background_work.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace skevlin {

namespace {

// Three splits of two key bits each lead from key 0 to the keys of zoom 0. The world is 256 pixels
// wide there, so columns run from 0 to 4 and need three bits.
constexpr int ROOT_LEVEL = -3;   // one cell above zoom 0, whose 5 x 5 cells fit in 8 x 8

// A point with what the cells need of it, so that building reads the sorted points in order.
struct Keyed {
    std::uint64_t key;
    std::uint32_t point;
    std::uint32_t x, y;
    // Used unchecked as an index into a cell's counts, so it must be below the class count.
    std::uint8_t cls;
};

// Points made to be written at once: no zeros written first (a serial pass over 240 MB at 10M),
// the pages touched by the parts that fill them.
class KeyedList {
public:
    KeyedList() = default;
    explicit KeyedList(std::size_t n) : _at(n ? new Keyed[n] : nullptr), _size(n) {}
    Keyed* data() { return _at.get(); }
    const Keyed* begin() const { return _at.get(); }
    const Keyed* end() const { return _at.get() + _size; }
    Keyed& operator[](std::size_t i) { return _at[i]; }
    const Keyed& operator[](std::size_t i) const { return _at[i]; }
    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }

private:
    std::unique_ptr<Keyed[]> _at;
    std::size_t _size = 0;
};

// Moves bit i to bit 2i, halving the groups of bits that stay together at each step. 5 (binary
// 101) becomes 17 (10001), which leaves the odd bits free for the other coordinate.
std::uint64_t spread_bits(std::uint32_t v)
{
    std::uint64_t x = v;
    x = (x | (x << 16)) & 0x0000ffff0000ffffull;
    x = (x | (x << 8)) & 0x00ff00ff00ff00ffull;
    x = (x | (x << 4)) & 0x0f0f0f0f0f0f0f0full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

// Stable: equal keys keep their order, so that every split of the work sorts alike. Digits of
// 11 bits keep the scatter's open lines within the cache; only the key's lowest `bits` may
// differ, and only the digits in which they do are sorted on, their counts all made in one
// read. Short runs are sorted by comparison.
void radix_sort(Keyed* a, Keyed* scratch, std::size_t n, int bits)
{
    if (n < 2)
        return;
    auto by_key = [](const Keyed& x, const Keyed& y) { return x.key < y.key; };
    if (n < 256) {
        std::stable_sort(a, a + n, by_key);
        return;
    }
    constexpr int DIGIT = 11;
    constexpr std::size_t BINS = std::size_t(1) << DIGIT;
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < n; ++i)
        differ |= a[i].key ^ a[0].key;
    // Rounded up to whole digits: keys that differ in their low 13 bits take two passes, and equal
    // keys take none.
    const int digits = (std::min(bits, int(std::bit_width(differ))) + DIGIT - 1) / DIGIT;
    std::vector<std::uint32_t> histograms(std::size_t(digits) * BINS, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (int d = 0; d < digits; ++d)
            ++histograms[std::size_t(d) * BINS + ((a[i].key >> (d * DIGIT)) & (BINS - 1))];
    Keyed* from = a;
    Keyed* to = scratch;
    for (int d = 0; d < digits; ++d) {
        std::uint32_t* histogram = histograms.data() + std::size_t(d) * BINS;
        const int shift = d * DIGIT;
        if (histogram[(from[0].key >> shift) & (BINS - 1)] == n)
            continue;   // one digit for all: nothing moves
        // Turns counts into first positions: 3, 0, 2 becomes 0, 3, 3.
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < BINS; ++b)
            sum += std::exchange(histogram[b], sum);
        for (std::size_t i = 0; i < n; ++i)
            to[histogram[(from[i].key >> shift) & (BINS - 1)]++] = from[i];
        std::swap(from, to);
    }
    // An odd number of passes that moved points leaves the result in scratch, but the caller
    // expects it in a.
    if (from != a)
        std::copy(from, from + n, a);
}

// The points with a place, sorted by their deepest cell's key, then by number: each part keys
// its own points, then all of them go by the top bits that differ into buckets (each part
// writing its share of every bucket in its order), and the buckets are sorted on the cores
// independently, with nothing to merge.
KeyedList sorted_points(const std::uint32_t* xs, const std::uint32_t* ys, const std::uint8_t* classes,
                                 std::size_t count, std::size_t parts, const std::function<bool()>& cancelled)
{
    parts = std::max<std::size_t>(1, std::min(parts, count / 4096 + 1));
    auto first_of = [count, parts](std::size_t p) { return count * p / parts; };
    std::vector<std::size_t> placed(parts + 1, 0);
    run_in_parts(parts, [&](std::size_t p) {
        std::size_t n = 0;
        for (std::size_t i = first_of(p); i < first_of(p + 1); ++i)
            n += xs[i] != NO_PLACE;
        placed[p + 1] = n;
    });
    // Running totals give each part its own stretch of the list: counts 3, 0, 5 become starts 0,
    // 3, 3 and the total 8, so the parts can write without a lock.
    for (std::size_t p = 0; p < parts; ++p)
        placed[p + 1] += placed[p];
    const std::size_t n = placed[parts];
    KeyedList points(n), scratch(n);
    // The bits in which a part's keys differ from its first key, and that key.
    std::vector<std::uint64_t> differ(parts, 0), first_key(parts, 0);
    run_in_parts(parts, [&](std::size_t p) {
        Keyed* const begin = points.data() + placed[p];
        Keyed* out = begin;
        for (std::size_t i = first_of(p); i < first_of(p + 1); ++i)
            if (xs[i] != NO_PLACE)
                *out++ = {cell_key(cell_of(xs[i], PointPyramid::DEEPEST), cell_of(ys[i], PointPyramid::DEEPEST)),
                          std::uint32_t(i), xs[i], ys[i], classes[i]};
        // A part without placed points has no first key to read; its zeros are left out when the
        // parts are joined below.
        if (out == begin)
            return;
        first_key[p] = begin->key;
        std::uint64_t bits = 0;
        for (const Keyed* k = begin; k < out; ++k)
            bits |= k->key ^ begin->key;
        differ[p] = bits;
    });
    if (n == 0 || (cancelled && cancelled()))
        return {};
    // A bit in which some key differs from points[0] shows either within its part's own
    // differences or between the two first keys, so no second read is needed.
    std::uint64_t all = 0;
    for (std::size_t p = 0; p < parts; ++p)
        if (placed[p] < placed[p + 1])
            all |= differ[p] | (first_key[p] ^ points[0].key);
    const int high = std::bit_width(all);   // keys agree above this bit
    if (high == 0)
        return points;   // one cell for all, already in order
    constexpr int TOP = 11;
    // Keys that differ in 46 bits give a shift of 35 and 2048 buckets; with 5 bits the shift is 0
    // and each of the 32 buckets holds a single key.
    const int shift = std::max(0, high - TOP);
    const std::size_t buckets = std::size_t(1) << (high - shift);
    auto bucket_of = [shift, buckets](const Keyed& k) { return std::size_t(k.key >> shift) & (buckets - 1); };
    // starts[p * buckets + b]: where part p's points of bucket b go.
    std::vector<std::size_t> starts(parts * buckets, 0);
    run_in_parts(parts, [&](std::size_t p) {
        std::size_t* count_of = starts.data() + p * buckets;
        for (std::size_t j = placed[p]; j < placed[p + 1]; ++j)
            ++count_of[bucket_of(points[j])];
    });
    std::vector<std::size_t> bucket_first(buckets + 1, 0);
    std::size_t sum = 0;
    // Buckets run outside and parts inside, so that within a bucket lower point numbers stay
    // first. If two parts count 2, 1 and 1, 3 points for two buckets, part 0 starts at 0 and 3,
    // part 1 at 2 and 4.
    for (std::size_t b = 0; b < buckets; ++b) {
        bucket_first[b] = sum;
        for (std::size_t p = 0; p < parts; ++p)
            sum += std::exchange(starts[p * buckets + b], sum);
    }
    bucket_first[buckets] = sum;
    run_in_parts(parts, [&](std::size_t p) {
        std::size_t* next = starts.data() + p * buckets;
        for (std::size_t j = placed[p]; j < placed[p + 1]; ++j)
            scratch[next[bucket_of(points[j])]++] = points[j];
    });
    if (cancelled && cancelled())
        return {};
    // The points are all in scratch now, so the old list serves as the sort's working space and
    // the sorted result stays in scratch.
    run_in_parts(buckets, [&](std::size_t b) {
        const std::size_t s = bucket_first[b], e = bucket_first[b + 1];
        if (e - s > 1)
            radix_sort(scratch.data() + s, points.data() + s, e - s, shift);
    });
    return scratch;
}

// One cell as it is built.
struct Cell {
    std::uint64_t key = 0;
    std::uint32_t start = 0, count = 0;
    std::array<std::uint32_t, 3> bounds{};
    std::uint64_t sum_x = 0, sum_y = 0;
    std::uint32_t min_x = NO_PLACE, min_y = NO_PLACE, max_x = 0, max_y = 0;
};

// Walks the cells depth first in key order, so each zoom's list grows already sorted, as the
// binary search in pyramid_class_counts needs. The points are held by reference and must outlive
// it.
class Builder {
public:
    Builder(const KeyedList& points, int class_count, std::uint32_t dense_from)
        : _points(points), _k(std::size_t(class_count)), _dense_from(dense_from)
    {
    }

    // Above zoom 0 the run is only split and nothing is kept. At zoom 0 each cell with a point is
    // stored, however few it holds.
    void visit(int level, std::uint64_t key, std::uint32_t s, std::uint32_t e)
    {
        if (level < 0) {
            const auto b = children(level, key, s, e);
            for (std::uint32_t q = 0; q < 4; ++q)
                if (b[q] < b[q + 1])
                    visit(level + 1, (key << 2) | q, b[q], b[q + 1]);
            return;
        }
        stored(level, key, s, e);
    }

    // Joins the zooms' lists into one set of arrays. A build without points still gets its LEVELS
    // + 1 entries of level_first, all zero.
    void write(PointPyramid& out)
    {
        out.level_first.assign(1, 0);
        for (int z = 0; z < PointPyramid::LEVELS; ++z) {
            for (const Cell& c : _cells[z]) {
                out.keys.push_back(c.key);
                out.start.push_back(c.start);
                out.count.push_back(c.count);
                out.bounds.insert(out.bounds.end(), c.bounds.begin(), c.bounds.end());
                // Rounds to the nearest whole number: a sum of 7 over 2 points gives 4. The count
                // is never zero, since only runs with points are stored.
                out.mean_x.push_back(std::uint32_t((c.sum_x + c.count / 2) / c.count));
                out.mean_y.push_back(std::uint32_t((c.sum_y + c.count / 2) / c.count));
                out.min_x.push_back(c.min_x);
                out.min_y.push_back(c.min_y);
                out.max_x.push_back(c.max_x);
                out.max_y.push_back(c.max_y);
            }
            out.class_counts.insert(out.class_counts.end(), _counts[z].begin(), _counts[z].end());
            out.level_first.push_back(std::uint32_t(out.keys.size()));
        }
    }

private:
    // Where each of the cell's four children starts in [s, e), and e.
    std::array<std::uint32_t, 5> children(int level, std::uint64_t key, std::uint32_t s, std::uint32_t e) const
    {
        // The number of key bits below the child's zoom: 38 under zoom 0, none under zoom 19,
        // where a cell with key 5 searches for 21, 22 and 23. An empty child gets equal bounds.
        const int shift = 2 * (PointPyramid::DEEPEST - (level + 1));
        std::array<std::uint32_t, 5> b{s, s, s, s, e};
        for (std::uint32_t q = 1; q < 4; ++q) {
            const std::uint64_t first = ((key << 2) | q) << shift;
            b[q] = std::uint32_t(std::lower_bound(_points.begin() + b[q - 1], _points.begin() + e, first,
                                                  [](const Keyed& p, std::uint64_t k) { return p.key < k; }) -
                                 _points.begin());
        }
        return b;
    }

    // Adds the cell, fills it from its children and returns its position, which stays valid
    // because the recursion adds only to deeper zooms.
    std::size_t stored(int level, std::uint64_t key, std::uint32_t s, std::uint32_t e)
    {
        std::vector<Cell>& cells = _cells[level];
        const std::size_t slot = cells.size();
        cells.push_back(Cell{key, s, e - s, {}, 0, 0, NO_PLACE, NO_PLACE, 0, 0});
        _counts[level].resize(_counts[level].size() + _k, 0);
        if (level == PointPyramid::DEEPEST) {
            scan(level, slot, s, e);
            return slot;
        }
        const auto b = children(level, key, s, e);
        std::copy(b.begin() + 1, b.begin() + 4, cells[slot].bounds.begin());
        for (std::uint32_t q = 0; q < 4; ++q) {
            // At a threshold of 64, children of 100, 40, 0 and 64 points are stored, scanned,
            // skipped and stored. The child is finished before merge takes references into its
            // list, which may move as it grows.
            if (b[q + 1] - b[q] >= _dense_from)
                merge(level, slot, stored(level + 1, (key << 2) | q, b[q], b[q + 1]));
            else if (b[q] < b[q + 1])
                scan(level, slot, b[q], b[q + 1]);
        }
        return slot;
    }

    void scan(int level, std::size_t slot, std::uint32_t s, std::uint32_t e)
    {
        Cell& c = _cells[level][slot];
        std::uint32_t* counts = _counts[level].data() + slot * _k;
        for (std::uint32_t j = s; j < e; ++j) {
            const Keyed& p = _points[j];
            const std::uint32_t x = p.x, y = p.y;
            c.sum_x += x;
            c.sum_y += y;
            c.min_x = std::min(c.min_x, x);
            c.max_x = std::max(c.max_x, x);
            c.min_y = std::min(c.min_y, y);
            c.max_y = std::max(c.max_y, y);
            ++counts[p.cls];
        }
    }

    void merge(int level, std::size_t slot, std::size_t child)
    {
        Cell& c = _cells[level][slot];
        const Cell& d = _cells[level + 1][child];
        c.sum_x += d.sum_x;
        c.sum_y += d.sum_y;
        c.min_x = std::min(c.min_x, d.min_x);
        c.max_x = std::max(c.max_x, d.max_x);
        c.min_y = std::min(c.min_y, d.min_y);
        c.max_y = std::max(c.max_y, d.max_y);
        for (std::size_t k = 0; k < _k; ++k)
            _counts[level][slot * _k + k] += _counts[level + 1][child * _k + k];
    }

    const KeyedList& _points;
    std::size_t _k;
    std::uint32_t _dense_from;
    std::array<std::vector<Cell>, PointPyramid::LEVELS> _cells;
    std::array<std::vector<std::uint32_t>, PointPyramid::LEVELS> _counts;
};

template <class T>
void append(QByteArray& out, const std::vector<T>& v)
{
    out.append(reinterpret_cast<const char*>(v.data()), qsizetype(v.size() * sizeof(T)));
}

}  // namespace

// Column 5 and row 3 give 17 | 10 = 27. Dropping the two lowest bits gives the parent's key: 6,
// for column 2 and row 1.
std::uint64_t cell_key(std::uint32_t column, std::uint32_t row)
{
    return spread_bits(column) | (spread_bits(row) << 1);
}

PointPyramid build_point_pyramid(const std::uint32_t* xs, const std::uint32_t* ys, const std::uint8_t* classes,
                                 std::size_t count, int class_count, std::size_t parts, std::uint32_t dense_from,
                                 const std::function<bool()>& cancelled)
{
    PointPyramid out;
    out.class_count = class_count;
    out.point_count = count;
    // With 0 an empty child would count as dense, and its mean would divide by zero. The raised
    // value is kept in the result because the recount must split cells by it.
    out.dense_from = std::max<std::uint32_t>(2, dense_from);
    const KeyedList points = sorted_points(xs, ys, classes, count, parts, cancelled);
    // A cancelled sort returns an empty list, which looks the same as one without places, so the
    // question is asked again.
    if (cancelled && cancelled())
        return {};
    out.order.resize(points.size());
    for (std::size_t j = 0; j < points.size(); ++j)
        out.order[j] = points[j].point;
    Builder builder(points, class_count, out.dense_from);
    if (!points.empty())
        builder.visit(ROOT_LEVEL, 0, 0, std::uint32_t(points.size()));
    builder.write(out);
    return out;
}

static_assert(PointPyramid::CELL_PX == 60.0, "cell_of() divides by the cell's size");

std::vector<std::uint32_t> pyramid_class_counts(const PointPyramid& pyramid, const std::uint8_t* classes,
                                                int class_count)
{
    const std::size_t k = std::size_t(class_count);
    std::vector<std::uint32_t> counts(pyramid.cell_count() * k, 0);
    auto scan = [&](std::size_t cell, std::uint32_t s, std::uint32_t e) {
        for (std::uint32_t j = s; j < e; ++j)
            ++counts[cell * k + classes[pyramid.order[j]]];
    };
    // From the deepest zoom up, each cell adds its stored children and counts the others' points.
    for (int z = PointPyramid::DEEPEST; z >= 0; --z) {
        for (std::uint32_t c = pyramid.level_first[z]; c < pyramid.level_first[z + 1]; ++c) {
            const std::uint32_t s = pyramid.start[c], e = s + pyramid.count[c];
            if (z == PointPyramid::DEEPEST) {
                scan(c, s, e);
                continue;
            }
            const std::uint32_t b[5] = {s, pyramid.bounds[3 * c], pyramid.bounds[3 * c + 1], pyramid.bounds[3 * c + 2],
                                        e};
            for (std::uint32_t q = 0; q < 4; ++q) {
                // The same test as in the build: a child at or above the threshold has a cell of
                // its own, so the search below finds its exact key.
                if (b[q + 1] - b[q] < pyramid.dense_from) {
                    scan(c, b[q], b[q + 1]);
                    continue;
                }
                // Keys repeat from zoom to zoom, so only the next zoom's stretch is searched.
                const auto first = pyramid.keys.begin() + pyramid.level_first[z + 1];
                const auto last = pyramid.keys.begin() + pyramid.level_first[z + 2];
                const std::size_t child = std::size_t(std::lower_bound(first, last, (pyramid.keys[c] << 2) | q) -
                                                      pyramid.keys.begin());
                for (std::size_t i = 0; i < k; ++i)
                    counts[c * k + i] += counts[child * k + i];
            }
        }
    }
    return counts;
}

QByteArray pyramid_bytes(const PointPyramid& p)
{
    QByteArray out;
    const std::uint32_t head[6] = {std::uint32_t(PointPyramid::LEVELS), p.dense_from, std::uint32_t(p.class_count),
                                   std::uint32_t(p.cell_count()), std::uint32_t(p.order.size()), 0};
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    std::vector<std::uint32_t> first = p.level_first;
    // A cancelled build leaves level_first empty; the layout still needs LEVELS + 1 entries.
    first.resize(PointPyramid::LEVELS + 1, first.empty() ? 0 : first.back());
    append(out, first);
    // The head takes 24 bytes and the 22 entries 88, so 112 needs no padding; an odd number of
    // entries would need 4 bytes to align the doubles.
    if (out.size() % 8)
        out.append(8 - out.size() % 8, '\0');
    // Keys at zoom 20 take at most 46 bits, 23 each for column and row, so a double holds them
    // exactly.
    std::vector<double> keys(p.keys.begin(), p.keys.end());
    append(out, keys);
    for (const auto* column : {&p.start, &p.count, &p.bounds, &p.mean_x, &p.mean_y, &p.min_x, &p.min_y, &p.max_x,
                               &p.max_y, &p.class_counts, &p.order})
        append(out, *column);
    return out;
}

}  // namespace skevlin
