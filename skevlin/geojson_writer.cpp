/*
 * Turns table rows into GeoJSON text in a memory buffer and passes it to the device in large
 * pieces. Column kinds and the escaped property names are worked out once before the rows, so that
 * writing a row is mostly appending to the buffer. Keys, kinds and names are parallel lists that
 * share the column's position as index. Strings are checked byte by byte on the way, which keeps
 * the output valid UTF-8.
 */
#include "skevlin/geojson_writer.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace skevlin {

namespace {

constexpr std::size_t CHECK_EVERY = 4096;
constexpr std::size_t FLUSH_AT = 1 << 20;

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), 0 when there is none.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left)
{
    const unsigned char c = p[0];
    std::size_t n;
    // A continuation byte is 80 to bf, but some lead bytes allow less. After e0 or f0 a lower
    // second byte would be an overlong form, and after f4 one above 8f would pass U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;   // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;   // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        // Continuation bytes, c0, c1 and f5 upwards can't start a sequence.
        return 0;
    }
    // The length test comes first, so a sequence cut off at the end of the text is refused without
    // reading past it.
    if (left < n || p[1] < lo || p[1] > hi)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return n;
}

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        std::size_t run = i;   // plain ASCII goes over in one piece
        while (run < size && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\')
            ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == size)
            break;
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
            ++i;
        } else if (const std::size_t n = utf8_sequence(p + i, size - i)) {
            out.append(text.data() + i, n);
            i += n;
        } else {
            // U+FFFD in UTF-8. Just one byte is skipped, and reading resumes at the next: e2 82
            // followed by "A" gives two of these and then the "A".
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    out += '"';
}

void append_number(std::string& out, double value)
{
    if (std::isfinite(value))
        append_float_text(out, value);
    else
        out += "null";   // JSON has no infinity
}

void append_integer(std::string& out, std::int64_t value)
{
    // The longest 64-bit value, the lowest negative one, takes 20 characters, so to_chars has
    // room. It writes no terminator, hence the explicit length.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, std::size_t(end - digits));
}

// `"name": ` of each column, in table order, unique whatever the letter case (readers such as
// GDAL's match property names without it).
std::vector<std::string> property_keys(const ColumnMap& column_map, const std::vector<Key>& keys)
{
    std::vector<QString> taken;
    std::vector<std::string> out;
    for (Key key : keys) {
        const QString wanted = column_map.contains(key) ? column_map.header(key) : key_name(key);
        QString name = wanted;
        auto clash = [&](const QString& n) {
            for (const QString& t : taken)
                if (t.compare(n, Qt::CaseInsensitive) == 0)
                    return true;
            return false;
        };
        // The suffixed name is tested against the taken ones too: "Name", "name", "NAME" become
        // "Name", "name_2", "NAME_3", because "NAME_2" clashes with "name_2".
        for (int n = 2; clash(name); ++n)
            name = wanted + QStringLiteral("_%1").arg(n);
        taken.push_back(name);
        std::string text;
        append_json_string(text, name.toStdString());
        out.push_back(text + ": ");
    }
    return out;
}

void append_feature(std::string& out, const DeviceTable& table, const std::vector<Key>& keys,
                    const std::vector<NumberKind>& kinds, const std::vector<std::string>& names,
                    std::size_t row)
{
    out += "{ \"type\": \"Feature\", \"properties\": { ";
    for (std::size_t c = 0; c < keys.size(); ++c) {
        if (c)
            out += ", ";
        out += names[c];
        const Key key = keys[c];
        // Tested before the value is read, so the placeholder stored in a missing cell never
        // reaches the file.
        if (table.is_missing(key, row)) {
            out += "null";
            continue;
        }
        switch (kinds[c]) {
        case NumberKind::integer: append_integer(out, table.value(key, row).integer()); break;
        case NumberKind::floating: append_number(out, table.value(key, row).floating()); break;
        case NumberKind::text: append_json_string(out, table.text_view(key, row)); break;
        }
    }
    const double lat = table.lat(row);
    const double lon = table.lon(row);
    if (std::isfinite(lat) && std::isfinite(lon)) {
        out += " }, \"geometry\": { \"type\": \"Point\", \"coordinates\": [ ";
        // GeoJSON puts longitude before latitude.
        append_float_text(out, lon);
        out += ", ";
        append_float_text(out, lat);
        out += " ] } }";
    } else {
        out += " }, \"geometry\": null }";
    }
}

}  // namespace

bool write_geojson(const DeviceTable& table, const ColumnMap& column_map, QIODevice& out,
                   const std::function<bool(std::size_t done)>& keep_going)
{
    const std::vector<Key> keys = table.column_keys();
    std::vector<NumberKind> kinds;
    for (Key key : keys)
        kinds.push_back(table.column_kind(key));
    const std::vector<std::string> names = property_keys(column_map, keys);

    std::string buffer = "{\n\"type\": \"FeatureCollection\",\n\"name\": \"devices\",\n\"features\": [\n";
    // The size is checked after each whole feature, so the buffer passes FLUSH_AT by up to one
    // feature; the extra 64 KiB usually spares a reallocation.
    buffer.reserve(FLUSH_AT + 64 * 1024);
    auto flush = [&] {
        // A short write counts as a failure. The buffer is emptied either way, so a failed piece
        // can't be sent again.
        const bool written = out.write(buffer.data(), qint64(buffer.size())) == qint64(buffer.size());
        buffer.clear();
        return written;
    };
    for (std::size_t row = 0; row < table.row_count(); ++row) {
        if (row)
            buffer += ",\n";
        append_feature(buffer, table, keys, kinds, names, row);
        if (buffer.size() >= FLUSH_AT && !flush())
            return false;
        // Asked after rows 4096, 8192 and so on; an empty function means no checks. Stopping here
        // drops what is still buffered and leaves the pieces already flushed in the device.
        if ((row + 1) % CHECK_EVERY == 0 && keep_going && !keep_going(row + 1))
            return false;
    }
    // Closes the array and the object, which also makes a table without rows a complete document.
    // This last flush sends whatever stayed below FLUSH_AT.
    buffer += "\n]\n}\n";
    return flush();
}

}  // namespace skevlin
