// How many datagrams of a paced multicast stream the socket worker counts
// (what its snapshots to a Qt event loop say), beside a plain blocking recv
// loop and a recvmmsg loop on the same group in the same run, and the CPU
// each spends per datagram. Runs inside namespace a; the sender thread enters
// namespace b. bench/run_socket_bench.sh makes the namespaces and runs this.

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
#include <map>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifndef IP_MULTICAST_ALL
// Linux's number for the option, for headers that lack it. LoopReceiver sets the option to 0 so
// that its socket gets only the groups it joined itself.
#define IP_MULTICAST_ALL 49
#endif

namespace {

// All but sender_netns have defaults; parse refuses to go on without that name, since send_stream
// cannot enter a namespace without it.
struct Options {
    std::string sender_netns;
    std::string address = "10.77.0.1";
    std::string sender_address = "10.77.0.2";
    std::string group = "239.77.0.1";
    long count = 200000;
    int size = 1000;
    std::vector<long> rates{20000, 50000, 100000, 0};  // 0: as fast as the sender goes
};

std::int64_t cpu_ns(clockid_t clock)
{
    // Starts at zero, so a clock that cannot be read gives 0. With CLOCK_THREAD_CPUTIME_ID the
    // figure belongs to the calling thread, so the call must be made on the thread being measured.
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// CPU time so far of another thread of this process.
std::int64_t thread_cpu_ns(std::thread &thread)
{
    clockid_t clock;
    // The thread must not have been joined yet: its handle, and the clock found through it, are
    // valid only until then.
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0)
        return 0;
    return cpu_ns(clock);
}

// The Udp RcvbufErrors counter of this thread's namespace.
long long rcvbuf_errors()
{
    // Network namespaces belong to threads, so the path goes through thread-self rather than
    // through the process.
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header)) {
        // The file holds pairs of lines with the same prefix, names first and numbers second. The
        // second line is read only once the first has matched "Udp:"; the colon keeps "UdpLite:"
        // out.
        if (header.rfind("Udp:", 0) != 0 || !std::getline(snmp, values))
            continue;
        std::istringstream names(header), numbers(values);
        // Both lines are walked in step, so the number at hand belongs to the name at hand. The
        // first pair is the prefix "Udp:" twice, which is why numbers stay text until the name
        // matches.
        std::string name, number;
        while (names >> name && numbers >> number)
            if (name == "RcvbufErrors")
                return std::stoll(number);
    }
    // No such counter. The caller subtracts two readings, so if both are -1 the table shows 0.
    return -1;
}

// A receiver of its own beside the worker: its own socket on group:port, the
// same 4 MiB buffer, and a thread doing nothing but blocking reads, either one
// recv per datagram (the plain loop) or recvmmsg of up to 64.
class LoopReceiver {
public:
    enum class Kind { Plain, Mmsg };

    LoopReceiver(const Options &options, int port, Kind kind)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR has to be set before the bind: both loop receivers bind the same group and
        // port, and each socket that joined gets its own copy of a multicast datagram.
        const int one = 1, zero = 0, buffer_bytes = 4 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        // The FORCE form may exceed the system's rmem_max limit but needs CAP_NET_ADMIN; without
        // it the plain option is used, and the kernel caps the size at that limit.
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        // 100 ms, so that a read with no traffic returns and the loop looks at stop_ again.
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
        // Not tried after a failed bind. The thread starts either way, so the destructor can join
        // it even when ok() is false.
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
        if (kind == Kind::Plain)
            thread_ = std::thread([this] { plain_loop(); });
        else
            thread_ = std::thread([this] { mmsg_loop(); });
    }
    ~LoopReceiver()
    {
        // The flag comes first, then the join, which may take one receive timeout, and the close
        // last, so the thread never reads from a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::int64_t cpu_ns() { return thread_cpu_ns(thread_); }
    // Written by the receiving thread and read by main while it runs. Relaxed order is enough, as
    // no other data is published through it.
    std::atomic<long> received{0};

private:
    void plain_loop()
    {
        std::vector<char> buffer(6000);
        while (!stop_) {
            // With MSG_TRUNC a datagram longer than the buffer still counts once. A timeout
            // returns -1 and is not counted; an empty datagram returns 0 and is.
            if (::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC) >= 0)
                received.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void mmsg_loop()
    {
        constexpr unsigned SLOTS = 64;
        std::vector<char> buffer(SLOTS * 6000);
        // These vectors must not be resized after the loop below, because the headers keep
        // pointers into vectors and those point into buffer.
        std::vector<iovec> vectors(SLOTS);
        std::vector<mmsghdr> headers(SLOTS);
        for (unsigned i = 0; i < SLOTS; ++i) {
            vectors[i] = iovec{buffer.data() + i * 6000, 6000};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_) {
            // Blocks for the first datagram (or the 100 ms timeout), then takes what else is waiting.
            const int got = ::recvmmsg(fd_, headers.data(), SLOTS, MSG_WAITFORONE | MSG_TRUNC, nullptr);
            // A timeout gives -1, which would lower the count if it were added.
            if (got > 0)
                received.fetch_add(got, std::memory_order_relaxed);
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic_bool stop_{false};
    std::thread thread_;
};

// What the worker's snapshots say it counted: the running totals of the
// flows of one socket, summed.
struct SnapshotCount {
    // Last total seen for each flow id; a new id starts at 0.
    std::map<std::uint64_t, std::uint64_t> per_flow;
    long total = 0;
    long snapshots = 0;

    void take(const TrafficSnapshot &snapshot)
    {
        ++snapshots;
        for (const FlowSnapshot &f : snapshot.flows) {
            // Only the growth since the last snapshot is added: totals of 100 and then 250 for one
            // flow add 100 and 150. A flow missing from a later snapshot therefore keeps what it
            // has contributed.
            std::uint64_t &known = per_flow[f.id];
            total += long(f.datagrams - known);
            known = f.datagrams;
        }
    }
};

// Sends `count` datagrams from namespace b, paced to `rate` per second on
// average (0: unpaced). Returns how many were sent and how long it took.
struct SendOutcome {
    long sent = 0;
    double seconds = 0;
    std::int64_t cpu_ns = 0;  // the sender thread's
};

SendOutcome send_stream(const Options &options, int port, long rate)
{
    long sent = 0;
    double seconds = 0;
    std::int64_t sender_cpu = 0;
    // setns moves only the calling thread, so the sending gets a thread of its own and the caller
    // stays in its namespace. The locals it fills are read after the join. If the namespace cannot
    // be entered they stay 0.
    std::thread sender([&] {
        const std::string path = "/var/run/netns/" + options.sender_netns;
        const int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            std::perror("setns");
            return;
        }
        ::close(nsfd);
        // A socket belongs to the namespace its thread is in when it is created, so this must
        // follow setns.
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
                // Due times count from the start, not from the previous datagram, so a late
                // wake-up does not add up: at 20000 per second datagram 1 is due after 50 µs and
                // datagram 20000 after 1 s. Datagrams already overdue go out without a sleep. With
                // at most 1000000 datagrams the product stays near 10^15, well within 64 bits.
                const auto due = begin + std::chrono::nanoseconds(i * 1000000000LL / rate);
                if (std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_until(due);
            }
            // Numbers the datagram in its first bytes; parse's lower limit of 8 for the size
            // leaves room for a 64-bit long.
            std::memcpy(payload.data(), &i, sizeof i);
            if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                ssize_t(payload.size()))
                ++sent;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ::close(fd);
        // Has to be read here, on the sending thread, before it ends. It covers the set-up above
        // as well as the sends.
        sender_cpu = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    });
    sender.join();
    return {sent, seconds, sender_cpu};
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
            // A given list replaces the default rates: "20000,0" makes two runs, one paced and one
            // unpaced.
            options.rates.clear();
            std::istringstream list(value);
            for (std::string rate; std::getline(list, rate, ',');)
                options.rates.push_back(std::stol(rate));
        } else
            return false;
    }
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header.
    return !options.sender_netns.empty() && options.count > 0 && options.count <= 1000000 && options.size >= 8 &&
           options.size <= 65507;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --sender-netns NAME [--address A] [--sender-address B] [--count N<=1000000] "
                     "[--size 8..65507] [--rates 20000,50000,100000,0]\n",
                     argv[0]);
        return 2;
    }
    std::printf("%ld datagrams of %d B to %s per run; the worker, a plain recv loop and a recvmmsg loop (64 per call)\n"
                "receive the same stream, each with a 4 MiB buffer. CPU: microseconds per datagram counted; the\n"
                "worker's is its pool thread, and the event loop that takes its snapshots is given apart (main).\n",
                options.count, options.size, options.group.c_str());
    std::printf("%-7s %7s %8s %17s %17s %17s %8s | %8s %6s %7s %7s %5s\n", "rate/s", "sent", "sent/s", "worker",
                "plain recv", "recvmmsg", "Rcvbuf", "worker", "main", "plain", "mmsg", "snaps");
    // Each rate gets a new worker, new receivers and new counts, so no run starts with datagrams
    // left over from the one before.
    for (const long rate : options.rates) {
        MulticastGroupControl worker;
        // The worker lives on this stack frame, so the pool must not delete it when it finishes.
        worker.setAutoDelete(false);
        SnapshotCount counted;
        // Receiver object for the connections below. It lives on this thread, so snapshots from
        // the pool thread are queued to this event loop and SnapshotCount needs no lock.
        QObject counter;
        QObject::connect(worker.signals_carrier(), &MulticastGroupSignals::traffic, &counter,
                         [&counted](const TrafficSnapshot &snapshot) { counted.take(snapshot); });
        QThreadPool pool;
        pool.start(&worker);
        emit worker.signals_carrier()->start(QString::fromStdString(options.address), 0);
        const int port = worker.bound_port();
        bool joined = false;
        // Connected before the join is asked for: joined is tested right after that emit, with no
        // event loop in between, so the result has to arrive during the emit itself.
        QObject::connect(worker.signals_carrier(), &MulticastGroupSignals::result, &counter,
                         [&joined](const GroupResult &r) { joined = r.join.has_value(); });
        emit worker.signals_carrier()->join(QString::fromStdString(options.group));
        if (port == 0 || !joined) {
            std::fprintf(stderr, "the worker could not open its socket or join %s\n", options.group.c_str());
            // The pool's destructor waits for its runnables, and worker must outlive its run, so
            // it is told to stop before this scope is left.
            worker.shutdown_now = true;
            pool.waitForDone();
            return 1;
        }
        // Created after the worker has its port, because they bind the same one.
        LoopReceiver plain(options, port, LoopReceiver::Kind::Plain);
        LoopReceiver mmsg(options, port, LoopReceiver::Kind::Mmsg);
        if (!plain.ok() || !mmsg.ok()) {
            std::fprintf(stderr, "a loop receiver could not bind or join\n");
            worker.shutdown_now = true;
            pool.waitForDone();
            return 1;
        }
        // Delivers what the set-up has queued, so that its cost falls before the readings below.
        app.processEvents();
        // These counters are running totals, so each is read now and subtracted after the run. The
        // error counter covers the whole namespace: a drop at any of the three receiving sockets
        // raises it.
        const long long errors_before = rcvbuf_errors();
        const std::int64_t process_before = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        const std::int64_t main_before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        const std::int64_t plain_before = plain.cpu_ns();
        const std::int64_t mmsg_before = mmsg.cpu_ns();

        // The sender runs on its own thread while this one runs an event loop
        // that takes the worker's queued snapshots, as the window's thread does.
        // The loop ends once the stream is sent and no count has moved for 500 ms.
        std::atomic_bool sending{true};
        SendOutcome outcome;
        std::thread sender([&] {
            outcome = send_stream(options, port, rate);
            // Cleared only after outcome is stored; outcome itself is read after the join.
            sending = false;
        });
        QEventLoop loop;
        QTimer check;
        // No count can be -1, so the first check always sees a change and restarts the clock.
        long last_worker = -1, last_plain = -1, last_mmsg = -1;
        QElapsedTimer quiet;
        quiet.start();
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            // While the sender runs the clock is restarted on each check, so the 500 ms begin only
            // after the stream has ended. Datagrams still waiting in a buffer move a count and
            // extend the wait.
            if (sending || counted.total != last_worker || plain.received != last_plain ||
                mmsg.received != last_mmsg) {
                last_worker = counted.total;
                last_plain = plain.received;
                last_mmsg = mmsg.received;
                quiet.restart();
            } else if (quiet.elapsed() >= 500) {
                loop.quit();
            }
        });
        check.start(20);
        loop.exec();
        sender.join();
        const long long errors = rcvbuf_errors() - errors_before;
        // The known shares are read while both receiver threads still exist; the worker gets the
        // remainder. If the process used 500 ms, main 40, plain 120, mmsg 90 and the sender 150,
        // the worker is charged 100 ms.
        const std::int64_t main_cpu = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - main_before;
        const std::int64_t plain_cpu = plain.cpu_ns() - plain_before;
        const std::int64_t mmsg_cpu = mmsg.cpu_ns() - mmsg_before;
        // The worker's pool thread is what is left of the process's CPU.
        const std::int64_t worker_cpu =
            cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_before - main_cpu - plain_cpu - mmsg_cpu - outcome.cpu_ns;

        worker.shutdown_now = true;
        pool.waitForDone();
        // Takes the snapshots still queued when the worker ended, so the total printed below
        // includes them. The CPU figures were read earlier and leave this out.
        app.processEvents();

        const long sent = outcome.sent;
        // 199000 received of 200000 sent gives "199000 (99.50%)"; with nothing sent the share is
        // 0.
        auto share = [sent](long received) {
            char text[64];
            std::snprintf(text, sizeof text, "%ld (%.2f%%)", received, sent ? 100.0 * double(received) / double(sent) : 0.0);
            return std::string(text);
        };
        // Nanoseconds to microseconds per datagram: 400000000 ns over 200000 datagrams is 2.00. A
        // receiver that counted nothing shows 0.
        auto per = [](std::int64_t ns, long datagrams) { return datagrams > 0 ? double(ns) / 1000.0 / double(datagrams) : 0.0; };
        const std::string label = rate > 0 ? std::to_string(rate) : std::string("max");
        std::printf("%-7s %7ld %8.0f %17s %17s %17s %8lld | %8.2f %6.2f %7.2f %7.2f %5ld\n", label.c_str(), sent,
                    outcome.seconds > 0 ? double(sent) / outcome.seconds : 0.0, share(counted.total).c_str(),
                    share(plain.received).c_str(), share(mmsg.received).c_str(), errors, per(worker_cpu, counted.total),
                    per(main_cpu, counted.total), per(plain_cpu, plain.received), per(mmsg_cpu, mmsg.received),
                    counted.snapshots);
        // Shows each row as its run ends, even when the output goes to a pipe or a file.
        std::fflush(stdout);
    }
    return 0;
}
