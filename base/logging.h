#pragma once

#include <QString>
#include <functional>

// A tiny named-logger facility: every record that passes its logger's threshold
// becomes one line "LEVEL:logger:message" on standard error. Qt's categories have
// no ERROR level between warning and critical, which the joins monitor needs, so
// the few lines of our own are simpler than mapping onto them.
enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

class Logger {
public:
    Logger(const char *name, LogLevel threshold) : name_(name), threshold_(threshold) {}

    void log(LogLevel level, const QString &message) const;
    void debug(const QString &m) const { log(LogLevel::Debug, m); }
    void info(const QString &m) const { log(LogLevel::Info, m); }
    void warning(const QString &m) const { log(LogLevel::Warning, m); }
    void error(const QString &m) const { log(LogLevel::Error, m); }
    void critical(const QString &m) const { log(LogLevel::Critical, m); }

    const char *name() const { return name_; }

private:
    const char *name_;
    LogLevel threshold_;
};

// The four loggers of the program and their thresholds.
const Logger &window_log();            // "Gravelin", info
const Logger &interface_monitor_log(); // "InterfaceMonitor", debug
const Logger &joins_monitor_log();     // "JoinsMonitor", debug (also the socket worker)
const Logger &root_log();              // "root", warning

// Attaches the standard-error output. Until this runs nothing is written, so a
// record logged before start-up finished is never half-formatted.
void attach_log_output();

// Tests replace the output to read what was logged. The sink receives whole
// lines without the line feed; pass an empty function to restore standard error.
using LogSink = std::function<void(const QString &line)>;
void set_log_sink(LogSink sink);

QString format_log_line(LogLevel level, const char *logger, const QString &message);
