/*
 * Runs each worker inside a wrapper that the pool executes in its place and that marks the
 * worker's entry when the run ends. Starting records the entry under the mutex before queuing the
 * wrapper. Waiting sleeps on a condition each ending wrapper signals, then lists the unfinished
 * entries again.
 */
#include "workers/worker_set.h"

#include <QMutexLocker>
#include <QThreadPool>

// Runs the worker and marks its entry finished, also when run() leaves by an
// exception, so a wait never counts a dead worker as running.
class WorkerSet::Tracked : public QRunnable {
public:
    Tracked(WorkerSet *set, Entry *entry, QRunnable *worker) : set_(set), entry_(entry), worker_(worker)
    {
        setAutoDelete(false);
    }

    void run() override
    {
        struct MarkFinished {
            Tracked *tracked;
            ~MarkFinished()
            {
                QMutexLocker lock(&tracked->set_->mutex_);
                tracked->entry_->finished = true;
                // Signalled with the mutex still held, so a waiting destructor cannot go on to
                // destroy the condition during this call.
                tracked->set_->finished_.wakeAll();
            }
        } mark{this};
        worker_->run();
    }

private:
    WorkerSet *set_;
    Entry *entry_;
    QRunnable *worker_;
};

WorkerSet::WorkerSet(QThreadPool *pool) : pool_(pool) {}

WorkerSet::~WorkerSet() { wait(QDeadlineTimer(QDeadlineTimer::Forever)); }

void WorkerSet::start(const QString &name, QRunnable *worker)
{
    worker->setAutoDelete(false);
    Entry *entry = nullptr;
    {
        QMutexLocker lock(&mutex_);
        // Each entry is allocated separately, so the pointer given to the wrapper stays valid when
        // a later start makes the vector grow.
        entries_.push_back(std::make_unique<Entry>(Entry{name, false}));
        entry = entries_.back().get();
    }
    trackers_.push_back(std::make_unique<Tracked>(this, entry, worker));
    pool_->start(trackers_.back().get());
}

QStringList WorkerSet::running() const
{
    QMutexLocker lock(&mutex_);
    return running_locked();
}

QStringList WorkerSet::running_locked() const
{
    QStringList names;
    for (const auto &entry : entries_) {
        if (!entry->finished)
            names << entry->name;
    }
    return names;
}

QStringList WorkerSet::wait(QDeadlineTimer deadline)
{
    QMutexLocker lock(&mutex_);
    QStringList names = running_locked();
    while (!names.isEmpty()) {
        if (!finished_.wait(&mutex_, deadline)) {
            // A worker may finish just as the deadline passes, so the names are read again.
            names = running_locked();
            break;
        }
        names = running_locked();
    }
    return names;
}
