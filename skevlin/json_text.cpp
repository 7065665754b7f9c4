/*
 * Writes integers and JSON strings into a byte buffer that JsonWriter grows as needed. json_string
 * copies runs of plain characters whole and turns the rest into escapes, so its output is pure
 * ASCII. It works on local pointers and stores the new length only when the buffer may move and at
 * the end. The append_json_string functions wrap it for UTF-8 and QString input.
 */
#include "skevlin/json_text.h"

#include <charconv>

namespace skevlin {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Bytes from 0x80 up are not plain either; they go on to the UTF-8 decoder.
bool plain(unsigned char c, JsonDelete del)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(c == 0x7f && del == JsonDelete::escaped);
}

}  // namespace

void JsonWriter::put_int(std::int64_t v)
{
    // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
    // room.
    char* p = cursor(24);
    advance(std::size_t(std::to_chars(p, p + 24, v).ptr - p));
}

void JsonWriter::json_string(const char* s, std::size_t len, JsonDelete del)
{
    // Room for the plain case (and the spare bytes of copy()); escapes (rare) make more room as
    // they come.
    reserve(qsizetype(len) + 18);
    char* p = _out.data() + _n;
    char* limit = _out.data() + _cap;
    auto room = [&](std::size_t bytes_left) {
        if (limit - p >= qsizetype(bytes_left) * 6 + 13)
            return;
        _n = p - _out.data();
        reserve(qsizetype(bytes_left) * 6 + 13);
        p = _out.data() + _n;
        limit = _out.data() + _cap;
    };
    auto u_escape = [&p](unsigned code) {
        p[0] = '\\';
        p[1] = 'u';
        p[2] = HEX[(code >> 12) & 0xf];
        p[3] = HEX[(code >> 8) & 0xf];
        p[4] = HEX[(code >> 4) & 0xf];
        p[5] = HEX[code & 0xf];
        p += 6;
    };
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    const auto* end = b + len;
    *p++ = '"';
    while (b < end) {
        // Copy the run of characters that need no escape in one go (eight at a time while DEL
        // passes as it is).
        const auto* run = b;
        while (del == JsonDelete::raw && end - run >= 8) {
            std::uint64_t x;
            // memcpy reads the eight bytes at any alignment. When the test stops this loop, the
            // bytewise loop below finds the exact end of the run.
            std::memcpy(&x, run, 8);
            if (json_needs_escape(x))
                break;
            run += 8;
        }
        while (run < end && plain(*run, del))
            ++run;
        if (run != b) {
            if (limit - p < run - b + 16) {
                room(std::size_t(end - b));
            }
            copy(p, reinterpret_cast<const char*>(b), std::size_t(run - b));
            p += run - b;
            b = run;
            if (b == end)
                break;
        }
        room(std::size_t(end - b));
        unsigned c = *b;
        if (c < 0x80) {
            ++b;
            switch (c) {
            case '"': *p++ = '\\'; *p++ = '"'; break;
            case '\\': *p++ = '\\'; *p++ = '\\'; break;
            case '\b': *p++ = '\\'; *p++ = 'b'; break;
            case '\f': *p++ = '\\'; *p++ = 'f'; break;
            case '\n': *p++ = '\\'; *p++ = 'n'; break;
            case '\r': *p++ = '\\'; *p++ = 'r'; break;
            case '\t': *p++ = '\\'; *p++ = 't'; break;
            default: u_escape(c); break;
            }
            continue;
        }
        // Decode one UTF-8 sequence; anything malformed stands for U+FFFD and consumes one byte.
        unsigned code = 0xfffd;
        int extra = 0;
        unsigned min = 0;
        if ((c & 0xe0) == 0xc0) { code = c & 0x1f; extra = 1; min = 0x80; }
        else if ((c & 0xf0) == 0xe0) { code = c & 0x0f; extra = 2; min = 0x800; }
        else if ((c & 0xf8) == 0xf0) { code = c & 0x07; extra = 3; min = 0x10000; }
        // The lead byte and all its followers must lie inside the input, so a sequence cut off at
        // the end is malformed.
        bool ok = extra > 0 && end - b > extra;
        for (int i = 1; ok && i <= extra; ++i) {
            if ((b[i] & 0xc0) != 0x80)
                ok = false;
            else
                code = (code << 6) | (b[i] & 0x3f);
        }
        // Refuses overlong forms, values past U+10FFFF and lone surrogates: c0 af decodes to 0x2f,
        // below the 0x80 minimum for two bytes.
        if (ok && (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)))
            ok = false;
        if (!ok) {
            code = 0xfffd;
            extra = 0;
        }
        b += 1 + extra;
        if (code > 0xffff) {
            code -= 0x10000;
            u_escape(0xd800 + (code >> 10));
            u_escape(0xdc00 + (code & 0x3ff));
        } else {
            u_escape(code);
        }
    }
    // The last run may have used up the space, so room for the closing quote is checked again.
    room(0);
    *p++ = '"';
    _n = p - _out.data();
}

void append_json_string(QByteArray& out, std::string_view utf8, JsonDelete del)
{
    JsonWriter w(out);
    w.json_string(utf8.data(), utf8.size(), del);
}

void append_json_string(QByteArray& out, const QString& text, JsonDelete del)
{
    const QByteArray utf8 = text.toUtf8();
    append_json_string(out, std::string_view(utf8.constData(), std::size_t(utf8.size())), del);
}

}  // namespace skevlin
