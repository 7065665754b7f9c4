// The devices inside the current map view: MAC, SSID and vendor, one row per device.
#pragma once

#include "skevlin/selection.h"
#include "skevlin/table_coordinates.h"

#include <QAbstractTableModel>
#include <QFrame>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QTableView;

namespace skevlin {

// Text of a value for a table cell: empty for absent or missing, otherwise the text form
// trimmed, and empty when that reads "nan" in any letter case.
QString _cell_text(const Value& value);
QString _cell_text(const QString& text);

// One device to list. The list is refilled with every device in view on each pan, so an
// entry is 32 bytes and copies no text: its MAC, SSID and vendor are read, only when a row
// is painted, from row `text_row` of the table of the selection handed to
// DeviceListPanel::set_devices (the table `iloc` refers to; `point_index` is a place of that
// selection). A member whose bit is not in `present` is absent and counts as missing; a
// negative `text_row` means all three texts are absent.
struct DeviceListEntry {
    enum Member : std::uint8_t {
        has_lat = 1, has_lon = 2, has_iloc = 4, has_point_index = 8,
        has_all = has_lat | has_lon | has_iloc | has_point_index
    };

    double lat = 0.0;
    double lon = 0.0;
    std::int32_t iloc = 0;
    std::int32_t point_index = 0;
    std::int32_t text_row = -1;
    std::uint8_t present = 0;

    // The usual entry: every member present, texts from row `iloc`.
    static DeviceListEntry of(double lat, double lon, int iloc, int point_index)
    {
        return {lat, lon, iloc, point_index, iloc, has_all};
    }
    bool complete() const { return present == has_all; }
};
static_assert(sizeof(DeviceListEntry) <= 32);

// The entries for the places of `selection` whose rows lie in `box`, in place order; without a
// box, in the smallest box holding them all (Selection::extent). Safe on any thread.
std::vector<DeviceListEntry> device_list_entries(const Selection& selection,
                                                 const std::optional<GeoBox>& box);

// A list to show. From EVERY_PLACE_FROM entries, a list holding every place of its selection
// keeps no entries: entry k is place k, read from the table when asked (at 10M rows the entries
// would be 320 MB, written on every fill). `places_box`, when set, holds every place of the
// selection: the list is all of them.
struct DeviceList {
    static constexpr std::size_t EVERY_PLACE_FROM = 100000;

    std::vector<DeviceListEntry> entries;
    bool every_place = false;   // entries left empty: the places stand for them
    std::optional<GeoBox> places_box;
};

// device_list_entries as a DeviceList; `every_place_from` is the size from which a list of
// every place keeps no entries. Safe on any thread.
DeviceList device_list(const Selection& selection, const std::optional<GeoBox>& box,
                       std::size_t every_place_from = DeviceList::EVERY_PLACE_FROM);

// Boxes known to hold every place of a selection, from lists that found them all: a list of
// every place of the same rows again (the filter cleared, a view around them all) then needs
// no pass over them. Keeps neither tables nor row lists alive.
class KnownPlaces {
public:
    void remember(const Selection& selection, const GeoBox& box);
    std::optional<GeoBox> box_of(const Selection& selection) const;

private:
    struct Known {
        std::weak_ptr<const DeviceTable> table;
        std::weak_ptr<const std::vector<std::size_t>> rows;
        bool filtered = false;
        GeoBox box;
    };
    static constexpr std::size_t KEPT = 4;
    std::vector<Known> _known;   // the latest last
};

// The list of every place of a large selection, made without a pass when `known` holds a box
// around them all that lies in `box` (any such box without one); nothing otherwise.
std::optional<DeviceList> known_device_list(const Selection& selection, const std::optional<GeoBox>& box,
                                            const KnownPlaces& known);

// Read-only table model over the entries. Column 0 serves, under Qt::UserRole ... +3, the
// entry's lat, lon (doubles), iloc and point index (ints) when all four are present.
class DeviceListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int COLUMNS = 3;
    // Rows are handed to the view this many at a time, more as it scrolls near the end: the
    // view's own bookkeeping on a reset grows with the rows it is told of, and a refill of
    // millions would hold the window for seconds.
    static constexpr int ROWS_PER_FETCH = 50000;

    explicit DeviceListModel(QObject* parent = nullptr);

    void set_entries(std::vector<DeviceListEntry> entries, Selection selection);
    void set_entries(DeviceList list, Selection selection);
    void clear();
    // The entries kept as a list: empty when they are the selection's places (every_place()).
    const std::vector<DeviceListEntry>& entries() const { return _entries; }
    bool every_place() const { return _every_place; }
    const std::optional<GeoBox>& places_box() const { return _places_box; }
    std::size_t entry_count() const { return _every_place ? _selection.count() : _entries.size(); }
    DeviceListEntry entry(std::size_t row) const;
    const Selection& selection() const { return _selection; }
    const DeviceTablePtr& table() const { return _selection.table(); }

    // Makes row `row` of the entries one the view knows (fetching up to it).
    void reveal(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QString _text(int row, int column) const;

    std::vector<DeviceListEntry> _entries;
    Selection _selection;
    bool _every_place = false;
    std::optional<GeoBox> _places_box;
    std::unique_ptr<TableCoordinates> _at;   // of the selection's table, for every_place
    int _fetched = 0;   // rows the view knows of: a prefix of the entries
    bool _changing = false;   // a reset or an insertion is being told
};

class DeviceListPanel : public QFrame {
    Q_OBJECT
public:
    explicit DeviceListPanel(QWidget* parent = nullptr);

    // Replaces the rows; texts are read from the selection's table (which the panel keeps alive
    // until the next call or clear()). The selected row stays selected if it still exists.
    void set_devices(std::vector<DeviceListEntry> entries, Selection selection);
    void set_devices(DeviceList list, Selection selection);
    // The same with every row of `table` as the selection.
    void set_devices(std::vector<DeviceListEntry> entries, DeviceTablePtr table);
    const Selection& selection() const { return _model->selection(); }
    // Select and reveal the first row carrying that index; nothing is emitted.
    void select_row_by_point_index(int point_index);
    void select_row_by_iloc(int iloc);
    // Selects the entry for place `place` of `selection`: by its point index while the list
    // holds places of that same selection, else (the list not yet refilled after a filter) by
    // the row position the place stands for.
    void select_place(const Selection& selection, std::size_t place);
    void clear();

signals:
    void deviceSelected(double lat, double lon, int iloc, int point_index);

public:
    // Internals, open to tests.
    void _on_cell_clicked(int row, int column);

    QTableView* _table = nullptr;
    DeviceListModel* _model = nullptr;

private:
    void _setup_ui();
    void _select_first(int role, int value);
    std::optional<std::size_t> _first_entry(int role, int value) const;
    std::optional<std::size_t> _first_place(int role, int value) const;
};

}  // namespace skevlin
