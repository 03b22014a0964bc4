#include "platform/system_error.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>
#include <system_error>

namespace platform {

namespace {

// The errnos that the socket layer reports under each Winsock code it uses
// for a native error; where two share a code, the system's text tells them apart.
std::vector<int> natives_of(int winerror)
{
    switch (winerror) {
    case 10004: return {EINTR};
    case 10009: return {EBADF};
    case 10013: return {EACCES, EPERM};
    case 10014: return {EFAULT};
    case 10022: return {EINVAL};
    case 10024: return {EMFILE, ENFILE};
    case 10035: return {EAGAIN};
    case 10040: return {EMSGSIZE};
    case 10042: return {ENOPROTOOPT};
    case 10045: return {EOPNOTSUPP};
    case 10047: return {EAFNOSUPPORT};
    case 10048: return {EADDRINUSE};
    case 10049: return {EADDRNOTAVAIL, ENODEV};
    case 10050: return {ENETDOWN};
    case 10051: return {ENETUNREACH};
    case 10055: return {ENOBUFS, ENOMEM};
    case 10065: return {EHOSTUNREACH};
    default: return {};
    }
}

} // namespace

std::string system_error_name(int winerror, const std::string &text)
{
    const std::vector<int> natives = natives_of(winerror);
    if (natives.empty())
        return {};
    for (const int native : natives) {
        if (std::system_category().message(native) == text) {
            const char *name = ::strerrorname_np(native);
            return name ? name : std::string();
        }
    }
    const char *name = ::strerrorname_np(natives.front());
    return name ? name : std::string();
}

std::optional<long> kernel_setting(const std::string &name)
{
    // The sysctl's dots are the folders under /proc/sys; a name with anything
    // else in it is no setting of ours to read.
    std::string path = "/proc/sys/";
    for (const char c : name) {
        if (c == '.')
            path += '/';
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            path += c;
        else
            return std::nullopt;
    }
    std::ifstream file(path);
    long value = 0;
    if (!(file >> value))
        return std::nullopt;
    return value;
}

} // namespace platform
