#include "platform/adapter_index.h"

#include "platform/windows_text_windows.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <vector>
#include <windows.h>

namespace platform {

// The adapter list names an adapter by its description; the IP Helper's
// adapter addresses carry the same description and the current index, also
// for an adapter that is down.
unsigned adapter_index_by_name(const std::string &name)
{
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                                      GAA_FLAG_SKIP_DNS_SERVER,
                                        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return 0;
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->Description && utf8_from_wide(std::wstring(adapter->Description)) == name)
            return unsigned(adapter->IfIndex);
    }
    return 0;
}

} // namespace platform
