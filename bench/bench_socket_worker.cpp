// How many datagrams of a paced multicast stream the socket worker hands to a
// Qt application, beside a plain blocking recv loop on the same group in the
// same run. Runs inside namespace a; the sender thread enters namespace b.
// bench/run_socket_bench.sh makes the namespaces and runs this.

#include "platform/ipv4_text.h"
#include "workers/multicast_group_control.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThreadPool>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    std::string sender_netns;
    std::string address = "10.77.0.1";
    std::string sender_address = "10.77.0.2";
    std::string group = "239.77.0.1";
    long count = 200000;
    int size = 1000;
    std::vector<long> rates{20000, 50000, 0};  // 0: as fast as the sender goes
};

// The Udp RcvbufErrors counter of this thread's namespace.
long long rcvbuf_errors()
{
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header)) {
        if (header.rfind("Udp:", 0) != 0 || !std::getline(snmp, values))
            continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number)
            if (name == "RcvbufErrors")
                return std::stoll(number);
    }
    return -1;
}

// A plain receiver: its own socket on group:port, the same 4 MiB buffer, and a
// thread doing nothing but blocking recv.
class PlainReceiver {
public:
    PlainReceiver(const Options &options, int port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1, zero = 0, buffer_bytes = 4 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        timeval timeout{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, options.group.c_str(), &local.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
        ip_mreq request{};
        ::inet_pton(AF_INET, options.group.c_str(), &request.imr_multiaddr);
        ::inet_pton(AF_INET, options.address.c_str(), &request.imr_interface);
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
        thread_ = std::thread([this] {
            std::vector<char> buffer(6000);
            while (!stop_) {
                if (::recv(fd_, buffer.data(), buffer.size(), 0) >= 0)
                    ++received;
            }
        });
    }
    ~PlainReceiver()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::atomic<long> received{0};

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic_bool stop_{false};
    std::thread thread_;
};

// Sends `count` datagrams from namespace b, paced to `rate` per second on
// average (0: unpaced). Returns how many were sent and how long it took.
std::pair<long, double> send_stream(const Options &options, int port, long rate)
{
    long sent = 0;
    double seconds = 0;
    std::thread sender([&] {
        const std::string path = "/var/run/netns/" + options.sender_netns;
        const int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            std::perror("setns");
            return;
        }
        ::close(nsfd);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr source{};
        ::inet_pton(AF_INET, options.sender_address.c_str(), &source);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source);
        const unsigned char ttl = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, options.group.c_str(), &to.sin_addr);
        std::vector<char> payload(std::size_t(options.size), 'b');
        const auto begin = std::chrono::steady_clock::now();
        for (long i = 0; i < options.count; ++i) {
            if (rate > 0) {
                const auto due = begin + std::chrono::nanoseconds(i * 1000000000LL / rate);
                if (std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_until(due);
            }
            std::memcpy(payload.data(), &i, sizeof i);
            if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                ssize_t(payload.size()))
                ++sent;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ::close(fd);
    });
    sender.join();
    return {sent, seconds};
}

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--sender-netns")
            options.sender_netns = value;
        else if (key == "--address")
            options.address = value;
        else if (key == "--sender-address")
            options.sender_address = value;
        else if (key == "--count")
            options.count = std::stol(value);
        else if (key == "--size")
            options.size = std::stoi(value);
        else if (key == "--rates") {
            options.rates.clear();
            std::istringstream list(value);
            for (std::string rate; std::getline(list, rate, ',');)
                options.rates.push_back(std::stol(rate));
        } else
            return false;
    }
    return !options.sender_netns.empty() && options.count > 0 && options.count <= 1000000 && options.size >= 8 &&
           options.size <= 6000;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --sender-netns NAME [--address A] [--sender-address B] [--count N<=1000000] "
                     "[--size 8..6000] [--rates 20000,50000,0]\n",
                     argv[0]);
        return 2;
    }
    std::printf("%ld datagrams of %d B to %s per run; worker and plain recv loop receive the same stream\n",
                options.count, options.size, options.group.c_str());
    std::printf("%-8s %8s %10s %20s %20s %13s\n", "rate/s", "sent", "sent/s", "worker recv/sent", "plain recv/sent",
                "RcvbufErrors");
    for (const long rate : options.rates) {
        MulticastGroupControl worker;
        worker.setAutoDelete(false);
        long worker_count = 0;
        QObject counter;
        QObject::connect(worker.signals_carrier(), &MulticastGroupSignals::received, &counter,
                         [&worker_count](const ReceivedDatagram &) { ++worker_count; });
        QThreadPool pool;
        pool.start(&worker);
        emit worker.signals_carrier()->start(QString::fromStdString(options.address), 0);
        const int port = worker.bound_port();
        bool joined = false;
        QObject::connect(worker.signals_carrier(), &MulticastGroupSignals::result, &counter,
                         [&joined](const GroupResult &r) { joined = r.join.has_value(); });
        emit worker.signals_carrier()->join(QString::fromStdString(options.group));
        if (port == 0 || !joined) {
            std::fprintf(stderr, "the worker could not open its socket or join %s\n", options.group.c_str());
            worker.shutdown_now = true;
            pool.waitForDone();
            return 1;
        }
        PlainReceiver plain(options, port);
        if (!plain.ok()) {
            std::fprintf(stderr, "the plain receiver could not bind or join\n");
            worker.shutdown_now = true;
            pool.waitForDone();
            return 1;
        }
        app.processEvents();
        const long long errors_before = rcvbuf_errors();

        // The sender runs on its own thread while this one runs an event loop
        // that takes the worker's queued datagrams, as the window's thread does.
        // The loop ends once the stream is sent and neither count has moved for 500 ms.
        std::atomic_bool sending{true};
        std::pair<long, double> outcome{0, 0};
        std::thread sender([&] {
            outcome = send_stream(options, port, rate);
            sending = false;
        });
        QEventLoop loop;
        QTimer check;
        long last_worker = -1, last_plain = -1;
        QElapsedTimer quiet;
        quiet.start();
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (sending || worker_count != last_worker || plain.received != last_plain) {
                last_worker = worker_count;
                last_plain = plain.received;
                quiet.restart();
            } else if (quiet.elapsed() >= 500) {
                loop.quit();
            }
        });
        check.start(20);
        loop.exec();
        sender.join();
        const long long errors = rcvbuf_errors() - errors_before;

        worker.shutdown_now = true;
        pool.waitForDone();
        app.processEvents();

        const auto [sent, seconds] = outcome;
        auto share = [sent](long received) {
            char text[64];
            std::snprintf(text, sizeof text, "%ld (%.2f%%)", received, sent ? 100.0 * double(received) / double(sent) : 0.0);
            return std::string(text);
        };
        const std::string label = rate > 0 ? std::to_string(rate) : std::string("max");
        std::printf("%-8s %8ld %10.0f %20s %20s %13lld\n", label.c_str(), sent, seconds > 0 ? double(sent) / seconds : 0.0,
                    share(worker_count).c_str(), share(plain.received).c_str(), errors);
        std::fflush(stdout);
    }
    return 0;
}
