#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace watch {

// What one client may cost the endpoint. A scraper sends a short GET and reads
// the answer at once; anything slower or larger is cut off, so neither a
// broken client nor a hostile one can hold memory or descriptors for long.
struct HttpLimits {
    // Request line and headers together; more is answered with 431.
    qsizetype max_header_bytes = 8 * 1024;
    // From a request's first byte to the end of its headers (else 408), and
    // from the start of an answer until the client has taken all of it.
    int request_timeout_ms = 10000;
    // A connection with no request under way is closed after this long.
    int idle_timeout_ms = 10000;
    // Open connections at once, far below a service's usual 1,024
    // descriptors. When all are taken, a newcomer takes the place of the one
    // idle longest, else of the oldest request still unfinished after
    // slow_request_ms (a scraper sends its request in one go); when there is
    // neither it gets 503.
    int max_connections = 32;
    int slow_request_ms = 1000;
};

// --metrics' value: PORT (loopback), :PORT (every address, IPv4 and IPv6),
// ADDRESS:PORT with a dotted IPv4 address, or [IPv6]:PORT.
struct ListenAddress {
    QHostAddress address;
    quint16 port = 0;
};
std::optional<ListenAddress> parse_listen_address(const QString &text, QString *error);
// "127.0.0.1:9105", "[::1]:9105", "*:9105" for every address: as a URL's host part.
QString listen_address_text(const QHostAddress &address, quint16 port);

// One request's head, as far as the endpoint cares.
struct RequestHead {
    int error_status = 0;  // 400, 505: the head cannot be answered as asked
    QByteArray method;
    QByteArray path;       // without the query
    bool keep_alive = false;
    bool has_body = false;  // Content-Length other than 0, or Transfer-Encoding
};
RequestHead parse_request_head(const QByteArray &head);

// The whole answer to a head: status line, headers and (except for HEAD) the
// body; `close` tells whether the connection ends after it.
struct Answer {
    QByteArray bytes;
    bool close = true;
};
Answer answer_request(const RequestHead &request, const std::function<QByteArray()> &metrics_body);
Answer plain_answer(int status, const QByteArray &text);  // an error page, closing

// Serves GET and HEAD of /metrics (the text `body` makes at that moment), an
// index page at / and /healthz, within HttpLimits. Runs on the thread that
// owns it, inside its event loop, so `body` reads the watch's state without locks.
class MetricsServer {
public:
    explicit MetricsServer(std::function<QByteArray()> body, HttpLimits limits = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // The port listened on (the one chosen when `port` is 0), or 0 with `error` filled.
    quint16 listen(const QHostAddress &address, quint16 port, QString *error);

    int open_connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace watch
