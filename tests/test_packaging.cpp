// What the package installs beside the programs: the manual pages render
// without warnings and name every option the sender's and the watch's --help
// lists; the
// desktop entry, the AppStream metadata and the copyright file are valid and
// agree with each other, with the licence and with the project's version; the
// theme icons have the sizes their folders promise.
//
// The package itself is built with cpack from the test's build tree and
// unpacked: the service unit must start the program the package really
// holds (systemd-analyze verify, run against the unpacked tree), and an
// installation into a user's ~/.local puts the user unit where a user's
// service manager looks.
//
// The validators (groff, desktop-file-validate, appstreamcli) are Debian
// packages tools/setup.sh installs for the tests; without one, its check is
// skipped and says so.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <memory>

namespace {

QString source_dir()
{
    return QString::fromLocal8Bit(qgetenv("GRAVELIN_SOURCE_DIR"));
}

QByteArray read_source(const QString &relative)
{
    QFile file(source_dir() + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &arguments, int timeout_ms = 60000)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // groff warns about characters it cannot show in a plain ASCII locale.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(timeout_ms) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.status = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The top entry's version in a Debian changelog: "gravelin (0.0.1) unstable; ...".
QString changelog_version(const QByteArray &changelog)
{
    static const QRegularExpression head(QStringLiteral("^gravelin \\(([^)]+)\\) "));
    return head.match(QString::fromUtf8(changelog)).captured(1);
}

QString project_version()
{
    static const QRegularExpression line(QStringLiteral("project\\(gravelin VERSION ([0-9.]+)"));
    return line.match(QString::fromUtf8(read_source(QStringLiteral("CMakeLists.txt")))).captured(1);
}

QString build_dir()
{
    return QString::fromLocal8Bit(qgetenv("GRAVELIN_BUILD_DIR"));
}

// The program a unit's ExecStart= line runs, without the prefixes that only
// change how it is run ("-", "@", "+", "!", ":").
QString exec_start_program(const QByteArray &unit)
{
    static const QRegularExpression line(QStringLiteral("^ExecStart=[-@+!:]*(\\S+)"), QRegularExpression::MultilineOption);
    return line.match(QString::fromUtf8(unit)).captured(1);
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Checks a unit with systemd's own parser. `root`, when given, is the tree
// the unit's paths are looked up in. Empty when the unit passes (or
// systemd-analyze is missing: `skipped` says so), else what it printed.
QString verify_unit(const QString &root, const QString &unit, bool *skipped)
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    *skipped = analyze.isEmpty();
    if (analyze.isEmpty())
        return {};
    // --man=no: the manual named by Documentation= need not be installed on
    // the test host; --recursive-errors=no: an unpacked package has none of
    // the system's own targets its unit is ordered after.
    QStringList arguments{QStringLiteral("--man=no"), QStringLiteral("--recursive-errors=no")};
    if (!root.isEmpty())
        arguments << QStringLiteral("--root=") + root;
    arguments << QStringLiteral("verify") << unit;
    const Run check = run(analyze, arguments);
    if (check.status == 0 && check.err.isEmpty())
        return {};
    return QStringLiteral("systemd-analyze %1: status %2\n%3")
        .arg(arguments.join(QLatin1Char(' ')))
        .arg(check.status)
        .arg(QString::fromUtf8(check.out + check.err));
}

} // namespace

class TestPackaging : public QObject {
    Q_OBJECT

private slots:
    void init();
    void man_page_renders_data();
    void man_page_renders();
    void page_names_every_option_data();
    void page_names_every_option();
    void desktop_entry_is_valid();
    void metainfo_is_valid_and_matches();
    void versions_agree();
    void copyright_carries_the_licence();
    void theme_icon_data();
    void theme_icon();
    void scalable_icon_is_svg();
    void guide_alert_rules_are_valid();
    void package_service_starts();
    void packages_are_split();
    void lintian_is_clean();
    void user_install_finds_units();
};

void TestPackaging::init()
{
    if (source_dir().isEmpty())
        QSKIP("GRAVELIN_SOURCE_DIR is not set (the test is run outside CTest)");
}

void TestPackaging::man_page_renders_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("name");
    QTest::newRow("gravelin") << QStringLiteral("packaging/man/gravelin.1") << QStringLiteral("gravelin");
    QTest::newRow("gravelin-send") << QStringLiteral("packaging/man/gravelin-send.1") << QStringLiteral("gravelin-send");
    QTest::newRow("gravelin-watch") << QStringLiteral("packaging/man/gravelin-watch.1") << QStringLiteral("gravelin-watch");
}

void TestPackaging::man_page_renders()
{
    QFETCH(QString, page);
    QFETCH(QString, name);
    const QByteArray source = read_source(page);
    QVERIFY2(!source.isEmpty(), qPrintable(page));
    // whatis and apropos read the NAME line: "name \- summary".
    QVERIFY2(source.contains(".SH NAME\n" + name.toUtf8() + " \\- "), qPrintable(page));
    for (const char *section : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SEE ALSO"})
        QVERIFY2(source.contains(QByteArray(".SH ") + section + '\n'), section);

    const QString groff = QStandardPaths::findExecutable(QStringLiteral("groff"));
    if (groff.isEmpty())
        QSKIP("groff is not installed (Debian: groff-base)");
    // -ww: every warning; -z: check only, no output.
    const Run check = run(groff, {QStringLiteral("-man"), QStringLiteral("-Tutf8"), QStringLiteral("-ww"),
                                  QStringLiteral("-z"), source_dir() + QLatin1Char('/') + page});
    QCOMPARE(check.status, 0);
    QVERIFY2(check.err.isEmpty(), check.err.constData());

}

void TestPackaging::page_names_every_option_data()
{
    QTest::addColumn<QString>("binary");  // beside the window's program
    QTest::addColumn<QString>("page");
    QTest::newRow("gravelin-send") << QStringLiteral("tools/gravelin-send") << QStringLiteral("packaging/man/gravelin-send.1");
    QTest::newRow("gravelin-watch") << QStringLiteral("watch/gravelin-watch") << QStringLiteral("packaging/man/gravelin-watch.1");
}

void TestPackaging::page_names_every_option()
{
    QFETCH(QString, binary);
    QFETCH(QString, page);
    binary = QFileInfo(QString::fromLocal8Bit(qgetenv("GRAVELIN_BINARY"))).dir().filePath(binary);
    QVERIFY2(QFileInfo(binary).isExecutable(), qPrintable(binary + QStringLiteral(" is not built")));
    const Run help = run(binary, {QStringLiteral("--help")});
    QCOMPARE(help.status, 0);
    page = QString::fromUtf8(read_source(page));
    QVERIFY(!page.isEmpty());

    // Option lines of --help start with "  -x, --name" or "      --name".
    static const QRegularExpression option_line(QStringLiteral("^\\s+(?:-([A-Za-z0-9]), )?--([a-z][a-z0-9-]*)"),
                                                QRegularExpression::MultilineOption);
    int options = 0;
    for (const auto &match : option_line.globalMatch(QString::fromUtf8(help.out))) {
        ++options;
        QString long_name = match.captured(2);
        long_name.replace(QLatin1Char('-'), QStringLiteral("\\-"));
        QVERIFY2(page.contains(QStringLiteral("\\-\\-") + long_name), qPrintable(QStringLiteral("--") + match.captured(2)));
        if (!match.captured(1).isEmpty()) {
            // The page's tag line for it: .BR \-x ", " \-\-name
            const QString tag = QStringLiteral(".BR \\-") + match.captured(1) + QStringLiteral(" \", \" \\-\\-") + long_name;
            QVERIFY2(page.contains(tag), qPrintable(tag));
        }
    }
    QVERIFY2(options >= 10, qPrintable(QString::fromUtf8(help.out)));
}

void TestPackaging::desktop_entry_is_valid()
{
    const QString path = source_dir() + QStringLiteral("/packaging/gravelin.desktop");
    const QString entry = QString::fromUtf8(read_source(QStringLiteral("packaging/gravelin.desktop")));
    QVERIFY(!entry.isEmpty());
    QVERIFY(entry.contains(QStringLiteral("\nExec=gravelin\n")));
    QVERIFY(entry.contains(QStringLiteral("\nIcon=gravelin\n")));

    // Menus file an entry under exactly one main category.
    static const QSet<QString> main_categories = {
        QStringLiteral("AudioVideo"), QStringLiteral("Audio"), QStringLiteral("Video"),
        QStringLiteral("Development"), QStringLiteral("Education"), QStringLiteral("Game"),
        QStringLiteral("Graphics"), QStringLiteral("Network"), QStringLiteral("Office"),
        QStringLiteral("Science"), QStringLiteral("Settings"), QStringLiteral("System"),
        QStringLiteral("Utility")};
    static const QRegularExpression categories_line(QStringLiteral("^Categories=(.*)$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = categories_line.match(entry);
    QVERIFY(match.hasMatch());
    QStringList main;
    for (const QString &category : match.captured(1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (main_categories.contains(category))
            main << category;
    }
    QCOMPARE(main, QStringList{QStringLiteral("Network")});

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        QSKIP("desktop-file-validate is not installed (Debian: desktop-file-utils)");
    const Run check = run(validator, {path});
    QCOMPARE(check.status, 0);
    // It prints hints and warnings but exits 0 for them.
    QVERIFY2(check.out.isEmpty() && check.err.isEmpty(), (check.out + check.err).constData());
}

void TestPackaging::metainfo_is_valid_and_matches()
{
    const QString relative = QStringLiteral("packaging/io.github.gravelin.gravelin.metainfo.xml");
    const QByteArray metainfo = read_source(relative);
    QVERIFY(!metainfo.isEmpty());

    QString id;
    QString launchable;
    QStringList images;
    QXmlStreamReader xml(metainfo);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QStringLiteral("id"))
            id = xml.readElementText();
        else if (xml.name() == QStringLiteral("launchable"))
            launchable = xml.readElementText();
        else if (xml.name() == QStringLiteral("image"))
            images << xml.readElementText();
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // The file is found by its name, which software centres expect to be the id.
    QCOMPARE(id + QStringLiteral(".metainfo.xml"), QFileInfo(relative).fileName());
    QVERIFY2(QFileInfo::exists(source_dir() + QStringLiteral("/packaging/") + launchable), qPrintable(launchable));
    // The screenshots are the README's, by the same file names.
    const QByteArray readme = read_source(QStringLiteral("README.md"));
    QCOMPARE(images.size(), 2);
    for (const QString &image : images) {
        const QString name = image.section(QLatin1Char('/'), -1);
        QVERIFY2(QFileInfo::exists(source_dir() + QStringLiteral("/docs/") + name), qPrintable(name));
        QVERIFY2(readme.contains("(docs/" + name.toUtf8() + ")"), qPrintable(name));
    }

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
    if (validator.isEmpty())
        QSKIP("appstreamcli is not installed (Debian: appstream)");
    // --no-net: the URLs point at the project's home, which a test does not reach.
    const Run check = run(validator, {QStringLiteral("validate"), QStringLiteral("--no-net"), QStringLiteral("--pedantic"),
                                      source_dir() + QLatin1Char('/') + relative});
    QVERIFY2(check.status == 0, (check.out + check.err).constData());
}

void TestPackaging::versions_agree()
{
    const QString project = project_version();
    QVERIFY(!project.isEmpty());
    QCOMPARE(changelog_version(read_source(QStringLiteral("packaging/changelog"))), project);

    static const QRegularExpression release(QStringLiteral("<release version=\"([^\"]+)\""));
    QCOMPARE(release.match(QString::fromUtf8(read_source(QStringLiteral("packaging/io.github.gravelin.gravelin.metainfo.xml"))))
                 .captured(1),
             project);
    for (const char *page : {"packaging/man/gravelin.1", "packaging/man/gravelin-send.1", "packaging/man/gravelin-watch.1"})
        QVERIFY2(read_source(QString::fromLatin1(page)).contains("\"Gravelin " + project.toUtf8() + "\""), page);
}

void TestPackaging::copyright_carries_the_licence()
{
    const QString copyright = QString::fromUtf8(read_source(QStringLiteral("packaging/copyright")));
    QVERIFY(copyright.startsWith(
        QStringLiteral("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")));
    QVERIFY(copyright.contains(QStringLiteral("\nFiles: *\nCopyright: 2026 The Gravelin authors\nLicense: Expat\n")));

    // The licence paragraph, unfolded from the copyright format (one space
    // of indent, "." for an empty line), is LICENSE's text word for word.
    const qsizetype start = copyright.indexOf(QStringLiteral("\nLicense: Expat\n "));
    QVERIFY(start >= 0);
    QStringList lines;
    for (const QString &line : copyright.mid(start + 16).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << (line == QStringLiteral(" .") ? QString() : line.mid(1));
    const QString licence = QString::fromUtf8(read_source(QStringLiteral("LICENSE")));
    QVERIFY(licence.contains(QStringLiteral("Copyright (c) 2026 The Gravelin authors\n")));
    const qsizetype permission = licence.indexOf(QStringLiteral("Permission is hereby granted"));
    QVERIFY(permission > 0);
    QCOMPARE(lines.join(QLatin1Char('\n')), licence.mid(permission).trimmed());
}

void TestPackaging::theme_icon_data()
{
    QTest::addColumn<int>("side");
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        QTest::addRow("%d px", side) << side;
}

void TestPackaging::theme_icon()
{
    QFETCH(int, side);
    const QString path = source_dir() + QStringLiteral("/icon/hicolor/%1x%1/apps/gravelin.png").arg(side);
    const QImage image = QImage(path).convertToFormat(QImage::Format_ARGB32);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), QSize(side, side));
    // The drawing on its rounded tile: solid in the middle, see-through at
    // the corners.
    QCOMPARE(qAlpha(image.pixel(side / 2, side / 2)), 255);
    QVERIFY(qAlpha(image.pixel(0, 0)) < 128);
    QVERIFY(qAlpha(image.pixel(side - 1, side - 1)) < 128);
}

void TestPackaging::scalable_icon_is_svg()
{
    const QByteArray svg = read_source(QStringLiteral("icon/hicolor/scalable/apps/gravelin.svg"));
    QXmlStreamReader xml(svg);
    QVERIFY(xml.readNextStartElement());
    QCOMPARE(xml.name(), QStringLiteral("svg"));
    QCOMPARE(xml.namespaceUri(), QStringLiteral("http://www.w3.org/2000/svg"));
    QCOMPARE(xml.attributes().value(QStringLiteral("viewBox")), QStringLiteral("0 0 256 256"));
    int shapes = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement &&
            (xml.name() == QStringLiteral("rect") || xml.name() == QStringLiteral("circle") ||
             xml.name() == QStringLiteral("line")))
            ++shapes;
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // Tile and rim, three lines, three receivers, the sender.
    QCOMPARE(shapes, 9);
}

void TestPackaging::guide_alert_rules_are_valid()
{
    // The rules block of the guide's fleet chapter, as a reader copies it.
    const QString guide = QString::fromUtf8(read_source(QStringLiteral("help/user_guide.html")));
    const qsizetype start = guide.indexOf(QStringLiteral("<pre><code>groups:\n"));
    QVERIFY(start >= 0);
    const qsizetype end = guide.indexOf(QStringLiteral("</code></pre>"), start);
    QString rules = guide.mid(start + 11, end - start - 11);
    rules.replace(QStringLiteral("&gt;"), QStringLiteral(">")).replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    rules.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    // A watch that is gone leaves no gravelin_* series to judge: only up and
    // absent() see it.
    QVERIFY(rules.contains(QStringLiteral("expr: up{job=\"gravelin\"} == 0\n")));
    QVERIFY(rules.contains(QStringLiteral("expr: absent(up{job=\"gravelin\"})\n")));

    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian: prometheus)");
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    QFile file(directory.filePath(QStringLiteral("rules.yml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(rules.toUtf8());
    file.close();
    const Run check = run(promtool, {QStringLiteral("check"), QStringLiteral("rules"), file.fileName()});
    QVERIFY2(check.status == 0, (check.out + check.err).constData());
    QVERIFY2(check.out.contains("SUCCESS: 5 rules found"), check.out.constData());
}

namespace {

// The packages cpack makes from the test's build tree, made once per run
// and unpacked side by side into one root, as a host with all of them
// installed would have them.
struct BuiltPackages {
    std::unique_ptr<QTemporaryDir> work;
    QString error;      // why there are none
    QString root;
    QMap<QString, QString> debs;  // package name -> .deb path
};

const BuiltPackages &built_packages()
{
    static BuiltPackages built;
    if (built.work || !built.error.isEmpty())
        return built;
    const QString dpkg_deb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    if (dpkg_deb.isEmpty()) {
        built.error = QStringLiteral("dpkg-deb is not installed (Debian: dpkg)");
        return built;
    }
    built.work = std::make_unique<QTemporaryDir>();
    const QString out = built.work->filePath(QStringLiteral("out"));
    // The maintainer is the packager's setting; the test names its own.
    const Run pack = run(QStringLiteral("cpack"),
                         {QStringLiteral("--config"), build_dir() + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"), out,
                          QStringLiteral("-D"), QStringLiteral("CPACK_PACKAGE_CONTACT=Package Test <package-test@example.org>")},
                         240000);
    if (pack.status != 0) {
        built.error = QStringLiteral("cpack failed: ") + QString::fromUtf8(pack.out + pack.err);
        return built;
    }
    built.root = built.work->filePath(QStringLiteral("root"));
    for (const QString &deb : QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files)) {
        const QString path = out + QLatin1Char('/') + deb;
        const Run unpack = run(dpkg_deb, {QStringLiteral("-x"), path, built.root});
        const Run name = run(dpkg_deb, {QStringLiteral("-f"), path, QStringLiteral("Package")});
        if (unpack.status != 0 || name.status != 0) {
            built.error = QStringLiteral("cannot unpack %1: %2").arg(deb, QString::fromUtf8(unpack.err + name.err));
            return built;
        }
        built.debs.insert(QString::fromUtf8(name.out.trimmed()), path);
    }
    return built;
}

QString control_field(const QString &deb, const char *field)
{
    return QString::fromUtf8(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QLatin1String(field)}).out.trimmed());
}

QStringList package_files(const QString &deb)
{
    QStringList files;
    const Run listing = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb});
    for (const QByteArray &line : listing.out.split('\n')) {
        const QByteArray path = line.mid(line.lastIndexOf(' ') + 1);
        if (path.startsWith("./") && !path.endsWith('/'))
            files << QString::fromUtf8(path.mid(1));
    }
    return files;
}

} // namespace

#define REQUIRE_PACKAGES()                                                             \
    do {                                                                               \
        if (build_dir().isEmpty())                                                     \
            QSKIP("GRAVELIN_BUILD_DIR is not set (the test is run outside CTest)");   \
        if (built_packages().error.startsWith(QStringLiteral("dpkg-deb")))            \
            QSKIP(qPrintable(built_packages().error));                                 \
        QVERIFY2(built_packages().error.isEmpty(), qPrintable(built_packages().error)); \
    } while (0)

void TestPackaging::package_service_starts()
{
    REQUIRE_PACKAGES();
    const QString root = built_packages().root;

    // The system unit where Debian's systemd looks, starting the program
    // the packages hold.
    const QString unit_path = QStringLiteral("/usr/lib/systemd/system/gravelin-watch@.service");
    const QByteArray unit = read_file(root + unit_path);
    QVERIFY2(!unit.isEmpty(), qPrintable(unit_path + QStringLiteral(" is not in the package")));
    const QString program = exec_start_program(unit);
    QCOMPARE(program, QStringLiteral("/usr/bin/gravelin-watch"));
    QVERIFY2(QFileInfo(root + program).isExecutable(), qPrintable(program + QStringLiteral(" is not in the package")));
    // A user's manager runs the same program.
    const QByteArray user_unit = read_file(root + QStringLiteral("/usr/lib/systemd/user/gravelin-watch@.service"));
    QVERIFY(!user_unit.isEmpty());
    QCOMPARE(exec_start_program(user_unit), program);
    // Nothing of the build's own prefix is left in what was installed.
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/usr/local")));

    // The manual's FILES names the units where the package put them.
    const QByteArray page = read_source(QStringLiteral("packaging/man/gravelin-watch.1"));
    const QByteArray files = page.mid(page.indexOf(".SH FILES\n"));
    QVERIFY(files.contains(".I /usr/lib/systemd/system/gravelin\\-watch@.service\n"));
    QVERIFY(files.contains(".I /usr/lib/systemd/user/gravelin\\-watch@.service\n"));

    // Instance "check" of the template, as systemd would load it from the
    // unpacked tree: every key known, the program there and executable.
    bool skipped = false;
    const QString complaint = verify_unit(root, QStringLiteral("gravelin-watch@check.service"), &skipped);
    if (skipped)
        QSKIP("systemd-analyze is not installed (Debian: systemd)");
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
}

void TestPackaging::packages_are_split()
{
    REQUIRE_PACKAGES();
    const QMap<QString, QString> &debs = built_packages().debs;
    QCOMPARE(debs.keys(), (QStringList{"gravelin", "gravelin-send", "gravelin-watch"}));

    // Each program in its own package, with its manual page and its own
    // copyright and changelog, as Debian asks of every package.
    for (auto it = debs.cbegin(); it != debs.cend(); ++it) {
        const QStringList files = package_files(it.value());
        for (const QString &wanted : {"/usr/bin/" + it.key(), "/usr/share/man/man1/" + it.key() + ".1.gz",
                                      "/usr/share/doc/" + it.key() + "/copyright",
                                      "/usr/share/doc/" + it.key() + "/changelog.gz"})
            QVERIFY2(files.contains(wanted), qPrintable(it.key() + ": " + wanted));
        QVERIFY2(files.filter(QRegularExpression(QStringLiteral("^/usr/bin/"))).size() == 1, qPrintable(files.join(' ')));
        QCOMPARE(control_field(it.value(), "Maintainer"), QStringLiteral("Package Test <package-test@example.org>"));
    }
    QVERIFY(package_files(debs["gravelin-watch"]).contains("/usr/lib/systemd/system/gravelin-watch@.service"));
    QVERIFY(!package_files(debs["gravelin"]).filter("systemd").size());

    // The headless packages take nothing of the GUI.
    const QString watch_depends = control_field(debs["gravelin-watch"], "Depends");
    QVERIFY2(watch_depends.contains("libqt6core6") && watch_depends.contains("libqt6network6"), qPrintable(watch_depends));
    for (const QString &deb : {debs["gravelin-watch"], debs["gravelin-send"]}) {
        const QString depends = control_field(deb, "Depends");
        for (const char *gui : {"libqt6gui6", "libqt6widgets6", "qt6-qpa-plugins", "libqt6httpserver6"})
            QVERIFY2(!depends.contains(QLatin1String(gui)), qPrintable(deb + ": " + depends));
    }
    QVERIFY(!control_field(debs["gravelin-send"], "Depends").contains("libqt6"));

    // systemd hears of the units: daemon-reload after installing and after
    // removing, running instances stopped before their program goes.
    QTemporaryDir control;
    QVERIFY(control.isValid());
    QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), debs["gravelin-watch"], control.path()}).status, 0);
    const QByteArray postinst = read_file(control.filePath(QStringLiteral("postinst")));
    const QByteArray prerm = read_file(control.filePath(QStringLiteral("prerm")));
    const QByteArray postrm = read_file(control.filePath(QStringLiteral("postrm")));
    QVERIFY(postinst.contains("systemctl --system daemon-reload"));
    QVERIFY(postrm.contains("systemctl --system daemon-reload"));
    QVERIFY(prerm.contains("systemctl stop 'gravelin-watch@*.service'"));
    for (const char *script : {"postinst", "prerm", "postrm"}) {
        const QString path = control.filePath(QLatin1String(script));
        QVERIFY2(QFileInfo(path).isExecutable(), script);
        const Run syntax = run(QStringLiteral("sh"), {QStringLiteral("-n"), path});
        QVERIFY2(syntax.status == 0, syntax.err.constData());
    }
}

void TestPackaging::lintian_is_clean()
{
    REQUIRE_PACKAGES();
    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    if (lintian.isEmpty())
        QSKIP("lintian is not installed (Debian: lintian)");
    // Tags explained rather than mended:
    //  - maintainer-script-calls-systemctl: lintian wants deb-systemd-invoke,
    //    which acts on units by name; the watch's instances are named by the
    //    administrator (gravelin-watch@NAME), so only systemctl's pattern
    //    gravelin-watch@*.service reaches them all. The scripts call it only
    //    when systemd runs the host (/run/systemd/system).
    static const QStringList explained{
        QStringLiteral("maintainer-script-calls-systemctl"),
    };
    for (const QString &deb : built_packages().debs) {
        const Run check = run(lintian, {QStringLiteral("--pedantic"), QStringLiteral("--tag-display-limit"), QStringLiteral("0"), deb}, 240000);
        QStringList unexplained;
        for (const QByteArray &line : check.out.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 3 || fields[0].size() != 2)  // "E: pkg: tag ..."
                continue;
            const QString tag = QString::fromUtf8(fields[2]);
            if (!explained.contains(tag))
                unexplained << QString::fromUtf8(line);
        }
        QVERIFY2(unexplained.isEmpty(), qPrintable(deb + QLatin1Char('\n') + unexplained.join(QLatin1Char('\n'))));
    }
}

void TestPackaging::user_install_finds_units()
{
    if (build_dir().isEmpty())
        QSKIP("GRAVELIN_BUILD_DIR is not set (the test is run outside CTest)");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString prefix = home.filePath(QStringLiteral(".local"));
    const Run install = run(QStringLiteral("cmake"), {QStringLiteral("--install"), build_dir(), QStringLiteral("--prefix"), prefix},
                            240000);
    QVERIFY2(install.status == 0, (install.out + install.err).constData());

    // $XDG_DATA_HOME/systemd/user: the one folder under ~/.local on a user
    // manager's unit path.
    const QString unit_path = prefix + QStringLiteral("/share/systemd/user/gravelin-watch@.service");
    const QByteArray unit = read_file(unit_path);
    QVERIFY2(!unit.isEmpty(), qPrintable(unit_path + QStringLiteral(" was not installed")));
    const QString program = exec_start_program(unit);
    QCOMPARE(program, prefix + QStringLiteral("/bin/gravelin-watch"));
    QVERIFY(QFileInfo(program).isExecutable());
    QVERIFY2(unit.contains("\nEnvironmentFile=%E/gravelin/watch-%i.env\n"), unit.constData());
    QVERIFY(unit.contains("\nWantedBy=default.target\n"));

    bool skipped = false;
    const QString complaint = verify_unit({}, unit_path, &skipped);
    if (skipped)
        QSKIP("systemd-analyze is not installed (Debian: systemd)");
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
}

QTEST_GUILESS_MAIN(TestPackaging)
#include "test_packaging.moc"
