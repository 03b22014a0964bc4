#include "platform/udp_port_users.h"
#include "platform/windows_text_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

namespace platform {
namespace {

// The program's file name ("vlc.exe"); empty when the process is gone or
// its owner does not let us ask (another user's service, as a normal user).
std::string program_name(DWORD pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return {};
    wchar_t path[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    const bool named = ::QueryFullProcessImageNameW(process, 0, path, &length) != 0;
    ::CloseHandle(process);
    if (!named)
        return {};
    const std::wstring full(path, length);
    const std::size_t slash = full.find_last_of(L"\\/");
    return utf8_from_wide(slash == std::wstring::npos ? full : full.substr(slash + 1));
}

} // namespace

std::vector<UdpPortUser> parse_proc_net_udp(const std::string &, int)
{
    return {};  // Linux's table; Windows answers through GetExtendedUdpTable
}

std::vector<UdpPortUser> other_udp_port_users(int port)
{
    std::vector<UdpPortUser> others;
    if (port <= 0 || port > 65535)
        return others;
    // The table can grow between asking its size and reading it: a few tries.
    std::vector<unsigned char> buffer(sizeof(MIB_UDPTABLE_OWNER_PID));
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        ULONG size = ULONG(buffer.size());
        status = ::GetExtendedUdpTable(buffer.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
        if (status == ERROR_INSUFFICIENT_BUFFER)
            buffer.resize(size + 16 * sizeof(MIB_UDPROW_OWNER_PID));
    }
    if (status != NO_ERROR)
        return others;
    const auto *table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID *>(buffer.data());
    const DWORD self = ::GetCurrentProcessId();
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_UDPROW_OWNER_PID &row = table->table[i];
        // The port is in network byte order in the row's low 16 bits.
        if (::ntohs(u_short(row.dwLocalPort & 0xffff)) != port || row.dwOwningPid == self)
            continue;
        in_addr address{};
        address.s_addr = row.dwLocalAddr;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        UdpPortUser user;
        user.local_address = text;
        user.pid = int(row.dwOwningPid);
        user.program = program_name(row.dwOwningPid);
        others.push_back(user);
    }
    return others;
}

} // namespace platform
