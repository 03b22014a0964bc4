#pragma once

// The command line of gravelin-watch, spelled like gravelin-send's: GNU-style
// options (long names with unique prefixes, "--name=value" or "--name value",
// short options that may be bundled, "--" ends the options), the groups as
// arguments. Read into one record, or an error in plain words.

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace watch {

inline constexpr const char PROGRAM_NAME[] = "gravelin-watch";
// About three years, like gravelin-send's bound.
inline constexpr double MAX_DURATION_SECONDS = 100'000'000.0;

// "--min-rate [GROUP=]N": at least N datagrams per second reach GROUP, or
// every watched destination when no group is named.
struct RateExpectation {
    QString group;  // dotted decimal; empty for every watched destination
    double per_second = 0;
    bool operator==(const RateExpectation &) const = default;
};

struct WatchOptions {
    QString interface;  // as given: an adapter name or one of its addresses; empty for the first adapter
    quint16 port = 0;
    QStringList groups;  // dotted decimal, in the order given, each once
    // --source: every group is joined from these senders only (a
    // source-specific join per group and source); empty for every sender.
    QStringList sources;  // dotted decimal, in the order given, each once
    bool json = false;
    bool quiet = false;
    std::optional<double> duration_seconds;
    // --metrics: where /metrics is served; 127.0.0.1 unless an address is given.
    std::optional<QHostAddress> metrics_address;
    quint16 metrics_port = 0;
    std::vector<RateExpectation> min_rates;
    std::optional<double> max_loss_percent;
    // --record: the file each flow's seconds and the final table go to; empty: none.
    QString record_file;
    // --diagnose: look once at why each group does (not) arrive, print the
    // checks and end; --duration is then how long to listen (3 s unless given).
    bool diagnose = false;

    bool operator==(const WatchOptions &) const = default;
};

enum class ParseAction { run, show_help, show_version, error };

struct ParseOutcome {
    ParseAction action = ParseAction::error;
    WatchOptions options;  // meaningful for ParseAction::run
    QString error;         // one line, without the program name, for ParseAction::error
};

// Reads the arguments that follow the program name.
ParseOutcome parse_arguments(const QStringList &arguments);

QString usage_text();
QString version_text();
// The two lines printed for a bad command line.
QString usage_error_text(const QString &error);

// Strict dotted decimal ("239.1.2.3"), in host byte order.
std::optional<quint32> parse_dotted_ipv4(const QString &text);

} // namespace watch
