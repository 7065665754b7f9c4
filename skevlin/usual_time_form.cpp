#include "skevlin/usual_time_form.h"

#include "skevlin/background_work.h"
#include "skevlin/sighting_time.h"
#include "skevlin/text_cells.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skevlin {

namespace {

// The 14 digits' values in `digits` (year, month, day, hour, minute, second in order), or
// false where a digit or separator is not in its place.
bool usual_digits(const char* p, unsigned char (&digits)[14])
{
    if (p[10] != ' ' && p[10] != 'T')
        return false;
#if defined(__SSE2__)
    // Bytes 0-15 and 3-18 (no byte past the text is read): digits where digits belong, the
    // separators where they belong (byte 10 checked above).
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3));
    const __m128i nine = _mm_set1_epi8(9), zero = _mm_setzero_si128(), ascii_zero = _mm_set1_epi8('0');
    const __m128i head_digits = _mm_sub_epi8(head, ascii_zero);
    const __m128i tail_digits = _mm_sub_epi8(tail, ascii_zero);
    const int head_is_digit = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(head_digits, nine), zero));
    const int tail_is_digit = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(tail_digits, nine), zero));
    constexpr int HEAD_DIGITS = 0xdb6f;   // bytes 0-3, 5-6, 8-9, 11-12, 14-15
    constexpr int TAIL_DIGITS = 0xc000;   // bytes 17-18
    if ((head_is_digit & HEAD_DIGITS) != HEAD_DIGITS || (tail_is_digit & TAIL_DIGITS) != TAIL_DIGITS ||
        p[4] != '-' || p[7] != '-' || p[13] != ':' || p[16] != ':')
        return false;
    alignas(16) unsigned char h[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(h), head_digits);
    static constexpr unsigned char FROM_HEAD[12] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15};
    for (int k = 0; k < 12; ++k)
        digits[k] = h[FROM_HEAD[k]];
    digits[12] = static_cast<unsigned char>(p[17] - '0');
    digits[13] = static_cast<unsigned char>(p[18] - '0');
    return true;
#else
    static constexpr char FORM[] = "0000-00-00 00:00:00";
    int k = 0;
    for (int i = 0; i < 19; ++i) {
        if (FORM[i] == '0') {
            const unsigned d = unsigned(static_cast<unsigned char>(p[i])) - '0';
            if (d > 9)
                return false;
            digits[k++] = static_cast<unsigned char>(d);
        } else if (i != 10 && p[i] != FORM[i]) {
            return false;
        }
    }
    return true;
#endif
}

}  // namespace

std::optional<std::int64_t> usual_form_time(std::string_view text)
{
    unsigned char d[14];
    if (text.size() != 19 || !usual_digits(text.data(), d))
        return std::nullopt;
    const unsigned year = d[0] * 1000u + d[1] * 100u + d[2] * 10u + d[3];
    const unsigned month = d[4] * 10u + d[5], day = d[6] * 10u + d[7];
    const unsigned hour = d[8] * 10u + d[9], minute = d[10] * 10u + d[11], second = d[12] * 10u + d[13];
    // Unsigned: a month or day of 0 wraps round and fails the same tests.
    if (month - 1 >= 12 || day - 1 >= unsigned(days_in_month(int(year), int(month))) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + std::int64_t(hour * 3600 + minute * 60 + second);
}

std::int64_t sighting_time_or_unknown(std::string_view text)
{
    if (const std::optional<std::int64_t> t = usual_form_time(text))
        return *t;
    return parse_sighting_time(text).value_or(UNKNOWN_TIME);
}

void first_seen_times_into(const DeviceTable& table, std::int64_t* times)
{
    const std::size_t rows = table.row_count();
    if (table.has_column(Key::first_seen) && table.column_kind(Key::first_seen) != NumberKind::text) {
        const ColumnVector<std::int64_t> read = first_seen_times(table);   // numbers through their text
        std::copy(read.begin(), read.end(), times);
        return;
    }
    const TextCells cells(table, Key::first_seen);
    const std::size_t parts = rows < 100000 ? 1 : 4 * core_count();
    run_in_parts(parts, [&](std::size_t p) {
        for (std::size_t i = rows * p / parts, end = rows * (p + 1) / parts; i < end; ++i) {
            if (i + 64 < end)   // a text is found through its offset: fetched ahead, its wait overlaps
                cells.prefetch_text(i + 64);
            const std::string_view text = cells.view(i);
            times[i] = text.empty() ? UNKNOWN_TIME : sighting_time_or_unknown(text);
        }
    });
}

}  // namespace skevlin
