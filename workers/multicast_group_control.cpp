#include "workers/multicast_group_control.h"

#include "base/logging.h"
#include "platform/free_memory.h"
#include "platform/ip_address.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <chrono>

namespace {

constexpr int POLL_INTERVAL_MS = int(MulticastGroupControl::POLL_INTERVAL_SECONDS * 1000);

// IPv4 by the classic rules, as ever; IPv6 (with its zone) where that fails.
std::optional<platform::IpAddress> parse_address(const QString &text)
{
    return platform::parse_ip_text(text.toStdString());
}

// Printable as Python's str.isprintable() sees it: everything but the control,
// format, surrogate, private-use and unassigned characters and the separators
// other than the plain blank.
bool python_printable(char32_t c)
{
    if (c == U' ')
        return true;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

QString hex_escape(char32_t c)
{
    if (c <= 0xFF)
        return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    if (c <= 0xFFFF)
        return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
}

// Python's repr() of a str: single quotes unless the text holds a single quote
// and no double quote; the chosen quote and backslashes escaped.
QString python_repr(const QString &text)
{
    const QChar quote = text.contains(QLatin1Char('\'')) && !text.contains(QLatin1Char('"')) ? QLatin1Char('"')
                                                                                               : QLatin1Char('\'');
    QString out(quote);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        if (c == quote.unicode() || c == U'\\') {
            out += QLatin1Char('\\');
            out += QChar(char16_t(c));
        } else if (c == U'\t') {
            out += QStringLiteral("\\t");
        } else if (c == U'\n') {
            out += QStringLiteral("\\n");
        } else if (c == U'\r') {
            out += QStringLiteral("\\r");
        } else if (c < U' ' || c == 0x7F) {
            out += hex_escape(c);
        } else if (c < 0x7F || python_printable(c)) {
            out += QString::fromUcs4(&c, 1);
        } else {
            out += hex_escape(c);
        }
    }
    out += quote;
    return out;
}

QString render_error(const GroupResult::Error &error)
{
    const QString code = error.winerror ? QString::number(*error.winerror) : QStringLiteral("None");
    const QString text = error.strerror ? python_repr(*error.strerror) : QStringLiteral("None");
    return QStringLiteral("(%1, %2)").arg(code, text);
}

GroupResult::Friendly conflict_text(platform::MembershipConflict conflict, const QString &group, bool add)
{
    if (conflict == platform::MembershipConflict::joined_without_source)
        return {QStringLiteral("Joined Without Source"),
                add ? QStringLiteral("You're joined to %1 for every source on this interface. To receive it from "
                                     "chosen sources only, leave %1 first, then join \"%1 from SOURCE\".")
                          .arg(group)
                    : QStringLiteral("You're joined to %1 for every source on this interface, not from chosen "
                                     "sources. Leave \"%1\" without naming a source.")
                          .arg(group)};
    return {QStringLiteral("Joined From Sources"),
            add ? QStringLiteral("You're joined to %1 from chosen sources only on this interface. To receive it "
                                 "from every source, leave those sources first (\"%1 from SOURCE\"), then join "
                                 "%1 again.")
                      .arg(group)
                : QStringLiteral("You're joined to %1 from chosen sources only on this interface. Leave it by "
                                 "naming those sources: \"%1 from SOURCE\".")
                      .arg(group)};
}

GroupResult failure(const QString &group, const std::optional<QString> &source,
                    std::optional<platform::SocketError> error, bool add)
{
    GroupResult result;
    result.group = group;
    result.source = source;
    result.error = GroupResult::Error{};
    if (!error)
        return result;
    result.error->winerror = error->winerror;
    result.error->strerror = QString::fromStdString(error->text);
    // The group held in the other mode: the code (10022) would read as a
    // second join, so these have words of their own.
    if (error->conflict != platform::MembershipConflict::none) {
        result.friendly = conflict_text(error->conflict, group, add);
        result.refusal = error->conflict == platform::MembershipConflict::joined_without_source
                             ? GroupResult::Refusal::joined_without_source
                             : GroupResult::Refusal::joined_from_sources;
        return result;
    }
    // Otherwise by the code alone, whatever condition made the system return it.
    const QString what = source ? QStringLiteral("%1 from %2").arg(group, *source) : group;
    if (error->winerror == platform::WRONG_FAMILY_ERROR) {
        result.friendly = GroupResult::Friendly{
            QStringLiteral("Other Address Family"),
            QStringLiteral("%1 mixes IP versions, or is not of the version of the address the socket listens "
                           "on where the system keeps one socket for all groups. A group is received from "
                           "sources of its own version: an IPv4 group from IPv4 senders, an IPv6 group from IPv6 "
                           "senders.")
                .arg(what)};
        return result;
    }
    if (add && error->winerror == MulticastGroupControl::WSAEINVAL) {
        result.friendly = GroupResult::Friendly{
            QStringLiteral("Already Joined"),
            QStringLiteral("You're already joined to %1 on this interface.").arg(what)};
        result.refusal = GroupResult::Refusal::already_joined;
    } else if (!add && error->winerror == MulticastGroupControl::WSAEADDRNOTAVAIL) {
        result.friendly = GroupResult::Friendly{
            QStringLiteral("Not Joined"),
            QStringLiteral("You're not currently joined to %1 on this interface.").arg(what)};
        result.refusal = GroupResult::Refusal::not_joined;
    }
    return result;
}

// Which datagrams of the batch are the last of their flow in it: only those
// are copied as a flow's latest payload. At most BATCH_DATAGRAMS squared
// comparisons, and one per datagram when a batch is one flow.
void mark_latest_of_each_flow(const platform::ReceiveBatch &batch, std::vector<std::uint8_t> &latest)
{
    latest.assign(batch.size(), 1);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        for (std::size_t j = i + 1; j < batch.size(); ++j) {
            if (batch[j].sender_address == batch[i].sender_address && batch[j].sender_port == batch[i].sender_port &&
                batch[j].destination_address == batch[i].destination_address) {
                latest[i] = 0;
                break;
            }
        }
    }
}

} // namespace

QString render_group_result(const GroupResult &result)
{
    QStringList members;
    if (result.join)
        members << QStringLiteral("'join': ") + python_repr(*result.join);
    if (result.leave)
        members << QStringLiteral("'leave': ") + python_repr(*result.leave);
    if (result.error)
        members << QStringLiteral("'error': ") + render_error(*result.error);
    if (result.group)
        members << QStringLiteral("'group': ") + python_repr(*result.group);
    if (result.source)
        members << QStringLiteral("'source': ") + python_repr(*result.source);
    if (result.friendly)
        members << QStringLiteral("'friendly': (%1, %2)")
                       .arg(python_repr(result.friendly->title), python_repr(result.friendly->message));
    return QLatin1Char('{') + members.join(QStringLiteral(", ")) + QLatin1Char('}');
}

MulticastGroupControl::MulticastGroupControl(std::size_t max_flows)
    : carrier_(new MulticastGroupSignals), flows_(max_flows)
{
    qRegisterMetaType<GroupResult>();
    qRegisterMetaType<TrafficSnapshot>();
    qRegisterMetaType<LastDatagram>();
    qRegisterMetaType<StartFailure>();
    // The window's thread runs each command inside the emission of its signal.
    MulticastGroupSignals *carrier = carrier_.data();
    QObject::connect(carrier, &MulticastGroupSignals::start, carrier,
                     [this](const QString &address, qint64 port) { start(address, port); }, Qt::DirectConnection);
    QObject::connect(carrier, &MulticastGroupSignals::stop, carrier, [this] { stop(); }, Qt::DirectConnection);
    QObject::connect(carrier, &MulticastGroupSignals::join, carrier, [this](const QString &group) { join(group); },
                     Qt::DirectConnection);
    QObject::connect(carrier, &MulticastGroupSignals::leave, carrier, [this](const QString &group) { leave(group); },
                     Qt::DirectConnection);
    QObject::connect(carrier, &MulticastGroupSignals::join_source, carrier,
                     [this](const QString &group, const QString &source) { join_source(group, source); },
                     Qt::DirectConnection);
    QObject::connect(carrier, &MulticastGroupSignals::leave_source, carrier,
                     [this](const QString &group, const QString &source) { leave_source(group, source); },
                     Qt::DirectConnection);
}

// The owner lets run() return (shutdown_now, then waiting for the pool) before
// it destroys the worker.
MulticastGroupControl::~MulticastGroupControl()
{
    close_socket();
    QMutexLocker lock(&carrier_lock_);
    delete carrier_.data();
}

void MulticastGroupControl::destroy_carrier_for_test()
{
    QMutexLocker lock(&carrier_lock_);
    delete carrier_.data();
}

void MulticastGroupControl::start(const QString &address, qint64 port)
{
    std::optional<StartFailure> failed;
    const std::optional<platform::IpAddress> host = parse_address(address);
    if (!host) {
        failed = StartFailure{std::nullopt, address.contains(QLatin1Char(':'))
                                                ? QStringLiteral("\"%1\" is not an IPv6 address").arg(address)
                                                : QStringLiteral("\"%1\" is not an IPv4 address").arg(address)};
    } else if (port < 0 || port > 65535) {
        failed = StartFailure{std::nullopt, QStringLiteral("Port %1 is not between 0 and 65535").arg(port)};
    } else {
        // Only a stopped window starts, so a socket found open here is one the
        // window no longer knows of; it must not keep receiving beside the new one.
        close_socket();
        QMutexLocker lock(&sock_lock);
        platform::SocketError error;
        sock = platform::UdpSocket::open(*host, int(port), error);
        if (sock) {
            ip_address_ = address;
            flows_.clear();
            handed_dropped_.reset();
            open_generation_ = ++generations_started_;
            socket_opened_.wakeAll();
        } else {
            failed = StartFailure{error.winerror, QString::fromStdString(error.text)};
        }
    }
    if (failed && carrier_)
        emit carrier_->start_failed(*failed);
}

void MulticastGroupControl::stop() { close_socket(); }

// The loop may be inside wait_readable on this socket without the lock: take
// the socket away, wake that wait, and destroy the socket only once the loop
// has let go of it. The loop never waits on this thread, so this cannot hang.
void MulticastGroupControl::close_socket()
{
    std::unique_ptr<platform::UdpSocket> closing;
    {
        QMutexLocker lock(&sock_lock);
        closing = std::move(sock);
        // Under the same lock as the loop's counting and emitting: from here
        // on nothing the closed socket delivered can reach the window.
        flows_.clear();
        open_generation_ = 0;
        if (closing) {
            closing->interrupt();
            while (polling_)
                poll_done_.wait(&sock_lock);
        }
    }
    // `closing` goes here, outside the lock: closing its descriptors ends its memberships.
}

void MulticastGroupControl::join(const QString &group) { change_membership(group, std::nullopt, true); }

void MulticastGroupControl::leave(const QString &group) { change_membership(group, std::nullopt, false); }

void MulticastGroupControl::join_source(const QString &group, const QString &source)
{
    change_membership(group, source, true);
}

void MulticastGroupControl::leave_source(const QString &group, const QString &source)
{
    change_membership(group, source, false);
}

void MulticastGroupControl::change_membership(const QString &group, const std::optional<QString> &source, bool add)
{
    GroupResult result;
    {
        QMutexLocker lock(&sock_lock);
        if (!sock) {
            result.group = group;
            result.source = source;
            result.error = GroupResult::Error{std::nullopt, QStringLiteral("No socket is open")};
        } else {
            const std::optional<platform::IpAddress> group_address = parse_address(group);
            const std::optional<platform::IpAddress> interface_address = parse_address(ip_address_);
            // A plain value rather than an optional: gcc cannot follow an
            // optional source through the checks and warns of an
            // uninitialised read.
            bool source_valid = true;
            platform::IpAddress source_address;
            if (source) {
                const std::optional<platform::IpAddress> parsed = parse_address(*source);
                source_valid = parsed.has_value();
                source_address = parsed.value_or(platform::IpAddress());
            }
            if (!group_address || !interface_address || !source_valid) {
                result = failure(group, source, std::nullopt, add);
            } else {
                std::optional<platform::SocketError> error;
                if (source)
                    error = add ? sock->join_source(*group_address, source_address, *interface_address)
                                : sock->leave_source(*group_address, source_address, *interface_address);
                else
                    error = add ? sock->join(*group_address, *interface_address)
                                : sock->leave(*group_address, *interface_address);
                if (error) {
                    result = failure(group, source, error, add);
                } else {
                    if (add)
                        result.join = group;
                    else
                        result.leave = group;
                    result.source = source;
                }
            }
        }
    }
    // Unlocked: the result handler's message box runs a nested event loop that
    // may stop the socket on this very thread.
    if (carrier_)
        emit carrier_->result(result);
}

bool MulticastGroupControl::is_open()
{
    QMutexLocker lock(&sock_lock);
    return sock != nullptr;
}

int MulticastGroupControl::bound_port()
{
    QMutexLocker lock(&sock_lock);
    return sock ? sock->local_port() : 0;
}

QString MulticastGroupControl::ip_address()
{
    QMutexLocker lock(&sock_lock);
    return ip_address_;
}

std::uint64_t MulticastGroupControl::socket_generation()
{
    QMutexLocker lock(&sock_lock);
    return open_generation_;
}

std::optional<LastDatagram> MulticastGroupControl::last_datagram(std::uint64_t flow_id)
{
    QMutexLocker lock(&sock_lock);
    return flows_.last_datagram(flow_id);
}

void MulticastGroupControl::run()
{
    joins_monitor_log().critical(QStringLiteral("In run MulticastGroupControl"));
    platform::ReceiveBatch batch(BATCH_DATAGRAMS, RECEIVE_BUFFER_BYTES);
    QElapsedTimer since_snapshot;
    since_snapshot.start();
    while (!shutdown_now.load()) {
        platform::UdpSocket *watched = nullptr;
        int wait_ms = POLL_INTERVAL_MS;
        {
            QMutexLocker lock(&sock_lock);
            if (!sock) {
                socket_opened_.wait(&sock_lock, QDeadlineTimer(POLL_INTERVAL_MS));
                continue;
            }
            watched = sock.get();
            polling_ = true;
            wait_ms = wait_before_snapshot_ms(since_snapshot);
        }
        // Waiting for readability rather than sleeping: a 50 ms sleep lets the
        // receive buffer overflow at a few thousand datagrams a second. The
        // wait ends early when counts are waiting to be handed over.
        watched->wait_readable(wait_ms);
        {
            QMutexLocker lock(&sock_lock);
            polling_ = false;
            poll_done_.wakeAll();
        }
        const bool flowing_and_emptied = drain(batch);
        hand_over_if_due(since_snapshot);
        if (flowing_and_emptied)
            QThread::usleep(GATHER_MICROSECONDS);
    }
    close_socket();
}

int MulticastGroupControl::wait_before_snapshot_ms(const QElapsedTimer &since_snapshot)
{
    if (!flows_.has_changes())
        return POLL_INTERVAL_MS;
    return int(std::clamp<qint64>(SNAPSHOT_INTERVAL_MS - since_snapshot.elapsed(), 0, POLL_INTERVAL_MS));
}

// One lock per batch: the batch is read and counted under it, so a stop or a
// start, which clears the table under the same lock, never sees half a batch.
bool MulticastGroupControl::drain(platform::ReceiveBatch &batch)
{
    QElapsedTimer clock;
    clock.start();
    std::size_t handled = 0;
    while (handled < std::size_t(MAX_DATAGRAMS_PER_DRAIN) && clock.elapsed() < MAX_DRAIN_MILLISECONDS) {
        QMutexLocker lock(&sock_lock);
        if (!sock)
            return false;
        // A receive error is left behind: the next receive goes on.
        sock->receive_batch(batch);
        mark_latest_of_each_flow(batch, latest_);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const platform::BatchDatagram &d = batch[i];
            flows_.add(d.sender_address, d.sender_port, d.destination_address, d.data, d.stored, d.length,
                       d.arrival_ns, latest_[i] != 0);
        }
        handled += batch.size();
        // A batch that is not full found every queue empty: asking again
        // would only cost one more empty read per descriptor.
        if (batch.size() < batch.capacity())
            return handled > 0;
    }
    return false;
}

void MulticastGroupControl::hand_over_if_due(QElapsedTimer &since_snapshot)
{
    if (since_snapshot.elapsed() < SNAPSHOT_INTERVAL_MS)
        return;
    QMutexLocker lock(&sock_lock);
    if (!since_release_.isValid() || since_release_.elapsed() >= 1000) {
        since_release_.start();
        const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count();
        if (flows_.release_quiet(now_ns) > 0)
            platform::return_free_memory();
    }
    // Drops are handed over when they change even if nothing was counted:
    // a burst the host dropped whole changes no flow.
    const std::optional<std::uint64_t> dropped = sock ? sock->dropped_datagrams() : std::nullopt;
    const bool drops_changed = dropped.value_or(0) != handed_dropped_.value_or(0);
    if (!flows_.has_changes() && !drops_changed)
        return;
    handed_dropped_ = dropped;
    TrafficSnapshot snapshot;
    snapshot.socket_generation = open_generation_;
    snapshot.socket_dropped = dropped;
    flows_.take_changes(snapshot.flows);
    // The counts are complete up to now (the drain just emptied the queues):
    // rates are measured between these stamps, not between the window's ticks.
    snapshot.taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    since_snapshot.restart();
    // Emitted under sock_lock: once stop() or start() has taken the lock, the
    // closed socket's counts are gone and none of them can be emitted after.
    QMutexLocker carrier(&carrier_lock_);
    if (!carrier_) {
        joins_monitor_log().debug(QStringLiteral("Signal source deleted during shutdown; dropping emit"));
        return;
    }
    emit carrier_->traffic(snapshot);
}
