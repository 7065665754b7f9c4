/*
 * Turns cells of a columnar table into numbers, text or copied rows, and cuts smaller tables out
 * of larger ones. A read goes from a key through the index filled by finish_build() to a column,
 * then checks for a missing cell before it touches the value arrays, which are empty in an
 * all-missing column. The float formatters sit under the text forms, so a cell copied into a Value
 * and one appended as bytes read the same. box() picks row positions and hands them to subset(),
 * which builds fresh columns and ends with finish_build().
 */
#include "skevlin/device_table.h"

#include "skevlin/background_work.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace skevlin {

void* allocate_block(std::size_t bytes)
{
    // malloc(0) may return null, so an empty block asks for one byte; null then means failure
    // alone.
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void free_block(void* data, std::size_t)
{
    // Null is fine here, which lets TextBytes release a buffer it never allocated.
    std::free(data);
}

std::shared_ptr<DeviceTable> share_table(DeviceTable&& table)
{
    // A table of 100,000 rows is about 13 MB: freed in a millisecond wherever it is.
    const bool large = table.row_count() >= 100000;
    return share_freed_off_main_thread(std::move(table), large);
}

namespace {

// Indexed by the enum's value, so the order must match Key exactly.
constexpr const char* KEY_NAMES[KEY_COUNT] = {"lat",        "lon",       "bssid", "ssid",
                                              "channel",    "encryption", "signal",
                                              "first_seen", "last_seen", "type",  "vendor"};

void append_integer(std::string& out, std::int64_t value)
{
    // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

}  // namespace

QString key_name(Key key)
{
    return QString::fromLatin1(KEY_NAMES[int(key)]);
}

std::optional<Key> key_from_name(const QString& name)
{
    for (int i = 0; i < KEY_COUNT; ++i) {
        if (name == QLatin1String(KEY_NAMES[i]))
            return Key(i);
    }
    return std::nullopt;
}

bool is_numeric_key(Key key)
{
    return key == Key::lat || key == Key::lon || key == Key::channel || key == Key::signal;
}

void append_float_text(std::string& out, double value)
{
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    const double magnitude = std::fabs(value);
    // Zero is named separately because it lies below 1e-4 and would otherwise come out with an
    // exponent. The upper bound is exclusive: 1e16 is written as "1e+16".
    if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        out.append(buf, r.ptr);
        // A whole number comes out of to_chars without a point; 6.0 gives "6" and becomes "6.0",
        // so it still reads as a float.
        if (std::string_view(buf, std::size_t(r.ptr - buf)).find('.') == std::string_view::npos)
            out += ".0";
    } else {
        // Shortest mantissa; the exponent already has its sign and at least two digits.
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        out.append(buf, r.ptr);
    }
}

QString float_text(double value)
{
    std::string s;
    append_float_text(s, value);
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

std::size_t write_float_text(char* out, double value)
{
    // Fast path for the usual coordinate. Take the most decimals d that keep the digits within 15
    // (so no other decimal of that length reads back as `value`), round value * 10^d to m, and
    // accept when m / 10^d == value: with m < 10^15 and 10^d exact, that division is the
    // correctly rounded reading of the text, so the text reads back as `value`. (Rounding cannot
    // pick the wrong m: a 15-digit decimal lies within 0.25 of the scaled value.) Without its
    // trailing zeros it is the shortest such text, the one append_float_text() writes.
    static constexpr double POW10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // NaN, infinity and zero fail the range test below and take the slow path, which also keeps
    // the sign of -0.0.
    const double a = std::fabs(value);
    if (a >= 1e-4 && a < 1e15) {
        int whole_digits = 0;
        // Counts the digits before the point, 0 for values below 1. For 52.52 it stops at 2, so d
        // is 13 and m is 525200000000000.
        while (whole_digits < 15 && a >= POW10[whole_digits])
            ++whole_digits;
        int d = 15 - whole_digits;
        const double m = std::nearbyint(a * POW10[d]);
        // Rounding can carry m up to 10^15, one digit too many, hence the first test. Values that
        // need 16 or 17 digits fail the second and fall through to append_float_text().
        if (m < 1e15 && m / POW10[d] == a) {
            auto digits = std::uint64_t(m);
            // Stopping at d == 0 protects the zeros of the whole part: 100.0 ends as digits 100,
            // not 1. For 52.52, eleven zeros go, leaving digits 5252 and d 2.
            while (d > 0 && digits % 10 == 0) {
                digits /= 10;
                --d;
            }
            char* p = out;
            if (value < 0)
                *p++ = '-';
            // An integer power of ten splits the digits exactly: 5252 with scale 100 gives 52
            // before the point and 52 after it.
            std::uint64_t scale = 1;
            for (int i = 0; i < d; ++i)
                scale *= 10;
            p = std::to_chars(p, p + 20, digits / scale).ptr;
            *p++ = '.';
            if (d == 0) {
                *p++ = '0';
            } else {
                std::uint64_t frac = digits % scale;
                // Filled from the right over all d places, so leading zeros appear by themselves:
                // 6.05 has frac 5 and d 2, and writes "05".
                for (int i = d - 1; i >= 0; --i) {
                    p[i] = char('0' + frac % 10);
                    frac /= 10;
                }
                p += d;
            }
            return std::size_t(p - out);
        }
    }
    std::string text;
    append_float_text(text, value);
    // The longest text has 24 characters, within the 32 bytes the caller provides. No terminating
    // zero is written.
    std::memcpy(out, text.data(), text.size());
    return text.size();
}

// ---------------------------------------------------------------- Value

double Value::to_double() const
{
    switch (_state) {
    case State::integer: return double(_int);
    case State::floating: return _double;
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

QString Value::text_form() const
{
    switch (_state) {
    case State::text: return _text;
    case State::integer: return QString::number(_int);
    case State::floating: return float_text(_double);
    default: return {};
    }
}

bool Value::operator==(const Value& other) const
{
    // Kinds are not converted, so integer 1 and floating 1.0 differ.
    if (_state != other._state)
        return false;
    switch (_state) {
    case State::text: return _text == other._text;
    case State::integer: return _int == other._int;
    case State::floating:
        // NaN counts as equal to NaN here, so a Value holding one still equals its own copy.
        return _double == other._double || (std::isnan(_double) && std::isnan(other._double));
    default: return true;
    }
}

// ---------------------------------------------------------------- ColumnMap

void ColumnMap::insert(Key key, const QString& header)
{
    // A known key keeps its place and gets the new header, so keys stay unique and the order is
    // that of first insertion.
    for (auto& entry : _entries) {
        if (entry.first == key) {
            entry.second = header;
            return;
        }
    }
    _entries.emplace_back(key, header);
}

bool ColumnMap::contains(Key key) const
{
    for (const auto& entry : _entries) {
        if (entry.first == key)
            return true;
    }
    return false;
}

QString ColumnMap::header(Key key) const
{
    for (const auto& entry : _entries) {
        if (entry.first == key)
            return entry.second;
    }
    return {};
}

std::vector<Key> ColumnMap::keys() const
{
    std::vector<Key> out;
    out.reserve(_entries.size());
    for (const auto& entry : _entries)
        out.push_back(entry.first);
    return out;
}

// ---------------------------------------------------------------- DeviceRow

bool DeviceRow::empty() const
{
    for (const auto& v : _values) {
        // A missing cell is not absent, so a row read from a table with columns is not empty even
        // if its cells hold nothing.
        if (!v.is_absent())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- DeviceTable

std::vector<Key> DeviceTable::column_keys() const
{
    std::vector<Key> out;
    out.reserve(_columns.size());
    for (const auto& c : _columns)
        out.push_back(c.key);
    return out;
}

const DeviceTable::Column* DeviceTable::column(Key key) const
{
    const int i = _index[int(key)];
    return i < 0 ? nullptr : &_columns[std::size_t(i)];
}

NumberKind DeviceTable::column_kind(Key key) const
{
    const Column* c = column(key);
    return c ? c->kind : NumberKind::text;
}

std::string_view DeviceTable::cell_text(const Column& c, std::size_t position) const
{
    // Cell p spans offsets[p] to offsets[p + 1]: with offsets 0, 3, 3, 8, cell 1 is empty and cell
    // 2 has five bytes. Callers rule out a missing cell first, as an all-missing column has no
    // offsets. The view points into the table's bytes and is good only while they live.
    const char* bytes = c.own_text ? c.text.data() : _arena.data();
    const std::uint32_t begin = c.offsets[position];
    return std::string_view(bytes + begin, c.offsets[position + 1] - begin);
}

bool DeviceTable::is_missing(Key key, std::size_t position) const
{
    const Column* c = column(key);
    return !c || cell_missing(*c, position);
}

Value DeviceTable::value(Key key, std::size_t position) const
{
    const Column* c = column(key);
    if (!c)
        return Value::absent();
    if (cell_missing(*c, position))
        return Value::missing();
    switch (c->kind) {
    case NumberKind::integer: return Value::of_integer(c->ints[position]);
    case NumberKind::floating: return Value::of_floating(c->doubles[position]);
    case NumberKind::text: {
        const std::string_view v = cell_text(*c, position);
        return Value::of_text(QString::fromUtf8(v.data(), qsizetype(v.size())));
    }
    }
    return Value::absent();
}

DeviceRow DeviceTable::row(std::size_t position) const
{
    DeviceRow out;
    for (const auto& c : _columns)
        out.set(c.key, value(c.key, position));
    return out;
}

std::string_view DeviceTable::text_view(Key key, std::size_t position) const
{
    const Column* c = column(key);
    if (!c || c->kind != NumberKind::text || cell_missing(*c, position))
        return {};
    return cell_text(*c, position);
}

void DeviceTable::append_text_form(std::string& out, Key key, std::size_t position) const
{
    const Column* c = column(key);
    if (!c || cell_missing(*c, position))
        return;
    switch (c->kind) {
    case NumberKind::integer: append_integer(out, c->ints[position]); break;
    case NumberKind::floating: append_float_text(out, c->doubles[position]); break;
    case NumberKind::text: out += cell_text(*c, position); break;
    }
}

QString DeviceTable::text_form(Key key, std::size_t position) const
{
    std::string s;
    append_text_form(s, key, position);
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

namespace {

double number_at(const DeviceTable::Column* c, std::size_t position)
{
    // all_missing has to be tested before the mask, which is empty in such a column. A coordinate
    // column of text also gives NaN.
    if (!c || c->all_missing || c->missing[position])
        return std::numeric_limits<double>::quiet_NaN();
    switch (c->kind) {
    case NumberKind::integer: return double(c->ints[position]);
    case NumberKind::floating: return c->doubles[position];
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace

double DeviceTable::lat(std::size_t position) const
{
    return number_at(column(Key::lat), position);
}

double DeviceTable::lon(std::size_t position) const
{
    return number_at(column(Key::lon), position);
}

DeviceTable DeviceTable::subset(const std::vector<std::size_t>& positions) const
{
    // Rows come out in the order of `positions`, and a repeated position repeats its row.
    // Positions are not checked against the row count, so the caller must keep them below it.
    DeviceTable out;
    out._track = _track;
    out._columns.reserve(_columns.size());
    const std::size_t n = positions.size();
    for (const auto& c : _columns) {
        Column d;
        d.key = c.key;
        d.kind = c.kind;
        // There are no vectors to copy from, so the flag alone carries over.
        if (c.all_missing) {
            d.all_missing = true;
            out._columns.push_back(std::move(d));
            continue;
        }
        d.missing.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            d.missing[i] = c.missing[positions[i]];
        switch (c.kind) {
        case NumberKind::integer:
            d.ints.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                d.ints[i] = c.ints[positions[i]];
            break;
        case NumberKind::floating:
            d.doubles.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                d.doubles[i] = c.doubles[positions[i]];
            break;
        case NumberKind::text: {
            // The chosen cells are packed into the column's own bytes, whichever storage the
            // source used; the new table's arena stays empty.
            d.own_text = true;
            std::size_t bytes = 0;
            // Summing the lengths first lets the text be allocated once.
            for (std::size_t p : positions)
                bytes += c.offsets[p + 1] - c.offsets[p];
            d.text.reserve(bytes);
            // One more offset than rows closes the last cell. Taking positions 2 and 0 from
            // offsets 0, 3, 3, 8 gives 0, 5, 8.
            d.offsets.resize(n + 1);
            d.offsets[0] = 0;
            for (std::size_t i = 0; i < n; ++i) {
                d.text.append(cell_text(c, positions[i]));
                d.offsets[i + 1] = std::uint32_t(d.text.size());
            }
            break;
        }
        }
        out._columns.push_back(std::move(d));
    }
    // Until this runs the new table reports no rows and finds no column by key.
    out.finish_build(n);
    return out;
}

DeviceTable DeviceTable::box(double south, double north, double west, double east) const
{
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < _rows; ++i) {
        const double la = lat(i);
        const double lo = lon(i);
        // All four edges are inclusive. A NaN coordinate fails the comparisons, so rows without a
        // position drop out, and a box with west greater than east matches nothing.
        if (south <= la && la <= north && west <= lo && lo <= east)
            positions.push_back(i);
    }
    return subset(positions);
}

void DeviceTable::finish_build(std::size_t rows)
{
    _rows = rows;
    // Keys without a column must read -1, which column() turns into null.
    for (int& i : _index)
        i = -1;
    for (std::size_t i = 0; i < _columns.size(); ++i)
        _index[int(_columns[i].key)] = int(i);
}

}  // namespace skevlin
