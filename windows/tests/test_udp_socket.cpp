// The Winsock backend of the UDP socket facility, on the loopback adapter.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "check.h"
#include "platform/udp_socket.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using platform::ReceiveBatch;
using platform::SocketError;
using platform::UdpSocket;

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001;       // 127.0.0.1
constexpr uint32_t TEST_GROUP = 0xEFFE0C10;          // 239.254.12.16
constexpr uint32_t NOT_MULTICAST = 0x0A010203;  // 10.1.2.3
constexpr uint32_t NO_ADAPTER = 0xCB00714D;     // 203.0.113.77, documentation range

constexpr int WSAEINVAL_CODE = 10022;
constexpr int WSAEADDRINUSE_CODE = 10048;
constexpr int WSAEADDRNOTAVAIL_CODE = 10049;

std::unique_ptr<UdpSocket> open_loopback(int port = 0)
{
    SocketError error;
    auto socket = UdpSocket::open(LOOPBACK, port, error);
    if (!socket)
        check::note("open failed: " + std::to_string(error.winerror) + " " + error.text);
    return socket;
}

// A plain Winsock sender on 127.0.0.1, the other end of the delivery tests.
class Sender {
public:
    Sender()
    {
        s_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(LOOPBACK);
        ::bind(s_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        int length = sizeof local;
        ::getsockname(s_, reinterpret_cast<sockaddr *>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~Sender() { ::closesocket(s_); }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    bool send_to(uint32_t address, int port, const std::string &bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(address);
        to.sin_port = htons(uint16_t(port));
        return ::sendto(s_, bytes.data(), int(bytes.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
               int(bytes.size());
    }
    bool multicast_through_loopback()
    {
        in_addr out{};
        out.s_addr = htonl(LOOPBACK);
        const DWORD ttl = 1;
        return ::setsockopt(s_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char *>(&out), sizeof out) == 0 &&
               ::setsockopt(s_, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char *>(&ttl), sizeof ttl) == 0;
    }
    int port() const { return port_; }

private:
    SOCKET s_ = INVALID_SOCKET;
    int port_ = 0;
};

bool text_is_trimmed(const std::string &text)
{
    if (text.empty())
        return false;
    const char last = text.back();
    return last != '\r' && last != '\n' && last != ' ' && last != '\t' && last != '.';
}

} // namespace

TEST_CASE(open_binds_the_adapter_address_and_reports_the_chosen_port)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    CHECK(socket->local_port() > 0);
    CHECK(socket->local_port() <= 65535);

    auto fixed = open_loopback(socket->local_port() == 65535 ? 65534 : socket->local_port() + 1);
    if (fixed)  // the next port may be taken by someone else; when it is free it must be the one bound
        CHECK_EQ(fixed->local_port(), socket->local_port() == 65535 ? 65534 : socket->local_port() + 1);
}

TEST_CASE(two_sockets_share_one_port_through_reuse)
{
    auto first = open_loopback();
    REQUIRE(first);
    auto second = open_loopback(first->local_port());
    REQUIRE(second);
    CHECK_EQ(second->local_port(), first->local_port());
}

TEST_CASE(open_refuses_ports_outside_sixteen_bits_and_foreign_addresses)
{
    for (int port : {-1, 65536, 70000}) {
        SocketError error;
        CHECK(!UdpSocket::open(LOOPBACK, port, error));
        CHECK_EQ(error.winerror, WSAEINVAL_CODE);
        CHECK(text_is_trimmed(error.text));
    }
    // Windows refuses an address that no adapter holds. Wine binds such a
    // socket to the wildcard address instead, so there it is only reported.
    SocketError error;
    const auto foreign = UdpSocket::open(NO_ADAPTER, 0, error);
    check::note(std::string("bind to 203.0.113.77: ") +
                (foreign ? "accepted" : "refused with " + std::to_string(error.winerror) + " " + error.text));
    if (!check::under_wine()) {
        CHECK(!foreign);
        CHECK_EQ(error.winerror, WSAEADDRNOTAVAIL_CODE);
        CHECK(text_is_trimmed(error.text));
    }
}

TEST_CASE(receive_on_an_empty_socket_would_block)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    ReceiveBatch batch(4, 64);
    CHECK(!socket->receive_batch(batch));
    CHECK_EQ(batch.size(), std::size_t(0));
}

TEST_CASE(join_and_leave_on_loopback_and_their_refusals)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    const bool wine = check::under_wine();

    CHECK(!socket->join(TEST_GROUP, LOOPBACK));

    const auto again = socket->join(TEST_GROUP, LOOPBACK);
    REQUIRE(again);
    CHECK(text_is_trimmed(again->text));
    check::note("second join: " + std::to_string(again->winerror) + " " + again->text);
    // Windows refuses a second join with WSAEINVAL; wine passes on the host's EADDRINUSE.
    CHECK_EQ(again->winerror, wine ? WSAEADDRINUSE_CODE : WSAEINVAL_CODE);

    CHECK(!socket->leave(TEST_GROUP, LOOPBACK));

    const auto bad_leave = socket->leave(TEST_GROUP, LOOPBACK);
    REQUIRE(bad_leave);
    CHECK(text_is_trimmed(bad_leave->text));
    check::note("leave of a group not joined: " + std::to_string(bad_leave->winerror) + " " + bad_leave->text);
    CHECK_EQ(bad_leave->winerror, wine ? WSAEINVAL_CODE : WSAEADDRNOTAVAIL_CODE);

    // Joining again after the leave works: the leave really dropped it.
    CHECK(!socket->join(TEST_GROUP, LOOPBACK));
}

// Source-specific memberships, and the two modes kept apart before the stack
// is asked: the same codes and conflicts on Windows, under wine and on Linux.
TEST_CASE(source_joins_and_the_modes_kept_apart)
{
    using platform::MembershipConflict;
    constexpr uint32_t SSM_GROUP = 0xE8010101;  // 232.1.1.1
    constexpr uint32_t OTHER_SOURCE = 0x7F000002;  // 127.0.0.2: no sender here
    SocketError error;
    auto socket = UdpSocket::open(0, 0, error);  // wildcard: delivery is checked below
    REQUIRE(socket);

    // Joined for every source: sources are refused, as is leaving one.
    REQUIRE(!socket->join(SSM_GROUP, LOOPBACK));
    for (const bool add : {true, false}) {
        const auto mixed = add ? socket->join_source(SSM_GROUP, LOOPBACK, LOOPBACK)
                               : socket->leave_source(SSM_GROUP, LOOPBACK, LOOPBACK);
        REQUIRE(mixed);
        CHECK_EQ(mixed->winerror, WSAEINVAL_CODE);
        CHECK(mixed->conflict == MembershipConflict::joined_without_source);
        CHECK(text_is_trimmed(mixed->text));
    }
    REQUIRE(!socket->leave(SSM_GROUP, LOOPBACK));

    const auto joined = socket->join_source(SSM_GROUP, LOOPBACK, LOOPBACK);
    if (joined)
        check::note("source join: " + std::to_string(joined->winerror) + " " + joined->text);
    REQUIRE(!joined);
    for (const bool add : {true, false}) {
        const auto mixed = add ? socket->join(SSM_GROUP, LOOPBACK) : socket->leave(SSM_GROUP, LOOPBACK);
        REQUIRE(mixed);
        CHECK_EQ(mixed->winerror, WSAEINVAL_CODE);
        CHECK(mixed->conflict == MembershipConflict::joined_with_sources);
    }
    const auto twice = socket->join_source(SSM_GROUP, LOOPBACK, LOOPBACK);
    REQUIRE(twice);
    CHECK_EQ(twice->winerror, WSAEINVAL_CODE);
    CHECK(twice->conflict == MembershipConflict::none);
    const auto not_joined = socket->leave_source(SSM_GROUP, OTHER_SOURCE, LOOPBACK);
    REQUIRE(not_joined);
    CHECK_EQ(not_joined->winerror, WSAEADDRNOTAVAIL_CODE);
    CHECK(not_joined->conflict == MembershipConflict::none);

    // The named source is received.
    Sender sender;
    REQUIRE(sender.multicast_through_loopback());
    REQUIRE(sender.send_to(SSM_GROUP, socket->local_port(), "from the source"));
    REQUIRE(socket->wait_readable(5000));
    ReceiveBatch batch(4, 64);
    CHECK(!socket->receive_batch(batch));
    REQUIRE(batch.size() == 1);
    CHECK_EQ(batch[0].sender_address.ipv4(), LOOPBACK);
    CHECK_EQ(batch[0].destination_address.ipv4(), SSM_GROUP);

    // Leaving the last source left the group: joining it for every source works.
    REQUIRE(!socket->leave_source(SSM_GROUP, LOOPBACK, LOOPBACK));
    CHECK(!socket->join(SSM_GROUP, LOOPBACK));
    REQUIRE(!socket->leave(SSM_GROUP, LOOPBACK));

    // A second source beside the first. Windows takes it; wine refuses it
    // with 10022, because it hands ip_mreq_source to Linux unconverted and
    // Linux orders the fields (group, interface, source) where Winsock has
    // (group, source, interface): the source is read as the interface.
    REQUIRE(!socket->join_source(SSM_GROUP, LOOPBACK, LOOPBACK));
    const auto second = socket->join_source(SSM_GROUP, OTHER_SOURCE, LOOPBACK);
    check::note("second source of a group: " + (second ? std::to_string(second->winerror) + " " + second->text
                                                         : std::string("joined")));
    if (!check::under_wine())
        CHECK(!second);
}

// Joined from a source that sends nothing: the loopback sender is not let in.
// Under wine the swapped fields make 127.0.0.1 the source (and 127.0.0.2 the
// interface, which is loopback too), so the sender is let in there.
TEST_CASE(a_source_join_keeps_other_senders_out)
{
    constexpr uint32_t SSM_GROUP = 0xE8010102;      // 232.1.1.2
    constexpr uint32_t OTHER_SOURCE = 0x7F000002;  // 127.0.0.2
    SocketError error;
    auto socket = UdpSocket::open(0, 0, error);
    REQUIRE(socket);
    REQUIRE(!socket->join_source(SSM_GROUP, OTHER_SOURCE, LOOPBACK));
    Sender sender;
    REQUIRE(sender.multicast_through_loopback());
    REQUIRE(sender.send_to(SSM_GROUP, socket->local_port(), "filtered out"));
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), "unicast"));  // proves the path works
    REQUIRE(socket->wait_readable(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ReceiveBatch batch(4, 64);
    CHECK(!socket->receive_batch(batch));
    check::note("datagrams received with only 127.0.0.2 as source: " + std::to_string(batch.size()));
    if (check::under_wine())
        return;
    REQUIRE(batch.size() == 1);
    CHECK_EQ(std::string(reinterpret_cast<const char *>(batch[0].data), batch[0].stored), std::string("unicast"));
}

TEST_CASE(join_of_an_address_that_is_not_multicast_fails)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    const auto refused = socket->join(NOT_MULTICAST, LOOPBACK);
    REQUIRE(refused);
    CHECK(refused->winerror != 0);
    CHECK(text_is_trimmed(refused->text));
    check::note("join of 10.1.2.3: " + std::to_string(refused->winerror) + " " + refused->text);
    if (!check::under_wine())
        CHECK_EQ(refused->winerror, WSAEINVAL_CODE);
}

TEST_CASE(a_unicast_datagram_arrives_with_its_sender_and_destination)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    Sender sender;
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), "hello"));
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), "again"));
    CHECK(socket->wait_readable(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the second one land

    ReceiveBatch batch;
    CHECK(!socket->receive_batch(batch));
    REQUIRE(batch.size() == 2);
    for (std::size_t i = 0; i < 2; ++i) {
        CHECK_EQ(batch[i].length, std::uint64_t(5));
        CHECK_EQ(batch[i].stored, std::size_t(5));
        CHECK_EQ(batch[i].sender_address.ipv4(), LOOPBACK);
        CHECK_EQ(int(batch[i].sender_port), sender.port());
        CHECK_EQ(batch[i].destination_address.ipv4(), LOOPBACK);
        CHECK(batch[i].arrival_ns > 0);
    }
    CHECK_EQ(std::string(reinterpret_cast<const char *>(batch[0].data), 5), std::string("hello"));
    CHECK_EQ(std::string(reinterpret_cast<const char *>(batch[1].data), 5), std::string("again"));
    CHECK(batch[1].arrival_ns >= batch[0].arrival_ns);

    CHECK(!socket->receive_batch(batch));
    CHECK_EQ(batch.size(), std::size_t(0));
}

// The destination comes from the packet information, not from the bound
// address: a socket bound to the wildcard address learns which address each
// datagram was sent to (the adapter's, or a joined group).
TEST_CASE(the_destination_is_the_address_the_datagram_was_sent_to)
{
    SocketError error;
    auto socket = UdpSocket::open(0, 0, error);
    REQUIRE(socket);
    Sender sender;
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), "to the adapter"));
    REQUIRE(socket->wait_readable(5000));
    ReceiveBatch batch(4, 64);
    CHECK(!socket->receive_batch(batch));
    REQUIRE(batch.size() == 1);
    CHECK_EQ(batch[0].destination_address.ipv4(), LOOPBACK);

    REQUIRE(!socket->join(TEST_GROUP, LOOPBACK));
    REQUIRE(sender.multicast_through_loopback());
    REQUIRE(sender.send_to(TEST_GROUP, socket->local_port(), "to the group"));
    REQUIRE(socket->wait_readable(5000));
    CHECK(!socket->receive_batch(batch));
    REQUIRE(batch.size() == 1);
    CHECK_EQ(std::string(reinterpret_cast<const char *>(batch[0].data), batch[0].stored), std::string("to the group"));
    CHECK_EQ(batch[0].destination_address.ipv4(), TEST_GROUP);
}

// A datagram longer than a slot counts at its true length, which Winsock
// reports only when the whole datagram fits the buffer it reads into.
TEST_CASE(empty_and_overlong_datagrams_keep_their_true_length)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    Sender sender;
    std::string long_payload(8000, '\0');
    for (std::size_t i = 0; i < long_payload.size(); ++i)
        long_payload[i] = char('a' + i % 26);
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), ""));
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), long_payload.substr(0, 100)));
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), long_payload));
    REQUIRE(socket->wait_readable(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ReceiveBatch small(8, 10);
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (int round = 0; round < 20 && got.size() < 3; ++round) {
        CHECK(!socket->receive_batch(small));
        for (std::size_t i = 0; i < small.size(); ++i)
            got.emplace_back(small[i].length, std::string(reinterpret_cast<const char *>(small[i].data), small[i].stored));
        if (got.size() < 3)
            socket->wait_readable(200);
    }
    REQUIRE(got.size() == 3);
    CHECK_EQ(got[0].first, std::uint64_t(0));
    CHECK_EQ(got[0].second, std::string());
    CHECK_EQ(got[1].first, std::uint64_t(100));
    CHECK_EQ(got[1].second, long_payload.substr(0, 10));
    CHECK_EQ(got[2].first, std::uint64_t(8000));
    CHECK_EQ(got[2].second, long_payload.substr(0, 10));
    // The rest of each datagram is gone, not handed over as another one.
    CHECK(!socket->receive_batch(small));
    CHECK_EQ(small.size(), std::size_t(0));

    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), long_payload));
    REQUIRE(socket->wait_readable(5000));
    ReceiveBatch batch;
    CHECK(!socket->receive_batch(batch));
    REQUIRE(batch.size() == 1);
    CHECK_EQ(batch[0].length, std::uint64_t(8000));
    // The default slot holds the largest UDP payload: the datagram whole.
    CHECK_EQ(batch[0].stored, std::size_t(8000));
    CHECK_EQ(std::string(reinterpret_cast<const char *>(batch[0].data), 8000), long_payload);

    // The largest payload IPv4 carries arrives whole too.
    const std::string largest(ReceiveBatch::MAX_UDP_PAYLOAD, 'z');
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), largest));
    REQUIRE(socket->wait_readable(5000));
    CHECK(!socket->receive_batch(batch));
    REQUIRE(batch.size() == 1);
    CHECK_EQ(batch[0].length, std::uint64_t(largest.size()));
    CHECK_EQ(batch[0].stored, largest.size());
    CHECK_EQ(std::string(reinterpret_cast<const char *>(batch[0].data), batch[0].stored), largest);
    // No per-socket drop count on Windows.
    CHECK(!socket->dropped_datagrams());
}

TEST_CASE(wait_readable_ends_at_its_timeout_when_nothing_arrives)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    const auto started = std::chrono::steady_clock::now();
    CHECK(!socket->wait_readable(200));
    const auto waited = std::chrono::steady_clock::now() - started;
    CHECK(waited >= std::chrono::milliseconds(150));
    CHECK(waited < std::chrono::seconds(5));
}

TEST_CASE(interrupt_wakes_a_wait_on_another_thread_and_is_used_up)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        const auto started = std::chrono::steady_clock::now();
        socket->wait_readable(30000);
        waited = std::chrono::steady_clock::now() - started;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    socket->interrupt();
    waiter.join();
    CHECK(waited < std::chrono::seconds(10));

    // The wake-up was consumed: a later wait runs to its timeout.
    CHECK(!socket->wait_readable(100));

    // An interrupt that comes before the wait starts still ends it, so a
    // stop asked for just before the poll is not missed.
    socket->interrupt();
    const auto started = std::chrono::steady_clock::now();
    socket->wait_readable(30000);
    CHECK(std::chrono::steady_clock::now() - started < std::chrono::seconds(10));
    CHECK(!socket->wait_readable(100));

    ReceiveBatch batch(4, 16);
    CHECK(!socket->receive_batch(batch));
    CHECK_EQ(batch.size(), std::size_t(0));
}

// What the tool is built on: Windows hands a socket bound to the adapter's own
// address the datagrams of the groups joined through it. Wine runs on a host
// whose stack does not, so there the outcome is only reported.
TEST_CASE(a_joined_group_reaches_the_socket_bound_to_the_adapter_address)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    REQUIRE(!socket->join(TEST_GROUP, LOOPBACK));
    Sender sender;
    REQUIRE(sender.multicast_through_loopback());
    for (int i = 0; i < 3; ++i)
        sender.send_to(TEST_GROUP, socket->local_port(), "group datagram");

    ReceiveBatch batch(4, 64);
    bool arrived = false;
    uint32_t destination = 0;
    if (socket->wait_readable(2000) && !socket->receive_batch(batch) && batch.size() > 0) {
        arrived = std::string(reinterpret_cast<const char *>(batch[0].data), batch[0].stored) == "group datagram" &&
                  batch[0].sender_address == LOOPBACK;
        destination = batch[0].destination_address.ipv4();
    }
    check::note(std::string("multicast to a joined group on the unicast-bound socket: ") +
                (arrived ? "received, destination " + std::to_string(destination) : "not received"));
    if (!check::under_wine()) {
        CHECK(arrived);
        // The packet information names the group, not the bound address.
        CHECK_EQ(destination, TEST_GROUP);
    }
}

// IPv6 on the loopback adapter (::1): the socket binds it, a group joins by
// the adapter's index (MCAST_JOIN_GROUP), a datagram sent to the group with
// loopback on arrives with its sender and the group, a second join and a
// leave of a group not joined are refused as for IPv4, and an IPv4 group on
// the IPv6 socket is refused as of the other family.
TEST_CASE(ipv6_group_joined_by_index_on_loopback)
{
    const auto loopback6 = platform::parse_ip_text("::1");
    const auto group6 = platform::parse_ip_text("ff0e::4242");
    REQUIRE(loopback6 && group6);
    SocketError error;
    auto socket = UdpSocket::open(*loopback6, 0, error);
    REQUIRE(socket);
    const auto joined = socket->join(*group6, *loopback6);
    check::note("IPv6 join on ::1: " + (joined ? std::to_string(joined->winerror) + " " + joined->text
                                               : std::string("joined")));
    CHECK(!joined);
    const auto again = socket->join(*group6, *loopback6);
    REQUIRE(again);
    check::note("second IPv6 join: " + std::to_string(again->winerror));
    const auto other = socket->join(TEST_GROUP, *loopback6);
    REQUIRE(other);
    CHECK_EQ(other->winerror, platform::WRONG_FAMILY_ERROR);

    // A plain IPv6 sender with loopback on, through the same adapter.
    const SOCKET s = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    REQUIRE(s != INVALID_SOCKET);
    DWORD loop = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, reinterpret_cast<const char *>(&loop), sizeof loop);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(uint16_t(socket->local_port()));
    std::memcpy(&to.sin6_addr, group6->bytes.data(), 16);
    const char payload[] = "ipv6 group datagram";
    bool arrived = false;
    ReceiveBatch batch(4, 64);
    for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
        ::sendto(s, payload, int(sizeof payload), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        if (socket->wait_readable(1000) && !socket->receive_batch(batch) && batch.size() > 0)
            arrived = true;
    }
    ::closesocket(s);
    check::note(std::string("IPv6 group datagram ") + (arrived ? "arrived" : "did not arrive"));
    if (arrived) {
        CHECK(batch[0].sender_address.is_ipv6());
        CHECK(batch[0].destination_address == *group6 || batch[0].destination_address == *loopback6);
    }
    if (!check::under_wine())
        CHECK(arrived);

    CHECK(!socket->leave(*group6, *loopback6));
    const auto not_joined = socket->leave(*group6, *loopback6);
    REQUIRE(not_joined);
    check::note("leave of an IPv6 group not joined: " + std::to_string(not_joined->winerror));
}

TEST_CASE(error_texts_are_never_empty_and_have_no_trailing_marks)
{
    const bool wine = check::under_wine();
    for (int code : {10022, 10035, 10048, 10049, 10055, 2, 5}) {
        const std::string text = platform::system_error_text(code);
        CHECK(text_is_trimmed(text));
        const bool fallback = text.find(std::to_string(code)) != std::string::npos;
        check::note(std::to_string(code) + ": " + text);
        if (!wine)  // Windows has a message for every one of these
            CHECK(!fallback);
    }
    // A code no system knows reads as a number rather than as nothing.
    CHECK_EQ(platform::system_error_text(10999), std::string("Windows Sockets error 10999"));
    CHECK_EQ(platform::system_error_text(0x3FFFFFF0), std::string("Windows error 1073741808"));
}

CHECK_MAIN
