// The socket worker against the real kernel: the test process lives in
// namespace a (10.77.0.1 on gva0), senders run in namespace b (10.77.0.2).

#include "netns_fixture.h"

#include "base/logging.h"
#include "platform/ipv4_text.h"
#include "platform/udp_socket.h"
#include "workers/multicast_group_control.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string ADDRESS_A = NetnsPair::ADDRESS_A;
const std::string ADDRESS_B = NetnsPair::ADDRESS_B;
constexpr int SENDER_PORT = 45001;
constexpr int WAIT_MS = 5000;

// Gathers what the worker hands over, on the test's own thread: the carrier's
// `traffic` reaches it queued, as it reaches the window. Snapshots carry
// running totals, so the latest one of each flow holds its counts.
class Collector : public QObject {
    Q_OBJECT
public:
    QList<TrafficSnapshot> snapshots;
    std::map<std::pair<std::uint64_t, std::uint64_t>, FlowSnapshot> flows;  // (generation, id): latest

    void take(const TrafficSnapshot &snapshot)
    {
        snapshots << snapshot;
        for (const FlowSnapshot &f : snapshot.flows)
            flows[{snapshot.socket_generation, f.id}] = f;
        emit arrived();
    }

    std::uint64_t datagrams() const
    {
        std::uint64_t sum = 0;
        for (const auto &[key, f] : flows)
            sum += f.datagrams;
        return sum;
    }

    std::vector<FlowSnapshot> flows_of(std::uint64_t generation) const
    {
        std::vector<FlowSnapshot> out;
        for (const auto &[key, f] : flows)
            if (key.first == generation)
                out.push_back(f);
        return out;
    }

    // Waits until the flows hold at least `count` datagrams; false on timeout.
    bool wait_for(std::uint64_t count, int timeout_ms = WAIT_MS)
    {
        QSignalSpy spy(this, &Collector::arrived);
        QDeadlineTimer deadline(timeout_ms);
        while (datagrams() < count && !deadline.hasExpired())
            spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
        return datagrams() >= count;
    }

signals:
    void arrived();
};

// Every emission of `traffic`, recorded on the emitting thread itself: what
// was emitted when, whatever the event queue does with it afterwards.
struct Emissions {
    struct Entry {
        std::uint64_t generation;
        qint64 at_ms;
        bool after_stop;
    };
    QMutex lock;
    std::vector<Entry> entries;
    std::atomic_bool stopped{false};
    QElapsedTimer clock;

    Emissions() { clock.start(); }
    void record(const TrafficSnapshot &snapshot)
    {
        QMutexLocker locker(&lock);
        entries.push_back({snapshot.socket_generation, clock.elapsed(), stopped.load()});
    }
    std::vector<Entry> all()
    {
        QMutexLocker locker(&lock);
        return entries;
    }
};

// One worker with its receive loop on a pool of its own, shut down as the
// window does: flag set, then wait for the loop to leave.
struct RunningWorker {
    MulticastGroupControl worker;
    QThreadPool pool;
    Collector collector;
    Emissions emissions;

    explicit RunningWorker(std::size_t max_flows = engine::FlowTable::MAX_FLOWS) : worker(max_flows)
    {
        worker.setAutoDelete(false);
        QObject::connect(worker.signals_carrier(), &MulticastGroupSignals::traffic, &collector, &Collector::take);
        QObject::connect(
            worker.signals_carrier(), &MulticastGroupSignals::traffic, worker.signals_carrier(),
            [this](const TrafficSnapshot &snapshot) { emissions.record(snapshot); }, Qt::DirectConnection);
        pool.start(&worker);
    }
    ~RunningWorker() { shut_down(); }

    bool shut_down()
    {
        worker.shutdown_now = true;
        return pool.waitForDone(WAIT_MS);
    }

    MulticastGroupSignals *carrier() const { return worker.signals_carrier(); }

    // Starts on namespace a's veth address; returns the bound port (0 on failure).
    int start(int port = 0)
    {
        emit carrier()->start(QString::fromStdString(ADDRESS_A), port);
        return worker.bound_port();
    }

    GroupResult command(bool add, const QString &group)
    {
        QSignalSpy results(carrier(), &MulticastGroupSignals::result);
        if (add)
            emit carrier()->join(group);
        else
            emit carrier()->leave(group);
        if (results.count() != 1)
            return GroupResult{};
        return results.at(0).at(0).value<GroupResult>();
    }

    // The latest datagram of the only flow of the open socket.
    QByteArray only_payload()
    {
        const auto flows = collector.flows_of(worker.socket_generation());
        if (flows.size() != 1)
            return QByteArray("(flows: ") + QByteArray::number(qulonglong(flows.size())) + ')';
        const auto last = worker.last_datagram(flows.front().id);
        return last ? last->payload : QByteArray("(none)");
    }
};

std::vector<std::string> numbered(const std::string &prefix, int count, std::size_t size = 32)
{
    std::vector<std::string> payloads;
    for (int i = 0; i < count; ++i) {
        std::string p = prefix + std::to_string(i) + ':';
        p.resize(std::max(size, p.size()), 'x');
        payloads.push_back(p);
    }
    return payloads;
}

// A plain socket of namespace a, bound to 0.0.0.0:port and joined to group on
// the adapter holding interface_address: it proves that a datagram really
// reached the host when the worker must not see it.
class Witness {
public:
    Witness(int port, const char *group, const char *interface_address)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        timeval timeout{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
        ip_mreq request{};
        ::inet_pton(AF_INET, group, &request.imr_multiaddr);
        ::inet_pton(AF_INET, interface_address, &request.imr_interface);
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    }
    ~Witness() { ::close(fd_); }
    bool ok() const { return ok_; }
    // Blocks up to 2 s for one datagram; returns its payload.
    std::optional<std::string> receive()
    {
        char buffer[2048];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0)
            return std::nullopt;
        return std::string(buffer, std::size_t(got));
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Sends from namespace a itself, out of the adapter holding `interface_address`.
bool send_from_a(const char *interface_address, const char *destination, int port, const std::string &payload)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr out{};
    ::inet_pton(AF_INET, interface_address, &out);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, destination, &to.sin_addr);
    const bool sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                      ssize_t(payload.size());
    ::close(fd);
    return sent;
}

// Whether namespace a's /proc/net/igmp lists the group word (as printed, e.g.
// 010000EF for 239.0.0.1) under the device.
bool igmp_lists(const QString &device, const QString &group_word)
{
    std::ifstream file("/proc/thread-self/net/igmp");
    std::string line;
    QString current;
    while (std::getline(file, line)) {
        const QString text = QString::fromStdString(line);
        if (!text.isEmpty() && text[0].isDigit())
            current = text.section(QLatin1Char('\t'), 1).section(QLatin1Char(':'), 0, 0).trimmed();
        else if (current == device && text.trimmed().startsWith(group_word))
            return true;
    }
    return false;
}

bool port_is_free(const char *address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &local.sin_addr);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    ::close(fd);
    return free;
}

QString error_text(int native) { return QString::fromStdString(platform::system_error_text(native)); }

} // namespace

class NetnsSocketWorker : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;
    const NetnsPair &pair() const { return *pair_; }

private slots:
    // Before any thread exists, so every thread made later lives in namespace a too.
    void initTestCase()
    {
        GRAVELIN_REQUIRE_NETNS();
        pair_ = std::make_unique<NetnsPair>();
        QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
        QVERIFY(pair_->enter_a());
    }

    void cleanupTestCase() { pair_.reset(); }

    void datagrams_arrive_whole_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("kept");
        QTest::newRow("group, small") << "239.1.2.3" << 5 << 5;
        QTest::newRow("group, empty") << "239.1.2.3" << 0 << 0;
        QTest::newRow("group, 6000 bytes") << "239.1.2.3" << 6000 << 6000;
        QTest::newRow("group, longer than the buffer") << "239.1.2.3" << 7000 << 6000;
        QTest::newRow("group, 8000 bytes") << "239.1.2.3" << 8000 << 6000;
        QTest::newRow("unicast to the adapter") << "10.77.0.1" << 1000 << 1000;
        QTest::newRow("unicast, empty") << "10.77.0.1" << 0 << 0;
        QTest::newRow("unicast, 8000 bytes") << "10.77.0.1" << 8000 << 6000;
    }

    // One flow per sender and destination, counted at the datagrams' true
    // length; the latest datagram is kept whole up to 6000 bytes, with its
    // true length beside it.
    void datagrams_arrive_whole()
    {
        QFETCH(QString, destination);
        QFETCH(int, size);
        QFETCH(int, kept);
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        QCOMPARE(running.command(true, "239.1.2.3").join, std::optional<QString>("239.1.2.3"));

        std::vector<std::string> payloads;
        for (int n = 0; n < 3; ++n) {
            std::string payload(std::size_t(size), '\0');
            for (int i = 0; i < size; ++i)
                payload[std::size_t(i)] = char((i * 7 + n * 13) & 0xFF);
            payloads.push_back(payload);
        }
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, destination.toStdString(), port, payloads, 1000,
                               SENDER_PORT),
                 payloads.size());
        QVERIFY(running.collector.wait_for(payloads.size()));
        QTest::qWait(100);  // nothing more may follow
        QCOMPARE(running.collector.datagrams(), std::uint64_t(payloads.size()));
        const auto flows = running.collector.flows_of(running.worker.socket_generation());
        QCOMPARE(flows.size(), std::size_t(1));
        QCOMPARE(flows.front().sender_address, QString::fromStdString(ADDRESS_B));
        QCOMPARE(flows.front().destination, destination);
        QCOMPARE(flows.front().bytes, std::uint64_t(3 * size));
        QVERIFY(!flows.front().overflow);
        const auto last = running.worker.last_datagram(flows.front().id);
        QVERIFY(last);
        QCOMPARE(last->length, std::uint64_t(size));
        QCOMPARE(last->payload, QByteArray::fromStdString(payloads.back().substr(0, std::size_t(kept))));
    }

    void foreign_traffic_stays_out_data()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("group joined only by another socket on the port") << "other group";
        QTest::newRow("joined group arriving on another adapter") << "loopback";
        QTest::newRow("joined group on another port") << "other port";
    }

    // What a Windows socket bound to the adapter would not receive, the worker
    // must not receive either. A witness socket proves each datagram reached
    // the host; a marker sent afterwards to the joined group proves the worker
    // was receiving all along.
    void foreign_traffic_stays_out()
    {
        QFETCH(QString, route);
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        QVERIFY(running.command(true, "239.1.2.3").join);

        std::unique_ptr<Witness> witness;
        if (route == "other group") {
            witness = std::make_unique<Witness>(port, "239.9.9.9", NetnsPair::ADDRESS_A);
            QVERIFY(witness->ok());
            QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.9.9.9", port, {"foreign"}), 1u);
        } else if (route == "loopback") {
            witness = std::make_unique<Witness>(port, "239.1.2.3", "127.0.0.1");
            QVERIFY(witness->ok());
            QVERIFY(send_from_a("127.0.0.1", "239.1.2.3", port, "foreign"));
        } else {
            witness = std::make_unique<Witness>(port + 1, "239.1.2.3", NetnsPair::ADDRESS_A);
            QVERIFY(witness->ok());
            QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port + 1, {"foreign"}), 1u);
        }
        QCOMPARE(witness->receive(), std::optional<std::string>("foreign"));

        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, {"marker"}), 1u);
        QVERIFY(running.collector.wait_for(1));
        QTest::qWait(200);
        QCOMPARE(running.collector.datagrams(), std::uint64_t(1));
        QCOMPARE(running.only_payload(), QByteArray("marker"));
    }

    void membership_outcomes_data()
    {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QStringList>("results");

        const QString einval = error_text(EINVAL);
        const QString eaddrnotavail = error_text(EADDRNOTAVAIL);
        auto already = [&](const QString &g) {
            return QStringLiteral("{'error': (10022, '%1'), 'group': '%2', 'friendly': ('Already Joined', "
                                  "\"You're already joined to %2 on this interface.\")}")
                .arg(einval, g);
        };
        auto not_joined = [&](const QString &g) {
            return QStringLiteral("{'error': (10049, '%1'), 'group': '%2', 'friendly': ('Not Joined', "
                                  "\"You're not currently joined to %2 on this interface.\")}")
                .arg(eaddrnotavail, g);
        };

        QTest::newRow("join, leave, join again")
            << QStringList{"join 239.1.2.3", "leave 239.1.2.3", "join 239.1.2.3"}
            << QStringList{"{'join': '239.1.2.3'}", "{'leave': '239.1.2.3'}", "{'join': '239.1.2.3'}"};
        QTest::newRow("second join") << QStringList{"join 239.1.2.3", "join 239.1.2.3"}
                                     << QStringList{"{'join': '239.1.2.3'}", already("239.1.2.3")};
        // The same group in another spelling is the same membership.
        QTest::newRow("second join, short form") << QStringList{"join 239.0.0.1", "join 239.1"}
                                                 << QStringList{"{'join': '239.0.0.1'}", already("239.1")};
        QTest::newRow("leave of a group not joined") << QStringList{"leave 239.1.2.3"}
                                                     << QStringList{not_joined("239.1.2.3")};
        QTest::newRow("second leave") << QStringList{"join 239.1.2.3", "leave 239.1.2.3", "leave 239.1.2.3"}
                                      << QStringList{"{'join': '239.1.2.3'}", "{'leave': '239.1.2.3'}",
                                                     not_joined("239.1.2.3")};
        QTest::newRow("empty text") << QStringList{"join ", "leave "}
                                    << QStringList{"{'error': (None, None), 'group': ''}",
                                                   "{'error': (None, None), 'group': ''}"};
        QTest::newRow("letters") << QStringList{"join abc", "leave abc"}
                                 << QStringList{"{'error': (None, None), 'group': 'abc'}",
                                                "{'error': (None, None), 'group': 'abc'}"};
        // Outcomes follow the code alone: a unicast "group" is refused with
        // 10022 and so reads as the already-joined case, as on Windows.
        QTest::newRow("not a multicast address") << QStringList{"join 10.1.2.3"} << QStringList{already("10.1.2.3")};
    }

    // Each command answers exactly once; outcomes compared in their rendered form.
    void membership_outcomes()
    {
        QFETCH(QStringList, commands);
        QFETCH(QStringList, results);
        RunningWorker running;
        QVERIFY(running.start() > 0);
        QStringList seen;
        for (const QString &command : commands) {
            QSignalSpy spy(running.carrier(), &MulticastGroupSignals::result);
            const QString group = command.section(' ', 1);
            if (command.startsWith("join"))
                emit running.carrier()->join(group);
            else
                emit running.carrier()->leave(group);
            QCOMPARE(spy.count(), 1);
            seen << render_group_result(spy.at(0).at(0).value<GroupResult>());
        }
        QCOMPARE(seen, results);
    }

    // The kernel's own table shows the membership on the adapter, in its
    // network-order word, and loses it on leave and on stop.
    void membership_in_kernel_table()
    {
        RunningWorker running;
        QVERIFY(running.start() > 0);
        QVERIFY(!igmp_lists(NetnsPair::VETH_A, "010000EF"));
        QVERIFY(running.command(true, "239.1").join);
        QVERIFY(igmp_lists(NetnsPair::VETH_A, "010000EF"));
        QVERIFY(!igmp_lists("lo", "010000EF"));
        QVERIFY(running.command(false, "239.0.0.1").leave);
        QVERIFY(!igmp_lists(NetnsPair::VETH_A, "010000EF"));

        QVERIFY(running.command(true, "0xEFFE0C10").join);
        QVERIFY(igmp_lists(NetnsPair::VETH_A, "100CFEEF"));
        emit running.carrier()->stop();
        QVERIFY(!running.worker.is_open());
        QVERIFY(!igmp_lists(NetnsPair::VETH_A, "100CFEEF"));
    }

    // The result handler runs inside join, and its message box may run a Stop
    // on this very thread: join must have let go of the lock by then.
    void result_handler_may_stop_the_socket()
    {
        RunningWorker running;
        QVERIFY(running.start() > 0);
        int handled = 0;
        QObject::connect(running.carrier(), &MulticastGroupSignals::result, running.carrier(),
                         [&](const GroupResult &) {
                             ++handled;
                             emit running.carrier()->stop();
                         });
        emit running.carrier()->join("239.1.2.3");
        QCOMPARE(handled, 1);
        QVERIFY(!running.worker.is_open());
        QVERIFY(!igmp_lists(NetnsPair::VETH_A, "030201EF"));
    }

    // A start that finds a socket still open closes it first: its memberships
    // end and only the new socket receives.
    void start_while_open_replaces_the_socket()
    {
        RunningWorker running;
        const int first = running.start();
        QVERIFY(first > 0);
        QVERIFY(running.command(true, "239.1.2.3").join);
        const int second = running.start();
        QVERIFY(second > 0 && second != first);
        QVERIFY(!igmp_lists(NetnsPair::VETH_A, "030201EF"));
        QVERIFY(port_is_free(NetnsPair::ADDRESS_A, first));
        QVERIFY(running.command(true, "239.1.2.3").join);
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", second, {"new"}), 1u);
        QVERIFY(running.collector.wait_for(1));
        QCOMPARE(running.only_payload(), QByteArray("new"));
    }

    void start_failures_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("winerror");
        QTest::addColumn<QString>("text");
        QTest::newRow("address of no adapter here")
            << "10.77.0.2" << 10049 << error_text(EADDRNOTAVAIL);
        // IPv6 is bound as IPv4 is: an address no adapter holds is refused by the system.
        QTest::newRow("ipv6 address of no adapter here") << "fd77::99" << 10049 << error_text(EADDRNOTAVAIL);
        QTest::newRow("broken ipv6") << "fd77::1::2" << -1 << "\"fd77::1::2\" is not an IPv6 address";
    }

    // A failed start reports once and keeps no socket; a later start works.
    void start_failures()
    {
        QFETCH(QString, address);
        QFETCH(int, winerror);
        QFETCH(QString, text);
        RunningWorker running;
        QSignalSpy failures(running.carrier(), &MulticastGroupSignals::start_failed);
        emit running.carrier()->start(address, 0);
        QCOMPARE(failures.count(), 1);
        const auto failure = failures.at(0).at(0).value<StartFailure>();
        QCOMPARE(failure.winerror, winerror < 0 ? std::optional<int>() : std::optional<int>(winerror));
        QCOMPARE(failure.text, text);
        QVERIFY(!running.worker.is_open());
        QCOMPARE(running.worker.ip_address(), QString());

        QVERIFY(running.start() > 0);
        QCOMPARE(failures.count(), 1);
        QCOMPARE(running.worker.ip_address(), QString::fromStdString(ADDRESS_A));
    }

    // A Stop in the middle of a stream ends the drain at once, and nothing the
    // closed socket delivered is emitted after it: the counts go with the
    // socket. The same loop then serves a new Start on the same port, whose
    // flows count from zero under a new generation.
    void stop_during_stream_then_start_again()
    {
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        const std::uint64_t first_generation = running.worker.socket_generation();
        QVERIFY(first_generation > 0);
        QVERIFY(running.command(true, "239.1.2.3").join);

        // At least 2 s of stream (20,000 gaps of 100 us), longer than the checks below.
        std::atomic_bool stream_over{false};
        std::thread sender([&] {
            send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, numbered("stream", 20000, 200), 100);
            stream_over = true;
        });
        const bool flowing = running.collector.wait_for(200);
        emit running.carrier()->stop();
        running.emissions.stopped = true;
        const bool closed = !running.worker.is_open();
        const std::uint64_t generation_when_closed = running.worker.socket_generation();
        const bool no_last_datagram = !running.worker.last_datagram(0);
        QTest::qWait(100);  // snapshots queued before the stop may still come in
        const qsizetype at_stop = running.collector.snapshots.size();
        QTest::qWait(300);
        const qsizetype later = running.collector.snapshots.size();
        const bool still_streaming = !stream_over;
        sender.join();
        QVERIFY(flowing);
        QVERIFY(closed);
        QCOMPARE(generation_when_closed, std::uint64_t(0));
        QVERIFY(no_last_datagram);
        QVERIFY2(still_streaming, "the stream ended before the checks");
        QCOMPARE(later, at_stop);
        for (const Emissions::Entry &e : running.emissions.all()) {
            QVERIFY2(!e.after_stop, "a snapshot was emitted after the stop");
            QCOMPARE(e.generation, first_generation);
        }
        for (const TrafficSnapshot &snapshot : running.collector.snapshots)
            QCOMPARE(snapshot.socket_generation, first_generation);

        QCOMPARE(running.start(port), port);
        const std::uint64_t second_generation = running.worker.socket_generation();
        QVERIFY(second_generation > first_generation);
        QVERIFY(running.command(true, "239.1.2.3").join);
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, numbered("after", 5), 1000),
                 5u);
        QTRY_COMPARE_WITH_TIMEOUT(running.collector.flows_of(second_generation).size(), std::size_t(1), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(running.collector.flows_of(second_generation).front().datagrams, std::uint64_t(5),
                                  WAIT_MS);
        QCOMPARE(running.only_payload().left(8), QByteArray("after4:x"));
    }

    // The loop closes an open socket on its way out: membership gone, port free.
    void shutdown_closes_the_socket()
    {
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        QVERIFY(running.command(true, "239.5.5.5").join);
        QVERIFY(igmp_lists(NetnsPair::VETH_A, "050505EF"));
        QVERIFY(!port_is_free(NetnsPair::ADDRESS_A, port));

        QVERIFY(running.shut_down());
        QVERIFY(!running.worker.is_open());
        QVERIFY(!igmp_lists(NetnsPair::VETH_A, "050505EF"));
        QVERIFY(port_is_free(NetnsPair::ADDRESS_A, port));
        QVERIFY(port_is_free("239.5.5.5", port));
    }

    // With the carrier gone (teardown at shutdown) the loop drops its
    // snapshots with a debug line and keeps going until the flag ends it.
    void carrier_gone_drops_and_goes_on()
    {
        // Static: a mutex on the stack shares its address with the next test's
        // worker lock, and ThreadSanitizer, which cannot see a QMutex end,
        // would take the two for one and report a lock-order cycle.
        static QMutex lock;
        QStringList lines;
        set_log_sink([&](const QString &line) {
            QMutexLocker locker(&lock);
            lines << line;
        });
        const auto restore_sink = qScopeGuard([] { set_log_sink({}); });
        auto lines_now = [&] {
            QMutexLocker locker(&lock);
            return lines;
        };
        const QString dropped = QStringLiteral("DEBUG:JoinsMonitor:Signal source deleted during shutdown; dropping emit");

        auto running = std::make_unique<RunningWorker>();
        const int port = running->start();
        QVERIFY(port > 0);
        QVERIFY(running->command(true, "239.1.2.3").join);
        running->worker.destroy_carrier_for_test();
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, numbered("late", 3), 1000),
                 3u);
        QTRY_VERIFY_WITH_TIMEOUT(lines_now().count(dropped) >= 1, WAIT_MS);
        // Still receiving: a later datagram makes another snapshot to drop.
        QTest::qWait(3 * MulticastGroupControl::SNAPSHOT_INTERVAL_MS);
        const qsizetype before = lines_now().count(dropped);
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, {"later"}), 1u);
        QTRY_COMPARE_WITH_TIMEOUT(lines_now().count(dropped), before + 1, WAIT_MS);
        QVERIFY(running->worker.is_open());
        QVERIFY(running->shut_down());
        QVERIFY(!running->worker.is_open());
        running.reset();

        const QStringList all = lines_now();
        QCOMPARE(all.count(QStringLiteral("CRITICAL:JoinsMonitor:In run MulticastGroupControl")), 1);
        QCOMPARE(all.size(), 1 + all.count(dropped));  // nothing else is logged
        QVERIFY(all.count(dropped) <= 4);               // one per snapshot, not one per datagram
    }

    // A stream of many datagrams of varying sizes spans many snapshots; the
    // latest snapshot of the flow holds exactly what was sent, the worker
    // keeps the latest datagram, and snapshots leave no closer together than
    // the hand-over interval.
    void totals_exact_across_many_snapshots()
    {
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        QVERIFY(running.command(true, "239.1.2.3").join);
        constexpr int COUNT = 20000;
        std::vector<std::string> payloads = numbered("n", COUNT);
        std::uint64_t bytes = 0;
        for (int i = 0; i < COUNT; ++i) {
            payloads[std::size_t(i)].resize(std::size_t(20 + (i * 37) % 1400), 'y');
            bytes += payloads[std::size_t(i)].size();
        }
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, payloads, 50), payloads.size());
        QVERIFY(running.collector.wait_for(COUNT, 10000));
        QTest::qWait(100);
        const auto flows = running.collector.flows_of(running.worker.socket_generation());
        QCOMPARE(flows.size(), std::size_t(1));
        QCOMPARE(flows.front().datagrams, std::uint64_t(COUNT));
        QCOMPARE(flows.front().bytes, bytes);
        QCOMPARE(running.only_payload(), QByteArray::fromStdString(payloads.back()));

        const auto emitted = running.emissions.all();
        QVERIFY2(emitted.size() >= 10, qPrintable(QString::number(emitted.size())));
        QCOMPARE(qsizetype(emitted.size()), running.collector.snapshots.size());
        for (std::size_t i = 1; i < emitted.size(); ++i)
            QVERIFY2(emitted[i].at_ms - emitted[i - 1].at_ms >= MulticastGroupControl::SNAPSHOT_INTERVAL_MS - 1,
                     qPrintable(QString::number(emitted[i].at_ms - emitted[i - 1].at_ms)));
    }

    void forged_sources_are_bounded_data()
    {
        QTest::addColumn<int>("max_flows");
        QTest::addColumn<int>("senders");
#if !defined(__SANITIZE_THREAD__)
        // 11,000 forged senders take ThreadSanitizer's build past the wait;
        // the small bound below checks the same hand-over there.
        QTest::newRow("the real bound, 10,000") << int(engine::FlowTable::MAX_FLOWS) << 11000;
#endif
        QTest::newRow("a small bound") << 50 << 400;
    }

    // Datagrams from more forged source addresses than the table holds (a raw
    // socket in namespace b writes the IP headers itself): each new sender
    // takes the row of the one heard from least recently, whose counts go
    // into one overflow row; the rows end up holding the senders heard last,
    // the totals stay exact and the log says it once.
    void forged_sources_are_bounded()
    {
        QFETCH(int, max_flows);
        QFETCH(int, senders);
        QString sysctl_output;
        QCOMPARE(pair().exec_in(pair().name_a(), {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                                                  QStringLiteral("net.ipv4.conf.%1.rp_filter=0").arg(NetnsPair::VETH_A)},
                                &sysctl_output),
                 0);
        QMutex lock;
        QStringList lines;
        set_log_sink([&](const QString &line) {
            QMutexLocker locker(&lock);
            lines << line;
        });
        const auto restore_sink = qScopeGuard([] { set_log_sink({}); });

        RunningWorker running{std::size_t(max_flows)};
        const int port = running.start();
        QVERIFY(port > 0);
        // Every sender once, then the first hundred again.
        std::vector<std::uint32_t> sources;
        const std::uint32_t first = *platform::parse_ipv4_text("10.200.0.1");
        for (int i = 0; i < senders; ++i)
            sources.push_back(first + std::uint32_t(i));
        for (int i = 0; i < 100; ++i)
            sources.push_back(first + std::uint32_t(i));
        // The rows end with the last max_flows distinct senders, one datagram
        // each (their latest); everything else is in the overflow row.
        std::uint64_t bytes = 0, row_bytes = 0;
        std::map<std::uint32_t, std::size_t> last_seen;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            bytes += 10 + i % 90;
            last_seen[sources[i]] = i;
        }
        std::vector<std::size_t> latest;
        for (const auto &[source, at] : last_seen)
            latest.push_back(at);
        std::sort(latest.rbegin(), latest.rend());
        latest.resize(std::size_t(max_flows));
        std::set<QString> expected_rows;
        for (const std::size_t at : latest) {
            row_bytes += 10 + at % 90;
            expected_rows.insert(QString::fromStdString(platform::format_ipv4(sources[at])));
        }
        // Datagram i carries 10 + i % 90 bytes: rows of many sizes.
        const auto payload = [](std::size_t i) { return 10 + i % 90; };
        QCOMPARE(send_forged_from(pair().name_b(), sources, ADDRESS_A, port, payload, 64), sources.size());
        // A bound for the hand-over, not a measure of speed: a sanitizer
        // build takes many times longer over 10,100 new senders.
        QVERIFY(running.collector.wait_for(sources.size(), 60000));
        QTest::qWait(100);

        // The latest snapshot of each row, whichever flow holds it now.
        std::map<std::uint64_t, FlowSnapshot> rows;
        for (const TrafficSnapshot &snapshot : running.collector.snapshots)
            for (const FlowSnapshot &f : snapshot.flows)
                rows[f.id] = f;
        QCOMPARE(rows.size(), std::size_t(max_flows) + 1);
        std::uint64_t seen_bytes = 0, seen_datagrams = 0;
        std::set<QString> seen_rows;
        for (const auto &[id, f] : rows) {
            seen_bytes += f.bytes;
            seen_datagrams += f.datagrams;
            QCOMPARE(f.destination, QString::fromStdString(ADDRESS_A));
            if (!f.overflow) {
                seen_rows.insert(f.sender_address);
                QCOMPARE(f.datagrams, std::uint64_t(1));
            }
        }
        QCOMPARE(seen_datagrams, std::uint64_t(sources.size()));
        QCOMPARE(seen_bytes, bytes);
        QCOMPARE(seen_rows, expected_rows);
        const FlowSnapshot &overflow = rows.rbegin()->second;
        QVERIFY(overflow.overflow);
        QCOMPARE(overflow.sender_address, engine::FlowTable::overflow_text(std::size_t(max_flows)));
        QCOMPARE(overflow.datagrams, std::uint64_t(sources.size()) - std::uint64_t(max_flows));
        QCOMPARE(overflow.bytes, bytes - row_bytes);

        QMutexLocker locker(&lock);
        QCOMPARE(lines.filter(QStringLiteral("WARNING:JoinsMonitor:More than")).size(), 1);
    }

    // The backend alone: two groups whose queues are both full are served in
    // turn, so a busy group cannot hold the other back.
    void busy_group_does_not_starve_another()
    {
        platform::SocketError error;
        const auto address = platform::parse_ipv4_text(ADDRESS_A);
        auto socket = platform::UdpSocket::open(*address, 0, error);
        QVERIFY2(socket, error.text.c_str());
        const int port = socket->local_port();
        QVERIFY(!socket->join(*platform::parse_ipv4_text("239.1.1.1"), *address));
        QVERIFY(!socket->join(*platform::parse_ipv4_text("239.2.2.2"), *address));
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.1.1", port, numbered("one", 100)), 100u);
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.2.2.2", port, numbered("two", 100)), 100u);
        QVERIFY(socket->wait_readable(1000));
        QTest::qWait(50);  // let the last datagrams land

        platform::ReceiveBatch batch(16);
        QByteArray order;
        for (int i = 0; i < 400 && order.size() < 200; ++i) {
            QVERIFY(!socket->receive_batch(batch));
            for (std::size_t k = 0; k < batch.size(); ++k) {
                order += char(batch[k].data[0]);
                QCOMPARE(batch[k].destination_address,
                         *platform::parse_ipv4_text(batch[k].data[0] == 'o' ? "239.1.1.1" : "239.2.2.2"));
            }
        }
        QCOMPARE(order.count('o'), 100);
        QCOMPARE(order.count('t'), 100);
        QVERIFY2(order.indexOf('t') < 50 && order.indexOf('o') < 50, order.constData());
        QVERIFY(!socket->receive_batch(batch));
        QCOMPARE(batch.size(), std::size_t(0));
    }
};

QTEST_GUILESS_MAIN(NetnsSocketWorker)
#include "netns_socket_worker.moc"
