// The text of the Cannot Open Socket box for what the system answered.

#include "app/start_request.h"

#include <QtTest/QtTest>


// Checks the text start_failure_message builds when a socket cannot be opened, and the address
// listening_address picks for an adapter. A test slot runs once per row of the function with its
// name plus _data, so a new case is a new row and the body stays as it is. Rows give either the
// whole text, which pins punctuation and line breaks, or fragments, which leave the rest of the
// wording free. Error names and system settings come in through SystemWords, so the tests supply
// fixed answers of their own.
class TestStartRequest : public QObject {
    Q_OBJECT

private slots:
    // The columns are matched by position and type only: address and message are both QString, so
    // rows must stream their values in exactly this order.
    void failure_message_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<qint64>("port");
        // The code in a StartFailure is optional; std::nullopt means the failure came without a
        // system error number.
        QTest::addColumn<StartFailure>("failure");
        QTest::addColumn<QString>("message"); // the whole text; empty when `holds` decides
        QTest::addColumn<QStringList>("holds");

        // Starts with two line breaks because the advice is a paragraph of its own. The IPv6 row
        // cannot share it and spells out its own wording.
        const QString advice = QStringLiteral(
            "\n\nCheck that the interface still has this address (Gravelin binds to the interface's first address, "
            "which must be IPv4) and that the port is free, then press Start again.");
        // The system's text gets a full stop, and then the code follows in brackets.
        QTest::newRow("a system code")
            << "10.77.0.1" << qint64(5000) << StartFailure{10049, "Cannot assign requested address"}
            << "Gravelin could not open a UDP socket on 10.77.0.1 port 5000: Cannot assign requested address. "
               "(Windows Error 10049)" + advice
            << QStringList{};
        // Without a code the bracketed part is gone altogether: the sentence ends with its full
        // stop and the advice follows directly.
        QTest::newRow("no code") << "10.0.0.x" << qint64(5000)
                                 << StartFailure{std::nullopt, "\"10.0.0.x\" is not an IPv4 address"}
                                 << "Gravelin could not open a UDP socket on 10.0.0.x port 5000: \"10.0.0.x\" is not "
                                    "an IPv4 address." + advice
                                 << QStringList{};
        // An IPv6-only adapter is bound on its IPv6 address: the advice says so.
        QTest::newRow("ipv6 address") << "fd00::1" << qint64(5000)
                                      << StartFailure{10049, "Cannot assign requested address"}
                                      << "Gravelin could not open a UDP socket on fd00::1 port 5000: Cannot assign "
                                         "requested address. (Windows Error 10049)\n\nCheck that the interface still "
                                         "has this address (Gravelin binds to the interface's IPv6 address when it "
                                         "has no IPv4 address) and that the port is free, then press Start again."
                                      << QStringList{};
        QTest::newRow("a percent sign stays itself")
            << "10.0.0.%2" << qint64(7) << StartFailure{10013, "Permission %1 denied"}
            << "Gravelin could not open a UDP socket on 10.0.0.%2 port 7: Permission %1 denied. (Windows Error "
               "10013)" + advice
            << QStringList{};
        // The empty message switches off the whole-text comparison and leaves the decision to the
        // fragments. As it holds no advice either, the last check in failure_message also demands
        // that the generic advice is absent here.
        QTest::newRow("port held exclusively")
            << "10.77.0.1" << qint64(5000) << StartFailure{10048, "Address already in use"} << QString()
            << QStringList{"10.77.0.1 port 5000", "another program", "holds port 5000 exclusively",
                           "Address already in use", "Windows Error 10048", "ss -uanp", "netstat -ano -p udp"};
    }
    void failure_message()
    {
        QFETCH(QString, address);
        QFETCH(qint64, port);
        QFETCH(StartFailure, failure);
        QFETCH(QString, message);
        QFETCH(QStringList, holds);
        // A default SystemWords gives the wording in which a code appears as a Windows Error
        // number.
        const QString text = start_failure_message(address, port, failure, SystemWords{});
        if (!message.isEmpty())
            QCOMPARE(text, message);
        for (const QString &part : holds)
            QVERIFY2(text.contains(part), qPrintable(text));
        // The generic advice is for the other failures only.
        QCOMPARE(text.contains("that the port is free"), message.contains("that the port is free"));
    }

    void linux_words_data()
    {
        QTest::addColumn<qint64>("port");
        QTest::addColumn<StartFailure>("failure");
        QTest::addColumn<QStringList>("holds");
        QTest::addColumn<QStringList>("lacks");
        // Port 80 is below the limit of 1024 that linux_words answers, so the refusal is put down
        // to the port range and the address advice must not appear.
        QTest::newRow("privileged port")
            << qint64(80) << StartFailure{10013, "Permission denied"}
            << QStringList{"port 80: EACCES: Permission denied", "ports below 1024",
                           "net.ipv4.ip_unprivileged_port_start = 1024", "a port of 1024 or above"}
            << QStringList{"Windows Error", "still has this address"};
        // The same code 10013, but 5000 is above the limit, so the general advice has to come back
        // and the low-port explanation must stay away.
        QTest::newRow("refused elsewhere")
            << qint64(5000) << StartFailure{10013, "Permission denied"}
            << QStringList{"(EACCES)", "still has this address"} << QStringList{"Windows Error", "below 1024"};
        QTest::newRow("address gone") << qint64(5000) << StartFailure{10049, "Cannot assign requested address"}
                                      << QStringList{"(EADDRNOTAVAIL)"} << QStringList{"Windows Error"};
        QTest::newRow("held") << qint64(5000) << StartFailure{10048, "Address already in use"}
                              << QStringList{"EADDRINUSE", "ss -uanp"} << QStringList{"Windows Error"};
    }
    void linux_words()
    {
        QFETCH(qint64, port);
        QFETCH(StartFailure, failure);
        QFETCH(QStringList, holds);
        QFETCH(QStringList, lacks);
        SystemWords words;
        // Knows just the three codes the rows use and gives an empty name for others.
        words.error_name = [](int code, const QString &) {
            return code == 10013   ? QStringLiteral("EACCES")
                   : code == 10049 ? QStringLiteral("EADDRNOTAVAIL")
                   : code == 10048 ? QStringLiteral("EADDRINUSE")
                                   : QString();
        };
        // A fixed limit of 1024 keeps the port 80 row independent of how the host is configured.
        words.setting = [](const QString &name) -> std::optional<long> {
            return name == QLatin1String("net.ipv4.ip_unprivileged_port_start") ? std::optional<long>(1024)
                                                                                : std::nullopt;
        };
        const QString text = start_failure_message(QStringLiteral("10.77.0.1"), port, failure, words);
        for (const QString &part : holds)
            QVERIFY2(text.contains(part), qPrintable(text));
        for (const QString &part : lacks)
            QVERIFY2(!text.contains(part), qPrintable(text));
    }

    // An adapter with IPv6 addresses only starts on one of them; an adapter
    // with IPv4 keeps binding its first IPv4 address, whatever comes first.
    void listening_address_data()
    {
        // The adapter's addresses in their listed order, then the one to bind, then the list
        // selector_addresses gives.
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("listening");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("ipv4 only") << QStringList{"10.0.0.1", "10.0.0.2"} << "10.0.0.1"
                                   << QStringList{"10.0.0.1", "10.0.0.2"};
        // One IPv4 address is enough to win from second place and to drop the IPv6 addresses from
        // the shown list.
        QTest::newRow("ipv6 listed first") << QStringList{"fe80::1", "10.0.0.1", "fd00::1"} << "10.0.0.1"
                                           << QStringList{"10.0.0.1"};
        QTest::newRow("ipv6 only") << QStringList{"fd00:231::1", "fe80::1"} << "fd00:231::1"
                                   << QStringList{"fd00:231::1", "fe80::1"};
        // The link-local fe80::1 is passed over although it comes first, while the shown list
        // keeps the adapter's order.
        QTest::newRow("link-local after global") << QStringList{"fe80::1", "fd00:231::1"} << "fd00:231::1"
                                                 << QStringList{"fe80::1", "fd00:231::1"};
        // A link-local address is only meaningful together with its link, so the interface index 7
        // is appended as the zone for binding. The shown form stays without it.
        QTest::newRow("link-local only takes its zone") << QStringList{"fe80::1"} << "fe80::1%7"
                                                        << QStringList{"fe80::1"};
        QTest::newRow("none") << QStringList{} << "" << QStringList{};
    }
    void listening_address()
    {
        QFETCH(QStringList, addresses);
        InterfaceConfig adapter;
        adapter.description = QStringLiteral("gaD3");
        adapter.interface_index = 7;
        adapter.ip_addresses = addresses;
        // The leading :: is needed: inside the class the plain name means the test slot, which
        // takes no argument.
        QTEST(::listening_address(adapter), "listening");
        QTEST(selector_addresses(adapter), "shown");
        // Only an adapter without any address is refused before the system is asked.
        QCOMPARE(check_adapter({adapter}, 0).has_value(), addresses.isEmpty());
    }
};

// No widgets are involved, so an application object without a GUI is enough. The moc include has
// to follow the class, because Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(TestStartRequest)
#include "test_start_request.moc"
