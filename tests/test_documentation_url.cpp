// The guide's file URL for folders of every kind: the URL text, and the local
// file that a browser (or QUrl) reads back from it.

#include "app/documentation_url.h"

#include <QUrl>
#include <QtTest/QtTest>

// Runs folder paths of several kinds through documentation_url and checks the result from two
// sides: the exact URL text, and the local path that QUrl reads back from it. The data slot fills
// a table with path, url and local, and QTest calls the slot of the matching name once per row.
class TestDocumentationUrl : public QObject {
    Q_OBJECT

private slots:
    void url_keeps_the_folder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("local"); // QUrl(url).toLocalFile() on this platform

        // Begins with a slash, so a folder is joined to it as it stands.
        const QString guide = QStringLiteral("/help/user_guide.html");
        QTest::newRow("unix folder") << "/tmp/res" + guide << "file:///tmp/res" + guide << "/tmp/res" + guide;
        // The blank goes into the URL as it is, not as %20.
        QTest::newRow("blank kept") << "/tmp/my res" + guide << "file:///tmp/my res" + guide << "/tmp/my res" + guide;
        // A bare # would start the fragment and cut the path to /home/C, so it has to become %23.
        QTest::newRow("hash in the folder") << "/home/C#Dev" + guide << "file:///home/C%23Dev" + guide
                                            << "/home/C#Dev" + guide;
        QTest::newRow("question mark") << "/home/what?" + guide << "file:///home/what%3F" + guide
                                       << "/home/what?" + guide;
        // Left alone, %41 would be read back as the letter A. Escaping the percent sign gives
        // %2541, which decodes once to %41.
        QTest::newRow("percent escape lookalike") << "/home/%41" + guide << "file:///home/%2541" + guide
                                                  << "/home/%41" + guide;
        // Each character is escaped once: # gives %23, not %2523, as it would if percent signs
        // were escaped after it.
        QTest::newRow("all three") << "/srv/C#?%41" + guide << "file:///srv/C%23%3F%2541" + guide
                                   << "/srv/C#?%41" + guide;
        QTest::newRow("non-ASCII") << QString::fromUtf8("/home/J\u00f6rg") + guide
                                   << QString::fromUtf8("file:///home/J\u00f6rg") + guide
                                   << QString::fromUtf8("/home/J\u00f6rg") + guide;
        // The drive letter stays in the path; read back on Windows it is C:/...
        QTest::newRow("windows folder") << "C:\\Temp\\res\\help\\user_guide.html"
                                        << "file:///C:/Temp/res/help/user_guide.html"
                                        << (QUrl::fromLocalFile("C:/x").toLocalFile() == "C:/x"
                                                ? QStringLiteral("C:/Temp/res/help/user_guide.html")
                                                : QStringLiteral("/C:/Temp/res/help/user_guide.html"));
        // Backslashes turn into slashes. The C:/x probe asks Qt at run time whether this platform
        // drops the slash before the drive letter.
        QTest::newRow("windows folder with a hash") << "C:\\Users\\C#Dev\\help\\user_guide.html"
                                                    << "file:///C:/Users/C%23Dev/help/user_guide.html"
                                                    << (QUrl::fromLocalFile("C:/x").toLocalFile() == "C:/x"
                                                            ? QStringLiteral("C:/Users/C#Dev/help/user_guide.html")
                                                            : QStringLiteral("/C:/Users/C#Dev/help/user_guide.html"));
        // Five slashes: the share form browsers open; Qt reads the server back
        // into the path.
        QTest::newRow("network share") << "\\\\server\\res\\help\\user_guide.html"
                                       << "file://///server/res/help/user_guide.html"
                                       << "///server/res/help/user_guide.html";
        QTest::newRow("network share with a hash") << "\\\\server\\C#Dev\\help\\user_guide.html"
                                                   << "file://///server/C%23Dev/help/user_guide.html"
                                                   << "///server/C#Dev/help/user_guide.html";
    }
    void url_keeps_the_folder()
    {
        QFETCH(QString, path);
        QFETCH(QString, url);
        QFETCH(QString, local);
        const QString made = documentation_url(path);
        // QCOMPARE leaves the slot on a mismatch, so the checks below see only a URL with the
        // right text.
        QCOMPARE(made, url);
        // What the window hands to the browser, parsed as the window parses it.
        const QUrl parsed(made);
        QVERIFY(parsed.isValid());
        QVERIFY(parsed.isLocalFile());
        // An unescaped # or ? would leave the rest of the path here or in the query.
        QCOMPARE(parsed.fragment(), QString());
        QCOMPARE(parsed.query(), QString());
        QCOMPARE(parsed.toLocalFile(), local);
    }
};

QTEST_GUILESS_MAIN(TestDocumentationUrl)
#include "test_documentation_url.moc"
