// The named workers on a pool: which are still running, and a wait that ends
// at its deadline with the names of the workers that did not finish.

#include "workers/worker_set.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <atomic>

namespace {

// Finishes at once, or blocks until released (a read on a stuck file system).
class TestWorker : public QRunnable {
public:
    explicit TestWorker(bool blocks) : blocks_(blocks) {}
    void run() override
    {
        started.release();
        if (blocks_)
            gate.acquire();
        ++runs;
    }
    void release() { gate.release(); }

    QSemaphore started;
    std::atomic_int runs{0};

private:
    bool blocks_;
    QSemaphore gate;
};

} // namespace

class TestWorkerSet : public QObject {
    Q_OBJECT

private slots:
    void wait_names_the_stuck_workers_data()
    {
        QTest::addColumn<QList<bool>>("blocking"); // one entry per worker, in start order
        QTest::addColumn<QStringList>("stuck");
        QTest::newRow("none started") << QList<bool>{} << QStringList{};
        QTest::newRow("all finish") << QList<bool>{false, false, false} << QStringList{};
        QTest::newRow("one stuck") << QList<bool>{false, true, false} << QStringList{"worker 1"};
        QTest::newRow("two stuck, in start order")
            << QList<bool>{true, false, true} << QStringList{"worker 0", "worker 2"};
    }
    void wait_names_the_stuck_workers()
    {
        QFETCH(QList<bool>, blocking);
        QFETCH(QStringList, stuck);
        constexpr int DEADLINE_MS = 300;

        QThreadPool pool;
        pool.setMaxThreadCount(int(blocking.size()) + 1);
        std::vector<std::unique_ptr<TestWorker>> workers;
        for (bool blocks : blocking)
            workers.push_back(std::make_unique<TestWorker>(blocks));
        {
            WorkerSet set(&pool);
            for (std::size_t i = 0; i < workers.size(); ++i) {
                set.start(QStringLiteral("worker %1").arg(i), workers[i].get());
                // The owner keeps its workers: the pool must not delete one.
                QVERIFY(!workers[i]->autoDelete());
            }
            for (auto &worker : workers)
                QVERIFY(worker->started.tryAcquire(1, 5000));

            QElapsedTimer timer;
            timer.start();
            QCOMPARE(set.wait(QDeadlineTimer(DEADLINE_MS)), stuck);
            // A stuck worker is waited for until the deadline, not less.
            if (!stuck.isEmpty())
                QVERIFY2(timer.elapsed() >= DEADLINE_MS - 5, qPrintable(QString::number(timer.elapsed())));
            QCOMPARE(set.running(), stuck);

            // Released, the stuck workers finish and a second wait finds none.
            for (auto &worker : workers)
                worker->release();
            QCOMPARE(set.wait(QDeadlineTimer(5000)), QStringList{});
            QCOMPARE(set.running(), QStringList{});
        }
        for (auto &worker : workers)
            QCOMPARE(worker->runs.load(), 1);
    }

    // A worker that has not been picked up by the pool yet counts as running.
    void a_queued_worker_is_running()
    {
        QThreadPool pool;
        pool.setMaxThreadCount(1);
        TestWorker first(true), second(false);
        WorkerSet set(&pool);
        set.start(QStringLiteral("first"), &first);
        set.start(QStringLiteral("second"), &second);
        QVERIFY(first.started.tryAcquire(1, 5000));
        QCOMPARE(set.wait(QDeadlineTimer(100)), (QStringList{"first", "second"}));
        first.release();
        QCOMPARE(set.wait(QDeadlineTimer(5000)), QStringList{});
        QCOMPARE(second.runs.load(), 1);
    }
};

QTEST_GUILESS_MAIN(TestWorkerSet)
#include "test_worker_set.moc"
