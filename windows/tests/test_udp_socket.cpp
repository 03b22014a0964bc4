// The Winsock backend of the UDP socket facility, on the loopback adapter.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "check.h"
#include "platform/udp_socket.h"

#include <chrono>
#include <cstring>
#include <thread>

using platform::ReceiveStatus;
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
    char buffer[64];
    const auto outcome = socket->receive(buffer, sizeof buffer);
    CHECK(outcome.status == ReceiveStatus::WouldBlock);
    CHECK(!outcome.error);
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

TEST_CASE(a_unicast_datagram_arrives_with_its_sender)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    Sender sender;
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), "hello"));
    CHECK(socket->wait_readable(5000));

    char buffer[6000];
    const auto outcome = socket->receive(buffer, sizeof buffer);
    REQUIRE(outcome.status == ReceiveStatus::Datagram);
    CHECK_EQ(outcome.length, std::size_t(5));
    CHECK(!outcome.truncated);
    CHECK_EQ(std::string(buffer, outcome.length), std::string("hello"));
    CHECK_EQ(outcome.sender_address, LOOPBACK);
    CHECK_EQ(int(outcome.sender_port), sender.port());

    CHECK(socket->receive(buffer, sizeof buffer).status == ReceiveStatus::WouldBlock);
}

TEST_CASE(empty_and_overlong_datagrams)
{
    auto socket = open_loopback();
    REQUIRE(socket);
    Sender sender;
    std::string long_payload(100, '\0');
    for (std::size_t i = 0; i < long_payload.size(); ++i)
        long_payload[i] = char('a' + i % 26);
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), ""));
    REQUIRE(sender.send_to(LOOPBACK, socket->local_port(), long_payload));
    REQUIRE(socket->wait_readable(5000));

    char buffer[10];
    const auto empty = socket->receive(buffer, sizeof buffer);
    REQUIRE(empty.status == ReceiveStatus::Datagram);
    CHECK_EQ(empty.length, std::size_t(0));
    CHECK(!empty.truncated);

    REQUIRE(socket->wait_readable(5000));
    const auto cut = socket->receive(buffer, sizeof buffer);
    REQUIRE(cut.status == ReceiveStatus::Datagram);
    CHECK(cut.truncated);
    CHECK_EQ(cut.length, sizeof buffer);
    CHECK_EQ(std::string(buffer, sizeof buffer), long_payload.substr(0, sizeof buffer));
    CHECK_EQ(cut.sender_address, LOOPBACK);
    CHECK_EQ(int(cut.sender_port), sender.port());
    // The rest of the datagram is gone, not handed over as another one.
    CHECK(socket->receive(buffer, sizeof buffer).status == ReceiveStatus::WouldBlock);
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

    char buffer[16];
    CHECK(socket->receive(buffer, sizeof buffer).status == ReceiveStatus::WouldBlock);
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

    char buffer[64];
    bool arrived = false;
    if (socket->wait_readable(2000)) {
        const auto outcome = socket->receive(buffer, sizeof buffer);
        arrived = outcome.status == ReceiveStatus::Datagram &&
                  std::string(buffer, outcome.length) == "group datagram" && outcome.sender_address == LOOPBACK;
    }
    check::note(std::string("multicast to a joined group on the unicast-bound socket: ") +
                (arrived ? "received" : "not received"));
    if (!check::under_wine())
        CHECK(arrived);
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
