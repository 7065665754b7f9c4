// The window's export of the current view: the rows in view found on a worker for large
// selections, and a large file written on a worker while the window's own event loop runs on.
#include "skevlin/main_window.h"

#include "skevlin/export_progress.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"
#include "skevlin/plain_text.h"
#include "skevlin/table_export.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStatusBar>

#include <cmath>
#include <memory>

namespace skevlin {

Q_DECLARE_LOGGING_CATEGORY(lcMainWindow)

namespace {

constexpr int EXPORT_STEPS = 1000;

}  // namespace

void MainWindow::_on_export()
{
    // The selection is immutable: keeping it is as good as a copy.
    const Selection selection = _selection;
    if (selection.count() == 0) {
        QMessageBox::information(this, QStringLiteral("Export"),
                                 QStringLiteral("No data to export. Import a CSV first."));
        return;
    }
    // The header names travel with the rows: a load finishing meanwhile must not rename them.
    const ColumnMap column_map = _column_map.value_or(ColumnMap());
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(_map_widget->bridge, &MapBridge::mapBoundsReceived, this,
                          [this, selection, column_map, connection](double s, double n, double w, double e) {
                              disconnect(*connection);
                              _finish_export(selection, column_map, s, n, w, e);
                          });
    _map_widget->report_bounds();
}

void MainWindow::_finish_export(const Selection& selection, const ColumnMap& column_map,
                                double south, double north, double west, double east)
{
    if (std::isnan(south) || std::isnan(north) || std::isnan(west) || std::isnan(east)) {
        QMessageBox::warning(this, QStringLiteral("Export"),
                             QStringLiteral("Could not get map view. Ensure the map has loaded and try again."));
        return;
    }
    const GeoBox box{south, north, west, east};
    if (selection.count() < FILTER_ON_WORKER_FROM) {
        _export_inside(selection.within(box), column_map);
        return;
    }
    // Finding the rows in view passes over every row: a worker does it, and the window stays
    // free meanwhile. Only one export is ever asked for at a time (the file dialog is modal).
    _export_within_task = run_in_background<Selection>(
        this, [selection, box](WorkControl&) { return selection.within(box); },
        {.result = [this, column_map](Selection inside) { _export_inside(inside, column_map); }});
}

void MainWindow::_export_inside(const Selection& inside, const ColumnMap& column_map)
{
    if (inside.count() == 0) {
        QMessageBox::information(
            this, QStringLiteral("Export"),
            QStringLiteral("No devices in the current map view. Pan or zoom to include devices, then export."));
        return;
    }
    const QString path = _ask_export_path();
    if (path.isEmpty())
        return;
    if (inside.count() > BACKGROUND_EXPORT_ROWS) {
        _export_in_background(inside, column_map, path);
        return;
    }
    QString error;
    if (!_export_to_path(inside, column_map, path, &error))
        _report_export_failure(error);
}

void MainWindow::_report_export_failure(const QString& error)
{
    if (error == export_cancelled_message()) {   // the user's choice, not a failure
        _status->showMessage(error);
        return;
    }
    qCCritical(lcMainWindow).noquote() << QStringLiteral("Export failed\n") + error;
    show_plain_message(this, QMessageBox::Warning, QStringLiteral("Export Error"), error);
    _status->showMessage(QStringLiteral("Export failed."));
}

// The write runs on a worker behind a window-modal progress dialog, and the window's own event
// loop goes on meanwhile: no loop of the export's own holds one event open for the whole write.
void MainWindow::_export_in_background(const Selection& selection, const ColumnMap& column_map,
                                       const QString& path)
{
    auto* dialog = new QProgressDialog(tr("Exporting to %1\u2026").arg(QFileInfo(path).fileName()), tr("Cancel"),
                                       0, EXPORT_STEPS, this);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    const PlacemarkColours colours = _placemark_colours();
    // The work's answer: empty once written, else why not.
    _export_task = run_in_background<QString>(
        this,
        [selection, column_map, path, colours](WorkControl& work) {
            int last = -1;
            auto progress = [&work, &last](std::size_t done, std::size_t total) {
                const int step = total ? int(double(done) / double(total) * (EXPORT_STEPS - 1)) : 0;
                if (step != last)
                    work.report_progress(step, EXPORT_STEPS);
                last = step;
                return !work.is_cancelled();
            };
            QString error;
            if (export_table(selection, column_map, path, &error, progress, colours))
                return QString();
            return error.isEmpty() ? export_cancelled_message() : error;
        },
        // Handled once the work has returned, cancelled or not: a cancel that came too late to
        // stop the write still reports the file written.
        {.progress = [dialog](int step, int) { dialog->setValue(step); },
         .ended = [this, dialog, count = selection.count(), path] {
             dialog->deleteLater();
             const QString error = _export_task.result().value_or(export_cancelled_message());
             if (!error.isEmpty()) {
                 _report_export_failure(error);
                 return;
             }
             _status->showMessage(QStringLiteral("Exported %1 rows to %2").arg(format_count((long long)count), path));
         }});
    connect(dialog, &QProgressDialog::canceled, this, [this] { _export_task.cancel(); });
    dialog->show();
}

bool MainWindow::_export_to_path(const Selection& selection, const ColumnMap& column_map,
                                 const QString& path, QString* error)
{
    if (!export_table_with_progress(this, selection, column_map, path, error, _placemark_colours()))
        return false;
    _status->showMessage(QStringLiteral("Exported %1 rows to %2")
                             .arg(format_count((long long)selection.count()), path));
    return true;
}

}  // namespace skevlin
