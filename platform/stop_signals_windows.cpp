#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace platform {

namespace {

// How long a console being closed waits for the program's summary: Windows
// ends the process 5 s after the close event whatever the handler does.
constexpr DWORD CLOSE_WAIT_MS = 4500;

std::mutex callback_lock;  // the destructor drops the callback while a handler may call it
std::function<void()> *stop_callback = nullptr;
std::atomic_int requests{0};
std::atomic_int request_signal{0};  // the first request, as a signal number
HANDLE finished_event = nullptr;  // set by the destructor: the program is done

BOOL WINAPI on_console_event(DWORD event)
{
    // A second request takes the default way out: the process ends at once.
    if (requests.fetch_add(1) > 0)
        return FALSE;
    request_signal = (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ? SIGINT : SIGTERM;
    // The system calls this on a thread of its own, so the callback may run here.
    {
        const std::lock_guard lock(callback_lock);
        if (stop_callback)
            (*stop_callback)();
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Returning lets the system end the process: first let the program finish.
        if (finished_event)
            WaitForSingleObject(finished_event, CLOSE_WAIT_MS);
    }
    return TRUE;
}

} // namespace

struct StopSignals::State {
    std::function<void()> on_stop;
};

StopSignals::StopSignals(std::function<void()> on_stop) : state_(std::make_unique<State>())
{
    state_->on_stop = std::move(on_stop);
    {
        const std::lock_guard lock(callback_lock);
        stop_callback = &state_->on_stop;
    }
    finished_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!SetConsoleCtrlHandler(on_console_event, TRUE))
        error_ = "cannot handle Ctrl-C (SetConsoleCtrlHandler error " + std::to_string(GetLastError()) + ")";
}

int StopSignals::signal_number() const
{
    return request_signal.load();
}

StopSignals::~StopSignals()
{
    SetConsoleCtrlHandler(on_console_event, FALSE);
    if (finished_event) {
        SetEvent(finished_event);
        // The handler may still be waiting on it; the handle goes with the process.
    }
    const std::lock_guard lock(callback_lock);
    stop_callback = nullptr;
}

} // namespace platform
