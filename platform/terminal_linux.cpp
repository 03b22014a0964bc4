/*
 * Answers from standard output's descriptor alone: isatty tells whether it is a terminal, an ioctl
 * gives its size.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool stdout_is_terminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<TerminalSize> stdout_terminal_size()
{
    winsize size{};
    // A terminal that does not know its size can report zeros.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return std::nullopt;
    return TerminalSize{size.ws_col, size.ws_row};
}

bool enable_terminal_escapes()
{
    return stdout_is_terminal();
}

} // namespace platform
