/*
 * Turns a record that reaches its logger's threshold into one line and hands it to a single
 * destination: the installed sink, or else standard error once output is attached. The sink and
 * the attached flag are shared by the loggers and read or changed only under one mutex.
 */
#include "base/logging.h"

#include <QMutex>
#include <cstdio>

namespace {

QMutex &sink_mutex()
{
    // Built on first use, so logging during another file's static initialisation still finds it
    // ready.
    static QMutex mutex;
    return mutex;
}

LogSink &current_sink()
{
    static LogSink sink;
    return sink;
}

bool &output_attached()
{
    static bool attached = false;
    return attached;
}

const char *level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
    }
    return "NOTSET";
}

} // namespace

QString format_log_line(LogLevel level, const char *logger, const QString &message)
{
    // The multi-argument arg() substitutes in one pass, so a "%1" inside the message stays as
    // written.
    return QStringLiteral("%1:%2:%3").arg(QLatin1String(level_name(level)), QLatin1String(logger), message);
}

void Logger::log(LogLevel level, const QString &message) const
{
    // With threshold Warning (30), Info (20) is dropped and Warning itself passes.
    if (static_cast<int>(level) < static_cast<int>(threshold_))
        return;
    const QString line = format_log_line(level, name_, message);
    // Workers log from their own threads; one lock keeps every line whole.
    QMutexLocker lock(&sink_mutex());
    if (current_sink()) {
        // Runs with the lock held, and QMutex is not recursive: a sink must not log or replace
        // itself.
        current_sink()(line);
        return;
    }
    if (!output_attached())
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void attach_log_output()
{
    QMutexLocker lock(&sink_mutex());
    output_attached() = true;
}

void set_log_sink(LogSink sink)
{
    QMutexLocker lock(&sink_mutex());
    current_sink() = std::move(sink);
}

const Logger &window_log()
{
    static const Logger logger("Gravelin", LogLevel::Info);
    return logger;
}

const Logger &interface_monitor_log()
{
    static const Logger logger("InterfaceMonitor", LogLevel::Debug);
    return logger;
}

const Logger &joins_monitor_log()
{
    static const Logger logger("JoinsMonitor", LogLevel::Debug);
    return logger;
}

const Logger &root_log()
{
    static const Logger logger("root", LogLevel::Warning);
    return logger;
}
