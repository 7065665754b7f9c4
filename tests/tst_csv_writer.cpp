/*
 * Checks CSV writing from two sides: exact output bytes for small hand-written inputs, and tables
 * that must hold the same cells after being written and loaded again. In-memory tests go from
 * load_bytes through written, while export tests go through a real path in a temporary directory.
 * Qt Test runs a slot ending in _data first, and its rows feed the slot of the same base name one
 * at a time.
 */
#include "skevlin/csv_loader.h"
#include "skevlin/csv_writer.h"

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

using namespace skevlin;

namespace {

// The explicit size keeps a NUL byte in the input from ending the view early.
LoadResult load_bytes(const QByteArray& bytes)
{
    return load_csv_bytes(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

// Dereferences r.table without a check, so callers confirm r.ok() first.
QByteArray written(const LoadResult& r)
{
    std::string out;
    write_table_csv(*r.table, r.column_map, out);
    return QByteArray(out.data(), qsizetype(out.size()));
}

// The marker text makes a file that can't be opened differ visibly from an empty one in a
// comparison.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Every cell of two tables, with kinds, compared as text.
void compare_tables(const LoadResult& a, const LoadResult& b)
{
    // A failed check returns from this helper only; the test is marked as failed, but its
    // remaining statements still run.
    QVERIFY2(a.ok(), qPrintable(a.error));
    QVERIFY2(b.ok(), qPrintable(b.error));
    QCOMPARE(b.column_map, a.column_map);
    // Must come before the loop, which indexes rows of b up to the row count of a.
    QCOMPARE(b.table->row_count(), a.table->row_count());
    for (Key k : a.table->column_keys()) {
        QCOMPARE(int(b.table->column_kind(k)), int(a.table->column_kind(k)));
        for (std::size_t i = 0; i < a.table->row_count(); ++i)
            QCOMPARE(b.table->row(i).value(k), a.table->row(i).value(k));
    }
}

}  // namespace

class TestCsvWriter : public QObject {
    Q_OBJECT

private slots:
    void write_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QByteArray>("expected");
        // Values move with their columns: hi,net,2,1 becomes 1,2,net once Notes is dropped.
        QTest::newRow("file's own header names, table order, unknown columns left out")
            << QByteArray("Notes,SSID,CurrentLongitude,CurrentLatitude\nhi,net,2,1\n")
            << QByteArray("CurrentLatitude,CurrentLongitude,SSID\n1,2,net\n");
        QTest::newRow("header blanks kept")
            << QByteArray("lat,lon, SSID \n1,2,x\n") << QByteArray("lat,lon, SSID \n1,2,x\n");
        // A gap makes a whole-number column floating, so channel 6 is written as 6.0, while lon
        // has no gap and stays 2. NULL in ssid counts as missing and comes out empty.
        QTest::newRow("floating and integer forms, missing as empty")
            << QByteArray("lat,lon,channel,signal,ssid\n1.5,2,6,,\n1.5,2,,-67,NULL\n")
            << QByteArray("lat,lon,ssid,channel,signal\n1.5,2,,6.0,\n1.5,2,,,-67.0\n");
        QTest::newRow("text untrimmed")
            << QByteArray("lat,lon,ssid\n1,2,  padded  \n") << QByteArray("lat,lon,ssid\n1,2,  padded  \n");
        // The last input row has a bare quote inside an unquoted field; ab"c comes back quoted
        // with the quote doubled.
        QTest::newRow("quoting of comma, quote, CR and LF")
            << QByteArray("lat,lon,ssid\n1,2,\"a,b\"\n1,2,\"say \"\"hi\"\"\"\n1,2,\"x\ny\"\n1,2,\"x\ry\"\n1,2,ab\"c\n")
            << QByteArray("lat,lon,ssid\n1,2,\"a,b\"\n1,2,\"say \"\"hi\"\"\"\n1,2,\"x\ny\"\n1,2,\"x\ry\"\n1,2,\"ab\"\"c\"\n");
        QTest::newRow("quoted header")
            << QByteArray("lat,lon,\"SSID\n\"\n1,2,x\n") << QByteArray("lat,lon,\"SSID\n\"\n1,2,x\n");
        QTest::newRow("scientific and infinite values")
            << QByteArray("lat,lon,signal\n0.00001,2,inf\n") << QByteArray("lat,lon,signal\n1e-05,2,inf\n");
        // The bytes EF and 80 do not form valid UTF-8 here; in Windows-1252 they are ï and €.
        QTest::newRow("text read as Windows-1252 is written in UTF-8")
            << QByteArray("lat,lon,ssid\n1,2,Tubalca\xEFn \x80\n") << QByteArray("lat,lon,ssid\n1,2,Tubalcaïn €\n");
        QTest::newRow("UTF-8 text, no byte-order mark")
            << QByteArray("\xEF\xBB\xBFlat,lon,ssid\n1,2,Zürich_Gäste\n") << QByteArray("lat,lon,ssid\n1,2,Zürich_Gäste\n");
    }

    void write()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QByteArray, expected);
        const LoadResult r = load_bytes(csv);
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(written(r), expected);
    }

    void header_falls_back_to_key()
    {
        const LoadResult r = load_bytes("Latitude,Longitude,Name\n1,2,x\n");
        QVERIFY(r.ok());
        // Only lat has a header name here, so lon and ssid are written under their key names.
        ColumnMap partial;
        partial.insert(Key::lat, QStringLiteral("Latitude"));
        std::string out;
        write_table_csv(*r.table, partial, out);
        QCOMPARE(QByteArray::fromStdString(out), QByteArray("Latitude,lon,ssid\n1,2,x\n"));
    }

    // The gap in the second row makes channel floating for the full table. The subset keeps only
    // the first row, yet still writes 6.0, because the kind is not worked out again from the
    // remaining cells.
    void subset_written_with_kinds_of_the_table()
    {
        const LoadResult r = load_bytes("lat,lon,channel\n1,2,6\n3,4,\n");
        QVERIFY(r.ok());
        std::string out;
        write_table_csv(r.table->subset({0}), r.column_map, out);
        QCOMPARE(QByteArray::fromStdString(out), QByteArray("lat,lon,channel\n1,2,6.0\n"));
    }

    void export_file_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QStringLiteral("out.csv");
        QTest::newRow("gzip") << QStringLiteral("out.csv.gz");
    }

    void export_file()
    {
        QFETCH(QString, name);
        const LoadResult r = load_bytes("lat,lon,ssid\n1.5,2,\"a,b\"\n3,4,\n");
        QVERIFY(r.ok());
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older, longer file that must be replaced entirely\n");
        // QFile buffers writes, so closing here ensures the old text reaches the disk before the
        // export replaces it.
        old.close();
        QString error;
        QVERIFY2(export_table_csv(*r.table, r.column_map, path, &error), qPrintable(error));
        const LoadResult back = load_wigle_csv(path);
        compare_tables(r, back);
        // The plain file must match the in-memory output byte for byte. For gzip only the two
        // leading signature bytes are compared, as the reload above has already checked the
        // content.
        if (!name.endsWith(QLatin1String(".gz")))
            QCOMPARE(read_all(path), written(r));
        else
            QCOMPARE(read_all(path).left(2), QByteArray("\x1f\x8b"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {name});   // no stray files
    }

    void export_failure_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::newRow("folder that does not exist") << QStringLiteral("missing/out.csv");
        QTest::newRow("name of a folder") << QStringLiteral("folder");
    }

    void export_failure()
    {
        QFETCH(QString, relative);
        const LoadResult r = load_bytes("lat,lon\n1,2\n");
        QVERIFY(r.ok());
        QTemporaryDir dir;
        // Both rows get this folder, but the QDir::Files filter leaves it out of the final
        // listing, so that list is empty unless a failed export left a file behind.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        QString error;
        QVERIFY(!export_table_csv(*r.table, r.column_map, dir.filePath(relative), &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {});
    }

    void round_trip_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::newRow("awkward text") << QByteArray("lat,lon,ssid,vendor\n1,2,\"a\r\nb\",\" x \"\n3,4,\"\"\"\",#NA x\n");
        // 9223372036854775807 is the largest signed 64-bit integer, and a double can't hold it
        // exactly.
        QTest::newRow("numbers of every form")
            << QByteArray("lat,lon,channel,signal\n-0.0,1e-300,inf,9223372036854775807\n90,180,-inf,-1\n");
        QTest::newRow("the file's own header texts")
            << QByteArray("CurrentLatitude,CurrentLongitude, SSID ,MAC\n1,2,x,aa\n");
    }

    void round_trip()
    {
        QFETCH(QByteArray, csv);
        const LoadResult first = load_bytes(csv);
        QVERIFY2(first.ok(), qPrintable(first.error));
        // Compares tables rather than bytes, since a number may change its spelling: 0.00001 is
        // written as 1e-05.
        compare_tables(first, load_bytes(written(first)));
    }

    void round_trip_generated_survey()
    {
        if (!QFile::exists(QStringLiteral(SKEVLIN_GEN_WIGLE)))
            QSKIP("survey generator not available");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.csv"));
        QProcess gen;
        gen.start(QStringLiteral("python3"), {QStringLiteral(SKEVLIN_GEN_WIGLE), "5000", path});
        // False if the process fails to start or runs past 60 seconds; the exit code means
        // something only after it has finished.
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);
        const LoadResult first = load_wigle_csv(path);
        compare_tables(first, load_bytes(written(first)));
    }
};

// Provides a QCoreApplication without a GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestCsvWriter)
#include "tst_csv_writer.moc"
