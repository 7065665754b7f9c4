// Scanning CSV records in a block of bytes: fields, quotes, separators and line ends.
#pragma once

#include "skevlin/vector_width.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Internal to the CSV loader.
namespace skevlin::csv {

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

inline constexpr std::size_t PAD = 64;   // readable bytes kept after the data for block loads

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

// For each of `blocks` 64-byte blocks from p, a word whose bit i is set when byte i of the
// block is the separator, a CR or an LF.
using BlockEnds = void (*)(const char* p, std::size_t blocks, char sep, std::uint64_t* out);
BlockEnds block_ends();

// find_separator over a record after record: the ends of a batch of blocks are found at once,
// with no search starting from each field's first byte, so finding a field's end waits on
// no load. One instance serves one stretch of bytes that stay in place.
class FieldEnds {
public:
    explicit FieldEnds(char sep) : _sep(sep), _fill(block_ends()) {}

    // As find_separator(p, end, sep); p only moves forward, but may jump. Searching on from
    // the last end found, the common case, only takes the next bit: no step waits on a load.
    const char* next(const char* p, const char* end)
    {
        if (p != _after)
            seek(p, end);
        while (!_rest) {
            _block += 64;
            if (_block >= end)
                return end;
            if (++_index == _blocks)
                refill(_block, end);
            _rest = _masks[_index];
        }
        const char* at = _block + __builtin_ctzll(_rest);
        _rest &= _rest - 1;
        _after = at + 1;
        return at < end ? at : end;
    }

private:
    static constexpr std::size_t BATCH = 32;   // blocks: 2 KiB, a dozen short records

    void seek(const char* p, const char* end)
    {
        if (p >= _base && p < _base + _blocks * 64) {
            const std::size_t off = std::size_t(p - _base);
            _index = off >> 6;
            _block = _base + (off & ~std::size_t(63));
            _rest = _masks[_index] & (~std::uint64_t(0) << (off & 63));
        } else {
            refill(p, end);
            _block = p;
            _rest = _masks[0];
        }
    }

    void refill(const char* p, const char* end)
    {
        // Blocks start before end: their bytes are within the PAD readable after it.
        _blocks = std::clamp<std::size_t>((std::size_t(std::max(end - p, std::ptrdiff_t(0))) + 63) / 64, 1, BATCH);
        _fill(p, _blocks, _sep, _masks);
        _base = p;
        _index = 0;
    }

    const char _sep;
    const BlockEnds _fill;
    const char* _base = nullptr;   // the first block's first byte
    std::size_t _blocks = 0;
    std::size_t _index = 0;        // the block searched
    const char* _block = nullptr;  // its first byte
    std::uint64_t _rest = 0;       // its ends not yet passed
    const char* _after = nullptr;  // just after the last end found
    std::uint64_t _masks[BATCH];
};

// Line ends (LF, CR LF or a lone CR) in [p, end); a CR at end - 1 counts as one.
std::size_t count_line_ends(const char* p, const char* end);

enum class Scan { done, more, open_quote };

// Scans one record (not a blank line) from p; on done, p moves past its line end and count
// holds its number of fields. on_field(index, span) is called for every field, also on a
// record that turns out to need more input.
template <class OnField, class FindEnd>
Scan scan_record_with(FindEnd&& find_end, const char*& p_io, const char* end, bool eof, char sep,
                      std::size_t& count, const char*& open_quote_at, OnField&& on_field)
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
            fe = find_end(q, end);
            field = {p + 1, std::size_t(fe - p - 1), true};
        } else {
            fe = find_end(p, end);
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

// scan_record_with the plain search, for records read one at a time.
template <class OnField>
Scan scan_record(const char*& p_io, const char* end, bool eof, char sep, std::size_t& count,
                 const char*& open_quote_at, OnField&& on_field)
{
    return scan_record_with([sep](const char* p, const char* e) { return find_separator(p, e, sep); }, p_io, end,
                            eof, sep, count, open_quote_at, on_field);
}

// Where to cut the input for another reader, at or after `from`: just after the first line end
// that the quotes counted from a record's start leave outside a quoted field (`odd_quotes`: an
// odd count of them before `from`). Only a guess: a quote inside an unquoted field misleads
// it, so the caller checks that the records before the cut end there. end when there is none.
const char* find_cut(const char* from, const char* end, bool odd_quotes);

// Whether [p, end) holds an odd number of quotes.
bool odd_quote_count(const char* p, const char* end);

// The unquoted text of a field, in out.
void text_of(const Span& s, std::string& out);

// The first field of a WiGLE export's opening line ("WigleWifi-1.6,appRelease=...").
bool is_preheader(std::string_view f);

}  // namespace skevlin::csv
