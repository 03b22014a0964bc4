// The text of the Cannot Open Socket box for what the system answered.

#include "app/start_request.h"

#include <QtTest/QtTest>


class TestStartRequest : public QObject {
    Q_OBJECT

private slots:
    void failure_message_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<StartFailure>("failure");
        QTest::addColumn<QString>("message"); // the whole text; empty when `holds` decides
        QTest::addColumn<QStringList>("holds");

        const QString advice = QStringLiteral(
            "\n\nCheck that the interface still has this address (Gravelin binds to the interface's first address, "
            "which must be IPv4) and that the port is free, then press Start again.");
        QTest::newRow("a system code")
            << "10.77.0.1" << qint64(5000) << StartFailure{10049, "Cannot assign requested address"}
            << "Gravelin could not open a UDP socket on 10.77.0.1 port 5000: Cannot assign requested address. "
               "(Windows Error 10049)" + advice
            << QStringList{};
        QTest::newRow("no code") << "fe80::1" << qint64(5000)
                                 << StartFailure{std::nullopt, "\"fe80::1\" is not an IPv4 address"}
                                 << "Gravelin could not open a UDP socket on fe80::1 port 5000: \"fe80::1\" is not an "
                                    "IPv4 address." + advice
                                 << QStringList{};
        QTest::newRow("a percent sign stays itself")
            << "10.0.0.%2" << qint64(7) << StartFailure{10013, "Permission %1 denied"}
            << "Gravelin could not open a UDP socket on 10.0.0.%2 port 7: Permission %1 denied. (Windows Error "
               "10013)" + advice
            << QStringList{};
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
        const QString text = start_failure_message(address, port, failure);
        if (!message.isEmpty())
            QCOMPARE(text, message);
        for (const QString &part : holds)
            QVERIFY2(text.contains(part), qPrintable(text));
        // The generic advice is for the other failures only.
        QCOMPARE(text.contains("that the port is free"), message.contains("that the port is free"));
    }
};

QTEST_GUILESS_MAIN(TestStartRequest)
#include "test_start_request.moc"
