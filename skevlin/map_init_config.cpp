/*
 * Builds the JSON text that configures the map page by appending fixed member names and escaped
 * values to one byte array. The settings are read from the config with fallbacks, and both
 * attributions are reduced before they are written. The type list follows, and the offline layer
 * comes last when the caller gives one. Nothing is kept between calls, so a changed config shows
 * only in a newly built payload.
 */
#include "skevlin/map_init_config.h"

#include "skevlin/attribution_html.h"
#include "skevlin/device_filter.h"
#include "skevlin/json_text.h"
#include "skevlin/type_colors.h"

namespace skevlin {

namespace {

// A type without an entry gets the color of the last one, so the catch-all must stay at the end of
// TYPE_COLORS.
QLatin1StringView color_of(QLatin1StringView type)
{
    for (const TypeColor& tc : TYPE_COLORS)
        if (tc.type == type)
            return tc.color;
    return TYPE_COLORS.back().color;
}

void append_type(QByteArray& out, QLatin1StringView name, QLatin1StringView color)
{
    out += "{\"name\": ";
    append_json_string(out, std::string_view(name.data(), std::size_t(name.size())));
    out += ", \"color\": ";
    append_json_string(out, std::string_view(color.data(), std::size_t(color.size())));
    out += '}';
}

// The device types the page tells apart, in type-code order, then the one that stands for
// every other type.
void append_types(QByteArray& out)
{
    out += '[';
    // A comma can follow every type because the catch-all closes the array, at index
    // FILTER_TYPES.size(), which is POINT_TYPE_OTHER.
    for (QLatin1StringView type : FILTER_TYPES) {
        append_type(out, type, color_of(type));
        out += ", ";
    }
    append_type(out, TYPE_COLORS.back().type, TYPE_COLORS.back().color);
    out += ']';
}

void append_offline(QByteArray& out, const OfflineTileLayer& offline)
{
    out += ", \"offlineTiles\": {\"urlTemplate\": ";
    append_json_string(out, offline.url_template);
    out += ", \"attribution\": ";
    append_json_string(out, safe_attribution_html(offline.attribution));
    out += ", \"minZoom\": " + QByteArray::number(offline.min_zoom);
    out += ", \"maxZoom\": " + QByteArray::number(offline.max_zoom);
    out += ", \"bounds\": ";
    if (offline.bounds) {
        const auto& b = *offline.bounds;
        // Ten significant digits, with a dot in any locale: 12.3456789012 is written as
        // 12.3456789.
        out += '[' + QByteArray::number(b[0], 'g', 10) + ", " + QByteArray::number(b[1], 'g', 10) + ", " +
               QByteArray::number(b[2], 'g', 10) + ", " + QByteArray::number(b[3], 'g', 10) + ']';
    } else {
        out += "null";
    }
    if (!offline.archive_url.isEmpty()) {
        out += ", \"archive\": {\"url\": ";
        append_json_string(out, offline.archive_url);
        // Both texts carry the brace that closes the archive object; the one after this block
        // closes offlineTiles.
        out += offline.vector_tiles ? ", \"tiles\": \"vector\"}" : ", \"tiles\": \"raster\"}";
    }
    out += '}';
}

}  // namespace

QByteArray map_init_config_payload(const AppConfig& config, const OfflineTileLayer* offline)
{
    QString tile_url = config_text(config, "tile_url_template", OSM_TILE_TEMPLATE);
    const QString key = config_text(config, "tile_api_key");
    // Without a key, a placeholder in the template stays as it is.
    if (!key.isEmpty())
        tile_url.replace(QStringLiteral("{API_KEY}"), key);
    // The stored text stays as the user wrote it; the page only ever sees the reduced form.
    const QString attribution = safe_attribution_html(config_text(config, "tile_attribution", OSM_ATTRIBUTION));
    const int cap = config_int(config, "in_view_cap", 2000);
    // Dark holds for a null, absent or empty setting. Other text is trimmed and lower-cased but
    // not checked against known names, so " Light " goes out as "light".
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
    out += ", \"types\": ";
    append_types(out);
    if (offline)
        append_offline(out, *offline);
    out += '}';
    return out;
}

}  // namespace skevlin
