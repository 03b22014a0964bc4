// The group selector's text form: a group, optionally "from" its sources.

#include "app/group_text.h"

#include <QtTest/QtTest>

class TestGroupText : public QObject {
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QString>("problem_holds");  // empty: no problem

        // Without "from" the text is the group, untouched, as Join always took it.
        QTest::newRow("group alone") << "239.254.12.16" << "239.254.12.16" << QStringList{} << "";
        QTest::newRow("blanks kept") << " 239.1.1.1 " << " 239.1.1.1 " << QStringList{} << "";
        QTest::newRow("not an address is still the group") << "abc" << "abc" << QStringList{} << "";
        QTest::newRow("from glued to the group") << "232.1.1.1from 10.0.0.2" << "232.1.1.1from 10.0.0.2"
                                                 << QStringList{} << "";
        QTest::newRow("word inside another") << "232.1.1.1 fromage" << "232.1.1.1 fromage" << QStringList{} << "";

        QTest::newRow("one source") << "232.1.1.1 from 10.0.0.2" << "232.1.1.1" << QStringList{"10.0.0.2"} << "";
        QTest::newRow("comma and blank") << "232.1.1.1 from 10.0.0.2, 10.0.0.3" << "232.1.1.1"
                                         << QStringList{"10.0.0.2", "10.0.0.3"} << "";
        QTest::newRow("blanks only") << "232.1.1.1 from 10.0.0.2 10.0.0.3" << "232.1.1.1"
                                     << QStringList{"10.0.0.2", "10.0.0.3"} << "";
        QTest::newRow("commas only, tab before from") << "232.1.1.1\tFROM 10.0.0.2,10.0.0.3," << "232.1.1.1"
                                                      << QStringList{"10.0.0.2", "10.0.0.3"} << "";
        QTest::newRow("same source twice, written two ways")
            << "232.1.1.1 from 10.0.0.2, 10.0.0.02, 10.0.0.3" << "232.1.1.1" << QStringList{"10.0.0.2", "10.0.0.3"}
            << "";
        QTest::newRow("short form source") << "232.1.1.1 from 10.2" << "232.1.1.1" << QStringList{"10.2"} << "";
        QTest::newRow("first from splits") << "232.1.1.1 from 10.0.0.2 from 10.0.0.3" << "232.1.1.1"
                                           << QStringList{} << "\"from\" is not an IPv4 address";

        QTest::newRow("no source after from") << "232.1.1.1 from" << "232.1.1.1" << QStringList{}
                                              << "Name at least one source after \"from\"";
        QTest::newRow("only separators") << "232.1.1.1 from , ," << "232.1.1.1" << QStringList{}
                                         << "Name at least one source";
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
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, group);
        QFETCH(QStringList, sources);
        QFETCH(QString, problem_holds);
        const GroupText parsed = parse_group_text(text);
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
