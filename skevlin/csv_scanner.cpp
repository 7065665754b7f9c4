/*
 * Finds the bytes that shape CSV records: separators, line ends and quotes. block_ends() picks the
 * widest routine the processor allows for marking field ends 64 bytes at a time, and FieldEnds
 * walks the resulting words bit by bit. The quote helpers serve the splitting of input between
 * readers: find_cut carries the parity of quotes from one line end to the next and cuts at the
 * first where it is even.
 */
#include "skevlin/csv_scanner.h"

#include "skevlin/cell_parser.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace skevlin::csv {

namespace {

void block_ends_sse2(const char* p, std::size_t blocks, char sep, std::uint64_t* out)
{
#if defined(__SSE2__)
    const __m128i s = _mm_set1_epi8(sep);
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    auto ends = [&](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, s), _mm_cmpeq_epi8(v, cr)),
                                         _mm_cmpeq_epi8(v, lf));
        return std::uint64_t(unsigned(_mm_movemask_epi8(hit)));
    };
    // Each load gives 16 bits, shifted to its place in the word: a separator at byte 20 is bit 4
    // of the second load and so bit 20 of the result.
    for (std::size_t b = 0; b < blocks; ++b, p += 64)
        out[b] = ends(p) | ends(p + 16) << 16 | ends(p + 32) << 32 | ends(p + 48) << 48;
#else
    for (std::size_t b = 0; b < blocks; ++b, p += 64) {
        std::uint64_t m = 0;
        for (unsigned i = 0; i < 64; ++i)
            m |= std::uint64_t(p[i] == sep || p[i] == '\r' || p[i] == '\n') << i;
        out[b] = m;
    }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
#define SKEVLIN_WIDE_VECTORS 1

// Built for AVX2 whatever the build's own flags, so it may run only where block_ends() has chosen
// it. The lambda is a function of its own and needs the attribute again.
__attribute__((target("avx2"))) void block_ends_avx2(const char* p, std::size_t blocks, char sep, std::uint64_t* out)
{
    const __m256i s = _mm256_set1_epi8(sep);
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i lf = _mm256_set1_epi8('\n');
    auto ends = [&](const char* at) __attribute__((target("avx2"))) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, s), _mm256_cmpeq_epi8(v, cr)),
                                            _mm256_cmpeq_epi8(v, lf));
        // The cast to unsigned matters: a hit in byte 31 makes the int negative, and widening it
        // directly would set the upper 32 bits too.
        return std::uint64_t(unsigned(_mm256_movemask_epi8(hit)));
    };
    for (std::size_t b = 0; b < blocks; ++b, p += 64)
        out[b] = ends(p) | ends(p + 32) << 32;
}

__attribute__((target("avx512f,avx512bw"))) void block_ends_avx512(const char* p, std::size_t blocks, char sep,
                                                                   std::uint64_t* out)
{
    const __m512i s = _mm512_set1_epi8(sep);
    const __m512i cr = _mm512_set1_epi8('\r');
    const __m512i lf = _mm512_set1_epi8('\n');
    for (std::size_t b = 0; b < blocks; ++b, p += 64) {
        const __m512i v = _mm512_loadu_si512(p);
        // These compares give a 64-bit mask directly, so one load covers the block and nothing
        // needs shifting.
        out[b] = _mm512_cmpeq_epi8_mask(v, s) | _mm512_cmpeq_epi8_mask(v, cr) | _mm512_cmpeq_epi8_mask(v, lf);
    }
}
#endif

}  // namespace

// FieldEnds asks once, when constructed, so the choice is not repeated for each batch.
BlockEnds block_ends()
{
    switch (vector_width()) {
#if defined(SKEVLIN_WIDE_VECTORS)
    case VectorWidth::avx512: return block_ends_avx512;
    case VectorWidth::avx2: return block_ends_avx2;
#endif
    default: return block_ends_sse2;
    }
}

// Line ends (LF, CR LF or a lone CR) in [p, end); a CR at end - 1 counts as one.
std::size_t count_line_ends(const char* p, const char* end)
{
    std::size_t n = 0;
    // Passing LF as the separator leaves only CR and LF to find. In "a\r\nb\rc\n" the steps are 2,
    // 1 and 1 bytes, giving three line ends.
    while ((p = find_separator(p, end, '\n')) < end) {
        ++n;
        p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
    }
    return n;
}

bool odd_quote_count(const char* p, const char* end)
{
    // Only the parity matters: the match masks fold together by exclusive or.
    unsigned folded = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    auto quotes = [&](const char* at) {
        return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), quote)));
    };
    // Four blocks a step: this runs alone between rounds, over a whole stretch.
    for (; end - p >= 64; p += 64)
        folded ^= quotes(p) ^ quotes(p + 16) ^ quotes(p + 32) ^ quotes(p + 48);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        folded ^= unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    }
#endif
    for (; p < end; ++p)
        folded ^= *p == '"';
    return __builtin_parity(folded) != 0;
}

const char* find_cut(const char* from, const char* end, bool odd_quotes)
{
    const char* p = from;
    for (;;) {
        const char* e = find_separator(p, end, '\n');   // a CR or LF
        if (e == end)
            return end;
        // Only the bytes since the last line end are counted, so each is read once. For `x`, LF,
        // `y",1`, LF with odd_quotes set, the first LF is inside quotes; the quote then makes the
        // count even and the cut follows the second LF.
        odd_quotes ^= odd_quote_count(p, e);
        p = e + 1;
        // Keeps a CR LF whole, or the next reader would begin with a stray LF and count a blank
        // line.
        if (*e == '\r' && p < end && *p == '\n')
            ++p;
        if (!odd_quotes)
            return p;
    }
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
    // The length test comes first because the comparison is given as many bytes as the prefix has.
    auto starts = [&](std::string_view prefix) {
        return f.size() >= prefix.size() && equals_lower(f.data(), prefix.size(), prefix);
    };
    return starts("wiglewifi-") || starts("[wiglewifi-");
}

}  // namespace skevlin::csv
