#include "platform/adapter_state.h"

namespace platform {

AdapterState adapter_state(std::uint32_t, const std::string &)
{
    // The adapter list of Windows keeps an adapter whose link is down; one
    // missing from it is gone.
    return {};
}

} // namespace platform
