#include "platform/adapter_index.h"

#include <net/if.h>

namespace platform {

// Asked in the namespace of the calling thread, like everything else here.
unsigned adapter_index_by_name(const std::string &name)
{
    if (name.empty() || name.size() >= IF_NAMESIZE)
        return 0;
    return ::if_nametoindex(name.c_str());
}

} // namespace platform
