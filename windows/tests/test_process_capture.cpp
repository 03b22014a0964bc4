// Running a console program with its output captured, as the joins listing
// runs netsh, tried on a stand-in program with known behaviour.

#include "check.h"
#include "platform/joins_listing.h"
#include "platform/process_capture_windows.h"
#include "platform/udp_port_users.h"

#include <chrono>
#include <cwctype>

using platform::CapturedRun;

namespace {

std::wstring folder_of_this_program()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    // When the path holds no separator, find_last_of gives npos, and npos + 1 wraps to 0, so the
    // folder comes out empty.
    return text.substr(0, text.find_last_of(L"\\/") + 1);
}

// Expects stand_in.exe beside the test program, and gives its full path because run_captured
// refuses bare and relative names.
std::wstring stand_in() { return folder_of_this_program() + L"stand_in.exe"; }

// The limit is only a ceiling for modes that end by themselves; the cases about blocking or
// hanging pass a shorter one.
CapturedRun run(const std::wstring &arguments, int timeout_ms = 30000)
{
    return platform::run_captured(stand_in(), arguments, timeout_ms);
}

// Opening the id is not proof that the process runs: an ended process can still be opened while
// someone holds a handle to it. So the handle is also polled with a zero timeout, as a process
// object becomes signalled once the process ends.
bool process_has_ended(DWORD pid)
{
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process)
        return true;  // no such process any more
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

} // namespace

TEST_CASE(output_is_captured_byte_for_byte)
{
    const CapturedRun result = run(L"bytes");
    REQUIRE(result.status == CapturedRun::Status::Exited);
    CHECK_EQ(result.exit_code, 0ul);
    // The explicit length carries the comparison past the NUL; built from the bare literal, the
    // string would stop after its first five bytes.
    CHECK(result.output == std::string("A\r\nB\n\0C\xff\x80\r", 9));
    CHECK(!platform::describe_failed_run("stand_in", result, 30000));
}

TEST_CASE(output_larger_than_the_pipe_is_read_whole)
{
    // 3145735 bytes, 7 more than a multiple of 4096, so a reader that lost a short last block
    // would come up short. The child blocks in WriteFile once the pipe is full, so the capture has
    // to read while the child is still running.
    const std::size_t count = 3 * 1024 * 1024 + 7;
    const CapturedRun result = run(L"big " + std::to_wstring(count));
    REQUIRE(result.status == CapturedRun::Status::Exited);
    // Stops the case on a wrong size, because the loop below indexes output up to count.
    REQUIRE(result.output.size() == count);
    bool pattern = true;
    // The period of 251 does not line up with power-of-two blocks: byte 4096 is 80, not 0, so a
    // repeated or swapped block breaks the pattern.
    for (std::size_t i = 0; i < count && pattern; ++i)
        pattern = result.output[i] == char(i % 251);
    CHECK(pattern);
}

TEST_CASE(standard_error_and_input_are_not_the_capture)
{
    const CapturedRun streams = run(L"streams");
    REQUIRE(streams.status == CapturedRun::Status::Exited);
    CHECK_EQ(streams.output, std::string("to stdout\n"));

    // Input comes from NUL: a program that reads it sees its end at once.
    const CapturedRun input = run(L"stdin", 10000);
    // A child left waiting for input would reach the 10 s limit and show up here as TimedOut.
    REQUIRE(input.status == CapturedRun::Status::Exited);
    CHECK_EQ(input.output, std::string("read 0"));
}

TEST_CASE(arguments_reach_the_program_and_paths_with_blanks_work)
{
    const CapturedRun plain = run(L"args int ip show joins");
    REQUIRE(plain.status == CapturedRun::Status::Exited);
    CHECK_EQ(plain.output, std::string("int|ip|show|joins"));

    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // Blanks appear in both the folder and the file name, and the process id keeps simultaneous
    // runs apart.
    const std::wstring folder = std::wstring(temp) + L"gravelin capture test " + std::to_wstring(::GetCurrentProcessId());
    REQUIRE(::CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring copy = folder + L"\\stand in.exe";
    REQUIRE(::CopyFileW(stand_in().c_str(), copy.c_str(), FALSE));
    const CapturedRun spaced = platform::run_captured(copy, L"args a b", 30000);
    ::DeleteFileW(copy.c_str());
    ::RemoveDirectoryW(folder.c_str());
    // REQUIRE throws, so the copy and its folder are removed before the result is judged.
    REQUIRE(spaced.status == CapturedRun::Status::Exited);
    CHECK_EQ(spaced.output, std::string("a|b"));
}

TEST_CASE(the_program_inherits_no_handle_but_its_standard_ones)
{
    // An inheritable event stands for the write end of another run's pipe: a
    // child that inherited it could SetEvent it through the same number.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Manual-reset and initially unsignalled: once a child sets it, it stays set until the parent
    // looks, however late that is.
    const HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    REQUIRE(event);
    // An inherited handle has the same value in the child, so its number is all the child needs to
    // reach the event.
    const std::wstring arguments = L"signal " + std::to_wstring(reinterpret_cast<uintptr_t>(event));

    const CapturedRun result = run(arguments);
    REQUIRE(result.status == CapturedRun::Status::Exited);
    // Read before the control run, which sets the same event. The event decides, not the child's
    // text, since that number could name some other handle in the child.
    const bool leaked = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;

    // The control: a plain CreateProcess that inherits everything does pass it on.
    std::wstring command_line = L"\"" + stand_in() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, hence the mutable buffer. With inheritance
    // on and no handle list, every inheritable handle goes to the child.
    REQUIRE(::CreateProcessW(stand_in().c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &process));
    ::WaitForSingleObject(process.hProcess, 30000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const bool control_reached = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    ::CloseHandle(event);

    check::note(std::string("handle of the parent in the captured run: ") + (leaked ? "inherited" : "not inherited") +
                ", in the control run: " + (control_reached ? "inherited" : "not inherited"));
    // Without this, an event that no child could reach would make the check below pass while
    // proving nothing.
    CHECK(control_reached);
    CHECK(!leaked);
}

TEST_CASE(a_non_zero_exit_status_is_a_failure_that_names_the_command)
{
    struct Row {
        const wchar_t *arguments;
        unsigned long status;
        const char *description;  // null: no failure
    };
    const Row rows[] = {
        {L"exit 0", 0, nullptr},
        {L"exit 1", 1, "netsh int ip show joins exited with status 1"},
        {L"exit 3", 3, "netsh int ip show joins exited with status 3"},
        {L"exit 255", 255, "netsh int ip show joins exited with status 255"},
    };
    for (const Row &row : rows) {
        const CapturedRun result = run(row.arguments);
        REQUIRE(result.status == CapturedRun::Status::Exited);
        CHECK_EQ(result.exit_code, row.status);
        CHECK_EQ(result.output, std::string("bye\n"));
        const auto description = platform::describe_failed_run("netsh int ip show joins", result, 10000);
        // "(none)" stands for no failure on both sides, so the null of the "exit 0" row compares
        // equal to an empty optional.
        CHECK_EQ(description.value_or("(none)"), std::string(row.description ? row.description : "(none)"));
    }
}

TEST_CASE(a_program_that_never_ends_is_stopped_at_the_time_limit)
{
    const auto started = std::chrono::steady_clock::now();
    const CapturedRun result = run(L"hang", 1500);
    const auto took = std::chrono::steady_clock::now() - started;
    REQUIRE(result.status == CapturedRun::Status::TimedOut);
    // The lower bound sits 100 ms under the limit, as the system's wait and steady_clock need not
    // agree to the millisecond.
    CHECK(took >= std::chrono::milliseconds(1400));
    CHECK(took < std::chrono::seconds(20));
    // strtoul stops at the line feed after the id and gives 0 when no digits were captured.
    const DWORD pid = DWORD(std::strtoul(result.output.c_str(), nullptr, 10));
    REQUIRE(pid != 0);  // what it wrote before the limit is kept
    CHECK(process_has_ended(pid));
    // The text quotes the limit passed here, not the one the run had: 10000 reads as 10 s, while
    // 1500, not a whole number of seconds, stays in milliseconds.
    CHECK_EQ(platform::describe_failed_run("netsh int ip show joins", result, 10000).value_or(""),
             std::string("netsh int ip show joins did not finish within 10 s and was stopped"));
    CHECK_EQ(platform::describe_failed_run("stand_in", result, 1500).value_or(""),
             std::string("stand_in did not finish within 1500 ms and was stopped"));
}

TEST_CASE(start_failures_carry_the_systems_error)
{
    // The path is absolute, so it gets past the refusal of bare names and fails on the missing
    // file itself.
    const CapturedRun missing = platform::run_captured(folder_of_this_program() + L"no_such_program.exe", L"", 5000);
    REQUIRE(missing.status == CapturedRun::Status::StartFailed);
    CHECK_EQ(missing.error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    const auto text = platform::describe_failed_run("netsh int ip show joins", missing, 10000);
    REQUIRE(text);
    CHECK(!text->empty());
    check::note("start failure text: " + *text);

    // A bare name is refused rather than looked for in the current folder,
    // even though a program of that name is right there.
    wchar_t previous[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    // The current folder belongs to the whole process, so it is put back before the checks and
    // later cases.
    REQUIRE(::SetCurrentDirectoryW(folder_of_this_program().c_str()));
    const CapturedRun bare = platform::run_captured(L"stand_in.exe", L"bytes", 5000);
    const CapturedRun relative = platform::run_captured(L".\\stand_in.exe", L"bytes", 5000);
    ::SetCurrentDirectoryW(previous);
    CHECK(bare.status == CapturedRun::Status::StartFailed);
    CHECK_EQ(bare.error, static_cast<unsigned long>(ERROR_BAD_PATHNAME));
    CHECK(relative.status == CapturedRun::Status::StartFailed);
    CHECK(bare.output.empty());
}

TEST_CASE(netsh_is_taken_from_the_system_folder)
{
    wchar_t system[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    REQUIRE(length > 0);
    const std::wstring path = platform::system_program_path(L"netsh.exe");
    CHECK(path == std::wstring(system, length) + L"\\netsh.exe");
    CHECK(path.size() > 3 && path[1] == L':' && path[2] == L'\\');
    CHECK(::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
}

TEST_CASE(the_joins_listing_runs_netsh)
{
    const auto listing = platform::read_joins_listing();
    if (const auto *error = std::get_if<platform::JoinsListingError>(&listing))
        check::note("netsh failed: " + error->description);
    // The note above comes first because REQUIRE ends the case and the reason would not be logged.
    REQUIRE(std::holds_alternative<std::string>(listing));
    const std::string &bytes = std::get<std::string>(listing);
    check::note("netsh int ip show joins gave " + std::to_string(bytes.size()) + " bytes");
    if (!check::under_wine())  // wine's netsh prints nothing; Windows' words depend on its language
        CHECK(!bytes.empty());
}

// Both families' listings: netsh for IPv4 and for IPv6, read into records.
TEST_CASE(the_joins_reading_runs_netsh_for_both_families)
{
    const auto reading = platform::read_joins();
    if (const auto *error = std::get_if<platform::JoinsListingError>(&reading))
        check::note("netsh failed: " + error->description);
    REQUIRE(std::holds_alternative<platform::JoinsReading>(reading));
    const platform::JoinsReading &joins = std::get<platform::JoinsReading>(reading);
    std::size_t ipv6 = 0;
    for (const platform::MembershipRecord &record : joins.records)
        ipv6 += record.family == platform::MembershipFamily::ipv6;
    check::note(std::to_string(joins.records.size()) + " memberships, " + std::to_string(ipv6) + " of them IPv6");
    if (!check::under_wine())  // wine's netsh prints nothing
        CHECK(!joins.records.empty());
}

// The case below still runs: its registrar is a static of this source file, set up before main
// starts, wherever main is defined.
CHECK_MAIN

// Start's notice of another program on the port asks the system's UDP table:
// a stand-in holds a port, and the table must name it, its process and its
// program; this program's own socket on the port is left out.
TEST_CASE(another_program_on_the_port_is_named_with_its_process)
{
    // Gives a port from 40000 to 59999, for example 45000 for process id 25000, so simultaneous
    // runs seldom collide.
    const int port = 40000 + int(::GetCurrentProcessId() % 20000);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    // Both ends start out inheritable; the read end's flag is then cleared, so the child receives
    // only the write end.
    REQUIRE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::wstring command_line = L"\"" + stand_in() + L"\" hold-udp " + std::to_wstring(port) + L" 20";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    REQUIRE(::CreateProcessW(stand_in().c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &process));
    ::CloseHandle(write_end);
    char said[16] = {};
    DWORD got = 0;
    // Waits for the child's word instead of sleeping. The parent's write end is already closed, so
    // a child that exits without binding breaks the pipe and the read fails rather than blocking.
    const bool bound = ::ReadFile(read_end, said, sizeof said - 1, &got, nullptr) && std::string(said, got) == "bound\n";
    ::CloseHandle(read_end);

    const std::vector<platform::UdpPortUser> users = bound ? platform::other_udp_port_users(port) : std::vector<platform::UdpPortUser>{};
    ::TerminateProcess(process.hProcess, 0);
    ::WaitForSingleObject(process.hProcess, 10000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);

    REQUIRE(bound);
    REQUIRE(users.size() == 1);
    CHECK_EQ(users[0].local_address, std::string("127.0.0.1"));
    if (users[0].pid == 0) {
        // Wine lists the socket but not its owner (Windows does); the notice
        // then says "another program".
        check::note("the UDP table names no owning process");
        CHECK(users[0].program.empty());
    } else {
        CHECK_EQ(users[0].pid, int(process.dwProcessId));
        CHECK_EQ(users[0].program, std::string("stand_in.exe"));
    }
    CHECK(platform::other_udp_port_users(port).empty());  // gone with its process
}
