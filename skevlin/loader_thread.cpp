/*
 * Runs one file load on a background worker and reports it by signals. start() hands run() to the
 * worker; run() gives load_wigle_csv a cancellation test and a callback that thins out progress
 * through ByteProgress, then emits either error, or a last progress and loadFinished. The worker
 * uses this object throughout, so the destructor cancels and then waits.
 */
#include "skevlin/loader_thread.h"

#include "skevlin/csv_loader.h"

#include <QLoggingCategory>

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>

namespace skevlin {

Q_LOGGING_CATEGORY(lcLoader, "skevlin.csv_loader")

bool ByteProgress::advance(std::uint64_t consumed, std::uint64_t total, int* current, int* scaled_total)
{
    // The end of the reading is told by progress(n, n) once the table is built.
    if (total == 0 || consumed >= total)
        return false;
    // Units of 2^shift bytes, rounded up, without overflowing near the top of the range.
    auto units = [](std::uint64_t bytes, int shift) {
        // Adds one for a remainder, so 1025 bytes make 2 KiB units; adding 1023 before the shift
        // could wrap around.
        return (bytes >> shift) + ((bytes & ((std::uint64_t(1) << shift) - 1)) != 0);
    };
    int shift = 10;
    while (units(total, shift) > std::uint64_t(INT_MAX))
        ++shift;
    const int t = int(units(total, shift));
    const int c = int(std::min<std::uint64_t>(consumed >> shift, std::uint64_t(t)));
    const int step = std::max(1, t / 200);
    // For 100 MiB, t is 102400 and a step is 512 units, which gives about 200 reports. The first
    // report passes whatever its size, since _last starts at -1.
    if (c <= _last || (_last >= 0 && c - _last < step))
        return false;
    _last = c;
    *current = c;
    *scaled_total = t;
    return true;
}

LoaderThread::LoaderThread(const QString& path) : _path(path)
{
    // Queued signals carry copies of their arguments, for which Qt has to know the types.
    qRegisterMetaType<skevlin::DeviceTablePtr>("skevlin::DeviceTablePtr");
    qRegisterMetaType<skevlin::ColumnMap>("skevlin::ColumnMap");
}

LoaderThread::~LoaderThread()
{
    _task.cancel();
    _task.wait();
}

void LoaderThread::start()
{
    // The signals leave from the worker, so that every receiver gets them queued, each in its
    // own event: the window drops this loader in its slot.
    _task = run_in_background<bool>(nullptr, [this](WorkControl& work) {
        run(work);
        return true;
    });
}

bool LoaderThread::wait()
{
    _task.wait();
    return true;
}

void LoaderThread::requestInterruption()
{
    _task.cancel();
}

void LoaderThread::run(WorkControl& work)
{
    LoadResult result;
    ByteProgress bytes;
    auto on_progress = [&](std::uint64_t consumed, std::uint64_t total) {
        int current = 0;
        int scaled = 0;
        if (bytes.advance(consumed, total, &current, &scaled))
            emit progress(current, scaled);
    };
    try {
        result = load_wigle_csv(_path, [&work] { return work.is_cancelled(); }, FileKinds::regular, on_progress);
    } catch (const std::exception& e) {
        // Drops whatever was half filled, so that only the message remains.
        result = {};
        result.error = QStringLiteral("Unexpected error while loading: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        result = {};
        result.error = QStringLiteral("Unexpected error while loading.");
    }
    if (!result.ok()) {
        emit error(result.error);
        return;
    }
    // Stored before loadFinished goes out.
    _windows1252 = result.windows1252;
    _without_position = result.without_position;
    if (_windows1252.count > 0)
        qCInfo(lcLoader).noquote()
            << QStringLiteral("%1: %2 cells not in UTF-8 read as Windows-1252, the first on line %3")
                   .arg(_path)
                   .arg(_windows1252.count)
                   .arg(_windows1252.first_line);
    // The signal carries an int, so larger counts are capped. The count is read before the table
    // is moved away below.
    const int n = int(std::min<std::size_t>(result.table->row_count(), std::numeric_limits<int>::max()));
    emit progress(n, n);
    emit loadFinished(std::move(result.table), std::move(result.column_map));
}

}  // namespace skevlin
