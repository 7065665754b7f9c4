#include "skevlin/csv_loader.h"

#include "skevlin/config.h"
#include "skevlin/text_decoding.h"
#include "skevlin/kismet_db.h"
#include "skevlin/wigle_db.h"

#include <QCoreApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <clocale>
#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skevlin {

// ------------------------------------------------------------------ column detection

QString _normalize_column_name(const QString& name)
{
    QString s = name.trimmed().toLower();
    s.replace(QChar(u' '), QChar(u'_'));
    return s;
}

std::optional<ColumnMap> detect_columns(const QStringList& header_names)
{
    QHash<QString, QString> lookup;
    for (const QString& name : header_names)
        lookup.insert(_normalize_column_name(name), name);   // rightmost wins

    auto pick = [&](const QStringList& aliases) -> std::optional<QString> {
        for (const QString& alias : aliases) {
            auto it = lookup.constFind(alias);
            if (it != lookup.constEnd())
                return *it;
        }
        return std::nullopt;
    };

    const auto lat = pick(LAT_ALIASES);
    if (!lat)
        return std::nullopt;
    const auto lon = pick(LON_ALIASES);
    if (!lon)
        return std::nullopt;
    ColumnMap map;
    map.insert(Key::lat, *lat);
    map.insert(Key::lon, *lon);
    for (const auto& [name, aliases] : OPTIONAL_ALIASES) {
        if (const auto header = pick(aliases))
            map.insert(*key_from_name(name), *header);
    }
    return map;
}

namespace {

const QString READ_PREFIX = QStringLiteral("Cannot read CSV: ");

// ------------------------------------------------------------------ fields and numbers

struct Span {
    const char* begin = nullptr;
    std::size_t size = 0;
    bool quoted = false;   // begins after an opening quote: holds "" pairs and a closing quote
};

// Unescaped text of a quoted field, appended to out.
template <class Out>
void append_unquoted(Out& out, const Span& s)
{
    const char* p = s.begin;
    const char* end = s.begin + s.size;
    while (p < end) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', std::size_t(end - p)));
        if (!q) {
            out.append(p, std::size_t(end - p));
            return;
        }
        out.append(p, std::size_t(q - p));
        if (q + 1 < end && q[1] == '"') {
            out.append(q, 1);
            p = q + 2;
        } else {
            // Closing quote: whatever follows it up to the separator is literal.
            out.append(q + 1, std::size_t(end - q - 1));
            return;
        }
    }
}

bool is_missing_marker(const char* p, std::size_t n)
{
    static constexpr std::string_view MARKERS[] = {
        "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>", "N/A",      "NA",  "NULL",    "NaN",      "None", "n/a",  "nan",  "null"};
    if (n < 2 || n > 8)
        return false;
    switch (p[0]) {
    case '#': case '-': case '1': case '<': case 'N': case 'n': break;
    default: return false;
    }
    const std::string_view v(p, n);
    for (std::string_view m : MARKERS) {
        if (m == v)
            return true;
    }
    return false;
}

struct Number {
    enum class Kind : std::uint8_t { none, integer, floating };
    Kind kind = Kind::none;
    std::int64_t i = 0;
    double d = 0.0;
};

bool is_number_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// ASCII comparison ignoring letter case; `lower` is in lower case.
bool equals_lower(const char* p, std::size_t n, std::string_view lower)
{
    if (n != lower.size())
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i] >= 'A' && p[i] <= 'Z' ? char(p[i] + ('a' - 'A')) : p[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

double parse_out_of_range(const char* b, const char* e)
{
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const std::string text(b, e);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

Number parse_number(const char* b, const char* e)
{
    Number out;
    {
        // Common shapes ("-67", "48.86370522") decoded directly: with at most 2^53 as digits
        // and at most 22 decimals, one division of exact values rounds correctly.
        const char* p = b;
        const bool negative = p < e && *p == '-';
        p += negative;
        const char* digits = p;
        std::uint64_t m = 0;
        while (p < e && is_digit(*p) && p - digits < 18)
            m = m * 10 + std::uint64_t(*p++ - '0');
        const std::size_t whole = std::size_t(p - digits);
        if (p == e && whole > 0) {
            out.kind = Number::Kind::integer;
            out.i = negative ? -std::int64_t(m) : std::int64_t(m);
            out.d = double(out.i);
            return out;
        }
        if (p < e && *p == '.' && whole < 19) {
            const char* f = ++p;
            while (p < e && is_digit(*p) && p - f + whole < 19)
                m = m * 10 + std::uint64_t(*p++ - '0');
            const std::size_t decimals = std::size_t(p - f);
            if (p == e && whole + decimals > 0 && m <= (std::uint64_t(1) << 53)) {
                out.kind = Number::Kind::floating;
                out.d = double(m) / POW10[decimals];
                if (negative)
                    out.d = -out.d;
                return out;
            }
        }
    }
    {
        // "inf" / "infinity", signed or not, with nothing around them.
        const char* p = b;
        bool negative = false;
        if (p < e && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        const std::size_t n = std::size_t(e - p);
        if (equals_lower(p, n, "inf") || equals_lower(p, n, "infinity")) {
            out.kind = Number::Kind::floating;
            out.d = negative ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
            return out;
        }
    }
    while (b < e && is_number_space(*b))
        ++b;
    while (e > b && is_number_space(e[-1]))
        --e;
    const char* p = b;
    if (p < e && *p == '+')
        b = ++p;   // from_chars takes "-" but not "+"
    else if (p < e && *p == '-')
        ++p;
    const char* digits = p;
    while (p < e && is_digit(*p))
        ++p;
    std::size_t count = std::size_t(p - digits);
    bool integral = true;
    if (p < e && *p == '.') {
        integral = false;
        const char* f = ++p;
        while (p < e && is_digit(*p))
            ++p;
        count += std::size_t(p - f);
    }
    if (count == 0)
        return out;
    if (p < e && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p < e && (*p == '+' || *p == '-'))
            ++p;
        const char* x = p;
        while (p < e && is_digit(*p))
            ++p;
        if (p == x)
            return out;
    }
    if (p != e)
        return out;
    if (integral) {
        const auto r = std::from_chars(b, e, out.i);
        if (r.ec == std::errc() && r.ptr == e) {
            out.kind = Number::Kind::integer;
            out.d = double(out.i);
            return out;
        }
        // Beyond 64 bits: kept as a floating value.
    }
    const auto r = std::from_chars(b, e, out.d);
    if (r.ec == std::errc::result_out_of_range)
        out.d = parse_out_of_range(b, e);
    else if (r.ec != std::errc() || r.ptr != e)
        return out;
    out.kind = Number::Kind::floating;
    return out;
}

// ------------------------------------------------------------------ record scanner

constexpr std::size_t PAD = 64;   // readable bytes kept after the data for block loads

// First separator, CR or LF in [p, end), or end. Bytes up to end + PAD may be read.
inline const char* find_separator(const char* p, const char* end, char sep)
{
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(sep);
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (p < end) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, cr)),
                                         _mm_cmpeq_epi8(v, lf));
        const int mask = _mm_movemask_epi8(hit);
        if (mask) {
            const char* at = p + __builtin_ctz(unsigned(mask));
            return at < end ? at : end;
        }
        p += 16;
    }
    return end;
#else
    while (p < end && *p != sep && *p != '\r' && *p != '\n')
        ++p;
    return p;
#endif
}

// Line ends (LF, CR LF or a lone CR) in [p, end); a CR at end - 1 counts as one.
std::size_t count_line_ends(const char* p, const char* end)
{
    std::size_t n = 0;
    while ((p = find_separator(p, end, '\n')) < end) {
        ++n;
        p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
    }
    return n;
}

enum class Scan { done, more, open_quote };

// Scans one record (not a blank line) from p; on done, p moves past its line end and count
// holds its number of fields. on_field(index, span) is called for every field, also on a
// record that turns out to need more input.
template <class OnField>
Scan scan_record(const char*& p_io, const char* end, bool eof, char sep, std::size_t& count,
                 const char*& open_quote_at, OnField&& on_field)
{
    const char* p = p_io;
    std::size_t index = 0;
    for (;;) {
        Span field;
        const char* fe;
        if (p < end && *p == '"') {
            const char* q = p + 1;
            for (;;) {
                const char* x = static_cast<const char*>(std::memchr(q, '"', std::size_t(end - q)));
                if (!x) {
                    open_quote_at = p;
                    return eof ? Scan::open_quote : Scan::more;
                }
                if (x + 1 == end) {
                    if (!eof)
                        return Scan::more;   // a doubled quote may follow
                    q = end;
                    break;
                }
                if (x[1] == '"') {
                    q = x + 2;
                    continue;
                }
                q = x + 1;
                break;
            }
            fe = find_separator(q, end, sep);
            field = {p + 1, std::size_t(fe - p - 1), true};
        } else {
            fe = find_separator(p, end, sep);
            field = {p, std::size_t(fe - p), false};
        }
        on_field(index, field);
        ++index;
        if (fe == end) {
            if (!eof)
                return Scan::more;
            p = end;
            break;
        }
        if (*fe == sep) {
            p = fe + 1;
            continue;
        }
        // A CR at the end of the input read so far waits for the next byte, which may be its LF:
        // lines are then counted alike whatever the size of the blocks.
        p = fe + 1;
        if (*fe == '\r' && p == end && !eof)
            return Scan::more;
        if (*fe == '\r' && p < end && *p == '\n')
            ++p;
        break;
    }
    count = index;
    p_io = p;
    return Scan::done;
}

// The unquoted text of a field, in out.
void text_of(const Span& s, std::string& out)
{
    out.clear();
    if (s.quoted)
        append_unquoted(out, s);
    else
        out.assign(s.begin, s.size);
}

// The first field of a WiGLE export's opening line ("WigleWifi-1.6,appRelease=...").
bool is_preheader(std::string_view f)
{
    auto starts = [&](std::string_view prefix) {
        return f.size() >= prefix.size() && equals_lower(f.data(), prefix.size(), prefix);
    };
    return starts("wiglewifi-") || starts("[wiglewifi-");
}

QString not_text_message()
{
    return QCoreApplication::translate(
        "CsvLoader", "the file does not look like text: NUL bytes in its first line, or too many bytes "
                     "that are not UTF-8 (binary or compressed data, or text in UTF-16?)");
}

// ------------------------------------------------------------------ table building

struct ColumnBuilder {
    DeviceTable::Column column;
    bool numeric = false;
    bool all_integer = true;   // every field read so far was present and an integer numeral
    std::size_t field = 0;     // index of the file field that supplies it
    Span span;
    // Cells get storage from the first value on; leading missing cells are only counted, so
    // that a column the file leaves empty costs nothing per row.
    bool stored = false;
    std::size_t pending = 0;

    void materialize()
    {
        stored = true;
        column.missing.assign(pending, 1);
        if (!numeric)
            column.offsets.assign(pending + 1, 0);
        else if (pending > 0)
            column.doubles.assign(pending, std::numeric_limits<double>::quiet_NaN());
    }

    void note_kind(const Number& n)
    {
        if (!all_integer || n.kind == Number::Kind::integer)
            return;
        all_integer = false;
        column.doubles.reserve(column.ints.capacity());
        for (std::int64_t v : column.ints)
            column.doubles.push_back(double(v));
        ColumnVector<std::int64_t>().swap(column.ints);
    }

    void store_number(const Number& n)
    {
        const bool present = n.kind != Number::Kind::none;
        if (!stored) {
            if (!present) {
                ++pending;
                return;
            }
            materialize();
        }
        if (all_integer)
            column.ints.push_back(n.i);
        else
            column.doubles.push_back(present ? n.d : std::numeric_limits<double>::quiet_NaN());
        column.missing.push_back(present ? 0 : 1);
    }

    void reserve(std::size_t rows, std::size_t text_bytes)
    {
        if (!stored)
            return;
        column.missing.reserve(rows);
        if (!numeric) {
            column.offsets.reserve(rows + 1);
            column.text.reserve(text_bytes);
        } else if (all_integer) {
            column.ints.reserve(rows);
        } else {
            column.doubles.reserve(rows);
        }
    }
};

class TableLoader {
public:
    TableLoader(ByteSource& source, const std::function<bool()>& is_cancelled)
        : _source(source), _is_cancelled(is_cancelled)
    {
    }

    LoadResult run();

private:
    enum class Phase { first_line, header, first_data, rows, check_only };

    bool fill();
    bool process_available();
    bool choose_separator(const char* line, const char* end);
    bool handle_record(const char* record, const char* p, std::size_t count);
    void read_header(const char* record, const char* end);
    bool is_repeated_heading(const char* record, const char* end, std::size_t count);
    bool set_up_columns(std::size_t first_width);
    bool commit_row(const char* record, const char* end, std::size_t count);
    Number number_of(const ColumnBuilder& b, std::size_t count);
    bool store_text(ColumnBuilder& b, std::size_t count);
    bool read_as_windows1252(const Span& s, const char* text, std::size_t n);
    void reserve_estimate();
    LoadResult fail_read(const QString& what)
    {
        LoadResult r;
        r.error = READ_PREFIX + what;
        return r;
    }
    std::uint64_t offset_of(const char* p) const { return _base + std::uint64_t(p - _buf.data()); }

    // Input bytes; growing keeps the content but never clears the new room.
    class Buffer {
    public:
        char* data() { return _data.get(); }
        const char* data() const { return _data.get(); }
        std::size_t size() const { return _size; }
        void grow(std::size_t size, std::size_t keep)
        {
            std::unique_ptr<char[]> bigger(new char[size]);
            if (keep)
                std::memcpy(bigger.get(), _data.get(), keep);
            _data = std::move(bigger);
            _size = size;
        }

    private:
        std::unique_ptr<char[]> _data;
        std::size_t _size = 0;
    };

    ByteSource& _source;
    const std::function<bool()>& _is_cancelled;

    Buffer _buf;
    std::size_t _len = 0;     // bytes of data in _buf
    std::size_t _pos = 0;     // first unparsed byte
    std::uint64_t _base = 0;  // offset in the input of _buf[0]
    bool _eof = false;
    bool _started = false;
    TextCheck _text;
    std::size_t _line = 1;              // where the record being read begins
    const char* _record = nullptr;      // the record being read
    Windows1252Fields _windows1252;
    std::string _decoded;
    QString _failure;         // a failure of the reading step, complete message
    QString _late_failure;    // a later step's message, given once the reading has succeeded

    Phase _phase = Phase::first_line;
    char _sep = ',';
    std::vector<std::string> _header_fields;   // unquoted, as in the file
    std::size_t _header_width = 0;
    std::size_t _width = 0;
    std::vector<std::pair<QString, std::size_t>> _candidates;   // header texts that may match
    QSet<QString> _candidate_texts;
    ColumnMap _map;
    std::vector<ColumnBuilder> _builders;   // in map order: lat, lon, then optional keys
    std::vector<std::size_t> _order;        // builder indices by ascending field index
    std::vector<std::size_t> _order_fields;
    std::size_t _rows_kept = 0;
    bool _reserved = false;
    std::string _scratch;
};

bool TableLoader::fill()
{
    if (_is_cancelled && _is_cancelled()) {
        _failure = LOAD_CANCELLED_MESSAGE;
        return false;
    }
    constexpr std::size_t BLOCK = 1 << 20;
    const std::size_t rest = _len - _pos;
    if (_pos > 0) {
        std::memmove(_buf.data(), _buf.data() + _pos, rest);
        _base += _pos;
        _len = rest;
        _pos = 0;
    }
    // An unfinished record is scanned again after each read: growing the read with it keeps
    // the work linear for records of any length.
    std::size_t want = std::max(BLOCK, rest);
    if (!_started) {
        const std::uint64_t hint = _source.size_hint();
        if (hint > 0 && hint < want)
            want = std::size_t(hint) + 1;   // small inputs need no large buffer
    }
    if (_buf.size() < _len + want + PAD)
        _buf.grow(std::max(_len + want + PAD, _buf.size() + _buf.size() / 2), _len);
    // A short read (a pipe, pieces in memory) is parsed at once when it at least doubles an
    // unfinished record, which keeps the work linear too, and holds the first three bytes
    // (a byte-order mark) on the first read.
    std::size_t got = 0;
    while (got < want) {
        const std::size_t ask = want - got;
        const long long n = _source.read(_buf.data() + _len + got, ask);
        if (n < 0) {
            const bool cancelled = _is_cancelled && _is_cancelled();
            _failure = cancelled ? LOAD_CANCELLED_MESSAGE : READ_PREFIX + _source.error();
            return false;
        }
        if (n == 0) {
            _eof = true;
            break;
        }
        got += std::size_t(n);
        if (std::size_t(n) < ask && got >= std::max<std::size_t>(rest, 3))
            break;
        if (got < want && _is_cancelled && _is_cancelled()) {
            _failure = LOAD_CANCELLED_MESSAGE;   // a slow source: also checked between reads
            return false;
        }
    }
    if (!_text.feed(_buf.data() + _len, got, _base + _len) || (_eof && !_text.finish())) {
        _failure = READ_PREFIX + not_text_message();
        return false;
    }
    _len += got;
    std::memset(_buf.data() + _len, 0, PAD);
    if (!_started && (_len >= 3 || _eof)) {
        _started = true;
        if (_len >= 3 && std::memcmp(_buf.data(), "\xEF\xBB\xBF", 3) == 0)
            _pos = 3;
    }
    return true;
}

void TableLoader::read_header(const char* record, const char* end)
{
    static const QSet<QString> ALIASES = [] {
        QSet<QString> all;
        for (const auto* table : {&LAT_ALIASES, &LON_ALIASES})
            for (const QString& a : *table)
                all.insert(a);
        for (const auto& entry : OPTIONAL_ALIASES)
            for (const QString& a : entry.second)
                all.insert(a);
        return all;
    }();
    // Only the first column of a given text can supply a key: a repeat is renamed with a
    // ".N" suffix, and no alias contains a full stop.
    std::size_t count = 0;
    const char* open = nullptr;
    const char* p = record;
    scan_record(p, end, true, _sep, count, open, [&](std::size_t index, const Span& s) {
        text_of(s, _scratch);
        _header_fields.push_back(_scratch);
        // No alias holds anything but ASCII: a header text that is not UTF-8 names no column.
        const QString text = QString::fromUtf8(_scratch.data(), qsizetype(_scratch.size()));
        if (ALIASES.contains(_normalize_column_name(text)) && !_candidate_texts.contains(text)) {
            _candidate_texts.insert(text);
            _candidates.emplace_back(text, index);
        }
    });
    _header_width = count;
}

// A heading line inside the data (files joined, a logger that restarted): the header line
// again, or a WiGLE pre-header.
bool TableLoader::is_repeated_heading(const char* record, const char* end, std::size_t count)
{
    const char c = *record;
    if (count != _header_fields.size() && c != 'W' && c != 'w' && c != '[' && c != '"')
        return false;
    bool same = count == _header_fields.size();
    bool preheader = false;
    std::size_t n = 0;
    const char* open = nullptr;
    scan_record(record, end, true, _sep, n, open, [&](std::size_t index, const Span& s) {
        text_of(s, _scratch);
        if (index == 0)
            preheader = is_preheader(_scratch);
        same = same && index < _header_fields.size() && _scratch == _header_fields[index];
    });
    return preheader || same;
}

// A field whose bytes are not UTF-8 (`text`, unquoted) is read as Windows-1252, into _decoded.
bool TableLoader::read_as_windows1252(const Span& s, const char* text, std::size_t n)
{
    const std::uint64_t at = offset_of(s.begin);
    if (!_text.has_invalid() || !_text.invalid_in(at, at + s.size) || is_utf8(text, n))
        return false;
    _decoded.clear();
    append_windows1252_as_utf8(_decoded, text, n);
    if (_windows1252.count++ == 0)
        _windows1252.first_line = _line + count_line_ends(_record, s.begin);
    return true;
}

bool TableLoader::set_up_columns(std::size_t first_width)
{
    QStringList names;
    for (const auto& c : _candidates)
        names << c.first;
    const auto map = detect_columns(names);
    if (!map) {
        _late_failure = NO_LAT_LON_MESSAGE;
        _phase = Phase::check_only;
        return false;
    }
    _map = *map;
    // A first data line wider than the header: its leading fields belong to no column.
    const std::size_t shift = first_width > _header_width ? first_width - _header_width : 0;
    _width = std::max(first_width, _header_width);
    for (const auto& [key, header] : _map.entries()) {
        ColumnBuilder b;
        b.column.key = key;
        b.numeric = is_numeric_key(key);
        b.column.kind = b.numeric ? NumberKind::integer : NumberKind::text;
        b.column.own_text = !b.numeric;
        for (const auto& c : _candidates) {
            if (c.first == header) {
                b.field = shift + c.second;
                break;
            }
        }
        _builders.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < _builders.size(); ++i)
        _order.push_back(i);
    std::sort(_order.begin(), _order.end(),
              [&](std::size_t a, std::size_t b) { return _builders[a].field < _builders[b].field; });
    for (std::size_t i : _order)
        _order_fields.push_back(_builders[i].field);
    _phase = Phase::rows;
    return true;
}

Number TableLoader::number_of(const ColumnBuilder& b, std::size_t count)
{
    if (b.field >= count)
        return {};
    if (!b.span.quoted)
        return parse_number(b.span.begin, b.span.begin + b.span.size);
    _scratch.clear();
    append_unquoted(_scratch, b.span);
    return parse_number(_scratch.data(), _scratch.data() + _scratch.size());
}

bool TableLoader::store_text(ColumnBuilder& b, std::size_t count)
{
    TextBytes& text = b.column.text;
    const std::size_t before = text.size();
    bool missing = true;
    if (b.field < count) {
        if (b.span.quoted) {
            append_unquoted(text, b.span);
            const std::size_t n = text.size() - before;
            missing = n == 0 || is_missing_marker(text.data() + before, n);
            if (missing)
                text.truncate(before);
        } else {
            const std::size_t n = b.span.size;
            missing = n == 0 || is_missing_marker(b.span.begin, n);
            if (!missing) {
                // Short fields move as one fixed-size block: the input keeps PAD readable
                // bytes after its end, and the room asked for covers the excess.
                char* w = text.prepare(n + PAD);
                if (n <= 32)
                    std::memcpy(w, b.span.begin, 32);
                else if (n <= PAD)
                    std::memcpy(w, b.span.begin, PAD);
                else
                    std::memcpy(w, b.span.begin, n);
                text.commit(n);
            }
        }
        if (!missing && _text.has_invalid()
            && read_as_windows1252(b.span, text.data() + before, text.size() - before)) {
            text.truncate(before);
            text.append(_decoded);
        }
    }
    if (!b.stored) {
        if (missing) {
            ++b.pending;
            return true;
        }
        b.materialize();
    }
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        _late_failure = QStringLiteral("The file is too large: one of its text columns exceeds 4 GiB.");
        return false;
    }
    b.column.offsets.push_back(std::uint32_t(text.size()));
    b.column.missing.push_back(missing ? 1 : 0);
    return true;
}

bool TableLoader::commit_row(const char* record, const char* end, std::size_t count)
{
    ColumnBuilder& lat = _builders[0];
    ColumnBuilder& lon = _builders[1];
    const Number la = number_of(lat, count);
    // A heading has no latitude; skipped, it does not count for the number kinds.
    if (la.kind == Number::Kind::none && is_repeated_heading(record, end, count))
        return true;
    const Number lo = number_of(lon, count);
    lat.note_kind(la);
    lon.note_kind(lo);
    const bool keep = la.kind != Number::Kind::none && lo.kind != Number::Kind::none
                      && la.d >= -90.0 && la.d <= 90.0 && lo.d >= -180.0 && lo.d <= 180.0;
    if (keep) {
        lat.store_number(la);
        lon.store_number(lo);
    }
    for (std::size_t i = 2; i < _builders.size(); ++i) {
        ColumnBuilder& b = _builders[i];
        if (b.numeric) {
            const Number n = number_of(b, count);
            b.note_kind(n);   // dropped rows count for the number kind too
            if (keep)
                b.store_number(n);
        } else if (keep && !store_text(b, count)) {
            return false;
        }
    }
    if (keep)
        ++_rows_kept;
    return true;
}

void TableLoader::reserve_estimate()
{
    // Size the columns once from the rows seen so far, so they are not regrown (and copied)
    // many times; untouched reserved pages cost no memory.
    _reserved = true;
    const std::uint64_t total = _source.size_hint();
    const std::uint64_t seen = _base + _pos;
    if (total == 0 || seen == 0 || _rows_kept == 0 || total <= seen)
        return;
    const double scale = double(total) / double(seen) * 1.1;
    const auto rows = std::size_t(double(_rows_kept) * scale) + 1024;
    for (auto& b : _builders)
        b.reserve(rows, std::size_t(double(b.column.text.size()) * scale) + 4096);
}

// The header line chooses the separator for the whole file: a comma; else a tab, else a
// semicolon, when the line holds one. A NUL byte in it (or in the WiGLE pre-header) means
// binary data or UTF-16 text; real exports hold NULs only inside their data (Bluetooth names).
// False while the line is incomplete, or with _failure set.
bool TableLoader::choose_separator(const char* line, const char* end)
{
    const char* e = find_separator(line, end, '\n');   // its first CR or LF
    auto has = [&](char c) { return std::find(line, e, c) != e; };
    if (has('\0')) {
        _failure = READ_PREFIX + not_text_message();
        return false;
    }
    if (e == end && !_eof)
        return false;
    _sep = has(',') ? ',' : has('\t') ? '\t' : has(';') ? ';' : ',';
    return true;
}

bool TableLoader::handle_record(const char* record, const char* p, std::size_t count)
{
    switch (_phase) {
    case Phase::first_line: {
        // A WiGLE export opens with a line naming the app ("WigleWifi-1.6,appRelease=...");
        // it is not the header.
        const char* q = record;
        std::size_t n = 0;
        const char* open = nullptr;
        Span first;
        scan_record(q, p, true, _sep, n, open, [&](std::size_t index, const Span& s) {
            if (index == 0)
                first = s;
        });
        text_of(first, _scratch);
        _phase = Phase::header;
        if (is_preheader(_scratch))
            return true;
        read_header(record, p);
        _phase = Phase::first_data;
        return true;
    }
    case Phase::header:
        read_header(record, p);
        _phase = Phase::first_data;
        return true;
    case Phase::first_data:
        if (is_repeated_heading(record, p, count) || !set_up_columns(count))
            return true;
        {
            // Scan again, now knowing which fields to take.
            const char* q = record;
            std::size_t n = 0;
            const char* open = nullptr;
            std::size_t next = 0;
            scan_record(q, p, true, _sep, n, open, [&](std::size_t index, const Span& s) {
                if (next < _order_fields.size() && index == _order_fields[next])
                    _builders[_order[next++]].span = s;
            });
        }
        return commit_row(record, p, count);
    case Phase::rows:
        if (count > _width)
            return true;   // wider than the rows: skipped without a message
        return commit_row(record, p, count);
    case Phase::check_only:
        return true;
    }
    return true;
}

bool TableLoader::process_available()
{
    const char* const end = _buf.data() + _len;
    for (;;) {
        const char* p = _buf.data() + _pos;
        // Blank lines (nothing but blanks and tabs) are skipped wherever they stand.
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t'))
            ++q;
        if (q == end || (*q == '\r' && q + 1 == end && !_eof)) {
            if (_eof)
                _pos = _len;
            return true;
        }
        if (*q == '\n' || *q == '\r') {
            ++q;
            if (q[-1] == '\r' && q < end && *q == '\n')
                ++q;
            _pos = std::size_t(q - _buf.data());
            ++_line;
            continue;
        }
        if ((_phase == Phase::first_line || _phase == Phase::header) && !choose_separator(p, end))
            return _failure.isEmpty();
        const char* record = p;
        std::size_t count = 0;
        const char* open = nullptr;
        bool quoted = false;
        Scan r;
        if (_phase == Phase::rows) {
            std::size_t next = 0;
            r = scan_record(p, end, _eof, _sep, count, open, [&](std::size_t index, const Span& s) {
                quoted |= s.quoted;
                if (next < _order_fields.size() && index == _order_fields[next])
                    _builders[_order[next++]].span = s;
            });
        } else {
            r = scan_record(p, end, _eof, _sep, count, open,
                            [&](std::size_t, const Span& s) { quoted |= s.quoted; });
        }
        if (r == Scan::more)
            return true;
        if (r == Scan::open_quote) {
            _failure = READ_PREFIX
                       + QStringLiteral("a quoted field opened at byte %1 is not closed at the end of the file")
                             .arg(offset_of(open));
            return false;
        }
        _record = record;
        if (!handle_record(record, p, count))
            return false;
        _line += quoted ? count_line_ends(record, p) : 1;   // only quoted fields hold line ends
        if (_text.has_invalid())
            _text.drop_before(offset_of(p));
        _pos = std::size_t(p - _buf.data());
    }
}

LoadResult TableLoader::run()
{
    for (;;) {
        if (!fill())
            break;
        if (!process_available())
            break;
        if (_eof && _pos == _len)
            break;
        if (!_reserved && _phase == Phase::rows && _base + _pos >= (1u << 20))
            reserve_estimate();
    }
    LoadResult result;
    if (!_failure.isEmpty()) {
        result.error = _failure;
        return result;
    }
    if (_phase == Phase::first_line || _phase == Phase::header) {
        result.error = READ_PREFIX
                       + (_phase == Phase::first_line
                              ? QStringLiteral("the file holds no data (it is empty or has only blank lines)")
                              : QStringLiteral("the file holds no header line after its first line"));
        return result;
    }
    if (_phase == Phase::first_data) {
        result.error = CSV_EMPTY_MESSAGE;
        return result;
    }
    if (!_late_failure.isEmpty()) {
        result.error = _late_failure;
        return result;
    }
    if (_rows_kept == 0) {
        result.error = NO_VALID_ROWS_MESSAGE;
        return result;
    }
    auto table = std::make_shared<DeviceTable>();
    auto& columns = table->mutable_columns();
    columns.reserve(_builders.size());
    for (auto& b : _builders) {
        if (b.numeric)
            b.column.kind = b.all_integer ? NumberKind::integer : NumberKind::floating;
        b.column.all_missing = !b.stored;
        columns.push_back(std::move(b.column));
    }
    table->finish_build(_rows_kept);
    result.table = std::move(table);
    result.column_map = _map;
    result.windows1252 = _windows1252;
    return result;
}

LoadResult load_from(ByteSource& source, const std::function<bool()>& is_cancelled)
{
    try {
        TableLoader loader(source, is_cancelled);
        return loader.run();
    } catch (const std::bad_alloc&) {
        LoadResult r;
        r.error = QStringLiteral("Not enough memory to load this file.");
        return r;
    }
}

}  // namespace

LoadResult load_wigle_csv(const QString& path, const std::function<bool()>& is_cancelled, FileKinds kinds)
{
    if (is_sqlite_file(path))   // known by its content, whatever its name
        return is_kismet_log(path) ? load_kismet_db(path, is_cancelled) : load_wigle_db(path, is_cancelled);
    QString error;
    const std::unique_ptr<ByteSource> source = open_file_source(path, kinds, &is_cancelled, &error);
    if (!source) {
        LoadResult r;
        r.error = READ_PREFIX + error;
        return r;
    }
    return load_from(*source, is_cancelled);
}

LoadResult load_wigle_csv(const QString& path, const std::atomic<bool>* cancel)
{
    std::function<bool()> is_cancelled;
    if (cancel)
        is_cancelled = [cancel] { return cancel->load(std::memory_order_relaxed); };
    return load_wigle_csv(path, is_cancelled);
}

LoadResult load_csv_stream(int fd, const std::function<bool()>& is_cancelled)
{
    return load_from(*descriptor_source(fd, &is_cancelled), is_cancelled);
}

LoadResult load_csv_bytes(std::string_view bytes, std::size_t block)
{
    return load_from(*memory_source(bytes, block), {});
}

// ------------------------------------------------------------------ LoaderThread

Q_LOGGING_CATEGORY(lcLoader, "skevlin.csv_loader")

LoaderThread::LoaderThread(const QString& path) : _path(path)
{
    qRegisterMetaType<skevlin::DeviceTablePtr>("skevlin::DeviceTablePtr");
    qRegisterMetaType<skevlin::ColumnMap>("skevlin::ColumnMap");
}

void LoaderThread::run()
{
    LoadResult result;
    try {
        result = load_wigle_csv(_path, std::function<bool()>([this] { return isInterruptionRequested(); }));
    } catch (const std::exception& e) {
        result = {};
        result.error = QStringLiteral("Unexpected error while loading: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        result = {};
        result.error = QStringLiteral("Unexpected error while loading.");
    }
    if (result.ok()) {
        _windows1252 = result.windows1252;
        _without_position = result.without_position;
        if (_windows1252.count > 0)
            qCInfo(lcLoader).noquote()
                << QStringLiteral("%1: %2 cells not in UTF-8 read as Windows-1252, the first on line %3")
                       .arg(_path)
                       .arg(_windows1252.count)
                       .arg(_windows1252.first_line);
        const int n = int(std::min<std::size_t>(result.table->row_count(), std::numeric_limits<int>::max()));
        emit progress(n, n);
        emit loadFinished(std::move(result.table), std::move(result.column_map));
    } else {
        emit error(result.error);
    }
}

}  // namespace skevlin
