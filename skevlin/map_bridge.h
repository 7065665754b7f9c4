#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace skevlin {

// The one object the map page sees of the program; re-emits the page's reports as signals and
// answers its requests for point records. The channel carries JSON, which has no NaN: the page
// sends an invalid bound as the text "NaN", which the channel converts to a NaN double for
// notify_map_bounds; a null hover payload arrives as an empty map.
class MapBridge : public QObject {
    Q_OBJECT
public:
    explicit MapBridge(QObject* parent = nullptr);

    // Gives the record of point `index` of the list the page knows as `list`, as JSON text;
    // empty when that list is no longer the one on show (the widget sets it).
    using RecordLookup = std::function<QByteArray(const QString& list, int index)>;
    void answer_records_with(RecordLookup lookup) { _lookup = std::move(lookup); }
    static constexpr int MAX_RECORDS_AT_ONCE = 500;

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
    // The page's request for a record: its JSON text, or "" when there is none.
    QString point_record(const QString& list, int index) const;
    // The records of a few points at once, as a JSON array (null for a point without one); ""
    // for more than MAX_RECORDS_AT_ONCE.
    QString point_records(const QString& list, const QVariantList& indexes) const;

private:
    RecordLookup _lookup;
};

}  // namespace skevlin
