/*
 * Settles whether text that the quick decoding in the header passed on is a number. The text is
 * first walked against a hand-written grammar, and only what fits it whole is converted with
 * std::from_chars, as an integer where possible and otherwise as a double.
 */
#include "skevlin/cell_parser.h"

#include <charconv>
#include <limits>
#include <string>

#include <clocale>
#include <locale.h>

namespace skevlin::csv {

namespace {

// from_chars stores no value when the result is out of range, so strtod_l supplies one: infinity
// for 1e999, zero for 1e-999. The copy gives it the terminating null it needs, and the C locale
// keeps "." as the decimal point.
double parse_out_of_range(const char* b, const char* e)
{
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const std::string text(b, e);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

Number parse_number_in_full(const char* b, const char* e)
{
    Number out;
    {
        // "inf" / "infinity", signed or not, with nothing around them.
        const char* p = b;
        bool negative = false;
        if (p < e && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        const std::size_t n = std::size_t(e - p);
        if (equals_lower(p, n, "inf") || equals_lower(p, n, "infinity")) {
            out.kind = Number::Kind::floating;
            out.d = negative ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
            return out;
        }
    }
    while (b < e && is_number_space(*b))
        ++b;
    while (e > b && is_number_space(e[-1]))
        --e;
    const char* p = b;
    if (p < e && *p == '+')
        b = ++p;   // from_chars takes "-" but not "+"
    else if (p < e && *p == '-')
        ++p;
    const char* digits = p;
    while (p < e && is_digit(*p))
        ++p;
    std::size_t count = std::size_t(p - digits);
    bool integral = true;
    if (p < e && *p == '.') {
        integral = false;
        const char* f = ++p;
        while (p < e && is_digit(*p))
            ++p;
        count += std::size_t(p - f);
    }
    // "5." and ".5" pass with one digit each, while an empty cell, "-" or "." has none and stays
    // kind none.
    if (count == 0)
        return out;
    if (p < e && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p < e && (*p == '+' || *p == '-'))
            ++p;
        const char* x = p;
        while (p < e && is_digit(*p))
            ++p;
        if (p == x)
            return out;
    }
    if (p != e)
        return out;
    if (integral) {
        const auto r = std::from_chars(b, e, out.i);
        // 9223372036854775808 is one past the int64 range, so it fails here and is read again as a
        // double below.
        if (r.ec == std::errc() && r.ptr == e) {
            out.kind = Number::Kind::integer;
            out.d = double(out.i);
            return out;
        }
        // Beyond 64 bits: kept as a floating value.
    }
    const auto r = std::from_chars(b, e, out.d);
    if (r.ec == std::errc::result_out_of_range)
        out.d = parse_out_of_range(b, e);
    else if (r.ec != std::errc() || r.ptr != e)
        return out;
    out.kind = Number::Kind::floating;
    return out;
}

}  // namespace skevlin::csv
