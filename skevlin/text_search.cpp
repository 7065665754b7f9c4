#include "skevlin/text_search.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skevlin {

namespace {

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Both letter cases of an ASCII letter meet here; other bytes may too, so what passes this
// test is a candidate to be compared, never a match.
char folded(char c)
{
    return char(c | 0x20);
}

// Of all characters past ASCII only two lower-case to anything with ASCII in it: U+0130 to "i"
// and a combining dot, and the Kelvin sign U+212A to "k" (UTF-8 C4 B0 and E2 84 AA). For an
// ASCII needle only cells with those lead bytes can hold it where their bytes do not.
bool lowers_to_ascii(unsigned char a, unsigned char b)
{
    return (a == 0xC4 && b == 0xB0) || (a == 0xE2 && b == 0x84);
}

}  // namespace

// A text column's cells as its offsets lay them out: cell r is bytes[offsets[r], offsets[r+1]).
struct TextSearch::Cells {
    const char* bytes = nullptr;
    const std::uint32_t* offsets = nullptr;
    const std::uint8_t* missing = nullptr;

    std::string_view cell(std::size_t row) const
    {
        return {bytes + offsets[row], std::size_t(offsets[row + 1] - offsets[row])};
    }
};

TextSearch::TextSearch(const QString& text)
    : _needle(text.trimmed().toLower()), _utf8(_needle.toStdString()), _ascii(is_ascii(_utf8))
{
}

bool TextSearch::found_through_unicode(std::string_view cell) const
{
    return QString::fromUtf8(cell.data(), qsizetype(cell.size())).toLower().contains(_needle);
}

bool TextSearch::matches_at(const char* at) const
{
    for (std::size_t k = 0; k < _utf8.size(); ++k) {
        if (ascii_lower(at[k]) != _utf8[k])
            return false;
    }
    return true;
}

bool TextSearch::found_in(std::string_view cell) const
{
    if (_ascii && is_ascii(cell)) {
        if (_utf8.size() > cell.size())
            return false;
        for (std::size_t p = 0; p + _utf8.size() <= cell.size(); ++p) {
            if (matches_at(cell.data() + p))
                return true;
        }
        return false;
    }
    return found_through_unicode(cell);
}

void TextSearch::mark_rows(const DeviceTable& table, Key key, std::size_t from, std::size_t to,
                           std::uint8_t* hits) const
{
    if (_needle.isEmpty() || from >= to)
        return;
    for (const DeviceTable::Column& c : table.columns()) {
        if (c.key != key || c.kind != NumberKind::text || c.all_missing)
            continue;
        const Cells cells{c.own_text ? c.text.data() : table.arena().data(), c.offsets.data(), c.missing.data()};
        if (cells.offsets[to] < cells.offsets[from])
            return;   // never made so; the bytes of the stretch would not be the cells'
        // ASCII bytes that hold an ASCII needle hold it in any lower-casing of the whole cell,
        // and cells of ASCII alone hold no other needle: only cells with other bytes may need
        // Unicode.
        if (_ascii)
            mark_ascii(cells, from, to, hits);
        else
            mark_other(cells, from, to, hits);
        return;
    }
}

// One pass over the bytes finds both the needle's candidates and the cells it must look at
// through Unicode.
void TextSearch::mark_ascii(const Cells& cells, std::size_t from, std::size_t to, std::uint8_t* hits) const
{
    const std::size_t n = _utf8.size();
    const char* bytes = cells.bytes;
    const std::size_t end = cells.offsets[to];
    std::size_t row = from;
    std::size_t resume = cells.offsets[from];   // candidates before it lie in a row already hit
    // A candidate at p: its row, and whether the needle lies there wholly inside that cell.
    auto try_at = [&](std::size_t p) {
        if (p < resume || !matches_at(bytes + p))
            return;
        while (cells.offsets[row + 1] <= p)
            ++row;
        if (p + n > cells.offsets[row + 1] || cells.missing[row])
            return;
        hits[row - from] = 1;
        resume = cells.offsets[row + 1];
    };
    std::size_t unsure_row = from;
    std::size_t unsure_resume = cells.offsets[from];   // the cell before it has been looked at
    auto settle = [&](std::size_t p) {
        if (p < unsure_resume)
            return;
        while (cells.offsets[unsure_row + 1] <= p)
            ++unsure_row;
        if (!hits[unsure_row - from] && !cells.missing[unsure_row] && found_through_unicode(cells.cell(unsure_row)))
            hits[unsure_row - from] = 1;
        unsure_resume = cells.offsets[unsure_row + 1];
    };
    const char first = folded(_utf8.front()), last = folded(_utf8.back());
    std::size_t p = cells.offsets[from];
#if defined(__SSE2__)
    // Sixteen places at a time: the first and the last byte of the needle, both folded, and
    // the two lead-byte pairs.
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i want_first = _mm_set1_epi8(first), want_last = _mm_set1_epi8(last);
    const __m128i c4 = _mm_set1_epi8(char(0xC4)), b0 = _mm_set1_epi8(char(0xB0));
    const __m128i e2 = _mm_set1_epi8(char(0xE2)), x84 = _mm_set1_epi8(char(0x84));
    const std::size_t reach = std::max<std::size_t>(n - 1, 1);   // bytes read past the sixteen
    for (; p + 16 + reach <= end; p += 16) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + 1));
        unsigned unsure = unsigned(_mm_movemask_epi8(_mm_or_si128(
            _mm_and_si128(_mm_cmpeq_epi8(raw, c4), _mm_cmpeq_epi8(next, b0)),
            _mm_and_si128(_mm_cmpeq_epi8(raw, e2), _mm_cmpeq_epi8(next, x84)))));
        while (unsure) {
            settle(p + std::size_t(__builtin_ctz(unsure)));
            unsure &= unsure - 1;
        }
        const __m128i a = _mm_or_si128(raw, fold);
        const __m128i b =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + n - 1)), fold);
        unsigned mask = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
        while (mask) {
            try_at(p + std::size_t(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
#endif
    for (; p < end; ++p) {
        if (p + 1 < end && lowers_to_ascii((unsigned char)bytes[p], (unsigned char)bytes[p + 1]))
            settle(p);
        if (p + n <= end && folded(bytes[p]) == first && folded(bytes[p + n - 1]) == last)
            try_at(p);
    }
}

// A non-ASCII needle: only cells with bytes past ASCII can hold it, and each goes through
// Unicode once.
void TextSearch::mark_other(const Cells& cells, std::size_t from, std::size_t to, std::uint8_t* hits) const
{
    const char* bytes = cells.bytes;
    const std::size_t end = cells.offsets[to];
    std::size_t row = from;
    // A byte past ASCII at p: its cell is looked at whole, then the search goes on after it.
    auto settle = [&](std::size_t p) {
        while (cells.offsets[row + 1] <= p)
            ++row;
        if (!hits[row - from] && !cells.missing[row] && found_through_unicode(cells.cell(row)))
            hits[row - from] = 1;
        return std::size_t(cells.offsets[row + 1]);
    };
    std::size_t p = cells.offsets[from];
#if defined(__SSE2__)
    while (p + 16 <= end) {
        const unsigned mask =
            unsigned(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p))));
        p = mask ? settle(p + std::size_t(__builtin_ctz(mask))) : p + 16;
    }
#endif
    for (; p < end; ++p) {
        if ((unsigned char)bytes[p] >= 0x80)
            p = settle(p) - 1;
    }
}

}  // namespace skevlin
