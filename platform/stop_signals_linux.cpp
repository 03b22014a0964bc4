#include "platform/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// The self-pipe: the handler may only write to it; a thread reads it.
int stop_pipe[2] = {-1, -1};

constexpr unsigned char CLOSING_BYTE = 0;  // from the destructor, not a signal

extern "C" void on_stop_signal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(number, &plain, nullptr);
    errno = saved;
}

} // namespace

struct StopSignals::State {
    std::thread reader;
    std::atomic_int signal_number{0};
};

StopSignals::StopSignals(std::function<void()> on_stop) : state_(std::make_unique<State>())
{
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
        error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
        return;
    }
    // Blocking reads on a thread of its own: no event-loop notifier that only
    // some platforms have, and the callback never runs inside the handler.
    state_->reader = std::thread([on_stop = std::move(on_stop), state = state_.get()] {
        unsigned char byte = CLOSING_BYTE;
        ssize_t n;
        do
            n = ::read(stop_pipe[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1 && byte != CLOSING_BYTE) {
            state->signal_number = byte;
            on_stop();
        }
    });
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SIGHUP: the terminal or the ssh session went away; the run ends as
    // asked, with its summary, rather than with no word at all.
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0 ||
        ::sigaction(SIGHUP, &action, nullptr) != 0)
        error_ = std::string("cannot handle SIGINT, SIGTERM and SIGHUP: ") + std::strerror(errno);
    // A reader of standard output that goes away (a closed pipe) is then a
    // failed write the program reports, not a silent end by SIGPIPE.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int StopSignals::signal_number() const
{
    return state_->signal_number.load();
}

StopSignals::~StopSignals()
{
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &plain, nullptr);
    ::sigaction(SIGTERM, &plain, nullptr);
    ::sigaction(SIGHUP, &plain, nullptr);
    if (state_->reader.joinable()) {
        // Wakes the reader if no signal did; a byte after a signal's is never read.
        const unsigned char byte = CLOSING_BYTE;
        [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
        state_->reader.join();
    }
    for (int &fd : stop_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace platform
