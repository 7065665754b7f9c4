// Reading one CSV cell: the missing-value markers and the numbers the loader accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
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

// A whole number read from its digits.
inline Number integer_number(std::uint64_t digits, bool negative)
{
    Number out;
    out.kind = Number::Kind::integer;
    out.i = negative ? -std::int64_t(digits) : std::int64_t(digits);
    out.d = double(out.i);
    return out;
}

// digits / 10^decimals, for digits <= 2^53 and decimals <= 22: one division of exact values
// rounds correctly.
inline Number decimal_number(std::uint64_t digits, std::size_t decimals, bool negative)
{
    Number out;
    out.kind = Number::Kind::floating;
    out.d = double(digits) / POW10[decimals];
    if (negative)
        out.d = -out.d;
    return out;
}

// A cell's text as a number; kind none when it is no numeral.
inline Number parse_number(const char* b, const char* e)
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
    if (p == e && whole > 0)
        return integer_number(m, negative);
    if (p < e && *p == '.' && whole < 19) {
        const char* f = ++p;
        while (p < e && is_digit(*p) && p - f + whole < 19)
            m = m * 10 + std::uint64_t(*p++ - '0');
        const std::size_t decimals = std::size_t(p - f);
        if (p == e && whole + decimals > 0 && m <= (std::uint64_t(1) << 53))
            return decimal_number(m, decimals, negative);
    }
    return parse_number_in_full(b, e);
}

// Eight bytes as one word, the first in the lowest byte.
inline std::uint64_t load_word(const char* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// How many of the word's bytes, from the first, are ASCII digits (8 when all are). Adding 6
// carries only out of bytes that are no digits, so the bytes before the first of them count
// right.
inline unsigned leading_digits(std::uint64_t w)
{
    constexpr std::uint64_t HIGH = 0xF0F0F0F0F0F0F0F0ull;
    constexpr std::uint64_t THREES = 0x3030303030303030ull;
    const std::uint64_t off = ((w & HIGH) ^ THREES) | (((w + 0x0606060606060606ull) & HIGH) ^ THREES);
    return off ? unsigned(__builtin_ctzll(off)) / 8 : 8;
}

// The value of the first n (1 to 8) bytes of the word, all digits.
inline std::uint64_t digits_value(std::uint64_t w, unsigned n)
{
    w -= 0x3030303030303030ull;
    // Moved to the top, the digits are read as eight with leading zeros.
    w = n == 8 ? w : (w & ((std::uint64_t(1) << (8 * n)) - 1)) << (8 * (8 - n));
    w = w * 10 + (w >> 8);
    constexpr std::uint64_t PAIRS = 0x000000FF000000FFull;
    w = ((w & PAIRS) * (100 + (std::uint64_t(1000000) << 32))
         + ((w >> 16) & PAIRS) * (1 + (std::uint64_t(10000) << 32))) >> 32;
    return w;
}

inline constexpr std::uint64_t POW10_INT[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// parse_number for text followed by at least 8 readable bytes (the loader's input keeps PAD
// of them): the digits of "48.86370522" are taken eight at a time, with a branch or two
// per number instead of one per digit. Anything longer or odder goes to parse_number.
inline Number parse_number_padded(const char* b, const char* e)
{
    const char* p = b;
    const bool negative = p < e && *p == '-';
    p += negative;
    const std::size_t left = std::size_t(e - p);
    const unsigned whole = std::min<unsigned>(leading_digits(load_word(p)), unsigned(std::min<std::size_t>(left, 8)));
    if (whole < 8) {
        const std::uint64_t m = whole ? digits_value(load_word(p), whole) : 0;
        if (whole == left && whole > 0)
            return integer_number(m, negative);
        const char* f = p + whole + 1;
        if (whole < left && f[-1] == '.') {
            const std::size_t rest = std::size_t(e - f);
            const unsigned decimals = leading_digits(load_word(f));
            if (decimals >= rest && rest <= 8 && whole + rest > 0) {
                // At most 15 digits: exact in a double, and one division rounds correctly.
                const std::uint64_t all = m * POW10_INT[rest] + (rest ? digits_value(load_word(f), unsigned(rest)) : 0);
                return decimal_number(all, rest, negative);
            }
        }
    }
    return parse_number(b, e);
}

}  // namespace skevlin::csv
