// Work off the GUI thread, the one way the program does it.
//
// A task runs on a worker of its own pool and hands what it makes to a context object on that
// object's thread (the GUI thread):
//
//     BackgroundTask<Layout> task = run_in_background<Layout>(
//         this, [input](WorkControl& work) {
//             for (...) {
//                 if (work.is_cancelled())
//                     return Layout {};          // dropped anyway
//                 work.report_progress(done, total);
//             }
//             return layout;
//         },
//         {.result = [this](Layout layout) { show(std::move(layout)); },
//          .progress = [this](int done, int total) { bar->setValue(done); }});
//
// - Nothing reaches the context once it is destroyed, nor after task.cancel(): to supersede a
//   task, cancel it and start the next one. The work sees is_cancelled() and should stop soon.
// - `ended` runs on the context's thread once the work has returned, cancelled or not.
// - task.wait() blocks until the work has returned; task.result() then gives a result that was
//   not handed to `result` (no receiver, or cancelled). With a null context nothing is handed
//   over: the caller waits, or the work reports by queued signals of its own (LoaderThread).
// - run_in_parts(n, part) splits one computation: part(0) ... part(n - 1) run over the cores,
//   the calling thread taking its share, and it returns when all have run.
// Call run_in_background, cancel and wait on the context's thread.
#pragma once

#include <QFuture>
#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace skevlin {

// The pool of the long tasks (loads, exports, layouts): kept apart from the pool of the parts,
// so that a task waiting for its parts never waits for a free worker.
QThreadPool& background_pool();

// The pool run_in_parts fills, one thread a core. Not Qt's global pool: the raster paint engine
// hands pieces of large fills to that one and the GUI thread waits for them, so parts queued
// there stalled every paint of the window for as long as they ran (seconds at 10M rows).
QThreadPool& parts_pool();

// The pool of work made ahead of its first use, which nobody waits for: one thread at the lowest
// priority (SCHED_IDLE on Linux), run only on a core nothing else wants. Work there should not
// split itself over parts_pool(), whose threads run at the usual priority.
QThreadPool& idle_pool();

// Runs `free` on background_pool() when called on the application's main thread, else at once.
// Returning a gigabyte of a replaced table to the system took 66-127 ms here: a stall of the
// window wherever its last holder let go.
void free_off_main_thread(std::function<void()> free);

// `object` shared, freed by free_off_main_thread when `large`.
template <class T>
std::shared_ptr<T> share_freed_off_main_thread(T&& object, bool large)
{
    T* made = new T(std::move(object));
    if (!large)
        return std::shared_ptr<T>(made);
    return std::shared_ptr<T>(made, [](T* p) { free_off_main_thread([p] { delete p; }); });
}

namespace detail {

// The road from a worker to its context's thread. A relay object, child of the context, takes
// the calls; the road is cut when the relay goes, with its context or once the task has ended.
class Relay {
public:
    explicit Relay(QObject* context);
    // Runs `call` on the context's thread, unless the road is cut by then.
    void post(std::function<void()> call);
    // Posts `call` and then the relay's removal: the last call of a task.
    void post_last(std::function<void()> call);

private:
    struct Road {
        std::mutex mutex;
        QObject* relay = nullptr;   // null once cut
    };
    std::shared_ptr<Road> _road = std::make_shared<Road>();
};

// Logs an exception that left a task's work.
void report_escaped_exception();

}  // namespace detail

// What the work sees of its task.
class WorkControl {
public:
    WorkControl(std::shared_ptr<const std::atomic<bool>> cancelled, std::shared_ptr<detail::Relay> relay,
                std::function<void(int, int)> progress)
        : _cancelled(std::move(cancelled)), _relay(std::move(relay)), _progress(std::move(progress))
    {
    }

    bool is_cancelled() const { return _cancelled->load(std::memory_order_relaxed); }
    // Hands (current, total) to the progress receiver; the work chooses a modest rate.
    void report_progress(int current, int total)
    {
        if (!_progress || !_relay || is_cancelled())
            return;
        _relay->post([progress = _progress, cancelled = _cancelled, current, total] {
            if (!cancelled->load())
                progress(current, total);
        });
    }

private:
    std::shared_ptr<const std::atomic<bool>> _cancelled;
    std::shared_ptr<detail::Relay> _relay;
    std::function<void(int, int)> _progress;
};

template <class T>
struct TaskReceivers {
    std::function<void(T)> result = {};            // unless cancelled
    std::function<void(int, int)> progress = {};   // unless cancelled
    std::function<void()> ended = {};              // always, after the result
};

template <class T>
class BackgroundTask {
public:
    struct State {
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        std::optional<T> made;   // written by the work before it ends
        QFuture<void> future;
    };

    BackgroundTask() = default;
    explicit BackgroundTask(std::shared_ptr<State> state) : _state(std::move(state)) {}

    bool valid() const { return _state != nullptr; }
    bool is_running() const { return _state && !_state->future.isFinished(); }
    bool is_cancelled() const { return _state && _state->cancelled->load(); }
    void cancel()
    {
        if (_state)
            _state->cancelled->store(true);
    }
    void wait()
    {
        if (_state)
            _state->future.waitForFinished();
    }
    // Once the work has returned: its result, unless handed to a receiver already.
    std::optional<T> result()
    {
        wait();
        return _state ? std::exchange(_state->made, std::nullopt) : std::nullopt;
    }

private:
    std::shared_ptr<State> _state;
};

template <class T>
BackgroundTask<T> run_in_background(QObject* context, std::function<T(WorkControl&)> work,
                                    TaskReceivers<T> receivers = {}, QThreadPool& pool = background_pool())
{
    auto state = std::make_shared<typename BackgroundTask<T>::State>();
    std::shared_ptr<detail::Relay> relay;
    if (context)
        relay = std::make_shared<detail::Relay>(context);
    state->future = QtConcurrent::run(
        &pool, [state, relay, work = std::move(work), receivers = std::move(receivers)] {
            WorkControl control(state->cancelled, relay, receivers.progress);
            try {
                state->made.emplace(work(control));
            } catch (...) {
                detail::report_escaped_exception();   // nothing made; `ended` still runs
            }
            if (!relay)
                return;
            // Two calls: should the first delete the context, the second goes with it.
            if (receivers.result) {
                relay->post([state, result = receivers.result] {
                    if (state->made && !state->cancelled->load())
                        result(*std::exchange(state->made, std::nullopt));
                });
            }
            relay->post_last([ended = receivers.ended] {
                if (ended)
                    ended();
            });
        });
    return BackgroundTask<T>(std::move(state));
}

// Number of pieces worth splitting a computation into.
inline std::size_t core_count()
{
    return std::size_t(std::max(1, QThread::idealThreadCount()));
}

namespace detail {
// Called before each part: see background_work.cpp.
void clear_upper_vector_state();
}  // namespace detail

namespace detail {
// Runs call(context, i) for every i below `parts`: the calling thread claims parts with the
// workers of parts_pool(), so a worker slow to wake costs no more than its share.
void run_parts(std::size_t parts, void (*call)(void*, std::size_t), void* context);
}  // namespace detail

template <class Part>
void run_in_parts(std::size_t parts, Part&& part)
{
    if (parts == 0)
        return;
    if (parts == 1) {
        detail::clear_upper_vector_state();
        part(std::size_t(0));
        return;
    }
    using P = std::remove_reference_t<Part>;
    detail::run_parts(
        parts, [](void* context, std::size_t i) { (*static_cast<P*>(context))(i); },
        const_cast<void*>(static_cast<const void*>(std::addressof(part))));
}

}  // namespace skevlin
