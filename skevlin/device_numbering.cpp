#include "skevlin/device_numbering.h"

#include "skevlin/background_work.h"
#include "skevlin/device_index.h"
#include "skevlin/text_cells.h"

#include <QString>
#include <QThread>

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace skevlin {

namespace {

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// splitmix64's finaliser: the low bits choose a slot, the high bits a core's share.
std::uint64_t mixed(std::uint64_t key)
{
    key ^= key >> 31;
    key *= 0x7fb5d329728ea185ULL;
    key ^= key >> 27;
    key *= 0x81dadef4bc2dd44dULL;
    key ^= key >> 33;
    return key;
}

std::size_t share_of(std::uint64_t mixed_key, std::size_t shares)
{
    return std::size_t(((mixed_key >> 32) * shares) >> 32);
}

// 64-bit keys (a MAC with its type above it) to device numbers: open addressing, linear
// probing, key and number side by side; far faster than a node-based map at a million devices.
class MacDevices {
public:
    explicit MacDevices(std::size_t expected) { rehash(std::max<std::size_t>(64, std::bit_ceil(expected * 2))); }

    void prefetch(std::uint64_t key) const { __builtin_prefetch(&_slots[mixed(key) & _mask]); }

    // The device of `key`, or `fresh` (then remembered) when the key is new.
    std::int32_t find_or_add(std::uint64_t key, std::int32_t fresh)
    {
        if ((_used + 1) * 2 > _slots.size())
            rehash(_slots.size() * 2);
        std::size_t i = mixed(key) & _mask;
        while (_slots[i].value >= 0) {
            if (_slots[i].key == key)
                return _slots[i].value;
            i = (i + 1) & _mask;
        }
        _slots[i] = Slot{key, fresh};
        ++_used;
        return fresh;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int32_t value = -1;
    };

    void rehash(std::size_t capacity)
    {
        ColumnVector<Slot> old(capacity);
        std::swap(old, _slots);
        _mask = capacity - 1;
        for (const Slot& s : old) {
            if (s.value < 0)
                continue;
            std::size_t j = mixed(s.key) & _mask;
            while (_slots[j].value >= 0)
                j = (j + 1) & _mask;
            _slots[j] = s;
        }
    }

    ColumnVector<Slot> _slots;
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

// Per row: a 48-bit address with its type number above it, or the type number of a text key;
// and its kind with the share (core) that numbers it above the two kind bits.
struct RowKeys {
    ColumnVector<std::uint64_t> key;
    ColumnVector<std::uint8_t> kind;
};

constexpr std::size_t MOST_SHARES = 63;

// A text key's text: the address in one canonical form when the type numbers outgrew the key.
std::string_view key_text(std::string_view mac, const std::optional<std::uint64_t>& address, bool borrowed,
                          std::deque<std::string>& owned)
{
    if (address)
        return owned.emplace_back(QString::number(qulonglong(*address), 16).toStdString());
    return borrowed ? mac : std::string_view(owned.emplace_back(mac));
}

void read_keys(const DeviceTable& table, std::size_t from, std::size_t to, std::size_t shares, TypeNumbers& types,
               RowKeys& out)
{
    const TextCells macs(table, Key::bssid), type_cells(table, Key::type);
    std::string mac_buffer, type_buffer;
    std::deque<std::string> owned;
    for (std::size_t row = from; row < to; ++row) {
        const std::string_view mac = trim_blanks(macs.text(row, mac_buffer));
        if (mac.empty()) {
            out.kind[row] = Kind::none;
            continue;
        }
        const std::uint32_t type = types.number(type_cells.text(row, type_buffer));
        const std::optional<std::uint64_t> address = parse_mac(mac);
        if (address && type < 0xffff) {
            out.key[row] = *address | (std::uint64_t(type) << 48);
            out.kind[row] = std::uint8_t(Kind::address | share_of(mixed(out.key[row]), shares) << 2);
        } else {
            const std::string_view t = key_text(mac, address, true, owned);
            out.key[row] = type;
            out.kind[row] = std::uint8_t(Kind::text | share_of(mixed(TextKeyHash()(TextKey{type, t})), shares) << 2);
            owned.clear();
        }
    }
}

// Numbers the devices of one share in the order of their first rows; per row of the share, in
// table order, its number within the share.
class ShareNumbering {
public:
    ShareNumbering(const DeviceTable& table, const RowKeys& keys, std::size_t share, std::size_t shares)
        : _mac_cells(table, Key::bssid), _keys(keys), _share(share), _macs(table.row_count() / 8 / shares),
          _borrowed(table.column_kind(Key::bssid) == NumberKind::text)
    {
        _locals.reserve(table.row_count() / shares + table.row_count() / 64);
    }

    // Rows [from, to): those of the share in batches whose table slots are fetched ahead, so
    // that their cache misses overlap instead of queueing.
    void number(std::size_t from, std::size_t to)
    {
        std::size_t batch[BATCH];
        std::size_t n = 0;
        for (std::size_t row = from; row < to; ++row) {
            const std::uint8_t kind = _keys.kind[row];
            if ((kind & 3) == Kind::none || std::size_t(kind >> 2) != _share)
                continue;
            if ((kind & 3) == Kind::address)
                _macs.prefetch(_keys.key[row]);
            batch[n++] = row;
            if (n == BATCH) {
                resolve(batch, n);
                n = 0;
            }
        }
        resolve(batch, n);
    }

    std::vector<std::int32_t>& locals() { return _locals; }

    static constexpr std::size_t BATCH = 32;

private:
    void resolve(const std::size_t* rows, std::size_t n)
    {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t row = rows[k];
            std::int32_t device;
            if ((_keys.kind[row] & 3) == Kind::address) {
                device = _macs.find_or_add(_keys.key[row], _devices);
            } else {
                const std::string_view mac = trim_blanks(_mac_cells.text(row, _mac_buffer));
                const TextKey key{std::uint32_t(_keys.key[row]), key_text(mac, parse_mac(mac), _borrowed, _owned)};
                const auto [it, added] = _texts.try_emplace(key, _devices);
                if (!added && key.text.data() != mac.data())
                    _owned.pop_back();   // an owned copy of a text already known
                device = it->second;
            }
            if (device == _devices)
                ++_devices;
            _locals.push_back(device);
        }
    }

    const TextCells _mac_cells;
    const RowKeys& _keys;
    std::size_t _share;
    MacDevices _macs;
    std::unordered_map<TextKey, std::int32_t, TextKeyHash> _texts;
    std::deque<std::string> _owned;   // text keys not in the table's own storage
    std::string _mac_buffer;
    bool _borrowed;
    std::int32_t _devices = 0;
    std::vector<std::int32_t> _locals;
};

}  // namespace

std::int32_t number_devices(const DeviceTable& table, ColumnVector<std::int32_t>& device_of_row,
                            const std::atomic<bool>* cancel)
{
    const std::size_t rows = table.row_count();
    const bool large = rows >= (std::size_t(1) << 16);
    const std::size_t cores = std::size_t(std::max(1, QThread::idealThreadCount()));
    const std::size_t shares = large ? std::min(cores, MOST_SHARES) : 1;
    const std::size_t parts = large ? 4 * cores : 1;
    constexpr std::size_t STEP = std::size_t(1) << 16;   // rows between looks at `cancel`

    RowKeys keys{ColumnVector<std::uint64_t>(rows), ColumnVector<std::uint8_t>(rows)};
    SharedTypes shared_types;
    run_in_parts(parts, [&](std::size_t p) {
        TypeNumbers types(shared_types);
        const std::size_t end = rows * (p + 1) / parts;
        for (std::size_t from = rows * p / parts; from < end && !cancelled(cancel); from += STEP)
            read_keys(table, from, std::min(end, from + STEP), shares, types, keys);
    });
    if (cancelled(cancel))
        return 0;

    std::vector<std::unique_ptr<ShareNumbering>> numbering(shares);
    run_in_parts(shares, [&](std::size_t s) {
        numbering[s] = std::make_unique<ShareNumbering>(table, keys, s, shares);
        for (std::size_t from = 0; from < rows && !cancelled(cancel); from += STEP)
            numbering[s]->number(from, std::min(rows, from + STEP));
    });
    if (cancelled(cancel))
        return 0;

    // Devices in the order of their first rows, over the shares and the rows without a MAC.
    std::vector<std::size_t> next(shares, 0);
    std::vector<std::vector<std::int32_t>> global(shares);
    std::int32_t devices = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::uint8_t kind = keys.kind[row];
        if ((kind & 3) == Kind::none) {
            device_of_row[row] = devices++;
            continue;
        }
        const std::size_t s = kind >> 2;
        const auto local = std::size_t(numbering[s]->locals()[next[s]++]);
        std::vector<std::int32_t>& g = global[s];
        if (local == g.size())
            g.push_back(devices++);
        device_of_row[row] = g[local];
    }
    return devices;
}

}  // namespace skevlin
