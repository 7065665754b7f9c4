#include "skevlin/background_work.h"

#include <QtTest>

#include <QSemaphore>

#include <atomic>
#include <memory>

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
};

QTEST_GUILESS_MAIN(TestBackgroundWork)
#include "tst_background_work.moc"
