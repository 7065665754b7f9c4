// Loading a survey file off the GUI thread, reporting back by signals.
#pragma once

#include "skevlin/background_work.h"
#include "skevlin/device_table.h"
#include "skevlin/table_loader.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace skevlin {

// Runs load_wigle_csv once on a background worker, for a regular file only: its reads always
// end, so an interrupted load stops within one block. The signals are emitted on the worker
// and reach receivers on other threads queued. While the file is read, progress(current, total)
// tells how much of it has been read (in KiB, or coarser beyond 2 TiB; nothing for a file read
// in one block). Exactly one of loadFinished and error is emitted per run, and loadFinished is
// preceded by progress(n, n) with n the row count. requestInterruption() abandons the load
// (reported through error). Destroying it abandons a running load and waits for the worker.
class LoaderThread : public QObject {
    Q_OBJECT

public:
    explicit LoaderThread(const QString& path);
    ~LoaderThread() override;

    QString path() const { return _path; }
    void start();
    bool wait();   // until the worker has returned; true
    void requestInterruption();
    // Of the last successful run; read once wait() has returned.
    Windows1252Fields windows1252() const { return _windows1252; }
    std::size_t without_position() const { return _without_position; }

signals:
    void progress(int current, int total);
    void loadFinished(skevlin::DeviceTablePtr table, skevlin::ColumnMap column_map);
    void error(const QString& message);

private:
    void run(WorkControl& work);

    QString _path;
    BackgroundTask<bool> _task;
    Windows1252Fields _windows1252;
    std::size_t _without_position = 0;
};

// Progress in bytes as (current, total) that fit an int: KiB, coarser beyond 2 TiB. Reports
// only steps of at least 1/200 of the total, while the reading is unfinished.
class ByteProgress {
public:
    // False when the step is too small to tell.
    bool advance(std::uint64_t consumed, std::uint64_t total, int* current, int* scaled_total);

private:
    int _last = -1;
};

}  // namespace skevlin

Q_DECLARE_METATYPE(skevlin::DeviceTablePtr)
Q_DECLARE_METATYPE(skevlin::ColumnMap)
