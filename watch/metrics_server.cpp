#include "watch/metrics_server.h"

#include "watch/watch_report.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTcpServer>

namespace watch {

MetricsServer::MetricsServer(std::function<QByteArray()> body) : server_(std::make_unique<QHttpServer>())
{
    // Only GET: the router answers anything it has no rule for with 404.
    server_->route(QStringLiteral("/metrics"), QHttpServerRequest::Method::Get, [body = std::move(body)] {
        return QHttpServerResponse(QByteArray(METRICS_CONTENT_TYPE), body());
    });
}

MetricsServer::~MetricsServer() = default;

quint16 MetricsServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    const quint16 listening = server_->listen(address, port);
    if (listening == 0 && error) {
        // The server keeps its failed listener's reason to itself; a plain
        // listener on the same address says why.
        QTcpServer probe;
        *error = probe.listen(address, port) ? QStringLiteral("the HTTP server could not listen")
                                             : probe.errorString();
    }
    return listening;
}

} // namespace watch
