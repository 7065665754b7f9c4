#pragma once

#include <QObject>
#include <QVariantMap>

namespace skevlin {

// The one object the map page sees of the program; re-emits the page's reports as signals.
// Holds no state. The channel carries JSON, which has no NaN: the page sends an invalid bound
// as the text "NaN", which the channel converts to a NaN double for notify_map_bounds; a null
// hover payload arrives as an empty map.
class MapBridge : public QObject {
    Q_OBJECT
public:
    explicit MapBridge(QObject* parent = nullptr);

signals:
    void pointClicked(int index);
    void pointHovered(int index, const QVariantMap& data);
    void inViewCount(int shown, int total);
    void mapBoundsReceived(double south, double north, double west, double east);

public slots:
    void notify_map_bounds(double south, double north, double west, double east);
    void notify_in_view_count(int shown, int total);
    void notify_click(int index);
    void notify_hover(int index, const QVariantMap& data);
};

}  // namespace skevlin
