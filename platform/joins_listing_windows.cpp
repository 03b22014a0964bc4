#include "platform/joins_listing.h"

#include "platform/process_capture_windows.h"
#include "platform/windows_text_windows.h"

#include <windows.h>

namespace platform {

namespace {

// netsh answers in well under a second; the limit only keeps a hung run from
// holding the monitor (and a forced refresh, the window) for ever.
constexpr int NETSH_TIME_LIMIT_MS = 10000;

// One netsh run: its output bytes, or why there are none.
std::variant<std::string, JoinsListingError> run_netsh(const std::string &command, const wchar_t *arguments)
{
    // From the system folder by full path: a netsh.exe in the current folder
    // or early on PATH is never run in its place.
    const std::wstring program = system_program_path(L"netsh.exe");
    if (program.empty()) {
        const DWORD code = ::GetLastError();
        return JoinsListingError{"the system folder is unknown: " +
                                 system_message(code).value_or("Windows error " + std::to_string(code))};
    }
    CapturedRun run = run_captured(program, arguments, NETSH_TIME_LIMIT_MS);
    if (auto failure = describe_failed_run(command, run, NETSH_TIME_LIMIT_MS))
        return JoinsListingError{*failure};
    return std::move(run.output);
}

} // namespace

std::variant<JoinsReading, JoinsListingError> read_joins()
{
    auto ipv4 = run_netsh("netsh int ip show joins", L"int ip show joins");
    if (auto *failure = std::get_if<JoinsListingError>(&ipv4))
        return std::move(*failure);
    // A system without IPv6, or a failed run, costs only the IPv6 rows.
    const auto ipv6 = run_netsh("netsh interface ipv6 show joins", L"interface ipv6 show joins");
    const std::string *ipv6_text = std::get_if<std::string>(&ipv6);
    return joins_from_netsh(std::move(std::get<std::string>(ipv4)), ipv6_text ? *ipv6_text : std::string_view());
}

std::variant<std::string, JoinsListingError> read_joins_listing()
{
    auto outcome = read_joins();
    if (auto *failure = std::get_if<JoinsListingError>(&outcome))
        return std::move(*failure);
    return std::move(std::get<JoinsReading>(outcome).listing);
}

} // namespace platform
