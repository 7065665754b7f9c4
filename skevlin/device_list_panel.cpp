/*
 * Picks the rows of a selection that lie in a map box and shows them in a table view, fetching
 * view rows in steps. A list comes in two forms: stored entries, or, when every place of a large
 * enough selection is in it, just a flag from which the model works out each entry on demand. The
 * panel passes either form to its model, then restores the current and selected rows by number.
 * Clicks and programmatic selection both go through the model's entries, so a view row must equal
 * the entry's position in the list.
 */
#include "skevlin/device_list_panel.h"

#include "skevlin/background_work.h"
#include "skevlin/plain_text.h"
#include "skevlin/table_coordinates.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace skevlin {

// Text for a cell: trimmed, with a lone "nan" in any letter case treated as blank. " NaN " becomes
// empty, while "Nancy" stays, since the whole text is compared.
QString _cell_text(const QString& text)
{
    QString t = text.trimmed();
    if (t.compare(QLatin1String("nan"), Qt::CaseInsensitive) == 0)
        return {};
    return t;
}

// A missing value gives empty text; a present one goes through the same trimming and "nan" rule as
// plain text.
QString _cell_text(const Value& value)
{
    if (!value.has_value())
        return {};
    return _cell_text(value.text_form());
}

namespace {

// Parts of a selection's places for the cores: [from, to) of part p of `parts`.
struct Parts {
    std::size_t count = 0;
    std::size_t parts = 1;
    // Neighbouring parts share their boundary, as to(p) equals from(p + 1), so each place falls in
    // exactly one part. Ten places in four parts are cut at 0, 2, 5, 7 and 10.
    std::size_t from(std::size_t p) const { return count * p / parts; }
    std::size_t to(std::size_t p) const { return count * (p + 1) / parts; }
};

// Below 200000 places the work stays in one part, and an empty selection gives one empty part.
Parts parts_of(const Selection& selection)
{
    const std::size_t n = selection.count();
    return {n, n < 200000 ? std::size_t(1) : core_count()};
}

// Selection::extent over the cores, and how many places have both coordinates (those all lie
// in it).
struct Extent {
    std::optional<GeoBox> box;
    std::size_t placed = 0;
};

// Each part writes only its own slot of `boxes` and `placed`, so the parts need no lock; the slots
// are merged once all parts are done. An empty selection gives no box.
Extent extent_of(const Selection& selection, const Parts& parts)
{
    std::vector<std::optional<GeoBox>> boxes(parts.parts);
    std::vector<std::size_t> placed(parts.parts, 0);
    run_in_parts(parts.parts, [&](std::size_t p) {
        const std::size_t from = parts.from(p), to = parts.to(p);
        // Leaves this part's box unset, so the merge skips it.
        if (from == to)
            return;
        const TableCoordinates at(*selection.table());
        // Starts inside out, so the first real coordinate replaces both limits, and a part without
        // coordinates changes nothing when merged.
        GeoBox box{INFINITY, -INFINITY, INFINITY, -INFINITY};
        std::size_t n = 0;
        for (std::size_t k = from; k < to; ++k) {
            const std::size_t i = selection.row(k);
            const double y = at.lat(i), x = at.lon(i);
            // The argument order matters: std::min and std::max return their first argument when
            // the second is NaN, so a missing coordinate leaves the limit alone. Swapped, one NaN
            // would get into the box.
            box.south = std::min(box.south, y);
            box.north = std::max(box.north, y);
            box.west = std::min(box.west, x);
            box.east = std::max(box.east, x);
            // A place with just one coordinate still widens the box above but isn't counted here,
            // so `placed` can be below the number of places.
            n += !std::isnan(y) && !std::isnan(x);
        }
        boxes[p] = box;
        placed[p] = n;
    });
    Extent all;
    for (std::size_t p = 0; p < parts.parts; ++p) {
        all.placed += placed[p];
        const std::optional<GeoBox>& box = boxes[p];
        if (!box)
            continue;
        if (!all.box) {
            all.box = box;
            continue;
        }
        all.box->south = std::min(all.box->south, box->south);
        all.box->north = std::max(all.box->north, box->north);
        all.box->west = std::min(all.box->west, box->west);
        all.box->east = std::max(all.box->east, box->east);
    }
    return all;
}

}  // namespace

// Lists the places inside `box`, or inside the selection's own extent when no box is given. If all
// places qualify and there are at least `every_place_from` of them, the result has no entries,
// just the every-place flag and a box that holds them.
DeviceList device_list(const Selection& selection, const std::optional<GeoBox>& box,
                       std::size_t every_place_from)
{
    if (!selection.table())
        return {};
    const Parts parts = parts_of(selection);
    std::optional<GeoBox> within = box;
    if (!box) {
        const Extent extent = extent_of(selection, parts);
        within = extent.box;
        // Every place has its coordinates, so all lie in their extent: nothing to count.
        if (within && extent.placed == selection.count() && extent.placed >= every_place_from)
            return DeviceList{{}, true, within};
    }
    if (!within)
        return {};
    // Counted first, then written in place: one list, no copies of its pieces.
    const TableCoordinates at(*selection.table());
    const GeoBox b = *within;
    // One slot more than there are parts: part p stores its count at p + 1, so that the running
    // sum turns slot p into the part's first output position.
    std::vector<std::size_t> counts(parts.parts + 1, 0);
    run_in_parts(parts.parts, [&](std::size_t p) {
        std::size_t n = 0;
        for (std::size_t k = parts.from(p); k < parts.to(p); ++k)
            n += at.in(selection.row(k), b.south, b.north, b.west, b.east);
        counts[p + 1] = n;
    });
    // Counts of 3, 0 and 2 stand as {0, 3, 0, 2} and become {0, 3, 3, 5}: the third part writes
    // from entry 3, and the last slot is the total.
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    DeviceList list;
    // All places are inside, so the box is kept even when the list is too short for the
    // every-place form and its entries are written out.
    if (counts.back() == selection.count()) {
        list.places_box = b;
        list.every_place = counts.back() >= every_place_from;
        if (list.every_place)
            return list;
    }
    // Sized before the parts start, because each holds a raw pointer into the storage, which must
    // not move while they write.
    list.entries.resize(counts.back());
    run_in_parts(parts.parts, [&](std::size_t p) {
        DeviceListEntry* out = list.entries.data() + counts[p];
        for (std::size_t k = parts.from(p); k < parts.to(p); ++k) {
            const std::size_t i = selection.row(k);
            // Must be the same test over the same parts as in the counting pass; otherwise a part
            // would write past its range or leave entries unset. Entries end up in place order.
            if (at.in(i, b.south, b.north, b.west, b.east))
                *out++ = DeviceListEntry::of(at.lat(i), at.lon(i), int(i), int(k));
        }
    });
    return list;
}

// The highest possible threshold keeps the every-place form out, so callers get real entries.
std::vector<DeviceListEntry> device_list_entries(const Selection& selection,
                                                 const std::optional<GeoBox>& box)
{
    return device_list(selection, box, std::numeric_limits<std::size_t>::max()).entries;
}

namespace {

// Touching edges count as inside. Longitudes are compared as plain numbers, without wrapping at
// the 180th meridian.
bool holds(const GeoBox& outer, const GeoBox& inner)
{
    return outer.south <= inner.south && inner.north <= outer.north && outer.west <= inner.west
           && inner.east <= outer.east;
}

}  // namespace

// Entries whose table, or whose row list if filtered, no longer exists are dropped first. A
// selection already known keeps its earlier box; at KEPT entries the oldest makes room.
void KnownPlaces::remember(const Selection& selection, const GeoBox& box)
{
    std::erase_if(_known, [](const Known& k) { return k.table.expired() || (k.filtered && k.rows.expired()); });
    if (box_of(selection) || !selection.table())
        return;
    if (_known.size() >= KEPT)
        _known.erase(_known.begin());
    _known.push_back({selection.table(), selection.shared_rows(), selection.is_filtered(), box});
}

std::optional<GeoBox> KnownPlaces::box_of(const Selection& selection) const
{
    for (const Known& k : _known) {
        if (k.table.lock() != selection.table() || k.filtered != selection.is_filtered())
            continue;
        // Without a filter the table alone identifies the places. With one, the row list must be
        // the very same object: equal contents in another list don't match.
        if (!k.filtered || k.rows.lock() == selection.shared_rows())
            return k.box;
    }
    return std::nullopt;
}

// Answers without visiting a row when a remembered box shows that all places are inside `box`, or
// when no box is asked for. nullopt doesn't mean an empty list, only that device_list has to work
// it out.
std::optional<DeviceList> known_device_list(const Selection& selection, const std::optional<GeoBox>& box,
                                            const KnownPlaces& known)
{
    if (selection.count() < DeviceList::EVERY_PLACE_FROM)
        return std::nullopt;
    const std::optional<GeoBox> places = known.box_of(selection);
    if (!places || (box && !holds(*box, *places)))
        return std::nullopt;
    return DeviceList{{}, true, places};
}

namespace {

// A list of millions of entries takes a while to give back to the system: a worker does it.
void release_elsewhere(std::vector<DeviceListEntry> entries)
{
    // Shorter lists are freed right here, when the parameter goes out of scope.
    if (entries.size() < 1000000)
        return;
    run_in_background<bool>(nullptr, [entries = std::move(entries)](WorkControl&) mutable {
        // Swapping with an empty vector gives the storage back on the worker; clear() would keep
        // the capacity.
        std::vector<DeviceListEntry>().swap(entries);
        return true;
    });
}

}  // namespace

// --- DeviceListModel ---------------------------------------------------------------------

DeviceListModel::DeviceListModel(QObject* parent) : QAbstractTableModel(parent) {}

// Wraps the entries as a list that doesn't claim to be every place, so they are shown exactly as
// given.
void DeviceListModel::set_entries(std::vector<DeviceListEntry> entries, Selection selection)
{
    set_entries(DeviceList{std::move(entries), false, std::nullopt}, std::move(selection));
}

void DeviceListModel::set_entries(DeviceList list, Selection selection)
{
    // Views ask for more rows from their handlers of a change, before every other receiver has
    // heard of it: they ask again once it is over.
    _changing = true;
    beginResetModel();
    // The old entries move into `list` and are released only after the reset, when the model no
    // longer refers to them.
    std::swap(_entries, list.entries);
    _selection = std::move(selection);
    // The order counts from here: the flag needs the new selection, the coordinates need its
    // table, and the first fetch needs the entry count that follows from them.
    _every_place = list.every_place && _selection.table();
    _places_box = list.places_box;
    _at = _every_place ? std::make_unique<TableCoordinates>(*_selection.table()) : nullptr;
    _fetched = int(std::min<std::size_t>(entry_count(), ROWS_PER_FETCH));
    endResetModel();
    _changing = false;
    release_elsewhere(std::move(list.entries));
}

// In the every-place form nothing is stored: row k is place k of the selection, and its
// coordinates are read from the table. The row isn't range-checked, so it must be below
// entry_count().
DeviceListEntry DeviceListModel::entry(std::size_t row) const
{
    if (!_every_place)
        return _entries[row];
    const std::size_t i = _selection.row(row);
    return DeviceListEntry::of(_at->lat(i), _at->lon(i), int(i), int(row));
}

// Makes the view aware of `row` and up to ROWS_PER_FETCH rows after it. Rows already known,
// negative rows and rows past the end do nothing, so -1 may be passed freely.
void DeviceListModel::reveal(int row)
{
    if (_changing || row < _fetched || std::size_t(row) >= entry_count())
        return;
    // With a fetch size of 100, 250 entries and 100 rows known, reveal(120) inserts rows 100 to
    // 220; reveal(200) would stop at row 249.
    const int last = int(std::min<std::size_t>(entry_count(), std::size_t(row) + 1 + ROWS_PER_FETCH)) - 1;
    _changing = true;
    beginInsertRows({}, _fetched, last);
    _fetched = last + 1;
    endInsertRows();
    _changing = false;
}

bool DeviceListModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && !_changing && std::size_t(_fetched) < entry_count();
}

// The first unknown row is revealed together with those after it, so one call adds up to
// ROWS_PER_FETCH + 1 rows.
void DeviceListModel::fetchMore(const QModelIndex& parent)
{
    if (canFetchMore(parent))
        reveal(_fetched);
}

// Goes through set_entries, so views are reset and a very long list is freed by a worker.
void DeviceListModel::clear()
{
    set_entries(DeviceList{}, Selection{});
}

// Counts only the rows fetched so far; entry_count() is the full length. An index for a row beyond
// this count is invalid until reveal() has covered it.
int DeviceListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : _fetched;
}

int DeviceListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMNS;
}

QString DeviceListModel::_text(int row, int column) const
{
    const DeviceListEntry e = entry(std::size_t(row));
    const DeviceTablePtr& table = _selection.table();
    // Entries may come with no table, or with a text row the table doesn't have; their cells are
    // blank.
    if (!table || e.text_row < 0 || std::size_t(e.text_row) >= table->row_count())
        return {};
    static constexpr Key keys[COLUMNS] = {Key::bssid, Key::ssid, Key::vendor};
    return shown_text(_cell_text(table->value(keys[column], std::size_t(e.text_row))));
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    const int column = index.column();
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return _text(row, column);
    // Column 0 alone carries the place: UserRole is the latitude, then longitude, iloc and point
    // index. Other columns and incomplete entries give an invalid QVariant, which the click
    // handler checks for.
    if (column != 0 || role < Qt::UserRole || role > Qt::UserRole + 3)
        return {};
    const DeviceListEntry e = entry(std::size_t(row));
    if (!e.complete())
        return {};
    switch (role - Qt::UserRole) {
    case 0: return e.lat;
    case 1: return e.lon;
    case 2: return int(e.iloc);
    default: return int(e.point_index);
    }
}

QVariant DeviceListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0
        && section < COLUMNS) {
        static const char* const titles[COLUMNS] = {"MAC", "SSID", "Vendor"};
        return QString::fromLatin1(titles[section]);
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags DeviceListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

// --- DeviceListPanel ---------------------------------------------------------------------

DeviceListPanel::DeviceListPanel(QWidget* parent) : QFrame(parent)
{
    setObjectName("deviceListPanel");
    setMinimumWidth(280);
    setMaximumWidth(580);
    setMinimumHeight(320);
    _setup_ui();
}

void DeviceListPanel::_setup_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    _model = new DeviceListModel(this);
    _table = new QTableView(this);
    _table->setModel(_model);
    _table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    _table->setColumnWidth(0, 120);
    _table->setColumnWidth(1, 140);
    _table->setColumnWidth(2, 100);
    _table->setAlternatingRowColors(true);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Sorting stays off because restoring, selecting and clicking all take the view's row number
    // as the entry's position.
    _table->setSortingEnabled(false);
    layout->addWidget(_table);

    // The view emits clicked for the mouse only, so rows selected by code don't send
    // deviceSelected.
    connect(_table, &QTableView::clicked, this,
            [this](const QModelIndex& index) { _on_cell_clicked(index.row(), index.column()); });
}

void DeviceListPanel::set_devices(std::vector<DeviceListEntry> entries, DeviceTablePtr table)
{
    set_devices(std::move(entries), Selection::all_of(std::move(table)));
}

void DeviceListPanel::set_devices(std::vector<DeviceListEntry> entries, Selection selection)
{
    set_devices(DeviceList{std::move(entries), false, std::nullopt}, std::move(selection));
}

// Selection survives by row number, not by device: the same row may now show another one. With
// rows 5 and 40 selected and a new list of 30, row 5 is selected again and 40 is dropped.
void DeviceListPanel::set_devices(DeviceList list, Selection selection)
{
    // A model reset drops the selection; put back whatever still has a row to stand on.
    QItemSelectionModel* sel = _table->selectionModel();
    const QModelIndex current = sel->currentIndex();
    const int current_row = current.isValid() ? current.row() : -1;
    const int current_column = current.isValid() ? current.column() : 0;
    std::vector<int> selected_rows;
    for (const QModelIndex& index : sel->selectedRows())
        selected_rows.push_back(index.row());

    _model->set_entries(std::move(list), std::move(selection));

    const int rows = int(_model->entry_count());
    int last_kept = current_row;   // rows past those the view knows of are made known
    for (int row : selected_rows)
        last_kept = std::max(last_kept, row);
    // Has to precede the index() calls below, which give invalid indexes for rows not yet fetched.
    // An empty list makes this reveal(-1), which does nothing.
    _model->reveal(std::min(last_kept, rows - 1));
    // Restoring must not scroll: only an explicit select_row_by_* reveals a row.
    const bool auto_scroll = _table->hasAutoScroll();
    _table->setAutoScroll(false);
    // NoUpdate moves only the current cell; the selected rows are put back separately below.
    if (current_row >= 0 && current_row < rows)
        sel->setCurrentIndex(_model->index(current_row, current_column),
                             QItemSelectionModel::NoUpdate);
    for (int row : selected_rows) {
        if (row < rows)
            sel->select(_model->index(row, 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    _table->setAutoScroll(auto_scroll);
}

// `role` says whether `value` is a point index or an iloc. Without a match, the present selection
// stays; with one, the row is fetched before its index is made.
void DeviceListPanel::_select_first(int role, int value)
{
    const std::optional<std::size_t> row = _model->every_place() ? _first_place(role, value) : _first_entry(role, value);
    if (!row)
        return;
    _model->reveal(int(*row));
    const QModelIndex index = _model->index(int(*row), 0);
    _table->setCurrentIndex(index);
    _table->scrollTo(index);
}

// Scans from the top, so of several entries with the same value the first wins. Incomplete entries
// never match.
std::optional<std::size_t> DeviceListPanel::_first_entry(int role, int value) const
{
    const auto& entries = _model->entries();
    for (std::size_t row = 0; row < entries.size(); ++row) {
        const DeviceListEntry& e = entries[row];
        if (e.complete() && (role == Qt::UserRole + 3 ? e.point_index : e.iloc) == value)
            return row;
    }
    return std::nullopt;
}

// Row k of a list of every place is place k, whose row position is the selection's.
std::optional<std::size_t> DeviceListPanel::_first_place(int role, int value) const
{
    const Selection& selection = _model->selection();
    if (value < 0)
        return std::nullopt;
    const std::size_t v = std::size_t(value);
    // A point index is the place itself, and without a filter so is the row position, so a range
    // check is enough.
    if (role == Qt::UserRole + 3 || !selection.is_filtered())
        return v < selection.count() ? std::optional<std::size_t>(v) : std::nullopt;
    const std::vector<std::size_t>& rows = *selection.rows();
    // Row list {4, 9, 12} and iloc 9 give place 1. The linear search doesn't need the rows sorted.
    const auto found = std::find(rows.begin(), rows.end(), v);
    return found == rows.end() ? std::nullopt : std::optional<std::size_t>(found - rows.begin());
}

void DeviceListPanel::select_row_by_point_index(int point_index)
{
    _select_first(Qt::UserRole + 3, point_index);
}

void DeviceListPanel::select_row_by_iloc(int iloc)
{
    _select_first(Qt::UserRole + 2, iloc);
}

// Place numbers carry over only between selections of the same generation. Otherwise the place is
// turned into its table row first: place 1 of rows {4, 9} is looked up as iloc 9.
void DeviceListPanel::select_place(const Selection& selection, std::size_t place)
{
    if (place >= selection.count())
        return;
    if (selection.generation() == _model->selection().generation())
        select_row_by_point_index(int(place));
    else
        select_row_by_iloc(int(selection.row(place)));
}

void DeviceListPanel::clear()
{
    _model->clear();
}

// Whichever column was clicked, the place is read from column 0. An entry lacking any of the four
// values emits nothing.
void DeviceListPanel::_on_cell_clicked(int row, int /*column*/)
{
    const QModelIndex item = _model->index(row, 0);
    if (!item.isValid())
        return;
    const QVariant lat = item.data(Qt::UserRole);
    const QVariant lon = item.data(Qt::UserRole + 1);
    const QVariant iloc = item.data(Qt::UserRole + 2);
    const QVariant point_index = item.data(Qt::UserRole + 3);
    if (!lat.isValid() || !lon.isValid() || !iloc.isValid() || !point_index.isValid())
        return;
    emit deviceSelected(lat.toDouble(), lon.toDouble(), iloc.toInt(), point_index.toInt());
}

}  // namespace skevlin
