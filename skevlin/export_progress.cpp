#include "skevlin/export_progress.h"

#include "skevlin/table_export.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QProgressDialog>
#include <QThread>

#include <atomic>
#include <memory>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("ExportProgress", text);
}

constexpr int STEPS = 1000;

}  // namespace

bool export_table_with_progress(QWidget* parent, const Selection& selection,
                                const ColumnMap& column_map, const QString& path, QString* error)
{
    if (selection.count() <= BACKGROUND_EXPORT_ROWS)
        return export_table(selection, column_map, path, error);

    QProgressDialog dialog(tr("Exporting to %1\u2026").arg(QFileInfo(path).fileName()), tr("Cancel"), 0,
                           STEPS, parent);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    std::atomic<bool> cancel{false};
    QObject::connect(&dialog, &QProgressDialog::canceled, &dialog, [&cancel] { cancel.store(true); });

    bool written = false;
    QString message;
    auto progress = [&dialog, &cancel](std::size_t done, std::size_t total) {
        const int step = total ? int(double(done) / double(total) * (STEPS - 1)) : 0;
        // Dropped with the dialog should it go first.
        QMetaObject::invokeMethod(&dialog, [&dialog, step] { dialog.setValue(step); }, Qt::QueuedConnection);
        return !cancel.load();
    };
    std::unique_ptr<QThread> worker(QThread::create([&] {
        written = export_table(selection, column_map, path, &message, progress);
    }));
    QEventLoop loop;
    // Queued to this thread: a worker that ends before exec() still ends the loop.
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker->start();
    dialog.show();
    loop.exec();
    worker->wait();
    if (!written && error)
        *error = message;
    return written;
}

}  // namespace skevlin
