#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QRunnable>
#include <QString>
#include <QStringList>
#include <QWaitCondition>
#include <memory>
#include <vector>

class QThreadPool;

// The program's long-running workers on a thread pool, each under a name, so
// the end of the program can wait for them with a bound and say which one did
// not finish. The owner keeps the runnables: the pool never deletes one, and
// each must outlive its run.
class WorkerSet {
public:
    explicit WorkerSet(QThreadPool *pool);
    // Waits without bound for every started worker: the runnables it ran may
    // still be in use until then. A program that must end while a worker is
    // stuck ends without destroying this set.
    ~WorkerSet();

    WorkerSet(const WorkerSet &) = delete;
    WorkerSet &operator=(const WorkerSet &) = delete;

    // Turns auto-deletion off and starts the worker on the pool.
    void start(const QString &name, QRunnable *worker);

    // Names of the started workers whose run() has not returned, in start order.
    QStringList running() const;

    // Waits until every worker has finished or the deadline has passed; returns
    // the names of those still running (empty when all finished).
    QStringList wait(QDeadlineTimer deadline);

private:
    struct Entry {
        QString name;
        bool finished = false;
    };
    class Tracked;

    QStringList running_locked() const;

    QThreadPool *pool_;
    mutable QMutex mutex_;
    QWaitCondition finished_;
    std::vector<std::unique_ptr<Entry>> entries_;       // guarded by mutex_
    std::vector<std::unique_ptr<QRunnable>> trackers_;  // touched only by the owner's thread
};
