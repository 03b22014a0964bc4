// The plainest batched sender there is, as the yardstick for gravelin-send
// as fast as it goes: one UDP socket, multicast out of the adapter that holds
// --address with TTL 1 and loopback off, and a loop doing nothing but
// sendmmsg of --batch datagrams of --size bytes (all zeros, written once)
// until --count have gone or --duration seconds have passed.
// bench/run_receive_compare.sh runs it where it runs gravelin-send and reads
// its last line, which has gravelin-send's summary shape:
//
//   sent N datagrams (B bytes) in T s: R datagrams/s, M Mbit/s, E errors
//
// Usage: bench_plain_sender --address A --group G --port P --size B
//            --count N --duration S [--batch N]

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    std::string address, group;
    long port = 0, size = 0, batch = 64;
    long long count = 0;
    double duration = 0;
    bool bad = argc % 2 == 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        try {
            if (key == "--address")
                address = value;
            else if (key == "--group")
                group = value;
            else if (key == "--port")
                port = std::stol(value);
            else if (key == "--size")
                size = std::stol(value);
            else if (key == "--count")
                count = std::stoll(value);
            else if (key == "--duration")
                duration = std::stod(value);
            else if (key == "--batch")
                batch = std::stol(value);
            else
                bad = true;
        } catch (const std::exception &) {
            bad = true;
        }
    }
    // Every loop here is bounded in count and time.
    if (bad || address.empty() || group.empty() || port < 1 || port > 65535 || size < 1 || size > 65507 ||
        count < 1 || duration <= 0 || duration > 600 || batch < 1 || batch > 1024) {
        std::fprintf(stderr, "usage: %s --address A --group G --port P --size 1..65507 --count N --duration 0..600 "
                             "[--batch 1..1024]\n", argv[0]);
        return 2;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr local{};
    ::inet_pton(AF_INET, address.c_str(), &local);
    const unsigned char ttl = 1, loop = 0;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = local;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        std::perror("bench_plain_sender: socket set-up");
        return 1;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, group.c_str(), &destination.sin_addr);

    std::vector<char> payload(static_cast<std::size_t>(size), 0);
    std::vector<iovec> parts(static_cast<std::size_t>(batch));
    std::vector<mmsghdr> messages(static_cast<std::size_t>(batch));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        parts[i] = iovec{payload.data(), payload.size()};
        messages[i].msg_hdr.msg_name = &destination;
        messages[i].msg_hdr.msg_namelen = sizeof destination;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    long long sent = 0, errors = 0;
    auto first = start, last = start;
    while (sent + errors < count) {
        const auto now = Clock::now();
        if (now >= end)
            break;
        const unsigned want = unsigned(std::min<long long>(batch, count - sent - errors));
        const int went = ::sendmmsg(fd, messages.data(), want, 0);
        if (went < 0) {
            // As gravelin-send: a full queue is counted and the loop goes on.
            if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
                std::perror("bench_plain_sender: sendmmsg");
                break;
            }
            ++errors;
            continue;
        }
        if (sent == 0)
            first = now;
        sent += went;
        last = now;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double span = std::chrono::duration<double>(last - first).count();
    const double rate = span > 0 && sent > 1 ? double(sent - 1) / span : 0;
    std::printf("sent %lld datagrams (%lld bytes) in %.2f s: %.1f datagrams/s, %.3f Mbit/s, %lld errors\n", sent,
                sent * size, elapsed, rate, rate * double(size) * 8 / 1e6, errors);
    ::close(fd);
    return 0;
}
