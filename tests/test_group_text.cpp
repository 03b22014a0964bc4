// The group selector's text form: a group, optionally "from" its sources.

#include "app/group_text.h"

#include <QtTest/QtTest>

// Runs group texts through parse_group_text, parse_group and not_multicast_message and compares
// what comes back. Qt Test calls a slot once per row of the function that has its name plus _data,
// and QFETCH reads that row's values, so column names and types must agree between the two. The
// parse rows fix how a text is split, how sources are told apart and what the problem says; the
// other slots look at the group as an address. The slots share no state.
class TestGroupText : public QObject {
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QStringList>("sources");
        // A value here is a fragment to be found inside the problem text, so a row need not spell
        // out the whole message. The sources column is not compared for such rows.
        QTest::addColumn<QString>("problem_holds");  // empty: no problem

        // Without "from" the text is the group, untouched, as Join always took it.
        QTest::newRow("group alone") << "239.254.12.16" << "239.254.12.16" << QStringList{} << "";
        // Nothing is trimmed without a "from", while the rows with one expect the group without
        // the blank before that word.
        QTest::newRow("blanks kept") << " 239.1.1.1 " << " 239.1.1.1 " << QStringList{} << "";
        QTest::newRow("not an address is still the group") << "abc" << "abc" << QStringList{} << "";
        // The word counts only with a blank in front of it; the next row shows that it must also
        // end there.
        QTest::newRow("from glued to the group") << "232.1.1.1from 10.0.0.2" << "232.1.1.1from 10.0.0.2"
                                                 << QStringList{} << "";
        QTest::newRow("word inside another") << "232.1.1.1 fromage" << "232.1.1.1 fromage" << QStringList{} << "";

        QTest::newRow("one source") << "232.1.1.1 from 10.0.0.2" << "232.1.1.1" << QStringList{"10.0.0.2"} << "";
        QTest::newRow("comma and blank") << "232.1.1.1 from 10.0.0.2, 10.0.0.3" << "232.1.1.1"
                                         << QStringList{"10.0.0.2", "10.0.0.3"} << "";
        QTest::newRow("blanks only") << "232.1.1.1 from 10.0.0.2 10.0.0.3" << "232.1.1.1"
                                     << QStringList{"10.0.0.2", "10.0.0.3"} << "";
        // A tab separates as well as a space, the case of "from" does not matter, and the trailing
        // comma adds no empty source.
        QTest::newRow("commas only, tab before from") << "232.1.1.1\tFROM 10.0.0.2,10.0.0.3," << "232.1.1.1"
                                                      << QStringList{"10.0.0.2", "10.0.0.3"} << "";
        QTest::newRow("same source twice, written two ways")
            << "232.1.1.1 from 10.0.0.2, 10.0.0.02, 10.0.0.3" << "232.1.1.1" << QStringList{"10.0.0.2", "10.0.0.3"}
            << "";
        // The source is handed on as typed, not expanded to 10.0.0.2.
        QTest::newRow("short form source") << "232.1.1.1 from 10.2" << "232.1.1.1" << QStringList{"10.2"} << "";
        // The text splits at the first "from", so the rest holds three words, and the second of
        // them, "from", fails as an address.
        QTest::newRow("first from splits") << "232.1.1.1 from 10.0.0.2 from 10.0.0.3" << "232.1.1.1"
                                           << QStringList{} << "\"from\" is not an IPv4 address";

        QTest::newRow("no source after from") << "232.1.1.1 from" << "232.1.1.1" << QStringList{}
                                              << "Name at least one source after \"from\"";
        QTest::newRow("only separators") << "232.1.1.1 from , ," << "232.1.1.1" << QStringList{}
                                         << "Name at least one source";
        // One bad word refuses the whole text, even after a good source, and the message quotes
        // that word.
        QTest::newRow("not an address") << "232.1.1.1 from 10.0.0.2, host" << "232.1.1.1" << QStringList{}
                                        << "\"host\" is not an IPv4 address";
        QTest::newRow("any address") << "232.1.1.1 from 0.0.0.0" << "232.1.1.1" << QStringList{}
                                     << "0.0.0.0 cannot be a source";
        QTest::newRow("multicast source") << "232.1.1.1 from 239.1.1.1" << "232.1.1.1" << QStringList{}
                                          << "239.1.1.1 cannot be a source";
        QTest::newRow("broadcast source") << "232.1.1.1 from 255.255.255.255" << "232.1.1.1" << QStringList{}
                                          << "255.255.255.255 cannot be a source";
        QTest::newRow("last unicast address") << "232.1.1.1 from 223.255.255.255" << "232.1.1.1"
                                              << QStringList{"223.255.255.255"} << "";


        // IPv6: the group and its sources as RFC 4291 writes them.
        QTest::newRow("ipv6 group alone") << "ff0e::1234" << "ff0e::1234" << QStringList{} << "";
        QTest::newRow("ipv6 group with zone") << "ff02::1%eth0" << "ff02::1%eth0" << QStringList{} << "";
        QTest::newRow("ipv6 source") << "ff3e::8000:1 from 2001:db8::5" << "ff3e::8000:1"
                                     << QStringList{"2001:db8::5"} << "";
        // Upper case and the extra zero group change the text but not the bytes, so the second
        // source is dropped as a duplicate.
        QTest::newRow("ipv6 same source written two ways")
            << "ff3e::8000:1 from 2001:db8::5, 2001:DB8:0::5, 2001:db8::6" << "ff3e::8000:1"
            << QStringList{"2001:db8::5", "2001:db8::6"} << "";
        // The family of the group decides which family its sources must have, and the message
        // names the expected one.
        QTest::newRow("ipv4 source for an ipv6 group") << "ff3e::8000:1 from 10.0.0.2" << "ff3e::8000:1"
                                                       << QStringList{} << "\"10.0.0.2\" is not an IPv6 address";
        QTest::newRow("ipv6 source for an ipv4 group") << "232.1.1.1 from 2001:db8::5" << "232.1.1.1"
                                                       << QStringList{} << "\"2001:db8::5\" is not an IPv4 address";
        QTest::newRow("ipv6 multicast source") << "ff3e::8000:1 from ff0e::1" << "ff3e::8000:1" << QStringList{}
                                               << "ff0e::1 cannot be a source";
        QTest::newRow("ipv6 unspecified source") << "ff3e::8000:1 from ::" << "ff3e::8000:1" << QStringList{}
                                                 << ":: cannot be a source";
    }

    // A unicast address typed as a group is refused in its own words: IPv4
    // as always, IPv6 naming ff00::/8.
    void not_multicast_words_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("multicast");
        // The start of the message; more text may follow it. The rows with a real group leave it
        // empty because the message is not asked for there.
        QTest::addColumn<QString>("holds");
        QTest::newRow("ipv4 unicast") << "10.1.2.3" << false
                                      << "10.1.2.3 is not a multicast group address. IPv4 multicast groups lie "
                                         "between 224.0.0.0 and 239.255.255.255 (224.0.0.0/4)";
        QTest::newRow("ipv6 unicast") << "2001:db8::5" << false
                                      << "2001:db8::5 is not a multicast group address. IPv6 multicast groups "
                                         "begin with ff (ff00::/8)";
        QTest::newRow("ipv6 group") << "FF0E::1234" << true << "";
        QTest::newRow("ipv4 group") << "239.1" << true << "";
    }
    void not_multicast_words()
    {
        QFETCH(QString, text);
        QFETCH(bool, multicast);
        QFETCH(QString, holds);
        const std::optional<platform::IpAddress> group = parse_group(text);
        // QVERIFY leaves the function when it fails, so the dereferences below have a value.
        QVERIFY(group);
        QCOMPARE(platform::is_multicast(*group), multicast);
        if (!multicast)
            QVERIFY2(not_multicast_message(text, *group).startsWith(holds),
                     qPrintable(not_multicast_message(text, *group)));
    }

    // Compared as addresses: the forms of one group are one group, its zone aside.
    void groups_compare_as_addresses()
    {
        QVERIFY(*parse_group("FF0E:0::1234") == *parse_group("ff0e::1234"));
        // The zone takes part in the comparison, so it has to be removed before the two can be
        // equal.
        QVERIFY(parse_group("ff02::1%1")->without_scope() == *parse_group("ff02::1"));
        // A leading zero makes the part octal, and 003 is still 3.
        QVERIFY(*parse_group("239.1.2.003") == *parse_group("239.1.2.3"));
        QVERIFY(!(*parse_group("ff0e::1234") == *parse_group("ff0e::1235")));
        // Two "::" leave open how many zero groups each one stands for, so this is no address.
        QVERIFY(!parse_group("ff0e::1234::1"));
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, group);
        QFETCH(QStringList, sources);
        QFETCH(QString, problem_holds);
        const GroupText parsed = parse_group_text(text);
        // Checked before the branch, so the rows with a problem also prove that the group was
        // split off correctly.
        QCOMPARE(parsed.group, group);
        if (problem_holds.isEmpty()) {
            QCOMPARE(parsed.problem, QString());
            QCOMPARE(parsed.sources, sources);
        } else {
            QVERIFY2(parsed.problem.contains(problem_holds), qPrintable(parsed.problem));
        }
    }
};

QTEST_APPLESS_MAIN(TestGroupText)
#include "test_group_text.moc"
