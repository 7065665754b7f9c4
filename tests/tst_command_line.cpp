// The real program run from a shell: conversions without a window or a display, their refusals
// and failures, help and version, and files opened at start.
#include "skevlin/command_line.h"
#include "skevlin/csv_loader.h"
#include "skevlin/csv_writer.h"
#include "skevlin/device_filter.h"
#include "wigle_backup_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_api.h>
#include <sqlite3.h>

#include <cmath>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using namespace skevlin;

namespace {

// The window tests' survey; the expected lines are what the window's export writes for them.
const QByteArray FIXTURE =
    "WigleWifi-1.4,appRelease=2.53,model=Pixel,release=11,device=x,display=x,board=x,brand=google\n"
    "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,AltitudeMeters,Type,Vendor,Notes\n"
    "aa:aa:aa:aa:aa:01,HomeNet,[WPA2],2025-01-01 10:00:00,6,-67,51.5,-0.12,10,WIFI,Acme,x\n"
    "aa:aa:aa:aa:aa:02,\"Smith, Jones\",[ESS],2025-01-01 10:00:01,11,-70,51.501,-0.121,10,WIFI,Other Corp,x\n"
    "aa:aa:aa:aa:aa:03,Buds,Misc [LE],2025-01-01 10:00:02,,-80,51.502,-0.122,10,BLE,,x\n"
    "310260_1,T-Mobile,LTE,2025-01-01 10:00:03,,-90,51.503,-0.123,10,LTE,,x\n"
    "aa:aa:aa:aa:aa:05,Speaker,Misc,2025-01-01 10:00:04,,-60,51.504,-0.124,10, bt ,,x\n"
    "aa:aa:aa:aa:aa:06,Mystery,,2025-01-01 10:00:05,1,-50,51.505,-0.125,10,OTHER,,x\n"
    "aa:aa:aa:aa:aa:07,NoType,,2025-01-01 10:00:06,1,,51.506,-0.126,10,,,x\n";

// The columns of an export come in a fixed order, coordinates first, under the names the input
// file used. AltitudeMeters and Notes are in FIXTURE but not here, as the export leaves them out.
const QByteArray HEADER = "CurrentLatitude,CurrentLongitude,MAC,SSID,Channel,AuthMode,RSSI,FirstSeen,Type,Vendor\n";
// The index is the row number in FIXTURE, 0 to 6, and the data tables below name rows by it.
// Channel and signal come out as decimals (6 becomes 6.0), absent values stay empty, and the
// blanks around bt are kept. The MAC is field 2, before the quoted SSID with its comma, so a plain
// split on commas still finds it.
const QByteArray LINES[] = {
    "51.5,-0.12,aa:aa:aa:aa:aa:01,HomeNet,6.0,[WPA2],-67.0,2025-01-01 10:00:00,WIFI,Acme\n",
    "51.501,-0.121,aa:aa:aa:aa:aa:02,\"Smith, Jones\",11.0,[ESS],-70.0,2025-01-01 10:00:01,WIFI,Other Corp\n",
    "51.502,-0.122,aa:aa:aa:aa:aa:03,Buds,,Misc [LE],-80.0,2025-01-01 10:00:02,BLE,\n",
    "51.503,-0.123,310260_1,T-Mobile,,LTE,-90.0,2025-01-01 10:00:03,LTE,\n",
    "51.504,-0.124,aa:aa:aa:aa:aa:05,Speaker,,Misc,-60.0,2025-01-01 10:00:04, bt ,\n",
    "51.505,-0.125,aa:aa:aa:aa:aa:06,Mystery,1.0,,-50.0,2025-01-01 10:00:05,OTHER,\n",
    "51.506,-0.126,aa:aa:aa:aa:aa:07,NoType,1.0,,,2025-01-01 10:00:06,,\n",
};

// Gives the full text of an export that holds these rows, in the order listed. The numbers index
// LINES directly, so they must lie between 0 and 6.
QByteArray export_of(const QList<int>& rows)
{
    QByteArray text = HEADER;
    for (int r : rows)
        text += LINES[r];
    return text;
}

QByteArray gzip(const QByteArray& bytes)
{
    // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer in place of its
    // own wrapper.
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the parameters set by deflateInit2, so it is asked for after that call.
    // With this much room a single deflate call with Z_FINISH completes the stream, and no loop is
    // needed.
    QByteArray out(int(deflateBound(&z, uLong(bytes.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // The buffer was sized for the worst case; what lies past total_out is padding and must not be
    // sent as input.
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

// Unpacks one gzip stream. Plain text, a damaged stream or one cut short ends the loop with a code
// other than Z_STREAM_END and gives the text "not gzip", so a test that expected compressed output
// fails on the comparison instead of passing on raw CSV.
QByteArray gunzip(const QByteArray& bytes)
{
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    QByteArray out;
    char buf[4096];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        // What inflate produced in this pass is the buffer size less the room left: with 96 bytes
        // left of 4096, 4000 are appended. This runs on the last pass too, where the stream ends
        // with a partly filled buffer.
        out.append(buf, qsizetype(sizeof buf - z.avail_out));
    }
    inflateEnd(&z);
    return r == Z_STREAM_END ? out : QByteArray("not gzip");
}

// A file that cannot be opened reads as empty, so a missing output shows up as a mismatch against
// the expected bytes.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A failed QVERIFY returns from this helper alone. The failure is recorded, but the calling
    // function goes on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Whether the process has a file open in `dir` (a temporary file may have no name there yet,
// so a directory listing would not show it).
bool holds_file_in(qint64 pid, const QString& dir)
{
    // Looks through the first 64 descriptors by their links under /proc, which is specific to
    // Linux. A descriptor that is not open makes readlink fail and is passed over.
    for (int fd = 0; fd < 64; ++fd) {
        char target[4096];
        const QByteArray link = QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd).toLocal8Bit();
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        // readlink adds no terminating zero, so the length has to come from n. The slash after the
        // folder name keeps a sibling folder with a longer name from matching.
        if (n > 0 && QString::fromLocal8Bit(target, n).startsWith(dir + QLatin1Char('/')))
            return true;
    }
    return false;
}

// The MAC of every feature of every layer, as GDAL's own readers see the file.
QStringList macs_in(const QString& path)
{
    // The static initialiser registers GDAL's drivers on the first call and not again; the comma
    // expression is there to give the variable a value.
    static const bool registered = (GDALAllRegister(), true);
    Q_UNUSED(registered);
    QStringList macs;
    GDALDatasetH ds = GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                 nullptr, nullptr, nullptr);
    // An unreadable file gives a one-element list with this text, which equals no expected list
    // and says in the failure what went wrong.
    if (!ds)
        return {"not readable"};
    for (int l = 0; l < GDALDatasetGetLayerCount(ds); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, l);
        int field = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "MAC");
        if (field < 0)   // GPX extensions come back under their namespace
            field = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "ogr_MAC");
        if (field < 0)   // a GPX's track
            continue;
        // Each feature returned belongs to the caller, who must destroy it. A null return marks
        // the end of the layer.
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            macs << QString::fromUtf8(OGR_F_GetFieldAsString(f, field));
            OGR_F_Destroy(f);
        }
    }
    GDALClose(ds);
    // Formats may group features into layers by device type, so their order need not be that of
    // the survey. Callers sort their expected list as well, which makes this a comparison of
    // contents, repeats included.
    macs.sort();
    return macs;
}

// The KML document inside a KMZ, read through GDAL's zip reader.
QByteArray kmz_document(const QString& path)
{
    // GDAL reads inside an archive when the path has the /vsizip/ prefix, and the entry name
    // doc.kml follows the archive's own path. If either is missing the handle is null, the loop
    // does not start, and the result is empty.
    VSILFILE* fp = VSIFOpenL(("/vsizip/" + QFile::encodeName(path) + "/doc.kml").constData(), "rb");
    QByteArray text;
    char block[4096];
    for (std::size_t n; fp && (n = VSIFReadL(block, 1, sizeof block, fp)) > 0;)
        text.append(block, qsizetype(n));
    if (fp)
        VSIFCloseL(fp);
    return text;
}

// The outcome of one program run. A code of -1 stays when the program did not start, did not
// finish in time or crashed, and then both texts are empty too. The tests expect 0 for success, 1
// for a failed conversion and 2 for a refused command line.
struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

}  // namespace

// Runs the built program as a child process against files in temporary folders. Most tests go
// through run, which starts the program, feeds standard input and collects exit code and output;
// tests that must act while the program is alive call start themselves. The input files are made
// once in initTestCase and shared, so a test must leave them unchanged, and cleanup removes the
// outputs after each data row.
class TestCommandLine : public QObject {
    Q_OBJECT

    QTemporaryDir work;   // the working folder: survey.csv, outputs
    // Serves as the child's HOME, so the program cannot read or alter the configuration of whoever
    // runs the tests, and no_trace_left knows where to look.
    QTemporaryDir home;
    QTemporaryDir tmp;    // the program's TMPDIR

    // No display of any kind, unless `platform` names one.
    void start(QProcess& app, const QStringList& args, const QString& platform = {})
    {
        // The child inherits the caller's environment less the display variables, so a conversion
        // that tried to open a window would fail here even on a desktop. The XDG folders are
        // removed as well: without them configuration falls back to .config under HOME, which is
        // the place no_trace_left inspects.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY",
                                 "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.remove(name);
        if (!platform.isEmpty()) {
            env.insert("QT_QPA_PLATFORM", platform);
            // Leaks are not checked once the web engine runs, as in the window tests.
            if (env.contains("ASAN_OPTIONS"))
                env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        }
        env.insert("HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
        env.insert("TMPDIR", tmp.path());
        app.setProcessEnvironment(env);
        // Relative names in the arguments resolve in the working folder, and the program's
        // messages can be compared with the short names as given.
        app.setWorkingDirectory(work.path());
        app.start(SKEVLIN_APP_PATH, args);
    }

    // Starts the program, hands it the input and waits up to a minute for it to end. On an early
    // return the QProcess destructor kills a child that is still running, so a hung run does not
    // outlive its test.
    Run run(const QStringList& args, const QByteArray& input = {})
    {
        QProcess app;
        start(app, args);
        Run result;
        if (!app.waitForStarted())
            return result;
        app.write(input);
        // Closing the channel is what gives the program end of file on standard input. Without it
        // a run that reads "-" would wait until the timeout. It is closed for empty input too,
        // which is how the empty standard input case works.
        app.closeWriteChannel();
        if (!app.waitForFinished(60000) || app.exitStatus() != QProcess::NormalExit)
            return result;
        result.code = app.exitCode();
        result.out = app.readAllStandardOutput();
        result.err = app.readAllStandardError();
        return result;
    }

    QString out_path(const QString& name) const { return work.filePath(name); }

    // Called at the end of tests that convert: the program must have made no configuration folder
    // and must have left its TMPDIR empty. Anything an earlier test left in either place would
    // fail here as well, so tests that do write there have to tidy up.
    void no_trace_left()
    {
        QVERIFY2(!QFileInfo::exists(home.path() + "/.config/Skevlin"),
                 "a conversion touched the configuration folder");
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

private slots:
    void initTestCase()
    {
        // The folder named by XDG_RUNTIME_DIR has to exist and be open to its owner alone. Qt can
        // warn on standard error about other permissions, and many tests require that stream to be
        // empty.
        QDir().mkpath(home.path() + "/run");
        ::chmod(QFile::encodeName(home.path() + "/run").constData(), 0700);
        write_file(work.filePath("survey.csv"), FIXTURE);
        // The same bytes under a second name, so that adding it to survey.csv yields nothing but
        // repeated sightings.
        write_file(work.filePath("other.csv"), FIXTURE);
        // The first row is HomeNet at -47 against -67 in the survey, with its MAC in capitals and
        // hyphens. The second repeats a sighting of the survey, and counts as a repeat although
        // this file has no Vendor column. The third is a new device. Lines exported from here end
        // in an empty vendor field.
        write_file(work.filePath("drive2.csv"),
                   "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
                   "AA-AA-AA-AA-AA-01,HomeNet,[WPA2],2025-01-02 09:00:00,6,-47,51.51,-0.13,wifi\n"
                   "aa:aa:aa:aa:aa:02,\"Smith, Jones\",[ESS],2025-01-01 10:00:01,11,-70,51.501,-0.121,WIFI\n"
                   "bb:bb:bb:bb:bb:01,Fresh,[ESS],2025-01-02 09:00:01,1,-80,51.6,-0.2,WIFI\n");
        write_file(work.filePath("notes.csv"), "name,comment\nx,y\n");
        // Targets for exports that must fail because a folder has the output's name. Neither
        // matches out*, so they last through cleanup for the later rows.
        QDir(work.path()).mkdir("folder");
        QDir(work.path()).mkdir("folder.kmz");
    }

    // Qt Test calls this after each data row. Several tests check that out.csv does not exist, so
    // an output left by the row before would make them fail.
    void cleanup()
    {
        for (const QString& name : QDir(work.path()).entryList({"out*"}, QDir::Files))
            QFile::remove(work.filePath(name));
    }

    // Each row gives the arguments, the bytes for standard input and the numbers of the FIXTURE
    // rows that should be exported, in file order.
    void exports_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");   // standard input
        QTest::addColumn<QList<int>>("rows");
        const QList<int> all{0, 1, 2, 3, 4, 5, 6};
        QTest::newRow("whole file") << QStringList{"--export", "out.csv", "survey.csv"} << QByteArray() << all;
        // Row 2 is the BLE one. Row 5 has the type OTHER, which no choice of types removes, while
        // row 6 without a type is dropped.
        QTest::newRow("one type, any letter case")
            << QStringList{"--export", "out.csv", "--type", "ble", "survey.csv"} << QByteArray() << QList<int>{2, 5};
        QTest::newRow("types listed and repeated: BLE and untyped rows go, OTHER stays")
            << QStringList{"--type", "wifi, LTE", "--type", "Bt", "--export", "out.csv", "survey.csv"} << QByteArray()
            << QList<int>{0, 1, 3, 4, 5};
        QTest::newRow("search, as the window's filter")
            << QStringList{"--export", "out.csv", "--search", "SPEAKER", "survey.csv"} << QByteArray() << QList<int>{4};
        // The numbers are south, west, north, east. Row 0 at 51.5, -0.12 lies on the south-east
        // corner and row 1 at 51.501, -0.121 on the north-west one, so the two check the four
        // edges between them.
        QTest::newRow("bbox, edges included, as the window's view")
            << QStringList{"--export", "out.csv", "--bbox", "51.5,-0.121,51.501,-0.12", "survey.csv"} << QByteArray()
            << QList<int>{0, 1};
        QTest::newRow("options in their = form")
            << QStringList{"--export=out.csv", "--bbox=51.5,-0.121,51.501,-0.12", "--search=jones", "survey.csv"}
            << QByteArray() << QList<int>{1};
        QTest::newRow("every filter at once")
            << QStringList{"--export", "out.csv", "--type", "WIFI", "--search", "a", "--bbox", "-90,-180,90,180", "survey.csv"}
            << QByteArray() << QList<int>{0, 1, 5};
        // Row 0 is dropped for its WPA2. Row 1 is Wi-Fi with [ESS] alone and counts as open; the
        // others are not marked WIFI, and the security filter leaves them in.
        QTest::newRow("open networks stay, other types too")
            << QStringList{"--export", "out.csv", "--security", "OPEN", "survey.csv"} << QByteArray()
            << QList<int>{1, 2, 3, 4, 5, 6};
        QTest::newRow("security with the type: OTHER stays as with the type alone")
            << QStringList{"--export", "out.csv", "--security", "wpa3,open", "--type", "wifi", "survey.csv"} << QByteArray()
            << QList<int>{1, 5};
        // The limit itself passes: row 1 has exactly -70. Rows 2 and 3 are weaker, at -80 and -90,
        // and row 6 has no signal to compare.
        QTest::newRow("signal minimum: rows without a signal go")
            << QStringList{"--export", "out.csv", "--rssi", "-70", "survey.csv"} << QByteArray() << QList<int>{0, 1, 4, 5};
        QTest::newRow("signal range") << QStringList{"--export", "out.csv", "--rssi=-85,-65", "survey.csv"} << QByteArray()
                                      << QList<int>{0, 1, 2};
        // Rows 0 and 1 go, being Wi-Fi on channels 6 and 11. Rows 5 and 6 have channel 1 and stay,
        // since their type is not WIFI; rows 2, 3 and 4 have no channel.
        QTest::newRow("band by channel") << QStringList{"--export", "out.csv", "--band", "5GHz", "survey.csv"} << QByteArray()
                                         << QList<int>{2, 3, 4, 5, 6};
        // Row 3 was seen at exactly this second and stays, so the start of the range is included.
        // The next case shows the same for its end with row 1.
        QTest::newRow("since a time") << QStringList{"--export", "out.csv", "--since", "2025-01-01 10:00:03", "survey.csv"}
                                      << QByteArray() << QList<int>{3, 4, 5, 6};
        QTest::newRow("until an unpadded time")
            << QStringList{"--export", "out.csv", "--until", "2025-1-1T10:0:01", "survey.csv"} << QByteArray() << QList<int>{0, 1};
        // Security drops row 1 as open. The signal range drops row 5 at -50 and row 6 without a
        // signal, while rows 3 and 4 sit on its two ends at -90 and -60. Row 4 also falls on the
        // last second allowed, leaving 0, 2, 3 and 4.
        QTest::newRow("every new filter at once")
            << QStringList{"--export", "out.csv", "--security", "wpa2", "--rssi", "-90,-60", "--band", "2.4,5", "--since",
                           "2025-01-01", "--until", "2025-01-01 10:00:04", "survey.csv"}
            << QByteArray() << QList<int>{0, 2, 3, 4};
        QTest::newRow("gzip output") << QStringList{"--export", "out.csv.gz", "survey.csv"} << QByteArray() << all;
        QTest::newRow("standard input") << QStringList{"--export", "out.csv", "-"} << FIXTURE << all;
        // A stream has no file name to tell its format by, so the compression must be recognised
        // from the bytes.
        QTest::newRow("compressed standard input")
            << QStringList{"--export", "out.csv", "--type", "lte", "-"} << gzip(FIXTURE) << QList<int>{3, 5};
        QTest::newRow("Qt's standard options beside")
            << QStringList{"-platform", "offscreen", "--export", "out.csv", "-style", "fusion", "survey.csv"}
            << QByteArray() << all;
    }

    // Checks the output twice: against the lines written out above, and against what the library
    // gives in this process for the same arguments. The first catches a change of format, the
    // second a program that filters differently from the functions it shares with the window.
    void exports()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QList<int>, rows);
        const QString name = args.contains("out.csv.gz") ? "out.csv.gz" : "out.csv";
        const Run r = run(args, input);
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(r.out, QStringLiteral("Exported %1 rows to %2\n").arg(rows.size()).arg(name).toUtf8());
        QByteArray written = read_file(out_path(name));
        if (name.endsWith(".gz"))
            written = gunzip(written);
        QCOMPARE(written, export_of(rows));

        // The same bytes as the export writer gives for the same selection.
        const CommandLine line = parse_command_line(without_qt_gui_options(QStringList{"skevlin"} + args));
        QCOMPARE(line.action, CommandLine::Action::export_file);
        // The comparison loads FIXTURE itself, whatever form the program was given, so the file,
        // standard input and compressed cases are held to the same result.
        const LoadResult loaded = load_csv_bytes(std::string_view(FIXTURE.constData(), std::size_t(FIXTURE.size())));
        QVERIFY(loaded.ok());
        std::string expected;
        write_table_csv(loaded.table->subset(filter_rows(*loaded.table, line.filter)), loaded.column_map, expected);
        QCOMPARE(written, QByteArray::fromStdString(expected));
        no_trace_left();
    }

    // Several files merged, and one row per device of them.
    void merged_exports_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QString>("message");
        const QStringList out{"--export", "out.csv"};
        // The second drive: HomeNet again, stronger (its MAC in another form, its type in
        // another case), a sighting the first file has, and a new device.
        const QByteArray home = "51.51,-0.13,AA-AA-AA-AA-AA-01,HomeNet,6.0,[WPA2],-47.0,2025-01-02 09:00:00,wifi,\n";
        const QByteArray fresh = "51.6,-0.2,bb:bb:bb:bb:bb:01,Fresh,1.0,[ESS],-80.0,2025-01-02 09:00:01,WIFI,\n";
        // The header is cut off so that these lines can be placed after others in the expected
        // text.
        const QByteArray fixture_lines = export_of({0, 1, 2, 3, 4, 5, 6}).mid(HEADER.size());
        // Seven rows and three more, less the one both files have, make nine. Rows of the second
        // file follow those of the first.
        QTest::newRow("sightings of two drives")
            << out + QStringList{"survey.csv", "drive2.csv"} << HEADER + fixture_lines + home + fresh
            << "Exported 9 rows to out.csv (repeated sightings skipped: 1)";
        QTest::newRow("a copy of the same survey adds nothing")
            << out + QStringList{"survey.csv", "other.csv"} << HEADER + fixture_lines
            << "Exported 7 rows to out.csv (repeated sightings skipped: 7)";
        // The two spellings name one file. It is recognised before reading, so the message speaks
        // of the file and not of seven repeated sightings.
        QTest::newRow("the same file twice")
            << out + QStringList{"survey.csv", "./survey.csv"} << HEADER + fixture_lines
            << "Exported 7 rows to out.csv (a file given twice was read once)";
        // Nine distinct sightings make eight devices, as HomeNet has two. Its stronger sighting
        // comes from the second file but takes the place of its first one, so the expected text
        // puts home in front and cuts the fixture's own HomeNet line.
        QTest::newRow("devices at their strongest sighting")
            << out + QStringList{"--devices", "survey.csv", "drive2.csv"}
            << HEADER + home + fixture_lines.mid(LINES[0].size()) + fresh
            << "Exported 8 devices to out.csv (repeated sightings skipped: 1)";
        QTest::newRow("devices of one file")
            << QStringList{"--devices", "--estimate", "strongest"} + out + QStringList{"survey.csv"}
            << HEADER + fixture_lines << "Exported 7 devices to out.csv";
        QTest::newRow("devices filtered by their representative sighting")
            << out + QStringList{"--devices", "--search", "homenet", "survey.csv", "drive2.csv"} << HEADER + home
            << "Exported 1 devices to out.csv (repeated sightings skipped: 1)";
        // The box holds 51.51, -0.13 but not HomeNet's weaker position at 51.5, -0.12, so the
        // device is tested by its estimated position.
        QTest::newRow("devices in a box around their estimate")
            << out + QStringList{"--devices", "--bbox", "51.508,-0.135,51.515,-0.128", "survey.csv", "drive2.csv"}
            << HEADER + home << "Exported 1 devices to out.csv (repeated sightings skipped: 1)";
    }

    void merged_exports()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, expected);
        QFETCH(QString, message);
        const Run r = run(args);
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(r.out, message.toUtf8() + "\n");
        QCOMPARE(read_file(out_path("out.csv")), expected);
        no_trace_left();
    }

    // Weighted by power: HomeNet's -47 dBm sighting weighs a hundred times its -67 dBm one.
    void devices_at_weighted_centre()
    {
        const Run r = run({"--export", "out.csv", "--devices", "--estimate", "weighted", "survey.csv", "drive2.csv"});
        QVERIFY2(r.code == 0, r.err.constData());
        const QList<QByteArray> lines = read_file(out_path("out.csv")).split('\n');
        // Splitting after the final line break gives an empty last element, hence 1 + 8 + 1.
        QCOMPARE(lines.size(), 10);   // header, 8 devices, end
        const QList<QByteArray> home = lines.at(1).split(',');
        // A difference of 20 dB is a power ratio of 10^(20/10) = 100, so the weights are 1 and
        // 0.01. The latitude is (51.51 + 0.515) / 1.01, about 51.509901, close to the stronger
        // sighting.
        QVERIFY2(std::fabs(home.at(0).toDouble() - (51.51 + 0.01 * 51.5) / 1.01) < 1e-9, lines.at(1).constData());
        QVERIFY2(std::fabs(home.at(1).toDouble() - (-0.13 + 0.01 * -0.12) / 1.01) < 1e-9, lines.at(1).constData());
        // The weighting moves just the two coordinates; the remaining fields are those of the
        // strongest sighting.
        QCOMPARE(home.mid(2).join(','), QByteArray("AA-AA-AA-AA-AA-01,HomeNet,6.0,[WPA2],-47.0,2025-01-02 09:00:00,wifi,"));
        // A device seen once stays where it was seen.
        QCOMPARE(lines.at(2) + '\n', LINES[1]);
        no_trace_left();
    }

    // Every format by the output name's extension, with the same rows as a CSV export.
    void exports_each_format_data()
    {
        // The output name must be the second argument in each row, because the test takes it from
        // there.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<int>>("rows");
        const QList<int> all{0, 1, 2, 3, 4, 5, 6};
        QTest::newRow("KML, one type") << QStringList{"--export", "out.kml", "--type", "ble", "survey.csv"} << QList<int>{2, 5};
        QTest::newRow("KMZ") << QStringList{"--export", "out.kmz", "survey.csv"} << all;
        QTest::newRow("GeoJSON, a search") << QStringList{"--export", "out.geojson", "--search", "jones", "survey.csv"}
                                           << QList<int>{1};
        QTest::newRow("GeoJSON by another letter case") << QStringList{"--export", "out.GeoJSON", "survey.csv"} << all;
        QTest::newRow("GPX, a box") << QStringList{"--export", "out.gpx", "--bbox", "51.5,-0.121,51.501,-0.12", "survey.csv"}
                                    << QList<int>{0, 1};
        QTest::newRow("GeoPackage from standard input") << QStringList{"--export", "out.gpkg", "-"} << all;
        QTest::newRow("KML, open networks since a time")
            << QStringList{"--export", "out.kml", "--type", "wifi", "--security", "open", "--since", "2025-01-01 10:00:01",
                           "survey.csv"}
            << QList<int>{1, 5};
    }

    void exports_each_format()
    {
        QFETCH(QStringList, args);
        QFETCH(QList<int>, rows);
        const QString name = args.at(1);
        const Run r = run(args, args.contains("-") ? FIXTURE : QByteArray());
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(r.out, QStringLiteral("Exported %1 rows to %2\n").arg(rows.size()).arg(name).toUtf8());
        QStringList expected;
        // Field 2 is the MAC. Comparing MACs is enough to identify the rows, as each FIXTURE row
        // has its own.
        for (int row : rows)
            expected << QString::fromUtf8(LINES[row].split(',').at(2));
        expected.sort();
        QCOMPARE(macs_in(out_path(name)), expected);
        // Work files of an export are named .skevlin-export-* and placed beside the output. The
        // leading dot makes them hidden, so without the Hidden flag the listing would be empty
        // even if some remained.
        QCOMPARE(QDir(work.path()).entryList({".skevlin-export-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
        no_trace_left();
    }

    // One row per device in every format: the merged drives' eight devices, HomeNet at its
    // stronger sighting of the second drive.
    void device_exports_each_format_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"out.kml", "out.kmz", "out.geojson", "out.gpx", "out.gpkg"})
            QTest::newRow(name) << QString(name);
    }

    void device_exports_each_format()
    {
        QFETCH(QString, name);
        const Run r = run({"--export", name, "--devices", "survey.csv", "drive2.csv"});
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(r.out, QStringLiteral("Exported 8 devices to %1 (repeated sightings skipped: 1)\n").arg(name).toUtf8());
        // The merged devices are HomeNet under the second drive's MAC form, the new device and
        // rows 1 to 6 of the fixture. Row 0 is skipped because its sighting lost to the stronger
        // one.
        QStringList expected{"AA-AA-AA-AA-AA-01", "bb:bb:bb:bb:bb:01"};
        for (int row = 1; row < 7; ++row)
            expected << QString::fromUtf8(LINES[row].split(',').at(2));
        expected.sort();
        QCOMPARE(macs_in(out_path(name)), expected);
        GDALDatasetH ds = GDALOpenEx(QFile::encodeName(out_path(name)).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                     nullptr, nullptr, nullptr);
        QVERIFY(ds);
        OGRLayerH layer = GDALDatasetGetLayer(ds, 0);   // the first folder of a KML holds Wi-Fi
        // GDAL gives a GPX extension field the ogr_ prefix, so the filter needs another field name
        // there. The filter leaves HomeNet as the first feature returned.
        OGR_L_SetAttributeFilter(layer, name.endsWith(".gpx") ? "ogr_MAC = 'AA-AA-AA-AA-AA-01'" : "MAC = 'AA-AA-AA-AA-AA-01'");
        OGRFeatureH f = OGR_L_GetNextFeature(layer);
        QVERIFY(f);
        // Y is the latitude and X the longitude. The values are those of the stronger sighting,
        // which shows that the position and not just the MAC came from the second drive.
        QCOMPARE(OGR_G_GetY(OGR_F_GetGeometryRef(f), 0), 51.51);
        QCOMPARE(OGR_G_GetX(OGR_F_GetGeometryRef(f), 0), -0.13);
        // The feature refers to its layer's definition, so it is released before the dataset is
        // closed.
        OGR_F_Destroy(f);
        GDALClose(ds);
        no_trace_left();
    }

    // The placemarks' styles follow the colouring asked for, as the map's would.
    void kml_colour_by_data()
    {
        QTest::addColumn<QStringList>("colouring");
        QTest::addColumn<QByteArray>("homenet_style");
        QTest::newRow("by type when not asked") << QStringList() << QByteArray("#WIFI");
        QTest::newRow("by type") << QStringList{"--colour-by", "type"} << QByteArray("#WIFI");
        QTest::newRow("by security") << QStringList{"--colour-by=Security"} << QByteArray("#security-wpa2");
    }

    // HomeNet is a WIFI row with [WPA2], so its placemark has a different style under each
    // colouring. The search leaves it as the single placemark, and finding the style anywhere in
    // the document therefore settles which one it has.
    void kml_colour_by()
    {
        QFETCH(QStringList, colouring);
        QFETCH(QByteArray, homenet_style);
        const Run r = run(QStringList{"--export", "out.kmz", "--search", "homenet"} + colouring + QStringList{"survey.csv"});
        QVERIFY2(r.code == 0, r.err.constData());
        const QByteArray kml = kmz_document(out_path("out.kmz"));
        QVERIFY2(kml.contains("<styleUrl>" + homenet_style + "</styleUrl>"), kml.constData());
        no_trace_left();
    }

    // A WiGLE backup's route, kept through a filter, is the GPX's track after the waypoints;
    // other formats leave it out.
    void backup_route_becomes_the_gpx_track()
    {
        const QString backup = work.filePath("backup.sqlite");
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(backup).constData(), &db), SQLITE_OK);
        // The string literals join into one script that sqlite3_exec runs in order: tables first,
        // then two networks with a location each, then a route of four points. The second route
        // point lies at 0, 0.
        const char* const sql =
            WIGLE_BACKUP_TABLES
            "INSERT INTO network VALUES ('aa:01', 'home', 2437, '[ESS]', 0, 0, 0, 'W'),"
            " ('bb:02', 'tag', 0, 'Misc [LE]', 0, 0, 0, 'E');"
            "INSERT INTO location (bssid, level, lat, lon, altitude, accuracy, time) VALUES"
            " ('aa:01', -60, 51.5, -0.12, 10, 5, 1735725600000), ('bb:02', -70, 51.6, -0.13, 10, 5, 1735725601000);"
            "INSERT INTO route (run_id, lat, lon, altitude, accuracy, time) VALUES"
            " (1, 51.5, -0.12, 10, 5, 1735725600000), (1, 0, 0, 10, 5, 1735725600500),"
            " (1, 51.55, -0.125, 10, 5, 1735725601000), (1, 51.6, -0.13, 10, 5, 1735725602000);";
        QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        // The database is closed before the program opens it, so the program finds complete data
        // and no lock held by this process.
        QCOMPARE(sqlite3_close(db), SQLITE_OK);

        for (const QString name : {"out.gpx", "out.geojson"}) {
            // The type filter removes bb:02 from the waypoints. The route is not tied to a device
            // and must come through whole.
            const Run r = run({"--export", name, "--type", "wifi", "backup.sqlite"});
            QVERIFY2(r.code == 0, r.err.constData());
            GDALDatasetH ds = GDALOpenEx(QFile::encodeName(out_path(name)).constData(),
                                         GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
            QVERIFY(ds);
            OGRLayerH tracks = GDALDatasetGetLayerByName(ds, "tracks");
            // GDALDatasetGetLayerByName gives null for a name it does not find, so one comparison
            // covers both formats: present in the GPX, absent in the GeoJSON.
            QCOMPARE(tracks != nullptr, name == "out.gpx");
            if (tracks) {
                OGRFeatureH f = OGR_L_GetNextFeature(tracks);
                QVERIFY(f);
                // A GPX track is a set of segments, and index 0 takes the first. The reference
                // belongs to the feature, so the points are read before the feature is destroyed.
                OGRGeometryH line = OGR_G_GetGeometryRef(OGR_F_GetGeometryRef(f), 0);
                // Four points went in and the one at 0, 0 is left out. The point at 51.6 then has
                // index 2.
                QCOMPARE(OGR_G_GetPointCount(line), 3);
                QCOMPARE(OGR_G_GetY(line, 2), 51.6);
                OGR_F_Destroy(f);
            }
            GDALClose(ds);
            QCOMPARE(macs_in(out_path(name)), QStringList{"aa:01"});
        }
        // cleanup removes names beginning with out and would leave this file behind.
        QFile::remove(backup);
        no_trace_left();
    }

    // Command lines that must be turned down before any work is done. The expected text is a part
    // of the message, with the offending value quoted where the message repeats it.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");   // part of the one line on standard error
        const QStringList out{"--export", "out.csv"};
        QTest::newRow("bbox with three numbers") << out + QStringList{"--bbox", "1,2,3", "survey.csv"} << "Bad --bbox \"1,2,3\"";
        QTest::newRow("bbox south above north") << out + QStringList{"--bbox", "52,0,51,1", "survey.csv"} << "Bad --bbox";
        QTest::newRow("bbox west above east") << out + QStringList{"--bbox", "51,1,52,0", "survey.csv"} << "Bad --bbox";
        QTest::newRow("bbox not numbers") << out + QStringList{"--bbox", "a,b,c,d", "survey.csv"} << "Bad --bbox";
        // Any ordering comparison with NaN is false, so a check for south above north would not
        // notice it; it has to be refused as a value.
        QTest::newRow("bbox not a number") << out + QStringList{"--bbox", "nan,0,1,1", "survey.csv"} << "Bad --bbox";
        QTest::newRow("unknown type") << out + QStringList{"--type", "wifi,gsm", "survey.csv"} << "Unknown device type \"gsm\"";
        // OTHER occurs in the Type column, but rows of that type pass whichever types are chosen,
        // so it cannot be chosen itself.
        QTest::newRow("OTHER is no type box") << out + QStringList{"--type", "other", "survey.csv"} << "Unknown device type \"other\"";
        QTest::newRow("estimate without devices") << out + QStringList{"--estimate", "weighted", "survey.csv"}
                                                  << "--estimate goes with --devices";
        QTest::newRow("unknown estimate") << out + QStringList{"--devices", "--estimate", "middle", "survey.csv"}
                                          << "Unknown --estimate \"middle\"";
        QTest::newRow("estimate without export") << QStringList{"--estimate", "weighted", "survey.csv"} << "go with --export";
        QTest::newRow("no file") << out << "needs the survey FILE";
        QTest::newRow("export without a name") << QStringList{"survey.csv", "--export"} << "Missing value after '--export'";
        QTest::newRow("export given twice") << out + QStringList{"--export", "b.csv", "survey.csv"} << "--export is given more than once";
        QTest::newRow("unknown option") << out + QStringList{"--bogus", "survey.csv"} << "Unknown option 'bogus'";
        QTest::newRow("filter without export") << QStringList{"--search", "x", "survey.csv"} << "go with --export";
        QTest::newRow("security without export") << QStringList{"--security", "open", "survey.csv"} << "go with --export";
        QTest::newRow("unknown security class") << out + QStringList{"--security", "open,wpa4", "survey.csv"}
                                                << "Unknown security class \"wpa4\" for --security";
        QTest::newRow("unknown band") << out + QStringList{"--band", "2.4,3", "survey.csv"} << "Unknown band \"3\" for --band";
        QTest::newRow("signal not a number") << out + QStringList{"--rssi", "strong", "survey.csv"} << "Bad --rssi \"strong\"";
        QTest::newRow("signal minimum above maximum") << out + QStringList{"--rssi", "-40,-90", "survey.csv"} << "Bad --rssi";
        QTest::newRow("signal with three numbers") << out + QStringList{"--rssi", "-90,-60,-40", "survey.csv"} << "Bad --rssi";
        QTest::newRow("signal given twice") << out + QStringList{"--rssi", "-90", "--rssi", "-80", "survey.csv"}
                                            << "--rssi is given more than once";
        QTest::newRow("time not readable") << out + QStringList{"--since", "yesterday", "survey.csv"} << "Bad --since \"yesterday\"";
        QTest::newRow("impossible date") << out + QStringList{"--until", "2025-02-30", "survey.csv"} << "Bad --until \"2025-02-30\"";
        QTest::newRow("unknown colouring") << out + QStringList{"--colour-by", "signal", "survey.csv"}
                                           << "Unknown --colour-by \"signal\": use type or security.";
        QTest::newRow("colouring without export") << QStringList{"--colour-by", "security", "survey.csv"} << "go with --export";
        QTest::newRow("colouring given twice") << out + QStringList{"--colour-by", "type", "--colour-by", "security", "survey.csv"}
                                               << "--colour-by is given more than once";
        // Each date is valid alone. The refusal comes from comparing the two options after both
        // are read.
        QTest::newRow("since after until") << out + QStringList{"--since", "2025-02-02", "--until", "2025-02-01", "survey.csv"}
                                           << "--since is after --until";
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Run r = run(args);
        // Exit code 2 tells a script that the arguments were wrong, apart from 1 for a conversion
        // that failed. The reason is one line on standard error that also points to --help, and
        // standard output stays empty so that nothing can be mistaken for a result.
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.startsWith("skevlin: ") && r.err.count('\n') == 1, r.err.constData());
        QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
        QVERIFY(r.err.contains("skevlin --help"));
        QCOMPARE(r.out, QByteArray());
        QVERIFY(!QFile::exists(out_path("out.csv")));
        no_trace_left();
    }

    // Arguments that are well formed but whose conversion cannot succeed: the input is missing or
    // unusable, the output cannot be written, or no row is left.
    void failures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing file") << QStringList{"--export", "out.csv", "missing.csv"} << QByteArray()
                                      << "cannot open missing.csv";
        QTest::newRow("output folder missing") << QStringList{"--export", "no/such/out.csv", "survey.csv"}
                                               << QByteArray() << "Could not write no/such/out.csv: ";
        QTest::newRow("output is a folder") << QStringList{"--export", "folder", "survey.csv"} << QByteArray()
                                            << "Could not write folder: ";
        QTest::newRow("GeoPackage, output folder missing") << QStringList{"--export", "no/such/out.gpkg", "survey.csv"}
                                                           << QByteArray() << "Could not write no/such/out.gpkg: ";
        QTest::newRow("KMZ, output is a folder") << QStringList{"--export", "folder.kmz", "survey.csv"} << QByteArray()
                                                 << "Could not write folder.kmz: ";
        QTest::newRow("not a survey") << QStringList{"--export", "out.csv", "notes.csv"} << QByteArray()
                                      << "Could not find latitude/longitude columns";
        // An empty selection counts as a failure, and no file with a lone header is written.
        QTest::newRow("nothing passes the filters") << QStringList{"--export", "out.csv", "--search", "zzz", "survey.csv"}
                                                    << QByteArray() << "No rows pass the filters; nothing was written";
        QTest::newRow("empty standard input") << QStringList{"--export", "out.csv", "-"} << QByteArray()
                                              << "holds no data";
    }

    void failures()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        const Run r = run(args, input);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.startsWith("skevlin: ") && r.err.count('\n') == 1, r.err.constData());
        QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
        QCOMPARE(r.out, QByteArray());
        QVERIFY(!QFile::exists(out_path("out.csv")));
        // The folder used as an output name must still be a folder, not replaced by the export.
        QVERIFY(QFileInfo(out_path("folder")).isDir());
        // Looks for partial outputs and for hidden work files together, since a failure can come
        // after writing has begun.
        QCOMPARE(QDir(work.path()).entryList({"out*", ".skevlin-export-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
        no_trace_left();
    }

    void help_and_version_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("out");   // the start of standard output
        // SKEVLIN_VERSION is a string literal, joined here to its neighbours when compiled.
        const QByteArray version = "Skevlin " SKEVLIN_VERSION "\n";
        QTest::newRow("--help") << QStringList{"--help"} << QByteArray("Usage: skevlin [FILE...]\n");
        // Help wins over the rest of the line, which would be refused without a survey file.
        QTest::newRow("-h before other options") << QStringList{"-h", "--export", "x.csv"} << QByteArray("Usage: skevlin");
        QTest::newRow("--version") << QStringList{"--version"} << version;
        // No display is available to the child, so naming xcb does no harm just because the
        // version is printed without starting a platform plugin.
        QTest::newRow("-v with a Qt option") << QStringList{"-platform", "xcb", "-v"} << version;
    }

    void help_and_version()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, out);
        const Run r = run(args);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.err, QByteArray());
        QVERIFY2(r.out.startsWith(out), r.out.constData());
        // The help text is long and may change, so just its start and its example are pinned. The
        // version line is compared whole.
        if (out.startsWith("Usage"))
            QVERIFY(r.out.contains("Example:\n  skevlin --export "));
        else
            QCOMPARE(r.out, out);
        no_trace_left();
    }

    void interrupted_read_leaves_nothing_behind()
    {
        QProcess app;
        // run cannot be used here, as it closes standard input at once and the program would
        // simply reach the end of the data.
        start(app, {"--export", "out.csv", "-"});
        QVERIFY(app.waitForStarted());
        app.write(FIXTURE.left(200));   // and the stream stays open
        QVERIFY(app.waitForBytesWritten(30000));
        // Once its copy of standard input is open, the program waits for more.
        QTRY_VERIFY_WITH_TIMEOUT(holds_file_in(app.processId(), tmp.path()), 30000);
        app.terminate();
        QVERIFY(app.waitForFinished(30000));
        // A process killed by SIGTERM would be reported as crashed. A normal exit with 128 + 15 =
        // 143 shows that the program caught the signal, removed its temporary copy and then ended
        // by itself with the code a shell would report.
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 128 + SIGTERM);
        QVERIFY(app.readAllStandardError().contains("Interrupted"));
        QVERIFY(!QFile::exists(out_path("out.csv")));
        no_trace_left();
    }

    void named_pipe_input()
    {
        const QString fifo = work.filePath("pipe.csv");
        // The program must be started before the writer is opened: opening a pipe for writing
        // blocks until a reader has it open, and this thread could then not start one.
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        QProcess app;
        start(app, {"--export", "out.csv", "pipe.csv"});
        QVERIFY(app.waitForStarted());
        {
            QFile writer(fifo);   // opens once the program has opened its end
            QVERIFY(writer.open(QIODevice::WriteOnly));
            writer.write(FIXTURE);
        }
        // The writer has gone out of scope by now, which closes the pipe. That is the end of file
        // the program needs to finish reading.
        QVERIFY(app.waitForFinished(60000));
        QCOMPARE(app.exitCode(), 0);
        QCOMPARE(read_file(out_path("out.csv")), export_of({0, 1, 2, 3, 4, 5, 6}));
        QFile::remove(fifo);
        no_trace_left();
    }

    void files_given_are_opened_at_start()
    {
        QProcess app;
        start(app, {"survey.csv", "other.csv"}, "offscreen");
        QVERIFY(app.waitForStarted());
        QByteArray out;
        // Waiting this way keeps events running, so the child's output arrives. Reading drains the
        // buffer, so the pieces are gathered in out. The wait also ends when the program has
        // stopped, so a crash at start does not cost the full minute.
        const bool loaded = QTest::qWaitFor([&] {
            out += app.readAllStandardOutput();
            return out.contains("Added other.csv") || app.state() == QProcess::NotRunning;
        }, 60000);
        // The wait succeeds as well when the program has ended, so being alive is checked
        // separately.
        QVERIFY2(loaded && app.state() == QProcess::Running, (out + app.readAllStandardError()).constData());
        app.terminate();
        app.waitForFinished(20000);
        // The first opened, the second added: the same rows, so every one of them a duplicate.
        QVERIFY2(out.contains("Loaded 7 points"), out.constData());
        QVERIFY2(out.contains("skevlin.main_window: Added other.csv: 0 rows, 7 duplicates skipped"), out.constData());
        // The normal import: the file is recorded among the recent files.
        const QJsonObject config = QJsonDocument::fromJson(read_file(home.path() + "/.config/Skevlin/config.json")).object();
        // The file opened first heads the list. The canonical path is compared because the
        // temporary folder may be reached through a symbolic link.
        QCOMPARE(config.value("recent_files").toArray().first().toString(),
                 QFileInfo(work.filePath("survey.csv")).canonicalFilePath());
        // The window has written its configuration, which no_trace_left would report in any test
        // that came later.
        QDir(home.path() + "/.config").removeRecursively();
    }

    void arguments_that_need_no_window_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("windowless");
        QTest::newRow("files only") << QStringList{"a.csv", "-style", "fusion"} << false;
        QTest::newRow("export") << QStringList{"--export", "o.csv", "a.csv"} << true;
        QTest::newRow("export in = form") << QStringList{"--export=o.csv", "a.csv"} << true;
        // Such a line is wrong, but it has to be handled without a window so that the refusal can
        // be printed where there is no display.
        QTest::newRow("a filter without export, to be refused") << QStringList{"--type", "wifi", "a.csv"} << true;
        QTest::newRow("a band without export, to be refused") << QStringList{"--band=5", "a.csv"} << true;
        QTest::newRow("a time without export, to be refused") << QStringList{"--since", "2025-01-01", "a.csv"} << true;
        QTest::newRow("help") << QStringList{"-h"} << true;
        // Two hyphens end the options, so what follows is a file to open even if it looks like
        // --export.
        QTest::newRow("after --, a file name") << QStringList{"--", "--export"} << false;
    }

    void arguments_that_need_no_window()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, windowless);
        // bytes owns the text that argv points into, so it is filled completely before the
        // pointers are taken and must outlive the call. The program name comes first, as in a real
        // argument vector.
        std::vector<QByteArray> bytes{"skevlin"};
        for (const QString& a : args)
            bytes.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& b : bytes)
            argv.push_back(b.data());
        QCOMPARE(runs_without_window(int(argv.size()), argv.data()), windowless);
    }
};

// The test itself runs without a GUI application, so it works on a machine with no display, just
// as the conversions must.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
