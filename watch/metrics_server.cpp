#include "watch/metrics_server.h"

#include "watch/watch_options.h"
#include "watch/watch_report.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// A small HTTP/1.1 server of our own on QTcpServer rather than Qt HTTP Server:
// the 6.4 release that Debian ships has no setting for header size, request
// time, idle time or number of connections, reads a header for as long as a
// client sends one, keeps idle connections for ever, ignores
// "Connection: close" and prints its own warnings. The endpoint answers three
// fixed paths to GET and HEAD, which takes little code to do within bounds.

namespace watch {

namespace {

constexpr int MAX_PORT = 65535;

const char *reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

Answer make_answer(int status, const QByteArray &content_type, const QByteArray &body, bool head_only, bool close,
                   const QByteArray &extra_headers = {})
{
    Answer answer;
    answer.close = close;
    answer.bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status) +
                   "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nCache-Control: no-store\r\n" + extra_headers +
                   (close ? "Connection: close\r\n" : "Connection: keep-alive\r\n") + "\r\n";
    if (!head_only)
        answer.bytes += body;
    return answer;
}

const QByteArray INDEX_PAGE = QByteArrayLiteral(
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>gravelin-watch</title></head>\n"
    "<body>\n<h1>gravelin-watch</h1>\n<ul>\n"
    "<li><a href=\"/metrics\">/metrics</a>: the figures, in the Prometheus text format</li>\n"
    "<li><a href=\"/healthz\">/healthz</a>: \"ok\" while the watch runs</li>\n"
    "</ul>\n</body>\n</html>\n");

// A comma-separated header value holds `token`, whatever its case.
bool has_token(const QByteArray &value, const char *token)
{
    for (const QByteArray &part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

std::optional<ListenAddress> parse_listen_address(const QString &text, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QString usage = QStringLiteral("invalid --metrics '%1': give PORT, :PORT or ADDRESS:PORT, such as 9105, :9105, "
                                         "0.0.0.0:9105 or [::1]:9105")
                              .arg(text);
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    const QString port_text = colon < 0 ? text : text.mid(colon + 1);
    bool ok = false;
    const uint port = port_text.toUInt(&ok);
    if (!ok || port > MAX_PORT || port_text.startsWith(QLatin1Char('+')))
        return fail(usage);
    ListenAddress result;
    result.port = quint16(port);
    result.address = QHostAddress(QHostAddress::LocalHost);
    if (colon < 0)
        return result;
    const QString host = text.left(colon);
    if (host.isEmpty()) {
        // Every address of both families, as other exporters read ":PORT".
        result.address = QHostAddress(QHostAddress::Any);
        return result;
    }
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        const QHostAddress v6(host.mid(1, host.size() - 2));
        if (v6.protocol() != QAbstractSocket::IPv6Protocol || !v6.scopeId().isEmpty())
            return fail(QStringLiteral("invalid --metrics address '%1': give an IPv6 address in brackets such as [::1]")
                            .arg(host));
        result.address = v6;
        return result;
    }
    const std::optional<quint32> v4 = parse_dotted_ipv4(host);
    if (!v4) {
        return fail(QStringLiteral("invalid --metrics address '%1': give an IPv4 address such as 127.0.0.1, or an "
                                   "IPv6 address in brackets such as [::1]")
                        .arg(host));
    }
    result.address = QHostAddress(*v4);
    return result;
}

QString listen_address_text(const QHostAddress &address, quint16 port)
{
    QString host;
    if (address == QHostAddress(QHostAddress::Any))
        host = QStringLiteral("*");
    else if (address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + address.toString() + QLatin1Char(']');
    else
        host = address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

RequestHead parse_request_head(const QByteArray &head)
{
    RequestHead request;
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QList<QByteArray> parts = lines.value(0).split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty()) {
        request.error_status = 400;
        return request;
    }
    request.method = parts[0];
    const QByteArray &version = parts[2];
    if (!version.startsWith("HTTP/")) {
        request.error_status = 400;
        return request;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        request.error_status = 505;
        return request;
    }
    request.path = parts[1].left(parts[1].indexOf('?') < 0 ? parts[1].size() : parts[1].indexOf('?'));
    // An absolute target ("http://host:port/metrics") names the same path.
    if (request.path.startsWith("http://")) {
        const qsizetype slash = request.path.indexOf('/', 7);
        request.path = slash < 0 ? QByteArray("/") : request.path.mid(slash);
    }
    bool close = false;
    bool keep_alive = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        // A folded line (leading blank) or one without a name is malformed.
        if (colon <= 0 || line.front() == ' ' || line.front() == '\t') {
            request.error_status = 400;
            return request;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "connection") {
            close = close || has_token(value, "close");
            keep_alive = keep_alive || has_token(value, "keep-alive");
        } else if (name == "content-length") {
            bool ok = false;
            const qlonglong length = value.toLongLong(&ok);
            if (!ok || length < 0) {
                request.error_status = 400;
                return request;
            }
            request.has_body = request.has_body || length > 0;
        } else if (name == "transfer-encoding") {
            request.has_body = true;
        }
    }
    request.keep_alive = !close && (version == "HTTP/1.1" || keep_alive);
    return request;
}

Answer plain_answer(int status, const QByteArray &text)
{
    return make_answer(status, "text/plain; charset=utf-8", text + '\n', false, true);
}

Answer answer_request(const RequestHead &request, const std::function<QByteArray()> &metrics_body)
{
    if (request.error_status != 0)
        return plain_answer(request.error_status, reason_phrase(request.error_status));
    const bool head_only = request.method == "HEAD";
    if (!head_only && request.method != "GET") {
        // Whatever body it has is never read, so the connection ends here.
        Answer answer = make_answer(405, "text/plain; charset=utf-8", "only GET and HEAD are answered\n", false, true,
                                    "Allow: GET, HEAD\r\n");
        return answer;
    }
    if (request.has_body)
        return plain_answer(400, "a GET or HEAD request carries no body");
    const bool close = !request.keep_alive;
    if (request.path == "/metrics")
        return make_answer(200, METRICS_CONTENT_TYPE, metrics_body(), head_only, close);
    if (request.path == "/healthz")
        return make_answer(200, "text/plain; charset=utf-8", "ok\n", head_only, close);
    if (request.path == "/")
        return make_answer(200, "text/html; charset=utf-8", INDEX_PAGE, head_only, close);
    return make_answer(404, "text/plain; charset=utf-8", "not found: try /metrics\n", head_only, close);
}

// ---------------------------------------------------------------- the server

namespace {

enum class Phase { idle, reading, writing };

struct Connection {
    QTcpSocket *socket = nullptr;
    QTimer *deadline = nullptr;  // child of the socket
    QByteArray head;             // bytes of the request under way
    Phase phase = Phase::idle;
    bool close_after_write = false;
    QElapsedTimer since;  // start of the idle time or of the request under way
};

} // namespace

struct MetricsServer::Impl {
    std::function<QByteArray()> body;
    HttpLimits limits;
    QTcpServer server;
    QHash<QTcpSocket *, Connection> connections;

    void accept_all();
    void take(QTcpSocket *socket);
    bool evict_idlest();
    void serve(Connection &connection);
    void send(Connection &connection, const Answer &answer);
    void written(Connection &connection);
    void expire(Connection &connection);
    void go_idle(Connection &connection);
    void drop(QTcpSocket *socket);
};

void MetricsServer::Impl::accept_all()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        if (connections.size() >= limits.max_connections && !evict_idlest()) {
            // Every place is taken by a request under way: say so and let
            // go, rather than hold a descriptor the process may need.
            // The short answer goes to the system's buffer at once, and the
            // descriptor with it, so a burst of them holds none.
            socket->write(plain_answer(503, "too many connections").bytes);
            socket->flush();
            socket->abort();
            socket->deleteLater();
            continue;
        }
        take(socket);
    }
}

bool MetricsServer::Impl::evict_idlest()
{
    QTcpSocket *idlest = nullptr, *slowest = nullptr;
    qint64 longest_idle = -1, longest_request = -1;
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        const qint64 ns = it->since.nsecsElapsed();
        if (it->phase == Phase::idle && ns > longest_idle) {
            longest_idle = ns;
            idlest = it.key();
        } else if (it->phase == Phase::reading && ns > longest_request) {
            longest_request = ns;
            slowest = it.key();
        }
    }
    if (!idlest && longest_request >= qint64(limits.slow_request_ms) * 1000000)
        idlest = slowest;
    if (!idlest)
        return false;
    drop(idlest);
    return true;
}

void MetricsServer::Impl::take(QTcpSocket *socket)
{
    // Qt reads no more than this from the system while a request waits for
    // its answer; the rest stays in the kernel's buffer, which is bounded.
    socket->setReadBufferSize(limits.max_header_bytes + 1);
    Connection &connection = connections[socket];
    connection.socket = socket;
    connection.deadline = new QTimer(socket);
    connection.deadline->setSingleShot(true);
    QObject::connect(connection.deadline, &QTimer::timeout, socket, [this, socket] {
        if (connections.contains(socket))
            expire(connections[socket]);
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        if (connections.contains(socket))
            serve(connections[socket]);
    });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] {
        if (connections.contains(socket))
            written(connections[socket]);
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] { drop(socket); });
    go_idle(connection);
    if (socket->bytesAvailable() > 0)
        serve(connection);
}

void MetricsServer::Impl::go_idle(Connection &connection)
{
    connection.phase = Phase::idle;
    connection.since.start();
    connection.deadline->start(limits.idle_timeout_ms);
}

void MetricsServer::Impl::serve(Connection &connection)
{
    // One answer at a time: a client that sends requests faster than it reads
    // answers waits, and its requests stay unread.
    if (connection.phase == Phase::writing)
        return;
    QTcpSocket *socket = connection.socket;
    const qint64 room = limits.max_header_bytes + 1 - connection.head.size();
    if (room > 0)
        connection.head += socket->read(room);
    if (connection.head.isEmpty())
        return;
    if (connection.phase == Phase::idle) {
        connection.phase = Phase::reading;
        connection.since.start();
        connection.deadline->start(limits.request_timeout_ms);
    }
    qsizetype end = connection.head.indexOf("\r\n\r\n");
    qsizetype separator = 4;
    const qsizetype bare = connection.head.indexOf("\n\n");
    if (bare >= 0 && (end < 0 || bare < end)) {
        end = bare;
        separator = 2;
    }
    if (end < 0 || end > limits.max_header_bytes) {
        if (connection.head.size() > limits.max_header_bytes)
            send(connection, plain_answer(431, "the request's header is larger than " +
                                                   QByteArray::number(limits.max_header_bytes) + " bytes"));
        return;
    }
    const QByteArray head = connection.head.left(end);
    connection.head.remove(0, end + separator);
    send(connection, answer_request(parse_request_head(head), body));
}

void MetricsServer::Impl::send(Connection &connection, const Answer &answer)
{
    connection.phase = Phase::writing;
    connection.close_after_write = answer.close;
    // The answer must be taken within the request time too: a client that
    // stops reading keeps no copy of the figures here for longer.
    connection.deadline->start(limits.request_timeout_ms);
    connection.socket->write(answer.bytes);
}

void MetricsServer::Impl::written(Connection &connection)
{
    if (connection.phase != Phase::writing || connection.socket->bytesToWrite() > 0)
        return;
    if (connection.close_after_write) {
        // Nothing more is read from it; the deadline ends a client that never closes.
        connection.head.clear();
        connection.socket->disconnectFromHost();
        return;
    }
    go_idle(connection);
    // A request that arrived while this answer was going out.
    if (!connection.head.isEmpty() || connection.socket->bytesAvailable() > 0) {
        QTcpSocket *socket = connection.socket;
        QTimer::singleShot(0, socket, [this, socket] {
            if (connections.contains(socket))
                serve(connections[socket]);
        });
    }
}

void MetricsServer::Impl::expire(Connection &connection)
{
    QTcpSocket *socket = connection.socket;
    if (connection.phase == Phase::reading) {
        // The client may still read why; a last deadline ends it if not.
        send(connection, plain_answer(408, "the request took too long"));
        return;
    }
    // Idle too long, or an answer not taken in time, or a close not done.
    drop(socket);
}

void MetricsServer::Impl::drop(QTcpSocket *socket)
{
    if (!connections.remove(socket))
        return;
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
}

MetricsServer::MetricsServer(std::function<QByteArray()> body, HttpLimits limits) : impl_(std::make_unique<Impl>())
{
    impl_->body = std::move(body);
    impl_->limits = limits;
    // Connections wait in the kernel's queue only as long as it takes to
    // accept them here.
    QObject::connect(&impl_->server, &QTcpServer::newConnection, &impl_->server, [impl = impl_.get()] { impl->accept_all(); });
}

MetricsServer::~MetricsServer()
{
    for (QTcpSocket *socket : impl_->connections.keys())
        impl_->drop(socket);
}

quint16 MetricsServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (!impl_->server.listen(address, port)) {
        if (error)
            *error = impl_->server.errorString();
        return 0;
    }
    return impl_->server.serverPort();
}

int MetricsServer::open_connections() const
{
    return int(impl_->connections.size());
}

} // namespace watch
