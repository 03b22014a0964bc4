#include "platform/joins_listing.h"

#include "platform/process_capture_windows.h"
#include "platform/windows_text_windows.h"

#include <windows.h>

namespace platform {

namespace {

// netsh answers in well under a second; the limit only keeps a hung run from
// holding the monitor (and a forced refresh, the window) for ever.
constexpr int NETSH_TIME_LIMIT_MS = 10000;

} // namespace

std::variant<std::string, JoinsListingError> read_joins_listing()
{
    static const std::string COMMAND = "netsh int ip show joins";
    // From the system folder by full path: a netsh.exe in the current folder
    // or early on PATH is never run in its place.
    const std::wstring program = system_program_path(L"netsh.exe");
    if (program.empty()) {
        const DWORD code = ::GetLastError();
        return JoinsListingError{"the system folder is unknown: " +
                                 system_message(code).value_or("Windows error " + std::to_string(code))};
    }
    CapturedRun run = run_captured(program, L"int ip show joins", NETSH_TIME_LIMIT_MS);
    if (auto failure = describe_failed_run(COMMAND, run, NETSH_TIME_LIMIT_MS))
        return JoinsListingError{*failure};
    return std::move(run.output);
}

} // namespace platform
