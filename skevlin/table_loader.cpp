#include "skevlin/table_loader.h"

#include "skevlin/cell_parser.h"
#include "skevlin/column_aliases.h"
#include "skevlin/csv_scanner.h"
#include "skevlin/device_table_builder.h"
#include "skevlin/text_decoding.h"

#include <QCoreApplication>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace skevlin {

namespace {

using namespace csv;

const QString& READ_PREFIX = READ_FAILURE_PREFIX;

QString not_text_message()
{
    return QCoreApplication::translate(
        "CsvLoader", "the file does not look like text: NUL bytes in its first line, or too many bytes "
                     "that are not UTF-8 (binary or compressed data, or text in UTF-16?)");
}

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
    TableLoader(ByteSource& source, const std::function<bool()>& is_cancelled, const ReadProgress& on_progress)
        : _source(source), _is_cancelled(is_cancelled), _on_progress(on_progress)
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
    const ReadProgress& _on_progress;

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
    if (_on_progress) {
        const ByteSource::Consumed read = _source.consumed();
        _on_progress(read.bytes, read.total);
    }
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
    DeviceTableBuilder table;
    for (auto& b : _builders) {
        if (b.numeric)
            b.column.kind = b.all_integer ? NumberKind::integer : NumberKind::floating;
        b.column.all_missing = !b.stored;
        table.add_column(std::move(b.column));
    }
    result.table = table.finish_shared(_rows_kept);
    result.column_map = _map;
    result.windows1252 = _windows1252;
    return result;
}

}  // namespace

LoadResult load_from(ByteSource& source, const std::function<bool()>& is_cancelled, const ReadProgress& on_progress)
{
    try {
        TableLoader loader(source, is_cancelled, on_progress);
        return loader.run();
    } catch (const std::bad_alloc&) {
        LoadResult r;
        r.error = QStringLiteral("Not enough memory to load this file.");
        return r;
    }
}


}  // namespace skevlin
