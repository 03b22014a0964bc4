#include "platform/joins_listing.h"

#include <cerrno>
#include <iterator>
#include <optional>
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

std::variant<JoinsReading, JoinsListingError> read_joins()
{
    // The tables belong to the network namespace of the calling thread, which
    // /proc/thread-self names; /proc/net follows the process's main thread.
    std::string folder = "/proc/thread-self/net/";
    FileText igmp = read_whole_file((folder + "igmp").c_str());
    if (igmp.error == ENOENT && ::access("/proc/thread-self", F_OK) != 0) {
        folder = "/proc/net/";  // kernels before 3.17 lack thread-self
        igmp = read_whole_file((folder + "igmp").c_str());
    }
    if (igmp.error != 0)
        return JoinsListingError{"cannot read " + folder + "igmp: " + std::system_category().message(igmp.error)};
    // The other tables come from the same namespace. One that cannot be read
    // (IPv6 off: no igmp6) costs only its own rows, not the listing.
    const auto text_of = [&](const char *name) {
        FileText file = read_whole_file((folder + name).c_str());
        return file.error == 0 ? std::optional<std::string>(std::move(file.text)) : std::nullopt;
    };
    const std::optional<std::string> mcfilter = text_of("mcfilter");
    const std::string igmp6 = text_of("igmp6").value_or(std::string());
    const std::optional<std::string> mcfilter6 = text_of("mcfilter6");
    // Without its filter table no group of that family has known sources.
    const auto unknown_without = [](const std::optional<std::string> &filters, MembershipRecords &records) {
        if (!filters) {
            for (MembershipRecord &record : records)
                record.sources_unknown = true;
        }
    };

    JoinsReading reading;
    reading.records = parse_proc_igmp(igmp.text, mcfilter.value_or(std::string()));
    unknown_without(mcfilter, reading.records);
    MembershipRecords ipv6 = parse_proc_igmp6(igmp6, mcfilter6.value_or(std::string()));
    unknown_without(mcfilter6, ipv6);
    reading.records.insert(reading.records.end(), std::make_move_iterator(ipv6.begin()),
                           std::make_move_iterator(ipv6.end()));
    reading.listing = render_joins_listing(reading.records);
    return reading;
}

std::variant<std::string, JoinsListingError> read_joins_listing()
{
    auto outcome = read_joins();
    if (auto *failure = std::get_if<JoinsListingError>(&outcome))
        return std::move(*failure);
    return std::move(std::get<JoinsReading>(outcome).listing);
}

} // namespace platform
