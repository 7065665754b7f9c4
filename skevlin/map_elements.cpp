/*
 * Resolves a table's columns once for writing JSON map points, and turns type texts into codes.
 * The ElementWriter constructor finds each column by key, so that the per-row methods in the
 * header need no search. The writer keeps pointers to the table's columns and text bytes, so the
 * table must outlive it and stay unchanged meanwhile.
 */
#include "skevlin/map_elements.h"

#include <QString>

#include <string_view>

namespace skevlin {

namespace {

const DeviceTable::Column* find_column(const DeviceTable& table, Key key)
{
    for (const auto& c : table.columns())
        if (c.key == key)
            return &c;
    return nullptr;
}

int type_code_of_text(const QString& decoded)
{
    const QString text = decoded.trimmed().toUpper();
    for (std::size_t t = 0; t < FILTER_TYPES.size(); ++t)
        if (text == FILTER_TYPES[t])
            return int(t);
    return POINT_TYPE_OTHER;
}

}  // namespace

int point_type_code(const char* s, std::size_t len)
{
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const char* b = s;
    const char* e = s + len;
    bool ascii = true;
    for (const char* p = b; p < e; ++p)
        ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
    // Any byte from 0x80 up sends the text through QString, whose trimming and upper-casing know
    // Unicode, such as a no-break space at the end.
    if (!ascii)
        return type_code_of_text(QString::fromUtf8(s, qsizetype(len)));
    while (b < e && space(*b))
        ++b;
    while (e > b && space(e[-1]))
        --e;
    char upper[8];
    const std::size_t n = std::size_t(e - b);
    // The buffer bounds what can match here: a trimmed text over 8 bytes is never compared, so a
    // longer filter type would need a larger buffer.
    if (n > sizeof upper)
        return POINT_TYPE_OTHER;
    for (std::size_t i = 0; i < n; ++i)
        upper[i] = (b[i] >= 'a' && b[i] <= 'z') ? char(b[i] - 32) : b[i];
    for (std::size_t t = 0; t < FILTER_TYPES.size(); ++t)
        if (std::string_view(upper, n) == std::string_view(FILTER_TYPES[t].data(), std::size_t(FILTER_TYPES[t].size())))
            return int(t);
    return POINT_TYPE_OTHER;
}

ElementWriter::ElementWriter(const DeviceTable& table, const std::vector<std::size_t>* positions)
    : _table(table), _positions(positions)
{
    static constexpr char SSID[] = ", \"ssid\": ";
    static constexpr char BSSID[] = ", \"bssid\": ";
    static constexpr char ENCRYPTION[] = ", \"encryption\": ";
    static constexpr char SIGNAL[] = ", \"signal\": ";
    static constexpr char CHANNEL[] = ", \"channel\": ";
    static constexpr char TYPE[] = ", \"type\": ";
    // The order here is the order of the members in each element. _members holds six entries, so a
    // seventh key needs a larger array there.
    const struct {
        Key key;
        const char* name;
        std::size_t len;
    } order[] = {
        {Key::ssid, SSID, sizeof SSID - 1},
        {Key::bssid, BSSID, sizeof BSSID - 1},
        {Key::encryption, ENCRYPTION, sizeof ENCRYPTION - 1},
        {Key::signal, SIGNAL, sizeof SIGNAL - 1},
        {Key::channel, CHANNEL, sizeof CHANNEL - 1},
        {Key::type, TYPE, sizeof TYPE - 1},
    };
    for (const auto& o : order) {
        const DeviceTable::Column* c = find_column(table, o.key);
        if (!c || c->all_missing)
            continue;   // a column without any value adds no member
        // A null text marks a number column, which is how write() and type_code() tell the two
        // kinds apart.
        const char* text = c->kind != NumberKind::text ? nullptr
                           : c->own_text               ? c->text.data()
                                                       : table.arena().data();
        _members[_member_count++] = PointMember{o.name, o.len, c, text};
        if (o.key == Key::type)
            _type = &_members[_member_count - 1];
    }
    // Coordinates are never missing in a loaded table; anything unusual goes through lat()/lon().
    _lat = find_column(table, Key::lat);
    _lon = find_column(table, Key::lon);
    // number_at() reads only ints or doubles, so a text column must not stay here; null makes
    // lat() ask the table instead.
    if (_lat && (_lat->all_missing || _lat->kind == NumberKind::text))
        _lat = nullptr;
    if (_lon && (_lon->all_missing || _lon->kind == NumberKind::text))
        _lon = nullptr;
}

}  // namespace skevlin
