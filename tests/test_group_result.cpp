// The worker's behaviour that needs no network: how a GroupResult reads, and
// what start, join and leave do when they cannot reach a socket.

#include "app/group_result_box.h"
#include "workers/multicast_group_control.h"

#include <QSignalSpy>
#include <QFile>
#include <QtTest/QtTest>
#include <cerrno>
#include <cstring>

namespace {

// Builds the result of a successful join, with only the join member set. The text is not checked,
// so the quoting test can pass any string through it.
GroupResult joined(const QString &group)
{
    GroupResult r;
    r.join = group;
    return r;
}

} // namespace

namespace {

// Linux's words with fixed settings, so the texts do not depend on this host.
SystemWords linux_words_for_tests()
{
    SystemWords words;
    // The text argument is ignored: here the number alone picks the name, so 10055 always gives
    // ENOBUFS. The host's own words also use the text, as this_host_names_errno shows.
    words.error_name = [](int code, const QString &) {
        switch (code) {
        case 10055: return QStringLiteral("ENOBUFS");
        case 10022: return QStringLiteral("EINVAL");
        case 10048: return QStringLiteral("EADDRINUSE");
        case 10013: return QStringLiteral("EACCES");
        // A code outside the table gets a null string, meaning no name is known.
        default: return QString();
        }
    };
    // The numbers returned here reappear in the expected texts below: 10 in "net.ipv4.igmp_max_msf
    // = 10" and 20 in "net.ipv4.igmp_max_memberships = 20". Change them together.
    words.setting = [](const QString &name) -> std::optional<long> {
        if (name == QLatin1String("net.ipv4.igmp_max_msf"))
            return 10;
        if (name == QLatin1String("net.ipv4.igmp_max_memberships"))
            return 20;
        if (name == QLatin1String("net.ipv4.ip_unprivileged_port_start"))
            return 1024;
        return std::nullopt;
    };
    return words;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending. The tests cover three things: the box shown for a
// failed result, the one-line text a result renders to, and the answers of a worker that has no
// socket. The class has no members, so each test builds its own results and worker and none
// depends on another having run first.
class TestGroupResult : public QObject {
    Q_OBJECT

private slots:
    // What the window's critical box says for each kind of failed result.
    void box_for_a_failed_result_data()
    {
        // Column names and types must match the QFETCH lines of the test, which look the values up
        // by name at run time.
        QTest::addColumn<GroupResult>("result");
        QTest::addColumn<QString>("title");
        // Fragments the message must contain, so the wording around them can change without
        // breaking a row.
        QTest::addColumn<QStringList>("message_holds");

        GroupResult already;
        already.error = GroupResult::Error{10022, QStringLiteral("Invalid argument")};
        already.group = "239.1.1.1";
        // With a friendly pair set, its title and message are used and code 10022 does not shape
        // the title.
        already.friendly = GroupResult::Friendly{"Already Joined", "You're already joined to 239.1.1.1."};
        QTest::newRow("friendly text first") << already << "Already Joined"
                                             << QStringList{"You're already joined to 239.1.1.1."};

        // No friendly pair here: code 10048 alone selects this box. The message must still carry
        // the group, the system's text and the number beside the advice.
        GroupResult held;
        held.error = GroupResult::Error{10048, QStringLiteral("Address already in use")};
        held.group = "239.1.2.3";
        QTest::newRow("port held exclusively")
            << held << "Port Held by Another Program"
            << QStringList{"239.1.2.3", "exclusively", "ss -uanp", "netstat -ano -p udp", "Address already in use",
                           "10048"};

        // A code with no box of its own falls back to a title made from the number and a message
        // holding the system's text.
        GroupResult full;
        full.error = GroupResult::Error{10055, QStringLiteral("No buffer space available")};
        full.group = "239.1.2.3";
        QTest::newRow("any other code") << full << "Windows Error: 10055"
                                        << QStringList{"No buffer space available"};

        GroupResult no_socket;
        // The code is unset, so there is no number to put in the title and a general one is used.
        no_socket.error = GroupResult::Error{std::nullopt, QStringLiteral("No socket is open")};
        no_socket.group = "239.1.2.3";
        QTest::newRow("text without code") << no_socket << "Group Not Changed" << QStringList{"No socket is open"};

        GroupResult not_address;
        // An error with neither code nor text means the input was rejected as an address. The box
        // then quotes the offending text, here "abc".
        not_address.error = GroupResult::Error{};
        not_address.group = "abc";
        QTest::newRow("not an address") << not_address << "Invalid Group Address" << QStringList{"\"abc\""};

        GroupResult bad_source;
        bad_source.error = GroupResult::Error{};
        bad_source.group = "232.1.1.1";
        bad_source.source = "host";
        QTest::newRow("source not an address") << bad_source << "Invalid Source Address"
                                               << QStringList{"\"host\"", "10.0.0.2"};
        // With both texts bad, the group is reported first.
        GroupResult both_bad = bad_source;
        both_bad.group = "abc";
        QTest::newRow("group and source not addresses")
            << both_bad << "Invalid Group Address" << QStringList{"\"abc\""};
    }
    void box_for_a_failed_result()
    {
        QFETCH(GroupResult, result);
        QFETCH(QString, title);
        QFETCH(QStringList, message_holds);
        // The Windows words, as the Windows program shows them.
        const GroupResultBox box = group_result_box(result, SystemWords{});
        QCOMPARE(box.title, title);
        for (const QString &text : message_holds)
            QVERIFY2(box.message.contains(text), qPrintable(box.message));
        // The command for finding the port's holder belongs to that one box and must not leak into
        // the others.
        if (title != QLatin1String("Port Held by Another Program"))
            QVERIFY(!box.message.contains("ss -uanp"));
    }

    void linux_words_data()
    {
        QTest::addColumn<GroupResult>("result");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("message_holds");
        // Same code as the groups row below. What separates "Too Many Sources" from "Too Many
        // Groups" is whether a source is set.
        GroupResult sources;
        sources.error = GroupResult::Error{10055, QStringLiteral("No buffer space available")};
        sources.group = "232.1.1.1";
        sources.source = "10.0.0.11";
        QTest::newRow("one source over the limit")
            << sources << "Too Many Sources"
            << QStringList{"the source 10.0.0.11 of the group 232.1.1.1", "ENOBUFS: No buffer space available",
                           "net.ipv4.igmp_max_msf = 10", "sysctl -w net.ipv4.igmp_max_msf=64"};
        GroupResult groups = sources;
        // Clearing the source turns the refusal into one about the group itself, so the message
        // has to quote the membership limit, 20, and not the source limit, 10.
        groups.source.reset();
        QTest::newRow("groups over the limit")
            << groups << "Too Many Groups"
            << QStringList{"ENOBUFS: No buffer space available", "net.ipv4.igmp_max_memberships = 20"};
        // A code without advice of its own is titled by its name, EINVAL, where the Windows words
        // would show the number.
        GroupResult invalid;
        invalid.error = GroupResult::Error{10022, QStringLiteral("Invalid argument")};
        invalid.group = "239.1.1.1";
        QTest::newRow("other code") << invalid << "System Error: EINVAL" << QStringList{"EINVAL: Invalid argument"};
        GroupResult held;
        held.error = GroupResult::Error{10048, QStringLiteral("Address already in use")};
        held.group = "239.1.2.3";
        QTest::newRow("port held") << held << "Port Held by Another Program" << QStringList{"EADDRINUSE", "ss -uanp"};
    }
    void linux_words()
    {
        QFETCH(GroupResult, result);
        QFETCH(QString, title);
        QFETCH(QStringList, message_holds);
        const GroupResultBox box = group_result_box(result, linux_words_for_tests());
        QCOMPARE(box.title, title);
        for (const QString &text : message_holds)
            QVERIFY2(box.message.contains(text), qPrintable(box.message));
        // Guards against a Linux box falling back to the Windows wording, such as a title of
        // "Windows Error: 10022".
        QVERIFY2(!box.message.contains("Windows Error") && !box.title.contains("Windows"), qPrintable(box.message));
    }

    void refused_sources_share_one_box()
    {
        QList<GroupResult> refused;
        // The three results differ only in their source; code, text and group are the same, which
        // is what lets one box speak for them all.
        for (const char *source : {"10.0.0.11", "10.0.0.12", "10.0.0.13"}) {
            GroupResult result;
            result.error = GroupResult::Error{10055, QStringLiteral("No buffer space available")};
            result.group = "232.1.1.1";
            result.source = QString::fromLatin1(source);
            refused.append(result);
        }
        // On Linux the sources are listed inside the sentence, in the order they were refused.
        const GroupResultBox linux_box = refused_sources_box(refused, linux_words_for_tests());
        QCOMPARE(linux_box.title, QStringLiteral("Too Many Sources"));
        QVERIFY2(linux_box.message.contains("the sources 10.0.0.11, 10.0.0.12, 10.0.0.13 of the group 232.1.1.1"),
                 qPrintable(linux_box.message));
        // Default words give the Windows form: the system's text comes first and the list of
        // refused sources follows it.
        const GroupResultBox windows_box = refused_sources_box(refused, SystemWords{});
        QCOMPARE(windows_box.title, QStringLiteral("Windows Error: 10055"));
        QVERIFY(windows_box.message.startsWith("No buffer space available"));
        QVERIFY(windows_box.message.contains("Refused sources: 10.0.0.11, 10.0.0.12, 10.0.0.13"));
        // A single refusal gets the bare text with no list of sources. The comparison is exact, so
        // an added line would fail it.
        QCOMPARE(refused_sources_box(refused.mid(0, 1), SystemWords{}).message,
                 QStringLiteral("No buffer space available"));
    }

    void this_host_names_errno()
    {
        // The host's own words, from the system's tables (an independent
        // check: the name and text strerror gives for the errno).
        const SystemWords words = host_system_words();
        // A failed check leaves the test here, before the calls below use the function.
        QVERIFY(words.error_name);
        // Code 10055 stands for more than one errno, so the text has to decide: the next line
        // passes the same number with another text and expects ENOMEM.
        QCOMPARE(words.error_name(10055, QString::fromLocal8Bit(strerror(ENOBUFS))), QStringLiteral("ENOBUFS"));
        QCOMPARE(words.error_name(10055, QString::fromLocal8Bit(strerror(ENOMEM))), QStringLiteral("ENOMEM"));
        // 10013 is named EACCES in the fixed table above, yet with the text of EPERM the host's
        // words must answer EPERM.
        QCOMPARE(words.error_name(10013, QString::fromLocal8Bit(strerror(EPERM))), QStringLiteral("EPERM"));
        // The expected limit is read from the running kernel, so the test holds for whatever value
        // this host has. It needs a Linux /proc and fails at the open without one.
        QFile limit(QStringLiteral("/proc/sys/net/ipv4/igmp_max_msf"));
        QVERIFY(limit.open(QIODevice::ReadOnly));
        QCOMPARE(words.setting(QStringLiteral("net.ipv4.igmp_max_msf")), std::optional<long>(limit.readAll().trimmed().toLong()));
        // A name that starts with the right prefix but climbs out by parent directories must yield
        // no value.
        QCOMPARE(words.setting(QStringLiteral("net.ipv4.../../../etc/passwd")), std::optional<long>());
    }

    void renders_members_in_order_data()
    {
        QTest::addColumn<GroupResult>("result");
        QTest::addColumn<QString>("text");

        // Members that are not set are left out altogether, so a result with none gives empty
        // braces.
        QTest::newRow("empty") << GroupResult{} << "{}";
        QTest::newRow("join") << joined("239.254.12.16") << "{'join': '239.254.12.16'}";
        GroupResult left;
        // An incomplete address is rendered as it stands; rendering does not validate.
        left.leave = "239.1";
        QTest::newRow("leave") << left << "{'leave': '239.1'}";

        GroupResult already;
        already.error = GroupResult::Error{10022, QStringLiteral("Invalid argument")};
        already.group = "239.1.1.1";
        // The apostrophe in "You're" makes the expected text switch to double quotes for this one
        // string, while its neighbours keep single quotes.
        already.friendly = GroupResult::Friendly{"Already Joined", "You're already joined to 239.1.1.1 on this interface."};
        QTest::newRow("already joined")
            << already
            << "{'error': (10022, 'Invalid argument'), 'group': '239.1.1.1', 'friendly': ('Already Joined', "
               "\"You're already joined to 239.1.1.1 on this interface.\")}";

        GroupResult not_address;
        // An error that is set but empty still prints, as (None, None). Only an unset error drops
        // the key.
        not_address.error = GroupResult::Error{};
        not_address.group = "abc";
        QTest::newRow("no code") << not_address << "{'error': (None, None), 'group': 'abc'}";

        GroupResult no_socket;
        no_socket.error = GroupResult::Error{std::nullopt, QStringLiteral("No socket is open")};
        // A group set to empty text prints as ''. It is not the same as an unset group, which
        // would not appear.
        no_socket.group = "";
        QTest::newRow("text without code") << no_socket << "{'error': (None, 'No socket is open'), 'group': ''}";

        GroupResult source_join = joined("232.1.1.1");
        source_join.source = "10.0.0.2";
        QTest::newRow("source join") << source_join << "{'join': '232.1.1.1', 'source': '10.0.0.2'}";

        GroupResult source_refused;
        source_refused.error = GroupResult::Error{10022, QStringLiteral("Invalid argument")};
        source_refused.group = "232.1.1.1";
        source_refused.source = "10.0.0.2";
        source_refused.friendly = GroupResult::Friendly{"T", "M"};
        QTest::newRow("source refused")
            << source_refused
            << "{'error': (10022, 'Invalid argument'), 'group': '232.1.1.1', 'source': '10.0.0.2', "
               "'friendly': ('T', 'M')}";

        // All members at once: the order is fixed, not the order of assignment.
        GroupResult all;
        // The members are set in exactly the reverse of the rendered order, so output that
        // followed assignment would fail.
        all.friendly = GroupResult::Friendly{"T", "M"};
        all.source = "s";
        all.group = "g";
        all.error = GroupResult::Error{1, QStringLiteral("e")};
        all.leave = "l";
        all.join = "j";
        QTest::newRow("all members")
            << all
            << "{'join': 'j', 'leave': 'l', 'error': (1, 'e'), 'group': 'g', 'source': 's', 'friendly': ('T', 'M')}";
    }

    void renders_members_in_order()
    {
        QFETCH(GroupResult, result);
        QFETCH(QString, text);
        // The whole text is compared, spaces and commas included.
        QCOMPARE(render_group_result(result), text);
    }

    // Texts render as Python's repr() renders a str (expected values from Python 3).
    void quotes_texts_like_python_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rendered");
        QTest::newRow("plain") << "239.1.1.1" << "'239.1.1.1'";
        // Single quotes are the default. Double quotes are used only when the text holds a single
        // quote and no double quote.
        QTest::newRow("single quote") << "You're" << "\"You're\"";
        QTest::newRow("double quote") << "say \"hi\"" << "'say \"hi\"'";
        // With both kinds present the text stays in single quotes and only the single quote is
        // escaped.
        QTest::newRow("both quotes") << "both ' and \"" << "'both \\' and \"'";
        QTest::newRow("backslash") << "back\\slash" << "'back\\\\slash'";
        // Backslashes are doubled whichever quote surrounds the text.
        QTest::newRow("backslash and quote") << "it's C:\\x" << "\"it's C:\\\\x\"";
        QTest::newRow("line breaks") << "tab\there\nnl\r" << "'tab\\there\\nnl\\r'";
        // Control characters without a short escape like \n become \x and two hex digits.
        QTest::newRow("controls") << QString::fromLatin1("\x7f\x01") << "'\\x7f\\x01'";
        QTest::newRow("printable non-ascii") << QString::fromUtf8("caf\u00e9") << QString::fromUtf8("'caf\u00e9'");
        QTest::newRow("unprintable non-ascii") << QString::fromUtf16(u"\u00a0 \u2028") << "'\\xa0 \\u2028'";
        // In a QString this character is two surrogate units. They must be read as one printable
        // character; taken one by one, each would be escaped as in the next row.
        QTest::newRow("astral") << QString::fromUtf16(u"\U0001F600") << QString::fromUtf16(u"'\U0001F600'");
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << "'\\ud800'";
    }

    void quotes_texts_like_python()
    {
        QFETCH(QString, text);
        QFETCH(QString, rendered);
        // Quoting is tested through a rendered join, so the expected text wraps the quoted string
        // in the join member.
        QCOMPARE(render_group_result(joined(text)), QStringLiteral("{'join': %1}").arg(rendered));
    }

    // Join and leave without a socket touch nothing and still answer exactly once.
    void membership_without_socket_data()
    {
        QTest::addColumn<bool>("add");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("source");  // empty: the group for every source
        QTest::newRow("join") << true << "239.1.1.1" << "";
        QTest::newRow("leave") << false << "239.1.1.1" << "";
        // A bad address gets the same answer as a good one, which shows that the missing socket is
        // reported before the text is examined.
        QTest::newRow("join of a bad text") << true << "abc" << "";
        QTest::newRow("source join") << true << "232.1.1.1" << "10.0.0.2";
        QTest::newRow("source leave") << false << "232.1.1.1" << "10.0.0.2";
    }

    void membership_without_socket()
    {
        QFETCH(bool, add);
        QFETCH(QString, group);
        QFETCH(QString, source);
        MulticastGroupControl worker;
        // The spy has to exist before the request is emitted, since it records only later signals.
        QSignalSpy results(worker.signals_carrier(), &MulticastGroupSignals::result);
        MulticastGroupSignals *carrier = worker.signals_carrier();
        // Requests reach the worker as signals on its carrier. The count is read straight
        // afterwards with no event loop run in between, so the answer must arrive before the emit
        // returns.
        if (source.isEmpty())
            add ? emit carrier->join(group) : emit carrier->leave(group);
        else
            add ? emit carrier->join_source(group, source) : emit carrier->leave_source(group, source);
        QCOMPARE(results.count(), 1);
        GroupResult expected;
        expected.error = GroupResult::Error{std::nullopt, QStringLiteral("No socket is open")};
        expected.group = group;
        // For a plain join or leave the source stays unset instead of becoming empty text, because
        // the two are different values.
        if (!source.isEmpty())
            expected.source = source;
        // The first index picks the emission, the second its argument.
        QCOMPARE(results.at(0).at(0).value<GroupResult>(), expected);
        QVERIFY(!worker.is_open());
    }

    void stop_without_socket_reports_nothing()
    {
        MulticastGroupControl worker;
        QSignalSpy results(worker.signals_carrier(), &MulticastGroupSignals::result);
        QSignalSpy failures(worker.signals_carrier(), &MulticastGroupSignals::start_failed);
        // Unlike join and leave, stop gives no answer when nothing is open. The second call checks
        // that repeating it is just as quiet.
        emit worker.signals_carrier()->stop();
        emit worker.signals_carrier()->stop();
        QCOMPARE(results.count(), 0);
        QCOMPARE(failures.count(), 0);
        QVERIFY(!worker.is_open());
        QCOMPARE(worker.ip_address(), QString());
    }

    // Failures found before any socket is made: no code, a plain text, nothing open.
    void start_rejects_before_socket_data()
    {
        QTest::addColumn<QString>("address");
        // The port is 64 bits wide so that values outside the port range reach the worker
        // unchanged and can be quoted in the failure text.
        QTest::addColumn<qint64>("port");
        QTest::addColumn<QString>("text");
        // IPv6 addresses are taken now; a text that is neither says which it resembles.
        QTest::newRow("broken ipv6") << "fe80::1::2" << qint64(5000) << "\"fe80::1::2\" is not an IPv6 address";
        // The address part is well formed; the zone is what fails, as it must name an adapter on
        // this host.
        QTest::newRow("ipv6 zone of no adapter") << "fe80::1%nosuchadapter0" << qint64(5000)
                                                 << "\"fe80::1%nosuchadapter0\" is not an IPv6 address";
        // Without a colon the text is reported as a failed IPv4 address, and so is the empty text
        // in the next row.
        QTest::newRow("letters") << "abc" << qint64(5000) << "\"abc\" is not an IPv4 address";
        QTest::newRow("empty") << "" << qint64(5000) << "\"\" is not an IPv4 address";
        // The first value past the range; 65535 is still allowed.
        QTest::newRow("port too large") << "127.0.0.1" << qint64(65536) << "Port 65536 is not between 0 and 65535";
        // 4294967296 + 5000 = 4294972296. Cut to 32 bits this would be 5000, a valid port, so the
        // check must come before any narrowing.
        QTest::newRow("port not wrapped") << "127.0.0.1" << (qint64(1) << 32) + 5000
                                          << "Port 4294972296 is not between 0 and 65535";
        // Cut to an unsigned 16-bit number, -1 would become 65535 and pass.
        QTest::newRow("negative port") << "127.0.0.1" << qint64(-1) << "Port -1 is not between 0 and 65535";
    }

    void start_rejects_before_socket()
    {
        QFETCH(QString, address);
        QFETCH(qint64, port);
        QFETCH(QString, text);
        MulticastGroupControl worker;
        QSignalSpy failures(worker.signals_carrier(), &MulticastGroupSignals::start_failed);
        emit worker.signals_carrier()->start(address, port);
        // A failed start is reported once, through start_failed and not through result.
        QCOMPARE(failures.count(), 1);
        const auto failure = failures.at(0).at(0).value<StartFailure>();
        // The code is unset because the input was refused before any system call could supply one.
        QCOMPARE(failure.winerror, std::optional<int>());
        QCOMPARE(failure.text, text);
        QVERIFY(!worker.is_open());
        QCOMPARE(worker.ip_address(), QString());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestGroupResult)
#include "test_group_result.moc"
