#pragma once

// Runs a console program without a window and captures its standard output as
// raw bytes: the joins listing comes from one such run of netsh.

#include <optional>
#include <string>

namespace platform {

struct CapturedRun {
    enum class Status {
        Exited,       // ran to its end; exit_code holds its status
        StartFailed,  // never ran; error holds the system error code
        ReadFailed,   // its output could not be read; error holds the code
        TimedOut,     // still running at the time limit, so it was ended
    };
    Status status = Status::StartFailed;
    std::string output;          // the bytes read, exactly as written (partial unless Exited)
    unsigned long exit_code = 0;
    unsigned long error = 0;
};

// Starts `program` (a full path; anything else fails with ERROR_BAD_PATHNAME,
// so the program is never searched for in the current folder or on PATH) with the
// command-line arguments `arguments`, standard input from NUL, standard error
// the application's own (NUL when it has none), and no console window. Waits
// at most `timeout_ms`, then ends the program.
CapturedRun run_captured(const std::wstring &program, const std::wstring &arguments, int timeout_ms);

// `file` in the system folder (C:\Windows\System32\netsh.exe); empty when the
// system folder cannot be had.
std::wstring system_program_path(const std::wstring &file);

// Why a run gives no output to use, worded for a log line that names the
// command (`command` is how it reads, "netsh int ip show joins"); empty for a
// run that exited with status 0.
std::optional<std::string> describe_failed_run(const std::string &command, const CapturedRun &run, int timeout_ms);

} // namespace platform
