// The window's export of a large table: on a worker behind a progress dialog, which can cancel
// it without leaving a file.
#include "skevlin/csv_loader.h"
#include "skevlin/export_progress.h"

#include <QApplication>
#include <QDir>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace skevlin;

namespace {

// The loop includes its upper bound, which makes one row more than BACKGROUND_EXPORT_ROWS, and the
// row number keeps each MAC distinct.
LoadResult large_survey()
{
    std::string csv = "MAC,SSID,CurrentLatitude,CurrentLongitude,Type\n";
    for (std::size_t i = 0; i <= BACKGROUND_EXPORT_ROWS; ++i)
        csv += "aa:" + std::to_string(i) + ",net,51.5,-0.12,WIFI\n";
    return load_csv_bytes(csv);
}

}  // namespace

class TestExportProgress : public QObject {
    Q_OBJECT

    LoadResult survey;

private slots:
    // QtTest runs this before the other slots and skips them if it fails, so they use the shared
    // survey unchecked.
    void initTestCase()
    {
        survey = large_survey();
        QVERIFY2(survey.ok(), qPrintable(survey.error));
        QCOMPARE(survey.table->row_count(), BACKGROUND_EXPORT_ROWS + 1);
    }

    void writes_with_a_progress_dialog()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("big.geojson");
        bool dialog_seen = false;
        QTimer timer;
        // A zero interval fires whenever the event loop has nothing else to do. The export call
        // does not return until it is over, so the dialog can only be observed from events handled
        // during it.
        timer.setInterval(0);
        connect(&timer, &QTimer::timeout, [&] {
            dialog_seen = dialog_seen || qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
        });
        timer.start();
        QString error;
        QVERIFY2(export_table_with_progress(nullptr, Selection::all_of(survey.table), survey.column_map, path, &error), qPrintable(error));
        QVERIFY(dialog_seen);
        // Hidden entries are listed too, so a leftover temporary file would fail the comparison.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"big.geojson"});
        QCOMPARE(QFile(path).size() > 0, true);
    }

    void cancel_leaves_no_file()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("big.gpkg");
        QTimer timer;
        timer.setInterval(0);
        // Clicks the dialog's push button, its cancel button, as soon as the dialog is the active
        // modal widget.
        connect(&timer, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()))
                if (auto* button = dialog->findChild<QPushButton*>())
                    button->click();
        });
        timer.start();
        QString error;
        QVERIFY(!export_table_with_progress(nullptr, Selection::all_of(survey.table), survey.column_map, path, &error));
        QCOMPARE(error, QStringLiteral("Export cancelled."));
        // The folder must be entirely empty, with neither a partial export nor a side file left.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
};

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestExportProgress)
#include "tst_export_progress.moc"
