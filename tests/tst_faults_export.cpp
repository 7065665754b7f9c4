// Export of the current view onto places that refuse it: the window reports the system's
// description, writes nothing partial and never harms a file already at that path.
#include "fault_support.h"

#include "skevlin/config.h"
#include "skevlin/main_window.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"

#include <QApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace skevlin;
using fault::read_file;
using fault::write_file;

namespace {

// The kind of refusal decides when the folder is prepared: a full disk comes before the existing
// file is planted, a read-only folder after it, and a missing parent needs no preparation because
// the file name itself contains the absent folder.
enum class Place { ReadOnlyFolder, MissingParent, FullDisk };

// Also the row count expected of the window's table after each refused export. At 24 random bytes
// a row this makes 96,000 bytes that compression cannot shrink.
constexpr int ROWS = 4000;

}  // namespace

// Lets Place serve as a column type in addColumn and QFETCH; the macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Place)

// The save dialog answered directly: the test is about what happens after it.
class ExportWindow : public skevlin::MainWindow {
public:
    // Has to be set before _on_export runs, because the override below hands it out at once.
    QString next_export_path;

protected:
    QString _ask_export_path() override { return next_export_path; }
};

class TestFaultsExport : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // One window with one loaded table serves all data rows, so no row may change the table.
    ExportWindow* w = nullptr;

private slots:
    void initTestCase()
    {
        AppConfig config = default_config();
        // A local folder that does not exist: map tiles need no network, and the setting is stored
        // before the window is built.
        config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
        save_config(config);
        // More than the small disk below holds, compressed or not: names that do not compress.
        QRandomGenerator random(42);
        QByteArray csv = "lat,lon,ssid,type\n";
        for (int i = 0; i < ROWS; ++i) {
            // 24 bytes are exactly the six 32-bit values that fillRange writes; a change to one
            // number needs the other changed too. In hex the name becomes 48 characters, free of
            // commas and quotes.
            QByteArray name(24, '\0');
            random.fillRange(reinterpret_cast<quint32*>(name.data()), 6);
            // Coordinates stay valid to the last row: i = 3999 gives latitude 40.3999 and
            // longitude -73.6001.
            csv += QByteArray::number(40 + i * 1e-4, 'f', 6) + "," + QByteArray::number(-74 + i * 1e-4, 'f', 6) +
                   "," + name.toHex() + ",WIFI\n";
        }
        write_file(dir.filePath("survey.csv"), csv);
        w = new ExportWindow;
        w->show();
        w->_load_csv(dir.filePath("survey.csv"));
        // The load goes on after _load_csv returns, so both signs are awaited: a table is present
        // and the loader is gone.
        QTRY_VERIFY_WITH_TIMEOUT(w->_selection.table() && !w->_loader, 30000);
    }

    void cleanupTestCase() { delete w; }

    void failed_export_data()
    {
        QTest::addColumn<Place>("place");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("description");   // part of the system's text, when fixed
        // An empty description means the wording is not fixed; the test then asks only that the
        // error box has some text.
        QTest::newRow("read-only folder, new file") << Place::ReadOnlyFolder << "out.csv" << false << "";
        QTest::newRow("read-only folder, over an existing file") << Place::ReadOnlyFolder << "out.csv" << true << "";
        QTest::newRow("parent folder missing") << Place::MissingParent << "missing/out.csv" << false
                                               << "No such file or directory";
        QTest::newRow("full disk, new file") << Place::FullDisk << "out.csv" << false << "No space left on device";
        QTest::newRow("full disk, over an existing file") << Place::FullDisk << "out.csv" << true
                                                          << "No space left on device";
        QTest::newRow("full disk, gzip over an existing file") << Place::FullDisk << "out.csv.gz" << true
                                                               << "No space left on device";
    }

    void failed_export()
    {
        QFETCH(Place, place);
        QFETCH(QString, name);
        QFETCH(bool, existing);
        QFETCH(QString, description);
        // Each data row gets a folder of its own, named after its tag, so leftovers of one row
        // cannot reach the next: "full disk, new file" becomes "place-full_disk,_new_file".
        const QString folder = dir.filePath(QString("place-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(QDir().mkpath(folder));
        // Held in a pointer so that the disk lasts until the function returns, also when a check
        // fails early. Being declared before read_only, it is destroyed after it.
        std::unique_ptr<fault::SmallDisk> disk;
        if (place == Place::FullDisk) {
            disk = std::make_unique<fault::SmallDisk>(folder, 64);
            if (!disk->ok())
                QSKIP("a small tmpfs needs root");
        }
        const QString path = folder + "/" + name;
        const QByteArray precious = "MAC,SSID\nkept,this must survive\n";
        if (existing)
            write_file(path, precious);
        // Made only now, because the existing file could not be planted in a folder that already
        // refuses writing.
        std::unique_ptr<fault::ReadOnlyFolder> read_only;
        if (place == Place::ReadOnlyFolder) {
            read_only = std::make_unique<fault::ReadOnlyFolder>(folder);
            if (!read_only->ok())
                QSKIP("cannot make a read-only folder here");
        }
        // Taken after the whole set-up and with hidden entries, so a temporary file left by the
        // export would show up as a difference.
        const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

        // Overwrites the "Export failed." of the previous data row, which would otherwise satisfy
        // the wait below at once.
        w->statusBar()->showMessage("before");
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Export failed\\n.+",
                                                               QRegularExpression::DotMatchesEverythingOption));
        w->next_export_path = path;
        // In place before the export starts, so that the error box is answered and its title and
        // text are recorded.
        auto modals = fault::answer_modals();
        w->_on_export();
        // The test sends the map bounds itself instead of waiting for the page. They span the
        // whole world, so every one of the 4000 rows lies inside.
        emit w->_map_widget->bridge->mapBoundsReceived(-90, 90, -180, 180);
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), QString("Export failed."), 20000);
        QTRY_VERIFY(modals->titles.contains("Export Error"));
        // Titles and texts are matched by position, so other boxes shown earlier would not confuse
        // the check.
        const QString shown = modals->texts.at(modals->titles.indexOf("Export Error"));
        QVERIFY(!shown.isEmpty());
        if (!description.isEmpty())
            QVERIFY2(shown.contains(description, Qt::CaseInsensitive), qPrintable(shown));

        // Nothing partial left behind, and a file that was there is untouched.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
        if (existing)
            QCOMPARE(read_file(path), precious);
        // The export must not create the absent parent folder to make room for its file.
        QVERIFY(!QFile::exists(folder + "/missing"));
        QCOMPARE(w->_selection.table()->row_count(), std::size_t(ROWS));   // the table is not touched either
    }
};

int main(int argc, char** argv)
{
    // Qt WebEngine takes custom URL schemes only before the application object exists, so this
    // call has to stay first.
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestFaultsExport test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults_export.moc"
