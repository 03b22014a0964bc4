// Byte counts and hex dumps as the user reads them.
#include "app/format_bytes.h"
#include "app/hex_dump.h"
#include "engine/flow_rates.h"

#include <QLocale>
#include <QtTest/QtTest>
#include <clocale>

class TestFormatting : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A decimal comma everywhere the process could pick one up from.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        std::setlocale(LC_ALL, "de_DE.UTF-8");
    }

    void format_bytes_data()
    {
        QTest::addColumn<quint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << quint64(0) << "0 B";
        QTest::newRow("below KB") << quint64(1023) << "1023 B";
        QTest::newRow("one KB") << quint64(1024) << "1.0 KB";
        QTest::newRow("tie to even down") << quint64(1280) << "1.2 KB";
        QTest::newRow("half") << quint64(1536) << "1.5 KB";
        QTest::newRow("tie to even up") << quint64(2816) << "2.8 KB";
        QTest::newRow("unit before rounding") << quint64(1048575) << "1024.0 KB";
        QTest::newRow("one MB") << quint64(1048576) << "1.0 MB";
        QTest::newRow("2.25 MiB tie") << quint64(2359296) << "2.2 MB";
        QTest::newRow("below GB") << quint64(1073741823) << "1024.0 MB";
        QTest::newRow("one GB") << quint64(1073741824) << "1.0 GB";
        QTest::newRow("over 4 GiB") << quint64(5368709120ULL + 536870912ULL) << "5.5 GB";
        QTest::newRow("no grouping") << quint64(1234ULL * 1073741824ULL) << "1234.0 GB";
        QTest::newRow("64-bit maximum") << quint64(UINT64_MAX) << "17179869184.0 GB";
    }
    void format_bytes()
    {
        QFETCH(quint64, count);
        QFETCH(QString, text);
        QCOMPARE(::format_bytes(count), text);
    }

    // Bit rates as network equipment counts them: decimal units, three
    // significant digits, the unit chosen on the rounded value.
    void bit_rate_data()
    {
        QTest::addColumn<double>("bits");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0 bit/s";
        QTest::newRow("below half") << 0.4 << "0 bit/s";
        QTest::newRow("NaN") << std::nan("") << "0 bit/s";
        QTest::newRow("bits") << 800.0 << "800 bit/s";
        QTest::newRow("just below kbit") << 999.4 << "999 bit/s";
        QTest::newRow("rounds to kbit") << 999.6 << "1.00 kbit/s";
        QTest::newRow("64 kbit") << 64000.0 << "64.0 kbit/s";
        QTest::newRow("8 Mbit, 1000/s of 1000 B") << 8.0e6 << "8.00 Mbit/s";
        QTest::newRow("three digits") << 123.44e6 << "123 Mbit/s";
        QTest::newRow("rounds to Mbit") << 999.7e3 << "1.00 Mbit/s";
        QTest::newRow("10 Gbit") << 9.996e9 << "10.0 Gbit/s";
        QTest::newRow("above the units") << 4.0e15 << "4000 Tbit/s";
    }
    void bit_rate()
    {
        QFETCH(double, bits);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(engine::bit_rate_text(bits)), text);
    }

    void hex_dump_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("dump");
        const QString fill39(39, QLatin1Char(' '));
        QTest::newRow("empty") << QByteArray() << "(empty packet)";
        QTest::newRow("abc") << QByteArray("abc") << ("00000000  61 62 63" + fill39 + "  abc");
        QTest::newRow("16 bytes") << QByteArray("ABCDEFGHIJKLMNOP")
                                  << "00000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP";
        QTest::newRow("17 bytes") << QByteArray("ABCDEFGHIJKLMNOPQ")
                                  << "00000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
                                     "00000010  51" + QString(45, QLatin1Char(' ')) + "  Q";
        QTest::newRow("19-byte example")
            << QByteArray("ABCDEFGHIJKLMNOP\x00\x7f\x20", 19)
            << "00000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
               "00000010  00 7f 20" + fill39 + "  .. ";
        QTest::newRow("printable edges") << QByteArray("\x1f\x20\x7e\x7f\x80\xff", 6)
                                         << "00000000  1f 20 7e 7f 80 ff" + QString(30, QLatin1Char(' ')) + "  . ~...";
    }
    void hex_dump()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, dump);
        QCOMPARE(format_hex_dump(data), dump);
    }

    void hex_dump_of_largest_datagram()
    {
        QByteArray data(6000, '\0');
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(i * 7);
        const QStringList lines = format_hex_dump(data).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 375);
        QVERIFY(lines.last().startsWith(QLatin1String("00001760  ")));
        for (const QString &line : lines) {
            QCOMPARE(line.size(), 75);
            for (QChar c : line)
                QVERIFY(c.unicode() < 0x80);
        }
    }
};

QTEST_GUILESS_MAIN(TestFormatting)
#include "test_formatting.moc"
