#include "skevlin/table_loader.h"

#include "skevlin/background_work.h"
#include "skevlin/cell_parser.h"
#include "skevlin/column_aliases.h"
#include "skevlin/csv_rows.h"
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

class TableLoader {
public:
    TableLoader(ByteSource& source, const std::function<bool()>& is_cancelled, const ReadProgress& on_progress,
                const ParallelParse& parallel)
        : _source(source), _is_cancelled(is_cancelled), _on_progress(on_progress),
          _parts_wanted(parallel.parts ? parallel.parts : core_count()),
          _part_bytes(std::max<std::size_t>(parallel.part_bytes, 1))
    {
        _layout.text = &_text;
        _rows.layout = &_layout;
    }

    LoadResult run();

private:
    enum class Phase { first_line, header, first_data, rows, check_only };

    bool fill(std::size_t block);
    std::size_t extend_mapped(std::size_t block);
    bool check_text(const char* p, std::size_t n, std::uint64_t at);
    bool check_new_bytes(std::size_t got);
    void plan_check_ahead();
    void check_ahead(std::size_t half);
    int take_lent_block(std::size_t* got);
    bool read_block(std::size_t block, std::size_t* got);
    bool process_available();
    bool process_in_parts();
    bool read_parts();
    bool read_rows();
    bool choose_separator(const char* line, const char* end);
    bool handle_record(const char* record, const char* p, std::size_t count);
    void read_header(const char* record, const char* end);
    bool set_up_columns(std::size_t first_width);
    void reserve_estimate();
    LoadResult fail_read(const QString& what)
    {
        LoadResult r;
        r.error = READ_PREFIX + what;
        return r;
    }
    // Bytes read for one round of reading rows.
    std::size_t round_bytes() const
    {
        const bool in_parts = _phase == Phase::rows && _parts_wanted > 1;
        return in_parts ? _parts_wanted * _part_bytes : std::size_t(1) << 20;
    }
    std::uint64_t offset_of(const char* p) const { return _base + std::uint64_t(p - _buf.data()); }

    // Input bytes; growing keeps the content but never clears the new room. A mapped input is
    // the buffer itself, all of it, and is never written.
    class Buffer {
    public:
        char* data() { return _outside ? _outside : _data.get(); }
        const char* data() const { return _outside ? _outside : _data.get(); }
        std::size_t size() const { return _size; }
        void adopt(char* outside, std::size_t size)
        {
            _outside = outside;
            _size = size;
        }
        void grow(std::size_t size, std::size_t keep)
        {
            std::unique_ptr<char[]> bigger(new char[size]);
            if (keep)
                std::memcpy(bigger.get(), _data.get(), keep);
            _data = std::move(bigger);
            _size = size;
        }
        std::unique_ptr<char[]> exchange(std::unique_ptr<char[]> data, std::size_t size, std::size_t* old_size)
        {
            *old_size = std::exchange(_size, size);
            return std::exchange(_data, std::move(data));
        }

    private:
        std::unique_ptr<char[]> _data;
        char* _outside = nullptr;
        std::size_t _size = 0;
    };

    ByteSource& _source;
    const std::function<bool()>& _is_cancelled;
    const ReadProgress& _on_progress;

    Buffer _buf;
    std::size_t _mapped = 0;  // of mapped input, its size; 0 when it is read
    std::size_t _len = 0;     // bytes of data in _buf
    std::size_t _pos = 0;     // first unparsed byte
    std::uint64_t _base = 0;  // offset in the input of _buf[0]
    bool _eof = false;
    bool _started = false;
    TextCheck _text;
    // Of mapped input, the next round's bytes [from, to) checked while this round's rows are
    // read, in two halves; taken over when they join the data.
    struct CheckAhead {
        std::size_t from = 0, half = 0, to = 0;
        TextCheck first, second;
    };
    std::unique_ptr<CheckAhead> _ahead;
    std::size_t _line = 1;              // where the record being read begins
    QString _failure;         // a failure of the reading step, complete message
    QString _late_failure;    // a later step's message, given once the reading has succeeded

    Phase _phase = Phase::first_line;
    std::size_t _header_width = 0;
    std::vector<std::pair<QString, std::size_t>> _candidates;   // header texts that may match
    QSet<QString> _candidate_texts;
    ColumnMap _map;
    RowLayout _layout;
    RowSink _rows;                 // the table's rows so far
    std::vector<RowSink> _parts;   // rows of the stretches being read side by side
    const std::size_t _parts_wanted;
    const std::size_t _part_bytes;
    bool _reserved = false;
    std::string _scratch;
};

// Once the rows are being read, a source that decompresses ahead lends its blocks: the
// unfinished record moves in front of the next block instead of the block behind it.
// 1 when taken (*got bytes), 0 when the bytes are to be read, -1 with _failure set.
int TableLoader::take_lent_block(std::size_t* got)
{
    static_assert(ByteSource::LentBlock::TAIL >= PAD);
    const std::size_t rest = _len - _pos;
    constexpr std::size_t HEAD = ByteSource::LentBlock::HEAD;
    if (_phase != Phase::rows || !_started || rest > HEAD || _base + _pos < HEAD)
        return 0;
    ByteSource::LentBlock block;
    const int r = _source.lend(block);
    if (r < 0) {
        const bool cancelled = _is_cancelled && _is_cancelled();
        _failure = cancelled ? LOAD_CANCELLED_MESSAGE : READ_PREFIX + _source.error();
        return -1;
    }
    if (r == 0)
        return 0;
    _eof = block.end;
    *got = block.size;
    if (!block.bytes) {   // the end of input, nothing more
        *got = 0;
        return 1;
    }
    char* const data = block.bytes.get() + HEAD;
    std::memcpy(data - rest, _buf.data() + _pos, rest);
    _base += _pos;
    _base -= HEAD - rest;
    std::size_t old_size = 0;
    std::unique_ptr<char[]> old = _buf.exchange(std::move(block.bytes), block.capacity, &old_size);
    _source.give_back(std::move(old), old_size);
    _pos = HEAD - rest;
    _len = HEAD;
    return 1;
}

// Reads the next block behind the unfinished record.
bool TableLoader::read_block(std::size_t block, std::size_t* got_out)
{
    const std::size_t rest = _len - _pos;
    if (_pos > 0) {
        std::memmove(_buf.data(), _buf.data() + _pos, rest);
        _base += _pos;
        _len = rest;
        _pos = 0;
    }
    // An unfinished record is scanned again after each read: growing the read with it keeps
    // the work linear for records of any length.
    std::size_t want = std::max(block, rest);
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
    // Read a megabyte at a time, so that progress reports come as often for large reads.
    std::size_t& got = *got_out;
    while (got < want) {
        const std::size_t ask = std::min<std::size_t>(want - got, std::size_t(1) << 20);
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
        if (_on_progress && got < want) {
            const ByteSource::Consumed read = _source.consumed();
            _on_progress(read.bytes, read.total);
        }
        if (std::size_t(n) < ask && got >= std::max<std::size_t>(rest, 3))
            break;
        if (got < want && _is_cancelled && _is_cancelled()) {
            _failure = LOAD_CANCELLED_MESSAGE;   // a slow source: also checked between reads
            return false;
        }
    }
    return true;
}

// The UTF-8 check of a round's bytes, on both cores once the rows are read in parts: it is the
// one step of a round that runs alone.
bool TableLoader::check_text(const char* p, std::size_t n, std::uint64_t at)
{
    // Small reads are not worth a second core; the stretch size lowers the bound so that the
    // tests' tiny stretches take this path too.
    const std::size_t least = std::max<std::size_t>(2, std::min<std::size_t>(_part_bytes, std::size_t(1) << 16));
    if (_phase != Phase::rows || _parts_wanted < 2 || n < least)
        return _text.feed(p, n, at);
    // The second half begins after an ASCII byte, which ends whatever character came before.
    std::size_t half = n / 2;
    while (half < n && static_cast<unsigned char>(p[half - 1]) >= 0x80)
        ++half;
    if (half == n)
        return _text.feed(p, n, at);
    TextCheck later;
    bool ok = true;
    run_in_parts(2, [&](std::size_t k) {
        if (k == 0)
            ok = _text.feed(p, half, at);
        else
            later.feed(p + half, n - half, at + half);
    });
    return ok && _text.absorb(later);
}

// The bytes of mapped input that the next round adds (at least a round's worth, unless the
// input ends) are checked while this round's rows are read: the check then needs no step of
// its own. Each half begins after an ASCII byte, where no character is cut.
void TableLoader::plan_check_ahead()
{
    _ahead.reset();
    const std::size_t least = std::max<std::size_t>(2, std::min<std::size_t>(_part_bytes, std::size_t(1) << 16));
    const std::size_t to = std::min(_len + round_bytes(), _mapped);
    const char* p = _buf.data();
    auto after_ascii = [&](std::size_t at) {
        while (at < to && at > 0 && static_cast<unsigned char>(p[at - 1]) >= 0x80)
            ++at;
        return at;
    };
    const std::size_t from = after_ascii(_len);
    if (!_mapped || _parts_wanted < 2 || to < from + least)
        return;
    _ahead = std::make_unique<CheckAhead>();
    _ahead->from = from;
    _ahead->half = after_ascii(from + (to - from) / 2);
    _ahead->to = to;
}

void TableLoader::check_ahead(std::size_t half)
{
    CheckAhead& a = *_ahead;
    const std::size_t from = half == 0 ? a.from : a.half;
    const std::size_t to = half == 0 ? a.half : a.to;
    (half == 0 ? a.first : a.second).feed(_buf.data() + from, to - from, _base + from);
}

// The check of the bytes a round adds, [_len, _len + got): what was checked ahead is taken
// over, the rest checked now.
bool TableLoader::check_new_bytes(std::size_t got)
{
    const char* p = _buf.data();
    std::size_t from = _len;
    const std::size_t to = _len + got;
    const std::unique_ptr<CheckAhead> ahead = std::move(_ahead);
    if (ahead && ahead->from >= from && ahead->to <= to) {
        if (!check_text(p + from, ahead->from - from, _base + from) || !_text.absorb(ahead->first)
            || !_text.absorb(ahead->second))
            return false;
        from = ahead->to;
    }
    return check_text(p + from, to - from, _base + from);
}

// The next stretch of mapped input joins the data: nothing is read or moved. As with reads, an
// unfinished record grows the stretch, which keeps the work linear for records of any length.
std::size_t TableLoader::extend_mapped(std::size_t block)
{
    const std::size_t got = std::min(std::max(block, _len - _pos), _mapped - _len);
    _source.reading(_pos, _len + got);
    _eof = _len + got == _mapped;
    return got;
}

bool TableLoader::fill(std::size_t block)
{
    if (_is_cancelled && _is_cancelled()) {
        _failure = LOAD_CANCELLED_MESSAGE;
        return false;
    }
    std::size_t got = 0;
    if (_mapped) {
        got = extend_mapped(block);
    } else {
        const int lent = take_lent_block(&got);
        if (lent < 0)
            return false;
        if (lent == 0 && !read_block(block, &got))
            return false;
    }
    if (!check_new_bytes(got) || (_eof && !_text.finish())) {
        _failure = READ_PREFIX + not_text_message();
        return false;
    }
    _len += got;
    if (!_mapped)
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
    scan_record(p, end, true, _layout.sep, count, open, [&](std::size_t index, const Span& s) {
        text_of(s, _scratch);
        _layout.header_fields.push_back(_scratch);
        // No alias holds anything but ASCII: a header text that is not UTF-8 names no column.
        const QString text = QString::fromUtf8(_scratch.data(), qsizetype(_scratch.size()));
        if (ALIASES.contains(_normalize_column_name(text)) && !_candidate_texts.contains(text)) {
            _candidate_texts.insert(text);
            _candidates.emplace_back(text, index);
        }
    });
    _header_width = count;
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
    _layout.width = std::max(first_width, _header_width);
    std::vector<ColumnBuilder>& builders = _rows.builders;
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
        builders.push_back(std::move(b));
    }
    std::vector<std::size_t>& order = _layout.order;
    for (std::size_t i = 0; i < builders.size(); ++i)
        order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return builders[a].field < builders[b].field; });
    for (std::size_t i : order)
        _layout.order_fields.push_back(builders[i].field);
    _phase = Phase::rows;
    _source.prefer_block(round_bytes());
    return true;
}

void TableLoader::reserve_estimate()
{
    // Size the columns once from the rows seen so far, so they are not regrown (and copied)
    // many times; untouched reserved pages cost no memory.
    _reserved = true;
    const std::uint64_t total = _source.size_hint();
    const std::uint64_t seen = _base + _pos;
    if (total == 0 || seen == 0 || _rows.rows_kept == 0 || total <= seen)
        return;
    const double scale = double(total) / double(seen) * 1.1;
    const auto rows = std::size_t(double(_rows.rows_kept) * scale) + 1024;
    for (auto& b : _rows.builders)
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
    _layout.sep = has(',') ? ',' : has('\t') ? '\t' : has(';') ? ';' : ',';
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
        scan_record(q, p, true, _layout.sep, n, open, [&](std::size_t index, const Span& s) {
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
        if (_rows.is_repeated_heading(record, p, count) || !set_up_columns(count))
            return true;
        {
            // Scan again, now knowing which fields to take. The row is read with this scan's
            // own count, so that no field is taken that this scan did not give a place.
            const char* q = record;
            const char* open = nullptr;
            std::size_t next = 0;
            for (ColumnBuilder& b : _rows.builders)
                b.span = Span {record, 0, false};
            count = 0;
            scan_record(q, p, true, _layout.sep, count, open, [&](std::size_t index, const Span& s) {
                if (next < _layout.order_fields.size() && index == _layout.order_fields[next])
                    _rows.builders[_layout.order[next++]].span = s;
            });
        }
        _rows.line = _line;
        _rows.record = record;
        _rows.set_origin(_buf.data(), _base);
        if (_rows.commit_row(record, p, count))
            return true;
        _late_failure = _rows.failure();
        return false;
    case Phase::rows:
    case Phase::check_only:
        return true;
    }
    return true;
}

QString open_quote_message(std::uint64_t at)
{
    return READ_PREFIX + QStringLiteral("a quoted field opened at byte %1 is not closed at the end of the file").arg(at);
}

// Records of the data, once the columns are known.
bool TableLoader::read_rows()
{
    const char* const end = _buf.data() + _len;
    const char* p = _buf.data() + _pos;
    const char* open = nullptr;
    _rows.line = _line;
    _rows.set_origin(_buf.data(), _base);
    const Scan r = _rows.read(p, end, end, _eof, open);
    _line = _rows.line;
    _pos = std::size_t(p - _buf.data());
    if (_text.has_invalid())
        _text.drop_before(offset_of(p));
    if (r == Scan::open_quote) {
        _failure = open_quote_message(offset_of(open));
        return false;
    }
    if (!_rows.failure().isEmpty()) {
        _late_failure = _rows.failure();
        return false;
    }
    return true;
}

// Records before the data: the pre-header, the header and the first data line.
bool TableLoader::process_available()
{
    const char* const end = _buf.data() + _len;
    while (_phase != Phase::rows) {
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
        const Scan r = scan_record(p, end, _eof, _layout.sep, count, open,
                                   [&](std::size_t, const Span& s) { quoted |= s.quoted; });
        if (r == Scan::more)
            return true;
        if (r == Scan::open_quote) {
            _failure = open_quote_message(offset_of(open));
            return false;
        }
        if (!handle_record(record, p, count))
            return false;
        _line += quoted ? count_line_ends(record, p) : 1;   // only quoted fields hold line ends
        if (_text.has_invalid())
            _text.drop_before(offset_of(p));
        _pos = std::size_t(p - _buf.data());
    }
    return true;
}

// The rows read so far are cut into stretches, each read by its own sink on a core of its own.
// A cut is only a guess at a record's start: a stretch counts only when the one before it
// ended exactly at its cut, and what follows a wrong guess is read again in the next round.
bool TableLoader::read_parts()
{
    const char* const begin = _buf.data() + _pos;
    const char* const end = _buf.data() + _len;
    const std::size_t size = _len - _pos;
    const std::size_t n = std::clamp<std::size_t>(size / _part_bytes, 1, _parts_wanted);
    std::vector<const char*> cuts {begin};
    bool odd = false;
    for (std::size_t k = 1; k < n; ++k) {
        const char* from = std::max(begin + size * k / n, cuts.back());
        odd ^= odd_quote_count(cuts.back(), from);
        const char* cut = find_cut(from, end, odd);
        if (cut == end)
            break;
        odd = false;
        cuts.push_back(cut);
    }
    cuts.push_back(end);
    const std::size_t parts = cuts.size() - 1;
    // The first stretch begins where the table's rows end: it is read into them directly.
    if (_parts.size() < parts)
        _parts.resize(parts);
    for (std::size_t k = 1; k < parts; ++k) {
        RowSink& sink = _parts[k];
        if (!sink.layout) {
            sink.layout = &_layout;
            for (const ColumnBuilder& b : _rows.builders)
                sink.builders.push_back(b.set_up_alike());
        }
        sink.restart();
    }
    std::vector<const char*> stops(parts);
    std::vector<char> exhausted(parts + 2, 0);   // ran out of memory
    plan_check_ahead();
    run_in_parts(parts + (_ahead ? 2 : 0), [&](std::size_t k) {
        if (k >= parts) {
            try {
                check_ahead(k - parts);
            } catch (const std::bad_alloc&) {
                exhausted[k] = 1;
            }
            return;
        }
        RowSink& sink = k == 0 ? _rows : _parts[k];
        sink.set_origin(_buf.data(), _base);
        const char* p = cuts[k];
        const char* open = nullptr;
        try {
            sink.read(p, cuts[k + 1], end, false, open);
        } catch (const std::bad_alloc&) {
            exhausted[k] = 1;
        }
        stops[k] = p;
    });
    if (std::find(exhausted.begin(), exhausted.end(), 1) != exhausted.end())
        throw std::bad_alloc();
    if (!_rows.failure().isEmpty()) {
        _late_failure = _rows.failure();
        return false;
    }
    const char* at = stops[0];
    std::vector<const RowSink*> read;
    for (std::size_t k = 1; k < parts && at == cuts[k]; ++k) {
        read.push_back(&_parts[k]);
        at = stops[k];
    }
    if (!read.empty() && !_rows.append(read)) {
        _late_failure = _rows.failure();
        return false;
    }
    _line = _rows.line;
    _pos = std::size_t(at - _buf.data());
    if (_text.has_invalid())
        _text.drop_before(offset_of(at));
    return true;
}

bool TableLoader::process_in_parts()
{
    for (;;) {
        const std::size_t before = _pos;
        _rows.line = _line;
        if (!read_parts())
            return false;
        // At the end of the input, rounds go on while they make headway; the last record
        // (and any quote left open) is the sequential reader's.
        if (!_eof || _pos == before || _len - _pos < _part_bytes)
            break;
    }
    return !_eof || read_rows();
}

LoadResult TableLoader::run()
{
    const ByteSource::Mapping mapping = _source.mapping(PAD);
    if (mapping.bytes) {
        _buf.adopt(mapping.bytes, mapping.size + PAD);
        _mapped = mapping.size;
    }
    for (;;) {
        if (!fill(round_bytes()))
            break;
        if (!process_available())
            break;
        if (_phase == Phase::rows && !(_parts_wanted > 1 ? process_in_parts() : read_rows()))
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
    if (_rows.rows_kept == 0) {
        result.error = NO_VALID_ROWS_MESSAGE;
        return result;
    }
    DeviceTableBuilder table;
    for (auto& b : _rows.builders) {
        if (b.numeric)
            b.column.kind = b.all_integer ? NumberKind::integer : NumberKind::floating;
        b.column.all_missing = !b.stored;
        table.add_column(std::move(b.column));
    }
    result.table = table.finish_shared(_rows.rows_kept);
    result.column_map = _map;
    result.windows1252 = _rows.windows1252;
    return result;
}

}  // namespace

LoadResult load_from(ByteSource& source, const std::function<bool()>& is_cancelled, const ReadProgress& on_progress,
                     const ParallelParse& parallel)
{
    try {
        TableLoader loader(source, is_cancelled, on_progress, parallel);
        return loader.run();
    } catch (const std::bad_alloc&) {
        LoadResult r;
        r.error = QStringLiteral("Not enough memory to load this file.");
        return r;
    }
}

}  // namespace skevlin
