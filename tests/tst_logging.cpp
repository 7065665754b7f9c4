/*
 * Starts this same executable again as a child process for each logging scenario and checks the
 * child's stdout and the log file it leaves in the config folder. The environment variable
 * SKEVLIN_LOG_CHILD decides the role: with a scenario name in it, the process sets up logging,
 * emits a fixed series of records and exits; without one, it runs the Qt Test cases. The config
 * folder is wiped before each case, so records counted in the file come only from children started
 * by that case.
 */
#include "skevlin/config.h"
#include "skevlin/logging_config.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

using namespace skevlin;

Q_LOGGING_CATEGORY(lcChild, "skevlin.child_unit")

namespace {

// Child mode: the logging set-up is process-wide and installs once, so every case runs in a
// fresh process of this same executable.
int run_child(const QByteArray& scenario)
{
    // Info is the starting threshold, so the first debug record has to vanish in every scenario,
    // including the one that later switches to Debug.
    setup_logging(LogLevel::Info);
    if (scenario == "twice")
        setup_logging(LogLevel::Info);
    qCDebug(lcChild) << "hidden debug";
    qCInfo(lcChild) << "first record";
    qCWarning(lcChild).noquote() << "Could not load config: broken";
    qCCritical(lcChild).noquote() << "Export failed\nPermission denied";
    if (scenario == "debug") {
        setup_logging(LogLevel::Debug);
        qCDebug(lcChild) << "shown debug";
    }
    return 0;
}

QString log_path()
{
    return CONFIG_DIR() + "/skevlin.log";
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestLogging : public QObject {
    Q_OBJECT

    QByteArray run(const QByteArray& scenario)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SKEVLIN_LOG_CHILD", QString::fromLatin1(scenario));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        // A failed or hung child yields a text holding its stderr instead of its stdout. That text
        // lacks the expected records, so the calling case fails on its own checks.
        if (!child.waitForFinished(30000) || child.exitCode() != 0)
            return "child failed: " + child.readAllStandardError();
        return child.readAllStandardOutput();
    }

private slots:
    void init()
    {
        QDir(CONFIG_DIR()).removeRecursively();
    }

    void record_format_and_levels()
    {
        const QByteArray out = run("once");
        const QRegularExpression line(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[INFO\\] skevlin.child_unit: first record$",
            QRegularExpression::MultilineOption);
        QVERIFY2(line.match(QString::fromUtf8(out)).hasMatch(), out.constData());
        QVERIFY(out.contains("[WARNING] skevlin.child_unit: Could not load config: broken\n"));
        QVERIFY(out.contains("[ERROR] skevlin.child_unit: Export failed\nPermission denied\n"));
        QVERIFY(!out.contains("hidden debug"));
        QCOMPARE(read_all(log_path()), out);   // the file gets exactly what stdout got
    }

    void second_setup_adds_no_handler()
    {
        const QByteArray out = run("twice");
        QCOMPARE(out.count("first record"), 1);
        QCOMPARE(read_all(log_path()).count("first record"), 1);
    }

    void later_call_changes_the_level()
    {
        const QByteArray out = run("debug");
        QVERIFY(out.contains("[DEBUG] skevlin.child_unit: shown debug"));
        QVERIFY(!out.contains("hidden debug"));
    }

    void runs_append_to_the_same_file()
    {
        run("once");
        run("once");
        QCOMPARE(read_all(log_path()).count("first record"), 2);
    }

    void unopenable_log_file_means_stdout_only()
    {
        // A folder cannot be opened for writing as a file, so the child must carry on with stdout
        // alone.
        QVERIFY(QDir().mkpath(log_path()));   // a folder where the file should be
        const QByteArray out = run("once");
        QCOMPARE(out.count("first record"), 1);
    }

    void uncreatable_config_folder_is_reported()
    {
        QVERIFY(QDir().mkpath(QDir::homePath() + "/.config"));
        QFile blocker(CONFIG_DIR());
        QVERIFY(blocker.open(QIODevice::WriteOnly));   // a file where the folder should be
        blocker.close();
        // This case calls the set-up in the test process itself, because the exception has to be
        // caught here.
        QVERIFY_THROWS_EXCEPTION(ConfigDirError, setup_logging(LogLevel::Info));
        // init() clears a folder, not a plain file, so the blocker must go here or it would stay
        // in the way afterwards.
        QFile::remove(CONFIG_DIR());
    }
};

int main(int argc, char** argv)
{
    const QByteArray scenario = qgetenv("SKEVLIN_LOG_CHILD");
    QCoreApplication app(argc, argv);
    if (!scenario.isEmpty())
        return run_child(scenario);
    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
