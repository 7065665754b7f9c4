#include "skevlin/background_work.h"

#include <QtTest>

#include <QSemaphore>

#include <sched.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace skevlin;

class TestBackgroundWork : public QObject {
    Q_OBJECT

private slots:
    void result_and_progress_reach_the_context_thread()
    {
        QObject context;
        QList<int> steps;
        int result = 0;
        bool on_context_thread = true;
        bool ended = false;
        auto task = run_in_background<int>(
            &context,
            [](WorkControl& work) {
                for (int i = 1; i <= 3; ++i)
                    work.report_progress(i, 3);
                return 42;
            },
            {.result = [&](int r) { result = r; on_context_thread &= QThread::currentThread() == context.thread(); },
             .progress = [&](int current, int total) {
                 steps << current;
                 on_context_thread &= QThread::currentThread() == context.thread() && total == 3;
             },
             .ended = [&] { ended = true; }});
        QTRY_VERIFY(ended);
        QCOMPARE(steps, (QList<int> {1, 2, 3}));   // in order, before the result
        QCOMPARE(result, 42);
        QVERIFY(on_context_thread);
        QVERIFY(!task.result());   // handed over already
    }

    void cancelled_task_stops_and_drops_its_result()
    {
        QObject context;
        QSemaphore started;
        std::atomic<bool> saw_cancel {false};
        bool delivered = false;
        bool ended = false;
        auto task = run_in_background<int>(
            &context,
            [&](WorkControl& work) {
                started.release();
                while (!work.is_cancelled())
                    QThread::yieldCurrentThread();
                saw_cancel = true;
                work.report_progress(1, 1);   // too late: dropped
                return 1;
            },
            {.result = [&](int) { delivered = true; },
             .progress = [&](int, int) { delivered = true; },
             .ended = [&] { ended = true; }});
        started.acquire();
        task.cancel();
        QTRY_VERIFY(ended);   // also for a cancelled task, so that a waiting caller moves on
        QVERIFY(saw_cancel);
        QVERIFY(!delivered);
        QCOMPARE(task.result(), std::optional<int>(1));   // still there for a caller that waits
    }

    void nothing_reaches_a_context_that_is_gone()
    {
        auto context = std::make_unique<QObject>();
        QSemaphore go;
        bool delivered = false;
        auto task = run_in_background<int>(
            context.get(),
            [&](WorkControl& work) {
                go.acquire();
                work.report_progress(1, 2);
                return 7;
            },
            {.result = [&](int) { delivered = true; }, .progress = [&](int, int) { delivered = true; },
             .ended = [&] { delivered = true; }});
        context.reset();
        go.release();
        task.wait();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!delivered);
    }

    void context_deleted_by_the_result_receiver()
    {
        // The loader's receiver drops the loader in its slot; nothing may run after that.
        auto* context = new QObject;
        QPointer<QObject> watch(context);
        bool ended = false;
        run_in_background<int>(context, [](WorkControl&) { return 1; },
                               {.result = [&](int) { delete context; }, .ended = [&] { ended = true; }});
        QTRY_VERIFY(watch.isNull());
        QCoreApplication::processEvents();
        QVERIFY(!ended);
    }

    void parts_run_once_each_and_join()
    {
        const std::size_t parts = 4 * core_count() + 3;
        std::vector<std::atomic<int>> runs(parts);
        run_in_parts(parts, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (const auto& r : runs)
            QCOMPARE(r.load(), 1);
    }

    // With every worker of the pool held elsewhere the caller reads all the parts itself, and
    // returns without waiting for a worker; a part's exception reaches the caller as it was
    // thrown, once every other part has run.
    void parts_when_the_pool_is_held_and_when_a_part_throws()
    {
        // Shared, not on this stack: a holder can still be inside acquire() when this function
        // returns, and a semaphore gone under it left that thread asleep for good, so the
        // program never exited.
        const auto release = std::make_shared<QSemaphore>();
        const auto holding = std::make_shared<QSemaphore>();
        const int workers = parts_pool().maxThreadCount();
        for (int k = 0; k < workers; ++k)
            parts_pool().start([release, holding] {
                holding->release();
                release->acquire();
            });
        QVERIFY(holding->tryAcquire(workers, 10000));
        const std::size_t parts = 5;
        std::vector<std::atomic<int>> runs(parts);
        const Qt::HANDLE caller = QThread::currentThreadId();
        std::atomic<int> elsewhere {0};
        run_in_parts(parts, [&](std::size_t i) {
            runs[i].fetch_add(1);
            elsewhere += QThread::currentThreadId() != caller;
        });
        release->release(workers);
        for (const auto& r : runs)
            QCOMPARE(r.load(), 1);
        QCOMPARE(elsewhere.load(), 0);

        std::vector<std::atomic<int>> ran(parts);
        bool caught = false;
        try {
            run_in_parts(parts, [&](std::size_t i) {
                ran[i].fetch_add(1);
                if (i == 2)
                    throw std::runtime_error("part 2");
            });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "part 2";
        }
        QVERIFY(caught);
        for (const auto& r : ran)
            QCOMPARE(r.load(), 1);
    }

    // Freeing a large object is the main thread's stall; a worker's own frees stay where they are.
    void frees_leave_the_main_thread()
    {
        auto freed_on = std::make_shared<std::atomic<QThread*>>(nullptr);
        auto freed = std::make_shared<QSemaphore>(0);
        free_off_main_thread([freed_on, freed] {
            freed_on->store(QThread::currentThread());
            freed->release();
        });
        QVERIFY(freed->tryAcquire(1, 60000));
        QVERIFY(freed_on->load() != QThread::currentThread());

        bool at_once = false;
        std::unique_ptr<QThread> other(QThread::create([&at_once] {
            QThread* at = nullptr;
            free_off_main_thread([&at] { at = QThread::currentThread(); });
            at_once = at == QThread::currentThread();
        }));
        other->start();
        QVERIFY(other->wait(60000));
        QVERIFY(at_once);
    }

    // Work made ahead of its use runs only where a core is otherwise idle.
    void idle_work_runs_at_the_lowest_priority()
    {
#if defined(Q_OS_LINUX)
        auto task = run_in_background<int>(nullptr, [](WorkControl&) { return sched_getscheduler(0); }, {},
                                           idle_pool());
        task.wait();
        QCOMPARE(task.result(), std::optional<int>(SCHED_IDLE));
#else
        QSKIP("Linux only");
#endif
    }

    // Work before a part may leave the upper halves of the vector registers in use on any
    // thread of the pool (and on the caller, which takes its share); each part starts without.
    void parts_start_with_the_upper_vector_state_clear()
    {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        if (!__builtin_cpu_supports("avx") || !xinuse_readable())
            QSKIP("the processor cannot tell which vector state is in use");
        const std::size_t parts = 4 * core_count() + 3;
        for (int round = 0; round < 3; ++round) {
            std::vector<std::atomic<int>> dirty_at_start(parts);
            run_in_parts(parts, [&](std::size_t i) {
                dirty_at_start[i] = upper_halves_in_use();
                // Left in use for whichever part comes next on this thread.
                __asm__ volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15" ::: "xmm15");
            });
            for (std::size_t i = 0; i < parts; ++i)
                QVERIFY2(!dirty_at_start[i], qPrintable(QStringLiteral("part %1 of round %2").arg(i).arg(round)));
        }
#else
        QSKIP("x86-64 only");
#endif
    }

private:
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // XGETBV with ECX = 1 gives the state components in use, where CPUID leaf 0xD sub-leaf 1
    // says so (EAX bit 2).
    static bool xinuse_readable()
    {
        unsigned a = 0xd, b = 0, c = 1, d = 0;
        __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
        return (a & 4) != 0;
    }
    static bool upper_halves_in_use()
    {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
        return (lo & 4) != 0;   // the AVX component: upper halves of ymm0-15
    }
#endif
};

QTEST_GUILESS_MAIN(TestBackgroundWork)
#include "tst_background_work.moc"
