// The real program started over a broken configuration folder, file or log file: it starts
// with defaults and a warning, or stops cleanly where its folders cannot be made. Run as root,
// the program is started as an unprivileged user so that permissions mean what they say.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Decides in two places: whether the prepared home is handed to nobody, and whether the program is
// started as nobody.
bool is_root()
{
    return geteuid() == 0;
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// Gives an empty array for a file that is missing, so the search for the key also works where no
// log was written.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Used as both the user and the group id.
constexpr uid_t NOBODY = 65534;

// Each value is one broken state of the home. prepare builds it in two steps: contents first,
// permissions last.
enum class Fault {
    ConfigFolderReadOnly,
    ConfigFolderReadOnlyWithoutSubfolders,
    ConfigFileUnreadable,
    ConfigFileInvalid,
    ConfigFileIsAFolder,
    ConfigFileWithByteOrderMark,
    ConfigFileNestedDeep,
    ConfigFileWithUnterminatedKey,
    LogFileUnwritable,
};

// An API key cut off in the file: no part of it may reach the log.
const QByteArray SECRET = "SK7f3a9cQz";

// Hands over the folder itself and then everything below it, calling itself for subfolders.
void chown_tree(const QString& path)
{
    ::chown(QFile::encodeName(path).constData(), NOBODY, NOBODY);
    // Hidden entries have to be included, since the whole configuration lies under .config.
    for (const QFileInfo& info : QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (info.isDir())
            chown_tree(info.filePath());
        else
            ::chown(QFile::encodeName(info.filePath()).constData(), NOBODY, NOBODY);
    }
}

}  // namespace

Q_DECLARE_METATYPE(Fault)

class TestFaultsStartup : public QObject {
    Q_OBJECT

    // Makes the fault in a fresh home; returns the configuration folder.
    static QString prepare(const QString& home, Fault fault)
    {
        const QString config = home + "/.config/Skevlin";
        // The missing subfolders are the point here: once the folder is read-only the program
        // cannot create them, so it has to stop.
        if (fault == Fault::ConfigFolderReadOnlyWithoutSubfolders)
            QDir().mkpath(config);
        else
            QDir().mkpath(config + "/data/tiles");
        // Serves as XDG_RUNTIME_DIR, which by the standard must belong to the user and have mode
        // 0700.
        QDir().mkpath(home + "/run");
        // Contents are written while everything is still writable; the second switch takes
        // permissions away.
        switch (fault) {
        case Fault::ConfigFileUnreadable:
            // Valid JSON, so the missing read permission is the only reason left for the warning.
            write_file(config + "/config.json", "{\"theme\": \"light\"}");
            break;
        case Fault::ConfigFileInvalid:
            write_file(config + "/config.json", "theme = light");
            break;
        case Fault::ConfigFileIsAFolder:
            QDir().mkpath(config + "/config.json");
            break;
        case Fault::ConfigFileWithByteOrderMark:
            // The first three bytes are the UTF-8 byte-order mark; what follows is valid JSON.
            write_file(config + "/config.json", "\xEF\xBB\xBF{\"theme\": \"light\"}");
            break;
        case Fault::ConfigFileNestedDeep:
            // The object is level 1 and the first bracket, in column 7, is level 2. Level 64 falls
            // in column 69, so the bracket in column 70 is the first one too deep, as the expected
            // warning says.
            write_file(config + "/config.json", "{\"x\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}");
            break;
        case Fault::ConfigFileWithUnterminatedKey:
            write_file(config + "/config.json", "{\n  \"theme\": \"light\",\n  \"tile_api_key\": \"" + SECRET);
            break;
        case Fault::LogFileUnwritable:
            // Left empty, so that a size of 0 at the end shows that nothing was written to it.
            write_file(config + "/skevlin.log", "");
            break;
        default:
            break;
        }
        // Done once all files exist, so none stays with root; the modes set below then bind the
        // new owner.
        if (is_root())
            chown_tree(home);
        ::chmod(QFile::encodeName(home + "/run").constData(), 0700);
        switch (fault) {
        case Fault::ConfigFolderReadOnly:
        case Fault::ConfigFolderReadOnlyWithoutSubfolders:
            ::chmod(QFile::encodeName(config).constData(), 0555);
            break;
        case Fault::ConfigFileUnreadable:
            ::chmod(QFile::encodeName(config + "/config.json").constData(), 0);
            break;
        case Fault::LogFileUnwritable:
            ::chmod(QFile::encodeName(config + "/skevlin.log").constData(), 0444);
            break;
        default:
            break;
        }
        return config;
    }

    // Starts the program so that its settings come from the given home, with no display and never
    // as root.
    static void start(QProcess& app, const QString& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        // Without these variables the configuration folder follows from HOME, and no display of
        // the person running the test is used.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XAUTHORITY", "DISPLAY"})
            env.remove(name);
        env.insert("XDG_RUNTIME_DIR", home + "/run");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        app.setProcessEnvironment(env);
        app.setWorkingDirectory(home);
        if (is_root())
            app.setChildProcessModifier([] {
                // Runs in the child between fork and exec. The groups are dropped before the user
                // id, which takes away the right to change them.
                if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
                    ::_exit(126);
            });
        app.start(SKEVLIN_APP_PATH, {});
    }

private slots:
    void start_up_under_a_fault_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("starts");
        // The start of the expected log text; an empty one means that no warning is checked.
        QTest::addColumn<QString>("warning");
        QTest::newRow("config folder read-only") << Fault::ConfigFolderReadOnly << true << QString();
        QTest::newRow("config folder read-only, its subfolders missing")
            << Fault::ConfigFolderReadOnlyWithoutSubfolders << false << QString();
        QTest::newRow("config file unreadable") << Fault::ConfigFileUnreadable << true << "Could not load config: ";
        QTest::newRow("config file invalid") << Fault::ConfigFileInvalid << true << "Could not load config: ";
        QTest::newRow("config file is a folder") << Fault::ConfigFileIsAFolder << true << "Could not load config: ";
        QTest::newRow("config file with a byte-order mark")
            << Fault::ConfigFileWithByteOrderMark << true << "Could not load config: ";
        QTest::newRow("config file nested 100,000 levels deep")
            << Fault::ConfigFileNestedDeep << true << "Could not load config: nested deeper than 64 levels at line 1, column 70";
        QTest::newRow("config file ends inside the API key")
            << Fault::ConfigFileWithUnterminatedKey << true
            << "Could not load config: unterminated string at line 3, column 30";
        // The program must run on without its log file, with its records on standard output alone.
        QTest::newRow("log file unwritable") << Fault::LogFileUnwritable << true << QString();
    }

    void start_up_under_a_fault()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, starts);
        QFETCH(QString, warning);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        ::chmod(QFile::encodeName(home.path()).constData(), 0755);
        const QString config = prepare(home.path(), fault);
        const QString log = config + "/skevlin.log";

        QProcess app;
        start(app, home.path());
        QVERIFY(app.waitForStarted());
        QByteArray out;
        if (starts) {
            // Ends early when the program exits, so a crash is reported at once and not after a
            // minute. The output is gathered across calls because each read empties the buffer and
            // the awaited text may arrive in pieces.
            const bool up = QTest::qWaitFor([&] {
                out += app.readAllStandardOutput();
                return out.contains("Main window initialized") || app.state() == QProcess::NotRunning;
            }, 60000);
            out += app.readAllStandardOutput();
            // Seeing the text is not enough: the program must still be running. On failure both
            // its outputs are shown.
            QVERIFY2(up && app.state() == QProcess::Running,
                     (out + app.readAllStandardError()).constData());
            app.terminate();
            app.waitForFinished(20000);
            // The warning must carry the level and the category too, so the same words from
            // another source do not count.
            if (!warning.isEmpty())
                QVERIFY2(out.contains("[WARNING] skevlin.config: " + warning.toUtf8()), out.constData());
            // Whatever happened to the file, standard output has every record.
            QVERIFY(out.contains("[INFO] skevlin.main_window: Main window initialized"));
            // Looks for each run of four characters, seven in all for a key of ten, in the output
            // and in the log, so a shortened key in a message is caught as well.
            if (fault == Fault::ConfigFileWithUnterminatedKey)
                for (const QByteArray& written : {out, read_file(log)})
                    for (int i = 0; i + 4 <= SECRET.size(); ++i)
                        QVERIFY2(!written.contains(SECRET.mid(i, 4)), written.constData());
            if (fault == Fault::LogFileUnwritable)
                QCOMPARE(QFileInfo(log).size(), 0);
            // The folder refuses new entries, so no log can have appeared there.
            if (fault == Fault::ConfigFolderReadOnly)
                QVERIFY(!QFile::exists(log));
        } else {
            QVERIFY(app.waitForFinished(60000));
            QCOMPARE(app.exitStatus(), QProcess::NormalExit);   // stopped, not crashed
            // A script that starts the program has to be able to see the failure from its exit
            // code.
            QVERIFY(app.exitCode() != 0);
            const QByteArray err = app.readAllStandardError();
            // The message must name the folder that could not be used.
            QVERIFY2(err.contains(".config/Skevlin"), err.constData());
            QVERIFY(!app.readAllStandardOutput().contains("Main window initialized"));
        }
        ::chmod(QFile::encodeName(config).constData(), 0755);
    }
};

// The test only starts another process and needs no window of its own, so an application object
// without a GUI is enough.
QTEST_GUILESS_MAIN(TestFaultsStartup)
#include "tst_faults_startup.moc"
