// The user guide as built into the program: Help > Documentation opens a copy
// of it from a temporary folder, alone, so it must stand on its own.

#include <QtTest>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

namespace {

// Reads the guide out of the resources linked into the program, so no file on disk is needed. A
// resource that cannot be opened gives an empty string: the first test names that case, and in the
// others the missing links or texts fail instead.
QString read_guide()
{
    QFile file(QStringLiteral(":/help/user_guide.html"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

// Each check reads the guide afresh, so none depends on another having run. The first parses it as
// XML, which a browser's HTML would not have to pass; the others search the raw source as text,
// tags and entities included.
class TestUserGuide : public QObject {
    Q_OBJECT

private slots:
    void is_well_formed_and_self_contained();
    void links_within_the_page_resolve();
    void documents_what_the_window_shows_data();
    void documents_what_the_window_shows();
};

void TestUserGuide::is_well_formed_and_self_contained()
{
    const QString guide = read_guide();
    QVERIFY2(!guide.isEmpty(), "the guide is missing from the resources");

    // Every element closed and nested: a broken edit shows here rather than
    // as a garbled page in someone's browser.
    QXmlStreamReader xml(guide);
    int elements = 0;
    QString title;
    // The reader also counts as being at its end once it meets an error, so the loop stops at the
    // first malformed tag and hasError() has to be asked afterwards.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        ++elements;
        const QString name = xml.name().toString();
        QVERIFY2(!QStringList({"link", "script", "img", "iframe", "object", "embed"}).contains(name),
                 qPrintable(QStringLiteral("<%1> needs a file beside the guide, line %2").arg(name).arg(xml.lineNumber())));
        // The attributes must be looked at before the title is read below, since readElementText()
        // moves the reader on to the closing tag. Only the local name is compared, so a prefixed
        // href is held to the same rule.
        for (const QXmlStreamAttribute &attribute : xml.attributes()) {
            const QString key = attribute.name().toString();
            QVERIFY2(key != QLatin1String("src"), qPrintable(QStringLiteral("line %1").arg(xml.lineNumber())));
            if (key == QLatin1String("href"))
                QVERIFY2(attribute.value().startsWith(QLatin1Char('#')),
                         qPrintable(attribute.value().toString() + QStringLiteral(" leads out of the guide")));
        }
        if (name == QLatin1String("title"))
            title = xml.readElementText();
    }
    QVERIFY2(!xml.hasError(), qPrintable(QStringLiteral("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString())));
    // A floor against a page that is well formed but nearly empty, which would pass the checks in
    // the loop with little to look at.
    QVERIFY(elements > 100);
    QVERIFY(title.contains(QLatin1String("Gravelin")));

    // The inline style may not fetch anything either.
    QVERIFY(!guide.contains(QLatin1String("@import")));
    QVERIFY(!guide.contains(QLatin1String("url(")));
}

void TestUserGuide::links_within_the_page_resolve()
{
    const QString guide = read_guide();
    QSet<QString> ids;
    // The white space before id keeps attributes that merely end in it, such as data-id, from
    // counting as targets.
    static const QRegularExpression id_pattern(QStringLiteral(R"re(\sid="([^"]+)")re"));
    for (const auto &match : id_pattern.globalMatch(guide)) {
        const QString id = match.captured(1);
        QVERIFY2(!ids.contains(id), qPrintable(QStringLiteral("id %1 is used twice").arg(id)));
        ids.insert(id);
    }
    static const QRegularExpression link_pattern(QStringLiteral(R"re(href="#([^"]+)")re"));
    int links = 0;
    // The ids were all gathered first, so a link may point forwards or backwards in the page.
    for (const auto &match : link_pattern.globalMatch(guide)) {
        QVERIFY2(ids.contains(match.captured(1)), qPrintable(QStringLiteral("#%1 leads nowhere").arg(match.captured(1))));
        ++links;
    }
    // Without this floor a change in how links are written would leave the pattern matching
    // nothing, and the test would pass unseen.
    QVERIFY(links > 5);
}

void TestUserGuide::documents_what_the_window_shows_data()
{
    // The texts are sought in the HTML source, so a menu path is written with &gt; as it stands
    // there, not with the sign a reader sees. Each text doubles as the name of its row.
    QTest::addColumn<QString>("text");

    // The texts the user reads on screen (titles of boxes, widgets, menu
    // commands), so a reader can find in the guide what the window says.
    for (const char *text : {"Current Joins", "Refresh", "Open Socket", "Interface", "Port", "Start", "Stop",
                             "Multicast Group", "Join", "Leave", "View", "Address", "Total", "Datagrams", "Rate", "Bit rate",
                             "File &gt; Preferences", "File &gt; Clear History", "Help &gt; Documentation",
                             "Already Joined", "Not Joined", "Windows Error: {code}", "(empty packet)",
                             "Gravelin.json", "/proc/net/igmp", "rp_filter", "gravelin-send",
                             "Port Held by Another Program", "ss -uanp", "netstat -ano -p udp",
                             "nstat -az TcpExtIPReversePathFilter", "resources-v0.0.1",
                             "Gravelin.json.unreadable-YYYYMMDD-HHMMSS", "gravelin --version"})
        QTest::newRow(text) << QString::fromUtf8(text);
}

void TestUserGuide::documents_what_the_window_shows()
{
    QFETCH(QString, text);
    // A plain, case-sensitive substring search: "Port" is also satisfied by "Port Held by Another
    // Program".
    QVERIFY2(read_guide().contains(text), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestUserGuide)
#include "test_user_guide.moc"
