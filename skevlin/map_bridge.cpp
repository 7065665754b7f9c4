/*
 * Passes the map page's reports on as signals with their values unchanged, and answers its record
 * requests through the one lookup set with answer_records_with(), giving an empty string until
 * that is set.
 */
#include "skevlin/map_bridge.h"

namespace skevlin {

MapBridge::MapBridge(QObject* parent) : QObject(parent) {}

void MapBridge::notify_map_bounds(double south, double north, double west, double east)
{
    emit mapBoundsReceived(south, north, west, east);
}

void MapBridge::notify_in_view_count(int shown, int total)
{
    emit inViewCount(shown, total);
}

void MapBridge::notify_click(int index)
{
    emit pointClicked(index);
}

void MapBridge::notify_hover(int index, const QVariantMap& data)
{
    emit pointHovered(index, data);
}

QString MapBridge::point_record(const QString& list, int index) const
{
    // Records are pure ASCII JSON (map_payload.h).
    return _lookup ? QString::fromLatin1(_lookup(list, index)) : QString();
}

QString MapBridge::point_records(const QString& list, const QVariantList& indexes) const
{
    if (!_lookup || indexes.size() > MAX_RECORDS_AT_ONCE)
        return {};
    QByteArray out("[");
    for (const QVariant& index : indexes) {
        // The size is still 1 only before the first element, as each one adds text.
        if (out.size() > 1)
            out += ", ";
        // An index whose type has no conversion to int yields null, so the reply keeps the
        // request's order and length.
        const QByteArray record = index.canConvert<int>() ? _lookup(list, index.toInt()) : QByteArray();
        out += record.isEmpty() ? QByteArrayLiteral("null") : record;
    }
    out += ']';
    return QString::fromLatin1(out);
}

}  // namespace skevlin
