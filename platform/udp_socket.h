#pragma once

// The UDP socket facility of the socket worker: one UDP socket bound to an
// adapter address (IPv4 or IPv6) and a port, with multicast memberships of the
// same family added and dropped through that adapter. Plain C++ at the boundary so the Windows backend
// (Winsock 2) and the Linux backend share it; one implementation file per OS.
//
// Error codes are Winsock-numbered on every platform (10022, 10049, ...), so the
// window shows the same codes and friendly texts everywhere.

#include "platform/ip_address.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A membership change refused because the group is already held in the other
// mode: for every source (any-source), or from chosen sources only. The code
// alone (10022) cannot tell these from a second join, so the caller can word
// them apart.
enum class MembershipConflict {
    none,
    joined_without_source,  // the group is joined for every source
    joined_with_sources,    // the group is joined from chosen sources only
};

// WSAEAFNOSUPPORT: a group or source of the other family than the socket.
inline constexpr int WRONG_FAMILY_ERROR = 10047;

struct SocketError {
    int winerror = 0;  // Winsock error code for the condition
    std::string text;  // the platform's own message for the native error, trimmed
    MembershipConflict conflict = MembershipConflict::none;
};

// One datagram of a batch.
struct BatchDatagram {
    const std::uint8_t *data = nullptr;  // its first bytes, in the batch's own buffer
    std::size_t stored = 0;              // bytes at data: the true length, capped at the slot size
    std::uint64_t length = 0;            // its true length, also when it was longer than the slot
    IpAddress sender_address;            // without a zone
    uint16_t sender_port = 0;
    // Where it was sent: the joined group it arrived through, or the bound
    // adapter address for unicast (without a zone).
    IpAddress destination_address;
    std::int64_t arrival_ns = 0;  // std::chrono::steady_clock, in ns (the kernel's receive time where it gives one)
};

// The reused buffers that one receive fills: `capacity` slots of `slot_bytes`
// each, allocated once. By default a slot holds the largest UDP payload IPv4
// can carry, so every datagram is read whole. The memory is left untouched
// until the system writes into it, so slots larger than what arrives cost
// address space, not memory.
class ReceiveBatch {
public:
    static constexpr std::size_t DEFAULT_SLOTS = 64;
    // 65,535 bytes of IPv4 datagram less the 20-byte IP and 8-byte UDP headers.
    static constexpr std::size_t MAX_UDP_PAYLOAD = 65507;
    static constexpr std::size_t SLOT_BYTES = MAX_UDP_PAYLOAD;

    explicit ReceiveBatch(std::size_t capacity = DEFAULT_SLOTS, std::size_t slot_bytes = SLOT_BYTES)
        : slot_bytes_(slot_bytes), stride_(stride_for(slot_bytes)),
          buffer_(new std::uint8_t[capacity * stride_for(slot_bytes)]), entries_(capacity)
    {
    }

    std::size_t capacity() const { return entries_.size(); }
    std::size_t slot_bytes() const { return slot_bytes_; }
    std::size_t size() const { return size_; }  // datagrams of the latest receive
    const BatchDatagram &operator[](std::size_t i) const { return entries_[i]; }

    // For the backends.
    std::uint8_t *slot(std::size_t i) { return buffer_.get() + i * stride_; }
    BatchDatagram &entry(std::size_t i) { return entries_[i]; }
    void set_size(std::size_t size) { size_ = size; }

private:
    // Slots start on cache lines; when that puts them a whole number of pages
    // apart (64 KiB slots), three lines more, so that the starts of the slots
    // fall on different cache sets rather than all on one.
    static constexpr std::size_t stride_for(std::size_t slot_bytes)
    {
        const std::size_t lines = (slot_bytes + 63) / 64 * 64;
        return lines % 4096 == 0 ? lines + 3 * 64 : lines;
    }

    std::size_t slot_bytes_;
    std::size_t stride_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // not zeroed: pages are taken as they are written
    std::vector<BatchDatagram> entries_;
    std::size_t size_ = 0;
};

class UdpSocket {
public:
    // Creates the socket with SO_REUSEADDR, non-blocking, asks for a 4 MiB receive
    // buffer and binds it to address:port. The address's family is the
    // socket's: an IPv6 socket takes IPv6 only, and a link-local address
    // needs its zone. Returns null and fills error when any step fails;
    // nothing stays open then.
    static std::unique_ptr<UdpSocket> open(const IpAddress &address, int port, SocketError &error);
    ~UdpSocket();

    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP with (group, interface address)
    // for IPv4; for IPv6, MCAST_JOIN_GROUP / MCAST_LEAVE_GROUP on the index of
    // the adapter that holds the interface address. On Linux, where each
    // group has a socket of its own, groups of both families live side by
    // side whichever address the socket was opened on; Winsock's one socket
    // refuses a group of the other family with WRONG_FAMILY_ERROR. A source
    // of the other family than its group is refused so everywhere. Empty on
    // success.
    std::optional<SocketError> join(const IpAddress &group, const IpAddress &interface_address);
    std::optional<SocketError> leave(const IpAddress &group, const IpAddress &interface_address);

    // Source-specific memberships (IP_ADD_SOURCE_MEMBERSHIP /
    // IP_DROP_SOURCE_MEMBERSHIP; MCAST_JOIN_SOURCE_GROUP /
    // MCAST_LEAVE_SOURCE_GROUP for IPv6): the group is received from the named sources
    // only. Each call adds or drops one source; dropping the last one leaves
    // the group. A group is held either for every source (join) or from
    // chosen sources (join_source), never both: mixing them is refused with
    // 10022 and the conflict named, on every platform alike. A second join of
    // the same source gives 10022, a drop of a source not joined 10049, as
    // for whole groups.
    std::optional<SocketError> join_source(const IpAddress &group, const IpAddress &source,
                                           const IpAddress &interface_address);
    std::optional<SocketError> leave_source(const IpAddress &group, const IpAddress &source,
                                            const IpAddress &interface_address);

    // Blocks until a datagram is waiting, interrupt() was called, or timeout_ms
    // passed. Returns true when something may be readable.
    bool wait_readable(int timeout_ms);
    // Wakes a wait_readable running on another thread. Safe from any thread.
    void interrupt();

    // Fills `batch` with the datagrams waiting, without blocking: at most its
    // capacity, taken from the unicast socket and every group in turn, so a
    // busy group cannot hold the others back. The first call after a
    // wait_readable reads only what that wait found readable; anything that
    // arrived elsewhere meanwhile makes the next wait return at once. A batch
    // that is not full means every queue read was emptied; an empty one, that
    // nothing was waiting. A receive error other than would-block is returned;
    // the datagrams received before it are in the batch all the same.
    std::optional<SocketError> receive_batch(ReceiveBatch &batch);

    // The port the socket is bound to (differs from the requested one for port 0).
    int local_port() const;

    // Datagrams the host dropped for this socket (its receive buffer full, or
    // refused on arrival) since it opened, every group's socket included, as
    // the system counts them now: a few system calls, not for every datagram.
    // Absent where the system does not keep the count per socket.
    std::optional<std::uint64_t> dropped_datagrams() const;

    struct Impl;

private:
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The platform's text for a native error code (strerror, FormatMessage), with
// trailing line breaks, blanks and full stops removed; never empty.
std::string system_error_text(int native_code);

} // namespace platform
