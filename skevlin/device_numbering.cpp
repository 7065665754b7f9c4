#include "skevlin/device_numbering.h"

#include "skevlin/background_work.h"
#include "skevlin/device_index.h"
#include "skevlin/text_cells.h"

#include <QString>
#include <QThread>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace skevlin {

namespace {

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// splitmix64's finaliser: the low bits choose a slot, the high bits a bucket.
std::uint64_t mixed(std::uint64_t key)
{
    key ^= key >> 31;
    key *= 0x7fb5d329728ea185ULL;
    key ^= key >> 27;
    key *= 0x81dadef4bc2dd44dULL;
    key ^= key >> 33;
    return key;
}

// Keys to device numbers within one bucket of keys: open addressing, linear probing, key,
// number and first row side by side, sized for the bucket's rows so that it stays in the
// core's cache.
class BucketDevices {
public:
    void prefetch(std::uint64_t key) const { __builtin_prefetch(&_slots[mixed(key) & _mask]); }

    // Empty, with room for `rows` keys. Only the slots filled since the last reset are cleared:
    // a bucket of the generated drives fills one slot in eight to thirteen, and clearing them all
    // cost up to a tenth of the numbering.
    void reset(std::size_t rows)
    {
        const std::size_t capacity = std::max<std::size_t>(16, std::bit_ceil(rows + rows / 2 + 1));
        for (const std::size_t i : _filled)
            _slots[i] = Slot{};
        _filled.clear();
        if (_slots.size() < capacity)
            _slots.resize(capacity);
        _mask = capacity - 1;
    }

    // The device of `key` seen at `row`, or `fresh` (then remembered) when the key is new.
    // Keys of equal hashes are told apart by `same(first_row, row)`.
    template <class Same>
    std::int32_t find_or_add(std::uint64_t key, std::int32_t row, std::int32_t fresh, Same& same)
    {
        std::size_t i = mixed(key) & _mask;
        while (_slots[i].value >= 0) {
            if (_slots[i].key == key && same(_slots[i].row, row))
                return _slots[i].value;
            i = (i + 1) & _mask;
        }
        _slots[i] = Slot{key, fresh, row};
        _filled.push_back(i);
        return fresh;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int32_t value = -1;
        std::int32_t row = 0;
    };

    ColumnVector<Slot> _slots;
    std::vector<std::size_t> _filled;
    std::size_t _mask = 0;
};

// Type texts to small numbers, trimmed and in any letter case, shared by the parts.
class SharedTypes {
public:
    std::uint32_t number(std::string_view raw)
    {
        const std::string_view t = trim_blanks(raw);
        const std::string folded = QString::fromUtf8(t.data(), qsizetype(t.size())).toCaseFolded().toStdString();
        const std::lock_guard lock(_mutex);
        return _canonical.try_emplace(folded, std::uint32_t(_canonical.size())).first->second;
    }

private:
    std::mutex _mutex;
    std::unordered_map<std::string, std::uint32_t> _canonical;
};

// One part's view of the type numbers: the few spellings of a file found without a lock.
class TypeNumbers {
public:
    explicit TypeNumbers(SharedTypes& shared) : _shared(shared) {}

    std::uint32_t number(std::string_view raw)
    {
        for (const auto& [text, n] : _recent) {
            if (text == raw)
                return n;
        }
        auto it = _raw.find(std::string(raw));
        if (it == _raw.end())
            it = _raw.emplace(std::string(raw), _shared.number(raw)).first;
        if (_recent.size() < 8)
            _recent.emplace_back(it->first, it->second);
        return it->second;
    }

private:
    SharedTypes& _shared;
    std::vector<std::pair<std::string, std::uint32_t>> _recent;
    std::unordered_map<std::string, std::uint32_t> _raw;
};

enum Kind : std::uint8_t { none, address, text };

// Per row: a 48-bit address with its type number above it, or for other texts their type
// number and a hash of the text below the top bit; its kind; and the bucket of keys it
// belongs to.
struct RowKeys {
    std::uint64_t* key;   // unset where the row has no MAC
    std::uint8_t* kind;
    std::uint16_t* bucket;
};

// Starts `n` unset entries of T at `offset` bytes of a row into the room, whose pages the caller
// made resident: nothing is cleared.
template <class T>
T* in_room(std::byte* room, std::size_t rows, std::size_t offset, std::size_t n)
{
    return ::new (static_cast<void*>(room + rows * offset)) T[n];
}

constexpr std::uint64_t TEXT_KEY = std::uint64_t(1) << 63;
constexpr std::uint32_t MOST_ADDRESS_TYPES = 0x7fff;   // type numbers kept below TEXT_KEY

// The hash of a MAC text that is no address of 48 bits, or of an address when the type
// numbers outgrew the key.
std::uint32_t text_hash(std::string_view mac, const std::optional<std::uint64_t>& address)
{
    if (address)
        return std::uint32_t(mixed(*address));
    return std::uint32_t(std::hash<std::string_view>()(mac));
}

// Whether two rows' MAC texts name the same device (their types being equal).
class SameText {
public:
    explicit SameText(const DeviceTable& table) : _macs(table, Key::bssid) {}

    const TextCells& cells() const { return _macs; }

    bool operator()(std::int32_t a, std::int32_t b)
    {
        const std::string_view x = trim_blanks(_macs.text(std::size_t(a), _buffer_a));
        const std::string_view y = trim_blanks(_macs.text(std::size_t(b), _buffer_b));
        if (x == y)
            return true;
        const std::optional<std::uint64_t> address = parse_mac(x);
        return address && address == parse_mac(y);
    }

private:
    const TextCells _macs;
    std::string _buffer_a, _buffer_b;
};

// How the rows are cut: parts of the table in order, buckets of keys by their hash. Every
// device's rows fall in one bucket; each bucket is numbered on its own, in a table that fits
// in a core's cache.
struct Layout {
    std::size_t rows, parts, bucket_bits;
    std::size_t buckets() const { return std::size_t(1) << bucket_bits; }
    std::size_t begin(std::size_t p) const { return rows * p / parts; }
    std::size_t bucket_of(std::uint64_t mixed_key) const
    {
        return bucket_bits == 0 ? 0 : std::size_t(mixed_key >> (64 - bucket_bits));
    }
};

void read_keys(const DeviceTable& table, std::size_t from, std::size_t to, const Layout& layout, TypeNumbers& types,
               RowKeys& out, std::uint32_t* per_bucket)
{
    const TextCells macs(table, Key::bssid), type_cells(table, Key::type);
    std::string mac_buffer, type_buffer;
    for (std::size_t row = from; row < to; ++row) {
        const std::string_view mac = trim_blanks(macs.text(row, mac_buffer));
        if (mac.empty()) {
            out.kind[row] = Kind::none;
            continue;
        }
        const std::uint32_t type = types.number(type_cells.text(row, type_buffer));
        const std::optional<std::uint64_t> address = parse_mac(mac);
        if (address && type < MOST_ADDRESS_TYPES) {
            out.key[row] = *address | (std::uint64_t(type) << 48);
            out.kind[row] = Kind::address;
        } else {
            out.key[row] = TEXT_KEY | std::uint64_t(type) << 32 | text_hash(mac, address);
            out.kind[row] = Kind::text;
        }
        const std::size_t bucket = layout.bucket_of(mixed(out.key[row]));
        out.bucket[row] = std::uint16_t(bucket);
        ++per_bucket[bucket];
    }
}

// Where each part's rows of each bucket go: buckets one after the other, within a bucket the
// parts in table order, so every bucket lists its rows in table order.
struct Places {
    std::vector<std::uint32_t> at;   // [part * buckets + bucket]: the first place
    std::vector<std::uint32_t> bucket_begin;   // buckets + 1
};

Places places_of(const std::vector<std::uint32_t>& counts, const Layout& layout)
{
    const std::size_t buckets = layout.buckets();
    Places places{std::vector<std::uint32_t>(counts.size()), std::vector<std::uint32_t>(buckets + 1)};
    std::uint32_t place = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        places.bucket_begin[b] = place;
        for (std::size_t p = 0; p < layout.parts; ++p) {
            places.at[p * buckets + b] = place;
            place += counts[p * buckets + b];
        }
    }
    places.bucket_begin[buckets] = place;
    return places;
}

// A row's key on its way to its bucket: one record, so that each part writes to one place per
// bucket.
struct KeyedRow {
    std::uint64_t key;
    std::int32_t row;
};

// The keys and rows of every part, written out bucket by bucket.
void gather_keys(const RowKeys& keys, const Layout& layout, const Places& places, KeyedRow* keyed)
{
    run_in_parts(layout.parts, [&](std::size_t p) {
        std::vector<std::uint32_t> at(places.at.begin() + std::ptrdiff_t(p * layout.buckets()),
                                      places.at.begin() + std::ptrdiff_t((p + 1) * layout.buckets()));
        for (std::size_t row = layout.begin(p), end = layout.begin(p + 1); row < end; ++row) {
            if (keys.kind[row] == Kind::none)
                continue;
            keyed[at[keys.bucket[row]]++] = KeyedRow{keys.key[row], std::int32_t(row)};
        }
    });
}

// Numbers the devices of buckets in the order of their first rows: per place, in place of its
// row, the device's number within its bucket, and per device its first row. Returns the
// bucket's device count.
class BucketNumbering {
public:
    explicit BucketNumbering(const DeviceTable& table) : _same_text(table) {}

    std::int32_t number(const KeyedRow* keyed, std::size_t n, std::int32_t* local, std::int32_t* first_row)
    {
        _devices.reset(n);
        std::int32_t devices = 0;
        constexpr std::size_t AHEAD = 16;   // slots fetched ahead, so that their misses overlap
        for (std::size_t i = 0; i < std::min(n, AHEAD); ++i)
            _devices.prefetch(keyed[i].key);
        auto any = [](std::int32_t, std::int32_t) { return true; };
        for (std::size_t i = 0; i < n; ++i) {
            if (i + AHEAD < n)
                _devices.prefetch(keyed[i + AHEAD].key);
            // Texts lie anywhere in the table: their places and bytes are fetched ahead too.
            if (i + 4 * AHEAD < n && (keyed[i + 4 * AHEAD].key & TEXT_KEY))
                _same_text.cells().prefetch_place(std::size_t(keyed[i + 4 * AHEAD].row));
            if (i + 2 * AHEAD < n && (keyed[i + 2 * AHEAD].key & TEXT_KEY))
                _same_text.cells().prefetch_text(std::size_t(keyed[i + 2 * AHEAD].row));
            const KeyedRow k = keyed[i];
            const std::int32_t device = (k.key & TEXT_KEY) ? _devices.find_or_add(k.key, k.row, devices, _same_text)
                                                           : _devices.find_or_add(k.key, k.row, devices, any);
            if (device == devices)
                first_row[devices++] = k.row;
            local[i] = device;
        }
        return devices;
    }

private:
    SameText _same_text;
    BucketDevices _devices;
};

// The rows that are a device's first: a bit per row, and per 64 rows how many came before, so
// that a first row's device number is the count of first rows before it.
class FirstRows {
public:
    explicit FirstRows(std::size_t rows) : _bits((rows + 63) / 64, 0), _before(_bits.size() + 1, 0) {}

    std::size_t words() const { return _bits.size(); }
    void mark_word(std::size_t word, std::uint64_t bits) { _bits[word] |= bits; }
    void mark(std::size_t row) { _bits[row / 64] |= std::uint64_t(1) << (row % 64); }

    // Once every first row is marked: the counts, and the device count.
    std::int32_t count()
    {
        for (std::size_t w = 0; w < _bits.size(); ++w)
            _before[w + 1] = _before[w] + std::uint32_t(std::popcount(_bits[w]));
        return std::int32_t(_before.back());
    }

    std::int32_t device_at(std::size_t row) const
    {
        const std::uint64_t below = (std::uint64_t(1) << (row % 64)) - 1;
        return std::int32_t(_before[row / 64] + std::uint32_t(std::popcount(_bits[row / 64] & below)));
    }

private:
    std::vector<std::uint64_t> _bits;
    std::vector<std::uint32_t> _before;
};

// Devices in the order of their first rows, over the buckets and the rows without a MAC (each
// its own device): per bucket device, its number, written over its bucket's places; then each
// part walks its rows in table order, taking each row's device from the next place of the
// row's bucket.
std::int32_t order_devices(const RowKeys& keys, const Layout& layout, const Places& places, std::int32_t* local,
                           const std::int32_t* first_row, const std::vector<std::int32_t>& bucket_devices,
                           UnsetVector<std::int32_t>& device_of_row)
{
    const std::size_t buckets = layout.buckets();
    FirstRows firsts(layout.rows);
    run_in_parts(layout.parts, [&](std::size_t p) {   // whole words per part: no word is shared
        const std::size_t words = firsts.words();
        for (std::size_t w = words * p / layout.parts, end = words * (p + 1) / layout.parts; w < end; ++w) {
            std::uint64_t bits = 0;
            for (std::size_t row = w * 64, last = std::min(layout.rows, row + 64); row < last; ++row)
                bits |= std::uint64_t(keys.kind[row] == Kind::none) << (row % 64);
            firsts.mark_word(w, bits);
        }
    });
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::int32_t* f = first_row + places.bucket_begin[b];
        for (std::int32_t d = 0; d < bucket_devices[b]; ++d)
            firsts.mark(std::size_t(f[d]));
    }
    const std::int32_t devices = firsts.count();
    // Each bucket's places get their devices' numbers in place of the bucket's own, with the
    // bucket's few numbers at hand: the walks then read them in order, with no look-up.
    run_in_parts(layout.parts, [&](std::size_t p) {
        std::vector<std::int32_t> number;
        for (std::size_t b = buckets * p / layout.parts, end = buckets * (p + 1) / layout.parts; b < end; ++b) {
            const std::int32_t* f = first_row + places.bucket_begin[b];
            number.resize(std::size_t(bucket_devices[b]));
            for (std::size_t d = 0; d < number.size(); ++d)
                number[d] = firsts.device_at(std::size_t(f[d]));
            for (std::size_t i = places.bucket_begin[b]; i < places.bucket_begin[b + 1]; ++i)
                local[i] = number[std::size_t(local[i])];
        }
    });
    run_in_parts(layout.parts, [&](std::size_t p) {
        std::vector<std::uint32_t> at(places.at.begin() + std::ptrdiff_t(p * buckets),
                                      places.at.begin() + std::ptrdiff_t((p + 1) * buckets));
        for (std::size_t row = layout.begin(p), end = layout.begin(p + 1); row < end; ++row) {
            if (keys.kind[row] == Kind::none) {
                device_of_row[row] = firsts.device_at(row);
                continue;
            }
            device_of_row[row] = local[at[keys.bucket[row]]++];
        }
    });
    return devices;
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

StepClock::StepClock() : _on(std::getenv("SKEVLIN_INDEX_STEPS") != nullptr)
{
    if (_on) {
        _cpu = process_cpu_seconds();
        _wall = std::chrono::steady_clock::now();
    }
}

void StepClock::lap(const char* step)
{
    if (!_on)
        return;
    const double cpu = process_cpu_seconds();
    const auto wall = std::chrono::steady_clock::now();
    std::fprintf(stderr, "  step %-28s CPU %6.3f s, wall %6.3f s\n", step, cpu - _cpu,
                 std::chrono::duration<double>(wall - _wall).count());
    _cpu = cpu;
    _wall = wall;
}

std::int32_t number_devices(const DeviceTable& table, UnsetVector<std::int32_t>& device_of_row, std::byte* room,
                            const std::atomic<bool>* cancel)
{
    const std::size_t rows = table.row_count();
    const bool large = rows >= (std::size_t(1) << 16);
    const std::size_t cores = std::size_t(std::max(1, QThread::idealThreadCount()));
    // 8k-16k rows a bucket: its table of slots (32k slots of 16 bytes at most) stays within
    // a core's cache, and the walks over the buckets read few streams at a time.
    const Layout layout{rows, large ? 4 * cores : 1,
                        large ? std::size_t(std::bit_width(std::min<std::size_t>(rows >> 14, 4095))) : 0};
    const std::size_t buckets = layout.buckets();
    constexpr std::size_t STEP = std::size_t(1) << 16;   // rows between looks at `cancel`

    // Scratch arrays are left unset: every entry is written before it is read. They lie in the
    // caller's room, 35 bytes a row: keyed rows at 0, keys at 16, devices in their buckets at
    // 24, first rows at 28, buckets at 32, kinds at 34.
    static_assert(sizeof(KeyedRow) == 16 && 35 <= NUMBERING_ROOM_PER_ROW);
    RowKeys keys{in_room<std::uint64_t>(room, rows, 16, rows), in_room<std::uint8_t>(room, rows, 34, rows),
                 in_room<std::uint16_t>(room, rows, 32, rows)};
    std::vector<std::uint32_t> counts(layout.parts * buckets, 0);   // [part * buckets + bucket]
    SharedTypes shared_types;
    StepClock clock;
    run_in_parts(layout.parts, [&](std::size_t p) {
        TypeNumbers types(shared_types);
        const std::size_t end = layout.begin(p + 1);
        for (std::size_t from = layout.begin(p); from < end && !cancelled(cancel); from += STEP)
            read_keys(table, from, std::min(end, from + STEP), layout, types, keys, counts.data() + p * buckets);
    });
    if (cancelled(cancel))
        return 0;
    clock.lap("reading keys");

    const Places places = places_of(counts, layout);
    const std::size_t keyed = places.bucket_begin[buckets];
    KeyedRow* const bucket_keys = in_room<KeyedRow>(room, rows, 0, keyed);
    gather_keys(keys, layout, places, bucket_keys);
    clock.lap("keys out to buckets");

    // Buckets in runs of about equal rows over the cores.
    std::vector<std::int32_t> bucket_devices(buckets, 0);
    std::int32_t* const local = in_room<std::int32_t>(room, rows, 24, keyed);   // devices in the bucket
    std::int32_t* const first_row = in_room<std::int32_t>(room, rows, 28, keyed);   // per bucket device
    const std::size_t runs = layout.parts;
    run_in_parts(runs, [&](std::size_t r) {
        BucketNumbering numbering(table);
        for (std::size_t b = 0; b < buckets && !cancelled(cancel); ++b) {
            const std::size_t begin = places.bucket_begin[b], end = places.bucket_begin[b + 1];
            if (begin * runs / std::max<std::size_t>(keyed, 1) != r)
                continue;
            bucket_devices[b] = numbering.number(bucket_keys + begin, end - begin, local + begin, first_row + begin);
        }
    });
    if (cancelled(cancel))
        return 0;
    clock.lap("numbering buckets");

    const std::int32_t devices = order_devices(keys, layout, places, local, first_row, bucket_devices, device_of_row);
    clock.lap("devices in order");
    return devices;
}

}  // namespace skevlin
