// Writing JSON text: the one string writer behind the configuration file and the map page's
// payloads.
//
// A string escapes the quote, the backslash and control characters with their short forms
// where JSON has one, and every other character below U+0020 or beyond ASCII as \uXXXX
// (lower-case hex, surrogate pairs beyond U+FFFF), so the text is pure ASCII. Invalid UTF-8
// bytes stand for U+FFFD, one each.
#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace skevlin {

// Whether U+007F (DEL), a valid character in JSON strings, is written as \u007f too.
enum class JsonDelete { raw, escaped };

// Appends into a QByteArray through a raw cursor; QByteArray::append per field costs a
// capacity check and a detach check each time, which dominates at a million rows.
class JsonWriter {
public:
    explicit JsonWriter(QByteArray& out) : _out(out), _n(out.size()), _cap(_n) {}
    ~JsonWriter() { finish(); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void reserve(qsizetype more)
    {
        if (_n + more <= _cap)
            return;
        qsizetype want = std::max<qsizetype>({_n + more, _cap * 2, 4096});
        _out.resize(want);
        _cap = want;
    }
    void put(char c)
    {
        reserve(1);
        _out.data()[_n++] = c;
    }
    void put(const char* s, std::size_t len)
    {
        reserve(qsizetype(len) + 16);
        copy(_out.data() + _n, s, len);
        _n += qsizetype(len);
    }
    template <std::size_t N>
    void lit(const char (&s)[N]) { put(s, N - 1); }
    // Room for `bytes` at cursor(); advance() then takes what was written there.
    char* cursor(qsizetype bytes)
    {
        reserve(bytes);
        return _out.data() + _n;
    }
    void advance(std::size_t written) { _n += qsizetype(written); }
    void put_int(std::int64_t v);

    // `utf8` as a JSON string literal, quotes included.
    void json_string(const char* s, std::size_t len, JsonDelete del = JsonDelete::raw);

    void finish()
    {
        if (_out.size() != _n)
            _out.resize(_n);
    }
    qsizetype size() const { return _n; }
    // Starts over at the beginning, keeping the room made so far.
    void rewind() { _n = 0; }

    // Short copies without a library call: two overlapping fixed-size moves (the destination
    // always has 16 spare bytes, see put()).
    static void copy(char* dst, const char* src, std::size_t len)
    {
        if (len >= 8 && len <= 16) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + len - 8, src + len - 8, 8);
        } else if (len < 8) {
            for (std::size_t i = 0; i < len; ++i)
                dst[i] = src[i];
        } else {
            std::memcpy(dst, src, len);
        }
    }

private:
    QByteArray& _out;
    qsizetype _n;
    qsizetype _cap;
};

// True when any of the 8 bytes needs escaping: below 0x20, beyond ASCII, '"' or '\\'.
inline bool json_needs_escape(std::uint64_t x)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t b = x ^ (ones * '\\');
    return ((((x - ones * 0x20) & ~x) | ((q - ones) & ~q) | ((b - ones) & ~b) | x) & high) != 0;
}

// Appends `utf8` (or `text`) as a JSON string literal, quotes included.
void append_json_string(QByteArray& out, std::string_view utf8, JsonDelete del = JsonDelete::raw);
void append_json_string(QByteArray& out, const QString& text, JsonDelete del = JsonDelete::raw);

}  // namespace skevlin
