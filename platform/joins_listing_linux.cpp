#include "platform/joins_listing.h"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

struct FileText {
    std::string text;
    int error = 0;  // errno of the failed open or read, 0 when read whole
};

FileText read_whole_file(const char *path)
{
    FileText result;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            result.text.append(buffer, std::size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    ::close(fd);
    return result;
}

} // namespace

std::variant<std::string, JoinsListingError> read_joins_listing()
{
    // The table belongs to the network namespace of the calling thread, which
    // /proc/thread-self names; /proc/net follows the process's main thread.
    static constexpr const char *THREAD_PATH = "/proc/thread-self/net/igmp";
    static constexpr const char *PROCESS_PATH = "/proc/net/igmp";

    const char *path = THREAD_PATH;
    FileText file = read_whole_file(path);
    if (file.error == ENOENT && ::access("/proc/thread-self", F_OK) != 0) {
        path = PROCESS_PATH;  // kernels before 3.17 lack thread-self
        file = read_whole_file(path);
    }
    if (file.error != 0)
        return JoinsListingError{std::string("cannot read ") + path + ": " +
                                 std::system_category().message(file.error)};
    // The sources of source-specific memberships, from the same namespace. A
    // table that cannot be read costs only the source rows, not the listing.
    const FileText sources = read_whole_file(path == THREAD_PATH ? "/proc/thread-self/net/mcfilter"
                                                                 : "/proc/net/mcfilter");
    return render_igmp_listing(file.text, sources.error == 0 ? std::string_view(sources.text) : std::string_view());
}

} // namespace platform
