// Saving the configuration and exports where the folder is read-only but the file in it is
// writable (managed set-ups): the file is written in place there, and replaced atomically
// everywhere else. Permissions bind only an ordinary user, so run as root the test runs itself
// again as one, in a home of its own.
#include "skevlin/config.h"
#include "skevlin/csv_loader.h"
#include "skevlin/csv_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace skevlin;

namespace {

// The two exports differ only in the file name; the ending .gz is what asks for compression.
enum class Target { Config, Export, GzipExport };
// The modes are set on the folder and the file separately, since creating or renaming entries
// depends on the folder and writing in place depends on the file.
enum class Place { ReadOnlyFolderWritableFile, WritableFolder, ReadOnlyFolderNoFile, ReadOnlyFolderReadOnlyFile };

// Planted before the save and compared byte for byte after a refusal, so even a truncated file is
// noticed.
const QByteArray OLD_CONTENT = "an older, longer file that stays whole when the save is refused\n";

// A missing and an unreadable file both give an empty array, so callers that must tell them apart
// also check that the file exists.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Tells the two ways of saving apart: writing in place keeps the inode, while renaming a new file
// over the old one brings another. Gives 0 when there is no file.
ino_t inode_of(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

void set_mode(const QString& path, mode_t mode)
{
    ::chmod(QFile::encodeName(path).constData(), mode);
}

}  // namespace

Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Place)

class TestFaultsSave : public QObject {
    Q_OBJECT

    QTemporaryDir _exports;

    // Saves the target into `path`; false when the save was refused.
    static bool save(Target target, const QString& path)
    {
        // save_config picks its own destination and its result is not used here, so success is
        // judged by reading the file back. The path passed in therefore has to be CONFIG_FILE().
        if (target == Target::Config) {
            AppConfig config = default_config();
            config["theme"] = "light";
            save_config(config);
            return read_file(path) == config_to_json_text(config);
        }
        // A single row built in memory, so the save needs no other file and the name "net" can be
        // looked up after reading back.
        const LoadResult r = load_csv_bytes("lat,lon,ssid\n1.5,2,net\n");
        QString error;
        return export_table_csv(*r.table, r.column_map, path, &error);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_exports.isValid());
        _ensure_dirs();
    }

    void save_in_a_managed_folder_data()
    {
        QTest::addColumn<Target>("target");
        QTest::addColumn<Place>("place");
        QTest::addColumn<bool>("saved");
        // Three targets times the four places below give twelve data rows.
        const std::pair<const char*, Target> targets[] = {
            {"config.json", Target::Config}, {"export", Target::Export}, {"gzip export", Target::GzipExport}};
        for (const auto& [name, target] : targets) {
            QTest::addRow("%s: read-only folder, writable file: written in place", name)
                << target << Place::ReadOnlyFolderWritableFile << true;
            QTest::addRow("%s: writable folder: replaced atomically", name)
                << target << Place::WritableFolder << true;
            QTest::addRow("%s: read-only folder, no file: refused", name)
                << target << Place::ReadOnlyFolderNoFile << false;
            QTest::addRow("%s: read-only folder, read-only file: refused, file kept", name)
                << target << Place::ReadOnlyFolderReadOnlyFile << false;
        }
    }

    void save_in_a_managed_folder()
    {
        QFETCH(Target, target);
        QFETCH(Place, place);
        QFETCH(bool, saved);
        // Guards against a run that bypassed the switch of user in main: root could write
        // everywhere and the refused rows would fail for the wrong reason.
        QVERIFY2(geteuid() != 0, "permissions mean nothing to root");
        const QString path = target == Target::Config     ? CONFIG_FILE()
                             : target == Target::Export ? _exports.filePath("out.csv")
                                                          : _exports.filePath("out.csv.gz");
        const QString folder = QFileInfo(path).absolutePath();
        // Works even on a read-only file left by the previous row, since deleting depends on the
        // folder, which is writable again by now.
        QFile::remove(path);
        const bool had_file = place != Place::ReadOnlyFolderNoFile;
        if (had_file) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(OLD_CONTENT);
        }
        // Read after the old file is planted; it decides below whether the save reused that file
        // or replaced it.
        const ino_t inode_before = inode_of(path);
        const QStringList entries_before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        if (place == Place::ReadOnlyFolderReadOnlyFile)
            set_mode(path, 0444);
        // Mode 0555 comes last: from here on nothing can be created, renamed or deleted in the
        // folder, while an existing file still follows its own mode.
        if (place != Place::WritableFolder)
            set_mode(folder, 0555);
        // Only the configuration reports a refusal through the log; the export returns its error
        // as text.
        if (target == Target::Config && !saved)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not save config: .+"));
        const bool ok = save(target, path);
        // Restored before the first check, because a failing check leaves the function at once and
        // the next row and the clean-up need a writable folder.
        set_mode(folder, 0755);

        QCOMPARE(ok, saved);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), entries_before);   // no stray files
        if (!saved) {
            // With no file before, the expected content is empty, and the next check confirms that
            // none was created.
            QCOMPARE(read_file(path), had_file ? OLD_CONTENT : QByteArray());
            QCOMPARE(QFile::exists(path), had_file);
            return;
        }
        // In place only where nothing else works; otherwise a new file took the old one's name.
        QCOMPARE(inode_of(path) == inode_before, place == Place::ReadOnlyFolderWritableFile);
        if (target == Target::Config) {
            // Loads the configuration afresh from disk, so the theme must have reached the file.
            QCOMPARE(config_text(load_config(), "theme"), QString("light"));
        } else {
            const LoadResult back = load_wigle_csv(path);
            QVERIFY2(back.ok(), qPrintable(back.error));
            QCOMPARE(back.table->row_count(), std::size_t(1));
            QCOMPARE(back.table->text_view(Key::ssid, 0), std::string_view("net"));
        }
    }
};

// Root ignores permissions: the same tests then run as nobody, in a home nobody owns.
static int run_as_nobody(char** argv)
{
    constexpr uid_t NOBODY = 65534;
    // readlink adds no terminator. The zero-filled buffer and the size reduced by one keep the
    // path terminated.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    // A writable array, because mkdtemp replaces the X characters in place.
    char home[] = "/tmp/skevlin-save-home.XXXXXX";
    // mkdtemp creates the folder for its owner alone, so without the chown the child could not
    // enter its own home.
    if (!::mkdtemp(home) || ::chown(home, NOBODY, NOBODY) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        // A failure ends the child before it could run the tests with root's rights.
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(126);
        ::setenv("HOME", home, 1);
        ::setenv("TMPDIR", home, 1);
        // With these unset, the standard folders are derived from HOME and so fall inside the
        // temporary home.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            ::unsetenv(name);
        ::execv(self, argv);
        ::_exit(127);
    }
    int status = 0;
    // The test for child > 0 also keeps a failed fork away from waitpid, where -1 would mean any
    // child.
    const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
    QDir(QString::fromLocal8Bit(home)).removeRecursively();
    // Passes on the child's exit code, which is the number of failed tests; a child killed by a
    // signal counts as 1.
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char** argv)
{
    // The restarted program enters main again with an ordinary user id, so it passes this branch
    // and runs the tests. It has the same arguments, so a selection of tests is kept.
    if (::geteuid() == 0)
        return run_as_nobody(argv);
    QCoreApplication app(argc, argv);
    TestFaultsSave test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults_save.moc"
