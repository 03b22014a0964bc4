// Stands in for netsh in the capture tests: writes known bytes, exits with a
// given status, or never ends. Writes go straight to the handles (WriteFile),
// so no C runtime text mode turns LF into CR LF on the way.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_all(DWORD which, const std::string &bytes)
{
    const HANDLE out = ::GetStdHandle(which);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        if (!::WriteFile(out, bytes.data() + done, DWORD(bytes.size() - done), &wrote, nullptr))
            return;
        done += wrote;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bytes") {  // line ends of every kind, a NUL and high bytes
        write_all(STD_OUTPUT_HANDLE, std::string("A\r\nB\n\0C\xff\x80\r", 9));
        return 0;
    }
    if (mode == "exit" && argc > 2) {
        write_all(STD_OUTPUT_HANDLE, "bye\n");
        return std::atoi(argv[2]);
    }
    if (mode == "big" && argc > 2) {  // more than a pipe holds
        const std::size_t count = std::strtoul(argv[2], nullptr, 10);
        std::string bytes(count, '\0');
        for (std::size_t i = 0; i < count; ++i)
            bytes[i] = char(i % 251);
        write_all(STD_OUTPUT_HANDLE, bytes);
        return 0;
    }
    if (mode == "streams") {
        write_all(STD_ERROR_HANDLE, "to stderr\n");
        write_all(STD_OUTPUT_HANDLE, "to stdout\n");
        return 0;
    }
    if (mode == "stdin") {  // how much standard input holds
        std::size_t total = 0;
        char buffer[256];
        DWORD got = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
            total += got;
        write_all(STD_OUTPUT_HANDLE, "read " + std::to_string(total));
        return 0;
    }
    if (mode == "args") {  // the arguments as the program sees them
        std::string text;
        for (int i = 2; i < argc; ++i)
            text += std::string(i > 2 ? "|" : "") + argv[i];
        write_all(STD_OUTPUT_HANDLE, text);
        return 0;
    }
    if (mode == "signal" && argc > 2) {  // sets the event of that handle number, if it has one
        const HANDLE event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
        write_all(STD_OUTPUT_HANDLE, ::SetEvent(event) ? "set" : "no such event");
        return 0;
    }
    if (mode == "hold-udp" && argc > 3) {  // a UDP socket on 127.0.0.1:PORT for SECONDS, "bound" once it is
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            return 3;
        const SOCKET fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = ::htons(u_short(std::atoi(argv[2])));
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        if (fd == INVALID_SOCKET || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return 4;
        write_all(STD_OUTPUT_HANDLE, "bound\n");
        ::Sleep(DWORD(std::atoi(argv[3])) * 1000);
        ::closesocket(fd);
        return 0;
    }
    if (mode == "hang") {  // its process id, then no end
        write_all(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()) + "\n");
        ::Sleep(INFINITE);
        return 0;
    }
    write_all(STD_ERROR_HANDLE, "stand_in: unknown mode\n");
    return 2;
}
