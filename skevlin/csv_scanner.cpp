#include "skevlin/csv_scanner.h"

#include "skevlin/cell_parser.h"

namespace skevlin::csv {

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
        odd_quotes ^= odd_quote_count(p, e);
        p = e + 1;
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
    auto starts = [&](std::string_view prefix) {
        return f.size() >= prefix.size() && equals_lower(f.data(), prefix.size(), prefix);
    };
    return starts("wiglewifi-") || starts("[wiglewifi-");
}

}  // namespace skevlin::csv
