// In-memory model of one loaded survey file: columnar, immutable once built.
#pragma once

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skevlin {

// Canonical column keys, in table column order (lat, lon, then the optional keys).
enum class Key : std::uint8_t {
    lat, lon, bssid, ssid, channel, encryption, signal, first_seen, last_seen, type, vendor
};
inline constexpr int KEY_COUNT = 11;

QString key_name(Key key);                          // "lat", "first_seen", ...
std::optional<Key> key_from_name(const QString& name);
bool is_numeric_key(Key key);                       // lat, lon, channel, signal

enum class NumberKind : std::uint8_t { text, integer, floating };

// Shortest round-trip decimal with the house rules ("6.0", "1e-05", "1.5e+16", "inf").
QString float_text(double value);
// Same, appended as ASCII to a byte buffer (hot paths: payloads, export).
void append_float_text(std::string& out, double value);
// Same, written at `out`, which has room for 32 bytes; returns its length. Faster than
// float_text() for usual coordinates.
std::size_t write_float_text(char* out, double value);

// One cell read out of a table: absent (no such column), missing, or a value of the column's kind.
class Value {
public:
    enum class State : std::uint8_t { absent, missing, text, integer, floating };

    Value() = default;
    static Value absent() { return {}; }
    static Value missing() { Value v; v._state = State::missing; return v; }
    static Value of_text(QString text) { Value v; v._state = State::text; v._text = std::move(text); return v; }
    static Value of_integer(std::int64_t i) { Value v; v._state = State::integer; v._int = i; return v; }
    static Value of_floating(double d) { Value v; v._state = State::floating; v._double = d; return v; }

    State state() const { return _state; }
    bool is_absent() const { return _state == State::absent; }
    bool is_missing() const { return _state == State::missing; }
    bool has_value() const { return _state != State::absent && _state != State::missing; }
    bool is_number() const { return _state == State::integer || _state == State::floating; }

    const QString& text() const { return _text; }       // text cells only
    std::int64_t integer() const { return _int; }       // integer cells only
    double floating() const { return _double; }          // floating cells only
    double to_double() const;                            // numbers: as double; otherwise NaN

    // Text form of the value; empty for absent and missing.
    QString text_form() const;

    bool operator==(const Value& other) const;

private:
    State _state = State::absent;
    QString _text;
    std::int64_t _int = 0;
    double _double = 0.0;
};

// One point of the route driven while surveying, when the survey file kept one.
struct TrackPoint {
    double lat = 0;
    double lon = 0;
    double altitude = 0;    // NaN when unknown
    std::int64_t time_ms = 0;   // milliseconds since the epoch, UTC
    int segment = 0;        // points of one drive share a segment
};
using Track = std::vector<TrackPoint>;

// Ordered map canonical key -> header text of the file's column that supplied it.
class ColumnMap {
public:
    void insert(Key key, const QString& header);
    bool contains(Key key) const;
    QString header(Key key) const;             // empty when not contained
    const std::vector<std::pair<Key, QString>>& entries() const { return _entries; }
    std::vector<Key> keys() const;
    bool empty() const { return _entries.empty(); }
    int size() const { return int(_entries.size()); }
    bool operator==(const ColumnMap& other) const { return _entries == other._entries; }

private:
    std::vector<std::pair<Key, QString>> _entries;
};

// Self-contained copy of one row; does not refer back to its table.
class DeviceRow {
public:
    DeviceRow() = default;
    bool has(Key key) const { return _values[int(key)].state() != Value::State::absent; }
    const Value& value(Key key) const { return _values[int(key)]; }
    void set(Key key, Value value) { _values[int(key)] = std::move(value); }
    bool empty() const;   // default-constructed: every key absent

private:
    Value _values[KEY_COUNT];
};

// Memory for column blocks. Large ones go back to the system as soon as their table goes.
// (Huge pages were tried: when memory is fragmented the kernel compacts it on the loader's
// first touch, which cost 0.3-0.45 s of a 0.3 s load, more than the page faults they save.)
void* allocate_block(std::size_t bytes);
void free_block(void* data, std::size_t bytes);

template <class T>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_block(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BlockAllocator<U>&) const noexcept
    {
        return true;
    }
};

template <class T>
using ColumnVector = std::vector<T, BlockAllocator<T>>;

// Growable byte storage for a column's text; capacity never written costs no memory.
class TextBytes {
public:
    TextBytes() = default;
    TextBytes(const TextBytes& other) { append(other.data(), other.size()); }
    TextBytes(TextBytes&& other) noexcept
        : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)),
          _cap(std::exchange(other._cap, 0))
    {
    }
    TextBytes& operator=(TextBytes other) noexcept
    {
        std::swap(_data, other._data);
        std::swap(_size, other._size);
        std::swap(_cap, other._cap);
        return *this;
    }
    ~TextBytes() { free_block(_data, _cap); }

    const char* data() const { return _data; }
    std::size_t size() const { return _size; }
    std::size_t capacity() const { return _cap; }
    bool empty() const { return _size == 0; }
    std::string_view view() const { return {_data, _size}; }
    void clear() { _size = 0; }
    void truncate(std::size_t size) { _size = size; }
    void reserve(std::size_t capacity)
    {
        if (capacity > _cap)
            regrow(capacity);
    }
    void append(const char* p, std::size_t n)
    {
        if (n == 0)
            return;
        char* w = prepare(n);
        std::memcpy(w, p, n);
        _size += n;
    }
    void append(std::string_view v) { append(v.data(), v.size()); }
    // Room for n more bytes; write them at the pointer returned, then commit(n).
    char* prepare(std::size_t n)
    {
        if (_size + n > _cap)
            regrow(std::max(_size + n, _cap + _cap / 2 + 64));
        return _data + _size;
    }
    void commit(std::size_t n) { _size += n; }

private:
    void regrow(std::size_t capacity)
    {
        char* p = static_cast<char*>(allocate_block(capacity));
        if (_size)
            std::memcpy(p, _data, _size);
        free_block(_data, _cap);
        _data = p;
        _cap = capacity;
    }

    char* _data = nullptr;
    std::size_t _size = 0;
    std::size_t _cap = 0;
};

// Columnar table. Numbers live in flat arrays with a missing mask; text lives in one
// shared byte arena (UTF-8) addressed by offsets. Built by DeviceTableBuilder, then read-only.
class DeviceTable {
public:
    struct Column {
        Key key;
        NumberKind kind = NumberKind::text;
        ColumnVector<std::int64_t> ints;      // integer columns
        ColumnVector<double> doubles;         // floating columns
        ColumnVector<std::uint32_t> offsets;  // text columns: rows+1 offsets into arena
        ColumnVector<std::uint8_t> missing;   // one flag per row
        // When set, offsets index this column's own bytes instead of the shared arena: the
        // loader fills columns side by side, so each keeps its text contiguous on its own.
        bool own_text = false;
        TextBytes text;
        // Every cell missing: the vectors above stay empty.
        bool all_missing = false;
    };

    DeviceTable() = default;

    std::size_t row_count() const { return _rows; }
    bool empty() const { return _rows == 0; }
    bool has_column(Key key) const { return _index[int(key)] >= 0; }
    std::vector<Key> column_keys() const;
    NumberKind column_kind(Key key) const;   // text for absent columns

    DeviceRow row(std::size_t position) const;
    Value value(Key key, std::size_t position) const;
    bool is_missing(Key key, std::size_t position) const;  // absent column counts as missing
    // Text cells as UTF-8 view (no copy); empty view for missing/absent/non-text.
    std::string_view text_view(Key key, std::size_t position) const;
    // Text form appended as UTF-8 bytes (nothing for missing/absent).
    void append_text_form(std::string& out, Key key, std::size_t position) const;
    QString text_form(Key key, std::size_t position) const;

    double lat(std::size_t position) const;
    double lon(std::size_t position) const;

    // The driven route, when the file carried one (else null); subset() and box() keep it.
    const std::shared_ptr<const Track>& track() const { return _track; }
    void set_track(std::shared_ptr<const Track> track) { _track = std::move(track); }

    DeviceTable subset(const std::vector<std::size_t>& positions) const;
    DeviceTable box(double south, double north, double west, double east) const;

    const std::vector<Column>& columns() const { return _columns; }
    const std::string& arena() const { return _arena; }

private:
    friend class DeviceTableBuilder;   // the one way to build a table (device_table_builder.h)
    void finish_build(std::size_t rows);   // recomputes the key index; call after filling columns

    const Column* column(Key key) const;
    std::string_view cell_text(const Column& column, std::size_t position) const;
    static bool cell_missing(const Column& column, std::size_t position)
    {
        return column.all_missing || column.missing[position] != 0;
    }

    std::vector<Column> _columns;
    std::string _arena;
    std::size_t _rows = 0;
    std::shared_ptr<const Track> _track;
    int _index[KEY_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

using DeviceTablePtr = std::shared_ptr<const DeviceTable>;

// The table shared; one of many rows is freed off the application's main thread.
std::shared_ptr<DeviceTable> share_table(DeviceTable&& table);

// Cell text without the blanks and tabs around it.
inline std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace skevlin
