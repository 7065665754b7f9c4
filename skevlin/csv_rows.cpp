/*
 * Turns scanned CSV records into typed columns, with each sink filling its own builders from one
 * stretch of input. The read loop scans a record, leaves each field's span in the builder that
 * wants it and commits the row, which parses both coordinates first and stores cells only when
 * they are in range. A column starts as integer and becomes floating for good at the first cell
 * that is missing or not an integer, and it gets storage only at its first value. Sinks of later
 * stretches are then joined in input order, column by column, with text offsets and line numbers
 * shifted to follow what came before.
 */
#include "skevlin/csv_rows.h"

#include "skevlin/background_work.h"
#include "skevlin/cell_parser.h"

#include <algorithm>
#include <new>

#include <cstring>
#include <limits>

#include <sys/mman.h>
#include <unistd.h>

namespace skevlin::csv {

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// Shared by the per-cell check and the join, since both write 32-bit offsets into a column's text.
QString too_large_message()
{
    return QStringLiteral("The file is too large: one of its text columns exceeds 4 GiB.");
}

// Makes [from, to) of an array whose capacity ends at `cap_end` resident, from where `done`
// says it already is; whole pages only.
void make_resident(const char* from, const char* to, const char* cap_end, const char*& done)
{
#if defined(MADV_POPULATE_WRITE)
    static const std::uintptr_t PAGE = std::uintptr_t(sysconf(_SC_PAGESIZE));
    // A mark inside this array saves populating the same pages again. One outside it, as after the
    // array moved, is ignored and the work starts at `from`.
    if (done >= from && done <= cap_end)
        from = done;
    to = std::min(to, cap_end);
    // The start rounds up and the end down, so a page only partly in range is left alone. With
    // 4096-byte pages, 5000 to 80000 becomes 8192 to 77824: 17 pages, enough for the call below.
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(from) + PAGE - 1) & ~(PAGE - 1);
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(to) & ~(PAGE - 1);
    // Worth a call only for many pages; on failure the pages fault in one by one as before.
    if (b >= a + 16 * PAGE && madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE) == 0)
        done = reinterpret_cast<const char*>(b);
#else
    (void)from, (void)to, (void)cap_end, (void)done;
#endif
}

template <class V>
void make_resident(const V& v, std::size_t ahead, const char*& done)
{
    using T = typename V::value_type;
    const char* data = reinterpret_cast<const char*>(v.data());
    make_resident(data + v.size() * sizeof(T), data + (v.size() + ahead) * sizeof(T),
                  data + v.capacity() * sizeof(T), done);
}

}  // namespace

// Slot 1 of the marks serves offsets, integers or doubles, whichever the column uses. A mark left
// by integers after a change to doubles is dropped by the range check in make_resident when it
// lies outside the new array.
void ColumnBuilder::populate_ahead(std::size_t rows, std::size_t text_bytes)
{
    if (!stored)
        return;
    make_resident(column.missing, rows, _resident[0]);
    if (!numeric) {
        make_resident(column.offsets, rows, _resident[1]);
        const char* text = column.text.data();
        make_resident(text + column.text.size(), text + column.text.size() + text_bytes,
                      text + column.text.capacity(), _resident[2]);
    } else if (all_integer) {
        make_resident(column.ints, rows, _resident[1]);
    } else {
        make_resident(column.doubles, rows, _resident[1]);
    }
}

// Writes out the missing cells counted so far. Text offsets have one entry more than there are
// cells, cell i running from offset i to offset i + 1, so three pending cells give four zeros.
void ColumnBuilder::materialize()
{
    stored = true;
    column.missing.assign(pending, 1);
    // Pending cells in a number column imply doubles: a missing cell has already cleared
    // all_integer through note_kind or append. With none pending, either number array may come
    // next and both stay empty.
    if (!numeric)
        column.offsets.assign(pending + 1, 0);
    else if (pending > 0)
        column.doubles.assign(pending, NOT_A_NUMBER);
}

// Carries the integer array's reserved room over to the doubles and frees the integers. Values
// beyond 2^53 in magnitude may be rounded here.
void ColumnBuilder::to_doubles()
{
    all_integer = false;
    column.doubles.reserve(column.ints.capacity());
    for (std::int64_t v : column.ints)
        column.doubles.push_back(double(v));
    ColumnVector<std::int64_t>().swap(column.ints);
}

// Has to run before store_number for the same cell, which picks its array by all_integer. The
// change is one-way until restart().
void ColumnBuilder::note_kind(const Number& n)
{
    if (all_integer && n.kind != Number::Kind::integer)
        to_doubles();
}

// Each call adds one cell: to `pending` while no value has come, otherwise to one number array and
// the flags together, so that their lengths stay equal. A missing cell is NaN with its flag set.
void ColumnBuilder::store_number(const Number& n)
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
        column.doubles.push_back(present ? n.d : NOT_A_NUMBER);
    column.missing.push_back(present ? 0 : 1);
}

// Has no effect before the first value, so a column that is still all missing takes no room; call
// it again once the column is stored.
void ColumnBuilder::reserve(std::size_t rows, std::size_t text_bytes)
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

// Leaves even the offsets empty: their leading zero comes back with materialize(). The kind
// returns to integer, as the next stretch has to find out for itself.
void ColumnBuilder::restart()
{
    column.ints.clear();
    column.doubles.clear();
    column.offsets.clear();
    column.missing.clear();
    column.text.clear();
    all_integer = true;
    stored = false;
    pending = 0;
}

// The span, flags and counts keep their defaults, so the new builder starts as integer with
// nothing stored, whatever this one has become.
ColumnBuilder ColumnBuilder::set_up_alike() const
{
    ColumnBuilder b;
    b.column.key = column.key;
    b.column.kind = column.kind;
    b.column.own_text = column.own_text;
    b.numeric = numeric;
    b.field = field;
    return b;
}

// A missing cell makes a number column floating, so an integer column has every cell present:
// the kinds join without looking at the flags.
bool ColumnBuilder::append(const ColumnBuilder& later)
{
    // Comes before the branches below, because missing cells from `later` go straight into the
    // doubles.
    if (numeric && all_integer && !later.all_integer)
        to_doubles();
    if (!later.stored) {
        if (!stored) {
            pending += later.pending;
            return true;
        }
        column.missing.insert(column.missing.end(), later.pending, 1);
        // A missing cell ends where the text ends already: with 12 bytes of text, each of these
        // cells gets offset 12 and length zero.
        if (!numeric)
            column.offsets.insert(column.offsets.end(), later.pending, std::uint32_t(column.text.size()));
        else
            column.doubles.insert(column.doubles.end(), later.pending, NOT_A_NUMBER);
        return true;
    }
    if (!stored)
        materialize();
    const auto& m = later.column.missing;
    column.missing.insert(column.missing.end(), m.begin(), m.end());
    if (!numeric) {
        // Offsets of `later` count from its own text. With 10 bytes here, its 0, 3, 7 add 13 and
        // 17; its leading zero is left out, as the last offset here already says 10.
        const std::size_t base = column.text.size();
        column.text.append(later.column.text.data(), later.column.text.size());
        if (column.text.size() > std::numeric_limits<std::uint32_t>::max())
            return false;
        const auto& o = later.column.offsets;
        const std::size_t at = column.offsets.size();
        column.offsets.resize(at + o.size() - 1);
        std::uint32_t* w = column.offsets.data() + at;
        for (std::size_t i = 1; i < o.size(); ++i)
            w[i - 1] = std::uint32_t(base + o[i]);
    } else if (all_integer) {
        column.ints.insert(column.ints.end(), later.column.ints.begin(), later.column.ints.end());
    } else if (later.all_integer) {
        for (std::int64_t v : later.column.ints)
            column.doubles.push_back(double(v));
    } else {
        const auto& d = later.column.doubles;
        column.doubles.insert(column.doubles.end(), d.begin(), d.end());
    }
    return true;
}

// On a scan that needs more input, or on a failed row, p goes back to the start of that record, so
// nothing of it is half consumed. A failed row still returns done, and failure() tells the two
// apart.
Scan RowSink::read(const char*& p_io, const char* stop, const char* end, bool eof, const char*& open)
{
    const RowLayout& l = *layout;
    const char* p = p_io;
    Scan result = Scan::done;
    // Where each field goes: its column's span, or a span nobody reads (also for fields past
    // the width, whose records are skipped).
    Span unused;
    _targets.assign(l.width + 1, &unused);
    for (std::size_t i : l.order) {
        if (_targets[builders[i].field] == &unused)
            _targets[builders[i].field] = &builders[i].span;
    }
    Span* const* const targets = _targets.data();
    FieldEnds ends(l.sep);
    while (p < stop) {
        // Blank lines (nothing but blanks and tabs) are skipped wherever they stand.
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t'))
            ++q;
        // Blanks up to the end may be the start of a record, and a final CR may be half of a CR
        // LF, so p stays at the line start until more input settles it. Taking the CR now would
        // count that line twice.
        if (q == end || (*q == '\r' && q + 1 == end && !eof)) {
            if (eof)
                p = end;
            else
                result = Scan::more;
            break;
        }
        if (*q == '\n' || *q == '\r') {
            ++q;
            if (q[-1] == '\r' && q < end && *q == '\n')
                ++q;
            p = q;
            ++line;
            continue;
        }
        const char* at = p;
        std::size_t count = 0;
        bool quoted = false;
        // Spans are set while the record is being scanned, before its field count is known. A
        // short record leaves the spans of an earlier one in the later builders, which is why
        // number_of and store_text compare the field index with `count`.
        const Scan r = scan_record_with(
            [&](const char* from, const char* to) { return ends.next(from, to); }, p, end, eof, l.sep, count, open,
            [&](std::size_t index, const Span& s) {
                quoted |= s.quoted;
                *targets[std::min(index, l.width)] = s;
            });
        if (r != Scan::done) {
            result = r;
            break;
        }
        record = at;
        // A record wider than the rows is skipped without a message.
        if (count <= l.width && !commit_row(at, p, count)) {
            p = at;
            break;
        }
        line += quoted ? count_line_ends(at, p) : 1;   // only quoted fields hold line ends
    }
    p_io = p;
    return result;
}

// Field count and first character turn most unlikely records away before the costlier second scan.
// A quote passes too, since the text behind it is not known yet. The scan is told eof because the
// record is already known to be complete.
bool RowSink::is_repeated_heading(const char* record_at, const char* end, std::size_t count)
{
    const RowLayout& l = *layout;
    const char c = *record_at;
    if (count != l.header_fields.size() && c != 'W' && c != 'w' && c != '[' && c != '"')
        return false;
    bool same = count == l.header_fields.size();
    bool preheader = false;
    std::size_t n = 0;
    const char* open = nullptr;
    scan_record(record_at, end, true, l.sep, n, open, [&](std::size_t index, const Span& s) {
        text_of(s, _scratch);
        if (index == 0)
            preheader = is_preheader(_scratch);
        same = same && index < l.header_fields.size() && _scratch == l.header_fields[index];
    });
    return preheader || same;
}

// A field whose bytes are not UTF-8 (`text`, unquoted) is read as Windows-1252, into _decoded.
bool RowSink::read_as_windows1252(const Span& s, const char* text, std::size_t n)
{
    const TextCheck& check = *layout->text;
    // Position in the whole input: with a base of 1000000 and a field 250 bytes past the origin,
    // 1000250. The tests then run from cheapest to dearest, so the field's own bytes are checked
    // only when its range holds invalid ones.
    const std::uint64_t at = _base + std::uint64_t(s.begin - _origin);
    if (!check.has_invalid() || !check.invalid_in(at, at + s.size) || is_utf8(text, n))
        return false;
    _decoded.clear();
    append_windows1252_as_utf8(_decoded, text, n);
    // Only the first such field needs a line number. `line` is still that of the record's start,
    // so line ends inside earlier quoted fields are added.
    if (windows1252.count++ == 0)
        windows1252.first_line = line + count_line_ends(record, s.begin);
    return true;
}

Number RowSink::number_of(const ColumnBuilder& b, std::size_t count)
{
    if (b.field >= count)
        return {};
    if (!b.span.quoted)
        return parse_number_padded(b.span.begin, b.span.begin + b.span.size);
    _scratch.clear();
    append_unquoted(_scratch, b.span);
    // The length is taken before the zeros are added, so they are readable past the number but not
    // part of it, like the bytes after the input.
    const std::size_t n = _scratch.size();
    _scratch.append(8, '\0');
    return parse_number_padded(_scratch.data(), _scratch.data() + n);
}

// Text goes straight into the column and is cut back to `before` if it proves missing, so a
// missing cell never leaves bytes behind.
bool RowSink::store_text(ColumnBuilder& b, std::size_t count)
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
        if (!missing && layout->text->has_invalid()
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
        // Correct even though this cell's text is already in: the missing cells before it added no
        // bytes, so their offsets are all zero.
        b.materialize();
    }
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        _failure = too_large_message();
        return false;
    }
    b.column.offsets.push_back(std::uint32_t(text.size()));
    b.column.missing.push_back(missing ? 1 : 0);
    return true;
}

// Returns true for skipped rows too; false means only that text outgrew its offsets. Both
// coordinates are judged before anything is stored, so the columns stay equally long.
bool RowSink::commit_row(const char* record_at, const char* end, std::size_t count)
{
    ColumnBuilder& lat = builders[0];
    ColumnBuilder& lon = builders[1];
    const Number la = number_of(lat, count);
    // A heading has no latitude; skipped, it does not count for the number kinds.
    if (la.kind == Number::Kind::none && is_repeated_heading(record_at, end, count))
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
    // Number columns are parsed even for a dropped row: latitude 91 with an empty third column
    // makes that column floating, though no cell is stored.
    for (std::size_t i = 2; i < builders.size(); ++i) {
        ColumnBuilder& b = builders[i];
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
        ++rows_kept;
    return true;
}

// Lines restart at 0, not 1, because append() adds them to the line reached by the sinks before.
// The origin is kept, so set_origin has to follow for a new stretch.
void RowSink::restart()
{
    for (ColumnBuilder& b : builders)
        b.restart();
    rows_kept = 0;
    line = 0;
    windows1252 = {};
    record = nullptr;
    _failure.clear();
}

bool RowSink::append(const std::vector<const RowSink*>& later)
{
    // Columns are independent: each joins its stretches on a core.
    std::vector<char> failed(builders.size(), 0);
    std::size_t rows = 0;
    for (const RowSink* sink : later)
        rows += sink->rows_kept;
    run_in_parts(builders.size(), [&](std::size_t c) {
        try {
            std::size_t text = 0;
            for (const RowSink* sink : later) {
                text += sink->builders[c].column.text.size();
                if (!builders[c].append(sink->builders[c])) {
                    failed[c] = 1;
                    return;
                }
            }
            // The next round writes about as much again, its first stretch straight here, the
            // later ones here when joined: with two readers, twice what the later ones gave.
            // (One and a half times left a quarter of each join's pages to fault in one by one: the
            // kernel's share of the load's samples was 14%, 9% with room for the whole round.)
            builders[c].populate_ahead(rows * 2 + rows / 4, text * 2 + text / 4);
        } catch (const std::bad_alloc&) {
            failed[c] = 2;
        }
    });
    // Allocation failures are noted inside the parts and thrown again here, once all of them have
    // ended.
    if (std::find(failed.begin(), failed.end(), 2) != failed.end())
        throw std::bad_alloc();
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        _failure = too_large_message();
        return false;
    }
    // Input order matters, as `line` has to be the line reached before each sink: at 101, a
    // first_line of 5 becomes 106.
    for (const RowSink* sink : later) {
        if (sink->windows1252.count > 0 && windows1252.count == 0)
            windows1252.first_line = line + sink->windows1252.first_line;
        windows1252.count += sink->windows1252.count;
        rows_kept += sink->rows_kept;
        line += sink->line;
        if (!sink->_failure.isEmpty()) {
            _failure = sink->_failure;
            return false;
        }
    }
    return true;
}

}  // namespace skevlin::csv
