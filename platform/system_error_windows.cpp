#include "platform/system_error.h"

namespace platform {

std::string system_error_name(int, const std::string &)
{
    return {};  // Windows users know the Winsock numbers the boxes show
}

std::optional<long> kernel_setting(const std::string &)
{
    return std::nullopt;
}

} // namespace platform
