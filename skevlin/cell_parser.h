// Reading one CSV cell: the missing-value markers and the numbers the loader accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Internal to the CSV loader.
namespace skevlin::csv {

struct Number {
    enum class Kind : std::uint8_t { none, integer, floating };
    Kind kind = Kind::none;
    std::int64_t i = 0;
    double d = 0.0;
};

inline bool is_number_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// ASCII comparison ignoring letter case; `lower` is in lower case.
inline bool equals_lower(const char* p, std::size_t n, std::string_view lower)
{
    if (n != lower.size())
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i] >= 'A' && p[i] <= 'Z' ? char(p[i] + ('a' - 'A')) : p[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

// A cell whose whole text is one of these reads as missing.
inline bool is_missing_marker(const char* p, std::size_t n)
{
    static constexpr std::string_view MARKERS[] = {
        "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>", "N/A",      "NA",  "NULL",    "NaN",      "None", "n/a",  "nan",  "null"};
    if (n < 2 || n > 8)
        return false;
    switch (p[0]) {
    case '#': case '-': case '1': case '<': case 'N': case 'n': break;
    default: return false;
    }
    const std::string_view v(p, n);
    for (std::string_view m : MARKERS) {
        if (m == v)
            return true;
    }
    return false;
}

inline constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Everything but the common shapes: blanks around, a "+" sign, exponents, infinities, numerals
// beyond 64 bits.
Number parse_number_in_full(const char* b, const char* e);

// A cell's text as a number; kind none when it is no numeral.
inline Number parse_number(const char* b, const char* e)
{
    Number out;
    {
        // Common shapes ("-67", "48.86370522") decoded directly: with at most 2^53 as digits
        // and at most 22 decimals, one division of exact values rounds correctly.
        const char* p = b;
        const bool negative = p < e && *p == '-';
        p += negative;
        const char* digits = p;
        std::uint64_t m = 0;
        while (p < e && is_digit(*p) && p - digits < 18)
            m = m * 10 + std::uint64_t(*p++ - '0');
        const std::size_t whole = std::size_t(p - digits);
        if (p == e && whole > 0) {
            out.kind = Number::Kind::integer;
            out.i = negative ? -std::int64_t(m) : std::int64_t(m);
            out.d = double(out.i);
            return out;
        }
        if (p < e && *p == '.' && whole < 19) {
            const char* f = ++p;
            while (p < e && is_digit(*p) && p - f + whole < 19)
                m = m * 10 + std::uint64_t(*p++ - '0');
            const std::size_t decimals = std::size_t(p - f);
            if (p == e && whole + decimals > 0 && m <= (std::uint64_t(1) << 53)) {
                out.kind = Number::Kind::floating;
                out.d = double(m) / POW10[decimals];
                if (negative)
                    out.d = -out.d;
                return out;
            }
        }
    }
    return parse_number_in_full(b, e);
}

}  // namespace skevlin::csv
