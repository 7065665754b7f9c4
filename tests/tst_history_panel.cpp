/*
 * Fills a real HistoryPanel through add_entry() and checks what its table shows, how rows are
 * ordered and what deviceSelected reports on a click. A model tester watches the table's model
 * throughout, so an inconsistent row insertion or removal fails the running test even where no
 * check looks for it. Panel and tester are rebuilt before each test and each data row, and the
 * tester is released first.
 */
#include "skevlin/history_panel.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QHeaderView>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

#include <memory>

using namespace skevlin;

class TestHistoryPanel : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        _panel = std::make_unique<HistoryPanel>();
        // Reports through Qt Test, so a broken model rule counts as a failure of the test that
        // caused it and does not just print a warning.
        _tester = std::make_unique<QAbstractItemModelTester>(
            _panel->_table->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    }
    void cleanup()
    {
        // The tester observes a model that belongs to the panel's table, so it goes before the
        // panel.
        _tester.reset();
        _panel.reset();
    }

    void panel_is_built_as_the_window_needs()
    {
        HistoryPanel& p = *_panel;
        QCOMPARE(p.objectName(), QString("historyPanel"));
        QCOMPARE(p.minimumWidth(), 280);
        QCOMPARE(p.maximumWidth(), 580);
        QCOMPARE(p.minimumHeight(), 320);
        QCOMPARE(p._btn_clear->text(), QString("Clear history"));
        QCOMPARE(p._btn_clear->toolTip(), QString("Remove all entries from history"));
        const QStringList titles = {"Time", "SSID", "MAC"};
        const int widths[] = {140, 120, 120};
        QCOMPARE(p._table->columnCount(), 3);
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(p._table->horizontalHeaderItem(c)->text(), titles[c]);
            QCOMPARE(p._table->columnWidth(c), widths[c]);
            // Interactive keeps the widths above as starting values that the user can drag.
            QCOMPARE(p._table->horizontalHeader()->sectionResizeMode(c), QHeaderView::Interactive);
        }
        QVERIFY(p._table->alternatingRowColors());
        QCOMPARE(p._table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(p._table->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(p._table->editTriggers(), QAbstractItemView::NoEditTriggers);
        // With sorting on, QTableWidget may move a row as soon as an item is set in it, which
        // would upset the newest-first order and the filling of a new row.
        QVERIFY(!p._table->isSortingEnabled());
        QCOMPARE(p._table->rowCount(), 0);
    }

    void entry_texts_data()
    {
        QTest::addColumn<QString>("ssid");
        QTest::addColumn<QString>("bssid");
        QTest::addColumn<QString>("shown_ssid");
        QTest::addColumn<QString>("shown_bssid");
        QTest::newRow("plain") << "Home" << "aa:bb" << "Home" << "aa:bb";
        QTest::newRow("empty ssid") << "" << "aa:bb" << "" << "aa:bb";
        QTest::newRow("null ssid") << QString() << "aa:bb" << "" << "aa:bb";
        QTest::newRow("nan ssid") << "nan" << "aa:bb" << "" << "aa:bb";
        QTest::newRow("NaN ssid with blanks") << "  NaN\t" << "aa:bb" << "" << "aa:bb";
        QTest::newRow("blanks trimmed") << " Home " << " aa:bb " << "Home" << "aa:bb";
        QTest::newRow("NAN bssid") << "Home" << "NAN" << "Home" << "";
        const QString huge(1 << 20, QLatin1Char('W'));   // would stall the table's layout whole
        // 1 << 20 is 1,048,576 characters; the cell keeps the first 4000 and adds an ellipsis,
        // 4001 in all.
        QTest::newRow("megabyte ssid cut") << huge << "aa:bb"
                                           << huge.left(4000) + QChar(0x2026) << "aa:bb";
    }
    void entry_texts()
    {
        QFETCH(QString, ssid);
        QFETCH(QString, bssid);
        QFETCH(QString, shown_ssid);
        QFETCH(QString, shown_bssid);
        _panel->add_entry(4, 1.0, 2.0, ssid, bssid, "Vendor Inc");
        // A new entry goes in at row 0; column 1 is the SSID and column 2 the MAC.
        QCOMPARE(_panel->_table->item(0, 1)->text(), shown_ssid);
        QCOMPARE(_panel->_table->item(0, 2)->text(), shown_bssid);
    }

    void time_is_local_and_to_the_second()
    {
        // The shown text drops milliseconds, so it can lie up to a second before the real time. An
        // entry made at 10:00:00.900 reads 10:00:00, earlier than a start taken at 10:00:00.850;
        // moving the start back one second keeps it in range.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
        _panel->add_entry(1, 1.0, 2.0, "a", "b");
        const QDateTime after = QDateTime::currentDateTime();
        const QString text = _panel->_table->item(0, 0)->text();
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)").match(text).hasMatch(),
                 qPrintable(text));
        const QDateTime shown = QDateTime::fromString(text, "yyyy-MM-dd HH:mm:ss");
        QVERIFY(shown >= before && shown <= after);
    }

    void newest_entry_comes_first_and_repeats_are_kept()
    {
        _panel->add_entry(5, 1.0, 2.0, "same", "m");
        _panel->add_entry(5, 1.0, 2.0, "same", "m");
        _panel->add_entry(9, 3.0, 4.0, "newest", "n");
        QCOMPARE(_panel->_table->rowCount(), 3);
        // The number given to add_entry() is stored on the Time item under UserRole + 2. The two
        // equal entries stay as two rows, below the later one.
        const int ilocs[] = {9, 5, 5};
        for (int row = 0; row < 3; ++row)
            QCOMPARE(_panel->_table->item(row, 0)->data(Qt::UserRole + 2).toInt(), ilocs[row]);
        QCOMPARE(_panel->_table->item(0, 1)->text(), QString("newest"));
        // The vendor is accepted but never shown.
        for (int c = 0; c < 3; ++c)
            QVERIFY(!_panel->_table->item(0, c)->text().contains("Vendor"));
    }

    void new_row_is_not_selected()
    {
        _panel->add_entry(1, 1.0, 2.0, "a", "b");
        _panel->_table->selectRow(0);
        // The new row pushes the selected one down to row 1; the selection must not stay at the
        // top and so mark an entry nobody picked.
        _panel->add_entry(2, 1.0, 2.0, "c", "d");
        QVERIFY(!_panel->_table->item(0, 0)->isSelected());
    }

    void click_on_any_column_reports_the_entry_data()
    {
        QTest::addColumn<int>("column");
        QTest::newRow("Time") << 0;
        QTest::newRow("SSID") << 1;
        QTest::newRow("MAC") << 2;
    }
    void click_on_any_column_reports_the_entry()
    {
        QFETCH(int, column);
        // Goes in first and so ends up in row 1, the row clicked below. Clicking the lower row
        // shows that the data follow the row and are not simply those of the latest entry.
        _panel->add_entry(12, 51.5, -0.25, "older", "o");
        _panel->add_entry(34, -33.75, 151.125, "newer", "n");
        // 500 is under the panel's maximum of 580 and leaves room for the three columns, 380
        // together, so that each click lands on a visible cell.
        _panel->resize(500, 400);
        _panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(_panel.get()));
        QSignalSpy spy(_panel.get(), &HistoryPanel::deviceSelected);

        const QRect rect = _panel->_table->visualItemRect(_panel->_table->item(1, column));
        // visualItemRect() gives viewport coordinates, so the click is sent to the viewport and
        // not to the table itself.
        QTest::mouseClick(_panel->_table->viewport(), Qt::LeftButton, {}, rect.center());

        QCOMPARE(spy.count(), 1);
        const QList<QVariant> args = spy.takeFirst();
        // The signal carries latitude, longitude and then the number, whereas add_entry() takes
        // the number first.
        QCOMPARE(args.at(0).toDouble(), 51.5);
        QCOMPARE(args.at(1).toDouble(), -0.25);
        QCOMPARE(args.at(2).toInt(), 12);
    }

    void row_without_its_time_item_emits_nothing()
    {
        _panel->add_entry(1, 1.0, 2.0, "a", "b");
        // takeItem() hands ownership to the caller, hence the delete. The cell is left without an
        // item, and with it goes the data that a click reports.
        delete _panel->_table->takeItem(0, 0);
        QSignalSpy spy(_panel.get(), &HistoryPanel::deviceSelected);
        // Called directly with the SSID column, whose item still exists: the handler has to cope
        // with the missing Time item whichever cell was clicked.
        _panel->_on_cell_clicked(0, 1);
        QCOMPARE(spy.count(), 0);
    }

    void clear_history_button_empties_the_table()
    {
        for (int i = 0; i < 4; ++i)
            _panel->add_entry(i, 1.0, 2.0, "a", "b");
        QSignalSpy spy(_panel.get(), &HistoryPanel::deviceSelected);
        QTest::mouseClick(_panel->_btn_clear, Qt::LeftButton);
        QCOMPARE(_panel->_table->rowCount(), 0);
        QCOMPARE(spy.count(), 0);
        // The panel accepts entries again after being cleared, and clear() called from code
        // empties it just as the button does.
        _panel->add_entry(7, 1.0, 2.0, "a", "b");
        _panel->clear();
        QCOMPARE(_panel->_table->rowCount(), 0);
    }

private:
    std::unique_ptr<HistoryPanel> _panel;
    std::unique_ptr<QAbstractItemModelTester> _tester;
};

// The panel is a widget, so the tests need a full QApplication.
QTEST_MAIN(TestHistoryPanel)
#include "tst_history_panel.moc"
