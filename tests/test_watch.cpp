// gravelin-watch's logic without a socket: the command line, the flows kept
// from snapshots, the expectations, the JSON lines, the terminal table, the
// memberships read from the system's listing and the Prometheus text; and the
// metrics endpoint answered over loopback.

#include "platform/joins_listing.h"
#if GRAVELIN_WATCH_METRICS
#include "watch/metrics_server.h"
#endif
#include "watch/watch_options.h"
#include "watch/watch_report.h"
#include "workers/interface_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest/QtTest>
#include <atomic>
#include <thread>

using namespace watch;

Q_DECLARE_METATYPE(watch::ParseAction)
Q_DECLARE_METATYPE(watch::WatchOptions)

namespace {

const WatchContext CONTEXT{QStringLiteral("eth0"), QStringLiteral("10.0.0.5"), 5000};

FlowSnapshot flow(std::uint64_t id, const char *sender, const char *group, std::uint64_t datagrams,
                  std::int64_t last_heard_ms = 0)
{
    FlowSnapshot f;
    f.id = id;
    f.sender_address = QLatin1String(sender);
    f.destination = QLatin1String(group);
    f.datagrams = datagrams;
    f.bytes = datagrams * 1000;
    f.last_heard_ms = last_heard_ms;
    return f;
}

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

TrafficSnapshot snapshot(std::uint64_t generation, std::vector<FlowSnapshot> flows)
{
    return TrafficSnapshot{generation, std::move(flows)};
}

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

class TestWatch : public QObject {
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void help_names_the_exit_statuses();
    void book_keeps_the_socket_flows_and_rates();
    void expectations_data();
    void expectations();
    void json_line_carries_the_figures_the_kind_gives();
    void summary_line_says_whether_it_held();
    void memberships_from_the_listing();
    void memberships_with_sources_data();
    void memberships_with_sources();
    void summary_and_metrics_name_the_sources();
    void adapter_choice_data();
    void adapter_choice();
    void table_rows_busiest_first_and_bounded();
    void last_heard();
    void metrics_text_families_and_samples();
    void metrics_label_values_escaped_data();
    void metrics_label_values_escaped();
    void metrics_endpoint_answers_get_only();
};

void TestWatch::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<ParseAction>("action");
    QTest::addColumn<QString>("error");  // a part of it, for ParseAction::error
    QTest::addColumn<WatchOptions>("expected");

    const auto run = [](auto change) {
        WatchOptions o;
        o.port = 5000;
        change(o);
        return o;
    };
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
    QTest::newRow("short cluster and attached value")
        << QStringList{"-qp5000", "-i", "10.0.0.5", "239.1.2.3", "239.1.2.4"} << ParseAction::run << QString()
        << run([](WatchOptions &o) {
               o.quiet = true;
               o.interface = "10.0.0.5";
               o.groups = {"239.1.2.3", "239.1.2.4"};
           });
    QTest::newRow("unique prefix") << QStringList{"--po", "5000", "--dur", "1"} << ParseAction::run << QString()
                                   << run([](WatchOptions &o) { o.duration_seconds = 1; });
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
    QTest::newRow("expectations") << QStringList{"-p", "5000", "--min-rate", "239.1.2.3=2.5k", "--min-rate=10",
                                                 "--max-loss", "0.5%", "239.1.2.3"}
                                  << ParseAction::run << QString() << run([](WatchOptions &o) {
                                         o.groups = {"239.1.2.3"};
                                         o.min_rates = {{"239.1.2.3", 2500}, {QString(), 10}};
                                         o.max_loss_percent = 0.5;
                                     });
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
    QTest::newRow("-- ends the options") << QStringList{"-p", "5000", "--", "239.1.2.3"} << ParseAction::run << QString()
                                         << run([](WatchOptions &o) { o.groups = {"239.1.2.3"}; });
    QTest::newRow("help wins") << QStringList{"--bogus-later", "-h"} << ParseAction::error << "unrecognized option" << none;
    QTest::newRow("help") << QStringList{"-p", "5000", "--help"} << ParseAction::show_help << QString() << none;
    QTest::newRow("version") << QStringList{"--version"} << ParseAction::show_version << QString() << none;

    QTest::newRow("no port") << QStringList{"239.1.2.3"} << ParseAction::error << "no port given" << none;
    QTest::newRow("port 0") << QStringList{"-p", "0"} << ParseAction::error << "invalid port '0'" << none;
    QTest::newRow("port too big") << QStringList{"-p", "65536"} << ParseAction::error << "invalid port" << none;
    QTest::newRow("port missing value") << QStringList{"-p"} << ParseAction::error << "requires an argument -- 'p'" << none;
    QTest::newRow("long missing value") << QStringList{"--port"} << ParseAction::error << "'--port' requires an argument" << none;
    QTest::newRow("ambiguous prefix") << QStringList{"--m", "1"} << ParseAction::error << "ambiguous" << none;
    QTest::newRow("flag with value") << QStringList{"--json=yes", "-p", "1"} << ParseAction::error << "doesn't allow" << none;
    QTest::newRow("unicast group") << QStringList{"-p", "5000", "10.0.0.1"} << ParseAction::error << "not an IPv4 multicast group" << none;
    QTest::newRow("shorthand group") << QStringList{"-p", "5000", "239.1"} << ParseAction::error << "not an IPv4 multicast" << none;
    QTest::newRow("octal part") << QStringList{"-p", "5000", "239.01.2.3"} << ParseAction::error << "not an IPv4 multicast" << none;
    QTest::newRow("group twice") << QStringList{"-p", "5000", "239.1.2.3", "239.1.2.3"} << ParseAction::error << "given twice" << none;
    for (const char *bad : {"0.0.0.0", "224.0.0.1", "232.1.1.1", "239.255.255.255", "240.0.0.1", "255.255.255.255",
                            "10.0.0", "10.0.0.256", "010.0.0.1", ""}) {
        QTest::addRow("source %s", bad) << QStringList{"-p", "5000", "--source", bad, "232.1.1.1"} << ParseAction::error
                                        << QStringLiteral("invalid --source '%1'").arg(QLatin1String(bad)) << none;
    }
    QTest::newRow("source without group") << QStringList{"-p", "5000", "--source", "10.0.0.2"} << ParseAction::error
                                          << "--source needs a GROUP" << none;
    QTest::newRow("source twice") << QStringList{"-p", "5000", "--source", "10.0.0.2", "--source=10.0.0.2", "232.1.1.1"}
                                  << ParseAction::error << "source 10.0.0.2 is given twice" << none;
    QTest::newRow("source missing value") << QStringList{"-p", "5000", "232.1.1.1", "--source"} << ParseAction::error
                                          << "'--source' requires an argument" << none;
    QTest::newRow("duration 0") << QStringList{"-p", "5000", "-t", "0"} << ParseAction::error << "invalid duration" << none;
    QTest::newRow("duration exponent") << QStringList{"-p", "5000", "-t", "1e3"} << ParseAction::error << "invalid duration" << none;
    QTest::newRow("metrics bad address") << QStringList{"-p", "5000", "--metrics", "localhost:9"} << ParseAction::error << "invalid --metrics address" << none;
    QTest::newRow("metrics bad port") << QStringList{"-p", "5000", "--metrics", "70000"} << ParseAction::error << "invalid --metrics" << none;
    QTest::newRow("min-rate 0") << QStringList{"-p", "5000", "--min-rate", "0"} << ParseAction::error << "invalid --min-rate" << none;
    QTest::newRow("min-rate group not watched") << QStringList{"-p", "5000", "--min-rate", "239.9.9.9=1", "239.1.2.3"}
                                               << ParseAction::error << "not one of the groups" << none;
    QTest::newRow("max-loss over 100") << QStringList{"-p", "5000", "--max-loss", "101"} << ParseAction::error << "invalid --max-loss" << none;
    QTest::newRow("max-loss negative") << QStringList{"-p", "5000", "--max-loss=-1"} << ParseAction::error << "invalid --max-loss" << none;
}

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
        QVERIFY2(usage_error_text(outcome.error).startsWith(QStringLiteral("gravelin-watch: ") + outcome.error + '\n'),
                 qPrintable(usage_error_text(outcome.error)));
    } else if (action == ParseAction::run) {
        QVERIFY(outcome.options == expected);
    }
}

void TestWatch::help_names_the_exit_statuses()
{
    const QString help = usage_text();
    QVERIFY(help.startsWith(QStringLiteral("Usage: gravelin-watch ")));
    for (const char *line : {"\n  0    every expectation held", "\n  1    an expectation did not hold", "\n  2    bad command line"})
        QVERIFY2(help.contains(QLatin1String(line)), line);
    for (const QString &line : help.split('\n'))
        QVERIFY2(line.size() <= 79, qPrintable(line));
    QVERIFY(version_text().contains(QStringLiteral("\nLicense: MIT\n")));
    QVERIFY(version_text().contains(QStringLiteral("Copyright (c) The Gravelin authors")));
}

void TestWatch::book_keeps_the_socket_flows_and_rates()
{
    FlowBook book;
    book.apply(snapshot(3, {flow(0, "10.0.0.1", "239.1.2.3", 100), flow(2, "10.0.0.2", "239.1.2.3", 10)}), 3, 1000);
    // A snapshot of an earlier socket counts nothing.
    book.apply(snapshot(2, {flow(0, "10.9.9.9", "239.1.2.3", 5000)}), 3, 1100);
    book.tick(1.0);
    QCOMPARE(book.datagrams_to("239.1.2.3"), 110u);
    QCOMPARE(book.first_seen_to("239.1.2.3"), 1000);
    QCOMPARE(book.first_seen_to("239.9.9.9"), 0);
    // Only the changed flow comes again; the other keeps its figures.
    book.apply(snapshot(3, {flow(2, "10.0.0.2", "239.1.2.3", 410)}), 3, 2000);
    book.tick(2.0);
    const std::vector<const FlowRow *> order = book.busiest_first();
    QCOMPARE(order.size(), std::size_t(2));  // id 1 was never heard of
    QCOMPARE(order[0]->flow.sender_address, QStringLiteral("10.0.0.2"));
    QCOMPARE(order[0]->rate, 200.0);
    QCOMPARE(order[1]->rate, 0.0);
    QCOMPARE(order[1]->flow.datagrams, 100u);
    QCOMPARE(order[0]->first_seen_ms, 1000);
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
    QTest::newRow("rate held over 10 s") << options_with({"239.1.2.3"}, {{"239.1.2.3", 1000}}, {}) << std::int64_t(11000)
                                         << QList<bool>{true} << QStringList{"239.1.2.3"};
    QTest::newRow("rate not held over 20 s") << options_with({"239.1.2.3"}, {{"239.1.2.3", 1000}}, {}) << std::int64_t(21000)
                                             << QList<bool>{false} << QStringList{"239.1.2.3"};
    QTest::newRow("every group: the silent one fails") << options_with(two, {{QString(), 1}}, {}) << std::int64_t(11000)
                                                       << QList<bool>{true, false} << two;
    QTest::newRow("unicast: the adapter address") << options_with({}, {{QString(), 1}}, {}) << std::int64_t(11000)
                                                  << QList<bool>{false} << QStringList{"10.0.0.5"};
    QTest::newRow("loss 0.02 % within 0.1") << options_with(two, {}, 0.1) << std::int64_t(11000) << QList<bool>{true, true}
                                           << QStringList{"10.0.0.1 -> 239.1.2.3", "10.0.0.2 -> 239.1.2.3"};
    QTest::newRow("loss 0.02 % over 0") << options_with(two, {}, 0.0) << std::int64_t(11000) << QList<bool>{true, false}
                                       << QStringList{"10.0.0.1 -> 239.1.2.3", "10.0.0.2 -> 239.1.2.3"};
    QTest::newRow("both") << options_with(two, {{"239.1.2.4", 1}}, 0.0) << std::int64_t(11000)
                          << QList<bool>{false, true, false}
                          << QStringList{"239.1.2.4", "10.0.0.1 -> 239.1.2.3", "10.0.0.2 -> 239.1.2.3"};
    QTest::newRow("none") << options_with(two, {}, {}) << std::int64_t(11000) << QList<bool>{} << QStringList{};
}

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
    lossy.figures = numbered(5001, 1);
    FlowSnapshot plain = flow(2, "10.0.0.3", "239.1.2.5", 7);  // no sequence numbers: never judged on loss
    book.apply(snapshot(1, {clean, lossy, plain}), 1, 1000);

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
    FlowBook book;
    FlowSnapshot numbered_flow = flow(0, "10.0.0.1", "239.1.2.3", 9990, 4000);
    numbered_flow.figures = numbered(10000, 12, 3, 1, 0.5);
    FlowSnapshot plain_flow = flow(1, "10.0.0.2", "239.1.2.3", 7, 5000);
    book.apply(snapshot(1, {numbered_flow, plain_flow}), 1, 0);
    book.tick(1.0);

    const QByteArray line = flow_json_line(book.rows()[0], CONTEXT, "2026-12-16T06:00:00.000Z", 1.5, 6500);
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    QCOMPARE(object.value("type").toString(), QStringLiteral("flow"));
    QCOMPARE(object.value("time").toString(), QStringLiteral("2026-12-16T06:00:00.000Z"));
    QCOMPARE(object.value("elapsed_s").toDouble(), 1.5);
    QCOMPARE(object.value("interface").toString(), QStringLiteral("eth0"));
    QCOMPARE(object.value("port").toInt(), 5000);
    QCOMPARE(object.value("sender").toString(), QStringLiteral("10.0.0.1"));
    QCOMPARE(object.value("group").toString(), QStringLiteral("239.1.2.3"));
    QCOMPARE(object.value("kind").toString(), QStringLiteral("gravelin-send"));
    QCOMPARE(object.value("datagrams").toInteger(), 9990);
    QCOMPARE(object.value("bytes").toInteger(), 9990000);
    QCOMPARE(object.value("rate").toDouble(), 9990.0);
    QCOMPARE(object.value("expected").toInteger(), 10000);
    QCOMPARE(object.value("lost").toInteger(), 12);
    QCOMPARE(object.value("out_of_order").toInteger(), 3);
    QCOMPARE(object.value("duplicates").toInteger(), 1);
    QVERIFY(object.value("continuity_errors").isNull());
    QCOMPARE(object.value("jitter_ms").toDouble(), 0.5);
    QCOMPARE(object.value("last_heard_s").toDouble(), 2.5);
    QCOMPARE(object.value("overflow").toBool(), false);

    const QJsonObject plain = QJsonDocument::fromJson(flow_json_line(book.rows()[1], CONTEXT, "t", 1.5, 6500)).object();
    QCOMPARE(plain.value("kind").toString(), QStringLiteral("unknown"));
    for (const char *key : {"expected", "lost", "out_of_order", "duplicates", "continuity_errors", "jitter_ms"})
        QVERIFY2(plain.value(key).isNull(), key);
}

void TestWatch::summary_line_says_whether_it_held()
{
    FlowBook book;
    book.apply(snapshot(1, {flow(0, "10.0.0.1", "239.1.2.3", 100)}), 1, 0);
    const WatchOptions options = options_with({"239.1.2.3", "239.1.2.4"}, {{QString(), 50}}, {});
    const std::vector<ExpectationResult> results = check_expectations(options, CONTEXT, book, 1000);
    const std::vector<Membership> groups{{"239.1.2.3", true, 1}, {"239.1.2.4", false, 0}};
    const QJsonObject summary = QJsonDocument::fromJson(summary_json_line(CONTEXT, book, groups, results, 1.0, 1000)).object();
    QCOMPARE(summary.value("type").toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value("held").toBool(), false);
    QCOMPARE(summary.value("flows").toArray().size(), 1);
    const QJsonArray group_array = summary.value("groups").toArray();
    QCOMPARE(group_array.size(), 2);
    QCOMPARE(group_array[0].toObject().value("datagrams").toInteger(), 100);
    QCOMPARE(group_array[0].toObject().value("membership").toString(), QStringLiteral("joined (1 reference)"));
    QCOMPARE(group_array[1].toObject().value("membership").toString(), QStringLiteral("not listed"));
    const QJsonArray expectation_array = summary.value("expectations").toArray();
    QCOMPARE(expectation_array.size(), 2);
    QCOMPARE(expectation_array[0].toObject().value("held").toBool(), true);
    QCOMPARE(expectation_array[1].toObject().value("held").toBool(), false);
    QCOMPARE(expectation_array[1].toObject().value("expectation").toString(), QStringLiteral("--min-rate 50"));

    const QString text = summary_text(CONTEXT, book, groups, results, 1.0, 1000);
    QVERIFY2(text.contains(QStringLiteral("--min-rate 50 on 239.1.2.4: NOT held (0.0/s)")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("239.1.2.3: 100 datagrams, 100/s; joined (1 reference)")), qPrintable(text));
}

void TestWatch::memberships_from_the_listing()
{
    // /proc/net/igmp as Linux prints it (groups little-endian hex), rendered
    // and cut into blocks the way the window's joins monitor does.
    const std::string proc = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                             "1\tlo        :     1      V3\n"
                             "\t\t\t\t030201EF     1 0:00000000\t\t0\n"
                             "4\teth0      :     3      V3\n"
                             "\t\t\t\t030201EF     2 0:00000000\t\t0\n"
                             "\t\t\t\t050201EF     1 0:00000000\t\t0\n"
                             "\t\t\t\t010000E0     1 0:00000000\t\t0\n";
    const QList<InterfaceBlock> listing = parse_interfaces(QString::fromStdString(platform::render_igmp_listing(proc)));
    QCOMPARE(listing.size(), 2);
    const std::vector<Membership> on_eth0 = memberships(listing, 4, {"239.1.2.3", "239.1.2.4", "239.1.2.5"});
    QCOMPARE(on_eth0.size(), std::size_t(3));
    QCOMPARE(on_eth0[0].text(), QStringLiteral("joined (2 references)"));
    QCOMPARE(on_eth0[1].text(), QStringLiteral("not listed"));
    QCOMPARE(on_eth0[2].text(), QStringLiteral("joined (1 reference)"));
    // 239.1.2.5 is joined on eth0 only; lo's listing does not count for eth0's watch and back.
    const std::vector<Membership> on_lo = memberships(listing, 1, {"239.1.2.3", "239.1.2.5"});
    QVERIFY(on_lo[0].listed);
    QVERIFY(!on_lo[1].listed);
    QVERIFY(!memberships(listing, 7, {"239.1.2.3"})[0].listed);
}

namespace {

// /proc/net/igmp and /proc/net/mcfilter as Linux prints them: on eth0 (4)
// 232.1.1.1 from 10.0.0.2 with 10.0.0.9 excluded by another socket,
// 232.1.1.2 from two sources, 239.1.2.3 for every source; on lo (1)
// 232.1.1.1 from 10.0.0.3, which eth0's watch must not take for its own.
QList<InterfaceBlock> source_listing()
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
    return parse_interfaces(QString::fromStdString(platform::render_igmp_listing(igmp, mcfilter)));
}

} // namespace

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
    QTest::newRow("every source asked, others' sources shown")
        << "232.1.1.2" << QStringList{} << "joined (2 references) from 10.0.0.2, 10.0.0.3" << true << QStringList{};
    QTest::newRow("the next group takes no source rows")
        << "239.1.2.3" << QStringList{} << "joined (1 reference)" << true << QStringList{};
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
    const std::vector<Membership> found = memberships(source_listing(), 4, {group}, joined_from);
    QCOMPARE(found.size(), std::size_t(1));
    QCOMPARE(found[0].text(), text);
    QCOMPARE(found[0].as_asked(), as_asked);
    QCOMPARE(found[0].missing_sources(), missing);
    for (const QString &source : joined_from)
        QCOMPARE(found[0].source_listed(source), !missing.contains(source));
}

void TestWatch::summary_and_metrics_name_the_sources()
{
    const std::vector<Membership> groups =
        memberships(source_listing(), 4, {"232.1.1.1", "232.1.1.2"}, {"10.0.0.2", "10.0.0.3"});
    FlowBook book;
    book.apply(snapshot(1, {flow(0, "10.0.0.2", "232.1.1.2", 40)}), 1, 0);

    const QJsonObject summary = QJsonDocument::fromJson(summary_json_line(CONTEXT, book, groups, {}, 1.0, 1000)).object();
    const QJsonArray group_array = summary.value("groups").toArray();
    QCOMPARE(group_array.size(), 2);
    const QJsonObject first = group_array[0].toObject();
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
    QCOMPARE(table[1], QStringLiteral("  232.1.1.1        joined (1 reference) from 10.0.0.2 excluding 10.0.0.9; 10.0.0.3 not listed"));
    QCOMPARE(table[2], QStringLiteral("  232.1.1.2        joined (2 references) from 10.0.0.2, 10.0.0.3"));
}

void TestWatch::adapter_choice_data()
{
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QString>("chosen");  // description, or empty when none fits
    QTest::addColumn<QString>("error");
    QTest::newRow("first that is not loopback") << QString() << "eth0" << QString();
    QTest::newRow("by name") << "eth1" << "eth1" << QString();
    QTest::newRow("by address") << "192.168.7.1" << "eth1" << QString();
    QTest::newRow("loopback by name") << "lo" << "lo" << QString();
    QTest::newRow("ipv6 only adapter") << "v6only" << QString() << "no adapter is named 'v6only'";
    QTest::newRow("unknown") << "wlan9" << QString() << "adapters with IPv4: lo (127.0.0.1), eth0 (10.0.0.5), eth1 (192.168.7.1)";
}

void TestWatch::adapter_choice()
{
    QFETCH(QString, wanted);
    QFETCH(QString, chosen);
    QFETCH(QString, error);
    const auto adapter = [](const char *name, QStringList addresses) {
        InterfaceConfig config;
        config.description = QLatin1String(name);
        config.ip_addresses = std::move(addresses);
        return config;
    };
    const QList<InterfaceConfig> adapters{adapter("lo", {"127.0.0.1", "::1"}), adapter("v6only", {"fe80::1"}),
                                          adapter("eth0", {"10.0.0.5"}), adapter("eth1", {"192.168.7.1", "fd00::1"})};
    QString why;
    const std::optional<InterfaceConfig> got = choose_adapter(adapters, wanted, &why);
    QCOMPARE(got ? got->description : QString(), chosen);
    QVERIFY2(why.contains(error), qPrintable(why));
    QCOMPARE(why.isEmpty(), chosen.isEmpty() == false);
    // Only loopback: it is the one.
    QCOMPARE(choose_adapter({adapters[0]}, QString(), nullptr)->description, QStringLiteral("lo"));
}

void TestWatch::table_rows_busiest_first_and_bounded()
{
    FlowBook book;
    FlowSnapshot slow = flow(0, "10.0.0.1", "239.1.2.3", 10, 7000);
    FlowSnapshot fast = flow(1, "10.0.0.2", "239.1.2.3", 0, 10000);
    fast.figures = numbered(20000, 12, 3, 1, 0.41);
    FlowSnapshot ts = flow(2, "10.0.0.3", "239.1.2.4", 0, 10000);
    ts.figures.kind = engine::PayloadKind::MpegTs;
    ts.figures.has_continuity = true;
    ts.figures.continuity_errors = 4;
    book.apply(snapshot(1, {slow}), 1, 0);
    book.tick(1.0);
    fast.datagrams = 19988;
    ts.datagrams = 500;
    book.apply(snapshot(1, {fast, ts}), 1, 0);
    book.tick(1.0);

    const std::vector<Membership> groups{{"239.1.2.3", true, 1}, {"239.1.2.4", false, 0}};
    const QString table = render_table(CONTEXT, book, groups, 12.7, 10500, 10);
    const QStringList lines = table.split('\n');
    QCOMPARE(lines[0], QStringLiteral("gravelin-watch on eth0 (10.0.0.5) port 5000, 12 s"));
    QCOMPARE(lines[1], QStringLiteral("  239.1.2.3        joined (1 reference)"));
    QCOMPARE(lines[2], QStringLiteral("  239.1.2.4        not listed"));
    QCOMPARE(lines[3], QString());
    const QString heading = lines[4];
    for (const char *column : {"Sender", "Group", "Kind", "Total", "Rate", "Lost", "Out of order", "Duplicates",
                               "CC errors", "Jitter", "Last heard"})
        QVERIFY2(heading.contains(QLatin1String(column)), column);
    // Busiest first; numbers right-aligned under their headings.
    QVERIFY2(lines[5].startsWith(QStringLiteral("10.0.0.2")), qPrintable(table));
    QVERIFY2(lines[6].startsWith(QStringLiteral("10.0.0.3")), qPrintable(table));
    QVERIFY2(lines[7].startsWith(QStringLiteral("10.0.0.1")), qPrintable(table));
    QVERIFY(lines[5].contains(QStringLiteral("gravelin-send")));
    QVERIFY(lines[5].contains(QStringLiteral("19,988")));
    QVERIFY(lines[5].contains(QStringLiteral("19,988/s")));
    QVERIFY(lines[5].contains(QStringLiteral("12 (0.06 %)")));
    QVERIFY(lines[5].contains(QStringLiteral("0.41 ms")));
    QVERIFY(lines[6].contains(QStringLiteral("MPEG-TS")));
    const qsizetype total_end = heading.indexOf(QStringLiteral("Total")) + 5;
    QCOMPARE(lines[5].mid(total_end - 6, 6), QStringLiteral("19,988"));
    QCOMPARE(lines[7].mid(total_end - 2, 2), QStringLiteral("10"));
    QCOMPARE(lines[6].mid(heading.indexOf(QStringLiteral("CC errors")) + 8, 1), QStringLiteral("4"));
    QVERIFY2(lines[7].endsWith(QStringLiteral("3 s ago")), qPrintable(lines[7]));
    QVERIFY2(!lines[5].endsWith(QStringLiteral("ago")), qPrintable(lines[5]));

    const QStringList cut = render_table(CONTEXT, book, groups, 12.7, 10500, 1).split('\n');
    QVERIFY2(cut[5].startsWith(QStringLiteral("10.0.0.2")), qPrintable(cut.join('\n')));
    QCOMPARE(cut[6], QStringLiteral("... and 2 more flows"));
    QVERIFY(render_table(CONTEXT, FlowBook(), {}, 0, 0, 10).contains(QStringLiteral("(nothing received yet)")));
}

void TestWatch::last_heard()
{
    QCOMPARE(last_heard_text(1000, 2999), QString());
    QCOMPARE(last_heard_text(1000, 3000), QStringLiteral("2 s ago"));
    QCOMPARE(last_heard_text(0, 119999), QStringLiteral("119 s ago"));
    QCOMPARE(last_heard_text(0, 120000), QStringLiteral("2 min ago"));
    QCOMPARE(last_heard_text(0, 7200000), QStringLiteral("2 h ago"));
}

void TestWatch::metrics_text_families_and_samples()
{
    FlowBook book;
    FlowSnapshot numbered_flow = flow(0, "10.0.0.1", "239.1.2.3", 9990);
    numbered_flow.figures = numbered(10000, 12, 3, 1, 0.5);
    FlowSnapshot ts = flow(1, "10.0.0.2", "239.1.2.4", 50);
    ts.figures.kind = engine::PayloadKind::MpegTs;
    ts.figures.has_continuity = true;
    ts.figures.continuity_errors = 4;
    book.apply(snapshot(1, {numbered_flow, ts}), 1, 0);
    const std::vector<Membership> groups{{"239.1.2.3", true, 1}, {"239.1.2.9", false, 0}};
    const QString text = QString::fromUtf8(metrics_text(CONTEXT, book, groups));
    QVERIFY(text.endsWith('\n'));

    const QString g = QStringLiteral("{interface=\"eth0\",port=\"5000\",sender=\"10.0.0.1\",group=\"239.1.2.3\",kind=\"gravelin-send\"}");
    const QString t = QStringLiteral("{interface=\"eth0\",port=\"5000\",sender=\"10.0.0.2\",group=\"239.1.2.4\",kind=\"MPEG-TS\"}");
    const QStringList expected_lines{
        "# TYPE gravelin_flow_received_bytes_total counter",
        "gravelin_flow_received_bytes_total" + g + " 9990000",
        "gravelin_flow_received_datagrams_total" + g + " 9990",
        "gravelin_flow_received_datagrams_total" + t + " 50",
        "gravelin_flow_lost_datagrams_total" + g + " 12",
        "gravelin_flow_out_of_order_datagrams_total" + g + " 3",
        "gravelin_flow_duplicate_datagrams_total" + g + " 1",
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
        if (lines[i].startsWith(QStringLiteral("# HELP "))) {
            const QString name = lines[i].section(' ', 2, 2);
            QVERIFY(lines.value(i + 1).startsWith(QStringLiteral("# TYPE ") + name + ' '));
            declared << name;
        } else if (!lines[i].startsWith('#')) {
            QVERIFY2(declared.contains(lines[i].section('{', 0, 0)), qPrintable(lines[i]));
        }
    }
    // The per-source family is declared even without sources, with no sample.
    QCOMPARE(declared.size(), 10);
    QVERIFY(!text.contains(QStringLiteral("gravelin_group_source_listed{")));
}

void TestWatch::metrics_label_values_escaped_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << "10.0.0.1" << "10.0.0.1";
    QTest::newRow("quote") << "a\"b" << "a\\\"b";
    QTest::newRow("backslash") << "a\\b" << "a\\\\b";
    QTest::newRow("line feed") << "a\nb" << "a\\nb";
    QTest::newRow("all, backslash first") << "\\\"\n" << "\\\\\\\"\\n";
    QTest::newRow("utf-8 kept") << QString::fromUtf8("Ethernet é") << QString::fromUtf8("Ethernet é");
}

void TestWatch::metrics_label_values_escaped()
{
    QFETCH(QString, value);
    QFETCH(QString, escaped);
    QCOMPARE(escape_label_value(value), escaped);
    // An adapter name is put in every series as written by the system.
    FlowBook book;
    book.apply(snapshot(1, {flow(0, "10.0.0.1", "239.1.2.3", 1)}), 1, 0);
    const WatchContext context{value, QStringLiteral("10.0.0.5"), 5000};
    const QString text = QString::fromUtf8(metrics_text(context, book, {}));
    QVERIFY2(text.contains(QStringLiteral("{interface=\"") + escaped + QStringLiteral("\",port=\"5000\",sender=")), qPrintable(text));
    // Escaped, no sample spans two lines.
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line.startsWith('#') || line.startsWith(QStringLiteral("gravelin_")), qPrintable(line));
}

void TestWatch::metrics_endpoint_answers_get_only()
{
#if !GRAVELIN_WATCH_METRICS
    QSKIP("built without the metrics endpoint (GRAVELIN_WATCH_METRICS=OFF)");
#else
    int bodies = 0;
    MetricsServer server([&] {
        ++bodies;
        return QByteArray("gravelin_test_total 7\n");
    });
    QString error;
    const quint16 port = server.listen(QHostAddress(QHostAddress::LocalHost), 0, &error);
    QVERIFY2(port != 0, qPrintable(error));

    // A second server on the same port cannot listen and says why.
    MetricsServer second([] { return QByteArray(); });
    QCOMPARE(second.listen(QHostAddress(QHostAddress::LocalHost), port, &error), quint16(0));
    QVERIFY2(!error.isEmpty(), "no reason given");

    // The client blocks on its own thread while this one runs the server's event loop.
    const auto request = [port](const QByteArray &head) {
        QByteArray answer;
        std::atomic_bool done{false};
        std::thread client([&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
            if (socket.waitForConnected(5000)) {
                socket.write(head + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                socket.waitForBytesWritten(5000);
                QDeadlineTimer deadline(5000);
                // Until the whole body that Content-Length announces is in.
                static const QRegularExpression length_re(QStringLiteral("\r\nContent-Length: (\\d+)\r\n"),
                                                          QRegularExpression::CaseInsensitiveOption);
                while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
                    socket.waitForReadyRead(50);
                    answer += socket.readAll();
                    const qsizetype end = answer.indexOf("\r\n\r\n");
                    const QRegularExpressionMatch length = length_re.match(QString::fromLatin1(answer.left(end + 2)));
                    if (end >= 0 && length.hasMatch() && answer.size() - end - 4 >= length.captured(1).toInt())
                        break;
                }
                answer += socket.readAll();
            }
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        client.join();
        return answer;
    };
    const QByteArray ok = request("GET /metrics");
    QVERIFY2(ok.startsWith("HTTP/1.1 200"), ok.constData());
    QVERIFY2(ok.contains("text/plain; version=0.0.4; charset=utf-8"), ok.constData());
    QVERIFY2(ok.endsWith("\r\n\r\ngravelin_test_total 7\n"), ok.constData());
    QCOMPARE(bodies, 1);
    for (const QByteArray head : {QByteArray("GET /"), QByteArray("GET /metrics/x"), QByteArray("POST /metrics")}) {
        const QByteArray refused = request(head);
        QVERIFY2(refused.startsWith("HTTP/1.1 404"), (head + ": " + refused).constData());
    }
    QCOMPARE(bodies, 1);
#endif
}

QTEST_GUILESS_MAIN(TestWatch)
#include "test_watch.moc"
