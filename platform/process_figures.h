#pragma once

// This process's own figures, as exporters publish them under process_*:
// when it started, its memory, the processor time it used and its open
// descriptors (handles on Windows). Read afresh on each call.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct ProcessFigures {
    double start_time_seconds = 0;      // since 1970, UTC
    double cpu_seconds = 0;             // user and system together
    std::uint64_t resident_bytes = 0;
    std::uint64_t virtual_bytes = 0;
    std::uint64_t open_fds = 0;
    std::optional<std::uint64_t> max_fds;  // no such limit on Windows
};

// Nothing, with `error` filled, when the system does not tell.
std::optional<ProcessFigures> read_process_figures(std::string &error);

} // namespace platform
