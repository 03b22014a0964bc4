// gravelin-watch's logic without a socket: the command line, the flows kept
// from snapshots, the expectations, the JSON lines, the terminal table, the
// memberships read from the system's listing and the Prometheus text; and the
// metrics endpoint answered over loopback, within its limits.

#include "platform/joins_listing.h"
#include "watch/link_follower.h"
#include "watch/metrics_server.h"
#include "watch/watch_options.h"
#include "watch/watch_report.h"
#include "workers/interface_config.h"
#include "workers/joins_monitor.h"  // platform::MembershipRecords as test data

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest/QtTest>
#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <cmath>
#include <thread>
#include <unistd.h>

using namespace watch;

// Lets these two types travel in a QVariant, which is how QFETCH hands the columns of a data table
// to its test.
Q_DECLARE_METATYPE(watch::ParseAction)
Q_DECLARE_METATYPE(watch::WatchOptions)

namespace {

// The watch that the pure tests pretend to run. Its three values come back in the expected JSON,
// the metric labels and the table heading, so a change here must be followed there.
const WatchContext CONTEXT{QStringLiteral("eth0"), QStringLiteral("10.0.0.5"), 5000};

// Makes a flow whose other figures follow from its arguments: flow(1, ..., 50) sends from port
// 5001, has serial 2 and 50,000 bytes. The same id gives the same serial, so a later snapshot made
// with it continues the same flow. At 1000 bytes a datagram, the expected bit rates are 8000 times
// the datagram rates.
FlowSnapshot flow(std::uint64_t id, const char *sender, const char *group, std::uint64_t datagrams,
                  std::int64_t last_heard_ms = 0)
{
    FlowSnapshot f;
    f.id = id;
    f.serial = id + 1;
    f.sender_address = QLatin1String(sender);
    f.sender_port = std::uint16_t(5000 + id);
    f.destination = QLatin1String(group);
    f.datagrams = datagrams;
    f.bytes = datagrams * 1000;
    f.last_heard_ms = last_heard_ms;
    return f;
}

// Figures of a stream that carries sequence numbers. The has_ flags matter as much as the counts,
// because they tell a measured 0 from a figure the payload cannot give; has_continuity stays unset
// here.
engine::FlowFigures numbered(std::uint64_t expected, std::uint64_t lost, std::uint64_t out_of_order = 0,
                             std::uint64_t duplicates = 0, double jitter_ms = 0)
{
    engine::FlowFigures figures;
    figures.kind = engine::PayloadKind::Gravelin;
    figures.has_sequence = true;
    figures.has_jitter = true;
    figures.expected = expected;
    figures.lost = lost;
    figures.out_of_order = out_of_order;
    figures.duplicates = duplicates;
    figures.jitter_ms = jitter_ms;
    return figures;
}

// Wraps flows as one reading of the socket numbered by generation. The remaining members get
// neutral values; tests that need a time stamp or a drop count set it on the result.
TrafficSnapshot snapshot(std::uint64_t generation, std::vector<FlowSnapshot> flows)
{
    return TrafficSnapshot{generation, std::move(flows), 0, {}};
}

// Options for judging expectations directly, bypassing the command line. An empty max_loss means
// no loss limit was asked for, which differs from a limit of 0.
WatchOptions options_with(QStringList groups, std::vector<RateExpectation> rates, std::optional<double> max_loss)
{
    WatchOptions options;
    options.port = 5000;
    options.groups = std::move(groups);
    options.min_rates = std::move(rates);
    options.max_loss_percent = max_loss;
    return options;
}

} // namespace

// Most of the reporting tests share one path: made-up flows go into a FlowBook with apply(),
// tick() turns the counts into rates, and the JSON, table or metrics functions render the book
// together with memberships and results. apply() must come before the tick() that is to see its
// counts. The endpoint tests instead run a real MetricsServer in this thread's event loop and talk
// to it from a second thread over loopback.
class TestWatch : public QObject {
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void help_names_the_exit_statuses();
    void book_keeps_the_socket_flows_and_rates();
    void book_measures_rates_over_the_snapshots_times();
    void link_follower_joins_again_when_the_adapter_is_made_anew();
    void rank_holds_at_a_step_boundary();
    void expectations_data();
    void expectations();
    void json_line_carries_the_figures_the_kind_gives();
    void summary_line_says_whether_it_held();
    void memberships_from_the_listing();
    void memberships_with_sources_data();
    void memberships_with_sources();
    void ipv6_memberships_data();
    void ipv6_memberships();
    void summary_and_metrics_name_the_sources();
    void unlisted_sources_are_unknown_data();
    void unlisted_sources_are_unknown();
    void adapter_choice_data();
    void adapter_choice();
    void table_rows_busiest_first_and_bounded();
    void last_heard();
    void metrics_text_families_and_samples();
    void host_drops_in_json_metrics_and_text();
    void a_row_given_to_another_flow_starts_over();
    void metrics_label_values_escaped_data();
    void metrics_label_values_escaped();
    void metrics_of_the_watch_itself();
    void metrics_endpoint_answers_data();
    void metrics_endpoint_answers();
    void metrics_endpoint_taken_port();
    void metrics_endpoint_keeps_alive();
    void metrics_endpoint_limits_data();
    void metrics_endpoint_limits();
    void metrics_endpoint_bounds_connections();
};

// One row per command line. For an error the third column is a part of the message; for a run the
// last column is the complete set of options, so a parser that touches an unrelated option fails
// as well.
void TestWatch::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<ParseAction>("action");
    QTest::addColumn<QString>("error");  // a part of it, for ParseAction::error
    QTest::addColumn<WatchOptions>("expected");

    // Builds the expected options from the defaults plus port 5000, so each row states only what
    // its arguments change.
    const auto run = [](auto change) {
        WatchOptions o;
        o.port = 5000;
        change(o);
        return o;
    };
    // Stands in the last column of rows that do not run; options() compares the options for
    // ParseAction::run alone.
    const WatchOptions none;
    QTest::newRow("port only, unicast") << QStringList{"-p", "5000"} << ParseAction::run << QString()
                                        << run([](WatchOptions &) {});
    QTest::newRow("long forms with =") << QStringList{"--port=5000", "--interface=eth0", "--json", "--duration=2.5", "239.1.2.3"}
                                       << ParseAction::run << QString() << run([](WatchOptions &o) {
                                              o.interface = "eth0";
                                              o.json = true;
                                              o.duration_seconds = 2.5;
                                              o.groups = {"239.1.2.3"};
                                          });
    // In -qp5000 the q takes no value, so the p follows in the same word and takes the rest, 5000,
    // as its own.
    QTest::newRow("short cluster and attached value")
        << QStringList{"-qp5000", "-i", "10.0.0.5", "239.1.2.3", "239.1.2.4"} << ParseAction::run << QString()
        << run([](WatchOptions &o) {
               o.quiet = true;
               o.interface = "10.0.0.5";
               o.groups = {"239.1.2.3", "239.1.2.4"};
           });
    // A long option may be cut short as long as only one name begins that way: --po can only be
    // --port here, and --dur only --duration.
    QTest::newRow("unique prefix") << QStringList{"--po", "5000", "--dur", "1"} << ParseAction::run << QString()
                                   << run([](WatchOptions &o) { o.duration_seconds = 1; });
    // A bare number is a port, and the endpoint then listens on loopback alone; being reachable
    // from other machines has to be asked for with an address.
    QTest::newRow("metrics port only: loopback") << QStringList{"-p", "5000", "--metrics", "9105"} << ParseAction::run << QString()
                                                 << run([](WatchOptions &o) {
                                                        o.metrics_address = QHostAddress(QHostAddress::LocalHost);
                                                        o.metrics_port = 9105;
                                                    });
    QTest::newRow("metrics address") << QStringList{"-p", "5000", "--metrics=0.0.0.0:9105"} << ParseAction::run << QString()
                                     << run([](WatchOptions &o) {
                                            o.metrics_address = QHostAddress(QHostAddress::AnyIPv4);
                                            o.metrics_port = 9105;
                                        });
    // 2.5k is read as 2500. A rate without a group is kept with an empty group name, which
    // check_expectations() applies to each watched group. The percent sign after the loss is
    // optional.
    QTest::newRow("expectations") << QStringList{"-p", "5000", "--min-rate", "239.1.2.3=2.5k", "--min-rate=10",
                                                 "--max-loss", "0.5%", "239.1.2.3"}
                                  << ParseAction::run << QString() << run([](WatchOptions &o) {
                                         o.groups = {"239.1.2.3"};
                                         o.min_rates = {{"239.1.2.3", 2500}, {QString(), 10}};
                                         o.max_loss_percent = 0.5;
                                     });
    // Options and groups may be mixed on the line. A source is not tied to the group beside it:
    // both sources are kept in one list for both groups.
    QTest::newRow("sources apply to every group") << QStringList{"-p", "5000", "--source", "10.0.0.2", "232.1.1.1",
                                                                 "--source=10.0.0.3", "232.1.1.2"}
                                                  << ParseAction::run << QString() << run([](WatchOptions &o) {
                                                         o.groups = {"232.1.1.1", "232.1.1.2"};
                                                         o.sources = {"10.0.0.2", "10.0.0.3"};
                                                     });
    QTest::newRow("source by unique prefix") << QStringList{"-p", "5000", "--so", "192.168.7.1", "239.1.2.3"}
                                             << ParseAction::run << QString() << run([](WatchOptions &o) {
                                                    o.groups = {"239.1.2.3"};
                                                    o.sources = {"192.168.7.1"};
                                                });
    QTest::newRow("diagnose") << QStringList{"-p", "5000", "-i", "eth1", "--diagnose", "--json", "-t", "2", "239.1.2.3"}
                              << ParseAction::run << QString() << run([](WatchOptions &o) {
                                     o.interface = "eth1";
                                     o.diagnose = true;
                                     o.json = true;
                                     o.duration_seconds = 2;
                                     o.groups = {"239.1.2.3"};
                                 });
    // Diagnosing is about a group's path, so a line that would be valid for plain unicast is
    // refused once --diagnose is on it.
    QTest::newRow("diagnose without a group") << QStringList{"-p", "5000", "--diagnose"} << ParseAction::error
                                              << "--diagnose needs a GROUP" << none;
    QTest::newRow("diagnose with an expectation") << QStringList{"-p", "5000", "--diagnose", "--min-rate", "1", "239.1.2.3"}
                                                  << ParseAction::error << "takes no --metrics, --min-rate or --max-loss" << none;
    // Both --duration and --diagnose begin with --d, so the short form that a single match would
    // allow is refused rather than guessed.
    QTest::newRow("--d is now two options") << QStringList{"-p", "5000", "--d", "1"} << ParseAction::error << "ambiguous" << none;
    QTest::newRow("-- ends the options") << QStringList{"-p", "5000", "--", "239.1.2.3"} << ParseAction::run << QString()
                                         << run([](WatchOptions &o) { o.groups = {"239.1.2.3"}; });
    // The unknown option stands before -h, and the outcome is the error, not the help.
    QTest::newRow("help wins") << QStringList{"--bogus-later", "-h"} << ParseAction::error << "unrecognized option" << none;
    // For help and version only the action is compared. The version row shows that neither needs a
    // port.
    QTest::newRow("help") << QStringList{"-p", "5000", "--help"} << ParseAction::show_help << QString() << none;
    QTest::newRow("version") << QStringList{"--version"} << ParseAction::show_version << QString() << none;

    QTest::newRow("no port") << QStringList{"239.1.2.3"} << ParseAction::error << "no port given" << none;
    // Ports run from 1 to 65535: this row and the next stand just outside either end.
    QTest::newRow("port 0") << QStringList{"-p", "0"} << ParseAction::error << "invalid port '0'" << none;
    QTest::newRow("port too big") << QStringList{"-p", "65536"} << ParseAction::error << "invalid port" << none;
    // A short option lacking its value is reported by its letter, a long one by its full name in
    // quotes, hence two rows for one mistake.
    QTest::newRow("port missing value") << QStringList{"-p"} << ParseAction::error << "requires an argument -- 'p'" << none;
    QTest::newRow("long missing value") << QStringList{"--port"} << ParseAction::error << "'--port' requires an argument" << none;
    // Three options begin with --m: --metrics, --min-rate and --max-loss.
    QTest::newRow("ambiguous prefix") << QStringList{"--m", "1"} << ParseAction::error << "ambiguous" << none;
    QTest::newRow("flag with value") << QStringList{"--json=yes", "-p", "1"} << ParseAction::error << "doesn't allow" << none;
    QTest::newRow("unicast group") << QStringList{"-p", "5000", "10.0.0.1"} << ParseAction::error << "not an IPv4 multicast group" << none;
    // A group must be four plain decimal parts. Short forms such as 239.1 and parts with a leading
    // zero, which some address parsers read as octal, are refused instead of being turned into
    // some other address.
    QTest::newRow("shorthand group") << QStringList{"-p", "5000", "239.1"} << ParseAction::error << "not an IPv4 multicast" << none;
    QTest::newRow("octal part") << QStringList{"-p", "5000", "239.01.2.3"} << ParseAction::error << "not an IPv4 multicast" << none;
    QTest::newRow("group twice") << QStringList{"-p", "5000", "239.1.2.3", "239.1.2.3"} << ParseAction::error << "given twice" << none;
    for (const char *bad : {"0.0.0.0", "224.0.0.1", "232.1.1.1", "239.255.255.255", "240.0.0.1", "255.255.255.255",
                            "10.0.0", "10.0.0.256", "010.0.0.1", ""}) {
        QTest::addRow("source %s", bad) << QStringList{"-p", "5000", "--source", bad, "232.1.1.1"} << ParseAction::error
                                        << QStringLiteral("invalid --source '%1'").arg(QLatin1String(bad)) << none;
    }
    // A source filters a multicast join, so without a group there is nothing for it to apply to.
    QTest::newRow("source without group") << QStringList{"-p", "5000", "--source", "10.0.0.2"} << ParseAction::error
                                          << "--source needs a GROUP" << none;
    QTest::newRow("source twice") << QStringList{"-p", "5000", "--source", "10.0.0.2", "--source=10.0.0.2", "232.1.1.1"}
                                  << ParseAction::error << "source 10.0.0.2 is given twice" << none;
    QTest::newRow("metrics :port: every address of both families")
        << QStringList{"-p", "5000", "--metrics", ":9105"} << ParseAction::run << QString() << run([](WatchOptions &o) {
               o.metrics_address = QHostAddress(QHostAddress::Any);
               o.metrics_port = 9105;
           });
    // The brackets separate the colons of the address from the one before the port. They are
    // required for IPv6 and refused for IPv4, as two rows further down check.
    QTest::newRow("metrics IPv6") << QStringList{"-p", "5000", "--metrics", "[::1]:9105"} << ParseAction::run << QString()
                                  << run([](WatchOptions &o) {
                                         o.metrics_address = QHostAddress(QHostAddress::LocalHostIPv6);
                                         o.metrics_port = 9105;
                                     });
    QTest::newRow("source missing value") << QStringList{"-p", "5000", "232.1.1.1", "--source"} << ParseAction::error
                                          << "'--source' requires an argument" << none;
    QTest::newRow("duration 0") << QStringList{"-p", "5000", "-t", "0"} << ParseAction::error << "invalid duration" << none;
    // 1e3 is a number to most parsers, but only plain decimal notation is taken for a duration.
    QTest::newRow("duration exponent") << QStringList{"-p", "5000", "-t", "1e3"} << ParseAction::error << "invalid duration" << none;
    // The address must be numeric; host names are not looked up, not even localhost.
    QTest::newRow("metrics bad address") << QStringList{"-p", "5000", "--metrics", "localhost:9"} << ParseAction::error << "invalid --metrics address" << none;
    QTest::newRow("metrics IPv6 without brackets") << QStringList{"-p", "5000", "--metrics", "::1:9105"} << ParseAction::error << "invalid --metrics address" << none;
    QTest::newRow("metrics IPv4 in brackets") << QStringList{"-p", "5000", "--metrics", "[127.0.0.1]:9105"} << ParseAction::error << "invalid --metrics address" << none;
    QTest::newRow("metrics no port") << QStringList{"-p", "5000", "--metrics", "127.0.0.1:"} << ParseAction::error << "invalid --metrics" << none;
    // A lone number is taken as a port, and 70000 is beyond 65535.
    QTest::newRow("metrics bad port") << QStringList{"-p", "5000", "--metrics", "70000"} << ParseAction::error << "invalid --metrics" << none;
    QTest::newRow("min-rate 0") << QStringList{"-p", "5000", "--min-rate", "0"} << ParseAction::error << "invalid --min-rate" << none;
    // A rate for a group that is not joined could never hold, so it is refused at the start
    // instead of failing at the end.
    QTest::newRow("min-rate group not watched") << QStringList{"-p", "5000", "--min-rate", "239.9.9.9=1", "239.1.2.3"}
                                               << ParseAction::error << "not one of the groups" << none;
    // A loss limit is a percentage from 0 to 100; this row and the next lie on either side.
    QTest::newRow("max-loss over 100") << QStringList{"-p", "5000", "--max-loss", "101"} << ParseAction::error << "invalid --max-loss" << none;
    QTest::newRow("max-loss negative") << QStringList{"-p", "5000", "--max-loss=-1"} << ParseAction::error << "invalid --max-loss" << none;

    // IPv6 groups and sources, kept in their canonical text.
    QTest::newRow("ipv6 groups canonical") << QStringList{"-p", "5000", "FF0E:0::1234", "ff05::2"} << ParseAction::run
                                           << QString() << run([](WatchOptions &o) { o.groups = {"ff0e::1234", "ff05::2"}; });
    // The group inside --min-rate is brought to the same spelling as the GROUP argument. Otherwise
    // ff3e:0::8000:1 would not be recognised as the watched ff3e::8000:1.
    QTest::newRow("ipv6 source and rate") << QStringList{"-p", "5000", "--source", "2001:DB8::5", "--min-rate",
                                                         "ff3e:0::8000:1=10", "ff3e::8000:1"}
                                          << ParseAction::run << QString() << run([](WatchOptions &o) {
                                                 o.groups = {"ff3e::8000:1"};
                                                 o.sources = {"2001:db8::5"};
                                                 o.min_rates = {watch::RateExpectation{"ff3e::8000:1", 10}};
                                             });
    // Duplicates are sought after the spelling is settled, so two ways of writing ff0e::1 clash,
    // and the message uses the settled one.
    QTest::newRow("ipv6 group twice, two forms") << QStringList{"-p", "5000", "ff0e::1", "FF0E:0::1"} << ParseAction::error
                                                 << "group ff0e::1 is given twice" << none;
    QTest::newRow("ipv6 unicast group") << QStringList{"-p", "5000", "2001:db8::5"} << ParseAction::error
                                        << "'2001:db8::5' is not an IPv6 multicast group: give one in ff00::/8" << none;
    // One watch has one IP version: the groups must agree among themselves, and the sources with
    // the groups, as the next row shows.
    QTest::newRow("ipv4 and ipv6 groups") << QStringList{"-p", "5000", "239.1.2.3", "ff0e::1"} << ParseAction::error
                                          << "of different IP versions" << none;
    QTest::newRow("ipv4 source for ipv6 group") << QStringList{"-p", "5000", "--source", "10.0.0.2", "ff3e::1"}
                                                << ParseAction::error << "source 10.0.0.2 is not of the groups' IP version" << none;
    QTest::newRow("ipv6 multicast source") << QStringList{"-p", "5000", "--source", "ff0e::1", "ff3e::1"}
                                           << ParseAction::error << "invalid --source 'ff0e::1'" << none;
}

// Compares the action first, since the rest depends on it: an error is checked by its message, a
// run by its options, and help or version by the action alone.
void TestWatch::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(ParseAction, action);
    QFETCH(QString, error);
    QFETCH(WatchOptions, expected);
    const ParseOutcome outcome = parse_arguments(arguments);
    QCOMPARE(int(outcome.action), int(action));
    if (action == ParseAction::error) {
        QVERIFY2(outcome.error.contains(error), qPrintable(outcome.error));
        // The text printed for a usage error opens with the program name and the very message the
        // parser gave, on a line of its own.
        QVERIFY2(usage_error_text(outcome.error).startsWith(QStringLiteral("gravelin-watch: ") + outcome.error + '\n'),
                 qPrintable(usage_error_text(outcome.error)));
    } else if (action == ParseAction::run) {
        // Compares the whole structure, so an option the row does not mention must still have its
        // default.
        QVERIFY(outcome.options == expected);
    }
}

void TestWatch::help_names_the_exit_statuses()
{
    const QString help = usage_text();
    QVERIFY(help.startsWith(QStringLiteral("Usage: gravelin-watch ")));
    // Scripts act on the exit status, so the help has to state these lines as they are, spacing
    // included.
    for (const char *line : {"\n  0    every expectation held", "\n  1    an expectation did not hold", "\n  2    bad command line"})
        QVERIFY2(help.contains(QLatin1String(line)), line);
    // No help line is longer than 79 characters, so it does not wrap on a terminal 80 columns
    // wide.
    for (const QString &line : help.split('\n'))
        QVERIFY2(line.size() <= 79, qPrintable(line));
    QVERIFY(version_text().contains(QStringLiteral("\nLicense: MIT\n")));
    QVERIFY(version_text().contains(QStringLiteral("Copyright (c) The Gravelin authors")));
}

// Follows two flows of one socket through two snapshots and checks sums, rates, order and the time
// first seen. The ids 0 and 2 leave a gap, which must not turn into a row.
void TestWatch::book_keeps_the_socket_flows_and_rates()
{
    FlowBook book;
    // The second argument is the generation of the socket now in use, the third the time of
    // arrival. Only a snapshot with that generation is counted.
    book.apply(snapshot(3, {flow(0, "10.0.0.1", "239.1.2.3", 100), flow(2, "10.0.0.2", "239.1.2.3", 10)}), 3, 1000);
    // A snapshot of an earlier socket counts nothing.
    book.apply(snapshot(2, {flow(0, "10.9.9.9", "239.1.2.3", 5000)}), 3, 1100);
    book.tick(1000);
    // 100 and 10 from the two senders. Had the snapshot of generation 2 been let in, its 5000
    // would show here.
    QCOMPARE(book.datagrams_to("239.1.2.3"), 110u);
    QCOMPARE(book.first_seen_to("239.1.2.3"), 1000);
    // 0 stands for a group from which nothing has come so far.
    QCOMPARE(book.first_seen_to("239.9.9.9"), 0);
    // Only the changed flow comes again; the other keeps its figures.
    book.apply(snapshot(3, {flow(2, "10.0.0.2", "239.1.2.3", 410)}), 3, 2000);
    // The second flow went from 10 to 410 in the two seconds between the snapshots: 400 / 2 = 200
    // a second. The first was absent from the last snapshot, so its rate is 0 while its total
    // stays at 100.
    book.tick(3000);  // two seconds later
    const std::vector<const FlowRow *> order = book.busiest_first();
    QCOMPARE(order.size(), std::size_t(2));  // id 1 was never heard of
    QCOMPARE(order[0]->flow.sender_address, QStringLiteral("10.0.0.2"));
    QCOMPARE(order[0]->rate, 200.0);
    QCOMPARE(order[1]->rate, 0.0);
    QCOMPARE(order[1]->flow.datagrams, 100u);
    // The first arrival stays at 1000 although a newer snapshot came at 2000; averages over the
    // life of a flow start from it.
    QCOMPARE(order[0]->first_seen_ms, 1000);
}

// The rate is what the snapshots counted over the time between their stamps,
// not between two ticks: two snapshots 1.25 s apart with 1250 datagrams
// between them read 1000/s whenever the ticks fall. Equal flows whose counts
// differ by a datagram from tick to tick keep the order they were heard in.
void TestWatch::book_measures_rates_over_the_snapshots_times()
{
    FlowBook book;
    // A snapshot with a given time of taking. taken_ns is in nanoseconds, so the milliseconds used
    // by the rest of the test are multiplied by a million.
    const auto stamped = [](std::int64_t taken_ms, std::vector<FlowSnapshot> flows) {
        TrafficSnapshot s{1, std::move(flows), 0, {}};
        s.taken_ns = taken_ms * 1'000'000;
        return s;
    };
    // Both flows start as equals but for one datagram. This first snapshot and the tick after it
    // only give the later differences something to be measured from.
    book.apply(stamped(10'000, {flow(0, "10.0.0.1", "239.1.2.3", 1000), flow(1, "10.0.0.2", "239.1.2.3", 1001)}), 1, 10'000);
    book.tick(10'030);
    // Running totals, as the engine reports them; the book has to take the differences itself.
    std::uint64_t a = 1000, b = 1001;
    for (int tick = 1; tick <= 10; ++tick) {
        // The second flow is a datagram ahead at every other stamp.
        a += tick % 2 ? 1251 : 1249;
        // After tick 1 the totals are 2251 and 2250, after tick 2 they are 3500 and 3501, so the
        // lead changes hands. The rates swing between 1251 / 1.25 = 1000.8 and 1249 / 1.25 =
        // 999.2.
        b += tick % 2 ? 1249 : 1251;
        const std::int64_t taken = 10'000 + tick * 1250;
        book.apply(stamped(taken, {flow(0, "10.0.0.1", "239.1.2.3", a), flow(1, "10.0.0.2", "239.1.2.3", b)}), 1, taken);
        // The ticks come late, by more each time (less than the hand-over
        // bound: a running stream is handed over sooner than that).
        book.tick(taken + 15 * tick);
        const std::vector<const FlowRow *> order = book.busiest_first();
        // On even ticks the other flow is faster by 1.6 a second. Sorting by the exact rate would
        // make the two rows change places at every tick, so such a small difference must not
        // count.
        QCOMPARE(order[0]->flow.sender_address, QStringLiteral("10.0.0.1"));
        for (const FlowRow *row : order) {
            // The true deviation is 0.8 a second, half of what is allowed.
            QVERIFY2(std::abs(row->rate - 1000.0) <= 1.6, qPrintable(QString::number(row->rate)));
            // The bit rate must come from the same interval as the datagram rate, so at 1000 bytes
            // each it is exactly 8000 times as large.
            QCOMPARE(flow_json(*row, CONTEXT, taken).value("bits_per_s").toDouble(), row->rate * 1000 * 8);
        }
    }
    // Silent: no rate, whatever time passes.
    book.tick(40'000);
    QCOMPARE(book.rows()[0].rate, 0.0);
}

// The follower's states with a made-up adapter: gone, back (joined again),
// replaced between two looks, and back where joining keeps failing.
void TestWatch::link_follower_joins_again_when_the_adapter_is_made_anew()
{
    // The made-up adapter: the follower asks for its index and for a new join through the two
    // lambdas, which read these variables by reference. An index of 0 means that no such adapter
    // exists; a refusal left empty means that the join succeeded.
    unsigned index = 5;
    QString refusal;
    int rejoins = 0;
    LinkFollower link(QStringLiteral("gva0"), 5, [&] { return index; }, [&] {
        ++rejoins;
        return refusal;
    });
    // The index is still the 5 the follower was built with, so the memberships are taken as intact
    // and nothing is joined again.
    QVERIFY(link.check(1000).empty());  // down and up keeps the index: nothing to do
    index = 0;
    std::vector<LinkEvent> events = link.check(2000);
    QCOMPARE(events.size(), std::size_t(1));
    QCOMPARE(events[0].kind, LinkEvent::Kind::lost);
    QVERIFY2(events[0].text.startsWith(QStringLiteral("gva0 is gone")), qPrintable(events[0].text));
    QVERIFY(link.lost());
    // A loss is reported once. Later looks during the same outage return no events, so the log
    // does not repeat itself.
    QVERIFY(link.check(2250).empty());
    QCOMPARE(rejoins, 0);  // nothing to join on while it is gone
    // A new index means a new adapter without the old memberships, so the follower joins again.
    // The outage runs from the look that found the loss to the one that mended it: 4500 - 2000 =
    // 2500 ms.
    index = 7;
    events = link.check(4500);
    QCOMPARE(events.size(), std::size_t(1));
    QCOMPARE(events[0].kind, LinkEvent::Kind::regained);
    QCOMPARE(events[0].outage_s, 2.5);
    QVERIFY2(events[0].text.contains(QStringLiteral("after 2.5 s")), qPrintable(events[0].text));
    QVERIFY(!link.lost());
    QCOMPARE(rejoins, 1);
    QVERIFY(link.check(4750).empty());
    // Deleted and made again between two looks: lost and regained at once.
    index = 9;
    events = link.check(5000);
    QCOMPARE(events.size(), std::size_t(2));
    QCOMPARE(events[0].kind, LinkEvent::Kind::lost);
    QVERIFY2(events[0].text.contains(QStringLiteral("index 9, was 7")), qPrintable(events[0].text));
    QCOMPARE(events[1].kind, LinkEvent::Kind::regained);
    // Both losses so far were followed by a successful join, so the memberships count as held over
    // the run.
    QVERIFY(link_held(link.events()));
    // Back, but joining fails: tried at every look for the patience, then given up.
    index = 0;
    link.check(6000);
    index = 11;
    // From here on joining is refused. The look at 6000 has already reported the loss, so the
    // failed attempts that follow are silent until patience runs out.
    refusal = QStringLiteral("239.1.2.3: No such device");
    const int before = rejoins;
    for (std::int64_t at = 7000; at < 7000 + LinkFollower::REJOIN_PATIENCE_MS; at += 250)
        QVERIFY(link.check(at).empty());
    // One attempt for each look, 250 ms apart, and none skipped: the follower keeps no waiting
    // time of its own between attempts.
    QCOMPARE(rejoins - before, int(LinkFollower::REJOIN_PATIENCE_MS / 250));
    // The look that reaches the patience limit gives up, and the event carries the reason of the
    // last refusal.
    events = link.check(7000 + LinkFollower::REJOIN_PATIENCE_MS);
    QCOMPARE(events.size(), std::size_t(1));
    QCOMPARE(events[0].kind, LinkEvent::Kind::failed);
    QVERIFY2(events[0].text.endsWith(QStringLiteral(": 239.1.2.3: No such device")), qPrintable(events[0].text));
    QVERIFY(link.failed());
    // Giving up is final. Even much later the follower reports nothing more.
    QVERIFY(link.check(30000).empty());
    QVERIFY(!link_held(link.events()));
    // Lost and regained twice, then lost and failed.
    QCOMPARE(link.events().size(), std::size_t(6));

    // As JSON: a line of its own, and the summary's list and verdict.
    const QJsonObject line = QJsonDocument::fromJson(link_json_line(events[0], 17.25)).object();
    QCOMPARE(line.value("type").toString(), QStringLiteral("link"));
    QCOMPARE(line.value("event").toString(), QStringLiteral("failed"));
    QCOMPARE(line.value("elapsed_s").toDouble(), 17.25);
    QCOMPARE(line.value("interface").toString(), QStringLiteral("gva0"));
    // Lost at 6000 and given up at 17,000, so the outage is 11 seconds; this also fixes the
    // patience at 10,000 ms, or 40 attempts.
    QCOMPARE(line.value("outage_s").toDouble(), 11.0);
    // No flows and no expectations are passed, so the false verdict can come only from the link
    // events: a run that ended without its memberships has not held, whatever else was asked.
    const QJsonObject summary =
        QJsonDocument::fromJson(summary_json_line(CONTEXT, FlowBook(), {}, {}, 20, 30000, link.events())).object();
    QCOMPARE(summary.value("link_events").toArray().size(), 6);
    QCOMPARE(summary.value("memberships_held").toBool(), false);
    QCOMPARE(summary.value("held").toBool(), false);
    QVERIFY(summary_text(CONTEXT, FlowBook(), {}, {}, 20, 30000, link.events()).contains(QStringLiteral(" failed: gva0 is back")));
}

// A rate that wavers by a datagram across the edge between two 1 % steps
// keeps its rank; one that moves by more than the noise takes a new one.
void TestWatch::rank_holds_at_a_step_boundary()
{
    // Steps of 1 % are powers of 1.01, so a power of 1.01 is an edge between two of them. Rates of
    // 997 and 998 a second lie on either side of this one.
    const double edge = std::pow(1.01, 694);  // about 997.8 datagrams per second
    engine::FlowRates rates;
    std::uint64_t datagrams = 0;
    std::int32_t first_rank = 0;
    for (int tick = 0; tick < 20; ++tick) {
        // 997 and 998: one datagram apart, on both sides of the edge.
        datagrams += std::uint64_t(std::floor(edge)) + (tick % 2 ? 1 : 0);
        rates.end_interval(datagrams * 100, datagrams, 1.0);
        if (tick == 0)
            first_rank = rates.datagrams_rank();
        // Taking the step afresh each time would make the rank alternate here. It has to remember
        // its last value and give way only to a clear change.
        QCOMPARE(rates.datagrams_rank(), first_rank);
    }
    // Guards the test itself: if 997.2 and 998.4 fell in the same step, the loop above would prove
    // nothing.
    QVERIFY(engine::rate_step(edge - 0.6) != engine::rate_step(edge + 0.6));  // the edge is between them
    datagrams += 1100;
    // 1100 a second is some 10 % above the old rate, so the rank moves, and it lands on the step
    // of the new rate itself, with no trace of the old one.
    rates.end_interval(datagrams * 100, datagrams, 1.0);
    QCOMPARE(rates.datagrams_rank(), engine::rate_step(1100));
    // The totals did not grow, so the interval was silent. That has a rank of its own, not the
    // step of a very low rate.
    rates.end_interval(datagrams * 100, datagrams, 1.0);
    QCOMPARE(rates.datagrams_rank(), engine::FlowRates::SILENT);
}

void TestWatch::expectations_data()
{
    QTest::addColumn<WatchOptions>("options");
    QTest::addColumn<std::int64_t>("now_ms");
    QTest::addColumn<QList<bool>>("held");      // per result, in order
    QTest::addColumn<QStringList>("subjects");  // per result

    // The book below: 239.1.2.3 gets 10,000 datagrams from two senders, first
    // heard at 1,000 ms, one sender losing 1 of 5,000; 239.1.2.4 gets nothing.
    const QStringList two{"239.1.2.3", "239.1.2.4"};
    // The rate is the average since the group was first heard: 10,000 datagrams over 11,000 - 1000
    // ms make exactly 1000 a second. Reaching the limit exactly is enough.
    QTest::newRow("rate held over 10 s") << options_with({"239.1.2.3"}, {{"239.1.2.3", 1000}}, {}) << std::int64_t(11000)
                                         << QList<bool>{true} << QStringList{"239.1.2.3"};
    // The same count over 20 seconds averages 500 a second. A stream that stops therefore fails in
    // the end, however fast it was before.
    QTest::newRow("rate not held over 20 s") << options_with({"239.1.2.3"}, {{"239.1.2.3", 1000}}, {}) << std::int64_t(21000)
                                             << QList<bool>{false} << QStringList{"239.1.2.3"};
    // A rate without a group gives one result for each watched group in the order they were asked
    // for. The silent group must show up as a failure, not be left out for want of data.
    QTest::newRow("every group: the silent one fails") << options_with(two, {{QString(), 1}}, {}) << std::int64_t(11000)
                                                       << QList<bool>{true, false} << two;
    // Without groups there is no name to judge by, so the adapter's own address stands in as the
    // destination. The flows in the book all went to groups, so nothing counts for it.
    QTest::newRow("unicast: the adapter address") << options_with({}, {{QString(), 1}}, {}) << std::int64_t(11000)
                                                  << QList<bool>{false} << QStringList{"10.0.0.5"};
    // Loss is judged for each flow and not for a group, so one bad sender cannot hide behind a
    // good one. 1 lost of 5001 expected is about 0.02 %, within 0.1.
    QTest::newRow("loss 0.02 % within 0.1") << options_with(two, {}, 0.1) << std::int64_t(11000) << QList<bool>{true, true}
                                           << QStringList{"10.0.0.1 -> 239.1.2.3", "10.0.0.2 -> 239.1.2.3"};
    // A limit of 0 is a real limit: the flow without loss still meets it, and a single lost
    // datagram breaks it.
    QTest::newRow("loss 0.02 % over 0") << options_with(two, {}, 0.0) << std::int64_t(11000) << QList<bool>{true, false}
                                       << QStringList{"10.0.0.1 -> 239.1.2.3", "10.0.0.2 -> 239.1.2.3"};
    // Rate results come first and loss results after them. A report that pairs results by position
    // relies on this order.
    QTest::newRow("both") << options_with(two, {{"239.1.2.4", 1}}, 0.0) << std::int64_t(11000)
                          << QList<bool>{false, true, false}
                          << QStringList{"239.1.2.4", "10.0.0.1 -> 239.1.2.3", "10.0.0.2 -> 239.1.2.3"};
    // Nothing asked gives no results, and all_held() of an empty list is true, so a plain watch
    // counts as held.
    QTest::newRow("none") << options_with(two, {}, {}) << std::int64_t(11000) << QList<bool>{} << QStringList{};
}

// Runs each row against the same book, fed once at 1000 ms. No tick() is needed, because
// expectations use totals and the time first seen, not the momentary rates.
void TestWatch::expectations()
{
    QFETCH(WatchOptions, options);
    QFETCH(std::int64_t, now_ms);
    QFETCH(QList<bool>, held);
    QFETCH(QStringList, subjects);

    FlowBook book;
    FlowSnapshot clean = flow(0, "10.0.0.1", "239.1.2.3", 5000);
    clean.figures = numbered(5000, 0);
    FlowSnapshot lossy = flow(1, "10.0.0.2", "239.1.2.3", 5000);
    // 5000 arrived and one is missing, so 5001 were expected; the two must agree for the loss to
    // come out as 0.02 %.
    lossy.figures = numbered(5001, 1);
    FlowSnapshot plain = flow(2, "10.0.0.3", "239.1.2.5", 7);  // no sequence numbers: never judged on loss
    book.apply(snapshot(1, {clean, lossy, plain}), 1, 1000);

    // now_ms is passed in rather than read from a clock, which lets the same book be judged after
    // 10 or after 20 seconds.
    const std::vector<ExpectationResult> results = check_expectations(options, CONTEXT, book, now_ms);
    QList<bool> got_held;
    QStringList got_subjects;
    for (const ExpectationResult &result : results) {
        got_held << result.held;
        got_subjects << result.subject;
    }
    QCOMPARE(got_held, held);
    QCOMPARE(got_subjects, subjects);
    QCOMPARE(all_held(results), !held.contains(false));
}

void TestWatch::json_line_carries_the_figures_the_kind_gives()
{
    // Two flows to one group, one with sequence numbers and one without, so that figures present
    // and figures absent are rendered by the same code.
    FlowBook book;
    FlowSnapshot numbered_flow = flow(0, "10.0.0.1", "239.1.2.3", 9990, 4000);
    numbered_flow.figures = numbered(10000, 12, 3, 1, 0.5);
    numbered_flow.figures.restarts = 2;
    FlowSnapshot plain_flow = flow(1, "10.0.0.2", "239.1.2.3", 7, 5000);
    book.apply(snapshot(1, {numbered_flow, plain_flow}), 1, 0);
    book.tick(1000);

    // The wall-clock text, the elapsed seconds and the current time are separate arguments. The
    // first two are printed as given; the last serves only to work out how long ago the flow was
    // heard.
    const QByteArray line = flow_json_line(book.rows()[0], CONTEXT, "2026-12-16T06:00:00.000Z", 1.5, 6500);
    QVERIFY(line.endsWith('\n'));
    // One object to a line, and the only line feed is the last character, so a reader can take the
    // output line by line while the watch is running.
    QCOMPARE(line.count('\n'), 1);
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    QCOMPARE(object.value("type").toString(), QStringLiteral("flow"));
    QCOMPARE(object.value("time").toString(), QStringLiteral("2026-12-16T06:00:00.000Z"));
    QCOMPARE(object.value("elapsed_s").toDouble(), 1.5);
    QCOMPARE(object.value("interface").toString(), QStringLiteral("eth0"));
    QCOMPARE(object.value("port").toInt(), 5000);
    QCOMPARE(object.value("sender").toString(), QStringLiteral("10.0.0.1"));
    QCOMPARE(object.value("sender_port").toInt(), 5000);
    QCOMPARE(object.value("group").toString(), QStringLiteral("239.1.2.3"));
    QCOMPARE(object.value("kind").toString(), QStringLiteral("gravelin-send"));
    QCOMPARE(object.value("datagrams").toInteger(), 9990);
    QCOMPARE(object.value("bytes").toInteger(), 9990000);
    // The first snapshot arrived at 0 and the tick came at 1000 ms, so a second's worth of
    // datagrams makes the rate equal to the total. The bits follow as 9,990,000 bytes times 8.
    QCOMPARE(object.value("rate").toDouble(), 9990.0);
    QCOMPARE(object.value("bytes_per_s").toDouble(), 9990000.0);
    QCOMPARE(object.value("bits_per_s").toDouble(), 79920000.0);
    QCOMPARE(object.value("expected").toInteger(), 10000);
    QCOMPARE(object.value("lost").toInteger(), 12);
    QCOMPARE(object.value("out_of_order").toInteger(), 3);
    QCOMPARE(object.value("duplicates").toInteger(), 1);
    QCOMPARE(object.value("restarts").toInteger(), 2);
    // The key is there but null: this payload has no continuity counter, and a 0 would claim that
    // it was checked and found without error.
    QVERIFY(object.value("continuity_errors").isNull());
    QCOMPARE(object.value("jitter_ms").toDouble(), 0.5);
    // Heard last at 4000 ms and asked at 6500, so 2.5 seconds ago.
    QCOMPARE(object.value("last_heard_s").toDouble(), 2.5);
    QCOMPARE(object.value("overflow").toBool(), false);

    const QJsonObject plain = QJsonDocument::fromJson(flow_json_line(book.rows()[1], CONTEXT, "t", 1.5, 6500)).object();
    QCOMPARE(plain.value("kind").toString(), QStringLiteral("unknown"));
    // A missing key would read as null as well, so this row of checks says only that no number is
    // claimed for a payload nobody could interpret.
    for (const char *key : {"expected", "lost", "out_of_order", "duplicates", "restarts", "continuity_errors", "jitter_ms"})
        QVERIFY2(plain.value(key).isNull(), key);
}

void TestWatch::summary_line_says_whether_it_held()
{
    FlowBook book;
    book.apply(snapshot(1, {flow(0, "10.0.0.1", "239.1.2.3", 100)}), 1, 0);
    // 50 a second asked of both groups. The first received 100 in one second and holds; the second
    // received nothing and fails, which makes the whole summary fail.
    const WatchOptions options = options_with({"239.1.2.3", "239.1.2.4"}, {{QString(), 50}}, {});
    const std::vector<ExpectationResult> results = check_expectations(options, CONTEXT, book, 1000);
    // Memberships written by hand: the group, whether the system lists it, and how many references
    // it has. The two empty members leave out the sources, which have tests of their own.
    const std::vector<Membership> groups{{"239.1.2.3", true, 1, {}, {}}, {"239.1.2.4", false, 0, {}, {}}};
    const QJsonObject summary = QJsonDocument::fromJson(summary_json_line(CONTEXT, book, groups, results, 1.0, 1000)).object();
    QCOMPARE(summary.value("type").toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value("held").toBool(), false);
    QCOMPARE(summary.value("flows").toArray().size(), 1);
    const QJsonArray group_array = summary.value("groups").toArray();
    QCOMPARE(group_array.size(), 2);
    // The total is that of the group, summed from its flows, and it stands beside the membership.
    // Together they tell a group that was joined but silent from one that was not joined.
    QCOMPARE(group_array[0].toObject().value("datagrams").toInteger(), 100);
    QCOMPARE(group_array[0].toObject().value("membership").toString(), QStringLiteral("joined (1 reference)"));
    QCOMPARE(group_array[1].toObject().value("membership").toString(), QStringLiteral("not listed"));
    const QJsonArray expectation_array = summary.value("expectations").toArray();
    QCOMPARE(expectation_array.size(), 2);
    QCOMPARE(expectation_array[0].toObject().value("held").toBool(), true);
    QCOMPARE(expectation_array[1].toObject().value("held").toBool(), false);
    // Each result carries the option as it would be typed, so a failed line in the summary leads
    // straight to the argument that caused it.
    QCOMPARE(expectation_array[1].toObject().value("expectation").toString(), QStringLiteral("--min-rate 50"));

    const QString text = summary_text(CONTEXT, book, groups, results, 1.0, 1000);
    // The text gives the measured value next to the verdict, 0.0/s here, so the reader sees by how
    // much it failed.
    QVERIFY2(text.contains(QStringLiteral("--min-rate 50 on 239.1.2.4: NOT held (0.0/s)")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("239.1.2.3: 100 datagrams, 100/s; joined (1 reference)")), qPrintable(text));
}

void TestWatch::memberships_from_the_listing()
{
    // /proc/net/igmp as Linux prints it (groups little-endian hex), read into
    // records the way the joins monitor does.
    const std::string proc = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                             "1\tlo        :     1      V3\n"
                             "\t\t\t\t030201EF     1 0:00000000\t\t0\n"
                             "4\teth0      :     3      V3\n"
                             "\t\t\t\t030201EF     2 0:00000000\t\t0\n"
                             "\t\t\t\t050201EF     1 0:00000000\t\t0\n"
                             "\t\t\t\t010000E0     1 0:00000000\t\t0\n";
    // The group column is the address as a little-endian word, so its bytes read backwards:
    // 030201EF is EF 01 02 03, or 239.1.2.3.
    const platform::MembershipRecords listing = platform::parse_proc_igmp(proc);
    QCOMPARE(listing.size(), std::size_t(4));
    const std::vector<Membership> on_eth0 = memberships(listing, 4, {"239.1.2.3", "239.1.2.4", "239.1.2.5"});
    QCOMPARE(on_eth0.size(), std::size_t(3));
    QCOMPARE(on_eth0[0].text(), QStringLiteral("joined (2 references)"));
    QCOMPARE(on_eth0[1].text(), QStringLiteral("not listed"));
    QCOMPARE(on_eth0[2].text(), QStringLiteral("joined (1 reference)"));
    // 239.1.2.5 is joined on eth0 only; lo's listing does not count for eth0's watch and back.
    const std::vector<Membership> on_lo = memberships(listing, 1, {"239.1.2.3", "239.1.2.5"});
    QVERIFY(on_lo[0].listed);
    QVERIFY(!on_lo[1].listed);
    // An adapter index that the listing does not know is no error; its groups are simply not
    // listed.
    QVERIFY(!memberships(listing, 7, {"239.1.2.3"})[0].listed);
}

namespace {

// /proc/net/igmp and /proc/net/mcfilter as Linux prints them: on eth0 (4)
// 232.1.1.1 from 10.0.0.2 with 10.0.0.9 excluded by another socket,
// 232.1.1.2 from two sources, 239.1.2.3 for every source; on lo (1)
// 232.1.1.1 from 10.0.0.3, which eth0's watch must not take for its own.
platform::MembershipRecords source_listing()
{
    const std::string igmp = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                             "1\tlo        :     1      V3\n"
                             "\t\t\t\t010101E8     1 0:00000000\t\t0\n"
                             "4\teth0      :     3      V3\n"
                             "\t\t\t\t010101E8     1 0:00000000\t\t0\n"
                             "\t\t\t\t020101E8     2 0:00000000\t\t0\n"
                             "\t\t\t\t030201EF     1 0:00000000\t\t0\n";
    const std::string mcfilter = "Idx Device        MCA        SRC    INC    EXC\n"
                                 "  1     lo 0xe8010101 0x0a000003      1      0\n"
                                 "  4   eth0 0xe8010101 0x0a000002      1      0\n"
                                 "  4   eth0 0xe8010101 0x0a000009      0      1\n"
                                 "  4   eth0 0xe8010102 0x0a000002      1      0\n"
                                 "  4   eth0 0xe8010102 0x0a000003      1      0\n";
    // Both tables go into one call, and each source is attached to the record with the same
    // adapter and group.
    return platform::parse_proc_igmp(igmp, mcfilter);
}

} // namespace

// The texts show all that the system lists, while as_asked and missing judge only the sources this
// watch joined from. The two can differ, because other sockets on the same adapter add rows of
// their own.
void TestWatch::memberships_with_sources_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("joined_from");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("as_asked");
    QTest::addColumn<QStringList>("missing");

    QTest::newRow("one source, another socket's exclusion shown")
        << "232.1.1.1" << QStringList{"10.0.0.2"} << "joined (1 reference) from 10.0.0.2 excluding 10.0.0.9" << true
        << QStringList{};
    QTest::newRow("two sources") << "232.1.1.2" << QStringList{"10.0.0.2", "10.0.0.3"}
                                 << "joined (2 references) from 10.0.0.2, 10.0.0.3" << true << QStringList{};
    QTest::newRow("a source listed on another adapter only")
        << "232.1.1.1" << QStringList{"10.0.0.2", "10.0.0.3"}
        << "joined (1 reference) from 10.0.0.2 excluding 10.0.0.9; 10.0.0.3 not listed" << false
        << QStringList{"10.0.0.3"};
    QTest::newRow("an excluded source is not joined from")
        << "232.1.1.1" << QStringList{"10.0.0.9"}
        << "joined (1 reference) from 10.0.0.2 excluding 10.0.0.9; 10.0.0.9 not listed" << false
        << QStringList{"10.0.0.9"};
    // With no sources asked for, the group row alone settles the matter, and sources set by other
    // sockets are shown but not held against the watch.
    QTest::newRow("every source asked, others' sources shown")
        << "232.1.1.2" << QStringList{} << "joined (2 references) from 10.0.0.2, 10.0.0.3" << true << QStringList{};
    QTest::newRow("the next group takes no source rows")
        << "239.1.2.3" << QStringList{} << "joined (1 reference)" << true << QStringList{};
    // Without the group there can be no source either, so each one asked for is reported missing,
    // although the text says only that the group is not listed.
    QTest::newRow("group not listed") << "232.1.1.5" << QStringList{"10.0.0.2"} << "not listed" << false
                                      << QStringList{"10.0.0.2"};
}

void TestWatch::memberships_with_sources()
{
    QFETCH(QString, group);
    QFETCH(QStringList, joined_from);
    QFETCH(QString, text);
    QFETCH(bool, as_asked);
    QFETCH(QStringList, missing);
    // The 4 is eth0's index in the listing above; the rows on lo must leave no mark on the result.
    const std::vector<Membership> found = memberships(source_listing(), 4, {group}, joined_from);
    QCOMPARE(found.size(), std::size_t(1));
    QCOMPARE(found[0].text(), text);
    // as_asked() can also say that it does not know. Comparing with a filled optional demands a
    // definite answer, which these complete tables allow.
    QCOMPARE(found[0].as_asked(), std::optional<bool>(as_asked));
    QCOMPARE(found[0].missing_sources(), missing);
    // Asks source by source and must agree with the missing list, so the two ways of putting the
    // question cannot drift apart.
    for (const QString &source : joined_from)
        QCOMPARE(found[0].source_listed(source), std::optional<bool>(!missing.contains(source)));
}

void TestWatch::ipv6_memberships_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("joined_from");
    QTest::addColumn<quint32>("interface_index");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("as_asked");

    QTest::newRow("canonical text") << "ff0e::1234" << QStringList{} << 3u << "joined (2 references)" << true;
    // Addresses are compared by value here, so a group in upper case with zeros written out still
    // finds the record in its short form.
    QTest::newRow("written otherwise, same address")
        << "FF0E:0:0:0::1234" << QStringList{} << 3u << "joined (2 references)" << true;
    // The part after the percent sign names an adapter and is no part of the address, so it must
    // not keep the group from matching. The adapter is chosen by the index column.
    QTest::newRow("with a scope") << "ff0e::1234%mfx0" << QStringList{} << 3u << "joined (2 references)" << true;
    // The asked source is found despite its spelling, and the text prints it in its canonical
    // form, along with the source that the other socket uses.
    QTest::newRow("source-specific, source written otherwise")
        << "ff3e::8000:1" << QStringList{"2001:DB8:0::5"} << 3u
        << "joined (2 references) from 2001:db8::5, 2001:db8::6" << true;
    QTest::newRow("a source nobody filters by")
        << "ff3e::8000:1" << QStringList{"2001:db8::7"} << 3u
        << "joined (2 references) from 2001:db8::5, 2001:db8::6; 2001:db8::7 not listed" << false;
    QTest::newRow("another adapter") << "ff0e::1234" << QStringList{} << 2u << "not listed" << false;
    QTest::newRow("another group") << "ff0e::1235" << QStringList{} << 3u << "not listed" << false;
    // IPv4 and IPv6 records sit in one list, and looking up a group of one kind must not be
    // disturbed by the other.
    QTest::newRow("the IPv4 group of the same adapter") << "239.77.1.1" << QStringList{} << 3u
                                                        << "joined (1 reference)" << true;
}

// The tables a program left in a namespace it made (tests/fixtures/joins/linux):
// two sockets on ff0e::1234, two on ff3e::8000:1 from 2001:db8::5 and from
// 2001:db8::6, one on 239.77.1.1, all on mfx0 (index 3).
void TestWatch::ipv6_memberships()
{
    QFETCH(QString, group);
    QFETCH(QStringList, joined_from);
    QFETCH(quint32, interface_index);
    QFETCH(QString, text);
    QFETCH(bool, as_asked);
    // The kernel prints the IPv4 group as a word in its own byte order, so a fixture recorded on a
    // little-endian machine would be read backwards on a big-endian one.
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        QSKIP("the igmp fixture holds group words as a little-endian kernel prints them");
    // A file that cannot be opened reads as empty. The check that IPv6 records exist, below, turns
    // a wrong or unset GRAVELIN_SOURCE_DIR into a failure at once instead of rows that are oddly
    // not listed.
    const auto read = [](const char *name) {
        QFile file(qEnvironmentVariable("GRAVELIN_SOURCE_DIR") + "/tests/fixtures/joins/linux/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    };
    platform::MembershipRecords records = platform::parse_proc_igmp(read("igmp"), read("mcfilter"));
    const platform::MembershipRecords ipv6 = platform::parse_proc_igmp6(read("igmp6"), read("mcfilter6"));
    QVERIFY(!ipv6.empty());
    // The two address families are parsed apart and joined into one list before the lookup.
    records.insert(records.end(), ipv6.begin(), ipv6.end());

    const std::vector<Membership> found = memberships(records, interface_index, {group}, joined_from);
    QCOMPARE(found.size(), std::size_t(1));
    QCOMPARE(found[0].text(), text);
    QCOMPARE(found[0].as_asked(), std::optional<bool>(as_asked));
}

void TestWatch::summary_and_metrics_name_the_sources()
{
    // Both groups are asked for from both sources. The first is held from only one of them on
    // eth0, the second from both, which gives one bad and one good case for each output.
    const std::vector<Membership> groups =
        memberships(source_listing(), 4, {"232.1.1.1", "232.1.1.2"}, {"10.0.0.2", "10.0.0.3"});
    FlowBook book;
    book.apply(snapshot(1, {flow(0, "10.0.0.2", "232.1.1.2", 40)}), 1, 0);

    const QJsonObject summary = QJsonDocument::fromJson(summary_json_line(CONTEXT, book, groups, {}, 1.0, 1000)).object();
    const QJsonArray group_array = summary.value("groups").toArray();
    QCOMPARE(group_array.size(), 2);
    const QJsonObject first = group_array[0].toObject();
    // The group itself is in the system's table, but a source is missing, so listed is false: it
    // means held as asked, not merely present.
    QCOMPARE(first.value("listed").toBool(), false);
    QCOMPARE(first.value("missing_sources").toArray(), QJsonArray{"10.0.0.3"});
    const QJsonArray first_sources = first.value("sources").toArray();
    QCOMPARE(first_sources.size(), 2);
    QCOMPARE(first_sources[0].toObject(),
             (QJsonObject{{"source", "10.0.0.2"}, {"filter", "include"}, {"references", 1}}));
    QCOMPARE(first_sources[1].toObject(),
             (QJsonObject{{"source", "10.0.0.9"}, {"filter", "exclude"}, {"references", 1}}));
    const QJsonObject second = group_array[1].toObject();
    QCOMPARE(second.value("listed").toBool(), true);
    QCOMPARE(second.value("membership").toString(), QStringLiteral("joined (2 references) from 10.0.0.2, 10.0.0.3"));
    QCOMPARE(second.value("missing_sources").toArray(), QJsonArray{});
    QCOMPARE(second.value("datagrams").toInteger(), 40);

    const QStringList lines = QString::fromUtf8(metrics_text(CONTEXT, book, groups)).split('\n', Qt::SkipEmptyParts);
    const QString place = QStringLiteral("interface=\"eth0\",port=\"5000\"");
    const QStringList expected{
        "gravelin_group_membership_listed{" + place + ",group=\"232.1.1.1\"} 0",
        "gravelin_group_membership_listed{" + place + ",group=\"232.1.1.2\"} 1",
        "# TYPE gravelin_group_source_listed gauge",
        "gravelin_group_source_listed{" + place + ",group=\"232.1.1.1\",source=\"10.0.0.2\"} 1",
        "gravelin_group_source_listed{" + place + ",group=\"232.1.1.1\",source=\"10.0.0.3\"} 0",
        "gravelin_group_source_listed{" + place + ",group=\"232.1.1.2\",source=\"10.0.0.2\"} 1",
        "gravelin_group_source_listed{" + place + ",group=\"232.1.1.2\",source=\"10.0.0.3\"} 1",
    };
    for (const QString &line : expected)
        QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral("\n---\n") + lines.join('\n')));
    // Only the sources joined from have a series: another socket's exclusion is not the watch's.
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^gravelin_group_source_listed\\{"))).size(), 4);

    // The table's group lines say the same as the summary.
    const QStringList table = render_table(CONTEXT, book, groups, 1.0, 1000, 10).split('\n');
    // Same wording as in the JSON, after the group name padded to 15 characters, the longest an
    // IPv4 address can be.
    QCOMPARE(table[1], QStringLiteral("  232.1.1.1        joined (1 reference) from 10.0.0.2 excluding 10.0.0.9; 10.0.0.3 not listed"));
    QCOMPARE(table[2], QStringLiteral("  232.1.1.2        joined (2 references) from 10.0.0.2, 10.0.0.3"));
}

namespace {

// What a 6.18 kernel printed after a source join of 232.1.1.1 from 10.0.0.2 on
// eth0 (4) and then a plain join of 239.1.1.1 there: the filter table lists
// nothing, though the source membership is held.
platform::MembershipRecords hidden_source_listing()
{
    const std::string igmp = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                             "4\teth0      :     3      V3\n"
                             "\t\t\t\t010101EF     1 0:00000000\t\t0\n"
                             "\t\t\t\t010101E8     1 0:00000000\t\t0\n"
                             "\t\t\t\t010000E0     1 0:00000000\t\t0\n";
    return platform::parse_proc_igmp(igmp, "Idx Device        MCA        SRC    INC    EXC\n");
}

} // namespace

// Three answers are possible: held, not held, and not known. The last must not become an alarm, so
// it gives null in the JSON and no sample in the metrics instead of a 0.
void TestWatch::unlisted_sources_are_unknown_data()
{
    QTest::addColumn<platform::MembershipRecords>("records");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("joined_from");
    QTest::addColumn<QString>("text");
    // Kept as text so that null can stand in the column beside true and false.
    QTest::addColumn<QString>("listed");  // the summary's "listed": true, false or null
    QTest::addColumn<QString>("metrics");  // the two gauges' samples for the group, "" when none

    // The same record from netsh, which lists no sources at all.
    platform::MembershipRecord from_netsh{4, "Ethernet", platform::MembershipFamily::ipv4, "232.1.1.1", 1, false, {},
                                          true};

    QTest::newRow("Linux hides the source: unknown, no sample")
        << hidden_source_listing() << "232.1.1.1" << QStringList{"10.0.0.2"}
        << "joined (1 reference); the system does not list its sources" << "null" << "";
    QTest::newRow("netsh lists no sources: unknown, no sample")
        << platform::MembershipRecords{from_netsh} << "232.1.1.1" << QStringList{"10.0.0.2"}
        << "joined (1 reference); the system does not list its sources" << "null" << "";
    // The same record that was unknown with a source is a clear yes without one, since then there
    // is nothing about sources to find out.
    QTest::newRow("joined for every source: the group row is the whole answer")
        << platform::MembershipRecords{from_netsh} << "232.1.1.1" << QStringList{} << "joined (1 reference)"
        << "true" << "listed 1";
    // The same listing as in the first row with a different answer, so whether sources are known
    // is decided for each group and not once for the whole table.
    QTest::newRow("the newest group shows it has no sources: known missing")
        << hidden_source_listing() << "239.1.1.1" << QStringList{"10.0.0.2"}
        << "joined (1 reference); 10.0.0.2 not listed" << "false" << "listed 0; 10.0.0.2 0";
    // The absence of the group row is proof enough. No source can be held without it, even on a
    // system that hides sources.
    QTest::newRow("a group not listed is not held, sources or not")
        << hidden_source_listing() << "232.1.1.9" << QStringList{"10.0.0.2"} << "not listed" << "false"
        << "listed 0; 10.0.0.2 0";
}

void TestWatch::unlisted_sources_are_unknown()
{
    QFETCH(platform::MembershipRecords, records);
    QFETCH(QString, group);
    QFETCH(QStringList, joined_from);
    QFETCH(QString, text);
    QFETCH(QString, listed);
    QFETCH(QString, metrics);
    const std::vector<Membership> groups = memberships(records, 4, {group}, joined_from);
    QCOMPARE(groups.size(), std::size_t(1));
    QCOMPARE(groups[0].text(), text);
    // Only a source the system shows the group without is missing.
    QCOMPARE(groups[0].missing_sources(), listed == QLatin1String("false") ? joined_from : QStringList{});

    const QJsonObject summary =
        QJsonDocument::fromJson(summary_json_line(CONTEXT, FlowBook(), groups, {}, 1.0, 1000)).object();
    const QJsonObject membership = summary.value("groups").toArray().at(0).toObject();
    // The key must exist even when its value is null, because a lookup of a missing key would look
    // much the same to the check that follows.
    QVERIFY(membership.contains("listed"));
    const QJsonValue listed_value = membership.value("listed");
    // Null has to be tested first: toBool() turns it into false, and unknown would pass for not
    // held.
    QCOMPARE(listed_value.isNull() ? QStringLiteral("null") : listed_value.toBool() ? QStringLiteral("true")
                                                                                      : QStringLiteral("false"),
             listed);
    QCOMPARE(membership.value("membership").toString(), text);
    if (listed == QLatin1String("null")) {
        // Nothing said of sources the system does not show: neither listed nor missing.
        QVERIFY(membership.value("sources").isNull());
        QCOMPARE(membership.value("missing_sources").toArray(), QJsonArray{});
    }

    // The samples of the two gauges for the group, in order.
    const QString out = QString::fromUtf8(metrics_text(CONTEXT, FlowBook(), groups));
    QStringList samples;
    for (const QString &line : out.split('\n')) {
        // Takes the family, the source if there is one, and the value from a sample line. The
        // source is found because it is the last label before the closing brace; for the
        // membership gauge that capture stays empty.
        static const QRegularExpression sample(
            QStringLiteral("^gravelin_group_(membership|source)_listed\\{.*?(?:source=\"([^\"]+)\")?\\} (\\S+)$"));
        const QRegularExpressionMatch match = sample.match(line);
        if (match.hasMatch())
            samples << (match.captured(1) == QLatin1String("membership") ? QStringLiteral("listed")
                                                                           : match.captured(2)) +
                           ' ' + match.captured(3);
    }
    QCOMPARE(samples.join(QLatin1String("; ")), metrics);
    // The families are declared whatever their samples.
    QVERIFY(out.contains(QStringLiteral("# TYPE gravelin_group_membership_listed gauge")));
    QVERIFY(out.contains(QStringLiteral("# TYPE gravelin_group_source_listed gauge")));

    // The table says what the summary says.
    QCOMPARE(render_table(CONTEXT, FlowBook(), groups, 1.0, 1000, 10).split('\n').at(1),
             QStringLiteral("  %1  %2").arg(group, -15).arg(text));
}

// An empty choice means that the user named no adapter. The third column is a part of the message
// and is filled only in rows where none fits.
void TestWatch::adapter_choice_data()
{
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QString>("chosen");  // description, or empty when none fits
    QTest::addColumn<QString>("error");
    QTest::newRow("first that is not loopback") << QString() << "eth0" << QString();
    QTest::newRow("by name") << "eth1" << "eth1" << QString();
    QTest::newRow("by address") << "192.168.7.1" << "eth1" << QString();
    QTest::newRow("loopback by name") << "lo" << "lo" << QString();
    // The adapter exists, but has no IPv4 address to join groups on, so it is treated as if it
    // were not there.
    QTest::newRow("ipv6 only adapter") << "v6only" << QString() << "no adapter is named 'v6only'";
    // The message lists what could have been chosen, in the order of the adapters, and leaves out
    // the one with IPv6 only.
    QTest::newRow("unknown") << "wlan9" << QString() << "adapters with IPv4: lo (127.0.0.1), eth0 (10.0.0.5), eth1 (192.168.7.1)";
}

void TestWatch::adapter_choice()
{
    QFETCH(QString, wanted);
    QFETCH(QString, chosen);
    QFETCH(QString, error);
    // Only the name and the addresses are set, the two things that the choice goes by here.
    const auto adapter = [](const char *name, QStringList addresses) {
        InterfaceConfig config;
        config.description = QLatin1String(name);
        config.ip_addresses = std::move(addresses);
        return config;
    };
    // The order matters: loopback and then the adapter with IPv6 only come before eth0, so
    // choosing by default has to step over both.
    const QList<InterfaceConfig> adapters{adapter("lo", {"127.0.0.1", "::1"}), adapter("v6only", {"fe80::1"}),
                                          adapter("eth0", {"10.0.0.5"}), adapter("eth1", {"192.168.7.1", "fd00::1"})};
    QString why;
    const std::optional<InterfaceConfig> got = choose_adapter(adapters, wanted, &why);
    QCOMPARE(got ? got->description : QString(), chosen);
    QVERIFY2(why.contains(error), qPrintable(why));
    // A reason is given exactly when nothing was chosen, so a caller may show the text whenever
    // there is one.
    QCOMPARE(why.isEmpty(), chosen.isEmpty() == false);
    // Only loopback: it is the one.
    QCOMPARE(choose_adapter({adapters[0]}, QString(), nullptr)->description, QStringLiteral("lo"));
}

// The book is fed so that the three flows end with quite different rates, and the finished table
// is then checked line by line. The column positions are taken from the heading, so the widths may
// change without breaking the test.
void TestWatch::table_rows_busiest_first_and_bounded()
{
    FlowBook book;
    // Heard last at 7000, while the others are set to 10,000. Asked at 10,500, only this one is
    // old enough to have its age shown.
    FlowSnapshot slow = flow(0, "10.0.0.1", "239.1.2.3", 10, 7000);
    FlowSnapshot fast = flow(1, "10.0.0.2", "239.1.2.3", 0, 10000);
    fast.figures = numbered(20000, 12, 3, 1, 0.41);
    FlowSnapshot ts = flow(2, "10.0.0.3", "239.1.2.4", 0, 10000);
    ts.figures.kind = engine::PayloadKind::MpegTs;
    ts.figures.has_continuity = true;
    ts.figures.continuity_errors = 4;
    // Applied alone and followed by a tick, so that by the second tick this flow has fallen silent
    // and sorts last, although it was heard first.
    book.apply(snapshot(1, {slow}), 1, 0);
    book.tick(1000);
    fast.datagrams = 19988;
    fast.bytes = 19988 * 1000;
    ts.datagrams = 500;
    book.apply(snapshot(1, {fast, ts}), 1, 0);
    // One second after the first tick, so the two new flows have rates equal to their totals,
    // 19,988 and 500.
    book.tick(2000);

    const std::vector<Membership> groups{{"239.1.2.3", true, 1, {}, {}}, {"239.1.2.4", false, 0, {}, {}}};
    // The arguments after the groups are the seconds elapsed, the current time in milliseconds and
    // the number of flow rows allowed. 12.7 seconds are shown as 12, cut and not rounded.
    const QString table = render_table(CONTEXT, book, groups, 12.7, 10500, 10);
    const QStringList lines = table.split('\n');
    QCOMPARE(lines[0], QStringLiteral("gravelin-watch on eth0 (10.0.0.5) port 5000, 12 s"));
    QCOMPARE(lines[1], QStringLiteral("  239.1.2.3        joined (1 reference)"));
    QCOMPARE(lines[2], QStringLiteral("  239.1.2.4        not listed"));
    QCOMPARE(lines[3], QString());
    const QString heading = lines[4];
    for (const char *column : {"Sender", "Group", "Kind", "Datagrams", "Rate", "Bit rate", "Lost", "Out of order",
                               "Duplicates", "CC errors", "Jitter", "Last heard"})
        QVERIFY2(heading.contains(QLatin1String(column)), column);
    // Busiest first; numbers right-aligned under their headings.
    QVERIFY2(lines[5].startsWith(QStringLiteral("10.0.0.2")), qPrintable(table));
    QVERIFY2(lines[6].startsWith(QStringLiteral("10.0.0.3")), qPrintable(table));
    QVERIFY2(lines[7].startsWith(QStringLiteral("10.0.0.1")), qPrintable(table));
    QVERIFY(lines[5].contains(QStringLiteral("gravelin-send")));
    QVERIFY(lines[5].contains(QStringLiteral("19,988")));
    QVERIFY(lines[5].contains(QStringLiteral("19,988/s")));
    // 19,988 datagrams of 1000 B in one second.
    QVERIFY2(lines[5].contains(QStringLiteral("160 Mbit/s")), qPrintable(lines[5]));
    // 12 lost of 20,000 expected is 0.06 %.
    QVERIFY(lines[5].contains(QStringLiteral("12 (0.06 %)")));
    QVERIFY(lines[5].contains(QStringLiteral("0.41 ms")));
    QVERIFY(lines[6].contains(QStringLiteral("MPEG-TS")));
    // The heading has 9 letters, so this is the column just past its last one. Numbers of 6 and 2
    // characters must both end there to be right-aligned.
    const qsizetype total_end = heading.indexOf(QStringLiteral("Datagrams")) + 9;
    QCOMPARE(lines[5].mid(total_end - 6, 6), QStringLiteral("19,988"));
    QCOMPARE(lines[7].mid(total_end - 2, 2), QStringLiteral("10"));
    // The last letter of "CC errors" is 8 places after its first, and a count of one digit has to
    // stand right under it.
    QCOMPARE(lines[6].mid(heading.indexOf(QStringLiteral("CC errors")) + 8, 1), QStringLiteral("4"));
    // 10,500 - 7000 is 3.5 seconds, shown as whole seconds. The 0.5 seconds of the others are too
    // recent to mention.
    QVERIFY2(lines[7].endsWith(QStringLiteral("3 s ago")), qPrintable(lines[7]));
    QVERIFY2(!lines[5].endsWith(QStringLiteral("ago")), qPrintable(lines[5]));

    // With room for one row the busiest is kept, and the rest are counted, so a cut table does not
    // pass for a full one.
    const QStringList cut = render_table(CONTEXT, book, groups, 12.7, 10500, 1).split('\n');
    QVERIFY2(cut[5].startsWith(QStringLiteral("10.0.0.2")), qPrintable(cut.join('\n')));
    QCOMPARE(cut[6], QStringLiteral("... and 2 more flows"));
    QVERIFY(render_table(CONTEXT, FlowBook(), {}, 0, 0, 10).contains(QStringLiteral("(nothing received yet)")));
}

void TestWatch::last_heard()
{
    // Under two seconds nothing is said, as a running stream would otherwise flicker: 2999 - 1000
    // is 1999 ms, one short of the limit.
    QCOMPARE(last_heard_text(1000, 2999), QString());
    QCOMPARE(last_heard_text(1000, 3000), QStringLiteral("2 s ago"));
    // Seconds are used up to 119, minutes from 120 seconds on, and hours from 120 minutes on. Each
    // unit starts at 2, so the text never needs a singular.
    QCOMPARE(last_heard_text(0, 119999), QStringLiteral("119 s ago"));
    QCOMPARE(last_heard_text(0, 120000), QStringLiteral("2 min ago"));
    QCOMPARE(last_heard_text(0, 7200000), QStringLiteral("2 h ago"));
}

// One flow with sequence numbers and one with continuity counters, so that each leaves out
// families that the other fills. Whole lines are compared, since a change of name or label starts
// a new series for whoever stores them.
void TestWatch::metrics_text_families_and_samples()
{
    FlowBook book;
    FlowSnapshot numbered_flow = flow(0, "10.0.0.1", "239.1.2.3", 9990);
    numbered_flow.figures = numbered(10000, 12, 3, 1, 0.5);
    numbered_flow.figures.restarts = 2;
    FlowSnapshot ts = flow(1, "10.0.0.2", "239.1.2.4", 50);
    ts.figures.kind = engine::PayloadKind::MpegTs;
    ts.figures.has_continuity = true;
    ts.figures.continuity_errors = 4;
    book.apply(snapshot(1, {numbered_flow, ts}), 1, 0);
    const std::vector<Membership> groups{{"239.1.2.3", true, 1, {}, {}}, {"239.1.2.9", false, 0, {}, {}}};
    const QString text = QString::fromUtf8(metrics_text(CONTEXT, book, groups));
    QVERIFY(text.endsWith('\n'));

    // The labels of the two flows, g and t. The second sender's port is 5001 because flow() adds
    // the id to 5000.
    const QString g = QStringLiteral("{interface=\"eth0\",port=\"5000\",sender=\"10.0.0.1\",sender_port=\"5000\",group=\"239.1.2.3\",kind=\"gravelin-send\"}");
    const QString t = QStringLiteral("{interface=\"eth0\",port=\"5000\",sender=\"10.0.0.2\",sender_port=\"5001\",group=\"239.1.2.4\",kind=\"MPEG-TS\"}");
    // Times are given in seconds, so a jitter of 0.5 ms reads 0.0005. The group that has received
    // nothing still has a total of 0, which lets a monitor tell silence from a group that is not
    // watched.
    const QStringList expected_lines{
        "# TYPE gravelin_flow_received_bytes_total counter",
        "gravelin_flow_received_bytes_total" + g + " 9990000",
        "gravelin_flow_received_datagrams_total" + g + " 9990",
        "gravelin_flow_received_datagrams_total" + t + " 50",
        "gravelin_flow_lost_datagrams_total" + g + " 12",
        "gravelin_flow_out_of_order_datagrams_total" + g + " 3",
        "gravelin_flow_duplicate_datagrams_total" + g + " 1",
        "gravelin_flow_restarts_total" + g + " 2",
        "gravelin_flow_continuity_errors_total" + t + " 4",
        "# TYPE gravelin_flow_jitter_seconds gauge",
        "gravelin_flow_jitter_seconds" + g + " 0.0005",
        "gravelin_group_received_datagrams_total{interface=\"eth0\",port=\"5000\",group=\"239.1.2.3\"} 9990",
        "gravelin_group_received_datagrams_total{interface=\"eth0\",port=\"5000\",group=\"239.1.2.9\"} 0",
        "# TYPE gravelin_group_membership_listed gauge",
        "gravelin_group_membership_listed{interface=\"eth0\",port=\"5000\",group=\"239.1.2.3\"} 1",
        "gravelin_group_membership_listed{interface=\"eth0\",port=\"5000\",group=\"239.1.2.9\"} 0",
    };
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    for (const QString &line : expected_lines)
        QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral("\n---\n") + text));
    // Figures a kind does not give are left out, not written as 0.
    QVERIFY(!text.contains(QStringLiteral("gravelin_flow_lost_datagrams_total") + t));
    QVERIFY(!text.contains(QStringLiteral("gravelin_flow_continuity_errors_total") + g));
    QVERIFY(!text.contains(QStringLiteral("gravelin_flow_jitter_seconds") + t));
    // Every family has HELP before TYPE, and every sample line names a family declared above it.
    QStringList declared;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The name is the third word of a HELP line. value() gives an empty text beyond the end,
        // so a HELP on the last line fails the check instead of reading outside the list.
        if (lines[i].startsWith(QStringLiteral("# HELP "))) {
            const QString name = lines[i].section(' ', 2, 2);
            QVERIFY(lines.value(i + 1).startsWith(QStringLiteral("# TYPE ") + name + ' '));
            declared << name;
        } else if (!lines[i].startsWith('#')) {
            // The part before the brace is the family's name, and it must already be in the list,
            // so samples cannot come before their own heading.
            QVERIFY2(declared.contains(lines[i].section('{', 0, 0)), qPrintable(lines[i]));
        }
    }
    // The per-source family is declared even without sources, with no sample.
    QCOMPARE(declared.size(), 11);
    QVERIFY(!text.contains(QStringLiteral("gravelin_group_source_listed{")));
}

void TestWatch::metrics_label_values_escaped_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("escaped");
    // Inside the quotes of a label value, the quote, the backslash and the line feed have to be
    // escaped; left as they are, they would end the value or the line.
    QTest::newRow("plain") << "10.0.0.1" << "10.0.0.1";
    QTest::newRow("quote") << "a\"b" << "a\\\"b";
    QTest::newRow("backslash") << "a\\b" << "a\\\\b";
    QTest::newRow("line feed") << "a\nb" << "a\\nb";
    // The order of the replacements shows here: were the backslash done last, it would also double
    // the ones just added before the quote and the n.
    QTest::newRow("all, backslash first") << "\\\"\n" << "\\\\\\\"\\n";
    QTest::newRow("utf-8 kept") << QString::fromUtf8("Ethernet é") << QString::fromUtf8("Ethernet é");
}

void TestWatch::metrics_label_values_escaped()
{
    QFETCH(QString, value);
    QFETCH(QString, escaped);
    // Tested twice: the function by itself, then below through a whole exposition, in case some
    // label is written without it.
    QCOMPARE(escape_label_value(value), escaped);
    // An adapter name is put in every series as written by the system.
    FlowBook book;
    book.apply(snapshot(1, {flow(0, "10.0.0.1", "239.1.2.3", 1)}), 1, 0);
    // The adapter's name is the value most likely to hold such characters, since the system or the
    // user chooses it.
    const WatchContext context{value, QStringLiteral("10.0.0.5"), 5000};
    const QString text = QString::fromUtf8(metrics_text(context, book, {}));
    QVERIFY2(text.contains(QStringLiteral("{interface=\"") + escaped + QStringLiteral("\",port=\"5000\",sender=")), qPrintable(text));
    // Escaped, no sample spans two lines.
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line.startsWith('#') || line.startsWith(QStringLiteral("gravelin_")), qPrintable(line));
}

// The figures about the watch's own process are compared with what the system says by other
// routes, with some slack where time passes between two readings. The checker at the end is
// optional; all the checks before it run without it.
void TestWatch::metrics_of_the_watch_itself()
{
    // The last-heard gauge: the age of the flow's last datagram at `now`.
    FlowBook book;
    book.apply(snapshot(1, {flow(0, "10.0.0.1", "239.1.2.3", 10, 1000)}), 1, 0);
    // The last argument is the current time: 3500 - 1000 ms is 2.500 seconds. Leaving it out drops
    // the gauge altogether, as the next check shows.
    const QString flows = QString::fromUtf8(metrics_text(CONTEXT, book, {}, 3500));
    QVERIFY2(flows.contains("\ngravelin_flow_last_heard_seconds{interface=\"eth0\",port=\"5000\",sender=\"10.0.0.1\","
                            "sender_port=\"5000\",group=\"239.1.2.3\",kind=\"unknown\"} 2.500\n"),
             qPrintable(flows));
    QVERIFY(!QString::fromUtf8(metrics_text(CONTEXT, book, {})).contains("last_heard"));

    // The process figures against the system's other accounts of them.
    std::string error;
    const std::optional<platform::ProcessFigures> before = platform::read_process_figures(error);
    QVERIFY2(before, error.c_str());
    // Any readable file will do; the program's own is sure to exist. It must be opened between the
    // two readings and stay open, for the second is expected to count exactly one descriptor more.
    QFile extra(QCoreApplication::applicationFilePath());
    QVERIFY(extra.open(QIODevice::ReadOnly));
    const std::optional<platform::ProcessFigures> figures = platform::read_process_figures(error);
    QVERIFY2(figures, error.c_str());
    QCOMPARE(figures->open_fds, before->open_fds + 1);
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A missing limit becomes 0 here, which no usual limit equals, so it fails the comparison
    // instead of passing unnoticed.
    QCOMPARE(figures->max_fds.value_or(0), std::uint64_t(limit.rlim_cur));
    rusage usage{};
    QCOMPARE(::getrusage(RUSAGE_SELF, &usage), 0);
    // User and system time together, with the microseconds brought to seconds. The two readings
    // are taken moments apart, so they may differ a little.
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    QVERIFY2(std::abs(figures->cpu_seconds - cpu) < 0.1, qPrintable(QStringLiteral("%1 %2").arg(figures->cpu_seconds).arg(cpu)));
    QVERIFY(figures->resident_bytes > 1000000);
    // On Linux ru_maxrss is the peak in kilobytes, hence the 1024, and memory in use now cannot
    // exceed the peak. The check above it catches a value given in pages or kilobytes instead of
    // bytes.
    QVERIFY(figures->resident_bytes <= std::uint64_t(usage.ru_maxrss) * 1024);
    QVERIFY(figures->virtual_bytes >= figures->resident_bytes);
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // The process began before now, with a second's grace for rounding, and not more than ten
    // minutes ago, which a start time counted from boot would fail.
    QVERIFY2(figures->start_time_seconds <= now + 1 && figures->start_time_seconds > now - 600,
             qPrintable(QString::number(now - figures->start_time_seconds)));

    ServiceFacts facts;
    facts.version = QStringLiteral("1.2.3");
    facts.qt_version = QStringLiteral("6.4.2");
    facts.metrics_port = 9105;
    facts.process = figures;
    const QString text = QString::fromUtf8(service_metrics_text(facts));
    // The expected values come from the same reading that was put into facts, so these lines test
    // only how it is written out, not whether it is right.
    for (const QString &line : {QStringLiteral("gravelin_build_info{version=\"1.2.3\",qt_version=\"6.4.2\"} 1"),
                                QStringLiteral("gravelin_metrics_port 9105"),
                                QStringLiteral("# TYPE process_cpu_seconds_total counter"),
                                QStringLiteral("process_open_fds %1").arg(figures->open_fds),
                                QStringLiteral("process_resident_memory_bytes %1").arg(figures->resident_bytes),
                                QStringLiteral("process_max_fds %1").arg(limit.rlim_cur)})
        QVERIFY2(text.split('\n').contains(line), qPrintable(line + "\n---\n" + text));

    // Prometheus's own checker reads the whole page as one exposition.
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    // Skipping ends the test at this point, so nothing that must always be checked may be placed
    // below.
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian: prometheus)");
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(check.waitForStarted());
    // Both texts go in as one page, as the endpoint would serve them, so a family declared in both
    // would be caught.
    check.write(metrics_text(CONTEXT, book, {{"239.1.2.3", true, 1, {}, {}}}, 3500) + service_metrics_text(facts));
    // promtool reads to the end of its input, so without closing the channel it would wait for
    // more and the test would run into the time limit.
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(30000));
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    // It can also print remarks about names and types, so silence is demanded in addition to the
    // exit code.
    QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
}

namespace {

// Blocking client calls on a thread of their own while the test's thread runs
// the server's event loop.
void run_client(const std::function<void()> &client_body)
{
    std::atomic_bool done{false};
    std::thread client([&] {
        client_body();
        done = true;
    });
    // Keeps handling events until the client is done. The 10 ms limit one round, so the flag is
    // looked at again soon even when the server is busy.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    client.join();
}

// Returns a connected, blocking socket that the caller has to close, or -1 if the connection
// failed.
int connect_to(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server may have closed the connection already. MSG_NOSIGNAL makes that an error to be
// ignored; without it the signal for a broken pipe would end the test program. What was accepted
// of the bytes is not checked, as the server's answer is what counts.
void send_text(int fd, const QByteArray &bytes)
{
    [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
}

// What the server sends within `timeout_ms`, and whether it closed the
// connection (end of stream or reset) in that time.
struct Received {
    QByteArray bytes;
    bool closed = false;
};
// Reads until the connection ends, the time is up or, when a size is given, that many bytes have
// come. With the size left at -1 an answer on a connection that stays open takes the whole
// timeout, so callers choose it accordingly.
Received receive(int fd, int timeout_ms, qsizetype enough = -1)
{
    Received received;
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired() && (enough < 0 || received.bytes.size() < enough)) {
        pollfd poll_fd{fd, POLLIN, 0};
        // The wait is at least 1 ms, because a remaining time of 0 would turn poll() into a busy
        // loop. A timeout or an interruption goes back to the deadline check.
        if (::poll(&poll_fd, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is the orderly end of the stream and a negative value an error such as a reset. Both
        // mean that the server has let go, the only thing the tests ask.
        if (n <= 0) {
            received.closed = true;
            break;
        }
        received.bytes.append(buffer, n);
    }
    return received;
}

// Finds a header in a raw answer without regard to case, as HTTP has it. The colon is part of the
// comparison, so a name does not match a longer one that begins alike, and trimming takes off the
// carriage return left by splitting at line feeds.
QByteArray header_value(const QByteArray &answer, const QByteArray &name)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    for (const QByteArray &line : answer.left(end).split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

// What follows the blank line that ends the headers, whose four characters are skipped. An answer
// without that line has no body to speak of and gives an empty one.
QByteArray body_of(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

// What the servers under test give for /metrics, 22 bytes long. The content is of no concern to
// them, so one short line is enough.
const QByteArray METRICS_BODY("gravelin_test_total 7\n");

} // namespace

void TestWatch::metrics_endpoint_answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status_line");
    QTest::addColumn<QByteArray>("body");         // the whole body, or what it contains when `contains`
    QTest::addColumn<bool>("contains");
    // How often the server asked for the metrics text. Only requests for /metrics that are
    // answered with 200 may cost that work.
    QTest::addColumn<int>("bodies_made");
    // Asking for the connection to be closed lets the client read to the end of the stream instead
    // of waiting out its timeout.
    const QByteArray close = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    QTest::newRow("GET /metrics") << "GET /metrics" + close << QByteArray("HTTP/1.1 200 OK") << METRICS_BODY << false << 1;
    QTest::newRow("GET /metrics with a query") << "GET /metrics?x=1" + close << QByteArray("HTTP/1.1 200 OK") << METRICS_BODY << false << 1;
    // The text is still made once although it is not sent, because the answer has to state the
    // length that GET would have had.
    QTest::newRow("HEAD /metrics: headers only") << "HEAD /metrics" + close << QByteArray("HTTP/1.1 200 OK") << QByteArray() << false << 1;
    QTest::newRow("index page") << "GET /" + close << QByteArray("HTTP/1.1 200 OK") << QByteArray("<a href=\"/metrics\">") << true << 0;
    QTest::newRow("health") << "GET /healthz" + close << QByteArray("HTTP/1.1 200 OK") << QByteArray("ok\n") << false << 0;
    QTest::newRow("HEAD health") << "HEAD /healthz" + close << QByteArray("HTTP/1.1 200 OK") << QByteArray() << false << 0;
    QTest::newRow("unknown path") << "GET /metrics/x" + close << QByteArray("HTTP/1.1 404 Not Found") << QByteArray("not found") << true << 0;
    QTest::newRow("POST") << "POST /metrics" + close << QByteArray("HTTP/1.1 405 Method Not Allowed") << QByteArray("GET and HEAD") << true << 0;
    QTest::newRow("DELETE") << "DELETE /" + close << QByteArray("HTTP/1.1 405 Method Not Allowed") << QByteArray("GET and HEAD") << true << 0;
    // An empty text with contains set is found in whatever comes, so this row and the two after it
    // leave the wording of the body open.
    QTest::newRow("HTTP/2 asked in plain text") << QByteArray("GET /metrics HTTP/2.0\r\n\r\n") << QByteArray("HTTP/1.1 505 HTTP Version Not Supported") << QByteArray() << true << 0;
    QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray() << true << 0;
    // A body after GET is refused outright. Were it ignored, its three bytes would be taken for
    // the start of the next request on the connection.
    QTest::newRow("GET with a body") << QByteArray("GET /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc") << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray() << true << 0;
    // HTTP/1.0 closes after an answer unless asked otherwise, so this row carries no Connection
    // header.
    QTest::newRow("HTTP/1.0 closes") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << QByteArray("HTTP/1.1 200 OK") << METRICS_BODY << false << 1;
    // Lines that end in a line feed alone, and the blank line made of one, are accepted as the end
    // of the header.
    QTest::newRow("bare line feeds") << QByteArray("GET /healthz HTTP/1.1\nConnection: close\n\n") << QByteArray("HTTP/1.1 200 OK") << QByteArray("ok\n") << false << 0;
}

void TestWatch::metrics_endpoint_answers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status_line);
    QFETCH(QByteArray, body);
    QFETCH(bool, contains);
    QFETCH(int, bodies_made);
    int bodies = 0;
    // The server calls this whenever it needs the page, so the counter shows how often a request
    // had it made.
    MetricsServer server([&] {
        ++bodies;
        return METRICS_BODY;
    });
    QString error;
    // Port 0 lets the system pick a free one, so parallel runs do not collide. The return value is
    // the port obtained, or 0 on failure with the reason in error.
    const quint16 port = server.listen(QHostAddress(QHostAddress::LocalHost), 0, &error);
    QVERIFY2(port != 0, qPrintable(error));

    Received received;
    run_client([&] {
        const int fd = connect_to(port);
        if (fd < 0)
            return;
        send_text(fd, request);
        // Returns as soon as the server closes, so the five seconds pass in full only when
        // something is wrong.
        received = receive(fd, 5000);
        ::close(fd);
    });
    const QByteArray &answer = received.bytes;
    QVERIFY2(answer.startsWith(status_line + "\r\n"), answer.constData());
    // Every one of these ends the connection once answered.
    QVERIFY2(received.closed, answer.constData());
    // The header has to announce the closing that was just observed, so a client does not try to
    // reuse the connection.
    QCOMPARE(header_value(answer, "Connection"), QByteArray("close"));
    if (contains)
        QVERIFY2(body_of(answer).contains(body), answer.constData());
    else
        QCOMPARE(body_of(answer), body);
    // HEAD: the length GET would have had.
    if (request.startsWith("HEAD /metrics"))
        QCOMPARE(header_value(answer, "Content-Length").toInt(), METRICS_BODY.size());
    else if (request.startsWith("HEAD /healthz"))
        QCOMPARE(header_value(answer, "Content-Length").toInt(), 3);
    else
        QCOMPARE(header_value(answer, "Content-Length").toInt(), body_of(answer).size());
    // An answer of 405 has to name the methods that are allowed.
    if (status_line.contains(" 405 "))
        QCOMPARE(header_value(answer, "Allow"), QByteArray("GET, HEAD"));
    if (request.startsWith("GET /metrics") && status_line.contains(" 200 "))
        QCOMPARE(header_value(answer, "Content-Type"), QByteArray(METRICS_CONTENT_TYPE));
    QCOMPARE(bodies, bodies_made);
}

void TestWatch::metrics_endpoint_taken_port()
{
    // Takes a free port and must stay alive for the whole test, since the second server is meant
    // to run into it.
    MetricsServer first([] { return METRICS_BODY; });
    QString error;
    const quint16 port = first.listen(QHostAddress(QHostAddress::LocalHost), 0, &error);
    QVERIFY2(port != 0, qPrintable(error));
    // A second server on the same port cannot listen and says why, in one
    // message of its own and nothing from Qt on the side.
    MetricsServer second([] { return QByteArray(); });
    // Set only now, after the first server is up. From here on any warning through Qt's logging
    // fails the test, which is how the message on the side would be noticed.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    // error still holds what the first call left in it, so the check after this one shows that a
    // failure fills it in.
    QCOMPARE(second.listen(QHostAddress(QHostAddress::LocalHost), port, &error), quint16(0));
    QVERIFY2(error.contains(QStringLiteral("in use")), qPrintable(error));
}

void TestWatch::metrics_endpoint_keeps_alive()
{
    HttpLimits limits;
    // Longer than the 200 ms that the client spends collecting the two answers, so the connection
    // is still open then, and short enough not to hold up the test.
    limits.idle_timeout_ms = 600;
    int bodies = 0;
    MetricsServer server(
        [&] {
            ++bodies;
            return METRICS_BODY;
        },
        limits);
    QString error;
    const quint16 port = server.listen(QHostAddress(QHostAddress::LocalHost), 0, &error);
    QVERIFY2(port != 0, qPrintable(error));

    Received pipelined, after_idle;
    QElapsedTimer idle_clock;
    qint64 closed_after_ms = -1;
    run_client([&] {
        const int fd = connect_to(port);
        if (fd < 0)
            return;
        // Two requests in one write: both answered, in order, on the same connection.
        send_text(fd, "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
        // The connection stays open, so this runs into its timeout on purpose: it shows that the
        // server does not close after answering.
        pipelined = receive(fd, 200);
        // Started after those 200 ms of silence, so only about 400 of the 600 ms are left. That is
        // why the lower bound below is 300, and the upper one leaves room for a slow machine.
        idle_clock.start();
        after_idle = receive(fd, 3000);
        closed_after_ms = idle_clock.elapsed();
        ::close(fd);
    });
    QCOMPARE(pipelined.bytes.count("HTTP/1.1 200 OK\r\n"), 2);
    QCOMPARE(pipelined.bytes.count("Connection: keep-alive\r\n"), 2);
    // The type belongs to the answer for /metrics, and the length of 3 is that of "ok" and its
    // line feed from /healthz. Their order shows that the requests were answered in turn.
    QVERIFY(pipelined.bytes.indexOf("text/plain; version=0.0.4") < pipelined.bytes.lastIndexOf("Content-Length: 3\r\n"));
    QVERIFY(!pipelined.closed);
    QCOMPARE(bodies, 1);
    // Then nothing: the idle connection is closed by the server after its idle time.
    QVERIFY(after_idle.closed);
    QVERIFY(after_idle.bytes.isEmpty());
    QVERIFY2(closed_after_ms >= 300 && closed_after_ms < 2500, qPrintable(QString::number(closed_after_ms)));
}

// Three ways of holding a connection without completing a request. The lower bound in time shows
// that the right limit acted: a little less than the limit set in the test, to allow for coarse
// timers.
void TestWatch::metrics_endpoint_limits_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("status_line");  // empty: closed without an answer
    QTest::addColumn<int>("min_ms");               // not closed before (the limit's own time)
    QTest::addColumn<int>("max_ms");
    // An unending header: cut off at the size limit, whatever the time.
    QTest::newRow("oversized header") << "GET /metrics HTTP/1.1\r\nX-Fill: " + QByteArray(1 << 20, 'a')
                                      << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << 0 << 2000;
    // A slow client that never ends its header: cut off at the request time.
    QTest::newRow("slow header") << QByteArray("GET /metrics HTTP/1.1\r\nHost: a\r\n")
                                 << QByteArray("HTTP/1.1 408 Request Timeout") << 400 << 3000;
    // A connection that never asks: closed at the idle time.
    QTest::newRow("idle") << QByteArray() << QByteArray() << 200 << 3000;
}

void TestWatch::metrics_endpoint_limits()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, status_line);
    QFETCH(int, min_ms);
    QFETCH(int, max_ms);
    HttpLimits limits;
    // Small limits, each different from the others, so the time at which the connection ends tells
    // which of them cut it off.
    limits.max_header_bytes = 4096;
    limits.request_timeout_ms = 500;
    limits.idle_timeout_ms = 300;
    MetricsServer server([] { return METRICS_BODY; }, limits);
    QString error;
    const quint16 port = server.listen(QHostAddress(QHostAddress::LocalHost), 0, &error);
    QVERIFY2(port != 0, qPrintable(error));

    Received received;
    qint64 elapsed = -1;
    run_client([&] {
        const int fd = connect_to(port);
        if (fd < 0)
            return;
        QElapsedTimer clock;
        clock.start();
        // Non-blocking, so a server that stops reading cannot hold the client.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        send_text(fd, sent);
        received = receive(fd, 5000);
        elapsed = clock.elapsed();
        ::close(fd);
    });
    QVERIFY2(received.closed, received.bytes.left(200).constData());
    if (status_line.isEmpty())
        QVERIFY2(received.bytes.isEmpty(), received.bytes.constData());
    else
        QVERIFY2(received.bytes.startsWith(status_line + "\r\n"), received.bytes.left(200).constData());
    // The upper bound lies well under the client's own timeout of five seconds, so giving up by
    // the client cannot pass for closing by the server.
    QVERIFY2(elapsed >= min_ms && elapsed <= max_ms, qPrintable(QString::number(elapsed)));
    // The server drops its side in its own event loop, perhaps a moment after the client saw the
    // end, so the count is awaited rather than read once.
    QTRY_COMPARE(server.open_connections(), 0);
}

void TestWatch::metrics_endpoint_bounds_connections()
{
    HttpLimits limits;
    // Few places and long times: the connections below can then be closed only to make room, not
    // because a timer ran out.
    limits.max_connections = 4;
    limits.idle_timeout_ms = 60000;
    limits.request_timeout_ms = 60000;
    MetricsServer server([] { return METRICS_BODY; }, limits);
    QString error;
    const quint16 port = server.listen(QHostAddress(QHostAddress::LocalHost), 0, &error);
    QVERIFY2(port != 0, qPrintable(error));

    // Four idle connections fill the places; a fifth client is still served,
    // in the place of the one idle longest.
    std::vector<int> idle;
    // These sockets stay open across several client runs, so that their places remain taken, and
    // are closed together at the end.
    Received served, oldest;
    run_client([&] {
        for (int i = 0; i < 4; ++i)
            idle.push_back(connect_to(port));
    });
    // connect() succeeds before the server has accepted, so the test waits until all four are
    // counted. Otherwise the fifth might find a place free.
    QTRY_COMPARE(server.open_connections(), 4);
    run_client([&] {
        const int fd = connect_to(port);
        send_text(fd, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
        served = receive(fd, 5000);
        ::close(fd);
        // The first to connect has been idle the longest. Its end of the stream shows that it was
        // the one to give way.
        oldest = receive(idle.front(), 2000);
    });
    QVERIFY2(served.bytes.startsWith("HTTP/1.1 200 OK\r\n"), served.bytes.constData());
    QVERIFY(oldest.closed);
    // Four, less the one that was closed to make room; the fifth asked to be closed after its
    // answer and is gone as well.
    QTRY_COMPARE(server.open_connections(), 3);

    // Places held by requests under way are not taken away: the newcomer
    // hears 503 at once.
    Received refused;
    run_client([&] {
        // Starts at 1 because the socket at 0 has lost its connection. The request line without
        // the blank line after it keeps each of these three requests under way, and a new
        // connection with the same fills the fourth place.
        for (std::size_t i = 1; i < idle.size(); ++i)
            send_text(idle[i], "GET /metrics HTTP/1.1\r\n");
        idle.push_back(connect_to(port));
        send_text(idle.back(), "GET /metrics HTTP/1.1\r\n");
    });
    QTRY_COMPARE(server.open_connections(), 4);
    // The count of connections does not tell whether their bytes have been read. Until then they
    // still look idle, and one of them would be closed for the newcomer.
    QTest::qWait(200);  // every partial request read
    run_client([&] {
        const int fd = connect_to(port);
        send_text(fd, "GET /healthz HTTP/1.1\r\n\r\n");
        // The answer comes without a wait for a place to become free, and this time none of the
        // others is closed: the count further down is still 4.
        refused = receive(fd, 5000);
        ::close(fd);
    });
    QVERIFY2(refused.bytes.startsWith("HTTP/1.1 503 Service Unavailable\r\n"), refused.bytes.constData());
    QVERIFY(refused.closed);
    QCOMPARE(server.open_connections(), 4);
    // Includes the socket whose connection the server ended long ago; its descriptor is still open
    // on this side and would leak otherwise.
    for (int fd : idle)
        ::close(fd);
    QTRY_COMPARE(server.open_connections(), 0);
}

// The server and its timers need an event loop but no display, so the tests run with a
// QCoreApplication. Test functions defined below this line are part of the run as well, since the
// class declares them.
QTEST_GUILESS_MAIN(TestWatch)
// The host's own drops: in the summary JSON, the metrics and the texts when
// the system tells them; null and absent where it does not.
void TestWatch::host_drops_in_json_metrics_and_text()
{
    // Its snapshot has no drop count, the case of a system that does not tell. All outputs must
    // then say nothing instead of claiming 0.
    FlowBook unknown;
    unknown.apply(snapshot(1, {flow(0, "10.0.0.1", "239.1.2.3", 10)}), 1, 0);
    QVERIFY(!unknown.socket_dropped());
    // isNull() and not a comparison with 0: reading null as a number gives 0 and would hide the
    // difference.
    QVERIFY(QJsonDocument::fromJson(summary_json_line(CONTEXT, unknown, {}, {}, 1.0, 1000))
                .object()
                .value("socket_dropped")
                .isNull());
    QVERIFY(!metrics_text(CONTEXT, unknown, {}).contains("gravelin_socket_dropped_datagrams_total"));

    FlowBook book;
    TrafficSnapshot first = snapshot(1, {flow(0, "10.0.0.1", "239.1.2.3", 10)});
    // 0 is a count like any other here: it says that the system does tell and that nothing has
    // been dropped so far.
    first.socket_dropped = 0;
    book.apply(first, 1, 0);
    // A snapshot without changed flows can still bring a newer count, so drops are noticed even
    // while no datagram gets through.
    TrafficSnapshot later = snapshot(1, {});
    later.socket_dropped = 21027;
    book.apply(later, 1, 10);
    // Its generation is 2 while 1 is in use, so the 5 must neither replace the count nor be added
    // to it.
    TrafficSnapshot stale = snapshot(2, {});  // another socket's
    stale.socket_dropped = 5;
    book.apply(stale, 1, 20);
    // The count is a running total for the socket, so the newest value replaces the one before and
    // the two are not added up.
    QCOMPARE(book.socket_dropped(), std::optional<std::uint64_t>(21027));
    const QJsonObject summary =
        QJsonDocument::fromJson(summary_json_line(CONTEXT, book, {}, {}, 1.0, 1000)).object();
    QCOMPARE(summary.value("socket_dropped").toInteger(), 21027);
    const QStringList lines = QString::fromUtf8(metrics_text(CONTEXT, book, {})).split('\n');
    QVERIFY(lines.contains("# TYPE gravelin_socket_dropped_datagrams_total counter"));
    // Labelled with the adapter and port only: the host drops datagrams before anybody knows which
    // flow or group they were for.
    QVERIFY(lines.contains("gravelin_socket_dropped_datagrams_total{interface=\"eth0\",port=\"5000\"} 21027"));
    // The table and the final text use the same sentence with thousands separated, while the
    // metrics and the JSON have the bare number.
    QVERIFY(render_table(CONTEXT, book, {}, 1, 1000, 10).contains("Dropped by this host: 21,027 datagrams"));
    QVERIFY(summary_text(CONTEXT, book, {}, {}, 1, 1000).contains("Dropped by this host: 21,027 datagrams"));
}

// At the engine's bound a row passes to another flow (another serial): the
// watch forgets the old flow's figures there, and its rate does not count
// the old flow's datagrams against the new one.
void TestWatch::a_row_given_to_another_flow_starts_over()
{
    FlowBook book;
    book.apply(snapshot(1, {flow(0, "10.0.0.1", "239.1.2.3", 5000)}), 1, 100);
    book.tick(1.0);
    // The same id and so the same row, but flow() would give it the same serial too; the 77 is
    // what marks it as another flow.
    FlowSnapshot next = flow(0, "10.0.0.9", "239.1.2.3", 20);
    next.serial = 77;
    next.sender_port = 4000;
    book.apply(snapshot(1, {next}), 1, 2000);
    book.tick(1.0);
    // The new flow takes over the row and adds none, so the number of rows stays within the
    // engine's bound.
    QCOMPARE(book.rows().size(), std::size_t(1));
    QCOMPARE(book.rows()[0].flow.sender_address, QStringLiteral("10.0.0.9"));
    // All 20 datagrams belong to the new flow. Measured against the 5000 of the old one the
    // difference would be negative, which an unsigned count cannot hold.
    QCOMPARE(book.rows()[0].rate, 20.0);
    // The time first seen is that of the new flow, since averages would otherwise be spread over
    // time in which it did not exist.
    QCOMPARE(book.rows()[0].first_seen_ms, std::int64_t(2000));
    QCOMPARE(sender_text(book.rows()[0].flow), QStringLiteral("10.0.0.9:4000"));
}

#include "test_watch.moc"
