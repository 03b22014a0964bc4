// What makes a flow and what the receiving side keeps of it, against the real
// kernel: the test process receives in namespace a (10.77.0.1 on gva0),
// senders run in namespace b (10.77.0.2). Two encoders on one host, datagrams
// longer than the hex viewer's share, a flood of forged sources followed by a
// real sender, and the datagrams the host itself drops.

#include "netns_fixture.h"

#include "platform/ipv4_text.h"
#include "platform/udp_socket.h"
#include "workers/multicast_group_control.h"

#include <QFile>
#include <QMutex>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <QElapsedTimer>
#include <fstream>
#include <set>
#include <map>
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
constexpr int WAIT_MS = 10000;
constexpr std::size_t TS = 188;

// The latest snapshot of every flow (by row and the flow holding it), on the
// test's own thread, and the latest drop count.
class Collector : public QObject {
    Q_OBJECT
public:
    std::map<std::uint64_t, FlowSnapshot> rows;  // by id: the flow holding the row now
    std::map<std::uint64_t, FlowSnapshot> by_serial;
    std::optional<std::uint64_t> dropped;

    void take(const TrafficSnapshot &snapshot)
    {
        for (const FlowSnapshot &f : snapshot.flows) {
            rows[f.id] = f;
            by_serial[f.serial] = f;
        }
        if (snapshot.socket_dropped)
            dropped = snapshot.socket_dropped;
        emit arrived();
    }
    std::uint64_t datagrams() const
    {
        std::uint64_t sum = 0;
        for (const auto &[id, f] : rows)
            sum += f.datagrams;
        return sum;
    }
    // Waits until `done` holds; false on timeout.
    template <typename Done> bool wait_until(Done done, int timeout_ms = WAIT_MS)
    {
        QSignalSpy spy(this, &Collector::arrived);
        QDeadlineTimer deadline(timeout_ms);
        while (!done() && !deadline.hasExpired())
            spy.wait(int(std::clamp<qint64>(deadline.remainingTime(), 1, 200)));
        return done();
    }
    std::vector<FlowSnapshot> from(const QString &sender) const
    {
        std::vector<FlowSnapshot> out;
        for (const auto &[id, f] : rows)
            if (!f.overflow && f.sender_address == sender)
                out.push_back(f);
        return out;
    }

signals:
    void arrived();
};

struct RunningWorker {
    MulticastGroupControl worker;
    QThreadPool pool;
    Collector collector;

    explicit RunningWorker(std::size_t max_flows = engine::FlowTable::MAX_FLOWS) : worker(max_flows)
    {
        worker.setAutoDelete(false);
        QObject::connect(worker.signals_carrier(), &MulticastGroupSignals::traffic, &collector, &Collector::take);
        pool.start(&worker);
    }
    ~RunningWorker()
    {
        worker.shutdown_now = true;
        pool.waitForDone(WAIT_MS);
    }
    int start()
    {
        emit worker.signals_carrier()->start(QString::fromStdString(ADDRESS_A), 0);
        return worker.bound_port();
    }
    bool join(const QString &group)
    {
        QSignalSpy results(worker.signals_carrier(), &MulticastGroupSignals::result);
        emit worker.signals_carrier()->join(group);
        return results.count() == 1 && results.at(0).at(0).value<GroupResult>().join.has_value();
    }
};

// MPEG-TS packets of one PID whose continuity counters run on, but for
// `errors` jumps spread over the datagrams: `count` datagrams of `packets`
// packets each.
std::vector<std::string> transport_stream(int count, int packets, int errors)
{
    std::vector<std::string> out;
    std::uint8_t cc = 0;
    const int total = count * packets;
    for (int d = 0; d < count; ++d) {
        std::string datagram(std::size_t(packets) * TS, '\xff');
        for (int p = 0; p < packets; ++p) {
            const int n = d * packets + p;
            const int step = total / (errors + 1);
            if (errors > 0 && n > 0 && n % step == 0 && n / step <= errors)
                cc = std::uint8_t((cc + 1) & 0x0F);  // one counter value skipped
            char *packet = datagram.data() + std::size_t(p) * TS;
            packet[0] = 0x47;
            packet[1] = 0x01;  // PID 0x100
            packet[2] = 0x00;
            packet[3] = char(0x10 | cc);  // payload only
            cc = std::uint8_t((cc + 1) & 0x0F);
        }
        out.push_back(std::move(datagram));
    }
    return out;
}

// gravelin-send's datagram: magic, 64-bit sequence number, 64-bit send time.
std::string numbered_datagram(std::uint64_t sequence, std::uint64_t send_ns, std::size_t size = 64)
{
    std::string d(size, '\0');
    std::memcpy(d.data(), "GRVS", 4);
    for (int i = 0; i < 8; ++i) {
        d[4 + std::size_t(i)] = char(sequence >> (56 - 8 * i));
        d[12 + std::size_t(i)] = char(send_ns >> (56 - 8 * i));
    }
    return d;
}

std::uint64_t resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    }
    return 0;
}

// The drops column of /proc/net/udp (the calling thread's namespace) for the
// socket bound to address:port; -1 when no such socket is listed.
qint64 proc_udp_drops(const std::string &address, int port)
{
    in_addr parsed{};
    ::inet_pton(AF_INET, address.c_str(), &parsed);
    const QString local = QStringLiteral("%1:%2")
                              .arg(parsed.s_addr, 8, 16, QLatin1Char('0'))
                              .arg(port, 4, 16, QLatin1Char('0'))
                              .toUpper();
    QFile file(QStringLiteral("/proc/thread-self/net/udp"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 13 && QString::fromLatin1(fields[1]) == local)
            return fields.last().toLongLong();
    }
    return -1;
}

} // namespace

class NetnsFlows : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;
    const NetnsPair &pair() const { return *pair_; }

private slots:
    void initTestCase()
    {
        GRAVELIN_REQUIRE_NETNS();
        pair_ = std::make_unique<NetnsPair>();
        QVERIFY2(pair_->ok(), qPrintable(pair_->error()));
        QVERIFY(pair_->enter_a());
    }
    void cleanupTestCase() { pair_.reset(); }

    // Two encoders on one host, to one group and port, from two source ports:
    // two flows, each clean. Keyed by the sender's address alone they were
    // one flow whose continuity counters and sequence numbers interleaved
    // into dozens of false errors.
    void two_encoders_on_one_host_are_two_flows()
    {
        REQUIRE_TOOLS({"ffmpeg"});
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        QVERIFY(running.join("239.1.2.3"));
        const auto ffmpeg = [&](int source_port, int frequency) {
            return QStringList{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                               QStringLiteral("testsrc=size=320x240:rate=25"), "-re", "-f", "lavfi", "-i",
                               QStringLiteral("sine=frequency=%1:sample_rate=48000").arg(frequency), "-t", "3",
                               "-c:v", "mpeg2video", "-b:v", "2M", "-c:a", "mp2", "-b:a", "128k", "-f", "rtp_mpegts",
                               QStringLiteral("rtp://239.1.2.3:%1?ttl=2&pkt_size=1328&localport=%2")
                                   .arg(port)
                                   .arg(source_port)};
        };
        int status_one = -1, status_two = -1;
        QString output_one, output_two;
        std::thread one([&] { status_one = pair().exec_in(pair().name_b(), ffmpeg(41000, 1000), &output_one); });
        std::thread two([&] { status_two = pair().exec_in(pair().name_b(), ffmpeg(41002, 440), &output_two); });
        one.join();
        two.join();
        QVERIFY2(status_one == 0, qPrintable(output_one));
        QVERIFY2(status_two == 0, qPrintable(output_two));
        QTest::qWait(300);
        QCoreApplication::processEvents();

        const auto flows = running.collector.from(QString::fromStdString(ADDRESS_B));
        QCOMPARE(flows.size(), std::size_t(2));
        std::set<std::uint16_t> ports;
        for (const FlowSnapshot &f : flows) {
            ports.insert(f.sender_port);
            qInfo("%s:%u: %llu datagrams, kind %d, CC errors %llu, lost %llu of %llu", qPrintable(f.sender_address),
                  unsigned(f.sender_port), qulonglong(f.datagrams), int(f.figures.kind),
                  qulonglong(f.figures.continuity_errors), qulonglong(f.figures.lost),
                  qulonglong(f.figures.expected));
            QVERIFY(f.datagrams > 100);
            QCOMPARE(f.figures.kind, engine::PayloadKind::RtpMpegTs);
            QCOMPARE(f.figures.continuity_errors, std::uint64_t(0));
            QCOMPARE(f.figures.lost, std::uint64_t(0));
            QCOMPARE(f.figures.expected, f.datagrams);
        }
        QCOMPARE(ports, (std::set<std::uint16_t>{41000, 41002}));
    }

    // A datagram longer than what the hex viewer keeps is analysed whole:
    // 65,424-byte datagrams of 348 MPEG-TS packets with three continuity
    // errors among them read as MPEG-TS with 3 errors (cut at 6,000 bytes
    // they read as "unknown", with no figures). View still gets the first
    // 6,000 bytes and the true length.
    void long_datagrams_are_analysed_whole()
    {
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        QVERIFY(running.join("239.1.2.3"));
        const std::vector<std::string> datagrams = transport_stream(10, 348, 3);
        QCOMPARE(datagrams.front().size(), std::size_t(65424));
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, datagrams, 2000, 41010),
                 datagrams.size());
        QVERIFY(running.collector.wait_until([&] { return running.collector.datagrams() >= datagrams.size(); }));
        const auto flows = running.collector.from(QString::fromStdString(ADDRESS_B));
        QCOMPARE(flows.size(), std::size_t(1));
        const FlowSnapshot &flow = flows.front();
        QCOMPARE(flow.bytes, std::uint64_t(10 * 65424));
        QCOMPARE(flow.figures.kind, engine::PayloadKind::MpegTs);
        QCOMPARE(flow.figures.ts_packets, std::uint64_t(3480));
        QCOMPARE(flow.figures.continuity_errors, std::uint64_t(3));
        const auto last = running.worker.last_datagram(flow.id);
        QVERIFY(last);
        QCOMPARE(last->length, std::uint64_t(65424));
        QCOMPARE(last->payload, QByteArray::fromStdString(datagrams.back().substr(0, 6000)));
    }

    // 30,000 forged source addresses, each sending two 6,000-byte datagrams,
    // then a real sender: it gets a row of its own and its analysis (before,
    // the first 10,000 forged sources held the rows for good and the real
    // sender was only summed into "other senders"). Every datagram counted
    // lands in some row. The resident size is printed while the forged rows
    // are held and after they went quiet and gave their memory back.
    void forged_flood_then_a_real_sender()
    {
        QString output;
        QCOMPARE(pair().exec_in(pair().name_a(), {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                                                  QStringLiteral("net.ipv4.conf.%1.rp_filter=0").arg(NetnsPair::VETH_A)},
                                &output),
                 0);
        // Room for 6,000-byte datagrams in one frame: raw sockets do not fragment.
        QVERIFY(pair().ip(pair().name_a(), {"link", "set", NetnsPair::VETH_A, "mtu", "9000"}));
        QVERIFY(pair().ip(pair().name_b(), {"link", "set", NetnsPair::VETH_B, "mtu", "9000"}));

        const std::uint64_t rss_start = resident_kib();
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        constexpr int SOURCES = 30000;
        const std::uint32_t first = *platform::parse_ipv4_text("10.200.0.1");
        // Each source twice in a row: the analyzer holds both, unrecognised.
        std::vector<std::uint32_t> paired;
        for (int i = 0; i < SOURCES; ++i) {
            paired.push_back(first + std::uint32_t(i));
            paired.push_back(first + std::uint32_t(i));
        }
        QElapsedTimer clock;
        clock.start();
        const std::size_t sent = send_forged_from(
            pair().name_b(), paired, ADDRESS_A, port, [](std::size_t) { return std::size_t(6000); }, 16);
        QCOMPARE(sent, paired.size());
        Collector &c = running.collector;
        QVERIFY(c.wait_until([&] { return c.datagrams() + c.dropped.value_or(0) >= sent; }, 20000));
        const std::uint64_t rss_flood = resident_kib();
        qInfo("forged flood: %zu datagrams in %lld ms, %llu counted, %llu dropped by the host", sent,
              qlonglong(clock.elapsed()), qulonglong(c.datagrams()), qulonglong(c.dropped.value_or(0)));
        // Every datagram sent was counted in some row or dropped by the host.
        QCOMPARE(c.datagrams() + c.dropped.value_or(0), std::uint64_t(sent));
        QCOMPARE(c.rows.size(), engine::FlowTable::MAX_FLOWS + 1);
        QVERIFY(c.rows.rbegin()->second.overflow);

        // Quiet long enough for the forged rows to give back what they hold.
        QTest::qWait(int(engine::FlowTable::RELEASE_AFTER_NS / 1'000'000) + 2500);
        // The release runs at a hand-over: one datagram of another sender.
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, ADDRESS_A, port, {"nudge"}, 0, 41020), 1u);
        QVERIFY(c.wait_until([&] { return !c.from(QString::fromStdString(ADDRESS_B)).empty(); }));
        QTest::qWait(200);
        const std::uint64_t rss_after = resident_kib();

        // The real sender: gravelin-send's numbering, 300 datagrams, none lost.
        std::vector<std::string> real;
        for (std::uint64_t n = 0; n < 300; ++n)
            real.push_back(numbered_datagram(n, 1'000'000'000 + n * 1'000'000, 1000));
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, ADDRESS_A, port, real, 1000, 41030), real.size());
        QVERIFY(c.wait_until([&] {
            for (const FlowSnapshot &f : c.from(QString::fromStdString(ADDRESS_B)))
                if (f.sender_port == 41030 && f.datagrams == real.size())
                    return true;
            return false;
        }));
        FlowSnapshot row;
        for (const FlowSnapshot &f : c.from(QString::fromStdString(ADDRESS_B)))
            if (f.sender_port == 41030)
                row = f;
        QVERIFY(!row.overflow);
        QCOMPARE(row.figures.kind, engine::PayloadKind::Gravelin);
        QCOMPARE(row.figures.expected, std::uint64_t(300));
        QCOMPARE(row.figures.lost, std::uint64_t(0));
        QCOMPARE(c.rows.size(), engine::FlowTable::MAX_FLOWS + 1);
        qInfo("resident size: %llu KiB at the start, %llu KiB with 10,000 forged rows, %llu KiB after they went "
              "quiet",
              qulonglong(rss_start), qulonglong(rss_flood), qulonglong(rss_after));
        // The 10,000 quiet rows keep 256 of their 6,000 bytes each. The
        // allocator can hand back only the whole pages inside the freed
        // buffers (measured: 23 of the 55 MiB freed).
        QVERIFY2(rss_flood - rss_after > 16 * 1024, "quiet forged rows gave too little back");
    }

    // The host's own drops, against the kernel's own count for the socket
    // (/proc/net/udp) and the sender's: a burst larger than the receive
    // buffer while nothing reads, then everything read. Received plus dropped
    // is what was sent, and the socket's figure is the kernel's.
    void host_drops_are_counted()
    {
        platform::SocketError error;
        const auto address = platform::parse_ipv4_text(ADDRESS_A);
        auto socket = platform::UdpSocket::open(*address, 0, error);
        QVERIFY2(socket, error.text.c_str());
        const int port = socket->local_port();
        QVERIFY(!socket->join(*platform::parse_ipv4_text("239.1.2.3"), *address));
        QCOMPARE(socket->dropped_datagrams(), std::optional<std::uint64_t>(0));

        // A few thousand datagrams of 1,000 bytes fill the receive buffer.
        // Paced, so that none is lost on the way (the veth's backlog) rather
        // than at the socket.
        constexpr int BURST = 20000;
        std::vector<std::string> burst(BURST, std::string(1000, 'd'));
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, burst, 20),
                 std::size_t(BURST));
        QTest::qWait(200);
        const qint64 kernel = proc_udp_drops("239.1.2.3", port);
        QVERIFY(kernel > 0);

        platform::ReceiveBatch batch;
        std::uint64_t received = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000) {
            socket->wait_readable(100);
            QVERIFY(!socket->receive_batch(batch));
            received += batch.size();
            if (batch.size() == 0 && received > 0)
                break;
        }
        const std::optional<std::uint64_t> dropped = socket->dropped_datagrams();
        qInfo("burst of %d: %llu received, %llu dropped (kernel: %lld)", BURST, qulonglong(received),
              qulonglong(dropped.value_or(0)), kernel);
        QVERIFY(dropped);
        QCOMPARE(received + *dropped, std::uint64_t(BURST));
        QCOMPARE(qint64(*dropped), kernel);
    }

    // The worker hands the drop count over with its snapshots.
    void snapshots_carry_the_drop_count()
    {
        RunningWorker running;
        const int port = running.start();
        QVERIFY(port > 0);
        QVERIFY(running.join("239.1.2.3"));
        QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, {"one", "two"}), 2u);
        QVERIFY(running.collector.wait_until([&] { return running.collector.datagrams() >= 2; }));
        QCOMPARE(running.collector.dropped, std::optional<std::uint64_t>(0));

        // A burst: whatever the worker did not read in time the kernel
        // dropped, and the snapshots say how many, as the kernel counts them.
        constexpr int BURST = 20000;
        std::uint64_t kernel = 0;
        {
            std::vector<std::string> burst(BURST, std::string(1000, 'e'));
            QCOMPARE(send_udp_from(pair(), pair().name_b(), ADDRESS_B, "239.1.2.3", port, burst, 20),
                     std::size_t(BURST));
        }
        QVERIFY(running.collector.wait_until([&] { return running.collector.datagrams() >= 2 + BURST ||
                                                          (running.collector.dropped.value_or(0) > 0 &&
                                                           running.collector.datagrams() +
                                                                   *running.collector.dropped >= 2 + BURST); }));
        kernel = std::uint64_t(std::max<qint64>(0, proc_udp_drops("239.1.2.3", port)));
        qInfo("worker: %llu counted, %llu dropped (kernel: %llu)", qulonglong(running.collector.datagrams()),
              qulonglong(running.collector.dropped.value_or(0)), qulonglong(kernel));
        QCOMPARE(running.collector.datagrams() + running.collector.dropped.value_or(0), std::uint64_t(2 + BURST));
        QCOMPARE(running.collector.dropped.value_or(0), kernel);
    }
};

QTEST_GUILESS_MAIN(NetnsFlows)
#include "netns_flows.moc"
