#pragma once

// Standard output as a terminal: whether it is one, and how many character
// cells it shows, for a program that redraws a table in place.

#include <optional>

namespace platform {

struct TerminalSize {
    int columns = 0;
    int rows = 0;
};

// Whether standard output is a terminal (a console on Windows), not a file or a pipe.
bool stdout_is_terminal();

// The size of the terminal standard output shows on; empty when it is not a
// terminal or does not say.
std::optional<TerminalSize> stdout_terminal_size();

// Makes the terminal act on the ANSI escapes that clear and home the screen
// (Windows consoles need it asked for; Linux terminals always do). False when
// it cannot: the caller then writes plain lines.
bool enable_terminal_escapes();

} // namespace platform
