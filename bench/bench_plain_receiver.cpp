// The plainest receiver there is, to compare the window with: one UDP socket
// bound to group:port, joined on the adapter that holds --address, a 4 MiB
// receive buffer like the socket worker's, and a thread doing nothing but
// blocking recv (or, with --batch N, blocking recvmmsg of up to N datagrams).
// bench/run_receive_compare.sh runs it beside the window and talks to it
// through standard input the same way:
//
//   report LABEL   once the count has been still for 500 ms:
//                  "report LABEL datagrams=N" with the count since the last report
//   quit           end
//
// Usage: bench_plain_receiver --address A --group G --port P [--batch N]

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif

int main(int argc, char **argv)
{
    std::string address, group = "239.77.0.1";
    int port = 0;
    int batch = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--address")
            address = value;
        else if (key == "--group")
            group = value;
        else if (key == "--port")
            port = std::stoi(value);
        else if (key == "--batch")
            batch = std::stoi(value);
        else
            port = -1;
    }
    if (address.empty() || port <= 0 || port > 65535 || argc % 2 == 0 || batch < 0 || batch > 1024) {
        std::fprintf(stderr, "usage: %s --address A --group G --port P [--batch 1..1024]\n", argv[0]);
        return 2;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1, zero = 0, buffer_bytes = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    timeval timeout{0, 100000};  // so the loop sees the end flag
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, group.c_str(), &local.sin_addr);
    ip_mreq request{};
    ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
    ::inet_pton(AF_INET, address.c_str(), &request.imr_interface);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        std::perror("bench_plain_receiver: bind or join");
        return 1;
    }

    std::atomic<long> received{0};
    std::atomic_bool stop{false};
    std::thread loop([&] {
        if (batch > 0) {
            // Slots of 6000 bytes like the worker's; MSG_TRUNC so a longer datagram still counts once.
            std::vector<char> buffer(static_cast<std::size_t>(batch) * 6000);
            std::vector<iovec> vectors(static_cast<std::size_t>(batch));
            std::vector<mmsghdr> headers(static_cast<std::size_t>(batch));
            for (std::size_t i = 0; i < vectors.size(); ++i) {
                vectors[i] = iovec{buffer.data() + i * 6000, 6000};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            while (!stop) {
                const int got = ::recvmmsg(fd, headers.data(), unsigned(batch), MSG_WAITFORONE | MSG_TRUNC, nullptr);
                if (got > 0)
                    received.fetch_add(got, std::memory_order_relaxed);
            }
            return;
        }
        std::vector<char> buffer(65536);
        while (!stop) {
            if (::recv(fd, buffer.data(), buffer.size(), 0) >= 0)
                received.fetch_add(1, std::memory_order_relaxed);
        }
    });

    std::printf("ready port=%d\n", port);
    std::fflush(stdout);
    long reported = 0;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit")
            break;
        if (line.rfind("report", 0) != 0)
            continue;
        // Still for 500 ms, or 60 s at most.
        long seen = received;
        auto still_since = std::chrono::steady_clock::now();
        const auto give_up = still_since + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() - still_since < std::chrono::milliseconds(500) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (received != seen) {
                seen = received;
                still_since = std::chrono::steady_clock::now();
            }
        }
        std::string label = line.substr(6);
        label.erase(0, label.find_first_not_of(' '));
        std::printf("report %s datagrams=%ld\n", label.c_str(), seen - reported);
        std::fflush(stdout);
        reported = seen;
    }
    stop = true;
    loop.join();
    ::close(fd);
    return 0;
}
