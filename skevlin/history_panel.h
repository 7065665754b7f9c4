// Every device the user selected, newest first, with the time of selection.
#pragma once

#include <QFrame>
#include <QString>

class QPushButton;
class QTableWidget;

namespace skevlin {

// The history lives only in the table's rows; each row's time item carries the device's
// lat, lon (doubles) and iloc (int) under Qt::UserRole ... +2. Never saved.
class HistoryPanel : public QFrame {
    Q_OBJECT
public:
    explicit HistoryPanel(QWidget* parent = nullptr);

    // `vendor` is accepted for symmetry with the other callers and not shown. `tag` names the
    // table the entry was recorded against (kept under Qt::UserRole + 3).
    void add_entry(int iloc, double lat, double lon, const QString& ssid, const QString& bssid,
                   const QString& vendor = {}, quint64 tag = 0);
    // The tag of the entry whose selection is being reported (valid during deviceSelected).
    quint64 selected_tag() const { return _selected_tag; }
    void clear();

signals:
    void deviceSelected(double lat, double lon, int iloc);

public:
    // Internals, open to tests.
    void _on_clear();
    void _on_cell_clicked(int row, int column);

    QPushButton* _btn_clear = nullptr;
    QTableWidget* _table = nullptr;

private:
    void _setup_ui();
    quint64 _selected_tag = 0;
};

}  // namespace skevlin
