// Preloaded into the ThreadSanitizer test runs only (tools/ci_extra.sh builds
// it and sets LD_PRELOAD). Qt's libraries on these machines are not built with
// ThreadSanitizer, so two things go wrong without this file:
//
// 1. The ordering that Qt's own synchronisation gives is invisible. Qt orders
//    memory with atomics and futexes compiled into its libraries; the
//    sanitizer sees only code built with it. Our code then shows "races" that
//    Qt's documented guarantees rule out: a runnable's fields written before
//    QThreadPool::start() and read in run(); a worker's data destroyed after
//    QSemaphore::acquire() or QThreadPool::waitForDone() saw it finish; and,
//    worst, QWaitCondition::wait() unlocking and relocking our QMutex inside
//    Qt, which the sanitizer takes for the waiting thread holding the mutex
//    all along ("double lock of a mutex" and races on everything it guards).
//    Qt's headers already annotate QMutex::lock() and unlock() for the
//    sanitizer when our code is built with it; below, the few out-of-line
//    calls our code and tests use are wrapped to report the same ordering, and
//    nothing more than Qt documents:
//      QThreadPool::start/tryStart   the start happens before the run;
//      run's end                     happens before a waitForDone() that
//                                    returns true;
//      QSemaphore::release           happens before the acquire that takes it;
//      QWaitCondition::wait          unlocks the mutex, and locks it again.
//    Reports in our own code are never suppressed; with this, those left are
//    real. The pool runs a wrapper around each runnable, so tryTake() and
//    clear() would not find the caller's runnable; nothing tested uses them.
//
// 2. QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child
//    shares the parent's memory until it calls exec. The sanitizer's clone
//    interceptor runs its after-fork bookkeeping in that child, that is, in
//    the parent's own memory: it marks the parent as "forked while
//    multi-threaded" (the next thread it starts ends the test with "starting
//    new threads after multi-threaded fork is not supported") and switches
//    race detection off for the thread that started the process, for good.
//    Every namespace test starts `ip` that way. Such a clone is turned into a
//    plain fork (the same call without CLONE_VM and CLONE_VFORK), so the child
//    has its own copy of memory and the bookkeeping stays there; QProcess
//    starts children that way itself where pidfd is missing. Threads are not
//    made through clone(), so nothing else changes.
//
// Every process the tests start inherits LD_PRELOAD (`ip`, the program under
// test): the sanitizer's entry points are weak, so where it is absent the
// wrappers only pass the calls on.

#include <QDeadlineTimer>
#include <QMutex>
#include <QRunnable>
#include <QSemaphore>
#include <QThreadPool>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

extern "C" {
void __tsan_acquire(void *addr) __attribute__((weak));
void __tsan_release(void *addr) __attribute__((weak));
void __tsan_mutex_pre_lock(void *addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_lock(void *addr, unsigned flags, int recursion) __attribute__((weak));
int __tsan_mutex_pre_unlock(void *addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_unlock(void *addr, unsigned flags) __attribute__((weak));
}

namespace {

bool sanitizer_present() { return __tsan_acquire != nullptr; }

void happens_before_release(const void *token)
{
    if (sanitizer_present())
        __tsan_release(const_cast<void *>(token));
}

void happens_before_acquire(const void *token)
{
    if (sanitizer_present())
        __tsan_acquire(const_cast<void *>(token));
}

// The definition the wrapped call stands for: the next one after this library.
template <typename Function>
Function next_definition(const char *mangled_name)
{
    void *address = dlsym(RTLD_NEXT, mangled_name);
    if (!address) {
        std::fprintf(stderr, "tsan_preload: %s not found\n", mangled_name);
        std::abort();
    }
    return reinterpret_cast<Function>(address);
}

// Runs the caller's runnable on the pool thread after taking over what the
// caller did before starting it, and hands the end of the run to waitForDone.
class OrderedRunnable final : public QRunnable {
public:
    OrderedRunnable(QRunnable *inner, QThreadPool *pool) : inner_(inner), pool_(pool) { setAutoDelete(true); }

    void run() override
    {
        happens_before_acquire(this);
        // Read before the run, as the pool does: run() may delete a runnable
        // that does not delete itself.
        const bool delete_inner = inner_->autoDelete();
        inner_->run();
        if (delete_inner)
            delete inner_;
        happens_before_release(pool_);
    }

    QRunnable *inner() const { return inner_; }

private:
    QRunnable *inner_;
    QThreadPool *pool_;
};

} // namespace

void QThreadPool::start(QRunnable *runnable, int priority)
{
    static const auto real =
        next_definition<void (*)(QThreadPool *, QRunnable *, int)>("_ZN11QThreadPool5startEP9QRunnablei");
    if (!runnable)
        return real(this, runnable, priority);
    auto *ordered = new OrderedRunnable(runnable, this);
    happens_before_release(ordered);
    real(this, ordered, priority);
}

bool QThreadPool::tryStart(QRunnable *runnable)
{
    static const auto real =
        next_definition<bool (*)(QThreadPool *, QRunnable *)>("_ZN11QThreadPool8tryStartEP9QRunnable");
    if (!runnable)
        return real(this, runnable);
    auto *ordered = new OrderedRunnable(runnable, this);
    happens_before_release(ordered);
    if (real(this, ordered))
        return true;
    delete ordered;  // not the runnable: it stays the caller's, as without the wrapper
    return false;
}

// Qt makes a runnable of the function the same way; through the overloads
// above, so it is ordered like any other.
void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    if (!functionToRun)
        return;
    start(QRunnable::create(std::move(functionToRun)), priority);
}

bool QThreadPool::tryStart(std::function<void()> functionToRun)
{
    if (!functionToRun)
        return false;
    QRunnable *runnable = QRunnable::create(std::move(functionToRun));
    if (tryStart(runnable))
        return true;
    delete runnable;
    return false;
}

bool QThreadPool::waitForDone(int msecs)
{
    static const auto real = next_definition<bool (*)(QThreadPool *, int)>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = real(this, msecs);
    if (done)
        happens_before_acquire(this);
    return done;
}

void QSemaphore::release(int n)
{
    static const auto real = next_definition<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7releaseEi");
    happens_before_release(this);
    real(this, n);
}

void QSemaphore::acquire(int n)
{
    static const auto real = next_definition<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7acquireEi");
    real(this, n);
    happens_before_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    static const auto real = next_definition<bool (*)(QSemaphore *, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool taken = real(this, n);
    if (taken)
        happens_before_acquire(this);
    return taken;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    static const auto real = next_definition<bool (*)(QSemaphore *, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool taken = real(this, n, timeout);
    if (taken)
        happens_before_acquire(this);
    return taken;
}

namespace {

// What QMutex::unlock() and lock() report in code built with the sanitizer
// (qmutex.h), for the unlock and relock that happen inside Qt.
void report_unlocked(QMutex *mutex)
{
    if (!sanitizer_present())
        return;
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}

void report_locked(QMutex *mutex)
{
    if (!sanitizer_present())
        return;
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

// One overload may call the other; only the outer call reports.
thread_local int wait_depth = 0;

template <typename Wait>
bool wait_reporting(QMutex *mutex, Wait wait)
{
    const bool outer = wait_depth++ == 0;
    if (outer)
        report_unlocked(mutex);
    const bool woken = wait();
    if (outer)
        report_locked(mutex);
    --wait_depth;
    return woken;
}

} // namespace

bool QWaitCondition::wait(QMutex *lockedMutex, QDeadlineTimer deadline)
{
    static const auto real = next_definition<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    return wait_reporting(lockedMutex, [&] { return real(this, lockedMutex, deadline); });
}

bool QWaitCondition::wait(QMutex *lockedMutex, unsigned long time)
{
    static const auto real =
        next_definition<bool (*)(QWaitCondition *, QMutex *, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    return wait_reporting(lockedMutex, [&] { return real(this, lockedMutex, time); });
}

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    // The optional arguments are read whether or not they were passed, as the
    // C library's clone does: which ones count depends on the flags.
    va_list rest;
    va_start(rest, arg);
    pid_t *parent_tid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *child_tid = va_arg(rest, pid_t *);
    va_end(rest);

    using clone_function = int (*)(int (*)(void *), void *, int, void *, ...);
    static const auto real = next_definition<clone_function>("clone");

    constexpr int vfork_like = CLONE_VM | CLONE_VFORK;
    if ((flags & vfork_like) == vfork_like && !(flags & CLONE_THREAD))
        flags &= ~vfork_like;
    return real(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
