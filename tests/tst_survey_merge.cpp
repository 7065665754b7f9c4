// Several small surveys merged: columns by name, repeated sightings, files loaded twice.
#include "skevlin/csv_loader.h"
#include "skevlin/csv_writer.h"
#include "skevlin/survey_merge.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace skevlin;

namespace {

// Loads CSV text as if it came from a file at path, which need not exist. The hash is made from
// the text itself, so equal texts have equal hashes and a changed text gets another, which
// same_file_twice() relies on. QVERIFY cannot be used in a function that returns a value, hence
// the plain warning.
LoadedSurvey survey(const QByteArray& csv, const QString& path)
{
    const LoadResult r = load_csv_bytes(std::string_view(csv.constData(), std::size_t(csv.size())));
    if (!r.ok())
        qWarning("load failed: %s", qPrintable(r.error));
    return LoadedSurvey{r.table, r.column_map, SurveyFile{path, QByteArray(csv).prepend("hash of "), 0, 0}};
}

// Writes the table with its column map, so that one comparison covers header names, column order,
// row order and the form of the numbers.
QByteArray csv_of(const MergedSurveys& m)
{
    std::string out;
    write_table_csv(*m.table, m.column_map, out);
    return QByteArray::fromStdString(out);
}

// For each merged row, the index in files of the survey it came from.
QList<int> sources_of(const MergedSurveys& m)
{
    return QList<int>(m.source.begin(), m.source.end());
}

// Gives the merged part of an outcome, for steps whose counts and flags are not looked at. An
// error is printed and the merged part returned all the same.
MergedSurveys added(const MergedSurveys& current, const LoadedSurvey& s)
{
    const MergeOutcome out = add_survey(current, s);
    if (!out.error.isEmpty())
        qWarning("merge failed: %s", qPrintable(out.error));
    return out.merged;
}

// The second row has no RSSI and the third an identifier that is not a MAC address, so the
// comparison of sightings has to cope with both.
const QByteArray A = "MAC,SSID,FirstSeen,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
                     "aa:bb:cc:dd:ee:01,home,2025-01-01 10:00:00,-50,1,2,WIFI\n"
                     "aa:bb:cc:dd:ee:02,cafe,2025-01-01 10:00:01,,3,4,WIFI\n"
                     "310260_1_2,cell,2025-01-01 10:00:02,-90,5,6,LTE\n";

// A drive of `rows` rows, its first `repeated` rows those of drive 0: large enough for the
// sightings to be read over the cores.
QByteArray drive(int number, int rows, int repeated)
{
    QByteArray csv = "MAC,SSID,FirstSeen,RSSI,CurrentLatitude,CurrentLongitude,Type\n";
    for (int i = 0; i < rows; ++i) {
        // Rows below `repeated` are built with number 0, which makes them byte for byte the rows
        // of drive 0 at the same positions.
        const int n = i < repeated ? 0 : number;
        // 7919 shares no factor with 30000, so any 30000 rows in a row with the same n name each
        // device once, in scattered order. Row 1 of drive 1 gives (7919 + 104729) % 30000 = 22648.
        const int device = (i * 7919 + n * 104729) % 30000;
        // Every tenth device gets an identifier that is not a MAC. For the others, adding 0x100000
        // guarantees six hex digits for the colons to split: device 1 gives 100001, then 10:00:01.
        const QByteArray mac = device % 10 == 0 ? "310260_" + QByteArray::number(device)
                                                : "02:00:00:" + QByteArray::number(0x100000 + device, 16).insert(2, ':').insert(5, ':').right(8);
        // The whole part of the latitude is 1 + n, so a row of one drive cannot equal a row of
        // another unless both were built with n = 0. The minutes run from 10 to 59 and need no
        // padding, and every 13th row has no RSSI.
        csv += mac + ",s" + QByteArray::number(device) + ",2025-01-01 10:" + QByteArray::number(10 + i % 50) + ":00," +
               (i % 13 == 0 ? QByteArray() : QByteArray::number(-40 - i % 50)) + ',' + QByteArray::number(1 + n) + '.' +
               QByteArray::number(i) + ",2." + QByteArray::number(i % 1000) + ",WIFI\n";
    }
    return csv;
}

}  // namespace

// Merges small surveys built in memory and checks the result as CSV, as source indexes and as
// counts. Most cases reach the same result by two roads, adding files one at a time with
// add_survey() and handing them over together to merge_surveys(), because both must agree.
class TestSurveyMerge : public QObject {
    Q_OBJECT

private slots:
    void columns_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QByteArray>("merged");
        // Columns are matched by meaning, not spelling: BSSID lands under MAC and Latitude under
        // CurrentLatitude. Channel exists only in the second file, so it goes last and is empty
        // for the first row, and 6 is then written as 6.0.
        QTest::newRow("overlapping and disjoint columns, first header kept")
            << QByteArray("MAC,SSID,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
                          "aa:bb:cc:dd:ee:01,home,-50,1,2,WIFI\n")
            << QByteArray("Latitude,Longitude,BSSID,Channel,RSSI\n"
                          "3,4,aa:bb:cc:dd:ee:02,6,-60\n")
            << QByteArray("CurrentLatitude,CurrentLongitude,MAC,SSID,RSSI,Type,Channel\n"
                          "1,2,aa:bb:cc:dd:ee:01,home,-50,WIFI,\n"
                          "3,4,aa:bb:cc:dd:ee:02,,-60,,6.0\n");
        // The number form is settled per column: one fraction turns 1 into 1.0 and -50 into -50.0,
        // while the longitudes stay whole.
        QTest::newRow("whole numbers in one file, fractions in the other")
            << QByteArray("lat,lon,RSSI\n1,2,-50\n")
            << QByteArray("lat,lon,RSSI\n3.5,4,-60.5\n")
            << QByteArray("lat,lon,RSSI\n1.0,2,-50.0\n3.5,4,-60.5\n");
        QTest::newRow("a file without the column the first has")
            << QByteArray("lat,lon,SSID,FirstSeen\n1,2,a,2025-01-01 10:00:00\n")
            << QByteArray("lat,lon,SSID\n3,4,b\n")
            << QByteArray("lat,lon,SSID,FirstSeen\n1,2,a,2025-01-01 10:00:00\n3,4,b,\n");
    }

    void columns()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QByteArray, merged);
        const MergedSurveys one = added({}, survey(first, "/a.csv"));
        const MergedSurveys two = added(one, survey(second, "/b.csv"));
        QCOMPARE(csv_of(two), merged);
        QCOMPARE(sources_of(two), (QList<int>{0, 1}));
        // All at once gives the same.
        const MergeOutcome at_once = merge_surveys({survey(first, "/a.csv"), survey(second, "/b.csv")});
        QCOMPARE(csv_of(at_once.merged), merged);
        QCOMPARE(sources_of(at_once.merged), (QList<int>{0, 1}));
    }

    void repeated_sightings()
    {
        // A row is dropped only if an earlier file has the same sighting. The MAC's spelling does
        // not matter, but RSSI, time text and place do: 2025-1-1 is not taken for 2025-01-01. The
        // last row repeats its neighbour within this file and is kept, so 7 rows less 2 leave 5.
        const QByteArray b = "MAC,SSID,FirstSeen,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
                             "AA-BB-CC-DD-EE-01,home,2025-01-01 10:00:00,-50,1,2,WIFI\n"     // in A
                             "aa:bb:cc:dd:ee:01,home,2025-01-01 10:00:00,-51,1,2,WIFI\n"     // other RSSI
                             "aa:bb:cc:dd:ee:02,cafe,2025-01-01 10:00:01,,3,4,WIFI\n"        // in A
                             "aa:bb:cc:dd:ee:02,cafe,2025-1-1 10:00:01,,3,4,WIFI\n"          // other time text
                             "310260_1_2,cell,2025-01-01 10:00:02,-90,5,6.000001,LTE\n"      // other place
                             "aa:bb:cc:dd:ee:09,new,2025-01-01 10:00:03,-70,7,8,WIFI\n"
                             "aa:bb:cc:dd:ee:09,new,2025-01-01 10:00:03,-70,7,8,WIFI\n";    // within B
        const MergedSurveys one = added({}, survey(A, "/a.csv"));
        const MergeOutcome two = add_survey(one, survey(b, "/b.csv"));
        QVERIFY(!two.already_loaded);
        QCOMPARE(two.duplicates, std::size_t(2));
        QCOMPARE(two.merged.duplicates, std::size_t(2));
        QCOMPARE(two.merged.table->row_count(), std::size_t(8));
        QCOMPARE(sources_of(two.merged), (QList<int>{0, 0, 0, 1, 1, 1, 1, 1}));
        QCOMPARE(two.merged.files.at(1).rows, std::size_t(5));
        QCOMPARE(two.merged.files.at(1).duplicates, std::size_t(2));
        QCOMPARE(two.merged.table->text_form(Key::signal, 3), QStringLiteral("-51.0"));
        // The table merged before stays as it was.
        QCOMPARE(one.table->row_count(), std::size_t(3));

        // A third file repeating rows of both earlier ones.
        const QByteArray c = "MAC,SSID,FirstSeen,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
                             "aa:bb:cc:dd:ee:09,new,2025-01-01 10:00:03,-70,7,8,WIFI\n"
                             "310260_1_2,cell,2025-01-01 10:00:02,-90,5,6,LTE\n";
        // The outcome's own count covers this step alone, 2, while the merged count runs on, 2 + 2
        // = 4. The file adds no row but is still listed, with 0 rows.
        const MergeOutcome three = add_survey(two.merged, survey(c, "/c.csv"));
        QCOMPARE(three.duplicates, std::size_t(2));
        QCOMPARE(three.merged.duplicates, std::size_t(4));
        QCOMPARE(three.merged.table->row_count(), std::size_t(8));
        QCOMPARE(three.merged.files.at(1).duplicates, std::size_t(2));
        QCOMPARE(three.merged.files.at(2).rows, std::size_t(0));

        const MergeOutcome at_once = merge_surveys({survey(A, "/a.csv"), survey(b, "/b.csv"), survey(c, "/c.csv")});
        QCOMPARE(csv_of(at_once.merged), csv_of(three.merged));
        QCOMPARE(at_once.duplicates, std::size_t(4));
    }

    // The routes of merged files follow one another, each file's drives apart; a file without
    // one adds none.
    void routes_follow_one_another()
    {
        // The track is set on a copy of the table, and s is taken by value, so the survey passed
        // in keeps its table without a route.
        auto with_route = [](LoadedSurvey s, std::vector<TrackPoint> points) {
            auto table = std::make_shared<DeviceTable>(*s.table);
            table->set_track(std::make_shared<const Track>(std::move(points)));
            s.table = table;
            return s;
        };
        const QByteArray b = "MAC,SSID,FirstSeen,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
                             "aa:bb:cc:dd:ee:09,new,2025-01-01 10:00:03,-70,7,8,WIFI\n";
        const LoadedSurvey first = with_route(survey(A, "/a.csv"), {{1, 2, NAN, 10, 0}, {1.5, 2, NAN, 20, 1}});
        const LoadedSurvey plain = survey(b, "/b.csv");
        const LoadedSurvey second = with_route(survey(b, "/c.csv"), {{3, 4, NAN, 30, 0}});

        auto segments = [](const MergedSurveys& m) {
            QList<int> out;
            for (const TrackPoint& p : *m.table->track())
                out << p.segment;
            return out;
        };
        const MergedSurveys one = added(added({}, first), plain);
        // segments() follows the track pointer, so the pointer has to be checked first.
        QVERIFY(one.table->track());
        QCOMPARE(segments(one), (QList<int>{0, 1}));
        const MergedSurveys two = added(one, second);
        // The second route's own segment 0 is moved past the last one in use, 1, and becomes 2.
        // Left at 0 it would join the first file's drive.
        QCOMPARE(segments(two), (QList<int>{0, 1, 2}));
        QCOMPARE(two.table->track()->back().lat, 3.0);
        QCOMPARE(segments(merge_surveys({first, plain, second}).merged), (QList<int>{0, 1, 2}));
        QVERIFY(!added(added({}, plain), survey(A, "/a.csv")).table->track());
    }

    // Files added one by one carry the sightings of the table so far; the result must be the
    // one of adding without them (read from the table again) and of merging all at once.
    void carried_sightings()
    {
        std::vector<LoadedSurvey> drives;
        for (int n = 0; n < 3; ++n)
            drives.push_back(survey(drive(n, 70000, 5000), QStringLiteral("/drive-%1.csv").arg(n)));
        MergedSurveys carried, fresh;
        for (const LoadedSurvey& d : drives) {
            carried = added(carried, d);
            fresh.sightings.reset();
            fresh = added(fresh, d);
        }
        QVERIFY(carried.sightings);
        const MergeOutcome at_once = merge_surveys(drives);
        // Drive 0 repeats nothing earlier; drives 1 and 2 each repeat its first 5000 rows.
        QCOMPARE(carried.duplicates, std::size_t(10000));
        // The list type is spelled out because one address is of a const object and the other is
        // not, so no common type could be deduced.
        for (const MergedSurveys* m : std::initializer_list<const MergedSurveys*>{&fresh, &at_once.merged}) {
            QCOMPARE(m->duplicates, carried.duplicates);
            QCOMPARE(sources_of(*m), sources_of(carried));
            QCOMPARE(csv_of(*m), csv_of(carried));
            for (std::size_t f = 0; f < carried.files.size(); ++f) {
                QCOMPARE(m->files[f].rows, carried.files[f].rows);
                QCOMPARE(m->files[f].duplicates, carried.files[f].duplicates);
            }
        }
    }

    void same_file_twice()
    {
        const MergedSurveys one = added({}, survey(A, "/a.csv"));
        const MergeOutcome again = add_survey(one, survey(A, "/a.csv"));
        QVERIFY(again.already_loaded);
        // Compares the pointers: the table handed back is the very same object, not an equal copy.
        QCOMPARE(again.merged.table, one.table);
        QCOMPARE(again.merged.files.size(), std::size_t(1));

        // Same content elsewhere: loaded, every row already there.
        const MergeOutcome copy = add_survey(one, survey(A, "/copy.csv"));
        // Path and hash must both match for a file to count as already loaded; here only the hash
        // does.
        QVERIFY(!copy.already_loaded);
        QCOMPARE(copy.duplicates, std::size_t(3));
        QCOMPARE(copy.merged.table->row_count(), std::size_t(3));
        QCOMPARE(copy.merged.files.size(), std::size_t(2));

        // Same path, changed since: loaded too.
        const MergeOutcome changed = add_survey(one, survey(A + "aa:bb:cc:dd:ee:03,x,,-40,9,9,WIFI\n", "/a.csv"));
        QVERIFY(!changed.already_loaded);
        QCOMPARE(changed.merged.table->row_count(), std::size_t(4));

        QVERIFY(merge_surveys({survey(A, "/a.csv"), survey(A, "/a.csv")}).already_loaded);
    }

    void file_identity()
    {
        QTemporaryDir dir;
        // The file is closed when f goes out of scope at the end of each call, so the bytes are on
        // hand before the file is identified.
        auto write = [&](const QString& name, const QByteArray& bytes) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        write("a.csv", A);
        write("b.csv", A);
        write("c.csv", A + "\n");
        QVERIFY(QFile::link(dir.filePath("a.csv"), dir.filePath("link.csv")));
        const SurveyFile a = identify_survey_file(dir.filePath("a.csv"));
        const SurveyFile link = identify_survey_file(dir.filePath("./link.csv"));
        // Checked first, since two empty hashes would also compare equal below.
        QVERIFY(!a.content_hash.isEmpty());
        QCOMPARE(link.path, a.path);
        QCOMPARE(link.content_hash, a.content_hash);
        QCOMPARE(identify_survey_file(dir.filePath("b.csv")).content_hash, a.content_hash);
        QVERIFY(identify_survey_file(dir.filePath("c.csv")).content_hash != a.content_hash);
        QVERIFY(identify_survey_file(dir.filePath("missing.csv")).content_hash.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSurveyMerge)
#include "tst_survey_merge.moc"
