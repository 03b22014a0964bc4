/*
 * Asks the system for the process's times, memory and handle count, and fills the figures only
 * when all three calls succeed. max_fds stays empty.
 */
#include "platform/process_figures.h"

#include <windows.h>
#include <psapi.h>

namespace platform {

namespace {

// FILETIME counts 100 ns steps; since 1601 for a point in time.
double filetime_seconds(const FILETIME &time)
{
    // The two 32-bit halves join into one 64-bit count; 15000000 steps give 1.5 s.
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return double(value.QuadPart) / 1e7;
}

constexpr double SECONDS_1601_TO_1970 = 11644473600.0;

} // namespace

std::optional<ProcessFigures> read_process_figures(std::string &error)
{
    HANDLE self = ::GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    PROCESS_MEMORY_COUNTERS memory{};
    DWORD handles = 0;
    if (!::GetProcessTimes(self, &created, &exited, &kernel, &user) ||
        !::K32GetProcessMemoryInfo(self, &memory, sizeof memory) || !::GetProcessHandleCount(self, &handles)) {
        error = "the system does not give this process's times, memory or handles";
        return std::nullopt;
    }
    ProcessFigures figures;
    // The creation time is a date and needs the shift: 11644473601 s since 1601 becomes 1. Kernel
    // and user times are durations, so they are added as they are.
    figures.start_time_seconds = filetime_seconds(created) - SECONDS_1601_TO_1970;
    figures.cpu_seconds = filetime_seconds(kernel) + filetime_seconds(user);
    figures.resident_bytes = memory.WorkingSetSize;
    // Committed private memory, as the Windows exporters report it.
    figures.virtual_bytes = memory.PagefileUsage;
    figures.open_fds = handles;
    return figures;
}

} // namespace platform
