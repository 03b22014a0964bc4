#pragma once

// The requests to end a program run from a terminal or by a service manager:
// Ctrl-C, SIGTERM and SIGHUP on Linux; Ctrl-C, Ctrl-Break and closing the
// console on Windows. On Linux, SIGPIPE is ignored as well, so writing to a
// closed pipe fails with EPIPE where the program can report it. The first one is handed to a callback on a thread of its own, never
// inside the handler, so the program can end through its event loop and still
// print what it owes. A second request while it ends is the system's default
// again: it ends the process at once.

#include <functional>
#include <memory>
#include <string>

namespace platform {

class StopSignals {
public:
    // Installs the handlers; one object per process. on_stop runs at most
    // once, on another thread: it must only post to the event loop.
    explicit StopSignals(std::function<void()> on_stop);
    // Restores nothing the program still needs: it only stops the thread
    // that delivers the request (and, on Windows, lets a console being
    // closed go on closing).
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Empty when the handlers are in place, else why not, in plain words.
    const std::string &error() const { return error_; }

    // The request that came, as a signal number for a shell's exit status
    // (128 + number): SIGINT or SIGTERM; on Windows SIGINT for Ctrl-C and
    // Ctrl-Break, SIGTERM for a console closed or a session ended. 0 before
    // any came. Set before on_stop runs.
    int signal_number() const;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::string error_;
};

} // namespace platform
