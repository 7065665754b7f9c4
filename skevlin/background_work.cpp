#include "skevlin/background_work.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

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

QThreadPool& idle_pool()
{
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(1);
        pool.setThreadPriority(QThread::IdlePriority);
        return true;
    }();
    (void)sized;
    return pool;
}

void free_off_main_thread(std::function<void()> free)
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        free();
        return;
    }
    background_pool().start(std::move(free));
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

namespace {

// What the caller and the workers of one run_in_parts share; the workers hold it, since one
// may wake only after the caller has returned (it then finds nothing left to claim).
struct PartsRun {
    std::size_t parts = 0;
    void (*call)(void*, std::size_t) = nullptr;
    void* context = nullptr;
    std::atomic<std::size_t> next {0};
    std::atomic<std::size_t> done {0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;

    void claim_and_run()
    {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= parts)
                return;
            clear_upper_vector_state();
            try {
                call(context, i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error)
                    error = std::current_exception();
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }
};

}  // namespace

void run_parts(std::size_t parts, void (*call)(void*, std::size_t), void* context)
{
    auto run = std::make_shared<PartsRun>();
    run->parts = parts;
    run->call = call;
    run->context = context;
    QThreadPool& pool = parts_pool();
    // The calling thread is one of the hands: the pool adds the others.
    const std::size_t helpers = std::min<std::size_t>(parts, std::size_t(std::max(1, pool.maxThreadCount()))) - 1;
    for (std::size_t k = 0; k < helpers; ++k)
        pool.start([run] { run->claim_and_run(); });
    run->claim_and_run();
    std::unique_lock lock(run->mutex);
    run->finished.wait(lock, [&] { return run->done.load(std::memory_order_acquire) == parts; });
    if (run->error)
        std::rethrow_exception(run->error);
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
