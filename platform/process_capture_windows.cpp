#include "platform/process_capture_windows.h"

#include "platform/windows_text_windows.h"

#include <windows.h>

#include <vector>

namespace platform {

namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept : h_(other.h_) { other.h_ = nullptr; }

    HANDLE get() const { return h_; }
    HANDLE *out()
    {
        reset();
        return &h_;
    }
    explicit operator bool() const { return h_ != nullptr; }
    void reset()
    {
        if (h_)
            ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

std::string error_text(unsigned long code)
{
    if (auto text = system_message(code))
        return *text;
    return "Windows error " + std::to_string(code);
}

Handle open_nul(DWORD access)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                nullptr));
}

// An inheritable copy of the application's standard error, or NUL when it has
// none (a windowed program usually has none).
Handle child_error_handle()
{
    const HANDLE own = ::GetStdHandle(STD_ERROR_HANDLE);
    if (own && own != INVALID_HANDLE_VALUE && ::GetFileType(own) != FILE_TYPE_UNKNOWN) {
        Handle copy;
        if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), copy.out(), 0, TRUE,
                              DUPLICATE_SAME_ACCESS))
            return copy;
    }
    return open_nul(GENERIC_WRITE);
}

// Lets the child inherit exactly its three standard handles, so it never holds
// the write end of another run's pipe (which would keep that run's reader
// waiting for an end of output that does not come) or any other handle of ours.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles))
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return;
        initialised_ = true;
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            list_ = list;
    }
    ~InheritList()
    {
        if (initialised_)
            ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
    InheritList(const InheritList &) = delete;
    InheritList &operator=(const InheritList &) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }  // null when it could not be built

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points at it
    std::vector<char> storage_;
    bool initialised_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads the pipe to its end on a thread of its own, so a child that writes
// more than the pipe holds never waits for a reader that is waiting for it.
struct PipeReader {
    HANDLE pipe = nullptr;
    std::string output;
    DWORD error = 0;

    static DWORD WINAPI run(void *self)
    {
        auto *reader = static_cast<PipeReader *>(self);
        char buffer[8192];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr)) {
                const DWORD code = ::GetLastError();
                if (code != ERROR_BROKEN_PIPE)  // broken pipe: every writer closed, the normal end
                    reader->error = code;
                return 0;
            }
            reader->output.append(buffer, got);
        }
    }
};

// C:\folder\file.exe or \\server\share\file.exe. A bare or relative name
// would make CreateProcess complete it from the current folder.
bool is_full_path(const std::wstring &path)
{
    const bool letter = path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    const bool drive = letter && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

void end_process(HANDLE process)
{
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 5000);
}

void finish_reader(HANDLE thread)
{
    // The child is gone and held the only write end, so the read ends at
    // once; a cancel covers a write end that lived on somewhere after all.
    if (::WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0) {
        ::CancelSynchronousIo(thread);
        ::WaitForSingleObject(thread, INFINITE);
    }
}

} // namespace

CapturedRun run_captured(const std::wstring &program, const std::wstring &arguments, int timeout_ms)
{
    CapturedRun run;
    auto start_failed = [&run](DWORD code) {
        run.status = CapturedRun::Status::StartFailed;
        run.error = code;
        return run;
    };

    if (!is_full_path(program))
        return start_failed(ERROR_BAD_PATHNAME);

    Handle read_end;
    Handle write_end;
    if (!::CreatePipe(read_end.out(), write_end.out(), nullptr, 0))
        return start_failed(::GetLastError());
    if (!::SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return start_failed(::GetLastError());
    Handle input = open_nul(GENERIC_READ);
    Handle error_output = child_error_handle();
    if (!input || !error_output)
        return start_failed(::GetLastError());

    InheritList inherit({input.get(), write_end.get(), error_output.get()});
    if (!inherit.get())
        return start_failed(::GetLastError());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = error_output.get();
    startup.lpAttributeList = inherit.get();

    // The program is named by its full path as the application name, so the
    // system never looks for it in the current folder or along PATH; the
    // command line only repeats it, quoted, for the program's own argv[0].
    std::wstring command_line = L"\"" + program + L"\"";
    if (!arguments.empty())
        command_line += L" " + arguments;

    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                          &process))
        return start_failed(::GetLastError());
    Handle process_handle(process.hProcess);
    Handle(process.hThread).reset();
    // Only the child may hold the write end now, so its exit ends the output.
    write_end.reset();
    input.reset();
    error_output.reset();

    PipeReader reader;
    reader.pipe = read_end.get();
    Handle reader_thread(::CreateThread(nullptr, 0, &PipeReader::run, &reader, 0, nullptr));
    if (!reader_thread) {
        run.status = CapturedRun::Status::ReadFailed;
        run.error = ::GetLastError();
        end_process(process_handle.get());
        return run;
    }

    const HANDLE both[2] = {process_handle.get(), reader_thread.get()};
    const DWORD waited = ::WaitForMultipleObjects(2, both, TRUE, timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
    if (waited == WAIT_TIMEOUT || waited == WAIT_FAILED) {
        const DWORD wait_error = ::GetLastError();
        end_process(process_handle.get());
        finish_reader(reader_thread.get());
        run.output = std::move(reader.output);
        if (waited == WAIT_TIMEOUT) {
            run.status = CapturedRun::Status::TimedOut;
        } else {
            run.status = CapturedRun::Status::ReadFailed;
            run.error = wait_error;
        }
        return run;
    }

    run.output = std::move(reader.output);
    if (reader.error != 0) {
        run.status = CapturedRun::Status::ReadFailed;
        run.error = reader.error;
        return run;
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process_handle.get(), &exit_code)) {
        run.status = CapturedRun::Status::ReadFailed;
        run.error = ::GetLastError();
        return run;
    }
    run.status = CapturedRun::Status::Exited;
    run.exit_code = exit_code;
    return run;
}

std::wstring system_program_path(const std::wstring &file)
{
    const UINT needed = ::GetSystemDirectoryW(nullptr, 0);
    if (needed == 0)
        return {};
    std::wstring folder(needed, L'\0');
    const UINT length = ::GetSystemDirectoryW(folder.data(), needed);
    if (length == 0 || length >= needed)
        return {};
    folder.resize(length);
    if (!folder.empty() && folder.back() != L'\\')
        folder += L'\\';
    return folder + file;
}

std::optional<std::string> describe_failed_run(const std::string &command, const CapturedRun &run, int timeout_ms)
{
    switch (run.status) {
    case CapturedRun::Status::Exited:
        if (run.exit_code == 0)
            return std::nullopt;
        return command + " exited with status " + std::to_string(run.exit_code);
    case CapturedRun::Status::StartFailed:
        return error_text(run.error);
    case CapturedRun::Status::ReadFailed:
        return "reading the output of " + command + " failed: " + error_text(run.error);
    case CapturedRun::Status::TimedOut: {
        const std::string limit = timeout_ms % 1000 == 0 ? std::to_string(timeout_ms / 1000) + " s"
                                                         : std::to_string(timeout_ms) + " ms";
        return command + " did not finish within " + limit + " and was stopped";
    }
    }
    return command + " failed";
}

} // namespace platform
