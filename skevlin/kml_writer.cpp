/*
 * Streams a device table to a QIODevice as KML, one placemark at a time. write_kml first sorts the
 * row numbers into a bucket per TYPE_COLORS entry, then writes the shared styles, then a folder
 * for each bucket that is not empty. Placemarks refer to styles by id, so the ids in write_styles
 * and the URLs built later must come from the same names. When colouring by security,
 * SecurityStyles finds the style of a Wi-Fi row and remembers the class of each distinct
 * encryption text.
 */
#include "skevlin/kml_writer.h"

#include "skevlin/point_colours.h"
#include "skevlin/security_class.h"
#include "skevlin/type_colors.h"

#include <QXmlStreamWriter>

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace skevlin {

namespace {

constexpr std::size_t CHECK_EVERY = 4096;

// XML 1.0 has no way to carry most control characters, nor unpaired surrogates: a survey's
// SSID can hold any byte, so those become U+FFFD instead of breaking the document.
QString xml_text(std::string_view utf8)
{
    QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
        const bool high = QChar::isHighSurrogate(c);
        const bool paired = high && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        // A low surrogate met here has no partner, because the branch below steps over the second
        // half of a valid pair. D83D DE00 passes unchanged, while DE00 alone is replaced. One unit
        // replaces one unit, so the index stays right.
        if (control || c == 0xfffe || c == 0xffff || (high && !paired) || QChar::isLowSurrogate(c))
            text[i] = QChar(QChar::ReplacementCharacter);
        else if (paired)
            ++i;
    }
    return text;
}

// KML colours run alpha, blue, green, red; the key's are #rrggbb.
QString kml_color(const QString& rgb)
{
    const QString hex = rgb.mid(1);
    // The leading ff makes the colour opaque. "#ff8000" becomes "ff0080ff".
    return QStringLiteral("ff") + hex.mid(4, 2) + hex.mid(2, 2) + hex.mid(0, 2);
}

// Finds the bucket for a type cell, ignoring case and surrounding spaces, so " wifi " matches
// WIFI. The last entry is not compared, as it takes whatever matches no other, empty cells
// included; a row thus always has a bucket.
std::size_t type_index(std::string_view cell)
{
    const QString text = QString::fromUtf8(cell.data(), qsizetype(cell.size())).trimmed();
    for (std::size_t t = 0; t + 1 < TYPE_COLORS.size(); ++t)
        if (text.compare(TYPE_COLORS[t].type, Qt::CaseInsensitive) == 0)
            return t;
    return TYPE_COLORS.size() - 1;
}

// True for empty text and for text of spaces and the bytes from tab to carriage return. Bytes
// beyond ASCII count as visible whether char is signed or not.
bool blank(std::string_view text)
{
    for (char c : text)
        if (c != ' ' && (c < '\t' || c > '\r'))
            return false;
    return true;
}

// Two parallel lists: names[i] is the heading of keys[i]. They are filled once per document rather
// than looked up for each row.
struct Columns {
    std::vector<Key> keys;
    std::vector<QString> names;
};

void write_style(QXmlStreamWriter& xml, const QString& id, const QString& rgb)
{
    xml.writeStartElement(QStringLiteral("Style"));
    xml.writeAttribute(QStringLiteral("id"), id);
    xml.writeStartElement(QStringLiteral("IconStyle"));
    xml.writeTextElement(QStringLiteral("color"), kml_color(rgb));
    xml.writeEndElement();
    xml.writeEndElement();
}

// A class with an empty key gets the suffix "none", so that its id is not a bare prefix. Both the
// style and the links to it are named here.
QString security_style(SecurityClass c)
{
    const QLatin1StringView key = security_class_key(c);
    return QStringLiteral("security-") + (key.isEmpty() ? QStringLiteral("none") : QString(key));
}

void write_styles(QXmlStreamWriter& xml, PlacemarkColours colours)
{
    // The type styles are written in both modes, the security ones only when asked for.
    for (const TypeColor& entry : TYPE_COLORS)
        write_style(xml, QString(entry.type), QString(entry.color));
    if (colours != PlacemarkColours::security)
        return;
    // The position in the legend is used as the class number, so colour_legend has to list the
    // classes in the order of SecurityClass.
    const std::vector<LegendEntry> legend = colour_legend(ColourBy::security, std::nullopt);
    for (std::size_t c = 0; c < legend.size(); ++c)
        write_style(xml, security_style(SecurityClass(c)), legend[c].color);
}

// Each Wi-Fi row's style by its AuthMode text, worked out once per distinct text.
class SecurityStyles {
public:
    explicit SecurityStyles(const DeviceTable& table) : _table(table)
    {
        for (int c = 0; c < SECURITY_CLASS_COUNT; ++c)
            _urls.push_back(QLatin1Char('#') + security_style(SecurityClass(c)));
    }

    // The returned reference points into _urls, which is filled in the constructor and not changed
    // again, so it holds as long as this object does.
    const QString& wifi_url(std::size_t row)
    {
        // A Wi-Fi row without an encryption cell is of unknown security, which is not the same as
        // the "none" style of other devices.
        if (_table.is_missing(Key::encryption, row))
            return _urls[std::size_t(SecurityClass::unknown)];
        const std::string_view text = _table.text_view(Key::encryption, row);
        auto it = _seen.find(text);
        if (it == _seen.end())
            it = _seen.emplace(text, security_class_of(text)).first;
        return _urls[std::size_t(it->second)];
    }
    const QString& other_url() const { return _urls[std::size_t(SecurityClass::none)]; }

private:
    const DeviceTable& _table;
    std::vector<QString> _urls;
    // The keys are views, not copies: the table must outlive this object and keep its text in
    // place.
    std::unordered_map<std::string_view, SecurityClass> _seen;
};

// `text` is scratch space lent by the caller so that its memory is reused from row to row; what it
// held before is lost.
void write_placemark(QXmlStreamWriter& xml, const DeviceTable& table, const Columns& columns,
                     std::size_t row, const QString& style_url, std::string& text)
{
    xml.writeStartElement(QStringLiteral("Placemark"));
    std::string_view label = table.text_view(Key::ssid, row);
    if (blank(label))
        label = table.text_view(Key::bssid, row);
    // With both SSID and MAC blank the placemark gets no name element at all.
    if (!blank(label))
        xml.writeTextElement(QStringLiteral("name"), xml_text(label));
    xml.writeTextElement(QStringLiteral("styleUrl"), style_url);
    // Untyped Data rather than a Schema: readers of KMZ files (GDAL's, so QGIS) find the
    // columns of these alone.
    xml.writeStartElement(QStringLiteral("ExtendedData"));
    for (std::size_t c = 0; c < columns.keys.size(); ++c) {
        const Key key = columns.keys[c];
        // Every column in every placemark, a missing cell as an empty value: readers take a
        // folder's columns from what its placemarks hold.
        text.clear();
        if (!table.is_missing(key, row))
            table.append_text_form(text, key, row);
        xml.writeStartElement(QStringLiteral("Data"));
        xml.writeAttribute(QStringLiteral("name"), columns.names[c]);
        xml.writeTextElement(QStringLiteral("value"), xml_text(text));
        xml.writeEndElement();
    }
    xml.writeEndElement();
    const double lat = table.lat(row);
    const double lon = table.lon(row);
    // A row without a finite position keeps its placemark and data but has no Point.
    if (std::isfinite(lat) && std::isfinite(lon)) {
        text.clear();
        // KML puts longitude first: latitude 52 and longitude 4 are written as 4,52.
        append_float_text(text, lon);
        text += ',';
        append_float_text(text, lat);
        xml.writeStartElement(QStringLiteral("Point"));
        xml.writeTextElement(QStringLiteral("coordinates"), QString::fromLatin1(text.data(), qsizetype(text.size())));
        xml.writeEndElement();
    }
    xml.writeEndElement();
}

}  // namespace

bool write_kml(const DeviceTable& table, const ColumnMap& column_map, QIODevice& out,
               const std::function<bool(std::size_t done)>& keep_going, PlacemarkColours colours)
{
    Columns columns;
    for (Key key : table.column_keys()) {
        columns.keys.push_back(key);
        columns.names.push_back(column_map.contains(key) ? column_map.header(key) : key_name(key));
    }
    // Holds row numbers, not rows. Within a folder they keep the table's order.
    std::vector<std::vector<std::size_t>> by_type(TYPE_COLORS.size());
    for (std::size_t r = 0; r < table.row_count(); ++r)
        by_type[type_index(table.text_view(Key::type, r))].push_back(r);

    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    xml.writeStartDocument();
    // Comes before the kml element is opened, so that the writer declares the namespace on that
    // element.
    xml.writeDefaultNamespace(QStringLiteral("http://www.opengis.net/kml/2.2"));
    xml.writeStartElement(QStringLiteral("kml"));
    xml.writeStartElement(QStringLiteral("Document"));
    write_styles(xml, colours);
    SecurityStyles security(table);
    std::size_t done = 0;
    std::string text;
    for (std::size_t t = 0; t < TYPE_COLORS.size(); ++t) {
        if (by_type[t].empty())
            continue;
        const QString type(TYPE_COLORS[t].type);
        const QString style_url = QLatin1Char('#') + type;
        xml.writeStartElement(QStringLiteral("Folder"));
        xml.writeTextElement(QStringLiteral("name"), type);
        for (std::size_t row : by_type[t]) {
            // TYPE_COLORS starts with WIFI.
            const QString& url = colours == PlacemarkColours::type ? style_url
                                 : t == 0                          ? security.wifi_url(row)
                                                                   : security.other_url();
            write_placemark(xml, table, columns, row, url, text);
            // `done` runs on across folders, so the check comes at rows 4096, 8192 and so on, and
            // a smaller table never calls keep_going. A failed device is noticed here too, instead
            // of after all the rows. Returning early leaves an unfinished document in `out`.
            if (++done % CHECK_EVERY == 0 && (xml.hasError() || (keep_going && !keep_going(done))))
                return false;
        }
        xml.writeEndElement();
    }
    // Closes the Document and kml elements, which are still open.
    xml.writeEndDocument();
    // Catches a write that failed after the last check in the loop.
    return !xml.hasError();
}

}  // namespace skevlin
