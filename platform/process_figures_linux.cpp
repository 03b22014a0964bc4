/*
 * Builds one snapshot of the running process from the text of /proc, with sysconf supplying the
 * units. Tick counts become seconds, page counts become bytes, and the start time is the boot time
 * plus the ticks from boot to start. A source that cannot be read ends the call with an error
 * text, except the descriptor limit, which is then left empty.
 */
#include "platform/process_figures.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

namespace {

// A file that cannot be opened gives an empty string, which callers notice when the text they look
// for is absent.
std::string read_text(const char *path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Seconds since 1970 at which the system booted ("btime" of /proc/stat).
std::optional<double> boot_time()
{
    std::istringstream stat(read_text("/proc/stat"));
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            double seconds = 0;
            if (stat >> seconds)
                return seconds;
            return std::nullopt;
        }
        // Only the first word of a line is a key; skipping the rest keeps its numbers from being
        // read as keys.
        stat.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

} // namespace

std::optional<ProcessFigures> read_process_figures(std::string &error)
{
    const std::string stat = read_text("/proc/self/stat");
    // The command name (field 2) is in parentheses and may hold blanks: the
    // fields that follow start after the last ')'.
    const std::size_t close = stat.rfind(')');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::optional<double> booted = boot_time();
    if (close == std::string::npos || ticks <= 0 || page <= 0 || !booted) {
        error = "cannot read /proc/self/stat and /proc/stat";
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 1));
    // Fields 3.. of proc(5): state is field 3; utime 14, stime 15,
    // starttime 22, vsize 23, rss 24.
    std::string field;
    unsigned long long utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
    for (int number = 3; number <= 24 && fields >> field; ++number) {
        const unsigned long long value = std::strtoull(field.c_str(), nullptr, 10);
        switch (number) {
        case 14: utime = value; break;
        case 15: stime = value; break;
        case 22: start = value; break;
        case 23: vsize = value; break;
        case 24: rss = value; break;
        default: break;
        }
    }
    // The loop tests the count before it extracts, so the stream has failed here only if a field
    // up to 24 was missing.
    if (!fields) {
        error = "cannot read /proc/self/stat";
        return std::nullopt;
    }
    ProcessFigures figures;
    figures.cpu_seconds = double(utime + stime) / double(ticks);
    // At 100 ticks a second, a start of 12345 lies 123.45 s after boot.
    figures.start_time_seconds = *booted + double(start) / double(ticks);
    figures.virtual_bytes = vsize;
    figures.resident_bytes = rss * static_cast<unsigned long long>(page);
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.')
                ++figures.open_fds;
        }
        ::closedir(fds);
        // With 0, 1, 2 and the listing's own 3 present, four were counted and three remain.
        --figures.open_fds;  // the listing's own descriptor
    } else {
        error = std::string("cannot list /proc/self/fd: ") + std::strerror(errno);
        return std::nullopt;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        figures.max_fds = limit.rlim_cur;
    return figures;
}

} // namespace platform
