// MetricsServer for builds without Qt HTTP Server (the Windows build): the
// watch runs as usual, and --metrics ends it with a plain reason instead of
// an endpoint that does not exist.

#include "watch/metrics_server.h"

// Never created here; complete only so the unique_ptr member can be destroyed.
class QHttpServer {};

namespace watch {

MetricsServer::MetricsServer(std::function<QByteArray()>) {}

MetricsServer::~MetricsServer() = default;

quint16 MetricsServer::listen(const QHostAddress &, quint16, QString *error)
{
    if (error)
        *error = QStringLiteral("this build of gravelin-watch has no metrics endpoint (it was built without Qt HTTP Server)");
    return 0;
}

} // namespace watch
