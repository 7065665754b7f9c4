#include "skevlin/text_decoding.h"

#include "skevlin/vector_width.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace skevlin {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define SKEVLIN_AVX2_UTF8 1

// Each byte's faults as a character's second byte are looked up from its high half and the
// previous byte's two halves; a fault is a bit set in all three. Two continuation bytes in a
// row are a fault unless the bytes two or three back began a three- or four-byte character.
namespace fault {
constexpr char TOO_SHORT = 1 << 0;     // a lead byte followed by no continuation byte
constexpr char TOO_LONG = 1 << 1;      // an ASCII byte followed by a continuation byte
constexpr char OVERLONG_3 = 1 << 2;    // E0 80..9F
constexpr char TOO_LARGE = 1 << 3;     // F4 90..BF, F5..FF
constexpr char SURROGATE = 1 << 4;     // ED A0..BF
constexpr char OVERLONG_2 = 1 << 5;    // C0, C1
constexpr char TOO_LARGE_1000 = 1 << 6;   // F5..FF 80..8F
constexpr char OVERLONG_4 = 1 << 6;    // F0 80..8F
constexpr char TWO_CONTS = char(1 << 7);
constexpr char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
}  // namespace fault

__attribute__((target("avx2"))) inline __m256i lookup(__m256i table, __m256i nibbles)
{
    return _mm256_shuffle_epi8(table, nibbles);
}

// The first `n` bytes of `input`'s predecessor stream: the last n of `previous`, then input.
template <int N>
__attribute__((target("avx2"))) inline __m256i earlier(__m256i input, __m256i previous)
{
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

// How many bytes from p (a character's start) are UTF-8 for sure and end where a character
// ends: 32 bytes a step, all ASCII or checked as a whole.
__attribute__((target("avx2"))) std::size_t utf8_prefix_avx2(const unsigned char* p, std::size_t n)
{
    using namespace fault;
    const __m256i high1 = _mm256_setr_epi8(
        TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TWO_CONTS, TWO_CONTS,
        TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
        TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
        TOO_LONG, TOO_LONG, TOO_LONG, TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
        TOO_SHORT | OVERLONG_3 | SURROGATE, TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
    constexpr char LARGE = CARRY | TOO_LARGE | TOO_LARGE_1000;
    const __m256i low1 = _mm256_setr_epi8(
        CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY, CARRY | TOO_LARGE, LARGE,
        LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE | SURROGATE, LARGE, LARGE,
        CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY, CARRY | TOO_LARGE, LARGE,
        LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE | SURROGATE, LARGE, LARGE);
    constexpr char CONT_8 = TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4;
    constexpr char CONT_9 = TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE;
    constexpr char CONT_AB = TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE;
    const __m256i high2 = _mm256_setr_epi8(
        TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, CONT_8, CONT_9,
        CONT_AB, CONT_AB, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
        TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, CONT_8, CONT_9, CONT_AB, CONT_AB, TOO_SHORT, TOO_SHORT,
        TOO_SHORT, TOO_SHORT);
    const __m256i low_half = _mm256_set1_epi8(0x0F);
    // Bytes that leave a character unfinished at the end of 32: a lead in the last three.
    const __m256i unfinished = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));
    __m256i previous = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        if (_mm256_movemask_epi8(input) == 0
            && _mm256_testz_si256(_mm256_subs_epu8(previous, unfinished), _mm256_subs_epu8(previous, unfinished))) {
            previous = input;
            continue;
        }
        const __m256i prev1 = earlier<1>(input, previous);
        const __m256i faults = _mm256_and_si256(
            _mm256_and_si256(lookup(high1, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_half)),
                             lookup(low1, _mm256_and_si256(prev1, low_half))),
            lookup(high2, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_half)));
        const __m256i third = _mm256_subs_epu8(earlier<2>(input, previous), _mm256_set1_epi8(char(0xE0 - 0x80)));
        const __m256i fourth = _mm256_subs_epu8(earlier<3>(input, previous), _mm256_set1_epi8(char(0xF0 - 0x80)));
        const __m256i expected = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
        const __m256i error = _mm256_xor_si256(expected, faults);
        if (!_mm256_testz_si256(error, error))
            break;
        previous = input;
    }
    // A character begun in the last three bytes may be cut short: it is left to the caller.
    if (i >= 1 && p[i - 1] >= 0xC0)
        return i - 1;
    if (i >= 2 && p[i - 2] >= 0xE0)
        return i - 2;
    if (i >= 3 && p[i - 3] >= 0xF0)
        return i - 3;
    return i;
}
#endif

// From index i on, the index of the first byte that breaks UTF-8, or n when there is none so
// far. The state carries a character cut by the end of the bytes over to the next call; the
// lead byte of each character begun is remembered by its input offset (at + index).
std::size_t scan_utf8(TextCheck::Utf8State& s, const unsigned char* p, std::size_t n, std::size_t i,
                      std::uint64_t at)
{
#if defined(SKEVLIN_AVX2_UTF8)
    const bool wide = vector_width() >= VectorWidth::avx2;
#endif
    std::size_t plain_until = i;   // bytes left to the one-at-a-time reading
    while (i < n) {
        if (s.need == 0) {
#if defined(SKEVLIN_AVX2_UTF8)
            // Where the blocks stop short of a fault, the bytes up to it are read one by one,
            // not tried again as blocks after every character.
            if (wide && i >= plain_until) {
                const std::size_t valid = utf8_prefix_avx2(p + i, n - i);
                plain_until = i + valid + 32;
                i += valid;
            }
#endif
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
