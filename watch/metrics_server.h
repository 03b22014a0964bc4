#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>

class QHttpServer;

namespace watch {

// Answers GET /metrics with the text that `body` makes at that moment, and
// every other request with 404. Runs on the thread that owns it, inside its
// event loop, so `body` reads the watch's state without locks.
class MetricsServer {
public:
    explicit MetricsServer(std::function<QByteArray()> body);
    ~MetricsServer();

    // The port listened on (the one chosen when `port` is 0), or 0 with `error` filled.
    quint16 listen(const QHostAddress &address, quint16 port, QString *error);

private:
    std::unique_ptr<QHttpServer> server_;
};

} // namespace watch
