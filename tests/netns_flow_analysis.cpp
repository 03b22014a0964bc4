// The integrity analysis against traffic no one here wrote, checked against a
// count no one here made: ffmpeg sends real RTP, RTP/MPEG-TS and MPEG-TS
// streams (and gravelin-send its own datagrams) from namespace a; a plain UDP
// socket in namespace b receives them and feeds the analysis, while an
// nftables rule in b drops datagrams at random and counts what it drops.
//
// The rule is put in only after the first datagrams have arrived and taken
// out before the last ones: a receiver cannot know of datagrams lost before
// the first one it sees or after the last, so only then must Lost equal the
// rule's counter exactly.
//
// For MPEG-TS the exact figure depends on which datagrams were dropped and
// what they held. A second socket in namespace a receives the sender's
// multicast loop copy of every datagram; matching what b received against it
// tells which datagrams the rule dropped, and a plain count over those gives
// the continuity errors ISO/IEC 13818-1 lets a receiver see.

#include "netns_fixture.h"

#include "engine/flow_analysis_text.h"
#include "engine/flow_analyzer.h"
#include "workers/multicast_group_control.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using engine::FlowAnalyzer;
using engine::PayloadKind;

Q_DECLARE_METATYPE(engine::PayloadKind)

namespace {

constexpr std::size_t STORED_BYTES = 6000;  // what the receive engine keeps of a datagram
constexpr int DROP_PERCENT = 10;
constexpr int DATAGRAMS_BEFORE_RULE = 20;
constexpr int RULE_ACTIVE_MS = 1500;

std::int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::int64_t arrival_ns;
};

// A plain UDP socket joined to a group inside one namespace, on a thread of
// its own, feeding every datagram to an analyzer as it arrives. Bounded: it
// stops when told to, or after a minute at the latest.
class GroupReceiver {
public:
    ~GroupReceiver() { stop(); }

    QString start(const NetnsPair &pair, bool in_a, const char *group, int port, const char *interface_address)
    {
        std::atomic<int> state{0};  // 1 ready, -1 failed
        thread_ = std::thread([&, in_a, group, port, interface_address] {
            const bool entered = in_a ? pair.enter_a() : pair.enter_b();
            const int fd = entered ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
            if (fd < 0) {
                error_ = QStringLiteral("cannot make the socket in its namespace");
                state = -1;
                return;
            }
            const auto close_fd = qScopeGuard([fd] { ::close(fd); });
            const int one = 1, buffer = 8 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
            // The kernel reports datagrams it dropped for want of buffer room:
            // loss at this host that no firewall counter sees.
            ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
            const timeval timeout{0, 50'000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(std::uint16_t(port));
            ::inet_pton(AF_INET, group, &local.sin_addr);
            ip_mreq join{};
            join.imr_multiaddr = local.sin_addr;
            ::inet_pton(AF_INET, interface_address, &join.imr_interface);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
                ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
                error_ = QStringLiteral("bind or join failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
                state = -1;
                return;
            }
            state = 1;
            std::vector<std::uint8_t> buffer_bytes(65536);
            const std::int64_t give_up = steady_ns() + 60'000'000'000LL;
            while (!stop_ && steady_ns() < give_up) {
                iovec io{buffer_bytes.data(), buffer_bytes.size()};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
                msghdr message{};
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(fd, &message, 0);
                if (n < 0)
                    continue;
                for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                        std::memcpy(&overflows_, CMSG_DATA(c), sizeof overflows_);
                }
                const std::int64_t now = steady_ns();
                const std::size_t stored = std::min<std::size_t>(std::size_t(n), STORED_BYTES);
                std::lock_guard lock(mutex_);
                analyzer_.add(buffer_bytes.data(), stored, now);
                datagrams_.push_back(Datagram{{buffer_bytes.begin(), buffer_bytes.begin() + long(n)}, now});
            }
        });
        while (state == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return state == 1 ? QString() : error_;
    }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return datagrams_.size();
    }
    // After stop(): no more locking needed.
    const std::vector<Datagram> &datagrams() const { return datagrams_; }
    const engine::FlowFigures &figures() const { return analyzer_.figures(); }
    // Datagrams the kernel dropped because this socket's buffer was full.
    std::uint32_t overflows() const { return overflows_; }

private:
    std::thread thread_;
    std::atomic_bool stop_{false};
    mutable std::mutex mutex_;
    FlowAnalyzer analyzer_;
    std::vector<Datagram> datagrams_;
    std::uint32_t overflows_ = 0;
    QString error_;
};

// Gravelin's own receive engine beside the plain socket: the socket worker
// opened in namespace b and joined there, its receive loop on a pool of its
// own, the latest snapshot of each flow kept as it is emitted.
class EngineReceiver {
public:
    ~EngineReceiver()
    {
        worker_.shutdown_now = true;
        pool_.waitForDone(5000);
    }

    QString start(const NetnsPair &pair, const char *group, int port)
    {
        worker_.setAutoDelete(false);
        QObject::connect(
            worker_.signals_carrier(), &MulticastGroupSignals::traffic, worker_.signals_carrier(),
            [this](const TrafficSnapshot &snapshot) {
                std::lock_guard lock(mutex_);
                for (const FlowSnapshot &flow : snapshot.flows)
                    flows_[flow.id] = flow;
            },
            Qt::DirectConnection);
        pool_.start(&worker_);
        // The sockets belong to the namespace of the thread that opens them.
        QString error;
        std::thread([&] {
            if (!pair.enter_b()) {
                error = QStringLiteral("cannot enter namespace b");
                return;
            }
            worker_.start(QString::fromLatin1(NetnsPair::ADDRESS_B), port);
            if (!worker_.is_open()) {
                error = QStringLiteral("the worker did not open its socket");
                return;
            }
            worker_.join(QString::fromLatin1(group));
        }).join();
        return error;
    }

    // The flow from `sender` to `group`, as last handed over.
    std::optional<FlowSnapshot> flow(const char *sender, const char *group) const
    {
        std::lock_guard lock(mutex_);
        for (const auto &[id, flow] : flows_) {
            if (flow.sender_address == QLatin1String(sender) && flow.destination == QLatin1String(group))
                return flow;
        }
        return std::nullopt;
    }

private:
    MulticastGroupControl worker_;
    QThreadPool pool_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, FlowSnapshot> flows_;
};

// An nftables table in one namespace: a named counter that outlives the
// rule, and a chain on one hook that the random drop rule goes into and is
// flushed from. The counter is the exact number of datagrams dropped.
class DropRule {
public:
    // family "ip" with hook "input", or "netdev" with hook "egress device ...".
    DropRule(const NetnsPair &pair, const QString &ns, const char *family, const QString &hook)
        : pair_(pair), ns_(ns), family_(QLatin1String(family)), hook_(hook)
    {
    }

    QString prepare()
    {
        return run(QStringLiteral("table %1 gravelin_test {\n"
                                  "  counter dropped { }\n"
                                  "  chain filter { type filter hook %2 priority 0; policy accept; }\n"
                                  "}\n")
                       .arg(family_, hook_));
    }

    // Waits until `receiver` has the first datagrams, drops DROP_PERCENT of
    // the group's datagrams for RULE_ACTIVE_MS, and takes the rule out again.
    template <typename Receiver>
    QString drop_for_a_while(const Receiver &receiver, const char *group, int port)
    {
        const std::int64_t deadline = steady_ns() + 15'000'000'000LL;
        while (receiver.count() < std::size_t(DATAGRAMS_BEFORE_RULE) && steady_ns() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (receiver.count() < std::size_t(DATAGRAMS_BEFORE_RULE))
            return QStringLiteral("the stream did not begin");
        QString error = run(QStringLiteral("add rule %1 gravelin_test filter ip daddr %2 udp dport %3 "
                                           "numgen random mod 100 < %4 counter name \"dropped\" drop\n")
                                .arg(family_)
                                .arg(QLatin1String(group))
                                .arg(port)
                                .arg(DROP_PERCENT));
        if (!error.isEmpty())
            return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(RULE_ACTIVE_MS));
        error = run(QStringLiteral("flush chain %1 gravelin_test filter\n").arg(family_));
        off_ns_ = steady_ns();
        return error;
    }

    // When the rule went out (steady clock); 0 when it never went in.
    std::int64_t off_ns() const { return off_ns_; }

    qint64 dropped() const
    {
        QString out;
        if (pair_.exec_in(ns_, {"nft", "list", "counter", family_, "gravelin_test", "dropped"}, &out) != 0)
            return -1;
        static const QRegularExpression packets(QStringLiteral("packets (\\d+)"));
        const QRegularExpressionMatch match = packets.match(out);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

private:
    QString run(const QString &script) const
    {
        QTemporaryFile file;
        if (!file.open())
            return QStringLiteral("cannot write the nftables script");
        file.write(script.toUtf8());
        file.flush();
        QString out;
        if (pair_.exec_in(ns_, {"nft", "-f", file.fileName()}, &out) != 0)
            return QStringLiteral("nft failed: %1").arg(out);
        return {};
    }

    const NetnsPair &pair_;
    QString ns_, family_, hook_;
    std::int64_t off_ns_ = 0;
};

// Where the MPEG-TS packets of a datagram start: after the RTP header for
// the RTP kinds (ffmpeg writes neither CSRCs nor extensions, checked here).
std::size_t ts_offset(const Datagram &d, bool in_rtp)
{
    if (!in_rtp)
        return 0;
    return d.bytes.size() >= 12 && (d.bytes[0] & 0x1F) == 0 ? 12 : d.bytes.size();
}

// The continuity errors a receiver must see when `received[i]` says which of
// the sender's datagrams arrived: per PID, every run of lost packets with
// payload between two received ones, unless the run is a multiple of 16 (the
// counter comes round) or the packet after it carries a discontinuity
// indicator. Runs before a PID's first received packet cannot be seen.
std::uint64_t continuity_errors_expected(const std::vector<Datagram> &sent, const std::vector<bool> &received,
                                         bool in_rtp, std::uint64_t *dropped_with_packets)
{
    struct Pid {
        bool seen = false;
        int lost_run = 0;
    };
    std::map<int, Pid> pids;
    std::uint64_t errors = 0;
    *dropped_with_packets = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Datagram &d = sent[i];
        bool carried = false;
        for (std::size_t at = ts_offset(d, in_rtp); at + 188 <= d.bytes.size(); at += 188) {
            const std::uint8_t *p = d.bytes.data() + at;
            const int pid = (p[1] & 0x1F) << 8 | p[2];
            const int control = (p[3] >> 4) & 3;
            if (p[0] != 0x47 || pid == 0x1FFF || (p[1] & 0x80) || !(control & 1))
                continue;
            carried = true;
            Pid &state = pids[pid];
            if (!received[i]) {
                if (state.seen)
                    ++state.lost_run;
                continue;
            }
            const bool discontinuity = (control & 2) && p[4] > 0 && (p[5] & 0x80);
            if (state.seen && state.lost_run % 16 != 0 && !discontinuity)
                ++errors;
            state.seen = true;
            state.lost_run = 0;
        }
        if (carried && !received[i])
            ++*dropped_with_packets;
    }
    return errors;
}

// Five seconds of MPEG-2 video at a constant 6 Mbit/s, about 600 datagrams a
// second, in ffmpeg's output format `format` ("rtp", "rtp_mpegts", "mpegts").
// With audio (the transport streams only: RTP carries one stream), datagrams
// hold packets of more than one PID.
QStringList ffmpeg_command(const QString &format, const char *group, int port, bool with_audio)
{
    const QString url = format == QLatin1String("mpegts")
                            ? QStringLiteral("udp://%1:%2?ttl=2&pkt_size=1316").arg(QLatin1String(group)).arg(port)
                            : QStringLiteral("rtp://%1:%2?ttl=2&pkt_size=1316").arg(QLatin1String(group)).arg(port);
    QStringList command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                           "testsrc=size=640x480:rate=25"};
    if (with_audio)
        command << QStringList{"-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"};
    command << QStringList{"-t", "5", "-c:v", "mpeg2video", "-b:v", "6M", "-minrate", "6M", "-maxrate", "6M",
                           "-bufsize", "1M", "-g", "12"};
    if (with_audio)
        command << QStringList{"-c:a", "mp2", "-b:a", "192k"};
    command << QStringList{"-f", format, url};
    return command;
}

// One captured datagram: its UDP payload and the capture's time stamp.
struct Captured {
    std::vector<std::uint8_t> payload;
    std::int64_t time_ns;
};

// The UDP payloads of a classic pcap file of Ethernet frames carrying IPv4.
std::vector<Captured> read_pcap(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(path);
        return {};
    }
    const QByteArray all = file.readAll();
    const auto *b = reinterpret_cast<const std::uint8_t *>(all.constData());
    const auto le32 = [b](qsizetype at) {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
               std::uint32_t(b[at + 3]) << 24;
    };
    if (all.size() < 24 || le32(0) != 0xA1B2C3D4 || le32(20) != 1) {
        *error = QStringLiteral("not a little-endian microsecond pcap of Ethernet frames");
        return {};
    }
    std::vector<Captured> out;
    for (qsizetype at = 24; at + 16 <= all.size();) {
        const std::int64_t time_ns = std::int64_t(le32(at)) * 1'000'000'000 + std::int64_t(le32(at + 4)) * 1000;
        const qsizetype length = le32(at + 8);
        const qsizetype frame = at + 16;
        at = frame + length;
        if (at > all.size() || length < 14 + 20 + 8 || b[frame + 12] != 0x08 || b[frame + 13] != 0x00)
            continue;
        const qsizetype ip = frame + 14;
        const qsizetype udp = ip + (b[ip] & 0x0F) * 4;
        if (b[ip + 9] != 17 || udp + 8 > at)
            continue;
        out.push_back(Captured{{b + udp + 8, b + at}, time_ns});
    }
    return out;
}

struct TsharkStream {
    qint64 packets = -1, lost = -1;
    double mean_jitter_ms = -1, max_jitter_ms = -1;
};

// The one stream of "tshark -q -z rtp,streams": the columns after SSRC and
// payload name are Pkts, Lost "(share)", three deltas and three jitters.
TsharkStream tshark_rtp_stream(const QString &output)
{
    static const QRegularExpression line(QStringLiteral(
        R"(0x[0-9A-Fa-f]+\s+.+?\s+(\d+)\s+(-?\d+) \([-\d.]+%\)\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+([\d.]+)\s+([\d.]+))"));
    TsharkStream stream;
    const QRegularExpressionMatch match = line.match(output);
    if (match.hasMatch()) {
        stream.packets = match.captured(1).toLongLong();
        stream.lost = match.captured(2).toLongLong();
        stream.mean_jitter_ms = match.captured(3).toDouble();
        stream.max_jitter_ms = match.captured(4).toDouble();
    }
    return stream;
}

} // namespace

class NetnsFlowAnalysis : public QObject {
    Q_OBJECT

private slots:
    void counts_match_the_kernel_data();
    void counts_match_the_kernel();
    void rtp_agrees_with_tshark();
    void sender_faults_are_counted_exactly();
};

void NetnsFlowAnalysis::counts_match_the_kernel_data()
{
    QTest::addColumn<QString>("sender");  // "gravelin-send" or an ffmpeg output format
    QTest::addColumn<PayloadKind>("kind");
    QTest::addColumn<bool>("lossy");
    const QList<QPair<QString, PayloadKind>> senders = {
        {"gravelin-send", PayloadKind::Gravelin},
        {"rtp", PayloadKind::Rtp},
        {"rtp_mpegts", PayloadKind::RtpMpegTs},
        {"mpegts", PayloadKind::MpegTs},
    };
    for (const auto &[sender, kind] : senders) {
        QTest::addRow("%s, clean", qPrintable(sender)) << sender << kind << false;
        QTest::addRow("%s, %d %% dropped", qPrintable(sender), DROP_PERCENT) << sender << kind << true;
    }
}

void NetnsFlowAnalysis::counts_match_the_kernel()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft", "ffmpeg"});
    QFETCH(QString, sender);
    QFETCH(PayloadKind, kind);
    QFETCH(bool, lossy);
    const bool own = sender == QLatin1String("gravelin-send");
    const bool transport_stream = kind == PayloadKind::MpegTs || kind == PayloadKind::RtpMpegTs;

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.77.1.1";
    const int port = 5004;

    DropRule rule(pair, pair.name_b(), "ip", QStringLiteral("input"));
    QString error = rule.prepare();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    GroupReceiver receiver, reference;
    error = receiver.start(pair, false, group, port, NetnsPair::ADDRESS_B);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    EngineReceiver engine_receiver;
    error = engine_receiver.start(pair, group, port);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The sending host's own copy of every datagram, through the multicast loop.
    if (transport_stream) {
        error = reference.start(pair, true, group, port, NetnsPair::ADDRESS_A);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    QStringList command;
    if (own) {
        const QString binary = qEnvironmentVariable("GRAVELIN_SEND_BINARY");
        QVERIFY2(QFileInfo::exists(binary), "GRAVELIN_SEND_BINARY does not name the built gravelin-send");
        command = {binary, "-q", "-i", NetnsPair::ADDRESS_A, "-p", QString::number(port), "-n", "5000", "-r", "1000",
                   "-s", "200", QString::fromLatin1(group)};
    } else {
        command = ffmpeg_command(sender, group, port, transport_stream);
    }
    int sender_status = -1;
    QString sender_output;
    std::thread sending([&] { sender_status = pair.exec_in(pair.name_a(), command, &sender_output); });
    const auto join_sender = qScopeGuard([&] {
        if (sending.joinable())
            sending.join();
    });

    // The rule goes in once the stream has begun, and out before it ends.
    if (lossy) {
        error = rule.drop_for_a_while(receiver, group, port);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    sending.join();
    QVERIFY2(sender_status == 0, qPrintable(QStringLiteral("sender failed: %1").arg(sender_output)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.stop();
    reference.stop();

    // The engine counted the same datagrams as the plain socket, with the same
    // figures: both sockets sit behind the same drop rule.
    const std::optional<FlowSnapshot> counted = engine_receiver.flow(NetnsPair::ADDRESS_A, group);
    QVERIFY2(counted, "the engine saw no flow from the sender");
    QCOMPARE(counted->datagrams, std::uint64_t(receiver.datagrams().size()));
    QCOMPARE(counted->figures.kind, receiver.figures().kind);
    QCOMPARE(counted->figures.lost, receiver.figures().lost);
    QCOMPARE(counted->figures.expected, receiver.figures().expected);
    QCOMPARE(counted->figures.continuity_errors, receiver.figures().continuity_errors);

    const qint64 dropped = rule.dropped();
    QVERIFY2(dropped >= 0, "cannot read the nftables counter");
    const engine::FlowFigures &f = receiver.figures();
    const std::vector<Datagram> &got = receiver.datagrams();
    qInfo("%s: received %zu, nftables dropped %lld; %s", qPrintable(sender), got.size(), dropped,
          engine::figures_summary(f).c_str());

    QCOMPARE(receiver.overflows(), 0u);
    QCOMPARE(reference.overflows(), 0u);
    QCOMPARE(f.kind, kind);
    QCOMPARE(f.restarts, 0u);
    if (lossy) {
        QVERIFY2(dropped > 0, "the rule dropped nothing");
        // The premise of an exact count: the last datagrams came after the rule went.
        QVERIFY2(!got.empty() && got.back().arrival_ns > rule.off_ns(), "the stream ended while the rule was in");
    } else {
        QCOMPARE(dropped, qint64(0));
    }
    if (f.has_sequence) {
        QCOMPARE(qint64(f.lost), dropped);
        QCOMPARE(f.duplicates, std::uint64_t(0));
        QCOMPARE(f.out_of_order, std::uint64_t(0));  // one veth link keeps the order
        QCOMPARE(f.expected, std::uint64_t(got.size()) + f.lost);
    }

    if (transport_stream) {
        // Which of the sender's datagrams b received, matched in order.
        const std::vector<Datagram> &sent = reference.datagrams();
        std::vector<bool> arrived(sent.size(), false);
        std::size_t next = 0;
        for (std::size_t i = 0; i < sent.size() && next < got.size(); ++i) {
            if (sent[i].bytes == got[next].bytes) {
                arrived[i] = true;
                ++next;
            }
        }
        QCOMPARE(next, got.size());  // everything b received was sent, in that order
        QCOMPARE(qint64(sent.size() - got.size()), dropped);

        FlowAnalyzer clean;
        for (const Datagram &d : sent)
            clean.add(d.bytes.data(), std::min(d.bytes.size(), STORED_BYTES), d.arrival_ns);
        QCOMPARE(clean.figures().kind, kind);
        QCOMPARE(clean.figures().continuity_errors, std::uint64_t(0));  // the source itself is whole

        std::uint64_t dropped_with_packets = 0;
        const std::uint64_t expected_errors =
            continuity_errors_expected(sent, arrived, kind == PayloadKind::RtpMpegTs, &dropped_with_packets);
        qInfo("%s: %llu dropped datagrams carried PID packets; continuity errors %llu, expected %llu",
              qPrintable(sender), static_cast<unsigned long long>(dropped_with_packets),
              static_cast<unsigned long long>(f.continuity_errors),
              static_cast<unsigned long long>(expected_errors));
        QCOMPARE(f.continuity_errors, expected_errors);
        if (lossy)
            QVERIFY(f.continuity_errors > 0);
    }
}

// A second opinion from Wireshark's RTP analysis. The drop rule sits on the
// sending host's adapter this time (its egress hook, after the sender's
// socket, which therefore sees no error), so that a capture on the receiving
// adapter sees the same loss as the socket: a capture sees datagrams before
// the receiving host's own firewall would drop them. The capture's time
// stamps, fed to the analysis, must give tshark's jitter figures.
void NetnsFlowAnalysis::rtp_agrees_with_tshark()
{
    GRAVELIN_REQUIRE_NETNS();
    REQUIRE_TOOLS({"nft", "ffmpeg", "tshark"});

    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.77.1.2";
    const int port = 5004;
    DropRule rule(pair, pair.name_a(), "netdev", QStringLiteral("egress device \"%1\"").arg(NetnsPair::VETH_A));
    QString error = rule.prepare();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    GroupReceiver receiver;
    error = receiver.start(pair, false, group, port, NetnsPair::ADDRESS_B);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString capture_path = directory.filePath(QStringLiteral("rtp.pcap"));
    QProcess capture;
    capture.start(QStringLiteral("ip"), {"netns", "exec", pair.name_b(), "tshark", "-q", "-i", NetnsPair::VETH_B, "-f",
                                          QStringLiteral("udp dst port %1").arg(port), "-F", "pcap", "-a",
                                          "duration:30", "-w", capture_path});
    const auto stop_capture = qScopeGuard([&] {
        capture.terminate();  // tshark closes the file on SIGTERM
        if (!capture.waitForFinished(10000)) {
            capture.kill();
            capture.waitForFinished(2000);
        }
    });
    QByteArray capture_messages;
    QDeadlineTimer ready(15000);
    while (!capture_messages.contains("Capturing on") && !ready.hasExpired() &&
           capture.state() != QProcess::NotRunning) {
        capture.waitForReadyRead(200);
        capture_messages += capture.readAllStandardError();
    }
    QVERIFY2(capture_messages.contains("Capturing on"), capture_messages.constData());

    int sender_status = -1;
    QString sender_output;
    std::thread sending([&] {
        sender_status = pair.exec_in(pair.name_a(), ffmpeg_command("rtp", group, port, false), &sender_output);
    });
    const auto join_sender = qScopeGuard([&] {
        if (sending.joinable())
            sending.join();
    });
    error = rule.drop_for_a_while(receiver, group, port);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    sending.join();
    QVERIFY2(sender_status == 0, qPrintable(QStringLiteral("sender failed: %1").arg(sender_output)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.stop();
    capture.terminate();
    QVERIFY(capture.waitForFinished(10000));

    const qint64 dropped = rule.dropped();
    QVERIFY2(dropped > 0, "the rule dropped nothing");
    const engine::FlowFigures &live = receiver.figures();
    QCOMPARE(receiver.overflows(), 0u);
    QCOMPARE(live.kind, PayloadKind::Rtp);
    QCOMPARE(qint64(live.lost), dropped);

    QProcess analysis;
    analysis.start(QStringLiteral("tshark"), {"-r", capture_path, "-d", QStringLiteral("udp.port==%1,rtp").arg(port),
                                              "-q", "-z", "rtp,streams"});
    QVERIFY(analysis.waitForFinished(60000));
    const QString report = QString::fromUtf8(analysis.readAllStandardOutput());
    const TsharkStream tshark = tshark_rtp_stream(report);
    QVERIFY2(tshark.packets >= 0, qPrintable(report));

    const std::vector<Captured> captured = read_pcap(capture_path, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    FlowAnalyzer offline;
    double jitter_sum = 0, jitter_max = 0;
    for (const Captured &c : captured) {
        offline.add(c.payload.data(), std::min(c.payload.size(), STORED_BYTES), c.time_ns);
        jitter_sum += offline.figures().jitter_ms;
        jitter_max = std::max(jitter_max, offline.figures().jitter_ms);
    }
    const double jitter_mean = captured.empty() ? 0 : jitter_sum / double(captured.size());
    qInfo("nftables dropped %lld. Gravelin: received %zu, %s. tshark: %lld packets, %lld lost, jitter mean %.3f ms, "
          "max %.3f ms. Gravelin on the capture's times: jitter mean %.4f ms, max %.4f ms",
          dropped, receiver.datagrams().size(), engine::figures_summary(live).c_str(), tshark.packets, tshark.lost,
          tshark.mean_jitter_ms, tshark.max_jitter_ms, jitter_mean, jitter_max);

    QCOMPARE(tshark.packets, qint64(receiver.datagrams().size()));
    QCOMPARE(qint64(captured.size()), tshark.packets);
    QCOMPARE(tshark.lost, dropped);
    QCOMPARE(qint64(offline.figures().lost), dropped);
    // tshark prints three decimals. Its mean is not the plain mean over
    // packets (it runs a few per cent higher), so only its maximum is held
    // against ours; the mean is printed above for the record.
    QVERIFY2(std::fabs(jitter_max - tshark.max_jitter_ms) <= 0.0011, "maximum jitter differs from tshark's");
    QVERIFY(tshark.max_jitter_ms > 0);
}

// gravelin-send's faults on purpose, chosen by a seed, against its own exact
// report of them: the plain socket's analysis and the receive engine's.
void NetnsFlowAnalysis::sender_faults_are_counted_exactly()
{
    GRAVELIN_REQUIRE_NETNS();
    const QString binary = qEnvironmentVariable("GRAVELIN_SEND_BINARY");
    QVERIFY2(QFileInfo::exists(binary), "GRAVELIN_SEND_BINARY does not name the built gravelin-send");
    NetnsPair pair;
    QVERIFY2(pair.ok(), qPrintable(pair.error()));
    const char *group = "239.77.1.3";
    const int port = 5006;
    GroupReceiver receiver;
    QString error = receiver.start(pair, false, group, port, NetnsPair::ADDRESS_B);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    EngineReceiver engine_receiver;
    error = engine_receiver.start(pair, group, port);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QString output;
    const int status = pair.exec_in(pair.name_a(),
                                    {binary, "-q", "-i", NetnsPair::ADDRESS_A, "-p", QString::number(port), "-n", "3000",
                                     "-r", "2000", "-s", "200", "--skip", "2%", "--repeat", "1%", "--swap", "1%",
                                     "--seed", "11", QString::fromLatin1(group)},
                                    &output);
    QVERIFY2(status == 0, qPrintable(output));
    static const QRegularExpression faults(
        QStringLiteral("on purpose: (\\d+) skipped, (\\d+) repeated, (\\d+) swapped pairs?"));
    const QRegularExpressionMatch match = faults.match(output);
    QVERIFY2(match.hasMatch(), qPrintable(output));
    const std::uint64_t skipped = match.captured(1).toULongLong(), repeated = match.captured(2).toULongLong(),
                        swapped = match.captured(3).toULongLong();
    QVERIFY(skipped > 0 && repeated > 0 && swapped > 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.stop();

    const std::optional<FlowSnapshot> counted = engine_receiver.flow(NetnsPair::ADDRESS_A, group);
    QVERIFY2(counted, "the engine saw no flow from the sender");
    for (const engine::FlowFigures &f : {receiver.figures(), counted->figures}) {
        QCOMPARE(f.kind, PayloadKind::Gravelin);
        QCOMPARE(f.lost, skipped);
        QCOMPARE(f.duplicates, repeated);
        QCOMPARE(f.out_of_order, swapped);
        QCOMPARE(f.restarts, 0u);
    }
}

QTEST_GUILESS_MAIN(NetnsFlowAnalysis)
#include "netns_flow_analysis.moc"
