#include "skevlin/text_decoding.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skevlin {

namespace {

// From index i on, the index of the first byte that breaks UTF-8, or n when there is none so
// far. The state carries a character cut by the end of the bytes over to the next call; the
// lead byte of each character begun is remembered by its input offset (at + index).
std::size_t scan_utf8(TextCheck::Utf8State& s, const unsigned char* p, std::size_t n, std::size_t i,
                      std::uint64_t at)
{
    while (i < n) {
        if (s.need == 0) {
#if defined(__SSE2__)
            auto high = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
            // Sixty-four ASCII bytes a step: most text in a survey is.
            while (i + 64 <= n
                   && _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(high(i), high(i + 16)),
                                                     _mm_or_si128(high(i + 32), high(i + 48)))) == 0)
                i += 64;
            while (i + 16 <= n
                   && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0)
                i += 16;
#endif
            while (i + 8 <= n) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                if (w & 0x8080808080808080ull)
                    break;
                i += 8;
            }
            if (i >= n)
                break;
            const unsigned char c = p[i];
            if (c < 0x80) {
                ++i;
                continue;
            }
            s.lo = 0x80;
            s.hi = 0xBF;
            if (c < 0xC2)
                return i;
            if (c < 0xE0) {
                s.need = 1;
            } else if (c < 0xF0) {
                s.need = 2;
                if (c == 0xE0)
                    s.lo = 0xA0;
                else if (c == 0xED)
                    s.hi = 0x9F;
            } else if (c < 0xF5) {
                s.need = 3;
                if (c == 0xF0)
                    s.lo = 0x90;
                else if (c == 0xF4)
                    s.hi = 0x8F;
            } else {
                return i;
            }
            s.lead_at = at + i;
            ++i;
        } else {
            const unsigned char c = p[i];
            if (c < s.lo || c > s.hi)
                return i;
            s.lo = 0x80;
            s.hi = 0xBF;
            --s.need;
            ++i;
        }
    }
    return n;
}

// Windows-1252 at 0x80-0x9F; its unassigned bytes stay the C1 controls of the same number.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

bool is_utf8(const char* p, std::size_t n)
{
    TextCheck::Utf8State s;
    return scan_utf8(s, reinterpret_cast<const unsigned char*>(p), n, 0, 0) == n && s.need == 0;
}

void append_windows1252_as_utf8(std::string& out, const char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        const char16_t c = b >= 0x80 && b < 0xA0 ? CP1252_HIGH[b - 0x80] : char16_t(b);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
}

bool TextCheck::feed(const char* p, std::size_t n, std::uint64_t at)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    std::size_t i = 0;
    while ((i = scan_utf8(_state, u, n, i, at)) < n) {
        if (_state.need == 0) {   // a byte that cannot begin a character
            if (!note_invalid(at + i))
                return false;
            ++i;
        } else {                  // a character cut short: the byte at i is read afresh
            if (!note_invalid(_state.lead_at))
                return false;
            _state.need = 0;
        }
    }
    return true;
}

bool TextCheck::finish()
{
    if (_state.need == 0)
        return true;
    _state.need = 0;
    return note_invalid(_state.lead_at);
}

bool TextCheck::absorb(const TextCheck& later)
{
    // The verdict at each sequence noted depends on the count before it: they are noted again.
    for (const std::uint64_t offset : later._invalid) {
        if (!note_invalid(offset))
            return false;
    }
    _state = later._state;
    return true;
}

bool TextCheck::note_invalid(std::uint64_t offset)
{
    _invalid.push_back(offset);
    ++_invalid_count;
    return !(_invalid_count > 256 && _invalid_count * 4 > offset + 1);
}

bool TextCheck::invalid_in(std::uint64_t begin, std::uint64_t end) const
{
    const auto it = std::lower_bound(_invalid.begin(), _invalid.end(), begin);
    return it != _invalid.end() && *it < end;
}

void TextCheck::drop_before(std::uint64_t offset)
{
    while (!_invalid.empty() && _invalid.front() < offset)
        _invalid.pop_front();
}

}  // namespace skevlin
