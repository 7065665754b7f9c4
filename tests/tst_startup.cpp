// Starts the real program as a user would, with a fresh HOME.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestStartup : public QObject {
    Q_OBJECT

    static QProcessEnvironment env_with_home(const QString& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        return env;
    }

private slots:
    void fresh_home_creates_folders_and_logs_but_no_config()
    {
        QTemporaryDir home;
        QProcess app;
        app.setProcessEnvironment(env_with_home(home.path()));
        app.start(SKEVLIN_APP_PATH, {});
        QVERIFY(app.waitForStarted());
        const QString log = home.path() + "/.config/Skevlin/skevlin.log";
        auto log_text = [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(log_text().contains("Main window initialized"), 30000);
        app.terminate();
        app.waitForFinished(10000);

        QVERIFY(QDir(home.path() + "/.config/Skevlin/data/tiles").exists());
        QVERIFY(!QFile::exists(home.path() + "/.config/Skevlin/config.json"));
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The key is asked of the credential store even without a file; this test session has
        // none to reach, which may be logged before the window's line.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[INFO\\] "
                                   "skevlin.main_window: Main window initialized\n",
                                   QRegularExpression::MultilineOption)
                    .match(QString::fromUtf8(f.readAll()))
                    .hasMatch());
    }

    void uncreatable_config_folder_stops_start_up()
    {
        QTemporaryDir home;
        QFile blocker(home.path() + "/.config");   // a file where the folder must go
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QProcess app;
        app.setProcessEnvironment(env_with_home(home.path()));
        app.start(SKEVLIN_APP_PATH, {});
        QVERIFY(app.waitForFinished(30000));
        QVERIFY(app.exitCode() != 0);
        QVERIFY(app.readAllStandardError().contains(".config/Skevlin"));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
