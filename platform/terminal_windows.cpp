/*
 * Each answer starts from one probe: GetConsoleMode succeeds only on a console handle, so output
 * sent to a file or pipe yields null, which the callers turn into no terminal, no size or no
 * escapes. The mode read by the probe is also the base to which the escape flag is added, so the
 * console's other flags stay set.
 */
#include "platform/terminal.h"

#include <windows.h>

namespace platform {

namespace {

HANDLE stdout_console(DWORD *mode)
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE || output == nullptr || !GetConsoleMode(output, mode))
        return nullptr;
    return output;
}

} // namespace

bool stdout_is_terminal()
{
    DWORD mode = 0;
    return stdout_console(&mode) != nullptr;
}

std::optional<TerminalSize> stdout_terminal_size()
{
    DWORD mode = 0;
    const HANDLE output = stdout_console(&mode);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!output || !GetConsoleScreenBufferInfo(output, &info))
        return std::nullopt;
    // The visible window, not the scroll-back buffer behind it.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    // The window's edges are inclusive: Top 0 and Bottom 29 make 30 rows.
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || rows <= 0)
        return std::nullopt;
    return TerminalSize{columns, rows};
}

bool enable_terminal_escapes()
{
    DWORD mode = 0;
    const HANDLE output = stdout_console(&mode);
    if (!output)
        return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return true;
    // Windows 10 and later; older consoles refuse and get plain lines.
    return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

} // namespace platform
