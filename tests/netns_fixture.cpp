/*
 * Builds a small private network by running the `ip` command, then sends traffic from inside it or
 * breaks its receiving side on purpose. The constructor creates the namespaces, the veth pair, the
 * addresses and the multicast routes in that order, stops at the first failure and keeps its
 * message for ok() and error(). Work inside a namespace goes one of two ways: programs run through
 * `ip -n` or `ip netns exec`, and socket code runs on a thread that has called setns. Sockets stay
 * in the namespace where they were opened, so a thread must enter it before opening them.
 */
#include "netns_fixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <QStandardPaths>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs `body` on a thread of its own inside namespace `ns`, so the caller's
// namespace is untouched; does nothing when the namespace cannot be entered.
void in_namespace(const QString &ns, const std::function<void()> &body)
{
    // setns changes the calling thread alone, so the change ends with this thread. The lambda may
    // capture by reference because the join below outlasts it.
    std::thread inside([&] {
        const QByteArray path = QByteArrayLiteral("/var/run/netns/") + ns.toUtf8();
        const int nsfd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        const bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
        ::close(nsfd);
        if (entered)
            body();
    });
    inside.join();
}

// Returns the program's exit code, or -1 when it did not start within 5 s, ran past 20 s or
// crashed. stderr is merged into `output`, so error messages built from it hold the program's own
// complaint. `output` may be null, and it stays untouched when the program did not start or was
// killed for running too long.
int run_command(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return -1;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Unlike in_namespace, this leaves the calling thread in the namespace for good. Closing the
// descriptor does not undo the move.
bool enter_namespace(const QString &name)
{
    const QByteArray path = QByteArrayLiteral("/var/run/netns/") + name.toUtf8();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// `reason` must not be null; it is written only when the answer is false.
bool NetnsPair::available(QString *reason)
{
    if (::geteuid() != 0) {
        *reason = QStringLiteral("network namespaces need root");
        return false;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
        *reason = QStringLiteral("the ip command (iproute2) is missing");
        return false;
    }
    return true;
}

// A test that crashed never ran its destructor; its namespaces carry its pid.
static void remove_stale_namespaces()
{
    QString out;
    if (run_command(QStringLiteral("ip"), {"netns", "list"}, &out) != 0)
        return;
    // For the line "gvl412a (id: 3)" this captures pid 412, and the cut at the first space below
    // leaves "gvl412a" as the name to delete.
    static const QRegularExpression name(QStringLiteral("^gvl(\\d+)[abc]\\b"));
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = name.match(line);
        if (!match.hasMatch())
            continue;
        const qint64 pid = match.captured(1).toLongLong();
        // Signal 0 delivers nothing and just tests whether the process exists. EPERM means it
        // exists under another user. Namespaces of tests still running are therefore left alone.
        if (::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            continue;
        QString ignored;
        run_command(QStringLiteral("ip"), {"netns", "del", line.section(QLatin1Char(' '), 0, 0)}, &ignored);
    }
}

NetnsPair::NetnsPair()
{
    const QString tag = QString::number(QCoreApplication::applicationPid());
    // The pid keeps test processes that run side by side apart: pid 412 gives gvl412a and gvl412b.
    // Two pairs alive in one process would have the same names, so a process may hold one at a
    // time.
    a_ = QStringLiteral("gvl%1a").arg(tag);
    b_ = QStringLiteral("gvl%1b").arg(tag);
    QString why;
    if (!available(&why)) {
        error_ = why;
        return;
    }
    remove_stale_namespaces();
    // Both namespaces must exist before the link, whose ends are created directly inside them. The
    // fixed names gva0 and gvb0 thus cannot clash with the host's adapters or another test's pair.
    const QList<QStringList> steps = {
        {"netns", "add", a_},
        {"netns", "add", b_},
        {"link", "add", VETH_A, "netns", a_, "type", "veth", "peer", "name", VETH_B, "netns", b_},
    };
    for (const QStringList &step : steps) {
        QString out;
        if (!ip({}, step, &out)) {
            error_ = QStringLiteral("ip %1 failed: %2").arg(step.join(' '), out);
            return;
        }
    }
    // The routes come last because the kernel refuses a route through an adapter that is still
    // down.
    const QList<QPair<QString, QStringList>> inside = {
        {a_, {"link", "set", "lo", "up"}},
        {b_, {"link", "set", "lo", "up"}},
        {a_, {"addr", "add", "10.77.0.1/24", "dev", VETH_A}},
        {b_, {"addr", "add", "10.77.0.2/24", "dev", VETH_B}},
        {a_, {"link", "set", VETH_A, "up"}},
        {b_, {"link", "set", VETH_B, "up"}},
        // Multicast leaves b through its veth without a route of its own.
        {b_, {"route", "add", "224.0.0.0/4", "dev", VETH_B}},
        {a_, {"route", "add", "224.0.0.0/4", "dev", VETH_A}},
    };
    for (const auto &[ns, step] : inside) {
        QString out;
        if (!ip(ns, step, &out)) {
            error_ = QStringLiteral("ip -n %1 %2 failed: %3").arg(ns, step.join(' '), out);
            return;
        }
    }
}

NetnsPair::~NetnsPair()
{
    // Deleting the namespaces takes the veth pair along, so the link needs no step of its own.
    // This also runs after a constructor that stopped half way; deleting a name that was never
    // made just fails, and the result is ignored.
    QString out;
    ip({}, {"netns", "del", a_}, &out);
    ip({}, {"netns", "del", b_}, &out);
}

bool NetnsPair::enter_a() const { return enter_namespace(a_); }
bool NetnsPair::enter_b() const { return enter_namespace(b_); }

bool NetnsPair::ip(const QString &ns, const QStringList &arguments, QString *output) const
{
    // `-n` is an option of `ip` itself and must precede the object, as in "ip -n gvl412b link set
    // gvb0 down".
    QStringList all;
    if (!ns.isEmpty())
        all << "-n" << ns;
    all << arguments;
    return run_command(QStringLiteral("ip"), all, output) == 0;
}

// The limits of run_command apply: a command that runs longer than 20 s is killed and gives -1.
int NetnsPair::exec_in(const QString &ns, const QStringList &command, QString *output) const
{
    return run_command(QStringLiteral("ip"), QStringList{"netns", "exec", ns} + command, output);
}

QString veth_key()
{
    // if_nametoindex gives 0 when the calling thread's namespace has no gva0, and the key then
    // reads "Interface 0: gva0".
    return QStringLiteral("Interface %1: %2").arg(::if_nametoindex(NetnsPair::VETH_A)).arg(NetnsPair::VETH_A);
}

MemberSocket::MemberSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

MemberSocket::~MemberSocket() { close(); }

bool MemberSocket::join(const QString &group)
{
    // The interface is chosen by its address, 10.77.0.1. A group that does not parse leaves the
    // address at zero, which the kernel refuses as no multicast group, so join returns false.
    ip_mreq request{};
    ::inet_pton(AF_INET, group.toLatin1().constData(), &request.imr_multiaddr);
    ::inet_pton(AF_INET, NetnsPair::ADDRESS_A, &request.imr_interface);
    return fd_ >= 0 && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

void MemberSocket::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 makes a second close harmless, which matters because the destructor calls close()
    // again.
    fd_ = -1;
}

std::size_t send_udp_from(const NetnsPair &pair, const QString &ns, const std::string &source_address,
                          const std::string &destination, int port, const std::vector<std::string> &payloads,
                          int gap_us, int source_port)
{
    // Stays 0 when the namespace cannot be entered or the socket cannot be made, so callers notice
    // such a failure by the count.
    std::size_t sent = 0;
    in_namespace(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        in_addr source{};
        ::inet_pton(AF_INET, source_address.c_str(), &source);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = source;
        // Port 0, the default, lets the kernel pick a free source port.
        local.sin_port = htons(uint16_t(source_port));
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source);
        const unsigned char ttl = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
        for (const std::string &payload : payloads) {
            // A failed send is neither retried nor counted, and the loop goes on. The pause
            // follows the last payload too: 100 payloads with a gap of 1000 us take at least 100
            // ms.
            if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                ssize_t(payload.size()))
                ++sent;
            if (gap_us > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        }
        ::close(fd);
    });
    (void)pair;
    return sent;
}

std::size_t send_forged_from(const QString &ns, const std::vector<std::uint32_t> &sources,
                             const std::string &destination, int port,
                             const std::function<std::size_t(std::size_t)> &payload_size, std::size_t burst)
{
    std::size_t sent = 0;
    in_namespace(ns, [&] {
        // IPPROTO_RAW implies that the caller supplies the IP header, which is what lets the
        // source address be chosen freely.
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (fd < 0)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
        std::vector<unsigned char> packet;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            // 65507 is 65535 less 20 bytes of IP header and 8 of UDP header, so the total length
            // still fits its 16-bit field. A payload of 100 gives a packet of 128 bytes and a UDP
            // length of 108.
            const std::size_t payload = std::min<std::size_t>(payload_size(i), 65507);
            packet.assign(20 + 8 + payload, 'f');
            iphdr ip{};
            ip.version = 4;
            ip.ihl = 5;
            ip.ttl = 64;
            ip.protocol = IPPROTO_UDP;
            ip.tot_len = htons(uint16_t(packet.size()));
            // `sources` are in host byte order and need converting; the destination from inet_pton
            // is already in network order.
            ip.saddr = htonl(sources[i]);
            ip.daddr = to.sin_addr.s_addr;  // id and checksum are the kernel's
            udphdr udp{};
            udp.source = htons(40000);
            udp.dest = htons(uint16_t(port));
            udp.len = htons(uint16_t(8 + payload));
            udp.check = 0;  // none: allowed over IPv4
            std::memcpy(packet.data(), &ip, sizeof ip);
            std::memcpy(packet.data() + 20, &udp, sizeof udp);
            if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                ssize_t(packet.size()))
                ++sent;
            // With a burst of 10 it pauses after indexes 9, 19 and so on. A burst of 0 means no
            // pauses, and testing it first avoids a division by zero.
            if (burst > 0 && i % burst == burst - 1)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ::close(fd);
    });
    return sent;
}

QString make_diagnosis_cause(const NetnsPair &pair, DiagnosisCause cause, const QString &group, int port,
                             std::string *source)
{
    const QString a = pair.name_a(), b = pair.name_b();
    *source = NetnsPair::ADDRESS_A;
    // This helper and `run` return an empty string on success, so the results can be gathered in
    // one list and the empty ones removed at the end. A failed step does not stop the later ones.
    // Nothing here is undone; the changes vanish with the namespaces.
    const auto ip = [&pair](const QString &ns, const QStringList &arguments) {
        return pair.ip(ns, arguments) ? QString() : QStringLiteral("ip %1 failed in %2").arg(arguments.join(QLatin1Char(' ')), ns);
    };
    const auto run = [&pair, b](const QStringList &command) {
        return pair.exec_in(b, command) == 0 ? QString() : QStringLiteral("%1 failed in %2").arg(command.join(QLatin1Char(' ')), b);
    };
    QStringList failed;
    switch (cause) {
    case DiagnosisCause::none:
        break;
    case DiagnosisCause::reverse_path:
        failed << ip(a, {"addr", "add", "10.99.0.1/32", "dev", NetnsPair::VETH_A})
               << ip(b, {"link", "add", "gvd0", "type", "veth", "peer", "name", "gvd1"})
               << ip(b, {"addr", "add", "10.99.0.254/24", "dev", "gvd0"}) << ip(b, {"link", "set", "gvd0", "up"})
               << ip(b, {"link", "set", "gvd1", "up"}) << run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"})
               << run({"sysctl", "-qw", "net.ipv4.conf.gvb0.rp_filter=1"});
        *source = "10.99.0.1";
        break;
    case DiagnosisCause::firewall:
        // The table must exist before the chain and the chain before the rule. Each nft command is
        // passed as one argument, with no shell to interpret the braces and semicolon.
        failed << run({"nft", "add table inet gdiag"})
               << run({"nft", "add chain inet gdiag input { type filter hook input priority 0 ; }"})
               << run({"nft", QStringLiteral("add rule inet gdiag input ip daddr %1 udp dport %2 counter drop").arg(group).arg(port)});
        break;
    case DiagnosisCause::adapter_down:
        // Taking gvb0 down also removes b's routes through it, the multicast route included.
        failed << ip(b, {"link", "set", NetnsPair::VETH_B, "down"});
        break;
    }
    failed.removeAll(QString());
    return failed.join(QStringLiteral("; "));
}
