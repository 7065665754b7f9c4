// The figures of a set of rows against hand counts, and their CSV text.
#include "skevlin/csv_loader.h"
#include "skevlin/survey_merge.h"
#include "skevlin/survey_statistics.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

using namespace skevlin;

namespace {

// Six Wi-Fi rows (two open, one each WEP, WPA2, WPA3 and unreadable), a BLE, an LTE, a GSM and
// an untyped row; two SSIDs and a vendor repeat, blank names and an unreadable time.
const QByteArray FIXTURE =
    "MAC,SSID,AuthMode,Channel,RSSI,FirstSeen,CurrentLatitude,CurrentLongitude,Type,Vendor\n"
    "w1,Home,[WPA2-PSK-CCMP][ESS],6,-67,2025-03-01 10:00:00,1,1,WIFI,Acme\n"
    "w2,Cafe,[ESS],36,-50,2025-3-2 10:00:00,1,1,WIFI,Acme\n"
    "w3,Home,[WEP][ESS],6,-85,2025-03-03 10:00:00,1,1,WIFI,\"Zed, Inc\"\n"
    "w4,Cafe,Secured,149,-40,garbage,1,1,WIFI,Beta\n"
    "w5, ,[WPA3-SAE-CCMP][ESS],,,2025-03-04 10:00:00,1,1,wifi,\n"
    "w6,Alpha,[ESS],1,-70,,1,1,WIFI,Beta\n"
    "b1,Buds,Misc [LE],,-60,2025-02-28 12:00:00,1,1,BLE,Acme\n"
    "l1,Cell,LTE,,-95,,1,1,LTE,\n"
    "g1,Gsm,,,,,1,1,GSM,\n"
    "u1,Untyped,,,,,1,1,,\n";

// Types, security kinds and bands are written even at 0, channels only when seen. The share is (2
// open + 1 WEP) / 6 Wi-Fi rows = 0.5000. The vendor with a comma in its name needs quotes.
const char* EXPECTED_CSV =
    "Group,Name,Value\n"
    "Rows,,10\n"
    "Type,WIFI,6\nType,LTE,1\nType,BLE,1\nType,BT,0\nType,OTHER,2\n"
    "Security,Open,2\nSecurity,WEP,1\nSecurity,WPA,0\nSecurity,WPA2,1\nSecurity,WPA3,1\n"
    "Security,OWE,0\nSecurity,Enterprise,0\nSecurity,Unknown,1\n"
    "Security,Open + WEP share,0.5000\n"
    "Band,2.4 GHz,3\nBand,5 GHz,2\nBand,6 GHz,0\nBand,Unknown,1\n"
    "Channel,1,1\nChannel,6,2\nChannel,36,1\nChannel,149,1\n"
    "Vendor,Acme,3\nVendor,Beta,2\nVendor,\"Zed, Inc\",1\n"
    "SSID,Cafe,2\nSSID,Home,2\nSSID,Alpha,1\nSSID,Buds,1\nSSID,Cell,1\nSSID,Gsm,1\nSSID,Untyped,1\n"
    "Time,First seen,2025-02-28 12:00:00\n"
    "Time,Last seen,2025-03-04 10:00:00\n";

// Stops the whole run if the text does not load, since each test goes on to use the table at once.
DeviceTablePtr load(const QByteArray& text)
{
    const LoadResult r = load_csv_bytes(std::string_view(text.constData(), std::size_t(text.size())));
    if (!r.ok())
        qFatal("fixture does not load: %s", qPrintable(r.error));
    return r.table;
}

using Counts = std::vector<std::size_t>;

// The top names as a plain count by text gives them: most rows first, equal counts by name.
std::vector<NamedCount> counted_by_text(const DeviceTable& table, Key key, const std::vector<std::size_t>* active)
{
    // The map keeps names in byte order, which the stable sort below relies on for equal counts.
    std::map<std::string, std::size_t> count;
    // A null active means every row of the table; otherwise k walks the list and the list gives
    // the row.
    const std::size_t n = active ? active->size() : table.row_count();
    for (std::size_t k = 0; k < n; ++k) {
        const std::string_view name = table.text_view(key, active ? (*active)[k] : k);
        // A name of spaces and tabs alone is not counted, nor is an empty one, for which the
        // search also finds nothing.
        if (name.find_first_not_of(" \t") != std::string_view::npos)
            ++count[std::string(name)];
    }
    std::vector<NamedCount> out;
    for (const auto& [name, c] : count)
        out.push_back({name, c});
    std::stable_sort(out.begin(), out.end(), [](const NamedCount& a, const NamedCount& b) { return a.count > b.count; });
    // The check keeps resize() from padding a shorter list with empty names.
    if (out.size() > TOP_NAMES)
        out.resize(TOP_NAMES);
    return out;
}

// Turns a fixed array into a vector, so that arrays of different lengths can be compared with a
// written list.
template <std::size_t N>
Counts counts(const std::array<std::size_t, N>& a)
{
    return Counts(a.begin(), a.end());
}

}  // namespace

// Loads CSV text, derives its columns and compares the statistics with figures known in another
// way: counted by hand, by a plain map over the texts, or by multiplying a small set. The small
// cases settle the rules for blanks, ties and missing values; the large ones check that faster
// ways of counting keep to them.
class TestSurveyStatistics : public QObject {
    Q_OBJECT

private slots:
    void hand_counts()
    {
        const DeviceTablePtr table = load(FIXTURE);
        const SurveyStatistics s = survey_statistics(*table, derive_columns(*table), nullptr);
        QCOMPARE(s.rows, std::size_t(10));
        // The lower-case wifi of w5 counts as WIFI, which makes six. GSM and the untyped row both
        // fall under the last kind, OTHER.
        QCOMPARE(counts(s.by_type), (Counts{6, 1, 1, 0, 2}));
        // none, open, wep, wpa, wpa2, wpa3, owe, enterprise, unknown
        QCOMPARE(counts(s.by_security), (Counts{0, 2, 1, 0, 1, 1, 0, 0, 1}));
        // The security counts above add up to these six rows: the four others are left out, not
        // counted as none or unknown.
        QCOMPARE(s.wifi_rows, std::size_t(6));
        QCOMPARE(s.open_wep_share(), 0.5);
        // The unknown band comes first here, though the CSV writes it last. It holds w5, which has
        // no channel.
        QCOMPARE(counts(s.by_band), (Counts{1, 3, 2, 0}));
        QCOMPARE(s.by_channel, (std::vector<ChannelCount>{{1, 1}, {6, 2}, {36, 1}, {149, 1}}));
        QCOMPARE(s.top_vendors, (std::vector<NamedCount>{{"Acme", 3}, {"Beta", 2}, {"Zed, Inc", 1}}));
        QCOMPARE(s.top_ssids, (std::vector<NamedCount>{{"Cafe", 2}, {"Home", 2}, {"Alpha", 1}, {"Buds", 1},
                                                        {"Cell", 1}, {"Gsm", 1}, {"Untyped", 1}}));
        QCOMPARE(sighting_time_text(s.first_seen), QString("2025-02-28 12:00:00"));
        QCOMPARE(sighting_time_text(s.last_seen), QString("2025-03-04 10:00:00"));
        QCOMPARE(QByteArray::fromStdString(statistics_csv(s)), QByteArray(EXPECTED_CSV));
    }

    void some_rows()
    {
        const DeviceTablePtr table = load(FIXTURE);
        // Row numbers start at 0 after the header, so these are w2, w4 and l1.
        const std::vector<std::size_t> rows{1, 3, 7};
        const SurveyStatistics s = survey_statistics(*table, derive_columns(*table), &rows);
        QCOMPARE(s.rows, std::size_t(3));
        QCOMPARE(counts(s.by_type), (Counts{2, 1, 0, 0, 0}));
        QCOMPARE(s.top_ssids, (std::vector<NamedCount>{{"Cafe", 2}, {"Cell", 1}}));
        QCOMPARE(s.top_vendors, (std::vector<NamedCount>{{"Acme", 1}, {"Beta", 1}}));
        // Only w2 has a readable time: w4 holds garbage and l1 nothing. First and last are
        // therefore the same.
        QCOMPARE(sighting_time_text(s.first_seen), QString("2025-03-02 10:00:00"));
        QCOMPARE(s.last_seen, s.first_seen);
    }

    // Nothing to count: no share, no times, empty lists.
    void no_rows()
    {
        const DeviceTablePtr table = load(FIXTURE);
        // An empty list means no rows at all, unlike a null pointer, which means every row.
        const std::vector<std::size_t> rows;
        const SurveyStatistics s = survey_statistics(*table, derive_columns(*table), &rows);
        QCOMPARE(s.rows, std::size_t(0));
        // With no Wi-Fi rows the share would be 0 / 0, so it is NaN, and the CSV leaves its value
        // empty.
        QVERIFY(std::isnan(s.open_wep_share()));
        QCOMPARE(s.first_seen, UNKNOWN_TIME);
        QVERIFY(s.top_ssids.empty());
        const std::string csv = statistics_csv(s);
        QVERIFY(csv.find("Security,Open + WEP share,\n") != std::string::npos);
        QVERIFY(csv.find("Time,First seen,\n") != std::string::npos);
    }

    // Ten names at most, most rows first, equal counts by name.
    void top_ten_ties_by_name()
    {
        QByteArray text = "lat,lon,ssid\n";
        // The names go in from n11 down to n00, so their order in the file cannot pass for the
        // order by name. The two-digit padding makes byte order and number order agree.
        for (int i = 11; i >= 0; --i)
            text += QByteArray("1,1,n") + QByteArray::number(i).rightJustified(2, '0') + '\n';
        text += "1,1,n07\n";
        const DeviceTablePtr table = load(text);
        const SurveyStatistics s = survey_statistics(*table, derive_columns(*table), nullptr);
        std::vector<NamedCount> expected{{"n07", 2}};
        for (const char* name : {"n00", "n01", "n02", "n03", "n04", "n05", "n06", "n08", "n09"})
            expected.push_back({name, 1});
        // Of twelve names, n07 leads with two rows and nine others follow by name; n10 and n11
        // fall off the end.
        QCOMPARE(s.top_ssids, expected);
        QVERIFY(s.top_vendors.empty());
    }

    // So many distinct names that they are counted by hash in buckets, then checked by text.
    void many_distinct_names()
    {
        QByteArray text = "lat,lon,ssid\n";
        for (int i = 0; i < 40000; ++i)
            text += "1,1,s" + QByteArray::number(i).rightJustified(5, '0') + '\n';
        // Five more rows for names already there: s12345 reaches 1 + 3 = 4 and s00007 1 + 2 = 3.
        text += "1,1,s12345\n1,1,s00007\n1,1,s12345\n1,1,s12345\n1,1,s00007\n";
        const DeviceTablePtr table = load(text);
        const SurveyStatistics s = survey_statistics(*table, derive_columns(*table), nullptr);
        std::vector<NamedCount> expected{{"s12345", 4}, {"s00007", 3}};
        for (const char* name : {"s00000", "s00001", "s00002", "s00003", "s00004", "s00005", "s00006", "s00008"})
            expected.push_back({name, 1});
        QCOMPARE(s.top_ssids, expected);
    }

    // Names counted in parts over the cores, few (vendors) and many (SSIDs), against a plain
    // count; over every row and over a choice of rows.
    void names_in_parts_data()
    {
        QTest::addColumn<int>("step");
        QTest::newRow("every row") << 1;
        QTest::newRow("every other row") << 2;
    }

    void names_in_parts()
    {
        QFETCH(int, step);
        QByteArray text = "lat,lon,ssid,vendor\n";
        const int rows = 140000;
        for (int i = 0; i < rows; ++i) {
            // 7919 shares no factor with 90000, so a name comes back only after 90000 rows. In
            // 140000 rows no SSID occurs more than twice, and the top ten is decided by name among
            // many ties.
            const int ssid = (i * 7919) % 90000;
            text += "1,1," + (i % 17 == 0 ? QByteArray(" ") : "s" + QByteArray::number(ssid)) + ",v" +
                    QByteArray::number((i * 31) % 300) + '\n';
        }
        const DeviceTablePtr table = load(text);
        std::vector<std::size_t> active;
        for (std::size_t i = 0; i < table->row_count(); i += std::size_t(step))
            active.push_back(i);
        const SurveyStatistics s = survey_statistics(*table, derive_columns(*table), step == 1 ? nullptr : &active);
        for (Key key : {Key::ssid, Key::vendor}) {
            std::map<std::string, std::size_t> count;
            for (std::size_t i : active) {
                const std::string_view name = table->text_view(key, i);
                // The single blank is the only blank name written above, so this simple test is
                // enough.
                if (name != " ")
                    ++count[std::string(name)];
            }
            std::vector<NamedCount> expected;
            for (const auto& [name, n] : count)
                expected.push_back({name, n});
            std::stable_sort(expected.begin(), expected.end(),
                             [](const NamedCount& a, const NamedCount& b) { return a.count > b.count; });
            // Both columns have far more than ten names, so this can only shorten the list.
            expected.resize(TOP_NAMES);
            QCOMPARE(key == Key::ssid ? s.top_ssids : s.top_vendors, expected);
        }
    }

    // Names counted by their ids give what counting the texts gives, wherever the two could
    // part: ties at the tenth place, blank and missing cells, texts apart only by letter case or
    // blanks, long texts sharing their first bytes, and sets large enough to be counted in parts.
    void ids_count_as_texts_data()
    {
        QTest::addColumn<QByteArrayList>("names");
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("step");
        QTest::addColumn<QByteArrayList>("expected");   // the top names, when given by hand

        // Twelve names, of which a and l occur twice. They take the first two places, b to i the
        // other eight, and j and k just miss.
        const QByteArrayList tied{"k", "c", "j", "a", "l", "e", "b", "f", "d", "h", "g", "i", "a", "l"};
        QTest::newRow("ties at the tenth place") << tied << 1 << 1
                                                << QByteArrayList{"a", "l", "b", "c", "d", "e", "f", "g", "h", "i"};
        // The quoted blank has to be treated like the bare one once the CSV quotes are gone.
        QTest::newRow("blank and missing") << QByteArrayList{" ", "", "\t", "x", " ", "x", "\" \"", "y"} << 1 << 1
                                           << QByteArrayList{"x", "y"};
        // Equal counts go in byte order: a space sorts before letters and capitals before small
        // letters, so \" Home\" precedes \"HOME\" and \"home\" comes late.
        QTest::newRow("case and blanks apart")
            << QByteArrayList{"Home", "home", "Home ", " Home", "HOME", "Home", "home "} << 1 << 1
            << QByteArrayList{"Home", " Home", "HOME", "Home ", "home", "home "};
        // All four names begin with the same eight bytes, so comparing only those could not tell
        // them apart or order them.
        QTest::newRow("first bytes shared")
            << QByteArrayList{"network-b", "network-a", "network-ab", "network-", "network-a", "network-b"} << 1 << 1
            << QByteArrayList{"network-a", "network-b", "network-", "network-ab"};
        QByteArrayList many;
        // Each turn adds two names, so three copies make 180000 rows. There are 21000 distinct
        // net- names and 40 short ones, and every ninth turn adds a blank.
        for (int i = 0; i < 30000; ++i)
            many << "net-" + QByteArray::number((i * 7919) % 21000) << (i % 9 ? "v" + QByteArray::number(i % 40) : " ");
        QTest::newRow("in parts, every row") << many << 3 << 1 << QByteArrayList{};
        QTest::newRow("in parts, a choice of rows") << many << 3 << 3 << QByteArrayList{};
    }

    void ids_count_as_texts()
    {
        QFETCH(QByteArrayList, names);
        QFETCH(int, copies);
        QFETCH(int, step);
        QFETCH(QByteArrayList, expected);
        QByteArray text = "lat,lon,ssid,vendor\n";
        for (int c = 0; c < copies; ++c) {
            // The same name goes into both columns, so SSIDs and vendors must give the same list.
            for (const QByteArray& name : names)
                text += "1,1," + name + "," + name + '\n';
        }
        const DeviceTablePtr table = load(text);
        std::vector<std::size_t> active;
        for (std::size_t i = 0; i < table->row_count(); i += std::size_t(step))
            active.push_back(i);
        const DerivedColumns derived = derive_columns(*table);
        const SurveyStatistics s = survey_statistics(*table, derived, step == 1 ? nullptr : &active);
        QCOMPARE(s.top_ssids, counted_by_text(*table, Key::ssid, &active));
        QCOMPARE(s.top_vendors, counted_by_text(*table, Key::vendor, &active));
        // As the window derives them: the texts counted until a worker has made the ids.
        const DerivedColumns later = derive_columns(table);
        // The first pass does not wait, so it may find the ids missing or already made. The
        // figures must be the same either way.
        for (bool made : {false, true}) {
            // Made at the lowest priority: on a machine busy with other tests that can take a while.
            if (made)
                QTRY_VERIFY_WITH_TIMEOUT(later.name_ids() != nullptr, 300000);
            const SurveyStatistics again = survey_statistics(*table, later, step == 1 ? nullptr : &active);
            QCOMPARE(again.top_ssids, s.top_ssids);
            QCOMPARE(again.top_vendors, s.top_vendors);
        }
        if (!expected.isEmpty()) {
            QByteArrayList got;
            for (const NamedCount& n : s.top_ssids)
                got << QByteArray::fromStdString(n.name);
            QCOMPARE(got, expected);
        }
    }

    // Equal texts share an id and others do not, blank cells have none; for few and for many
    // distinct texts.
    void text_ids_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("distinct");
        QTest::newRow("few") << 500 << 7;
        QTest::newRow("many") << 90000 << 60000;
    }

    void text_ids()
    {
        QFETCH(int, rows);
        QFETCH(int, distinct);
        QByteArray text = "lat,lon,ssid\n";
        for (int i = 0; i < rows; ++i)
            text += "1,1," + (i % 11 == 5 ? QByteArray(" ") : "s" + QByteArray::number((i * 31) % distinct)) + '\n';
        const DeviceTablePtr table = load(text);
        // The namespace is needed because this slot has the same name and would hide the free
        // function.
        const TextIds ids = skevlin::text_ids(*table, Key::ssid);
        QCOMPARE(ids.row_count(), table->row_count());
        // There is a prefix for each id, the 0 of blank cells included.
        QCOMPARE(ids.prefix.size(), ids.id_count());
        std::map<std::string, std::uint32_t> id_of;
        for (std::size_t i = 0; i < table->row_count(); ++i) {
            const std::string name(table->text_view(Key::ssid, i));
            if (name == " ") {
                QCOMPARE(ids.id[i], 0u);
                continue;
            }
            QVERIFY(ids.id[i] > 0 && ids.id[i] < ids.id_count());
            // emplace() keeps the id of a name's first row and returns it for later ones, so each
            // repeat is compared with that first id.
            const auto [it, added] = id_of.emplace(name, ids.id[i]);
            QCOMPARE(ids.id[i], it->second);
            // This also shows that two names never share an id: first_row holds one row per id and
            // could not match the first rows of both.
            if (added)
                QCOMPARE(std::size_t(ids.first_row[ids.id[i]]), i);
        }
        // One more than the distinct names, for the id 0.
        QCOMPARE(ids.id_count(), id_of.size() + 1);

        // All on one thread, as the window makes them: the same texts share the same ids.
        const TextIds alone = skevlin::text_ids(*table, Key::ssid, nullptr, Spread::calling_thread);
        QCOMPARE(alone.id_count(), ids.id_count());
        // The two runs may number the texts differently, so the ids are compared through the first
        // row each stands for.
        for (std::size_t i = 0; i < table->row_count(); ++i)
            QCOMPARE(alone.first_row[alone.id[i]], ids.first_row[ids.id[i]]);

        // Abandoned: no ids at all rather than some, and the window's worker stops with its owner.
        const std::atomic<bool> stop{true};
        // The flag is set before the call starts. The result still has an entry for each row, but
        // all are 0, the one id that exists.
        const TextIds none = skevlin::text_ids(*table, Key::ssid, &stop);
        QCOMPARE(none.row_count(), table->row_count());
        QCOMPARE(none.id_count(), std::size_t(1));
        QVERIFY(std::all_of(none.id.begin(), none.id.end(), [](std::uint32_t id) { return id == 0; }));
        // The result is dropped at once, which may be before its worker has finished.
        derive_columns(table);
    }

    // A survey added to another: the merged table's figures count the rows of both.
    void merged_surveys()
    {
        auto survey = [](const QByteArray& csv, const QString& path) {
            const LoadResult r = load_csv_bytes(std::string_view(csv.constData(), std::size_t(csv.size())));
            return LoadedSurvey{r.table, r.column_map, SurveyFile{path, "hash of " + csv, 0, 0}};
        };
        const MergeOutcome one = add_survey(MergedSurveys(), survey(FIXTURE, "/a.csv"));
        // The columns come in another order, and acme and \"Home \" differ from Acme and Home by
        // case and a blank only. They must stay names of their own after the merge.
        const QByteArray other = "Vendor,SSID,MAC,CurrentLatitude,CurrentLongitude,Type\n"
                                 "Beta,Home,x1,2,2,WIFI\nBeta,Alpha,x2,2,2,WIFI\nacme,Home ,x3,2,2,WIFI\n";
        const MergeOutcome two = add_survey(one.merged, survey(other, "/b.csv"));
        QVERIFY(two.error.isEmpty());
        const DeviceTable& table = *two.merged.table;
        QCOMPARE(table.row_count(), std::size_t(13));
        const SurveyStatistics s = survey_statistics(table, derive_columns(table), nullptr);
        // Counts add up across the files: Home 2 + 1 = 3 and Alpha 1 + 1 = 2, which puts Alpha
        // level with Cafe and ahead of it by name.
        QCOMPARE(s.top_ssids, (std::vector<NamedCount>{{"Home", 3}, {"Alpha", 2}, {"Cafe", 2}, {"Buds", 1},
                                                        {"Cell", 1}, {"Gsm", 1}, {"Home ", 1}, {"Untyped", 1}}));
        QCOMPARE(s.top_vendors, (std::vector<NamedCount>{{"Beta", 4}, {"Acme", 3}, {"Zed, Inc", 1}, {"acme", 1}}));
    }

    // Counted on two threads, a large set gives the small set's figures times the copies.
    void large_set()
    {
        const int copies = 7000;   // 70,000 rows
        QByteArray text = FIXTURE;
        // The rows without the header line. The loop starts at 1 because text already holds the
        // first copy.
        const QByteArray body = FIXTURE.mid(FIXTURE.indexOf('\n') + 1);
        for (int c = 1; c < copies; ++c)
            text += body;
        const DeviceTablePtr table = load(text);
        const SurveyStatistics s = survey_statistics(*table, derive_columns(*table), nullptr);
        const std::size_t n = copies;
        QCOMPARE(s.rows, 10 * n);
        QCOMPARE(counts(s.by_type), (Counts{6 * n, n, n, 0, 2 * n}));
        QCOMPARE(counts(s.by_security), (Counts{0, 2 * n, n, 0, n, n, 0, 0, n}));
        // Cafe and Home both have 14000 rows, so the name decides, as in the small set.
        QCOMPARE(s.top_ssids.front(), (NamedCount{"Cafe", 2 * n}));
        QCOMPARE(s.top_ssids.size(), std::size_t(7));
        QCOMPARE(s.top_vendors.back(), (NamedCount{"Zed, Inc", n}));
    }
};

QTEST_GUILESS_MAIN(TestSurveyStatistics)
#include "tst_survey_statistics.moc"
