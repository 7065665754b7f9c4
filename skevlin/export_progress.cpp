/*
 * Runs a small export directly on the calling thread and a large one on a worker, while a local
 * event loop keeps the window alive. The worker's progress callback moves the dialog and passes a
 * cancel request on to the export. The end of the work quits the loop, and only then is the
 * outcome collected and returned.
 */
#include "skevlin/export_progress.h"

#include "skevlin/background_work.h"
#include "skevlin/table_export.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QProgressDialog>

#include <optional>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("ExportProgress", text);
}

constexpr int STEPS = 1000;

}  // namespace

bool export_table_with_progress(QWidget* parent, const Selection& selection,
                                const ColumnMap& column_map, const QString& path, QString* error,
                                PlacemarkColours colours)
{
    if (selection.count() <= BACKGROUND_EXPORT_ROWS)
        return export_table(selection, column_map, path, error, {}, colours);

    QProgressDialog dialog(tr("Exporting to %1\u2026").arg(QFileInfo(path).fileName()), tr("Cancel"), 0,
                           STEPS, parent);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    struct Outcome {
        bool written = false;
        QString message;
    };
    QEventLoop loop;
    // The worker borrows selection and column_map by reference, which holds only because
    // task.result() below is reached before this function returns. The path and colours are
    // copied.
    BackgroundTask<Outcome> task = run_in_background<Outcome>(
        &loop,
        [&selection, &column_map, path, colours](WorkControl& work) {
            Outcome out;
            int last = -1;
            auto progress = [&work, &last](std::size_t done, std::size_t total) {
                // Scaled to 0..999: 50,000 of 200,000 rows give int(249.75) = 249, and a total of
                // zero gives 0. A step equal to the last one is not reported, so the window's
                // thread isn't flooded with updates that would not move the bar.
                const int step = total ? int(double(done) / double(total) * (STEPS - 1)) : 0;
                if (step != last)
                    work.report_progress(step, STEPS);
                last = step;
                return !work.is_cancelled();
            };
            out.written = export_table(selection, column_map, path, &out.message, progress, colours);
            return out;
        },
        // Queued to this thread: a worker that ends before exec() still ends the loop.
        {.progress = [&dialog](int step, int) { dialog.setValue(step); }, .ended = [&loop] { loop.quit(); }});
    QObject::connect(&dialog, &QProgressDialog::canceled, &dialog, [&task] { task.cancel(); });
    dialog.show();
    loop.exec();
    const std::optional<Outcome> outcome = task.result();   // waits for the worker
    const bool written = outcome && outcome->written;
    const QString message = outcome ? outcome->message : export_cancelled_message();
    if (!written && error)
        *error = message;
    return written;
}

}  // namespace skevlin
