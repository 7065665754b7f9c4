// Files that change or vanish under a load, named pipes and devices offered for import, and a
// load abandoned by closing the window: no crash, no hang, and the window ends either with a
// sound table or with the loader's message and the previous table.
#include "fault_support.h"

#include "skevlin/config.h"
#include "skevlin/csv_loader.h"
#include "skevlin/main_window.h"
#include "skevlin/map_widget.h"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <functional>

#include <sys/stat.h>

using namespace skevlin;
using fault::read_file;
using fault::write_file;

namespace {

// What happens to the file right after the load has started. The outcome depends on how far the
// loader has read by then, so the test accepts both a refusal and a sound table.
enum class Change { TruncatedMidLine, TruncatedToNothing, RewrittenLonger, RewrittenWithOtherColumns, Deleted };

// The window with its import dialog answered by the test.
class ImportWindow : public MainWindow {
public:
    // Set before _on_import_csv is called; the override returns it in place of a dialog.
    QString next_import_path;

protected:
    QString _ask_import_path(const QString&) override { return next_import_path; }
};

// Reads the list from the window's configuration in memory, not from the stored file.
QStringList recent(const MainWindow& w)
{
    return config_text_list(w._config, "recent_files");
}

}  // namespace

Q_DECLARE_METATYPE(Change)

class TestFaultsLoad : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Shared by the tests that need a window with a previous table; the closing tests build their
    // own, since closing this one would spoil the rest.
    ImportWindow* w = nullptr;
    // Paths of the prepared files. The generated ones are empty when the generator is not
    // available, and the tests that need them skip themselves on that.
    QString survey, longer, older_format, fixture;

    // Waits until the loader is gone, which happens after a refusal as well as a success; a caller
    // that depends on the result has to look at the table.
    void load(const QString& path)
    {
        w->_load_csv(path);
        QTRY_VERIFY_WITH_TIMEOUT(!w->_loader, 60000);
    }

private slots:
    void initTestCase()
    {
        AppConfig config = default_config();
        config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
        save_config(config);
        survey = fault::generate_survey(dir.filePath("survey.csv"), 200000);
        // Another seed and 100,000 more rows, so a rewrite with this file changes both the content
        // and the length under the loader.
        longer = fault::generate_survey(dir.filePath("longer.csv"), 300000, {"--seed", "7"});
        older_format = fault::generate_survey(dir.filePath("older.csv"), 200000, {"--version", "1.4"});
        fixture = dir.filePath("fixture.csv");
        // Two valid rows that load quickly. The tests load this file first to have a known table
        // that a refused or cancelled import must leave in place.
        write_file(fixture, "lat,lon,ssid\n1,2,a\n3,4,b\n");
        w = new ImportWindow;
        w->show();
        // The map page is up before the first test, so its start does not eat into the time limits
        // of the loads.
        QTRY_VERIFY_WITH_TIMEOUT(w->_map_widget->page_ready(), 30000);
    }

    void cleanupTestCase() { delete w; }

    void file_changed_while_it_loads_data()
    {
        QTest::addColumn<Change>("change");
        QTest::newRow("truncated in the middle of a line") << Change::TruncatedMidLine;
        QTest::newRow("truncated to nothing") << Change::TruncatedToNothing;
        QTest::newRow("rewritten longer") << Change::RewrittenLonger;
        QTest::newRow("rewritten with other columns") << Change::RewrittenWithOtherColumns;
        QTest::newRow("deleted") << Change::Deleted;
    }

    void file_changed_while_it_loads()
    {
        QFETCH(Change, change);
        if (survey.isEmpty() || longer.isEmpty() || older_format.isEmpty())
            QSKIP("survey generator not available");
        load(fixture);
        // Keeping this pointer lets the test tell the outcomes apart later: a finished load
        // installs a new table object, so the same pointer means the import was refused.
        const DeviceTablePtr before = w->_selection.table();
        QVERIFY(before);

        const QString path = dir.filePath("changing.csv");
        // QFile::copy does not overwrite, so the copy left by the previous data row has to go
        // first.
        QFile::remove(path);
        QVERIFY(QFile::copy(survey, path));
        const qint64 size = QFileInfo(path).size();
        auto modals = fault::answer_modals();
        // Returns while the loader is still working. The change follows without a pass of the
        // event loop, so the window cannot take a finished table before the file is altered.
        w->_load_csv(path);
        switch (change) {   // same file (same inode) while the loader reads it
        case Change::TruncatedMidLine:
            // Half the size plus a few bytes: a file of 1000 bytes would be cut to 517. The cut
            // ignores line ends, so the last line is most likely incomplete.
            QVERIFY(QFile::resize(path, size / 2 + 17));
            break;
        case Change::TruncatedToNothing:
            QVERIFY(QFile::resize(path, 0));
            break;
        case Change::RewrittenLonger:
            // The loader may have read the beginning of the old content and go on in the new one,
            // which is why the row limit below adds up both files.
            write_file(path, read_file(longer));
            break;
        case Change::RewrittenWithOtherColumns:
            // Lines of the older format can follow a header that was read from the newer one, so
            // values may land under the wrong columns; the coordinate check below covers this.
            write_file(path, read_file(older_format));
            break;
        case Change::Deleted:
            // On Linux a deleted file stays readable through a descriptor that is already open. A
            // loader that had opened it can finish, one that had not is refused.
            QVERIFY(QFile::remove(path));
            break;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w->_loader, 60000);
        // Holds for either outcome: the window must be ready for the next import and show no
        // progress bar.
        QVERIFY(w->_act_import->isEnabled());
        QVERIFY(!w->_progress->isVisible());

        if (w->_selection.table() == before) {   // refused: the loader's message, the old table kept
            QTRY_COMPARE(w->statusBar()->currentMessage(), QString("Import failed."));
            QCOMPARE(modals->titles, QStringList{"Import Error"});
            QVERIFY(!modals->texts.first().isEmpty());
            return;
        }
        // Taken: whatever was read is a sound table.
        const DeviceTable& t = *w->_selection.table();
        QVERIFY(t.row_count() > 0 && t.row_count() <= 200000 + 300000);   // some of each file at most
        for (std::size_t i = 0; i < t.row_count(); ++i) {
            const double lat = t.lat(i), lon = t.lon(i);
            // Written as a negated range on purpose: each comparison with NaN is false, so a NaN
            // coordinate fails here too, while a test for "below -90 or above 90" would let it
            // pass.
            if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180))
                QFAIL(qPrintable(QString("row %1 has coordinates %2, %3").arg(i).arg(lat).arg(lon)));
        }
        // The count goes through the window's own formatting, so the check does not depend on how
        // thousands are separated.
        QCOMPARE(w->statusBar()->currentMessage(), QString("%1 devices.").arg(MainWindow::format_count(
                                                         (long long)t.row_count())));
        QVERIFY(modals->titles.isEmpty());
    }

    // An Open Recent entry can outlive its file. Clicking it must end in the loader's message,
    // with the table, the current path and the stored list unchanged.
    void recent_file_gone_before_the_click()
    {
        const QString gone = dir.filePath("gone.csv");
        write_file(gone, "lat,lon\n5,6\n");
        load(gone);
        // The second load makes the fixture the current file, so the entry for gone.csv points to
        // something other than what is shown.
        load(fixture);
        const DeviceTablePtr before = w->_selection.table();
        QAction* entry = nullptr;
        // The entry is found by its visible text, the bare file name; no other file loaded in this
        // class may be called gone.csv.
        for (QAction* a : w->_recent_menu->actions())
            if (a->text() == "gone.csv")
                entry = a;
        QVERIFY(entry);

        QVERIFY(QFile::remove(gone));   // after the menu was built, before the click
        auto modals = fault::answer_modals();
        entry->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), QString("Import failed."), 30000);
        QCOMPARE(modals->titles, QStringList{"Import Error"});
        QVERIFY2(modals->texts.first().startsWith("Cannot read CSV: "), qPrintable(modals->texts.first()));
        QCOMPARE(w->_selection.table(), before);
        QCOMPARE(*w->_current_path, fixture);
        QVERIFY(recent(*w).contains(QFileInfo(gone).absoluteFilePath()));   // the entry stays stored
    }

    void named_pipe_or_device_refused_by_every_import_data()
    {
        // One of "dialog", "drop" or "recent", each a separate way into the import. The route also
        // becomes part of the pipe's file name.
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("target");   // "pipe", else the path of a device
        // A part of the reason given in the message, which differs between pipes and devices.
        QTest::addColumn<QString>("expected");
        QTest::newRow("named pipe by the import dialog") << "dialog" << "pipe" << "is a named pipe";
        QTest::newRow("named pipe dropped") << "drop" << "pipe" << "is a named pipe";
        QTest::newRow("named pipe by Open Recent") << "recent" << "pipe" << "is a named pipe";
        QTest::newRow("endless device dropped") << "drop" << "/dev/zero" << "is a device";
    }

    // Opening a named pipe waits for a writer, and a device may never end: the window takes
    // regular files only, with the loader's message, and is left as it was.
    void named_pipe_or_device_refused_by_every_import()
    {
        QFETCH(QString, route);
        QFETCH(QString, target);
        QFETCH(QString, expected);
        load(fixture);
        QString path = target;
        if (target == "pipe") {
            path = dir.filePath("pipe-" + route + ".csv");
            // mkfifo fails on a name that is already taken, so a leftover is removed first.
            QFile::remove(path);
            // A menu entry comes only from a load, so the path has to be a regular file once.
            // Loading the fixture afterwards restores the known table before the file is swapped
            // for a pipe.
            if (route == "recent") {   // opened as a file before; a named pipe by now
                write_file(path, "lat,lon\n5,6\n");
                load(path);
                load(fixture);
                QVERIFY(QFile::remove(path));
            }
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }
        // Taken after the loads above, which replace the table on the "recent" route.
        const DeviceTablePtr before = w->_selection.table();
        auto modals = fault::answer_modals();
        if (route == "dialog") {
            w->next_import_path = path;
            w->_on_import_csv();
        } else if (route == "drop") {
            // The events keep only a pointer to this object, so it has to live until both have
            // been sent.
            QMimeData mime;
            mime.setUrls({QUrl::fromLocalFile(path)});
            // A real drag enters the window before it drops. The window must accept the enter
            // event, or the system would never deliver the drop.
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(w, &enter);
            QVERIFY(enter.isAccepted());
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(w, &drop);
        } else {
            QAction* entry = nullptr;
            for (QAction* a : w->_recent_menu->actions())
                if (a->text() == QFileInfo(path).fileName())
                    entry = a;
            QVERIFY(entry);
            entry->trigger();
        }
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), QString("Import failed."), 30000);
        QVERIFY(!w->_loader);
        // Only the last box is looked at, which is the one raised by this import.
        QCOMPARE(modals->titles.last(), QString("Import Error"));
        const QString message = modals->texts.last();
        // The message has to name the full path as well as the reason, so the user can tell which
        // file was refused.
        QVERIFY2(message.startsWith("Cannot read CSV: " + path) && message.contains(expected), qPrintable(message));
        QCOMPARE(w->_selection.table(), before);
    }

    void cancelling_a_load_keeps_what_was_shown_data()
    {
        QTest::addColumn<bool>("by_key");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Esc") << true;
    }

    void cancelling_a_load_keeps_what_was_shown()
    {
        // True sends Esc to the window, false clicks the button; both must lead to the same state.
        QFETCH(bool, by_key);
        if (longer.isEmpty())
            QSKIP("survey generator not available");
        load(fixture);
        if (by_key) {   // before the load starts, which may end while this waits
            // A key press needs the window to be active, a mouse click sent to the button does
            // not.
            w->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(w));
        }
        const DeviceTablePtr before = w->_selection.table();
        auto modals = fault::answer_modals();
        // Offers the Cancel button at once instead of after a delay, since the load may be over
        // before a delay has passed.
        w->_cancel_offered_after_ms = 0;
        w->_load_csv(longer);
        // Checked after every pass of the event loop: the load itself ends soon after.
        QVERIFY(QTest::qWaitFor([this] { return w->_cancel_load_button->isVisible(); }, 10000));
        // Esc goes to the window, not to the button, so the shortcut must work without the button
        // having the focus.
        if (by_key)
            QTest::keyClick(w, Qt::Key_Escape);
        else
            QTest::mouseClick(w->_cancel_load_button, Qt::LeftButton);
        // The window is shared, so the delay is put back for the tests that follow.
        w->_cancel_offered_after_ms = 500;
        // Checked without waiting: cancelling has to drop the loader within the click or key press
        // itself.
        QVERIFY(!w->_loader);
        QVERIFY(!w->_cancel_load_button->isVisible());
        QCOMPARE(w->statusBar()->currentMessage(), QString("Loading longer.csv cancelled."));
        QCOMPARE(w->_selection.table(), before);
        QVERIFY(w->_act_import->isEnabled());
        QCoreApplication::sendPostedEvents();   // where a late signal of the loader would land
        QCOMPARE(w->_selection.table(), before);
        QVERIFY(modals->titles.isEmpty());
    }

    // No process ever opens the pipe for writing, so code that opened it and waited would hang
    // here. Neither the load nor the close may show a box.
    void closing_while_a_named_pipe_is_imported()
    {
        const QString pipe = dir.filePath("pipe-closing.csv");
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        auto modals = fault::answer_modals();
        // A window of its own with no earlier table, because it is closed and deleted within the
        // test.
        auto* other = new MainWindow;
        other->show();
        other->_load_csv(pipe);
        other->close();   // never waits for a writer that does not come
        QVERIFY(!other->_loader);
        delete other;
        QCoreApplication::sendPostedEvents();
        QVERIFY(modals->titles.isEmpty());
    }

    void closing_during_a_compressed_load_abandons_it()
    {
        if (survey.isEmpty())
            QSKIP("survey generator not available");
        // Packing 200,000 rows makes the load long enough to be still running when the window
        // closes.
        const QString packed = fault::generate_survey(dir.filePath("survey.csv.gz"), 200000, {"--gzip"});
        QVERIFY(!packed.isEmpty());
        auto modals = fault::answer_modals();
        auto* other = new MainWindow;
        other->show();
        other->_load_csv(packed);
        // Without a running loader the close below would prove nothing.
        QVERIFY(other->_loader);
        other->close();
        // The loader has to be gone when close returns, so that none of its work can reach a
        // window about to be deleted.
        QVERIFY(!other->_loader);
        // This window never had a table, so any table here would come from the abandoned load.
        QVERIFY(!other->_selection.table());
        delete other;
        QCoreApplication::sendPostedEvents();   // where a late signal of the loader would land
        QVERIFY(modals->titles.isEmpty());
    }
};

int main(int argc, char** argv)
{
    // Custom URL schemes have to be known to Qt WebEngine before QApplication is constructed.
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestFaultsLoad test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults_load.moc"
