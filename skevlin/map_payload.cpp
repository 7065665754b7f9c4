#include "skevlin/map_payload.h"

#include "skevlin/attribution_html.h"

#include "skevlin/device_table.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

namespace skevlin {

namespace {

// Appends into a QByteArray through a raw cursor; QByteArray::append per field costs a
// capacity check and a detach check each time, which dominates at a million rows.
class Writer {
public:
    explicit Writer(QByteArray& out) : _out(out), _n(out.size()) {}
    ~Writer() { finish(); }

    void reserve(qsizetype more)
    {
        if (_n + more <= _cap)
            return;
        qsizetype want = std::max<qsizetype>({_n + more, _cap * 2, 4096});
        _out.resize(want);
        _cap = want;
    }
    void put(char c)
    {
        reserve(1);
        _out.data()[_n++] = c;
    }
    void put(const char* s, std::size_t len)
    {
        reserve(qsizetype(len) + 16);
        copy(_out.data() + _n, s, len);
        _n += qsizetype(len);
    }
    // Short copies without a library call: two overlapping fixed-size moves (the destination
    // always has 16 spare bytes, see put()).
    static void copy(char* dst, const char* src, std::size_t len)
    {
        if (len >= 8 && len <= 16) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + len - 8, src + len - 8, 8);
        } else if (len < 8) {
            for (std::size_t i = 0; i < len; ++i)
                dst[i] = src[i];
        } else {
            std::memcpy(dst, src, len);
        }
    }
    void put_float(double v)
    {
        reserve(40);
        char* p = _out.data() + _n;
        _n += qsizetype(write_float_text(p, v));
    }
    void put_int(std::int64_t v)
    {
        reserve(24);
        char* p = _out.data() + _n;
        _n += std::to_chars(p, p + 24, v).ptr - p;
    }
    template <std::size_t N>
    void lit(const char (&s)[N]) { put(s, N - 1); }
    void finish()
    {
        if (_out.size() != _n)
            _out.resize(_n);
    }

    void json_string(const char* s, std::size_t len);
    qsizetype size() const { return _n; }
    // Starts over at the beginning, keeping the room made so far.
    void rewind() { _n = 0; }

private:
    QByteArray& _out;
    qsizetype _n;
    qsizetype _cap = _n;
};

constexpr char HEX[] = "0123456789abcdef";

// True when any of the 8 bytes needs escaping: below 0x20, beyond ASCII, '"' or '\\'.
inline bool needs_escape(std::uint64_t x)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t b = x ^ (ones * '\\');
    return ((((x - ones * 0x20) & ~x) | ((q - ones) & ~q) | ((b - ones) & ~b) | x) & high) != 0;
}

void Writer::json_string(const char* s, std::size_t len)
{
    // Room for the plain case (and the spare bytes of copy()); escapes (rare) make more room as
    // they come.
    reserve(qsizetype(len) + 18);
    char* p = _out.data() + _n;
    char* limit = _out.data() + _cap;
    auto room = [&](std::size_t bytes_left) {
        if (limit - p >= qsizetype(bytes_left) * 6 + 13)
            return;
        _n = p - _out.data();
        reserve(qsizetype(bytes_left) * 6 + 13);
        p = _out.data() + _n;
        limit = _out.data() + _cap;
    };
    auto u_escape = [&p](unsigned code) {
        p[0] = '\\';
        p[1] = 'u';
        p[2] = HEX[(code >> 12) & 0xf];
        p[3] = HEX[(code >> 8) & 0xf];
        p[4] = HEX[(code >> 4) & 0xf];
        p[5] = HEX[code & 0xf];
        p += 6;
    };
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    const auto* end = b + len;
    *p++ = '"';
    while (b < end) {
        // Copy the run of characters that need no escape in one go.
        const auto* run = b;
        while (end - run >= 8) {
            std::uint64_t x;
            std::memcpy(&x, run, 8);
            if (needs_escape(x))
                break;
            run += 8;
        }
        while (run < end && *run >= 0x20 && *run < 0x80 && *run != '"' && *run != '\\')
            ++run;
        if (run != b) {
            if (limit - p < run - b + 16) {
                room(std::size_t(end - b));
            }
            copy(p, reinterpret_cast<const char*>(b), std::size_t(run - b));
            p += run - b;
            b = run;
            if (b == end)
                break;
        }
        room(std::size_t(end - b));
        unsigned c = *b;
        if (c < 0x80) {
            ++b;
            switch (c) {
            case '"': *p++ = '\\'; *p++ = '"'; break;
            case '\\': *p++ = '\\'; *p++ = '\\'; break;
            case '\b': *p++ = '\\'; *p++ = 'b'; break;
            case '\f': *p++ = '\\'; *p++ = 'f'; break;
            case '\n': *p++ = '\\'; *p++ = 'n'; break;
            case '\r': *p++ = '\\'; *p++ = 'r'; break;
            case '\t': *p++ = '\\'; *p++ = 't'; break;
            default: u_escape(c); break;
            }
            continue;
        }
        // Decode one UTF-8 sequence; anything malformed stands for U+FFFD and consumes one byte.
        unsigned code = 0xfffd;
        int extra = 0;
        unsigned min = 0;
        if ((c & 0xe0) == 0xc0) { code = c & 0x1f; extra = 1; min = 0x80; }
        else if ((c & 0xf0) == 0xe0) { code = c & 0x0f; extra = 2; min = 0x800; }
        else if ((c & 0xf8) == 0xf0) { code = c & 0x07; extra = 3; min = 0x10000; }
        bool ok = extra > 0 && end - b > extra;
        for (int i = 1; ok && i <= extra; ++i) {
            if ((b[i] & 0xc0) != 0x80)
                ok = false;
            else
                code = (code << 6) | (b[i] & 0x3f);
        }
        if (ok && (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)))
            ok = false;
        if (!ok) {
            code = 0xfffd;
            extra = 0;
        }
        b += 1 + extra;
        if (code > 0xffff) {
            code -= 0x10000;
            u_escape(0xd800 + (code >> 10));
            u_escape(0xdc00 + (code & 0x3ff));
        } else {
            u_escape(code);
        }
    }
    room(0);
    *p++ = '"';
    _n = p - _out.data();
}

// One optional member of a MapPoint, read straight from its column.
struct Member {
    const char* name;   // ", \"key\": "
    std::size_t name_len;
    const DeviceTable::Column* column;
    const char* text;   // text columns: the bytes their offsets index
};

const DeviceTable::Column* find_column(const DeviceTable& table, Key key)
{
    for (const auto& c : table.columns())
        if (c.key == key)
            return &c;
    return nullptr;
}

double number_at(const DeviceTable::Column& c, std::size_t row)
{
    return c.kind == NumberKind::integer ? double(c.ints[row]) : c.doubles[row];
}

}  // namespace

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
    const double a = std::fabs(value);
    if (a >= 1e-4 && a < 1e15) {
        int whole_digits = 0;
        while (whole_digits < 15 && a >= POW10[whole_digits])
            ++whole_digits;
        int d = 15 - whole_digits;
        const double m = std::nearbyint(a * POW10[d]);
        if (m < 1e15 && m / POW10[d] == a) {
            auto digits = std::uint64_t(m);
            while (d > 0 && digits % 10 == 0) {
                digits /= 10;
                --d;
            }
            char* p = out;
            if (value < 0)
                *p++ = '-';
            std::uint64_t scale = 1;
            for (int i = 0; i < d; ++i)
                scale *= 10;
            p = std::to_chars(p, p + 20, digits / scale).ptr;
            *p++ = '.';
            if (d == 0) {
                *p++ = '0';
            } else {
                std::uint64_t frac = digits % scale;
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
    std::memcpy(out, text.data(), text.size());
    return text.size();
}

namespace {

constexpr std::string_view TYPE_NAMES[] = {"WIFI", "LTE", "BLE", "BT", "OTHER"};

int type_code_of_text(const QString& decoded)
{
    const QString text = decoded.trimmed().toUpper();
    for (int t = 0; t < 5; ++t)
        if (text == QLatin1String(TYPE_NAMES[t].data(), qsizetype(TYPE_NAMES[t].size())))
            return t;
    return POINT_TYPE_OTHER;
}

// The type code of a cell's own (unescaped UTF-8) text: trimmed and upper-cased, as the page
// judges the record's "type".
int type_code_of_cell(const char* s, std::size_t len)
{
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const char* b = s;
    const char* e = s + len;
    bool ascii = true;
    for (const char* p = b; p < e; ++p)
        ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
    if (!ascii)
        return type_code_of_text(QString::fromUtf8(s, qsizetype(len)));
    while (b < e && space(*b))
        ++b;
    while (e > b && space(e[-1]))
        --e;
    char upper[8];
    const std::size_t n = std::size_t(e - b);
    if (n > sizeof upper)
        return POINT_TYPE_OTHER;
    for (std::size_t i = 0; i < n; ++i)
        upper[i] = (b[i] >= 'a' && b[i] <= 'z') ? char(b[i] - 32) : b[i];
    for (int t = 0; t < 5; ++t)
        if (std::string_view(upper, n) == TYPE_NAMES[t])
            return t;
    return POINT_TYPE_OTHER;
}

// The type code of a JSON string's contents as the payload holds them.
int type_code_of_json_text(const char* s, std::size_t len)
{
    if (!std::memchr(s, '\\', len))
        return type_code_of_cell(s, len);   // no escapes: the text itself
    const QByteArray json = '"' + QByteArray(s, qsizetype(len)) + '"';
    const QJsonDocument doc = QJsonDocument::fromJson('[' + json + ']');
    return type_code_of_text(doc.array().at(0).toString());
}

// The extent of a list in degrees, and each point's place on the page's world square (Web
// Mercator, 0 to 1).
struct Extent {
    double south = INFINITY, north = -INFINITY, west = INFINITY, east = -INFINITY;

    // Adds a point and gives its place; a point without finite coordinates has none (NaN).
    void place(double lat, double lon, double& x, double& y)
    {
        constexpr double MAX_LAT = 85.0511287798;
        if (!std::isfinite(lat) || !std::isfinite(lon)) {
            x = y = NAN;
            return;
        }
        south = std::min(south, lat);
        north = std::max(north, lat);
        west = std::min(west, lon);
        east = std::max(east, lon);
        const double s = std::sin(std::clamp(lat, -MAX_LAT, MAX_LAT) * (M_PI / 180));
        x = 0.5 + lon / 360;
        y = 0.5 - std::log((1 + s) / (1 - s)) / (4 * M_PI);
    }

    void merge(const Extent& o)
    {
        south = std::min(south, o.south);
        north = std::max(north, o.north);
        west = std::min(west, o.west);
        east = std::max(east, o.east);
    }
};

// The page's point index: point and part counts (u32), the extent (S W N E, NaN when empty),
// then per point x, y (f64), start and end in its part (i32), part (u16) and type (u8), each
// a column of its own.
struct IndexColumns {
    double* xs;
    double* ys;
    std::int32_t* starts;
    std::int32_t* ends;
    std::uint16_t* parts;
    std::uint8_t* types;
};

constexpr std::size_t INDEX_HEAD = 8 + 32;

IndexColumns size_index(QByteArray& index, std::size_t count)
{
    index.resize(qsizetype(INDEX_HEAD + count * (8 + 8 + 4 + 4 + 2 + 1)));
    auto* const xs = reinterpret_cast<double*>(index.data() + INDEX_HEAD);
    auto* const starts = reinterpret_cast<std::int32_t*>(xs + 2 * count);
    auto* const parts = reinterpret_cast<std::uint16_t*>(starts + 2 * count);
    return {xs, xs + count, starts, starts + count, parts, reinterpret_cast<std::uint8_t*>(parts + count)};
}

void write_index_head(QByteArray& index, std::size_t count, std::size_t part_count, const Extent& e)
{
    const bool any = e.south <= e.north;
    const double extent[4] = {any ? e.south : NAN, any ? e.west : NAN, any ? e.north : NAN, any ? e.east : NAN};
    const std::uint32_t head[2] = {std::uint32_t(count), std::uint32_t(part_count)};
    std::memcpy(index.data(), head, sizeof head);
    std::memcpy(index.data() + sizeof head, extent, sizeof extent);
}

// Writes single MapPoint elements of one table, and reads what the page's index needs of them.
class ElementWriter {
public:
    ElementWriter(const DeviceTable& table, const std::vector<std::size_t>* positions)
        : _table(table), _positions(positions)
    {
        static constexpr char SSID[] = ", \"ssid\": ";
        static constexpr char BSSID[] = ", \"bssid\": ";
        static constexpr char ENCRYPTION[] = ", \"encryption\": ";
        static constexpr char SIGNAL[] = ", \"signal\": ";
        static constexpr char CHANNEL[] = ", \"channel\": ";
        static constexpr char TYPE[] = ", \"type\": ";
        const struct {
            Key key;
            const char* name;
            std::size_t len;
        } order[] = {
            {Key::ssid, SSID, sizeof SSID - 1},
            {Key::bssid, BSSID, sizeof BSSID - 1},
            {Key::encryption, ENCRYPTION, sizeof ENCRYPTION - 1},
            {Key::signal, SIGNAL, sizeof SIGNAL - 1},
            {Key::channel, CHANNEL, sizeof CHANNEL - 1},
            {Key::type, TYPE, sizeof TYPE - 1},
        };
        for (const auto& o : order) {
            const DeviceTable::Column* c = find_column(table, o.key);
            if (!c || c->all_missing)
                continue;   // a column without any value adds no member
            const char* text = c->kind != NumberKind::text ? nullptr
                               : c->own_text               ? c->text.data()
                                                           : table.arena().data();
            _members[_member_count++] = Member{o.name, o.len, c, text};
            if (o.key == Key::type)
                _type = &_members[_member_count - 1];
        }
        // Coordinates are never missing in a loaded table; anything unusual goes through lat()/lon().
        _lat = find_column(table, Key::lat);
        _lon = find_column(table, Key::lon);
        if (_lat && (_lat->all_missing || _lat->kind == NumberKind::text))
            _lat = nullptr;
        if (_lon && (_lon->all_missing || _lon->kind == NumberKind::text))
            _lon = nullptr;
    }

    std::size_t count() const { return _positions ? _positions->size() : _table.row_count(); }
    std::size_t row(std::size_t k) const { return _positions ? (*_positions)[k] : k; }
    double lat(std::size_t row) const { return _lat ? number_at(*_lat, row) : _table.lat(row); }
    double lon(std::size_t row) const { return _lon ? number_at(*_lon, row) : _table.lon(row); }

    void write(Writer& w, std::size_t row) const
    {
        w.lit("{\"lat\": ");
        w.put_float(lat(row));
        w.lit(", \"lon\": ");
        w.put_float(lon(row));
        for (int i = 0; i < _member_count; ++i) {
            const Member& m = _members[i];
            const DeviceTable::Column& c = *m.column;
            if (c.missing[row])
                continue;
            w.put(m.name, m.name_len);
            if (m.text) {
                const std::uint32_t begin = c.offsets[row];
                w.json_string(m.text + begin, c.offsets[row + 1] - begin);
            } else if (c.kind == NumberKind::integer) {
                w.put('"');
                w.put_int(c.ints[row]);
                w.put('"');
            } else {
                w.put('"');
                w.put_float(c.doubles[row]);   // "inf", "nan" and digits need no escape
                w.put('"');
            }
        }
        w.put('}');
    }

    // The size of the row's element as write() would write it; `scratch` holds texts that need
    // escapes while they are measured.
    std::size_t element_size(std::size_t row, Writer& scratch) const
    {
        char digits[40];
        std::size_t size = sizeof("{\"lat\": ") - 1 + sizeof(", \"lon\": ") - 1 + 1;
        size += write_float_text(digits, lat(row)) + write_float_text(digits, lon(row));
        for (int i = 0; i < _member_count; ++i) {
            const Member& m = _members[i];
            const DeviceTable::Column& c = *m.column;
            if (c.missing[row])
                continue;
            size += m.name_len;
            if (m.text) {
                const std::uint32_t begin = c.offsets[row];
                size += json_string_size(m.text + begin, c.offsets[row + 1] - begin, scratch);
            } else if (c.kind == NumberKind::integer) {
                size += 2 + std::size_t(std::to_chars(digits, digits + sizeof digits, c.ints[row]).ptr - digits);
            } else {
                size += 2 + write_float_text(digits, c.doubles[row]);
            }
        }
        return size;
    }

    static std::size_t json_string_size(const char* s, std::size_t len, Writer& scratch)
    {
        std::size_t at = 0;
        for (; at + 8 <= len; at += 8) {
            std::uint64_t x;
            std::memcpy(&x, s + at, 8);
            if (needs_escape(x))
                break;
        }
        for (; at < len; ++at) {
            const auto c = static_cast<unsigned char>(s[at]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
                break;
        }
        if (at == len)
            return len + 2;
        scratch.rewind();
        scratch.json_string(s, len);
        return std::size_t(scratch.size());
    }

    // Writes the elements [first, last) with ", " before each but the list's very first.
    void write_elements(QByteArray& into, std::size_t first, std::size_t last) const
    {
        Writer w(into);
        const std::size_t sample = std::min<std::size_t>(last - first, 2048);
        const qsizetype start_size = w.size();
        for (std::size_t k = first; k < last; ++k) {
            if (k == first + sample) {
                // Size the buffer once from the rows written so far, so that it is not copied
                // to grow; a short guess only means one more doubling.
                const double per_row = double(w.size() - start_size) / double(sample);
                w.reserve(qsizetype(per_row * double(last - k) * 1.03) + 4096);
            }
            if (k)
                w.lit(", ");
            write(w, row(k));
        }
    }

    // The page's type code of the row, as it judges the element's "type" text.
    int type_code(std::size_t row) const
    {
        if (!_type || _type->column->missing[row])
            return POINT_TYPE_OTHER;
        const DeviceTable::Column& c = *_type->column;
        if (!_type->text) {
            // Numbers are no type name.
            return POINT_TYPE_OTHER;
        }
        const std::uint32_t begin = c.offsets[row];
        return type_code_of_cell(_type->text + begin, c.offsets[row + 1] - begin);
    }

private:
    const DeviceTable& _table;
    const std::vector<std::size_t>* _positions;
    Member _members[6];
    int _member_count = 0;
    const Member* _type = nullptr;
    const DeviceTable::Column* _lat = nullptr;
    const DeviceTable::Column* _lon = nullptr;
};

}  // namespace

QByteArray points_payload(const DeviceTable& table,
                          const std::vector<std::size_t>* active_positions)
{
    const ElementWriter elements(table, active_positions);
    const std::size_t count = elements.count();
    QByteArray out("[");
    // Large lists are written in two halves at once; the second half is then appended into
    // the room the first half's estimate left for it.
    constexpr std::size_t SPLIT_FROM = 200000;
    if (count >= SPLIT_FROM && std::thread::hardware_concurrency() > 1) {
        const std::size_t mid = count / 2;
        QByteArray second;
        std::thread worker([&] { elements.write_elements(second, mid, count); });
        elements.write_elements(out, 0, mid);
        worker.join();
        out.reserve(out.size() + second.size() + 1);
        out.append(second);
    } else {
        elements.write_elements(out, 0, count);
    }
    out.append(']');
    return out;
}

std::vector<std::pair<qsizetype, qsizetype>> payload_parts(const QByteArray& payload,
                                                           qsizetype part_size)
{
    static const QByteArray boundary = QByteArrayLiteral("}, {\"lat\": ");
    std::vector<std::pair<qsizetype, qsizetype>> parts;
    const qsizetype size = payload.size();
    qsizetype start = 0;
    while (size - start > part_size) {
        const qsizetype hit = payload.indexOf(boundary, std::max(start, start + part_size - 3));
        if (hit < 0)
            break;
        const qsizetype cut = hit + 3;   // after "}, "
        parts.emplace_back(start, cut);
        start = cut;
    }
    parts.emplace_back(start, size);
    return parts;
}

namespace {

bool read_double(const char* b, const char* e, double& out)
{
    const auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

namespace {

// The index entries of one part.
struct PartIndex {
    std::vector<double> xs, ys;
    std::vector<std::int32_t> starts, ends;
    std::vector<std::uint8_t> types;
    Extent extent;
};

bool index_part(const char* data, std::pair<qsizetype, qsizetype> range, PartIndex& out)
{
    const auto part = range;
    auto& xs = out.xs;
    auto& ys = out.ys;
    auto& starts = out.starts;
    auto& ends = out.ends;
    auto& types = out.types;
    const std::size_t guess = std::size_t(part.second - part.first) / 150 + 16;
    xs.reserve(guess);
    ys.reserve(guess);
    starts.reserve(guess);
    ends.reserve(guess);
    types.reserve(guess);
    const char* base = data + part.first;
    const char* p = base;
    const char* limit = data + part.second;
    if (p < limit && *p == '[')
        ++p;
    while (p < limit && *p != ']') {
        if (limit - p < 8 || std::memcmp(p, "{\"lat\": ", 8) != 0)
            return false;
        const char* start = p;
        const char* q = static_cast<const char*>(std::memchr(p + 8, ',', std::size_t(limit - p - 8)));
        double lat = 0, lon = 0;
        if (!q || !read_double(p + 8, q, lat) || limit - q < 9 || std::memcmp(q, ", \"lon\": ", 9) != 0)
            return false;
        const char* l0 = q + 9;
        q = l0;
        while (q < limit && *q != ',' && *q != '}')
            ++q;
        if (q == limit || !read_double(l0, q, lon))
            return false;
        // The closing brace: the first "}" followed by ", {\"" (or ", " at the part's end),
        // or by the final "]"; inside a text that quote would be escaped.
        const char* e = q;
        for (;;) {
            e = static_cast<const char*>(std::memchr(e, '}', std::size_t(limit - e)));
            if (!e)
                return false;
            const std::ptrdiff_t left = limit - e;
            if (left >= 3 && e[1] == ',' && e[2] == ' ' && (left == 3 || (left >= 5 && e[3] == '{' && e[4] == '"')))
                break;
            if (left == 2 && e[1] == ']')
                break;
            ++e;
        }
        int type = POINT_TYPE_OTHER;
        if (e[-1] == '"') {
            const char* r = e - 2;
            for (;;) {
                while (r > q && *r != '"')
                    --r;
                const char* k = r - 1;
                while (*k == '\\')
                    --k;
                if ((r - 1 - k) % 2 == 0)
                    break;
                --r;
            }
            if (r - q >= 8 && std::memcmp(r - 8, "\"type\": ", 8) == 0)
                type = type_code_of_json_text(r + 1, std::size_t(e - 1 - (r + 1)));
        }
        double x, y;
        out.extent.place(lat, lon, x, y);
        xs.push_back(x);
        ys.push_back(y);
        starts.push_back(std::int32_t(start - base));
        ends.push_back(std::int32_t(e + 1 - base));
        types.push_back(std::uint8_t(type));
        p = e + 1;
        if (p < limit && *p == ']')
            break;
        p += 2;
    }
    return true;
}

}  // namespace

QByteArray points_index(const QByteArray& payload,
                        const std::vector<std::pair<qsizetype, qsizetype>>& parts)
{
    // Parts are independent: two threads index every other part.
    std::vector<PartIndex> indexes(parts.size());
    std::vector<char> ok(parts.size(), 0);
    auto work = [&](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < parts.size(); i += step)
            ok[i] = index_part(payload.constData(), parts[i], indexes[i]);
    };
    if (parts.size() > 1 && std::thread::hardware_concurrency() > 1) {
        std::thread other(work, 1, 2);
        work(0, 2);
        other.join();
    } else {
        work(0, 1);
    }
    if (std::find(ok.begin(), ok.end(), 0) != ok.end())
        return {};

    std::size_t total = 0;
    Extent extent;
    for (const PartIndex& pi : indexes) {
        total += pi.xs.size();
        extent.merge(pi.extent);
    }
    QByteArray out;
    const IndexColumns c = size_index(out, total);
    write_index_head(out, total, parts.size(), extent);
    std::size_t at = 0;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        const PartIndex& pi = indexes[i];
        const std::size_t n = pi.xs.size();
        std::copy_n(pi.xs.begin(), n, c.xs + at);
        std::copy_n(pi.ys.begin(), n, c.ys + at);
        std::copy_n(pi.starts.begin(), n, c.starts + at);
        std::copy_n(pi.ends.begin(), n, c.ends + at);
        std::fill_n(c.parts + at, n, std::uint16_t(i));
        std::copy_n(pi.types.begin(), n, c.types + at);
        at += n;
    }
    return out;
}

PointsLayout points_layout(const DeviceTable& table,
                           const std::vector<std::size_t>* active_positions, qsizetype part_size,
                           const std::function<bool()>& cancelled)
{
    const ElementWriter elements(table, active_positions);
    const std::size_t count = elements.count();
    PointsLayout layout;
    const IndexColumns c = size_index(layout.index, count);
    // Element lengths wait in `ends` until the cuts are known.
    std::atomic<bool> stop{false};
    auto measure = [&](std::size_t first, std::size_t last, Extent& ext) {
        QByteArray scratch;
        Writer w(scratch);
        for (std::size_t k = first; k < last; ++k) {
            if ((k & 0xffff) == 0 && cancelled && cancelled()) {
                stop = true;
                return;
            }
            const std::size_t row = elements.row(k);
            c.ends[k] = std::int32_t(elements.element_size(row, w));
            ext.place(elements.lat(row), elements.lon(row), c.xs[k], c.ys[k]);
            c.types[k] = std::uint8_t(elements.type_code(row));
        }
    };
    Extent ext, other;
    constexpr std::size_t SPLIT_FROM = 100000;
    if (count >= SPLIT_FROM && std::thread::hardware_concurrency() > 1) {
        std::thread worker(measure, count / 2, count, std::ref(other));
        measure(0, count / 2, ext);
        worker.join();
    } else {
        measure(0, count, ext);
    }
    if (stop)
        return {};
    ext.merge(other);

    // The cuts, as payload_parts() finds them: after the first element, not the last, whose
    // closing brace lies part_size - 3 or more bytes into its part.
    qsizetype pos = 1;   // "["
    qsizetype part_start = 0;
    std::uint16_t part = 0;
    layout.part_first.push_back(0);
    for (std::size_t k = 0; k < count; ++k) {
        const qsizetype length = c.ends[k];
        c.starts[k] = std::int32_t(pos - part_start);
        c.ends[k] = std::int32_t(pos - part_start + length);
        c.parts[k] = part;
        const qsizetype brace = pos + length - 1;
        pos += length;
        if (k + 1 < count) {
            pos += 2;   // ", "
            if (brace >= part_start + part_size - 3) {
                layout.part_bytes.push_back(pos - part_start);
                layout.part_first.push_back(k + 1);
                part_start = pos;
                ++part;
            }
        }
    }
    pos += 1;   // "]"
    layout.part_bytes.push_back(pos - part_start);
    layout.part_first.push_back(count);
    layout.total_bytes = pos;

    write_index_head(layout.index, count, layout.part_bytes.size(), ext);
    return layout;
}

QByteArray points_part(const DeviceTable& table, const std::vector<std::size_t>* active_positions,
                       const PointsLayout& layout, std::size_t part)
{
    const ElementWriter elements(table, active_positions);
    const std::size_t first = layout.part_first[part];
    const std::size_t last = layout.part_first[part + 1];
    const std::size_t count = layout.part_first.back();
    QByteArray out;
    {
        Writer w(out);
        w.reserve(layout.part_bytes[part] + 16);
        if (first == 0)
            w.put('[');
        for (std::size_t k = first; k < last; ++k) {
            if (k != first)
                w.lit(", ");
            elements.write(w, elements.row(k));
        }
        if (last < count)
            w.lit(", ");
        else
            w.put(']');
    }
    return out;
}

void append_json_string(QByteArray& out, std::string_view utf8)
{
    Writer w(out);
    w.json_string(utf8.data(), utf8.size());
}

void append_json_string(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    append_json_string(out, std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

QByteArray map_init_config_payload(const AppConfig& config)
{
    QString tile_url = config_text(config, "tile_url_template", OSM_TILE_TEMPLATE);
    const QString key = config_text(config, "tile_api_key");
    if (!key.isEmpty())
        tile_url.replace(QStringLiteral("{API_KEY}"), key);
    // The stored text stays as the user wrote it; the page only ever sees the reduced form.
    const QString attribution = safe_attribution_html(config_text(config, "tile_attribution", OSM_ATTRIBUTION));
    const int cap = config_int(config, "in_view_cap", 2000);
    QString theme = QStringLiteral("dark");
    if (!config_is_null_or_absent(config, "theme")) {
        const QString stored = config_text(config, "theme");
        if (!stored.isEmpty())
            theme = stored.trimmed().toLower();
    }

    QByteArray out;
    out += "{\"tileUrlTemplate\": ";
    append_json_string(out, tile_url);
    out += ", \"tileAttribution\": ";
    append_json_string(out, attribution);
    out += ", \"inViewCap\": ";
    out += QByteArray::number(cap);
    out += ", \"theme\": ";
    append_json_string(out, theme);
    out += '}';
    return out;
}

}  // namespace skevlin
