// The filter rules on a small table, without a window: search, type choice, box, in-view places,
// and the selection a filter makes for the map, the device list and export.
#include "skevlin/csv_loader.h"
#include "skevlin/derived_columns.h"
#include "skevlin/device_filter.h"
#include "skevlin/sighting_time.h"
#include "skevlin/selection.h"

#include <QtTest>

#include <cmath>
#include <random>

using namespace skevlin;

// Both the box and the optional box serve as data columns, so each needs its own declaration.
Q_DECLARE_METATYPE(skevlin::GeoBox)
Q_DECLARE_METATYPE(std::optional<skevlin::GeoBox>)

namespace {

// Rows 0-6 as the window tests use them; 7 has non-ASCII text, a type outside the filter types
// and lies west of the antimeridian; 8 has no SSID, BSSID or vendor at all.
const QByteArray FIXTURE =
    "MAC,SSID,AuthMode,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type,Vendor\n"
    "aa:aa:01,HomeNet,[WPA2],6,-67,51.5,-0.12,WIFI,Acme\n"
    "aa:aa:02,\"Smith, Jones\",[ESS],11,-70,51.501,-0.121,wifi,Other Corp\n"
    "aa:aa:03,Buds,Misc [LE],,-80,51.502,-0.122,BLE,\n"
    "310260_1,T-Mobile,LTE,,-90,51.503,-0.123,LTE,\n"
    "aa:aa:05,Speaker,Misc,,-60,51.504,-0.124, bt ,\n"
    "aa:aa:06,Mystery,,1,-50,51.505,-0.125,OTHER,\n"
    "aa:aa:07,NoType,,1,,51.506,-0.126,,\n"
    "aa:aa:08,Café Olé,,1,,-33.9,-175.0,GSM,Bäckerei\n"
    ",,,,,0.5,0.5,WIFI,\n";

// Parsed on the first call and then shared, so the tests must treat it as read-only. Each call
// returns the same pointer, which the checks of selection.table() against fixture() rely on.
DeviceTablePtr fixture()
{
    static const DeviceTablePtr table = [] {
        const LoadResult r = load_csv_bytes(std::string_view(FIXTURE.constData(), std::size_t(FIXTURE.size())));
        // Stops the whole program: QVERIFY returns without a value and cannot be used in a
        // function that has to return a table.
        if (!r.ok())
            qFatal("fixture does not load: %s", qPrintable(r.error));
        return r.table;
    }();
    return table;
}

// Turns positions into the type of the expected columns. The same helper serves table rows and
// places in a selection, so the caller must know which of the two it holds.
QList<int> as_list(const std::vector<std::size_t>& positions)
{
    QList<int> list;
    for (std::size_t p : positions)
        list << int(p);
    return list;
}

// Asks row(k) for each place instead of reading rows(), which is null for a selection without a
// filter.
QList<int> rows_of(const Selection& selection)
{
    QList<int> list;
    for (std::size_t k = 0; k < selection.count(); ++k)
        list << int(selection.row(k));
    return list;
}

QSet<QString> set_of(const QStringList& names)
{
    return QSet<QString>(names.begin(), names.end());
}

// The order is south, north, west, east. Nothing is swapped or wrapped, so a case can pass a box
// with a NaN edge or one that runs past 180 degrees.
std::optional<GeoBox> in_box(double south, double north, double west, double east)
{
    return GeoBox{south, north, west, east};
}

// Wi-Fi rows of each kind of security, band, signal and time, and two rows of other types.
const QByteArray ANALYSIS_FIXTURE =
    "MAC,SSID,AuthMode,Channel,RSSI,FirstSeen,CurrentLatitude,CurrentLongitude,Type,Vendor\n"
    "w1,Home,[WPA2-PSK-CCMP][ESS],6,-67,2025-03-01 10:00:00,51.5,-0.12,WIFI,Acme\n"
    "w2,Cafe,[ESS],36,-50,2025-3-2 10:00:00,51.6,-0.12,WIFI,Acme\n"
    "w3,Old,[WEP][ESS],11,-85,2025-03-03 10:00:00,51.5,-0.12,WIFI,Other\n"
    "w4,Odd,Secured,149,-40,garbage,51.5,-0.12,WIFI,Other\n"
    "w5,NoChannel,[WPA3-SAE-CCMP][ESS],,,2025-03-04 10:00:00,51.5,-0.12,WIFI,\n"
    "b1,Buds,Misc [LE],,-60,2025-03-02 12:00:00,51.5,-0.12,BLE,\n"
    "l1,Cell,LTE,,-95,,51.5,-0.12,LTE,\n";

// Kept apart from fixture() because its rows carry times and full security text; the row numbers
// expected in the analysis cases refer to this table.
DeviceTablePtr analysis_fixture()
{
    static const DeviceTablePtr table = [] {
        const LoadResult r = load_csv_bytes(
            std::string_view(ANALYSIS_FIXTURE.constData(), std::size_t(ANALYSIS_FIXTURE.size())));
        if (!r.ok())
            qFatal("fixture does not load: %s", qPrintable(r.error));
        return r.table;
    }();
    return table;
}

// Dereferences the result without a check, so the text has to be a readable time. A date alone
// will do: since 2025-03-02 keeps the row seen at 10:00 that day.
std::int64_t at(const char* time)
{
    return *parse_sighting_time(std::string_view(time));
}

// Ors one bit per class together, so naming a class twice changes nothing and an empty list gives
// 0.
SecurityClassSet classes(std::initializer_list<SecurityClass> list)
{
    SecurityClassSet set = 0;
    for (SecurityClass c : list)
        set |= security_bit(c);
    return set;
}

RadioBandSet bands(std::initializer_list<RadioBand> list)
{
    RadioBandSet set = 0;
    for (RadioBand b : list)
        set |= band_bit(b);
    return set;
}

// The four types the filter can choose between. Having all of them ticked counts as no choice, so
// cases about something else use this list to leave the types out of play.
const QStringList ALL{"WIFI", "LTE", "BLE", "BT"};
const QList<int> EVERY_ROW{0, 1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

class TestDeviceFilter : public QObject {
    Q_OBJECT

private slots:
    void filter_rows_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<std::optional<GeoBox>>("box");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QList<int>>("rows");
        const std::optional<GeoBox> none;
        const double nan = std::nan("");

        QTest::newRow("everything is no filter") << "" << ALL << none << false << EVERY_ROW;
        // An empty set of types does not mean that no row passes, and a search of blanks is
        // trimmed to nothing, so this state is not a filter either.
        QTest::newRow("no type ticked counts as all") << "  " << QStringList() << none << false << EVERY_ROW;
        QTest::newRow("search ssid in any case") << "SMITH" << ALL << none << true << QList<int>{1};
        QTest::newRow("search is trimmed") << "  smith " << ALL << none << true << QList<int>{1};
        QTest::newRow("search bssid") << "AA:05" << ALL << none << true << QList<int>{4};
        QTest::newRow("search vendor") << "acme" << ALL << none << true << QList<int>{0};
        // Row 3 drops out because 310260_1, T-Mobile and an empty vendor hold no "a"; row 8 has no
        // text to search at all.
        QTest::newRow("row without ssid, bssid and vendor never matches")
            << "a" << ALL << none << true << QList<int>{0, 1, 2, 4, 5, 6, 7};
        QTest::newRow("non-ASCII needle, other case") << "CAFÉ" << ALL << none << true << QList<int>{7};
        QTest::newRow("non-ASCII vendor") << "bäck" << ALL << none << true << QList<int>{7};
        // Row 7 holds "Olé": letter case is ignored, accents are not.
        QTest::newRow("accent is not its base letter") << "ole" << ALL << none << true << QList<int>{};
        // Being active depends on what is set, not on whether a row drops out: a box around the
        // whole world is a filter that keeps all nine.
        QTest::newRow("matches all rows but is active") << "" << ALL << in_box(-90, 90, -180, 180) << true << EVERY_ROW;
        // The BT choice covers row 4, whose type is written " bt ", and row 6, which has none.
        // Rows 5 and 7 have types no box stands for, so no choice can drop them.
        QTest::newRow("BT unticked drops bt and untyped, keeps OTHER and GSM")
            << "" << QStringList{"WIFI", "LTE", "BLE"} << none << true << QList<int>{0, 1, 2, 3, 5, 7, 8};
        QTest::newRow("only BLE keeps types outside the four") << "" << QStringList{"BLE"} << none << true << QList<int>{2, 5, 7};
        QTest::newRow("type in any letter case") << "" << QStringList{"WIFI"} << none << true << QList<int>{0, 1, 5, 7, 8};
        // The conditions are joined by "and": "a" alone finds 0, 1, 2, 4, 5, 6 and 7, WIFI alone
        // keeps 0, 1, 5, 7 and 8, and both together leave 0, 1, 5 and 7.
        QTest::newRow("search and types together") << "a" << QStringList{"WIFI"} << none << true << QList<int>{0, 1, 5, 7};
        // Rows 0 and 2 lie exactly on the corners of this box and count as inside.
        QTest::newRow("box, edges included") << "" << ALL << in_box(51.5, 51.502, -0.122, -0.12) << true << QList<int>{0, 1, 2};
        QTest::newRow("box and search") << "smith" << ALL << in_box(51.5, 51.502, -0.122, -0.12) << true << QList<int>{1};
        QTest::newRow("box and types") << "" << QStringList{"BLE"} << in_box(51, 52, -1, 1) << true << QList<int>{2, 5};
        // Row 7 lies at -175, which is the same meridian as 185, but longitudes are compared as
        // plain numbers, so a box up to 190 does not reach it.
        QTest::newRow("box does not wrap at the antimeridian") << "" << ALL << in_box(-90, 90, 170, 190) << true << QList<int>{};
        // Comparisons with NaN are false, so no longitude can be east of such an edge.
        QTest::newRow("box with a NaN edge holds nothing") << "" << ALL << in_box(-90, 90, nan, 180) << true << QList<int>{};
        QTest::newRow("matches nothing") << "zzz" << ALL << none << true << QList<int>{};
    }

    void filter_rows()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, types);
        QFETCH(std::optional<GeoBox>, box);
        QFETCH(bool, active);
        QFETCH(QList<int>, rows);
        const FilterState state{search, set_of(types), box};
        QCOMPARE(filter_is_active(state), active);
        // The qualified name is needed: inside this class, filter_rows alone means the test slot
        // and hides the function under test.
        QCOMPARE(as_list(skevlin::filter_rows(*fixture(), state)), rows);
        // The same rules over the derived columns.
        QCOMPARE(as_list(skevlin::filter_rows(*fixture(), derive_columns(*fixture()), state)), rows);

        // The window applies a filter as this selection: the same rows, over the table itself;
        // no filter lists no rows at all.
        const Selection selection = Selection::filtered(fixture(), state);
        // Compares pointers: the selection refers to the table it was given and does not copy it.
        QCOMPARE(selection.table(), fixture());
        QCOMPARE(selection.is_filtered(), active);
        // A null list means all rows, which is not the same as an empty list, which means none;
        // callers have to tell them apart.
        QCOMPARE(selection.rows() != nullptr, active);
        QCOMPARE(int(selection.total()), EVERY_ROW.size());
        QCOMPARE(rows_of(selection), rows);
    }

    void selection_generations()
    {
        const Selection none;
        // Generation 0 marks a selection without a table, whether made by default or from a null
        // table. A real one gets another number, as checked below.
        QCOMPARE(none.generation(), quint64(0));
        QCOMPARE(none.count(), std::size_t(0));
        QCOMPARE(Selection::all_of(nullptr).generation(), quint64(0));
        QVERIFY(!Selection::filtered(nullptr, FilterState{"a", {}, {}}).table());

        const Selection all = Selection::all_of(fixture());
        const Selection copy = all;
        QVERIFY(all.generation() != 0);
        // A copy keeps its number because it stands for the same rows in the same places.
        QCOMPARE(copy.generation(), all.generation());
        // Every selection made is new, even one with the same rows: whoever numbered points by
        // an earlier one cannot take them for this one's.
        const QList<quint64> made{all.generation(), Selection::all_of(fixture()).generation(),
                                  Selection::filtered(fixture(), FilterState{"", {}, {}}).generation(),
                                  Selection::filtered(fixture(), FilterState{"smith", {}, {}}).generation(),
                                  Selection::filtered(fixture(), FilterState{"smith", {}, {}}).generation(),
                                  all.within(GeoBox{-90, 90, -180, 180}).generation()};
        // A set drops duplicates, so it is as large as the list only if all six numbers differ,
        // including the two made from the same search.
        QCOMPARE(QSet<quint64>(made.begin(), made.end()).size(), made.size());
    }

    void selection_in_a_box_data()
    {
        QTest::addColumn<QList<int>>("chosen");   // empty: every row
        QTest::addColumn<GeoBox>("box");
        // Places count within the selection, rows within the table. They agree when all rows are
        // selected and part ways once rows are chosen.
        QTest::addColumn<QList<int>>("places");
        QTest::addColumn<QList<int>>("rows");
        QTest::newRow("every row inside")
            << QList<int>{} << GeoBox{-90, 90, -180, 180} << EVERY_ROW << EVERY_ROW;
        QTest::newRow("every row, edges included")
            << QList<int>{} << GeoBox{51.5, 51.502, -0.122, -0.12} << QList<int>{0, 1, 2} << QList<int>{0, 1, 2};
        // Row 7 at latitude -33.9 falls out. The others sit at places 0, 1 and 2, which stand for
        // rows 6, 2 and 4: the order of choosing is kept, not sorted.
        QTest::newRow("chosen rows keep their order")
            << QList<int>{6, 2, 4, 7} << GeoBox{51, 52, -1, 1} << QList<int>{0, 1, 2} << QList<int>{6, 2, 4};
        QTest::newRow("no wrap at the antimeridian")
            << QList<int>{} << GeoBox{-90, 90, 170, 190} << QList<int>{} << QList<int>{};
        QTest::newRow("NaN edge holds nothing")
            << QList<int>{2, 4} << GeoBox{std::nan(""), 90, -180, 180} << QList<int>{} << QList<int>{};
    }

    void selection_in_a_box()
    {
        QFETCH(QList<int>, chosen);
        QFETCH(GeoBox, box);
        QFETCH(QList<int>, places);
        QFETCH(QList<int>, rows);
        // An empty list in the data means the whole table here, so this test cannot express a
        // selection of no rows; selection_extent() has a separate column for that.
        const Selection selection = chosen.isEmpty()
                                        ? Selection::all_of(fixture())
                                        : Selection::of_rows(fixture(), {chosen.begin(), chosen.end()});
        QCOMPARE(as_list(selection.places_in(box)), places);
        const Selection inside = selection.within(box);
        QCOMPARE(inside.table(), fixture());
        // Every row of the table needs no list (nor a copy when exported).
        QCOMPARE(inside.is_filtered(), !(chosen.isEmpty() && rows == EVERY_ROW));
        QCOMPARE(rows_of(inside), rows);
    }

    void selection_extent_data()
    {
        QTest::addColumn<QList<int>>("chosen");   // empty: every row
        // Tells apart the two cases with an empty list: false means the whole table, true a
        // selection that holds no row.
        QTest::addColumn<bool>("filtered");
        QTest::addColumn<std::optional<GeoBox>>("extent");
        // The edges come from different rows: south and west from row 7, north from row 6 and east
        // from row 8.
        QTest::newRow("every row") << QList<int>{} << false << in_box(-33.9, 51.506, -175.0, 0.5);
        QTest::newRow("chosen rows only") << QList<int>{1, 4} << true << in_box(51.501, 51.504, -0.124, -0.121);
        // A single row gives a box without width or height, which is still a box; no row gives no
        // box, as in the next case.
        QTest::newRow("one row") << QList<int>{3} << true << in_box(51.503, 51.503, -0.123, -0.123);
        QTest::newRow("no row") << QList<int>{} << true << std::optional<GeoBox>();
    }

    void selection_extent()
    {
        QFETCH(QList<int>, chosen);
        QFETCH(bool, filtered);
        QFETCH(std::optional<GeoBox>, extent);
        const Selection selection = filtered ? Selection::of_rows(fixture(), {chosen.begin(), chosen.end()})
                                             : Selection::all_of(fixture());
        // The edges are compared exactly, which works because an extent takes its numbers from the
        // rows' coordinates without computing new ones.
        QCOMPARE(selection.extent(), extent);
    }

    void analysis_filters_data()
    {
        QTest::addColumn<FilterState>("state");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QList<int>>("rows");
        using C = SecurityClass;
        using B = RadioBand;
        const QList<int> every{0, 1, 2, 3, 4, 5, 6};
        // Starts from a default state and lets the case change it, so a case names just the fields
        // it is about and the rest stay at their defaults.
        auto with = [](auto set) {
            FilterState s;
            set(s);
            return s;
        };

        QTest::newRow("defaults keep every row") << FilterState{} << false << every;
        QTest::newRow("every class ticked is no choice")
            << with([](FilterState& s) { s.security = ALL_FILTER_SECURITY_CLASSES; }) << false << every;
        QTest::newRow("every band ticked is no choice")
            << with([](FilterState& s) { s.bands = ALL_FILTER_BANDS; }) << false << every;
        // Row 1 is the open network. Rows 5 and 6 are BLE and LTE, whose class is none, and a
        // choice of security leaves such rows alone.
        QTest::newRow("open keeps the open network and the other types")
            << with([](FilterState& s) { s.security = classes({C::open}); }) << true << QList<int>{1, 5, 6};
        QTest::newRow("open and WEP") << with([](FilterState& s) { s.security = classes({C::open, C::wep}); })
                                      << true << QList<int>{1, 2, 5, 6};
        QTest::newRow("unknown is a class of its own")
            << with([](FilterState& s) { s.security = classes({C::unknown}); }) << true << QList<int>{3, 5, 6};
        // The class choice lets rows 5 and 6 through, so getting open networks and nothing else
        // takes the type choice as well.
        QTest::newRow("open networks only, with the type")
            << with([](FilterState& s) {
                   s.security = classes({C::open});
                   s.types = {"WIFI"};
               })
            << true << QList<int>{1};
        // Rows 0 and 2 are on channels 6 and 11. Row 4 has no channel and so no band, and unlike
        // the BLE and LTE rows, a Wi-Fi row without a band is dropped.
        QTest::newRow("2.4 GHz drops Wi-Fi without a channel")
            << with([](FilterState& s) { s.bands = bands({B::ghz_2_4}); }) << true << QList<int>{0, 2, 5, 6};
        QTest::newRow("5 GHz") << with([](FilterState& s) { s.bands = bands({B::ghz_5}); }) << true
                               << QList<int>{1, 3, 5, 6};
        // The Wi-Fi rows give their channel by number, and a channel number gives 2.4 GHz, 5 GHz
        // or nothing. What is left are the two rows of other types.
        QTest::newRow("6 GHz, unknowable by channel") << with([](FilterState& s) { s.bands = bands({B::ghz_6}); })
                                                      << true << QList<int>{5, 6};
        // Unlike class and band, the signal is asked of all types: the LTE row at -95 drops out,
        // and so does row 4, which has no signal.
        QTest::newRow("signal minimum drops rows without a signal")
            << with([](FilterState& s) { s.rssi_min = -70; }) << true << QList<int>{0, 1, 3, 5};
        QTest::newRow("signal maximum") << with([](FilterState& s) { s.rssi_max = -60; }) << true
                                        << QList<int>{0, 2, 5, 6};
        QTest::newRow("signal range")
            << with([](FilterState& s) {
                   s.rssi_min = -70;
                   s.rssi_max = -50;
               })
            << true << QList<int>{0, 1, 5};
        // Both limits are the same number, so the row at exactly -67 passes only because neither
        // end is excluded.
        QTest::newRow("signal range, ends included")
            << with([](FilterState& s) { s.rssi_min = s.rssi_max = -67; }) << true << QList<int>{0};
        // Row 0 is a day too early, row 3 says "garbage" and row 6 has no time. A time that cannot
        // be read fails a time limit of either kind.
        QTest::newRow("since a date drops unreadable and missing times")
            << with([](FilterState& s) { s.since = at("2025-03-02"); }) << true << QList<int>{1, 2, 4, 5};
        QTest::newRow("until, the end included")
            << with([](FilterState& s) { s.until = at("2025-03-02 10:00:00"); }) << true << QList<int>{0, 1};
        QTest::newRow("time range")
            << with([](FilterState& s) {
                   s.since = at("2025-03-02");
                   s.until = at("2025-03-02 12:00:00");
               })
            << true << QList<int>{1, 5};
        // Security leaves 0, 1, 5 and 6, the band removes 1 on channel 36, the signal removes 6 at
        // -95, and both rows left were seen after the start date.
        QTest::newRow("every control at once")
            << with([](FilterState& s) {
                   s.security = classes({C::open, C::wpa2});
                   s.bands = bands({B::ghz_2_4});
                   s.rssi_min = -70;
                   s.since = at("2025-03-01");
               })
            << true << QList<int>{0, 5};
        // Row by row: 1 lies north of the box at 51.6, 3 is too strong at -40, 4 is wpa3, 5 has no
        // "e" in its MAC, SSID or vendor, and 6 is LTE. Rows 0 and 2 pass all five.
        QTest::newRow("with the search, types and box")
            << with([](FilterState& s) {
                   s.search = "e";
                   s.types = {"WIFI", "BLE"};
                   s.box = GeoBox{51.4, 51.55, -1, 1};
                   s.security = classes({C::wpa2, C::wep, C::unknown});
                   s.rssi_max = -60;
               })
            << true << QList<int>{0, 2};
    }

    void analysis_filters()
    {
        QFETCH(FilterState, state);
        QFETCH(bool, active);
        QFETCH(QList<int>, rows);
        const DeviceTable& table = *analysis_fixture();
        QCOMPARE(filter_is_active(state), active);
        QCOMPARE(as_list(skevlin::filter_rows(table, derive_columns(table), state)), rows);
        // Callers without the derived columns get the same rows.
        QCOMPARE(as_list(skevlin::filter_rows(table, state)), rows);
    }

    // A table large enough to be filtered in two halves keeps every passing row once, in order.
    void large_table_in_order()
    {
        QByteArray text = ANALYSIS_FIXTURE;
        // Leaves out the header line, which would otherwise be read as a data row in each copy.
        const QByteArray body = ANALYSIS_FIXTURE.mid(ANALYSIS_FIXTURE.indexOf('\n') + 1);
        const int copies = 12000;   // 84,000 rows
        // Starts at 1 because the text already holds the first copy along with the header.
        for (int c = 1; c < copies; ++c)
            text += body;
        const LoadResult r = load_csv_bytes(std::string_view(text.constData(), std::size_t(text.size())));
        QVERIFY(r.ok());
        FilterState state;
        state.security = classes({SecurityClass::open, SecurityClass::wep});
        QList<int> expected;
        // Rows 1, 2, 5 and 6 of the small table pass, and copy c moves them on by 7c: the second
        // copy adds 8, 9, 12 and 13. A half taken twice, lost or joined in the wrong order breaks
        // this list.
        for (int c = 0; c < copies; ++c)
            expected << 7 * c + 1 << 7 * c + 2 << 7 * c + 5 << 7 * c + 6;
        QCOMPARE(as_list(skevlin::filter_rows(*r.table, derive_columns(*r.table), state)), expected);
    }

    void filter_without_type_column()
    {
        const LoadResult r = load_csv_bytes("lat,lon,ssid\n1,2,a\n3,4,b\n");
        QVERIFY(r.ok());
        // Ticking all the types lets untyped rows through. The parentheses around the expected
        // list keep its comma from splitting the macro's arguments.
        QCOMPARE(as_list(skevlin::filter_rows(*r.table, FilterState{"", set_of(ALL), {}})), (QList<int>{0, 1}));
        // Without a type every row counts as untyped: a partial choice drops them all.
        QCOMPARE(as_list(skevlin::filter_rows(*r.table, FilterState{"", {"WIFI"}, {}})), QList<int>{});
    }

    // The search goes through each column's bytes at once: a match must lie inside one cell,
    // and letters whose lower case differs only under Unicode rules decide as QString does.
    void search_through_column_bytes_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QList<int>>("rows");
        // The first two cells are "q!" and "!r", so with their bytes side by side "!!" would turn
        // up where no single cell has it.
        QTest::newRow("never across two cells") << "!!" << QList<int>{};
        QTest::newRow("whole cell") << "Q!" << QList<int>{0};
        // The cell begins with U+212A, three bytes in UTF-8, whose lower case is the plain
        // one-byte k, so comparing bytes alone would miss it.
        QTest::newRow("Kelvin sign lower-cases to k") << "kitchen" << QList<int>{2};
        QTest::newRow("sharp s is not ss") << "STRASSE" << QList<int>{};
        QTest::newRow("capital sharp s") << "STRA\u1E9EE" << QList<int>{3};
        // The codes of [ and { differ by the same single bit as upper and lower case letters, so
        // folding case by setting that bit on all bytes would match row 4 here. The same goes for
        // @ and the grave accent.
        QTest::newRow("bracket is not brace") << "{x}" << QList<int>{};
        QTest::newRow("at sign is not grave accent") << "`home" << QList<int>{};
        QTest::newRow("at sign") << "@HOME" << QList<int>{5};
        QTest::newRow("across sixteen-byte steps") << "xyzlink" << QList<int>{6};
        // 22 characters: the part beyond the first sixteen has to be compared too.
        QTest::newRow("needle longer than a step") << "456789ABCDEFGHIJKLMNOP" << QList<int>{6};
        QTest::newRow("ASCII in a non-ASCII cell") << "link" << QList<int>{6, 8};
        QTest::newRow("non-ASCII, other case") << "\u00dcN\u00cf" << QList<int>{8};
        // Row 9 begins with U+0130, whose lower case is an i followed by a combining dot, so a
        // search for i finds it. Rows 2, 6 and 8 hold an ordinary i.
        QTest::newRow("dotted capital I lower-cases with an i") << "I" << QList<int>{2, 6, 8, 9};
        // The match ends with the last cell, so a search that reads ahead in steps must neither
        // run past the column nor stop short of it.
        QTest::newRow("last bytes of the column") << "nd" << QList<int>{10};
        QTest::newRow("one letter") << "K" << QList<int>{2, 6, 8};
    }

    void search_through_column_bytes()
    {
        QFETCH(QString, search);
        QFETCH(QList<int>, rows);
        // Written with escapes and converted at run time, so the loader gets the same UTF-8
        // whatever encoding the compiler assumes for the source.
        const QByteArray text = QStringLiteral(
            "SSID,lat,lon\n"
            "q!,1,1\n"
            "!r,1,1\n"
            "\u212Aitchen,1,1\n"
            "Stra\u00dfe,1,1\n"
            "[x],1,1\n"
            "@home,1,1\n"
            "0123456789abcdefghijklmnopqrstuvwxyzLINKX,1,1\n"
            ",1,1\n"
            "\u00dcn\u00efc\u00f6d\u00e9 link,1,1\n"
            "\u0130stanbul,1,1\n"
            "end,1,1\n").toUtf8();
        const LoadResult r = load_csv_bytes(std::string_view(text.constData(), std::size_t(text.size())));
        QVERIFY(r.ok());
        const FilterState state{search, {}, {}};
        QCOMPARE(as_list(skevlin::filter_rows(*r.table, state)), rows);
        QCOMPARE(as_list(skevlin::filter_rows(*r.table, derive_columns(*r.table), state)), rows);
    }

    // Over a table filtered in parts, cut anywhere in its text, the search keeps exactly the
    // rows whose SSID, MAC or vendor, lower-cased as a whole, holds the lower-cased needle,
    // whether it goes through the columns' bytes or, after a box, through the cells left.
    void search_in_parts_as_whole_cells()
    {
        // Mixes letters with one-byte and longer forms, some of which share a lower case. None is
        // a comma, quote or line break, so cells can be joined into CSV without quoting.
        const QStringList pieces{"a", "B", "link", "LiNk", "\u00e9", "\u00c9", "\u212A", "\u0130", "\u00df", "ss", " ", "-"};
        // A fixed seed gives the same table on each run, so a failure can be repeated.
        std::mt19937 random(11);
        auto cell = [&] {
            QString out;
            // Takes up to four pieces, or none, which makes some cells empty.
            for (unsigned k = random() % 5; k > 0; --k)
                out += pieces[int(random() % unsigned(pieces.size()))];
            return out;
        };
        QString text = QStringLiteral("MAC,SSID,Vendor,lat,lon\n");
        QStringList cells;   // per row: MAC, SSID, vendor
        const int n = 90000;
        for (int i = 0; i < n; ++i) {
            const QStringList row{cell(), cell(), cell()};
            // Laid end to end, three to a row: the MAC of row i is at 3i, its SSID at 3i + 1 and
            // its vendor at 3i + 2.
            cells += row;
            text += row.join(',') + QStringLiteral(",%1,1\n").arg(i % 80);
        }
        const QByteArray bytes = text.toUtf8();
        const LoadResult r = load_csv_bytes(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        QVERIFY(r.ok());
        // The expected positions count generated lines, so they hold only if the loader kept them
        // all.
        QCOMPARE(int(r.table->row_count()), n);
        const DerivedColumns derived = derive_columns(*r.table);
        const QStringList searches{"a", "link", "\u00e9", "\u00c9A", "k", "ss", "SS", "b-", "nka", "i", "\u0130"};
        for (const QString& search : searches) {
            const QString needle = search.trimmed().toLower();
            QList<int> expected;
            for (int i = 0; i < n; ++i) {
                // The plain QString version of the rule, which the quick search has to match.
                // Trimming the MAC cannot change the outcome, as a trimmed needle has no blank at
                // either end.
                if (cells[3 * i].trimmed().toLower().contains(needle) || cells[3 * i + 1].toLower().contains(needle) ||
                    cells[3 * i + 2].toLower().contains(needle))
                    expected << i;
            }
            const FilterState state{search, {}, {}};
            QCOMPARE(as_list(skevlin::filter_rows(*r.table, state)), expected);
            QCOMPARE(as_list(skevlin::filter_rows(*r.table, derived, state)), expected);
            // A box that leaves few rows: those are searched cell by cell.
            const FilterState boxed{search, {}, GeoBox{0, 3, -180, 180}};
            // Latitudes run from 0 to 79 over and over, so the box from 0 to 3 leaves 4 rows in
            // 80, or 4,500 of the 90,000, before the search is counted.
            expected.removeIf([](int i) { return i % 80 > 3; });
            QCOMPARE(as_list(skevlin::filter_rows(*r.table, boxed)), expected);
            QCOMPARE(as_list(skevlin::filter_rows(*r.table, derived, boxed)), expected);
        }
    }

    void points_in_box_data()
    {
        QTest::addColumn<QList<int>>("active");   // empty: every row
        QTest::addColumn<GeoBox>("box");
        QTest::addColumn<QList<int>>("points");
        QTest::newRow("every row, edges included") << QList<int>{} << GeoBox{51.5, 51.502, -0.122, -0.12} << QList<int>{0, 1, 2};
        QTest::newRow("places in the active rows") << QList<int>{2, 4, 6} << GeoBox{-90, 90, -180, 180} << QList<int>{0, 1, 2};
        // Row 2 lies at 51.502, just south of the box, so the places returned are 1 and 2,
        // standing for rows 4 and 6.
        QTest::newRow("active rows in part inside") << QList<int>{2, 4, 6} << GeoBox{51.503, 90, -180, 180} << QList<int>{1, 2};
        QTest::newRow("no wrap at the antimeridian") << QList<int>{} << GeoBox{-90, 90, 170, 190} << QList<int>{};
        QTest::newRow("NaN west holds nothing") << QList<int>{} << GeoBox{51, 52, std::nan(""), 1} << QList<int>{};
    }

    void points_in_box()
    {
        QFETCH(QList<int>, active);
        QFETCH(GeoBox, box);
        QFETCH(QList<int>, points);
        std::vector<std::size_t> rows(active.begin(), active.end());
        // A null pointer is how the function is told to take the whole table; a pointer to an
        // empty vector would mean no rows.
        const std::vector<std::size_t>* list = active.isEmpty() ? nullptr : &rows;
        QCOMPARE(as_list(skevlin::points_in_box(*fixture(), list, box)), points);
        // Translates each place back into a table row and checks its coordinates, so a result in
        // the wrong kind of number fails even if the lists happen to agree.
        for (int k : points)
            QVERIFY(box.contains(fixture()->lat(active_row(list, std::size_t(k))),
                                 fixture()->lon(active_row(list, std::size_t(k)))));
    }

    void type_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");   // empty: not a filter type
        QTest::newRow("upper case") << "WIFI" << "WIFI";
        QTest::newRow("lower case with blanks") << " ble " << "BLE";
        QTest::newRow("mixed case") << "Bt" << "BT";
        // OTHER is a type a row may have but not one that can be ticked, which is why rows of that
        // type pass any choice.
        QTest::newRow("OTHER is not chosen by a box") << "other" << "";
        QTest::newRow("unknown") << "GSM" << "";
        QTest::newRow("empty") << "" << "";
    }

    void type_names()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        // A name that is refused gives no value, which becomes an empty string here to match the
        // empty cell in the data.
        QCOMPARE(filter_type_named(name).value_or(QString()), type);
    }
};

QTEST_GUILESS_MAIN(TestDeviceFilter)
#include "tst_device_filter.moc"
