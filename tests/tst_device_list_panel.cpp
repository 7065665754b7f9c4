/*
 * Qt Test cases for the device list panel and the list-building functions behind it. Helpers build
 * small in-memory tables and lists of entries, the panel is filled through set_devices, and the
 * results are read back from its model, its table view and the deviceSelected signal. Where a test
 * function has a partner ending in _data, Qt Test runs it once for each row that the partner adds.
 * The tests share a fresh panel and a model tester, made before a run and torn down after it.
 * Several numbers are easy to confuse here: a view row, a table row (iloc) and a place in a
 * selection (point index) can all differ for one device.
 */
#include "skevlin/device_list_panel.h"
#include "skevlin/device_table_builder.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>

using namespace skevlin;

namespace {

using Cell = std::optional<QString>;  // nullopt: missing
// Cell i belongs to table row i, so a column needs one cell for each row asked of make_table.
struct TextColumn {
    Key key;
    std::vector<Cell> cells;
};

// A hand-built table: floating lat/lon (row i at i, -i; row `unplaced` without a latitude) plus
// the given text columns.
DeviceTablePtr make_table(std::size_t rows, std::vector<TextColumn> texts, int unplaced = -1)
{
    // Columns are filled from row 0 down, one append per row. A missing value is appended too,
    // because skipping it would move the later cells up a row.
    DeviceTableBuilder table;
    for (Key key : {Key::lat, Key::lon}) {
        const std::size_t c = table.add_column(key, NumberKind::floating);
        for (std::size_t i = 0; i < rows; ++i) {
            // The default of -1 matches no row, as i starts at 0. Just the latitude is left out;
            // the longitude of that row is still written.
            if (key == Key::lat && int(i) == unplaced)
                table.append_missing(c);
            else
                table.append_floating(c, key == Key::lat ? double(i) : -double(i));
        }
    }
    // The text columns are added in ascending key order, whatever order the caller lists them in.
    // The vector is a by-value parameter, so sorting it leaves the caller's columns alone.
    std::sort(texts.begin(), texts.end(),
              [](const TextColumn& a, const TextColumn& b) { return a.key < b.key; });
    for (const TextColumn& text : texts) {
        const std::size_t c = table.add_column(text.key, NumberKind::text, DeviceTableBuilder::TextPlace::shared_arena);
        for (const Cell& cell : text.cells) {
            // An empty string is still appended as text; nullopt alone becomes a missing value.
            if (cell)
                table.append_text(c, cell->toStdString());
            else
                table.append_missing(c);
        }
    }
    return table.finish_shared(rows);
}

// n complete entries over a table whose MAC column reads "mac<i>"; entry i has point index
// i and row position 100 + i.
std::pair<std::vector<DeviceListEntry>, DeviceTablePtr> numbered(int n)
{
    // The entries point at rows 100 to 99 + n, so the table needs n + 100 rows. For n = 3 it has
    // 103 rows, and the entries use 100, 101 and 102.
    std::vector<Cell> macs;
    for (int i = 0; i < n + 100; ++i)
        macs.push_back(QString("mac%1").arg(i));
    std::vector<DeviceListEntry> entries;
    // The offset of 100 keeps view row and table row apart, so code that confuses them reads the
    // wrong MAC: entry 0 must show "mac100", not "mac0".
    for (int i = 0; i < n; ++i)
        entries.push_back(DeviceListEntry::of(10.0 + i, 20.0 + i, 100 + i, i));
    return {entries, make_table(std::size_t(n) + 100, {{Key::bssid, macs}})};
}

// Reads the display text through the model, not the view. A cell without data also gives an empty
// string, so the result cannot tell it from empty text.
QString cell(const DeviceListPanel& panel, int row, int column)
{
    return panel._model->index(row, column).data().toString();
}

// Lists view rows, which are positions in the list and not table rows. selectedRows() counts a row
// when its whole width is selected, which the panel's row-wise selection provides.
QList<int> selected_rows(const DeviceListPanel& panel)
{
    QList<int> rows;
    for (const QModelIndex& index : panel._table->selectionModel()->selectedRows())
        rows << index.row();
    return rows;
}

}  // namespace

// Lets the data tables carry these types through addColumn and QFETCH. Cell is an alias of this
// optional, so it is covered as well. The macro has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(GeoBox)

class TestDeviceListPanel : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each of its data rows, so no
    // selection or list carries over from one row to the next.
    void init()
    {
        _panel = std::make_unique<DeviceListPanel>();
        // The tester listens to the model's signals for the whole test and reports a broken model
        // contract as a test failure, for instance a row count that disagrees with the announced
        // insertions.
        _tester = std::make_unique<QAbstractItemModelTester>(
            _panel->_model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    }
    void cleanup()
    {
        // The tester refers to the panel's model, so it has to go before the panel does.
        _tester.reset();
        _panel.reset();
    }

    void table_is_built_as_the_panel_needs()
    {
        DeviceListPanel& p = *_panel;
        QCOMPARE(p.objectName(), QString("deviceListPanel"));
        QCOMPARE(p.minimumWidth(), 280);
        QCOMPARE(p.maximumWidth(), 580);
        QCOMPARE(p.minimumHeight(), 320);
        QHeaderView* header = p._table->horizontalHeader();
        const QStringList titles = {"MAC", "SSID", "Vendor"};
        const int widths[] = {120, 140, 100};
        QCOMPARE(p._model->columnCount(), 3);
        // Interactive sections can be dragged by the user, so the widths checked here are starting
        // widths.
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(p._model->headerData(c, Qt::Horizontal).toString(), titles[c]);
            QCOMPARE(p._table->columnWidth(c), widths[c]);
            QCOMPARE(header->sectionResizeMode(c), QHeaderView::Interactive);
        }
        QVERIFY(p._table->alternatingRowColors());
        QCOMPARE(p._table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(p._table->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(p._table->editTriggers(), QAbstractItemView::NoEditTriggers);
        // The tests treat a view row as the position of an entry in the list. Sorting in the view
        // would break that match.
        QVERIFY(!p._table->isSortingEnabled());
    }

    void cell_texts_data()
    {
        QTest::addColumn<bool>("has_vendor_column");
        QTest::addColumn<Cell>("bssid");
        QTest::addColumn<Cell>("ssid");
        QTest::addColumn<Cell>("vendor");
        QTest::addColumn<QStringList>("expected");

        // In the rows below, a text that is "nan" as a whole, after trimming and in any letter
        // case, counts as no value.
        const Cell mac = QString("aa:bb:cc:dd:ee:ff");
        QTest::newRow("plain") << true << mac << Cell("Home") << Cell("Acme")
                               << QStringList{"aa:bb:cc:dd:ee:ff", "Home", "Acme"};
        QTest::newRow("missing MAC shows empty") << true << Cell() << Cell("Home") << Cell("Acme")
                                                 << QStringList{"", "Home", "Acme"};
        // The vendor cell is not used in this row: the column itself is left out of the table, and
        // the panel still has to show its third column, empty.
        QTest::newRow("no vendor column") << false << mac << Cell("Home") << Cell()
                                          << QStringList{"aa:bb:cc:dd:ee:ff", "Home", ""};
        QTest::newRow("nan ssid") << true << mac << Cell("nan") << Cell("Acme")
                                  << QStringList{"aa:bb:cc:dd:ee:ff", "", "Acme"};
        QTest::newRow("NaN ssid with blanks") << true << mac << Cell(" NaN ") << Cell("Acme")
                                              << QStringList{"aa:bb:cc:dd:ee:ff", "", "Acme"};
        // "banana" contains "nan" but is not equal to it, so it stays, while the vendor "NAN" is
        // blanked. A substring search would fail here.
        QTest::newRow("nan inside a name is kept") << true << mac << Cell("banana") << Cell("NAN")
                                                   << QStringList{"aa:bb:cc:dd:ee:ff", "banana", ""};
        // Tabs are trimmed like spaces, and a cell of nothing but blanks ends up empty.
        QTest::newRow("blanks trimmed") << true << Cell(" m ") << Cell("\tHome \t") << Cell("  ")
                                        << QStringList{"m", "Home", ""};
        QTest::newRow("non-ASCII kept") << true << mac << Cell(QString::fromUtf8("Café ☕"))
                                        << Cell() << QStringList{"aa:bb:cc:dd:ee:ff",
                                                                 QString::fromUtf8("Café ☕"), ""};
        // The text has 1,048,576 characters. The cell must show the first 4000 followed by one
        // ellipsis character, 4001 in total.
        const QString huge(1 << 20, QLatin1Char('W'));   // would stall the table's layout whole
        QTest::newRow("megabyte ssid cut") << true << mac << Cell(huge) << Cell("Acme")
                                           << QStringList{"aa:bb:cc:dd:ee:ff",
                                                          huge.left(4000) + QChar(0x2026), "Acme"};
    }
    void cell_texts()
    {
        QFETCH(bool, has_vendor_column);
        QFETCH(Cell, bssid);
        QFETCH(Cell, ssid);
        QFETCH(Cell, vendor);
        QFETCH(QStringList, expected);

        // The device sits at row 1 of the table, behind an unrelated row.
        std::vector<TextColumn> columns = {{Key::bssid, {Cell("other"), bssid}},
                                           {Key::ssid, {Cell("other"), ssid}}};
        // The column can simply go last, since make_table sorts by key before it adds the columns.
        if (has_vendor_column)
            columns.push_back({Key::vendor, {Cell("other"), vendor}});
        // The entry has table row 1 but point index 0 and view row 0. A lookup by either of the
        // latter would show "other".
        _panel->set_devices({DeviceListEntry::of(1.5, 2.5, 1, 0)}, make_table(2, columns));

        QCOMPARE(_panel->_model->rowCount(), 1);
        for (int c = 0; c < 3; ++c)
            QCOMPARE(cell(*_panel, 0, c), expected[c]);
    }

    void position_values_only_when_all_present_data()
    {
        QTest::addColumn<int>("present");
        QTest::newRow("all four") << int(DeviceListEntry::has_all);
        // Clearing a single flag gives an entry that lacks one value and has the other three.
        QTest::newRow("no lat") << int(DeviceListEntry::has_all & ~DeviceListEntry::has_lat);
        QTest::newRow("no lon") << int(DeviceListEntry::has_all & ~DeviceListEntry::has_lon);
        QTest::newRow("no iloc") << int(DeviceListEntry::has_all & ~DeviceListEntry::has_iloc);
        QTest::newRow("no point index")
            << int(DeviceListEntry::has_all & ~DeviceListEntry::has_point_index);
    }
    void position_values_only_when_all_present()
    {
        QFETCH(int, present);
        DeviceListEntry entry = DeviceListEntry::of(51.25, -0.5, 7, 3);
        // The values stay in the entry and just the flag is cleared, so the panel has to go by the
        // flags and not by what the fields hold.
        entry.present = std::uint8_t(present);
        _panel->set_devices({entry}, make_table(8, {{Key::bssid, std::vector<Cell>(8, Cell("m"))}}));
        QSignalSpy spy(_panel.get(), &DeviceListPanel::deviceSelected);

        const QModelIndex item = _panel->_model->index(0, 0);
        const bool complete = present == DeviceListEntry::has_all;
        // The four roles carry latitude, longitude, table row and point index, in that order. They
        // are given together or not at all: without a latitude, the other three are invalid too.
        for (int role = Qt::UserRole; role <= Qt::UserRole + 3; ++role)
            QCOMPARE(item.data(role).isValid(), complete);
        // Only column 0 carries them.
        QVERIFY(!_panel->_model->index(0, 1).data(Qt::UserRole).isValid());
        if (complete) {
            QCOMPARE(item.data(Qt::UserRole).typeId(), QMetaType::Double);
            QCOMPARE(item.data(Qt::UserRole + 1).typeId(), QMetaType::Double);
            QCOMPARE(item.data(Qt::UserRole + 2).typeId(), QMetaType::Int);
            QCOMPARE(item.data(Qt::UserRole + 3).typeId(), QMetaType::Int);
            QCOMPARE(item.data(Qt::UserRole).toDouble(), 51.25);
            QCOMPARE(item.data(Qt::UserRole + 1).toDouble(), -0.5);
            QCOMPARE(item.data(Qt::UserRole + 2).toInt(), 7);
            QCOMPARE(item.data(Qt::UserRole + 3).toInt(), 3);
        }

        // The slot is called directly, so no window has to be shown. An incomplete row must stay
        // silent when clicked.
        _panel->_on_cell_clicked(0, 0);
        QCOMPARE(spy.count(), complete ? 1 : 0);
        // The selection helpers skip rows that carry no indices.
        _panel->select_row_by_point_index(3);
        // In the "no lat" row the entry does hold table row 7 and point index 3, yet neither
        // search may pick it, so the current index stays invalid.
        _panel->select_row_by_iloc(7);
        QCOMPARE(_panel->_table->currentIndex().isValid(), complete);
    }

    void click_on_any_column_reports_the_row_data()
    {
        QTest::addColumn<int>("column");
        QTest::newRow("MAC") << 0;
        QTest::newRow("SSID") << 1;
        QTest::newRow("Vendor") << 2;
    }
    // Goes through a real mouse click, unlike the tests that call the slot, so the connection from
    // the view to the panel is covered as well.
    void click_on_any_column_reports_the_row()
    {
        QFETCH(int, column);
        // Row 1's MAC is missing: it still carries and reports its position.
        auto table = make_table(3, {{Key::bssid, {Cell("a"), Cell(), Cell("c")}},
                                    {Key::ssid, {Cell("A"), Cell("B"), Cell("C")}}});
        _panel->set_devices({DeviceListEntry::of(1.0, 2.0, 0, 0),
                             DeviceListEntry::of(3.5, 4.5, 1, 1)},
                            table);
        _panel->resize(400, 400);
        _panel->show();
        // The click is aimed with visualRect(), which needs a laid-out view, so the window has to
        // be on screen first.
        QVERIFY(QTest::qWaitForWindowExposed(_panel.get()));
        QSignalSpy spy(_panel.get(), &DeviceListPanel::deviceSelected);

        const QModelIndex index = _panel->_model->index(1, column);
        // visualRect() is in viewport coordinates, which is why the click is sent to the viewport
        // and not to the table widget.
        const QPoint centre = _panel->_table->visualRect(index).center();
        QTest::mouseClick(_panel->_table->viewport(), Qt::LeftButton, {}, centre);

        // One click must give exactly one signal, whichever column it hits. A second connection to
        // the slot would show up here.
        QCOMPARE(spy.count(), 1);
        const QList<QVariant> args = spy.takeFirst();
        QCOMPARE(args.at(0).toDouble(), 3.5);
        QCOMPARE(args.at(1).toDouble(), 4.5);
        QCOMPARE(args.at(2).toInt(), 1);
        QCOMPARE(args.at(3).toInt(), 1);
        QCOMPARE(cell(*_panel, 1, 0), QString());
    }

    void clicking_outside_the_rows_emits_nothing()
    {
        auto [entries, table] = numbered(2);
        _panel->set_devices(entries, table);
        QSignalSpy spy(_panel.get(), &DeviceListPanel::deviceSelected);
        // With two rows, 5 lies past the end and -1 before the start. The slot has to check both
        // bounds before it looks up an entry.
        _panel->_on_cell_clicked(5, 0);
        _panel->_on_cell_clicked(-1, 0);
        QCOMPARE(spy.count(), 0);
    }

    void select_by_index_data()
    {
        QTest::addColumn<bool>("by_point_index");
        QTest::addColumn<int>("wanted");
        QTest::addColumn<int>("expected_row");  // -1: selection left as it was
        QTest::newRow("point index in list") << true << 600 << 600;
        QTest::newRow("point index first row") << true << 0 << 0;
        QTest::newRow("point index not in list") << true << 5000 << -1;
        // numbered() puts entry i at table row 100 + i, so iloc 850 is view row 750. Reading 850
        // as a view row would select the wrong device.
        QTest::newRow("iloc in list") << false << 100 + 750 << 750;
        // Row 5 exists in the table, but the list begins at table row 100, so no entry stands for
        // it.
        QTest::newRow("iloc not in list") << false << 5 << -1;
        QTest::newRow("negative iloc") << false << -1 << -1;
    }
    void select_by_index()
    {
        QFETCH(bool, by_point_index);
        QFETCH(int, wanted);
        QFETCH(int, expected_row);

        auto [entries, table] = numbered(1000);
        _panel->set_devices(entries, table);
        _panel->resize(400, 400);
        _panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(_panel.get()));
        // Row 3 is selected first so that a failed search has a selection to leave alone. The spy
        // is made after this step and sees just the search under test.
        _panel->select_row_by_point_index(3);
        QSignalSpy spy(_panel.get(), &DeviceListPanel::deviceSelected);

        if (by_point_index)
            _panel->select_row_by_point_index(wanted);
        else
            _panel->select_row_by_iloc(wanted);

        const int row = expected_row < 0 ? 3 : expected_row;
        QCOMPARE(selected_rows(*_panel), QList<int>{row});
        QCOMPARE(_panel->_table->currentIndex(), _panel->_model->index(row, 0));
        // A row scrolled out of sight has a rectangle outside the viewport, so the overlap proves
        // that the view has scrolled to the selected row, such as row 600.
        const QRect rect = _panel->_table->visualRect(_panel->_model->index(row, 0));
        QVERIFY(_panel->_table->viewport()->rect().intersects(rect));
        // Selecting from code must not emit the signal; it is kept for clicks by the user.
        QCOMPARE(spy.count(), 0);
    }

    void select_by_index_takes_the_first_match()
    {
        auto table = make_table(4, {});
        _panel->set_devices({DeviceListEntry::of(0, 0, 2, 9), DeviceListEntry::of(0, 0, 2, 9),
                             DeviceListEntry::of(0, 0, 3, 9)},
                            table);
        // Table row 3 occurs once, in view row 2. Point index 9 is shared by the three entries,
        // and the search must return to row 0 although row 2 is current, so it starts at the top
        // and not at the selection.
        _panel->select_row_by_iloc(3);
        QCOMPARE(selected_rows(*_panel), QList<int>{2});
        _panel->select_row_by_point_index(9);
        QCOMPARE(selected_rows(*_panel), QList<int>{0});
    }

    // The list's point indices are places of the selection it was filled from; after a filter,
    // until the list is refilled, a place of the new selection is found by its row instead.
    void select_place_data()
    {
        QTest::addColumn<bool>("same_selection");
        QTest::addColumn<int>("place");
        QTest::addColumn<int>("expected_row");   // -1: nothing selected
        // The list holds table rows 1, 3 and 5 as places 0, 1 and 2, so place 2 is view row 2.
        QTest::newRow("same selection, by point index") << true << 2 << 2;
        // Place 1 of the full selection is table row 1, which the list shows in view row 0. Taking
        // the place as a point index would select view row 1, the device of table row 3.
        QTest::newRow("other selection, by row") << false << 1 << 0;
        // Place 2 of the full selection is table row 2, which is not among 1, 3 and 5.
        QTest::newRow("other selection, row not listed") << false << 2 << -1;
        QTest::newRow("place beyond the selection") << true << 3 << -1;
    }
    void select_place()
    {
        QFETCH(bool, same_selection);
        QFETCH(int, place);
        QFETCH(int, expected_row);
        const DeviceTablePtr table = make_table(6, {});
        const Selection listed = Selection::of_rows(table, {1, 3, 5});
        std::vector<DeviceListEntry> entries;
        // Point index k is the place in the selection and iloc is the table row behind it: k = 1
        // gives iloc 3.
        for (std::size_t k = 0; k < listed.count(); ++k)
            entries.push_back(DeviceListEntry::of(0, 0, int(listed.row(k)), int(k)));
        _panel->set_devices(entries, listed);
        // The generation identifies the selection that the panel was filled from, which
        // select_place needs in order to choose between the two ways of searching.
        QCOMPARE(_panel->selection().generation(), listed.generation());

        _panel->select_place(same_selection ? listed : Selection::all_of(table), std::size_t(place));
        QCOMPARE(selected_rows(*_panel), expected_row < 0 ? QList<int>{} : QList<int>{expected_row});
    }

    void refill_keeps_a_selection_that_still_has_its_row_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("new_count");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("row still there") << 4 << 10 << QList<int>{4};
        QTest::newRow("list grew") << 4 << 50 << QList<int>{4};
        // A list of three ends at row 2, so the selected row 4 has no successor. The selection is
        // dropped, not moved to a neighbour.
        QTest::newRow("row gone") << 4 << 3 << QList<int>{};
        QTest::newRow("emptied") << 0 << 0 << QList<int>{};
    }
    void refill_keeps_a_selection_that_still_has_its_row()
    {
        QFETCH(int, selected);
        QFETCH(int, new_count);
        QFETCH(QList<int>, expected);

        auto [entries, table] = numbered(20);
        _panel->set_devices(entries, table);
        _panel->select_row_by_point_index(selected);
        QSignalSpy spy(_panel.get(), &DeviceListPanel::deviceSelected);

        // The refill comes with a new table object, so keeping the selection cannot depend on the
        // table being the same. Entry i has equal numbers in both lists.
        auto [fewer, table2] = numbered(new_count);
        _panel->set_devices(fewer, table2);

        QCOMPARE(_panel->_model->rowCount(), new_count);
        QCOMPARE(selected_rows(*_panel), expected);
        // A refill must not look like a click, whether it keeps the selection or drops it.
        QCOMPARE(spy.count(), 0);
    }

    // Large selections are split over the cores: the entries are those of a plain pass, in
    // place order. Row i lies at (i, -i).
    void entries_of_a_selection_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("every");   // the selection keeps every n-th row (1: no list)
        QTest::addColumn<bool>("boxed");
        QTest::newRow("small, boxed") << 50 << 1 << true;
        QTest::newRow("small, its extent") << 50 << 3 << false;
        QTest::newRow("large, boxed") << 250003 << 1 << true;
        QTest::newRow("large, filtered, boxed") << 250003 << 2 << true;
        QTest::newRow("large, filtered, its extent") << 250003 << 7 << false;
    }
    void entries_of_a_selection()
    {
        QFETCH(int, rows);
        QFETCH(int, every);
        QFETCH(bool, boxed);
        const DeviceTablePtr table = make_table(std::size_t(rows), {});
        std::vector<std::size_t> kept;
        // With 50 rows and a step of 3 this keeps rows 0, 3, ..., 48, which makes 17 places.
        for (int i = 0; i < rows; i += every)
            kept.push_back(std::size_t(i));
        const Selection selection = every == 1 ? Selection::all_of(table) : Selection::of_rows(table, kept);
        // The first pair bounds the latitude i, the second the longitude -i. For 50 rows the box
        // runs from 10.5 to 29.5 and keeps rows 11 to 29. The halves keep rows off the edges, so
        // it does not matter whether an edge counts as inside.
        const GeoBox box{10.5, double(rows) - 20.5, -double(rows) + 20.5, -10.5};
        std::vector<DeviceListEntry> expected;
        for (std::size_t k = 0; k < selection.count(); ++k) {
            const double i = double(selection.row(k));
            if (!boxed || box.contains(i, -i))
                expected.push_back(DeviceListEntry::of(i, -i, int(i), int(k)));
        }
        const std::vector<DeviceListEntry> entries =
            device_list_entries(selection, boxed ? std::optional<GeoBox>(box) : std::nullopt);
        QCOMPARE(entries.size(), expected.size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const DeviceListEntry& e = entries[k];
            const DeviceListEntry& x = expected[k];
            // The coordinates are small whole numbers, which doubles hold exactly, so a plain
            // comparison is right. Comparing position by position also catches entries joined in
            // the wrong order.
            if (e.lat != x.lat || e.lon != x.lon || e.iloc != x.iloc || e.point_index != x.point_index
                || e.text_row != x.text_row || e.present != x.present)
                QFAIL(qPrintable(QString("entry %1 differs").arg(k)));
        }
    }

    // A list of every place of its selection keeps no entries from a size on: the model reads
    // the places, and shows, selects and finds them as it does a list of entries.
    void a_list_of_every_place_data()
    {
        QTest::addColumn<int>("every");   // the selection keeps every n-th row (1: no list)
        QTest::addColumn<bool>("boxed");
        QTest::addColumn<GeoBox>("box");
        QTest::addColumn<int>("from");    // size from which a list of every place keeps no entries
        QTest::addColumn<bool>("every_place");
        QTest::addColumn<int>("unplaced");   // a row without a latitude, or -1
        const GeoBox around{-1.0, 100.0, -100.0, 1.0};
        // Rows 11 to 20 lie in this box, ten of the 40.
        const GeoBox some{10.5, 20.5, -20.5, -10.5};
        // A size of 0 takes the threshold out of play, so in these rows the outcome depends on the
        // places alone.
        QTest::newRow("every row, its extent") << 1 << false << GeoBox{} << 0 << true << -1;
        QTest::newRow("filtered, its extent") << 3 << false << GeoBox{} << 0 << true << -1;
        QTest::newRow("filtered, a box around all") << 2 << true << around << 0 << true << -1;
        QTest::newRow("some in the box") << 1 << true << some << 0 << false << -1;
        // Rows 0, 3, ..., 39 give 14 places, below the size of 1000, so the entries are kept
        // although no place is left out.
        QTest::newRow("all, but fewer than the size") << 3 << false << GeoBox{} << 1000 << false << -1;
        QTest::newRow("its extent, one row unplaced") << 1 << false << GeoBox{} << 0 << false << 7;
        QTest::newRow("a box around all, one row unplaced") << 1 << true << around << 0 << false << 7;
        // Every second row means the even ones, so row 7 is not in the selection and its missing
        // latitude does not matter.
        QTest::newRow("its extent, an unplaced row left out") << 2 << false << GeoBox{} << 0 << true << 7;
    }
    void a_list_of_every_place()
    {
        QFETCH(int, every);
        QFETCH(bool, boxed);
        QFETCH(GeoBox, box);
        QFETCH(int, from);
        QFETCH(bool, every_place);
        QFETCH(int, unplaced);
        const int rows = 40;
        std::vector<Cell> macs;
        for (int i = 0; i < rows; ++i)
            macs.push_back(QString("mac%1").arg(i));
        const DeviceTablePtr table = make_table(std::size_t(rows), {{Key::bssid, macs}}, unplaced);
        std::vector<std::size_t> kept;
        for (int i = 0; i < rows; i += every)
            kept.push_back(std::size_t(i));
        const Selection selection = every == 1 ? Selection::all_of(table) : Selection::of_rows(table, kept);
        const std::optional<GeoBox> within = boxed ? std::optional<GeoBox>(box) : std::nullopt;

        DeviceList list = device_list(selection, within, std::size_t(from));
        // These checks have to come before set_devices, which is given the list by move.
        QCOMPARE(list.every_place, every_place);
        QCOMPARE(list.entries.empty(), every_place);
        const std::vector<DeviceListEntry> expected = device_list_entries(selection, within);
        // The box follows from whether each place has an entry, not from every_place. In the row
        // with a size of 1000 the list keeps its 14 entries and still carries a box.
        QCOMPARE(list.places_box.has_value(), expected.size() == selection.count());
        _panel->set_devices(std::move(list), selection);
        QCOMPARE(_panel->_model->every_place(), every_place);
        // The model must report the same count whether it holds entries or reads the places, so
        // the plain entry list serves as the reference for both.
        QCOMPARE(_panel->_model->entry_count(), expected.size());
        QCOMPARE(_panel->_model->rowCount(), int(expected.size()));
        for (std::size_t row = 0; row < expected.size(); ++row) {
            const DeviceListEntry& x = expected[row];
            const QModelIndex index = _panel->_model->index(int(row), 0);
            QCOMPARE(index.data().toString(), QString("mac%1").arg(x.iloc));
            QCOMPARE(index.data(Qt::UserRole).toDouble(), x.lat);
            QCOMPARE(index.data(Qt::UserRole + 1).toDouble(), x.lon);
            QCOMPARE(index.data(Qt::UserRole + 2).toInt(), x.iloc);
            QCOMPARE(index.data(Qt::UserRole + 3).toInt(), x.point_index);
        }
        // back() and front() need at least one entry, which each data row provides.
        const DeviceListEntry& last = expected.back();
        // The last row is selected first and then the first one, so both searches have to move the
        // selection and neither can pass by leaving it as it was.
        _panel->select_row_by_iloc(last.iloc);
        QCOMPARE(selected_rows(*_panel), QList<int>{int(expected.size()) - 1});
        _panel->select_row_by_point_index(expected.front().point_index);
        QCOMPARE(selected_rows(*_panel), QList<int>{0});
        _panel->select_row_by_iloc(rows + 5);   // no such row: the selection stays
        QCOMPARE(selected_rows(*_panel), QList<int>{0});
    }

    // A box found around every place of a selection is known again for the same rows (any
    // selection of every row of the table, or the same row list), never for other rows, and a
    // large list of every place is then made without a pass when the view holds that box.
    void known_places_data()
    {
        // What counts is the identity of a row list, not its content, except that selections of
        // the whole table are alike. A new list of the same odd rows is therefore unknown.
        QTest::addColumn<QString>("remembered");   // "all", "filtered"
        QTest::addColumn<QString>("asked");        // "all", "same rows", "other rows", "other table", "freed"
        QTest::addColumn<bool>("known");
        QTest::newRow("every row, again") << "all" << "all" << true;
        QTest::newRow("every row, asked filtered") << "all" << "other rows" << false;
        QTest::newRow("filtered, the same rows") << "filtered" << "same rows" << true;
        QTest::newRow("filtered, equal rows in another list") << "filtered" << "other rows" << false;
        QTest::newRow("filtered, asked every row") << "filtered" << "all" << false;
        QTest::newRow("another table") << "all" << "other table" << false;
        QTest::newRow("rows freed") << "filtered" << "freed" << false;
    }
    void known_places()
    {
        QFETCH(QString, remembered);
        QFETCH(QString, asked);
        QFETCH(bool, known);
        // The odd rows number EVERY_PLACE_FROM + 5, so the filtered selection is above the limit
        // as well.
        const std::size_t rows = 2 * DeviceList::EVERY_PLACE_FROM + 10;   // the odd rows: a large list too
        const DeviceTablePtr table = make_table(rows, {});
        std::vector<std::size_t> odd;
        for (std::size_t i = 1; i < rows; i += 2)
            odd.push_back(i);
        std::optional<Selection> kept = remembered == "all" ? Selection::all_of(table) : Selection::of_rows(table, odd);
        KnownPlaces places;
        // The box is a little wider than the true extent, whose latitude ends at rows - 1. Getting
        // exactly this box back later shows that it was remembered and not worked out again.
        const GeoBox box{0.0, double(rows), -double(rows), 0.0};
        places.remember(*kept, box);

        // For "same rows" no branch below applies, and the question stays a copy of the remembered
        // selection.
        Selection question = *kept;
        if (asked == "all")
            question = Selection::all_of(table);
        else if (asked == "other rows")
            question = Selection::of_rows(table, odd);
        else if (asked == "other table")
            question = Selection::all_of(make_table(rows, {}));
        else if (asked == "freed") {
            // The question is a copy of the selection, so two holders have to let go of it: the
            // reset drops one and the assignment replaces the other.
            kept.reset();
            question = Selection::of_rows(table, odd);
        }
        QCOMPARE(places.box_of(question).has_value(), known);

        // The list: at once for a view around the box, not for one cutting into it.
        const GeoBox around{-1.0, double(rows) + 1, -double(rows) - 1, 1.0};
        const GeoBox cutting{10.0, double(rows) + 1, -double(rows) - 1, 1.0};
        const std::optional<DeviceList> list = known_device_list(question, around, places);
        QCOMPARE(list.has_value(), known);
        // This holds in each data row: unknown rows give no list, and for known ones the view
        // begins at latitude 10 while the box begins at 0.
        QVERIFY(!known_device_list(question, cutting, places));
        // An unknown selection gives no list, so the dereferences below are for the known rows.
        if (!known)
            return;
        QVERIFY(list->every_place);
        // Without a view box there is nothing that could cut into the places, so the remembered
        // box is enough by itself.
        QCOMPARE(known_device_list(question, std::nullopt, places)->places_box, std::optional<GeoBox>(box));
        _panel->set_devices(*list, question);
        // The entry count is compared, not rowCount(), because a list this long may reach the view
        // in steps.
        QCOMPARE(_panel->_model->entry_count(), question.count());
        QCOMPARE(_panel->_model->index(0, 0).data(Qt::UserRole + 2).toInt(), int(question.row(0)));
    }

    // A list longer than one step reaches the view a step at a time; every entry can still be
    // selected, and a refill keeps a selection past the first step.
    void long_lists_reach_the_view_in_steps()
    {
        const int step = DeviceListModel::ROWS_PER_FETCH;
        auto [entries, table] = numbered(step + 10);
        _panel->set_devices(entries, table);
        QCOMPARE(_panel->_model->rowCount(), step);
        QVERIFY(_panel->_model->canFetchMore({}));

        // Row step + 7 has not been given to the view yet, so the search has to cover the entries
        // and then fetch rows until the match can be selected. The second step holds just the ten
        // that remain.
        _panel->select_row_by_point_index(step + 7);
        QCOMPARE(selected_rows(*_panel), QList<int>{step + 7});
        QCOMPARE(_panel->_model->rowCount(), step + 10);
        QVERIFY(!_panel->_model->canFetchMore({}));

        // The refill starts again from the first step, so keeping this selection means fetching
        // past it once more.
        _panel->set_devices(entries, table);
        QCOMPARE(selected_rows(*_panel), QList<int>{step + 7});
        QCOMPARE(cell(*_panel, step + 7, 0), QString("mac%1").arg(100 + step + 7));

        // The shorter list must also forget the old fetch state, or the view would go on asking
        // for rows that are gone.
        auto [fewer, table2] = numbered(3);
        _panel->set_devices(fewer, table2);
        QCOMPARE(_panel->_model->rowCount(), 3);
        QVERIFY(!_panel->_model->canFetchMore({}));
        QCOMPARE(selected_rows(*_panel), QList<int>{});
    }

    void fetching_more_adds_the_next_step()
    {
        const int step = DeviceListModel::ROWS_PER_FETCH;
        auto [entries, table] = numbered(step + 10);
        _panel->set_devices(entries, table);
        QSignalSpy inserted(_panel->_model, &QAbstractItemModel::rowsInserted);
        _panel->_model->fetchMore({});
        // The ten remaining rows have to arrive as one insertion, not as one signal per row.
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(_panel->_model->rowCount(), step + 10);
        QCOMPARE(cell(*_panel, step + 9, 0), QString("mac%1").arg(100 + step + 9));
        // With nothing left to fetch the call must do nothing. An announced insertion of no rows
        // would break the model contract.
        _panel->_model->fetchMore({});
        QCOMPARE(inserted.count(), 1);
    }

    void refill_does_not_scroll_back_to_the_selection()
    {
        auto [entries, table] = numbered(1000);
        _panel->set_devices(entries, table);
        _panel->resize(400, 400);
        _panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(_panel.get()));
        _panel->select_row_by_point_index(4);
        QScrollBar* bar = _panel->_table->verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        // The position is read back because the scroll bar may adjust the value it was given. The
        // check that follows makes sure there was something to scroll; at 0 the test would prove
        // nothing.
        const int scrolled = bar->value();
        QVERIFY(scrolled > 0);

        _panel->set_devices(entries, table);
        // Layout or scrolling that the view has put off runs here, so a late jump back to row 4
        // would be seen by the checks below.
        QCoreApplication::processEvents();

        QCOMPARE(selected_rows(*_panel), QList<int>{4});
        QCOMPARE(bar->value(), scrolled);
    }

    void rows_keep_the_order_of_the_list()
    {
        auto table = make_table(3, {{Key::bssid, {Cell("a"), Cell("b"), Cell("c")}}});
        // The table rows are 2, 0 and 1, so the MACs must read c, a, b. Sorting by table row or by
        // MAC would give a, b, c.
        _panel->set_devices({DeviceListEntry::of(0, 0, 2, 0), DeviceListEntry::of(0, 0, 0, 1),
                             DeviceListEntry::of(0, 0, 1, 2)},
                            table);
        QCOMPARE(cell(*_panel, 0, 0), QString("c"));
        QCOMPARE(cell(*_panel, 1, 0), QString("a"));
        QCOMPARE(cell(*_panel, 2, 0), QString("b"));
    }

    void clear_empties_the_list_and_releases_the_table()
    {
        auto [entries, table] = numbered(5);
        // The weak pointer watches the table without keeping it alive.
        std::weak_ptr<const DeviceTable> watch = table;
        // The test gives up its own reference here. A copy left in this function would keep the
        // table alive, and the last check could not hold.
        _panel->set_devices(entries, std::move(table));
        _panel->select_row_by_point_index(2);
        _panel->clear();
        QCOMPARE(_panel->_model->rowCount(), 0);
        QVERIFY(selected_rows(*_panel).isEmpty());
        QVERIFY(watch.expired());
    }

    void cell_text_of_values_data()
    {
        // The number is the position in the array of values that the test builds, so the two must
        // keep the same order.
        QTest::addColumn<int>("kind");  // 0 absent, 1 missing, 2 text, 3 integer, 4 floating
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("number");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absent") << 0 << QString() << 0.0 << "";
        QTest::newRow("missing") << 1 << QString() << 0.0 << "";
        QTest::newRow("text trimmed") << 2 << " x y " << 0.0 << "x y";
        QTest::newRow("text nAn") << 2 << "nAn" << 0.0 << "";
        QTest::newRow("integer") << 3 << QString() << -67.0 << "-67";
        // A floating value keeps its decimal part even when it is whole, so 6.0 reads "6.0", while
        // the integer above reads "-67".
        QTest::newRow("floating whole") << 4 << QString() << 6.0 << "6.0";
        // A floating NaN is shown like a missing value, in line with the text "nan".
        QTest::newRow("floating nan") << 4 << QString() << qQNaN() << "";
    }
    void cell_text_of_values()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(double, number);
        QFETCH(QString, expected);
        const Value values[] = {Value::absent(), Value::missing(), Value::of_text(text),
                                Value::of_integer(std::int64_t(number)),
                                Value::of_floating(number)};
        QCOMPARE(_cell_text(values[kind]), expected);
    }

private:
    std::unique_ptr<DeviceListPanel> _panel;
    // Declared after the panel, so if cleanup() has not run, the members are still destroyed in
    // the order it uses: tester first, then panel.
    std::unique_ptr<QAbstractItemModelTester> _tester;
};

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestDeviceListPanel)
#include "tst_device_list_panel.moc"
