#include "skevlin/background_work.h"

#include <QLoggingCategory>
#include <QPointer>

#include <exception>

namespace skevlin {

Q_LOGGING_CATEGORY(lcBackground, "skevlin.background_work")

QThreadPool& background_pool()
{
    static QThreadPool pool;
    static const bool sized = [] {
        // Long tasks are few (a load, an export, a layout) and mostly wait on input or output.
        pool.setMaxThreadCount(std::max(8, QThread::idealThreadCount()));
        return true;
    }();
    (void)sized;
    return pool;
}

QThreadPool& parts_pool()
{
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(QThread::idealThreadCount());
        return true;
    }();
    (void)sized;
    return pool;
}

namespace detail {

Relay::Relay(QObject* context)
{
    _road->relay = new QObject(context);
    // Direct: runs on the thread that destroys the relay, before the pointer can dangle. The
    // road outlives this object for as long as the relay needs it.
    QObject::connect(_road->relay, &QObject::destroyed, [road = _road] {
        std::lock_guard lock(road->mutex);
        road->relay = nullptr;
    });
}

void Relay::post(std::function<void()> call)
{
    std::lock_guard lock(_road->mutex);
    if (_road->relay)
        QMetaObject::invokeMethod(_road->relay, std::move(call), Qt::QueuedConnection);
}

void Relay::post_last(std::function<void()> call)
{
    std::lock_guard lock(_road->mutex);
    QObject* relay = _road->relay;
    if (!relay)
        return;
    QMetaObject::invokeMethod(
        relay,
        [relay, call = std::move(call)] {
            const QPointer<QObject> alive(relay);   // the call may delete the context
            call();
            if (alive)
                relay->deleteLater();
        },
        Qt::QueuedConnection);
}

// Something earlier on a thread (the loader's work, by measurement, through the C library's
// AVX-512 paths) can leave the upper halves of the vector registers in use. The program is
// built for SSE2, the C library's sine, logarithm and power for FMA; while that state lasts
// each switch between the two costs the processor a merge, and those functions took 290-550 ns
// a call instead of 10-30. Clearing it where a part starts is one instruction.
void clear_upper_vector_state()
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool has_avx = __builtin_cpu_supports("avx");
    if (has_avx)
        __asm__ volatile("vzeroupper" ::: "memory");
#endif
}

void report_escaped_exception()
{
    try {
        throw;
    } catch (const std::exception& e) {
        qCWarning(lcBackground) << "a background task failed:" << e.what();
    } catch (...) {
        qCWarning(lcBackground) << "a background task failed";
    }
}

}  // namespace detail

}  // namespace skevlin
