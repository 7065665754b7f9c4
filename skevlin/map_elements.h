// The MapPoint elements of a table's rows, as the point payload and its parts hold them, and
// what the page's index needs of each: its size, place and type code.
#pragma once

#include "skevlin/device_filter.h"
#include "skevlin/device_table.h"
#include "skevlin/json_text.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace skevlin {

// Type codes of the page: the index into FILTER_TYPES of a type that is one of them once
// trimmed and upper-cased; any other type, or none at all, is POINT_TYPE_OTHER, the last code.
inline constexpr int POINT_TYPE_OTHER = int(FILTER_TYPES.size());

// The type code of a cell's own (unescaped UTF-8) text.
int point_type_code(const char* s, std::size_t len);

// Writes the floating text form of `v` (see write_float_text()).
inline void put_float(JsonWriter& w, double v)
{
    w.advance(write_float_text(w.cursor(40), v));
}

inline double number_at(const DeviceTable::Column& c, std::size_t row)
{
    return c.kind == NumberKind::integer ? double(c.ints[row]) : c.doubles[row];
}

// One optional member of a MapPoint, read straight from its column.
struct PointMember {
    const char* name;   // ", \"key\": "
    std::size_t name_len;
    const DeviceTable::Column* column;
    const char* text;   // text columns: the bytes their offsets index
};

// Writes single MapPoint elements of one table, and reads what the page's index needs of them.
class ElementWriter {
public:
    ElementWriter(const DeviceTable& table, const std::vector<std::size_t>* positions);

    std::size_t count() const { return _positions ? _positions->size() : _table.row_count(); }
    std::size_t row(std::size_t k) const { return _positions ? (*_positions)[k] : k; }
    double lat(std::size_t row) const { return _lat ? number_at(*_lat, row) : _table.lat(row); }
    double lon(std::size_t row) const { return _lon ? number_at(*_lon, row) : _table.lon(row); }

    void write(JsonWriter& w, std::size_t row) const
    {
        w.lit("{\"lat\": ");
        put_float(w, lat(row));
        w.lit(", \"lon\": ");
        put_float(w, lon(row));
        for (int i = 0; i < _member_count; ++i) {
            const PointMember& m = _members[i];
            const DeviceTable::Column& c = *m.column;
            if (c.missing[row])
                continue;
            w.put(m.name, m.name_len);
            if (m.text) {
                const std::uint32_t begin = c.offsets[row];
                w.json_string(m.text + begin, c.offsets[row + 1] - begin);
            } else if (c.kind == NumberKind::integer) {
                w.put('"');
                w.put_int(c.ints[row]);
                w.put('"');
            } else {
                w.put('"');
                put_float(w, c.doubles[row]);   // "inf", "nan" and digits need no escape
                w.put('"');
            }
        }
        w.put('}');
    }

    // The size of the row's element as write() would write it; `scratch` holds texts that need
    // escapes while they are measured.
    std::size_t element_size(std::size_t row, JsonWriter& scratch) const
    {
        char digits[40];
        std::size_t size = sizeof("{\"lat\": ") - 1 + sizeof(", \"lon\": ") - 1 + 1;
        size += write_float_text(digits, lat(row)) + write_float_text(digits, lon(row));
        for (int i = 0; i < _member_count; ++i) {
            const PointMember& m = _members[i];
            const DeviceTable::Column& c = *m.column;
            if (c.missing[row])
                continue;
            size += m.name_len;
            if (m.text) {
                const std::uint32_t begin = c.offsets[row];
                size += json_string_size(m.text + begin, c.offsets[row + 1] - begin, scratch);
            } else if (c.kind == NumberKind::integer) {
                size += 2 + std::size_t(std::to_chars(digits, digits + sizeof digits, c.ints[row]).ptr - digits);
            } else {
                size += 2 + write_float_text(digits, c.doubles[row]);
            }
        }
        return size;
    }

    static std::size_t json_string_size(const char* s, std::size_t len, JsonWriter& scratch)
    {
        std::size_t at = 0;
        for (; at + 8 <= len; at += 8) {
            std::uint64_t x;
            std::memcpy(&x, s + at, 8);
            if (json_needs_escape(x))
                break;
        }
        for (; at < len; ++at) {
            const auto c = static_cast<unsigned char>(s[at]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
                break;
        }
        if (at == len)
            return len + 2;
        scratch.rewind();
        scratch.json_string(s, len);
        return std::size_t(scratch.size());
    }

    // Writes the elements [first, last) with ", " before each but the list's very first.
    void write_elements(QByteArray& into, std::size_t first, std::size_t last) const
    {
        JsonWriter w(into);
        const std::size_t sample = std::min<std::size_t>(last - first, 2048);
        const qsizetype start_size = w.size();
        for (std::size_t k = first; k < last; ++k) {
            if (k == first + sample) {
                // Size the buffer once from the rows written so far, so that it is not copied
                // to grow; a short guess only means one more doubling.
                const double per_row = double(w.size() - start_size) / double(sample);
                w.reserve(qsizetype(per_row * double(last - k) * 1.03) + 4096);
            }
            if (k)
                w.lit(", ");
            write(w, row(k));
        }
    }

    // The page's type code of the row, as it judges the element's "type" text.
    int type_code(std::size_t row) const
    {
        if (!_type || _type->column->missing[row])
            return POINT_TYPE_OTHER;
        const DeviceTable::Column& c = *_type->column;
        if (!_type->text) {
            // Numbers are no type name.
            return POINT_TYPE_OTHER;
        }
        const std::uint32_t begin = c.offsets[row];
        return point_type_code(_type->text + begin, c.offsets[row + 1] - begin);
    }

private:
    const DeviceTable& _table;
    const std::vector<std::size_t>* _positions;
    PointMember _members[6];
    int _member_count = 0;
    const PointMember* _type = nullptr;
    const DeviceTable::Column* _lat = nullptr;
    const DeviceTable::Column* _lon = nullptr;
};

}  // namespace skevlin
