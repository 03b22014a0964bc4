// gravelin-watch: the window's receiver without the window. The same socket
// worker counts every datagram on a pool thread and hands over snapshots of
// changed flows; this program prints them once a second (a table on a
// terminal, JSON Lines otherwise), serves them to Prometheus when asked, and
// ends with a summary and an exit status that says whether the expectations held.

#include "platform/adapter_index.h"
#include "platform/adapter_source.h"
#include "platform/process_figures.h"
#include "platform/stop_signals.h"
#include "platform/terminal.h"
#include "watch/diagnose_run.h"
#include "watch/link_follower.h"
#include "watch/flow_record.h"
#include "watch/metrics_server.h"
#include "watch/run_deadline.h"
#include "watch/watch_options.h"
#include "watch/watch_report.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "workers/worker_set.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSysInfo>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr int EXIT_HELD = 0;
constexpr int EXIT_NOT_HELD = 1;
constexpr int EXIT_BAD_COMMAND_LINE = 2;
constexpr int REPORT_INTERVAL_MS = 1000;
constexpr int STOP_CHECK_INTERVAL_MS = 100;
// How often the system's membership listing is read.
constexpr auto JOINS_POLL_INTERVAL = std::chrono::seconds(1);
// Each worker leaves its loop within one pause once told to.
constexpr int WORKER_SHUTDOWN_WAIT_MS = 6000;

// False when the bytes did not all reach the stream (a full disk, a reader
// that went away); errno says why.
bool print(std::FILE *stream, const QByteArray &bytes)
{
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size());
    return std::fflush(stream) == 0 && written;
}

void print_error(const QString &text)
{
    print(stderr, (QLatin1String(watch::PROGRAM_NAME) + QStringLiteral(": ") + text + QLatin1Char('\n')).toLocal8Bit());
}

std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the steady clock of the snapshots is on the wall clock, now.
std::int64_t wall_minus_steady_ms()
{
    return QDateTime::currentMSecsSinceEpoch() - steady_ms();
}

int terminal_rows()
{
    const std::optional<platform::TerminalSize> size = platform::stdout_terminal_size();
    return size ? size->rows : 40;
}

} // namespace

int main(int argc, char *argv[])
{
    // 1. The command line, answered before anything is opened.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const watch::ParseOutcome parsed = watch::parse_arguments(arguments);
    switch (parsed.action) {
    case watch::ParseAction::show_help:
        print(stdout, watch::usage_text().toLocal8Bit());
        return EXIT_HELD;
    case watch::ParseAction::show_version:
        print(stdout, watch::version_text().toLocal8Bit());
        return EXIT_HELD;
    case watch::ParseAction::error:
        print(stderr, watch::usage_error_text(parsed.error).toLocal8Bit());
        return EXIT_BAD_COMMAND_LINE;
    case watch::ParseAction::run:
        break;
    }
    const watch::WatchOptions &options = parsed.options;
    QCoreApplication app(argc, argv);
    // Ctrl-C, SIGTERM or SIGHUP ends the event loop below; the summary follows. The
    // request arrives on the signal thread as a flag that the event loop looks
    // at ten times a second: a plain atomic crosses threads in a way every
    // checker can follow, and a tenth of a second is nothing to a person.
    std::atomic_bool stop_requested{false};
    const platform::StopSignals stop_signals([&stop_requested] { stop_requested = true; });
    if (!stop_signals.error().empty()) {
        print_error(QStringLiteral("cannot set up the Ctrl-C handler: ") + QString::fromStdString(stop_signals.error()));
        return EXIT_NOT_HELD;
    }
    QTimer stop_check;
    QObject::connect(&stop_check, &QTimer::timeout, &app, [&stop_requested] {
        if (stop_requested.load())
            QCoreApplication::quit();
    });
    stop_check.start(STOP_CHECK_INTERVAL_MS);

    // 1b. --diagnose looks once and ends; an adapter that is down is still
    // looked at, so it is taken by its name rather than from the list.
    if (options.diagnose) {
        QString fallback;
        if (options.interface.isEmpty()) {
            std::string source_error;
            platform::AdapterSource source;
            if (const std::optional<platform::AdapterSnapshot> snapshot = source.query(source_error)) {
                QString ignored;
                if (const std::optional<InterfaceConfig> first = watch::choose_adapter(build_interface_configs(*snapshot), {}, &ignored))
                    fallback = first->description;
            }
        }
        QString error;
        const QString name = watch::diagnose_adapter(options.interface, fallback, &error);
        if (name.isEmpty()) {
            print_error(error);
            return watch::DIAGNOSE_CANNOT_TELL;
        }
        const bool json = options.json || !platform::stdout_is_terminal();
        return watch::run_diagnose(
            options, name, json, [](const QByteArray &bytes) { print(stdout, bytes); },
            [&options](const QString &text) {
                if (!options.quiet)
                    print_error(text);
            });
    }

    // 2. The adapter, from the same source the window lists.
    std::optional<InterfaceConfig> adapter;
    {
        std::string source_error;
        platform::AdapterSource source;
        const std::optional<platform::AdapterSnapshot> snapshot = source.query(source_error);
        if (!snapshot) {
            print_error(QStringLiteral("cannot list the adapters: ") + QString::fromStdString(source_error));
            return EXIT_NOT_HELD;
        }
        QString error;
        adapter = watch::choose_adapter(build_interface_configs(*snapshot), options.interface, &error);
        if (!adapter) {
            print_error(error);
            return EXIT_BAD_COMMAND_LINE;
        }
    }
    // IPv6 groups are received on the adapter's IPv6 address, IPv4 ones (and
    // unicast) on its first IPv4 address, as ever.
    const bool ipv6_groups = !options.groups.isEmpty() && options.groups.first().contains(QLatin1Char(':'));
    const QString listening = ipv6_groups ? adapter->ipv6_listening_address() : adapter->ipv4_addresses().first();
    if (listening.isEmpty()) {
        print_error(QStringLiteral("the adapter %1 has no IPv6 address to receive %2 on")
                        .arg(adapter->description, options.groups.first()));
        return EXIT_BAD_COMMAND_LINE;
    }
    const watch::WatchContext context{adapter->description, listening, options.port};
    for (const watch::RateExpectation &expectation : options.min_rates) {
        if (options.groups.isEmpty() && !expectation.group.isEmpty() && expectation.group != context.address) {
            print(stderr, watch::usage_error_text(QStringLiteral("--min-rate names %1, but without groups only unicast to %2 is watched")
                                                      .arg(expectation.group, context.address))
                              .toLocal8Bit());
            return EXIT_BAD_COMMAND_LINE;
        }
    }

    // 2b. The record, opened before anything is received so a file that
    // cannot be written is said at once.
    std::unique_ptr<watch::FlowRecord> record;
    if (!options.record_file.isEmpty()) {
        engine::ExportHeader header;
        header.program = watch::version_text().section(QLatin1Char('\n'), 0, 0);
        header.host = QSysInfo::machineHostName();
        header.adapter = context.interface;
        header.address = context.address;
        header.port = options.port;
        header.groups = options.groups;
        header.from_ms = QDateTime::currentMSecsSinceEpoch();
        QString error;
        record = watch::FlowRecord::open(options.record_file, header, &error);
        if (!record) {
            print_error(error);
            return EXIT_NOT_HELD;
        }
    }

    // 3. The socket worker and the joins monitor on the pool, as in the window.
    // Declared before the set, so the set (which waits for them) goes first.
    MulticastGroupControl socket_worker;
    JoinsMonitor joins_monitor(JOINS_POLL_INTERVAL);
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(2, QThreadPool::globalInstance()->maxThreadCount()));
    WorkerSet workers(QThreadPool::globalInstance());
    MulticastGroupSignals *socket_signals = socket_worker.signals_carrier();

    // 4. Open the socket on the adapter's address and join every group; the
    // outcomes come back inside the emissions.
    std::optional<StartFailure> start_failure;
    QObject::connect(socket_signals, &MulticastGroupSignals::start_failed, socket_signals,
                     [&](const StartFailure &failure) { start_failure = failure; }, Qt::DirectConnection);
    emit socket_signals->start(context.address, options.port);
    if (start_failure) {
        print_error(QStringLiteral("cannot open UDP port %1 on %2 (%3): %4")
                        .arg(options.port)
                        .arg(context.address, context.interface, start_failure->text));
        return EXIT_NOT_HELD;
    }
    std::optional<GroupResult> join_result;
    QObject::connect(socket_signals, &MulticastGroupSignals::result, socket_signals,
                     [&](const GroupResult &result) { join_result = result; }, Qt::DirectConnection);
    // Each group for every sender, or from each --source sender only.
    const QList<std::optional<QString>> senders = options.sources.isEmpty()
                                                      ? QList<std::optional<QString>>{std::nullopt}
                                                      : QList<std::optional<QString>>(options.sources.begin(),
                                                                                      options.sources.end());
    for (const QString &group : options.groups) {
        for (const std::optional<QString> &sender : senders) {
            join_result.reset();
            if (sender)
                emit socket_signals->join_source(group, *sender);
            else
                emit socket_signals->join(group);
            if (!join_result || !join_result->join) {
                // Also the engine's membership conflicts ("Joined Without
                // Source", "Joined From Sources"): their message says why.
                QString why = QStringLiteral("no answer");
                if (join_result && join_result->friendly)
                    why = join_result->friendly->message;
                else if (join_result && join_result->error && join_result->error->strerror)
                    why = *join_result->error->strerror;
                const QString what = sender ? QStringLiteral("%1 from %2").arg(group, *sender) : group;
                print_error(QStringLiteral("cannot join %1 on %2 (%3): %4").arg(what, context.interface, context.address, why));
                return EXIT_NOT_HELD;
            }
        }
    }
    const std::uint64_t generation = socket_worker.socket_generation();
    // 4b. A group silent for a few seconds is looked at on a thread of its
    // own; what is found goes out as a JSON line and in /metrics.
    watch::SilentGroupDiagnoses silent_groups(options, context.interface, steady_ms());

    // 5. The flows, from the worker's snapshots; the memberships, from the listing.
    watch::FlowBook book;
    QObject::connect(socket_signals, &MulticastGroupSignals::traffic, &app,
                     [&](const TrafficSnapshot &snapshot) {
                         book.apply(snapshot, generation, steady_ms());
                         if (record && snapshot.socket_generation == generation)
                             record->apply(snapshot, wall_minus_steady_ms());
                     });
    std::vector<watch::Membership> groups =
        watch::memberships({}, adapter->interface_index, options.groups, options.sources);
    QObject::connect(joins_monitor.signals_carrier(), &JoinsSignals::memberships, &app,
                     [&](const platform::MembershipRecords &records) {
                         groups = watch::memberships(records, adapter->interface_index, options.groups,
                                                     options.sources);
                     });
    workers.start(QStringLiteral("MulticastGroupControl"), &socket_worker);
    workers.start(QStringLiteral("JoinsMonitor"), &joins_monitor);

    // 6. Prometheus, when asked.
    std::unique_ptr<watch::MetricsServer> metrics;
    quint16 metrics_port = 0;
    if (options.metrics_address) {
        metrics = std::make_unique<watch::MetricsServer>([&] {
            watch::ServiceFacts facts;
            facts.version = watch::version_text().section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), -1);
            facts.qt_version = QString::fromLatin1(qVersion());
            facts.metrics_port = metrics_port;
            std::string process_error;
            facts.process = platform::read_process_figures(process_error);
            return watch::metrics_text(context, book, groups, steady_ms()) + silent_groups.metrics_text(context) +
                   watch::service_metrics_text(facts);
        });
        QString error;
        const quint16 port = metrics->listen(*options.metrics_address, options.metrics_port, &error);
        if (port == 0) {
            print_error(QStringLiteral("cannot serve metrics on %1: %2")
                            .arg(watch::listen_address_text(*options.metrics_address, options.metrics_port), error));
            socket_worker.shutdown_now = true;
            joins_monitor.shutdown_now = true;
            workers.wait(QDeadlineTimer(WORKER_SHUTDOWN_WAIT_MS));
            return EXIT_NOT_HELD;
        }
        metrics_port = port;
        // A port the system chose is said even with --quiet: nothing else tells it.
        if (!options.quiet || options.metrics_port == 0)
            print_error(QStringLiteral("metrics at http://%1/metrics")
                            .arg(watch::listen_address_text(*options.metrics_address, port)));
    }

    // 7. Once a second: rates, then the table or one JSON line per flow. Output
    // that cannot be written ends the run: a watch whose lines go nowhere
    // must not pass for one that is being read.
    std::optional<int> output_error;
    const auto output_failed = [&output_error](int error) {
        if (output_error)
            return;
        output_error = error;
        print_error(QStringLiteral("cannot write to standard output: ") + QString::fromLocal8Bit(std::strerror(error)));
        QCoreApplication::quit();
    };
    const bool table = !options.json && !options.quiet && platform::enable_terminal_escapes();
    QElapsedTimer run_clock;
    run_clock.start();
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, &app, [&] {
        book.tick(steady_ms());
        if (record && !record->tick(QDateTime::currentMSecsSinceEpoch())) {
            // A record that stopped being written must not pass for a whole one.
            if (!output_error)
                print_error(QStringLiteral("cannot write the record %1: %2").arg(options.record_file, record->error()));
            output_error = EIO;
            QCoreApplication::quit();
            return;
        }
        silent_groups.tick(book, steady_ms());
        if (options.quiet)
            return;
        const double elapsed = double(run_clock.elapsed()) / 1000.0;
        const std::int64_t now = steady_ms();
        if (table) {
            const QString screen = watch::render_table(context, book, groups, elapsed, now, terminal_rows() - 6 -
                                                                                              int(groups.size()));
            if (!print(stdout, "\x1b[H\x1b[J" + screen.toLocal8Bit()))
                output_failed(errno);
            return;
        }
        const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        QByteArray lines;
        for (const watch::FlowRow *row : book.busiest_first())
            lines += watch::flow_json_line(*row, context, time, elapsed, now);
        if (!print(stdout, lines))
            output_failed(errno);
    });
    report.start(REPORT_INTERVAL_MS);
    QObject::connect(&silent_groups, &watch::SilentGroupDiagnoses::diagnosed, &app, [&](const engine::Diagnosis &diagnosis) {
        if (table || options.quiet)
            return;
        const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        if (!print(stdout, watch::group_diagnosis_json_line(diagnosis, time, double(run_clock.elapsed()) / 1000.0)))
            output_failed(errno);
    });

    // 7b. The adapter, followed: made anew under its name, its groups are
    // joined again; lost, regained or beyond joining, the run says so.
    const std::string adapter_name = adapter->description.toStdString();
    const bool followable = platform::adapter_index_by_name(adapter_name) == adapter->interface_index;
    if (!followable && !options.quiet)
        print_error(QStringLiteral("cannot follow %1 by its name; a replaced adapter will not be joined again")
                        .arg(context.interface));
    watch::LinkFollower link(
        context.interface, adapter->interface_index,
        [&adapter_name] { return platform::adapter_index_by_name(adapter_name); },
        [&] { return watch::join_again(socket_signals, options.groups, options.sources); });
    QTimer link_check;
    QObject::connect(&link_check, &QTimer::timeout, &app, [&] {
        for (const watch::LinkEvent &event : link.check(steady_ms())) {
            print_error(event.text);
            if (!table && !options.quiet)
                print(stdout, watch::link_json_line(event, double(run_clock.elapsed()) / 1000.0));
            if (event.kind == watch::LinkEvent::Kind::failed)
                QCoreApplication::quit();
        }
    });
    if (followable)
        link_check.start(watch::LinkFollower::LOOK_INTERVAL_MS);

    // 8. The end: the duration, or Ctrl-C or SIGTERM through stop_signals.
    std::optional<watch::RunDeadline> run_end;
    if (options.duration_seconds)
        run_end.emplace(std::chrono::milliseconds(std::int64_t(*options.duration_seconds * 1000)),
                        [] { QCoreApplication::quit(); });
    if (table && !print(stdout, "\x1b[H\x1b[J" + watch::render_table(context, book, groups, 0, steady_ms(), 0).toLocal8Bit()))
        output_failed(errno);
    if (!output_error)
        app.exec();
    report.stop();
    link_check.stop();

    // 9. Take the last snapshot (the worker hands one over at most every
    // SNAPSHOT_INTERVAL_MS), then stop the workers and close the socket.
    {
        QEventLoop last;
        QTimer::singleShot(3 * MulticastGroupControl::SNAPSHOT_INTERVAL_MS, &last, &QEventLoop::quit);
        last.exec();
    }
    const double elapsed = double(run_clock.elapsed()) / 1000.0;
    const std::int64_t now = steady_ms();
    socket_worker.shutdown_now = true;
    joins_monitor.shutdown_now = true;
    const QStringList stuck = workers.wait(QDeadlineTimer(WORKER_SHUTDOWN_WAIT_MS));
    emit socket_signals->stop();

    // 10. The summary and whether the expectations held.
    book.tick(steady_ms());
    const std::vector<watch::ExpectationResult> results = watch::check_expectations(options, context, book, now);
    const bool summary_written =
        options.json || !platform::stdout_is_terminal()
            ? print(stdout, watch::summary_json_line(context, book, groups, results, elapsed, now, link.events()))
            : print(stdout,
                    watch::summary_text(context, book, groups, results, elapsed, now, link.events()).toLocal8Bit());
    if (!summary_written)
        output_failed(errno);
    if (record && !record->finish(book, QDateTime::currentMSecsSinceEpoch())) {
        print_error(QStringLiteral("cannot write the record %1: %2").arg(options.record_file, record->error()));
        output_error = EIO;
    }
    if (!stuck.isEmpty()) {
        // A worker that does not end would keep the set's destructor waiting.
        print_error(QStringLiteral("a worker did not stop: ") + stuck.join(QLatin1String(", ")));
        std::_Exit(EXIT_NOT_HELD);
    }
    if (output_error)
        return EXIT_NOT_HELD;
    return watch::all_held(results) && watch::link_held(link.events()) ? EXIT_HELD : EXIT_NOT_HELD;
}
