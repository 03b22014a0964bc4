// The settings file: where it lives, loading with fallback to the defaults, and
// saving that survives the process being killed in the middle of a save.

#include "settings/settings_file.h"
#include "settings/settings_stream.h"
#include "base/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest/QtTest>
#include <cstdio>

// Runs the settings file functions against real temporary folders and compares the results with
// expected records and bytes. The executable has two roles, chosen in main: normally it runs the
// Qt Test suite, but with SAVE_LOOP_VARIABLE set it only saves in a loop, which is how the kill
// test gets a process to kill. Tests with a matching _data slot run once per row of that slot's
// table, and the metatype declared here lets a Preferences record be a column. Each test that
// touches files works in its own QTemporaryDir, so no files pass from one test to another.
Q_DECLARE_METATYPE(Preferences)

namespace {

// Set in the environment of a child copy of this test: the folder it saves into,
// over and over, until it is killed.
constexpr char SAVE_LOOP_VARIABLE[] = "GRAVELIN_TEST_SAVE_LOOP_FOLDER";

// Large enough that one save takes milliseconds, so kills land inside saves.
Preferences large_record(int variant)
{
    Preferences preferences;
    // The variant is the second octet of every address, so no entry of record 1 occurs in record 2
    // and a mixture of the two equals neither. Entry 300 of variant 1 is 239.1.1.44. The last two
    // octets start over after 65536 entries, so the list holds duplicates.
    for (int i = 0; i < 150000; ++i)
        preferences.join.append(QStringLiteral("239.%1.%2.%3").arg(variant).arg(i / 256 % 256).arg(i % 256));
    preferences.port = {variant};
    preferences.last_palette_index = variant % 2;
    return preferences;
}

QString file_in(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("Gravelin.json"));
}

// Child side of a_killed_save_leaves_a_whole_file: saves two records in turn and prints a marker
// before and after each save, so the parent can tell from the last marker where a kill landed.
// Returns 2 with the reason on stderr when a save fails, and 0 when the loop runs out.
int run_save_loop(const QString &folder)
{
    // Both records are built before the loop, so the slow building never falls between two saves.
    // They must use the same variants as the parent's first and second, which are the only
    // contents it accepts.
    const Preferences records[2] = {large_record(1), large_record(2)};
    QElapsedTimer timer;
    timer.start();
    // Bounded, in case the parent dies before it kills this process.
    for (int i = 0; i < 5000 && timer.elapsed() < 60000; ++i) {
        std::fputs("saving\n", stdout);
        // Output to a pipe is buffered, and a killed process loses what it has not flushed.
        // Without this the parent would wait for markers that had not been sent.
        std::fflush(stdout);
        QString error;
        if (!save_preferences_file(folder, file_in(folder), records[i % 2], &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
        std::fputs("saved\n", stdout);
        std::fflush(stdout);
    }
    return 0;
}

// A file that cannot be opened gives an empty array, the same as an empty file, so callers that
// care about the difference check for existence separately.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The checks need a function returning void, and a failing one leaves only this helper: the test
// is marked as failed, but its caller carries on.
void write_all(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
}

// Restores an environment variable when the test ends, however it ends.
class ScopedVariable {
public:
    // A null value unsets the variable, while an empty one sets it to an empty string. Only the
    // pointer to the name is kept, so the name must outlive this object, as a string literal does.
    ScopedVariable(const char *name, const QString &value) : name_(name), had_(qEnvironmentVariableIsSet(name))
    {
        // The old value has to be read before it is changed below. Because had_ is recorded as
        // well, the destructor can tell a variable that was unset from one that was empty.
        old_ = qgetenv(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value.toUtf8());
    }
    ~ScopedVariable()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    QByteArray old_;
};

// The files of the folder that hold a set-aside settings file.
QStringList set_aside_files(const QString &folder)
{
    // The optional last group accepts a numbered name, as used when the plain name for that second
    // is already taken.
    static const QRegularExpression name(QStringLiteral("^Gravelin\\.json\\.unreadable-\\d{8}-\\d{6}(-\\d+)?$"));
    QStringList found;
    for (const QString &entry : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        if (name.match(entry).hasMatch())
            found << entry;
    }
    return found;
}

// Collects what the loggers write while it lives.
class LogCapture {
public:
    LogCapture()
    {
        // The sink holds a pointer to this object, so the destructor must remove it before lines
        // goes away. It installs an empty sink and does not bring back one that was set earlier.
        set_log_sink([this](const QString &line) { lines << line; });
    }
    ~LogCapture() { set_log_sink({}); }
    QStringList lines;
};

// A stored record followed by zero bytes up to `size`: the reader stops at the
// stream's stop opcode, so only the size check can refuse it.
QByteArray padded_stream(qint64 size)
{
    Preferences stored;
    stored.join = {QStringLiteral("239.9.9.9")};
    stored.port = {5000};
    stored.leave = {};
    QByteArray data = write_settings_stream(stored);
    // Growing the array fills the new bytes with zeros. A size below the length of the stream
    // would cut the record instead, so callers pass sizes far above it.
    data.resize(size, '\0');
    return data;
}

} // namespace

// Qt Test finds the tests through the private slots and runs them in the order declared here. A
// slot named after a test with _data added is not a test itself; it fills the table for that test,
// whose QFETCH names and types must match the columns.
class TestSettingsFile : public QObject {
    Q_OBJECT

private slots:
    void names_the_file_data();
    void names_the_file();
    void finds_the_folder_data();
    void finds_the_folder();
    void loads_or_falls_back_data();
    void loads_or_falls_back();
    void saves_the_stream_creating_the_folder();
    void reports_a_failed_save_data();
    void reports_a_failed_save();
    void a_killed_save_leaves_a_whole_file();
    void an_unreadable_file_is_kept_data();
    void an_unreadable_file_is_kept();
    void a_stream_at_the_size_limit_loads();
    void setting_aside_never_replaces_an_earlier_file();
};

void TestSettingsFile::names_the_file_data()
{
    QTest::addColumn<QString>("display_name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("the program's name") << QStringLiteral("Gravelin") << QStringLiteral("Gravelin.json");
    QTest::newRow("outer whitespace removed") << QStringLiteral(" \tGravelin \n") << QStringLiteral("Gravelin.json");
    QTest::newRow("inner runs become one underscore")
        << QStringLiteral("Multicast  Group\t\tChecker x") << QStringLiteral("Multicast_Group_Checker_x.json");
}

void TestSettingsFile::names_the_file()
{
    QFETCH(QString, display_name);
    QFETCH(QString, expected);
    QCOMPARE(settings_file_name(display_name), expected);
}

void TestSettingsFile::finds_the_folder_data()
{
    QTest::addColumn<QString>("appdata");
    QTest::addColumn<QString>("expected");

    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QTest::newRow("APPDATA set") << QStringLiteral("/srv/roaming") << QStringLiteral("/srv/roaming/Gravelin");
    // A null QString makes ScopedVariable unset APPDATA, while the empty string in the next row
    // sets it to nothing. Both must lead to the same fallback folder.
    QTest::newRow("APPDATA not set") << QString() << config + QStringLiteral("/Gravelin");
    QTest::newRow("APPDATA empty") << QStringLiteral("") << config + QStringLiteral("/Gravelin");
}

void TestSettingsFile::finds_the_folder()
{
    QFETCH(QString, appdata);
    QFETCH(QString, expected);
    // Needs a name so that it lives until the end of the function. A failing comparison returns
    // early, and the destructor still restores APPDATA.
    const ScopedVariable variable("APPDATA", appdata);
    QCOMPARE(application_data_folder(QStringLiteral("Gravelin")), expected);
}

void TestSettingsFile::loads_or_falls_back_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<bool>("as_folder");
    QTest::addColumn<Preferences>("expected");

    // This record must differ from Preferences{}, or a load that fell back to the defaults would
    // pass the first row.
    Preferences stored;
    stored.port = {50019, 5000};
    stored.join = {QStringLiteral("239.1.1.1")};
    stored.leave = {QStringLiteral("239.3.3.3")};
    stored.last_palette_index = 0;
    const QByteArray stream = write_settings_stream(stored);

    QTest::newRow("a stored record") << stream << false << stored;
    QTest::newRow("no file: defaults") << QByteArray() << false << Preferences{};
    // An empty but non-null array, so a file of zero bytes is written, unlike the row above, which
    // writes none.
    QTest::newRow("empty file: defaults") << QByteArray("") << false << Preferences{};
    QTest::newRow("cut short: defaults") << stream.chopped(1) << false << Preferences{};
    QTest::newRow("JSON text: defaults") << QByteArray(R"({"port": [50019]})") << false << Preferences{};
    QTest::newRow("a folder in its place: defaults") << QByteArray() << true << Preferences{};
}

void TestSettingsFile::loads_or_falls_back()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, as_folder);
    QFETCH(Preferences, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = file_in(dir.path());
    // The folder flag is tested first, so the content of such a row is never used.
    if (as_folder)
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Gravelin.json")));
    else if (!content.isNull())
        write_all(path, content);
    QCOMPARE(load_preferences_file(path), expected);
}

void TestSettingsFile::saves_the_stream_creating_the_folder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("Gravelin"));
    const QString path = file_in(folder);

    // Starts with text in it to show that a successful save clears the message rather than leaving
    // it alone.
    QString error = QStringLiteral("stale");
    QVERIFY(save_preferences_file(folder, path, large_record(1), &error));
    QVERIFY(error.isEmpty());

    // A shorter record replaces the whole longer file, not just its start.
    Preferences small;
    small.port = {50019};
    QVERIFY(save_preferences_file(folder, path, small, &error));
    QCOMPARE(read_all(path), write_settings_stream(small));
    QCOMPARE(load_preferences_file(path), small);
    // Nothing but the settings file is left in the folder.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Gravelin.json")});
}

void TestSettingsFile::reports_a_failed_save_data()
{
    QTest::addColumn<QString>("blocker"); // a file or folder made where the save needs to go
    QTest::addColumn<bool>("blocker_is_folder");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("file");

    QTest::newRow("the folder's parent is a file") << QStringLiteral("parent") << false
                                                   << QStringLiteral("parent/Gravelin")
                                                   << QStringLiteral("parent/Gravelin/Gravelin.json");
    QTest::newRow("the folder is a file") << QStringLiteral("Gravelin") << false << QStringLiteral("Gravelin")
                                          << QStringLiteral("Gravelin/Gravelin.json");
    // Making this blocker also creates the Gravelin folder above it, so the folder itself is
    // usable and only the final file name is blocked.
    QTest::newRow("the file is a folder") << QStringLiteral("Gravelin/Gravelin.json") << true
                                          << QStringLiteral("Gravelin") << QStringLiteral("Gravelin/Gravelin.json");
}

void TestSettingsFile::reports_a_failed_save()
{
    QFETCH(QString, blocker);
    QFETCH(bool, blocker_is_folder);
    QFETCH(QString, folder);
    QFETCH(QString, file);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir base(dir.path());
    // mkpath creates missing parents but write_all does not, so a blocker that is a file must sit
    // directly in the temporary folder.
    if (blocker_is_folder)
        QVERIFY(base.mkpath(blocker));
    else
        write_all(base.filePath(blocker), "keep");

    QString error;
    QVERIFY(!save_preferences_file(base.filePath(folder), base.filePath(file), Preferences{}, &error));
    QVERIFY(!error.isEmpty());
    if (!blocker_is_folder)
        QCOMPARE(read_all(base.filePath(blocker)), QByteArray("keep"));
}

// Starts this same executable as a child that saves without pause, kills it at a random moment,
// and checks that the file holds one complete record. The rounds share one folder, so each child
// also has to cope with whatever the previous kill left there.
void TestSettingsFile::a_killed_save_leaves_a_whole_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("Gravelin"));
    const QString path = file_in(folder);
    const Preferences first = large_record(1);
    const Preferences second = large_record(2);
    QString error;
    // Puts a whole file in place first, so even a kill during the child's very first save must
    // leave something readable.
    QVERIFY2(save_preferences_file(folder, path, first, &error), qPrintable(error));

    // Only this copy gets the variable. The child sees it and enters the save loop, while the
    // environment of the running test stays as it was.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(SAVE_LOOP_VARIABLE), folder);

    int rounds = 0;
    int killed_inside_a_save = 0;
    QElapsedTimer timer;
    timer.start();
    for (; rounds < 20 && timer.elapsed() < 60000; ++rounds) {
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));

        // Let it begin one to three saves, then a random moment later kill it.
        const int saves = 1 + rounds % 3;
        QByteArray output;
        // The count goes up once per save begun, as "saved" does not contain "saving". Checking
        // the state ends the wait if the child stops by itself.
        while (output.count("saving") < saves && child.state() == QProcess::Running)
            if (child.waitForReadyRead(10000))
                output += child.readAllStandardOutput();
        // A child that has already ended was not stopped by the kill, so the round would prove
        // nothing. Its stderr carries the save error printed by run_save_loop.
        QVERIFY2(child.state() == QProcess::Running, child.readAllStandardError().constData());
        // Waits from 0 to 29999 microseconds, just under 30 ms, so kills are spread over different
        // stages of a save.
        QThread::usleep(QRandomGenerator::global()->bounded(30000));
        child.kill();
        QVERIFY(child.waitForFinished(10000));
        // Qt reports a killed process as crashed. A normal exit here would mean the child finished
        // before the kill reached it.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // Collects the markers that arrived after the last read. If the output then ends in
        // "saving", that save had begun but not reported its end; if it ends in "saved", the kill
        // fell between saves.
        output += child.readAllStandardOutput();
        if (output.trimmed().endsWith("saving"))
            ++killed_inside_a_save;

        const QByteArray content = read_all(path);
        // Reads the bytes directly instead of calling load_preferences_file, which would answer a
        // damaged file with the defaults and move it away, hiding the reason.
        const std::optional<Preferences> loaded = read_settings_stream(content, &error);
        QVERIFY2(loaded, qPrintable(QStringLiteral("round %1: %2 (%3 bytes)").arg(rounds).arg(error).arg(content.size())));
        // Either record is right, because the kill may come before or after the new file takes the
        // old one's place.
        QVERIFY2(*loaded == first || *loaded == second, qPrintable(QStringLiteral("round %1").arg(rounds)));
    }
    qInfo("%d kills, %d of them inside a save", rounds, killed_inside_a_save);
    // The time limit may stop the loop before 20 rounds, so a minimum is required. The division
    // below rounds down: 20 rounds need 6 kills inside a save, and 5 rounds need 1.
    QVERIFY(rounds >= 5);
    QVERIFY2(killed_inside_a_save >= rounds / 3, "kills must land inside saves for the test to mean anything");
}

int main(int argc, char *argv[])
{
    // Decided before any application object or test exists, so a child does nothing but save and
    // its exit code is that of the loop.
    if (qEnvironmentVariableIsSet(SAVE_LOOP_VARIABLE))
        return run_save_loop(qEnvironmentVariable(SAVE_LOOP_VARIABLE));
    QCoreApplication app(argc, argv);
    TestSettingsFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_file.moc"

void TestSettingsFile::an_unreadable_file_is_kept_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<bool>("kept");

    Preferences stored;
    stored.port = {50019};
    stored.join = {QStringLiteral("239.1.1.1")};
    const QByteArray stream = write_settings_stream(stored);
    QTest::newRow("cut short") << stream.chopped(1) << true;
    QTest::newRow("JSON text") << QByteArray(R"({"port": [50019]})") << true;
    // The copy is needed because replace changes the array in place. The new name is as long as
    // the old one, so the stream keeps its length and differs only in the class name.
    QTest::newRow("a foreign class") << QByteArray(stream).replace("Preferences", "Preferencez") << true;
    // One byte over the limit. Together with a_stream_at_the_size_limit_loads, which uses exactly
    // the limit, this fixes the limit as inclusive.
    QTest::newRow("over the size limit, whole stream first") << padded_stream(MAX_SETTINGS_FILE_BYTES + 1) << true;
    QTest::newRow("empty: nothing to keep") << QByteArray("") << false;
    QTest::newRow("no file") << QByteArray() << false;
}

void TestSettingsFile::an_unreadable_file_is_kept()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, kept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = file_in(dir.path());
    if (!content.isNull())
        write_all(path, content);

    // Must exist before the load, since it catches only lines written during its lifetime.
    LogCapture log;
    QCOMPARE(load_preferences_file(path), Preferences{});
    const QStringList aside = set_aside_files(dir.path());
    if (!kept) {
        QVERIFY(aside.isEmpty());
        // An empty file stays where it is and a missing one is not created, so the path exists
        // exactly when the row wrote a file.
        QCOMPARE(QFileInfo::exists(path), !content.isNull());
        QVERIFY(log.lines.filter(QStringLiteral("WARNING")).isEmpty());
        return;
    }
    // Moved, not copied: the save that follows writes a new file in its place.
    QCOMPARE(aside.size(), 1);
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(read_all(QDir(dir.path()).filePath(aside.first())), content);
    const QStringList warnings = log.lines.filter(QStringLiteral("WARNING:root:"));
    QCOMPARE(warnings.size(), 1);
    // The warning has to name the set-aside file, so that its reader can find it.
    QVERIFY2(warnings.first().contains(aside.first()), qPrintable(warnings.first()));

    // The defaults saved afterwards leave the kept file alone.
    QVERIFY(save_preferences_file(dir.path(), path, Preferences{}, nullptr));
    QCOMPARE(read_all(QDir(dir.path()).filePath(aside.first())), content);
}

void TestSettingsFile::a_stream_at_the_size_limit_loads()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = file_in(dir.path());
    write_all(path, padded_stream(MAX_SETTINGS_FILE_BYTES));
    const Preferences loaded = load_preferences_file(path);
    // This address comes from padded_stream, so finding it shows that the stored record was read
    // despite the zero bytes after it.
    QCOMPARE(loaded.join, QStringList{QStringLiteral("239.9.9.9")});
    QVERIFY(set_aside_files(dir.path()).isEmpty());
}

void TestSettingsFile::setting_aside_never_replaces_an_earlier_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = file_in(dir.path());
    // Earlier set-aside files under the names of this second and the next two,
    // so the load below finds its first choice taken whenever it runs.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList earlier;
    for (int second = 0; second < 3; ++second) {
        // The text must match the naming used by the load, or the names would not collide and the
        // test would pass without trying anything.
        earlier << QStringLiteral("Gravelin.json.unreadable-") +
                       now.addSecs(second).toString(QStringLiteral("yyyyMMdd-HHmmss"));
        write_all(QDir(dir.path()).filePath(earlier.last()), "earlier " + QByteArray::number(second));
    }
    // The second round usually falls within the same second as the first, so it must also avoid
    // the name the first round has just used.
    for (int round = 0; round < 2; ++round) {
        write_all(path, "corrupt " + QByteArray::number(round));
        QCOMPARE(load_preferences_file(path), Preferences{});
    }
    const QStringList aside = set_aside_files(dir.path());
    // Three earlier files plus one from each of the two loads. A replaced file would make the
    // count smaller.
    QCOMPARE(aside.size(), 5);
    for (int second = 0; second < 3; ++second)
        QCOMPARE(read_all(QDir(dir.path()).filePath(earlier[second])), "earlier " + QByteArray::number(second));
    // The names of the new files depend on when the loads ran, so they are recognised by their
    // contents instead.
    QStringList contents;
    for (const QString &name : aside)
        contents << QString::fromLatin1(read_all(QDir(dir.path()).filePath(name)));
    QVERIFY(contents.contains(QStringLiteral("corrupt 0")));
    QVERIFY(contents.contains(QStringLiteral("corrupt 1")));
}
