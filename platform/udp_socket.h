#pragma once

// The UDP socket facility of the socket worker: one IPv4 socket bound to an
// adapter address and a port, with IPv4 multicast memberships added and dropped
// through that adapter. Plain C++ at the boundary so the Windows backend
// (Winsock 2) and the Linux backend share it; one implementation file per OS.
//
// Error codes are Winsock-numbered on every platform (10022, 10049, ...), so the
// window shows the same codes and friendly texts everywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct SocketError {
    int winerror = 0;  // Winsock error code for the condition
    std::string text;  // the platform's own message for the native error, trimmed
};

enum class ReceiveStatus { Datagram, WouldBlock, Failed };

struct ReceiveOutcome {
    ReceiveStatus status = ReceiveStatus::WouldBlock;
    std::size_t length = 0;       // bytes stored in the buffer, at most its size
    bool truncated = false;       // the datagram was longer than the buffer
    uint32_t sender_address = 0;  // IPv4, host byte order
    uint16_t sender_port = 0;
    std::optional<SocketError> error;  // set when status is Failed
};

class UdpSocket {
public:
    // Creates the socket with SO_REUSEADDR, non-blocking, asks for a 4 MiB receive
    // buffer and binds it to address:port (address in host byte order). Returns
    // null and fills error when any step fails; nothing stays open then.
    static std::unique_ptr<UdpSocket> open(uint32_t address, int port, SocketError &error);
    ~UdpSocket();

    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP with (group, interface address), both
    // in host byte order. Empty on success.
    std::optional<SocketError> join(uint32_t group, uint32_t interface_address);
    std::optional<SocketError> leave(uint32_t group, uint32_t interface_address);

    // Blocks until a datagram is waiting, interrupt() was called, or timeout_ms
    // passed. Returns true when something may be readable.
    bool wait_readable(int timeout_ms);
    // Wakes a wait_readable running on another thread. Safe from any thread.
    void interrupt();

    // One non-blocking receive into buffer.
    ReceiveOutcome receive(char *buffer, std::size_t size);

    // The port the socket is bound to (differs from the requested one for port 0).
    int local_port() const;

    struct Impl;

private:
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The platform's text for a native error code (strerror, FormatMessage), with
// trailing line breaks, blanks and full stops removed; never empty.
std::string system_error_text(int native_code);

} // namespace platform
