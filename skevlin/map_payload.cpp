#include "skevlin/map_payload.h"

#include "skevlin/device_table.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace skevlin {

namespace {

// Appends into a QByteArray through a raw cursor; QByteArray::append per field costs a
// capacity check and a detach check each time, which dominates at a million rows.
class Writer {
public:
    explicit Writer(QByteArray& out) : _out(out), _n(out.size()) {}
    ~Writer() { finish(); }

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
        reserve(qsizetype(len));
        std::memcpy(_out.data() + _n, s, len);
        _n += qsizetype(len);
    }
    template <std::size_t N>
    void lit(const char (&s)[N]) { put(s, N - 1); }
    void finish()
    {
        if (_out.size() != _n)
            _out.resize(_n);
    }

    void json_string(const char* s, std::size_t len);

private:
    QByteArray& _out;
    qsizetype _n;
    qsizetype _cap = _n;
};

constexpr char HEX[] = "0123456789abcdef";

void Writer::json_string(const char* s, std::size_t len)
{
    // Worst case: every byte becomes a six-character escape.
    reserve(qsizetype(len) * 6 + 2);
    char* p = _out.data() + _n;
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
        unsigned c = *b;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            *p++ = char(c);
            ++b;
            continue;
        }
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
        bool ok = extra > 0 && end - b > extra;
        for (int i = 1; ok && i <= extra; ++i) {
            if ((b[i] & 0xc0) != 0x80)
                ok = false;
            else
                code = (code << 6) | (b[i] & 0x3f);
        }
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
    *p++ = '"';
    _n = p - _out.data();
}

struct TextKey {
    Key key;
    const char* member;   // ", \"name\": "
    std::size_t member_len;
};

}  // namespace

QByteArray points_payload(const DeviceTable& table,
                          const std::vector<std::size_t>* active_positions)
{
    static constexpr char SSID[] = ", \"ssid\": ";
    static constexpr char BSSID[] = ", \"bssid\": ";
    static constexpr char ENCRYPTION[] = ", \"encryption\": ";
    static constexpr char SIGNAL[] = ", \"signal\": ";
    static constexpr char CHANNEL[] = ", \"channel\": ";
    static constexpr char TYPE[] = ", \"type\": ";
    const TextKey all_keys[] = {
        {Key::ssid, SSID, sizeof SSID - 1},
        {Key::bssid, BSSID, sizeof BSSID - 1},
        {Key::encryption, ENCRYPTION, sizeof ENCRYPTION - 1},
        {Key::signal, SIGNAL, sizeof SIGNAL - 1},
        {Key::channel, CHANNEL, sizeof CHANNEL - 1},
        {Key::type, TYPE, sizeof TYPE - 1},
    };
    TextKey keys[6];
    int key_count = 0;
    for (const TextKey& k : all_keys)
        if (table.has_column(k.key))
            keys[key_count++] = k;

    const std::size_t count = active_positions ? active_positions->size() : table.row_count();
    QByteArray out;
    {
        Writer w(out);
        // Typical rows need 150-250 bytes; the writer doubles when a guess falls short.
        w.reserve(qsizetype(count) * (40 + 36 * key_count) + 2);
        w.put('[');
        std::string scratch;
        scratch.reserve(256);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t row = active_positions ? (*active_positions)[k] : k;
            if (k)
                w.lit(", ");
            w.lit("{\"lat\": ");
            scratch.clear();
            append_float_text(scratch, table.lat(row));
            w.put(scratch.data(), scratch.size());
            w.lit(", \"lon\": ");
            scratch.clear();
            append_float_text(scratch, table.lon(row));
            w.put(scratch.data(), scratch.size());
            for (int i = 0; i < key_count; ++i) {
                const TextKey& tk = keys[i];
                if (table.is_missing(tk.key, row))
                    continue;
                scratch.clear();
                table.append_text_form(scratch, tk.key, row);
                w.put(tk.member, tk.member_len);
                w.json_string(scratch.data(), scratch.size());
            }
            w.put('}');
        }
        w.put(']');
    }
    return out;
}

std::vector<std::pair<qsizetype, qsizetype>> payload_parts(const QByteArray& payload,
                                                           qsizetype part_size)
{
    static const QByteArray boundary = QByteArrayLiteral("}, {\"lat\": ");
    std::vector<std::pair<qsizetype, qsizetype>> parts;
    const qsizetype size = payload.size();
    qsizetype start = 0;
    while (size - start > part_size) {
        const qsizetype hit = payload.indexOf(boundary, std::max(start, start + part_size - 3));
        if (hit < 0)
            break;
        const qsizetype cut = hit + 3;   // after "}, "
        parts.emplace_back(start, cut);
        start = cut;
    }
    parts.emplace_back(start, size);
    return parts;
}

void append_json_string(QByteArray& out, std::string_view utf8)
{
    Writer w(out);
    w.json_string(utf8.data(), utf8.size());
}

void append_json_string(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    append_json_string(out, std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

QByteArray map_init_config_payload(const AppConfig& config)
{
    QString tile_url = config_text(config, "tile_url_template", OSM_TILE_TEMPLATE);
    const QString key = config_text(config, "tile_api_key");
    if (!key.isEmpty())
        tile_url.replace(QStringLiteral("{API_KEY}"), key);
    const QString attribution = config_text(config, "tile_attribution", OSM_ATTRIBUTION);
    const int cap = config_int(config, "in_view_cap", 2000);
    QString theme = QStringLiteral("dark");
    if (!config_is_null_or_absent(config, "theme")) {
        const QString stored = config_text(config, "theme");
        if (!stored.isEmpty())
            theme = stored.trimmed().toLower();
    }

    QByteArray out;
    out += "{\"tileUrlTemplate\": ";
    append_json_string(out, tile_url);
    out += ", \"tileAttribution\": ";
    append_json_string(out, attribution);
    out += ", \"inViewCap\": ";
    out += QByteArray::number(cap);
    out += ", \"theme\": ";
    append_json_string(out, theme);
    out += '}';
    return out;
}

}  // namespace skevlin
