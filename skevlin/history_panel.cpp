/*
 * Shows past selections in a three-column table and turns a click on a row back into a selection.
 * add_entry puts a new row on top and hides the position, row number and tag in its time cell.
 * _on_cell_clicked reads them from there, stores the tag and emits deviceSelected. The table is
 * the only store, so emptying it forgets everything.
 */
#include "skevlin/history_panel.h"

#include "skevlin/device_list_panel.h"
#include "skevlin/plain_text.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace skevlin {

HistoryPanel::HistoryPanel(QWidget* parent) : QFrame(parent)
{
    setObjectName("historyPanel");
    setMinimumWidth(280);
    setMaximumWidth(580);
    setMinimumHeight(320);
    _setup_ui();
}

void HistoryPanel::_setup_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* buttons = new QHBoxLayout();
    _btn_clear = new QPushButton("Clear history", this);
    _btn_clear->setToolTip("Remove all entries from history");
    connect(_btn_clear, &QPushButton::clicked, this, &HistoryPanel::_on_clear);
    buttons->addWidget(_btn_clear);
    buttons->addStretch();
    layout->addLayout(buttons);

    _table = new QTableWidget(0, 3, this);
    _table->setHorizontalHeaderLabels({"Time", "SSID", "MAC"});
    _table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    _table->setColumnWidth(0, 140);
    _table->setColumnWidth(1, 120);
    _table->setColumnWidth(2, 120);
    _table->setAlternatingRowColors(true);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // add_entry fills row 0 cell by cell; with sorting on, the row could move away after the first
    // cell.
    _table->setSortingEnabled(false);
    connect(_table, &QTableWidget::cellClicked, this, &HistoryPanel::_on_cell_clicked);
    layout->addWidget(_table);
}

void HistoryPanel::add_entry(int iloc, double lat, double lon, const QString& ssid,
                             const QString& bssid, const QString& /*vendor*/, quint64 tag)
{
    const QString time = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss");
    _table->insertRow(0);
    auto* time_item = new QTableWidgetItem(time);
    // The numbers are kept as data on the item, so a click gets the exact doubles back and has no
    // text to parse.
    time_item->setData(Qt::UserRole, lat);
    time_item->setData(Qt::UserRole + 1, lon);
    time_item->setData(Qt::UserRole + 2, iloc);
    time_item->setData(Qt::UserRole + 3, tag);
    _table->setItem(0, 0, time_item);
    _table->setItem(0, 1, new QTableWidgetItem(shown_text(_cell_text(ssid))));
    _table->setItem(0, 2, new QTableWidgetItem(shown_text(_cell_text(bssid))));
}

void HistoryPanel::clear()
{
    // Drops the rows and their items but keeps the column headers, which QTableWidget::clear would
    // remove.
    _table->setRowCount(0);
}

void HistoryPanel::_on_clear()
{
    clear();
}

void HistoryPanel::_on_cell_clicked(int row, int /*column*/)
{
    const QTableWidgetItem* item = _table->item(row, 0);
    if (!item)
        return;
    const QVariant lat = item->data(Qt::UserRole);
    const QVariant lon = item->data(Qt::UserRole + 1);
    const QVariant iloc = item->data(Qt::UserRole + 2);
    // Tests whether the data exists, not its value, so a latitude of 0 passes.
    if (!lat.isValid() || !lon.isValid() || !iloc.isValid())
        return;
    // Set before the signal, because a directly connected slot runs inside the emit and may ask
    // for selected_tag().
    _selected_tag = item->data(Qt::UserRole + 3).toULongLong();
    emit deviceSelected(lat.toDouble(), lon.toDouble(), iloc.toInt());
}

}  // namespace skevlin
