#pragma once

// Two network namespaces joined by a veth pair, made by the test itself and
// removed when the fixture goes, even when the test fails. All traffic of a
// namespace test stays inside them.
//
//   <a>: veth "gva0" 10.77.0.1/24 (+ fd77::1/64)   <->   <b>: veth "gvb0" 10.77.0.2/24
//
// Needs root. Outside CI a test without root skips with its reason; under
// CI=true a namespace test that cannot run fails.

#include <QFileInfo>
#include <QStandardPaths>
#include <functional>
#include <QString>
#include <QStringList>
#include <QtTest/QtTest>
#include <cstdint>
#include <string>
#include <vector>

class NetnsPair {
public:
    NetnsPair();   // creates both namespaces and the link; check ok()
    ~NetnsPair();  // removes them

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    QString name_a() const { return a_; }
    QString name_b() const { return b_; }
    static constexpr const char *ADDRESS_A = "10.77.0.1";
    static constexpr const char *ADDRESS_B = "10.77.0.2";
    static constexpr const char *VETH_A = "gva0";
    static constexpr const char *VETH_B = "gvb0";

    // Moves the calling thread into namespace a or b. Threads and processes it
    // starts afterwards inherit that namespace. Returns false on failure.
    bool enter_a() const;
    bool enter_b() const;

    // Runs "ip netns exec <ns> <command...>"; returns the exit status and output.
    int exec_in(const QString &ns, const QStringList &command, QString *output = nullptr) const;
    // Runs an "ip" command (in the namespace ns when not empty).
    bool ip(const QString &ns, const QStringList &arguments, QString *output = nullptr) const;

    // Whether this process may make namespaces; why not in reason.
    static bool available(QString *reason);

private:
    QString a_, b_, error_;
};

// The interface key that the joins listing gives gva0, read in the calling
// thread's namespace (a, where the tests live).
QString veth_key();

// A plain UDP socket of the calling thread's namespace that holds memberships
// through gva0 (10.77.0.1), as another program on the host would.
class MemberSocket {
public:
    MemberSocket();
    ~MemberSocket();
    MemberSocket(const MemberSocket &) = delete;
    MemberSocket &operator=(const MemberSocket &) = delete;

    bool join(const QString &group);
    void close();  // drops its memberships with it

private:
    int fd_;
};

// Sends datagrams from inside namespace `ns` (a separate thread, so the caller's
// namespace is untouched). Multicast leaves through source_address with TTL 1.
// Bounded: at most payloads.size() datagrams, paced by gap_us. Returns how many
// were sent.
std::size_t send_udp_from(const NetnsPair &pair, const QString &ns, const std::string &source_address,
                          const std::string &destination, int port, const std::vector<std::string> &payloads,
                          int gap_us = 0, int source_port = 0);

// Sends one UDP datagram from each of `sources` (forged source addresses, in
// host byte order; source port 40000) to destination:port, from inside
// namespace `ns` through a raw socket that writes the IP header itself (a
// separate thread, so the caller's namespace is untouched). Datagram i carries
// payload_size(i) bytes, at most 65,507; raw sockets do not fragment, so the
// link's MTU must hold them. Bounded by the list; it pauses 500 us after every
// `burst` datagrams so the receiver keeps up. Returns how many were sent.
std::size_t send_forged_from(const QString &ns, const std::vector<std::uint32_t> &sources,
                             const std::string &destination, int port,
                             const std::function<std::size_t(std::size_t)> &payload_size, std::size_t burst);

// What keeps a group away from b's gvb0, made for real in b for the
// diagnosis tests: a strict reverse-path filter with the sender on another
// subnet (which b reaches through another adapter, gvd0), an nftables rule
// that drops the group's port, or gvb0 down.
enum class DiagnosisCause { none, reverse_path, firewall, adapter_down };
// Makes `cause` in b for group:port; *source becomes the address a must send
// from. Empty on success, else what failed.
QString make_diagnosis_cause(const NetnsPair &pair, DiagnosisCause cause, const QString &group, int port,
                             std::string *source);

// Skips (or, under CI=true, fails) the current test when namespaces are unavailable.
#define GRAVELIN_REQUIRE_NETNS()                                                       \
    do {                                                                               \
        QString why_;                                                                  \
        if (!NetnsPair::available(&why_)) {                                            \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                   \
                QFAIL(qPrintable(QStringLiteral("namespace test cannot run: ") + why_)); \
            QSKIP(qPrintable(why_));                                                   \
        }                                                                              \
    } while (0)

// Why a program a test runs is missing, or empty: a name found on PATH, or a
// full path to an executable.
inline QString missing_tool(const QStringList &tools)
{
    for (const QString &tool : tools) {
        if (QStandardPaths::findExecutable(tool).isEmpty() && !QFileInfo(tool).isExecutable())
            return QStringLiteral("%1 is not installed (tools/setup.sh installs it)").arg(tool);
    }
    return {};
}

// Skips (or, under CI=true, fails) when a program the test runs is missing.
#define REQUIRE_TOOLS(...)                                           \
    do {                                                             \
        const QString missing_ = missing_tool(__VA_ARGS__);          \
        if (!missing_.isEmpty()) {                                   \
            if (qEnvironmentVariable("CI") == QLatin1String("true")) \
                QFAIL(qPrintable(missing_));                         \
            QSKIP(qPrintable(missing_));                             \
        }                                                            \
    } while (0)
