/*
 * Checks the device table from CSV text to cell text, using small in-memory files whose cells can
 * be followed by eye. Most cases load a CSV, take a row, subset or box from the table, and compare
 * a column's cells joined into one string, with a mark for each missing cell. Column kinds are
 * checked beside the texts, because the kind decides whether 6 prints as "6" or "6.0". The last
 * case skips the loader and fills a table through the builder.
 */
#include "skevlin/config.h"
#include "skevlin/csv_loader.h"
#include "skevlin/device_table.h"
#include "skevlin/device_table_builder.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace skevlin;

// QtTest carries data columns through the meta-type system, so this vector type must be declared
// before addColumn and QFETCH can use it for the subset positions.
Q_DECLARE_METATYPE(std::vector<std::size_t>)

namespace {

// A failed load is only logged here and the loader's table pointer is passed on, so callers verify
// the pointer before they use it.
DeviceTablePtr load(const QByteArray& csv)
{
    const LoadResult r = load_csv_bytes(std::string_view(csv.constData(), std::size_t(csv.size())));
    if (!r.ok())
        qWarning("load failed: %s", qPrintable(r.error));
    return r.table;
}

// Text forms of one column, "∅" for missing: "51|52|∅".
QString column_text(const DeviceTable& t, Key key)
{
    QStringList cells;
    // The mark keeps a missing cell apart from a text that is merely empty. A table without rows
    // gives an empty string.
    for (std::size_t i = 0; i < t.row_count(); ++i)
        cells << (t.is_missing(key, i) ? QStringLiteral("∅") : t.text_form(key, i));
    return cells.join(u'|');
}

// Row i has latitude 10 + i and longitude 20 + i, so a box result can be worked out by hand. Row 2
// has no channel and row 3 no ssid; the blank channel makes that whole column floating, while the
// coordinates stay integer.
const QByteArray SIX_ROWS = "lat,lon,ssid,channel,signal\n"
                            "10,20,a,1,-50\n"
                            "11,21,b,6,-60\n"
                            "12,22,c,,-70\n"
                            "13,23,,11,-80\n"
                            "14,24,e,36,-90\n"
                            "15,25,f,40,-99\n";

}  // namespace

// QtTest runs the private slots as tests. A slot with the suffix _data is not a test itself: it
// supplies the rows for the slot with the same name without the suffix.
class TestDeviceTable : public QObject {
    Q_OBJECT

private slots:
    // The rows sit on both sides of each switch of notation: 0.0001 is fixed but 0.00009999 is
    // scientific, and 9999999999999998 is fixed but 1e16 is scientific. Doubles of that size are 2
    // apart, so no double lies between the last two.
    void float_text_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("whole value keeps one zero") << 6.0 << "6.0";
        QTest::newRow("negative whole value") << -67.0 << "-67.0";
        QTest::newRow("shortest round trip") << 51.47783 << "51.47783";
        QTest::newRow("sum that is not exact") << 0.1 + 0.2 << "0.30000000000000004";
        QTest::newRow("zero") << 0.0 << "0.0";
        // Negative zero compares equal to zero, so only the text can show that the sign was kept.
        QTest::newRow("negative zero") << -0.0 << "-0.0";
        QTest::newRow("small magnitude is scientific") << 1e-5 << "1e-05";
        QTest::newRow("smallest fixed magnitude") << 0.0001 << "0.0001";
        QTest::newRow("just below the fixed range") << 0.00009999 << "9.999e-05";
        QTest::newRow("large whole value stays fixed") << 100000.0 << "100000.0";
        QTest::newRow("largest fixed value") << 9999999999999998.0 << "9999999999999998.0";
        QTest::newRow("ten to the sixteen is scientific") << 1e16 << "1e+16";
        QTest::newRow("scientific with fraction") << 1.5e16 << "1.5e+16";
        QTest::newRow("three-digit exponent") << 1e300 << "1e+300";
        QTest::newRow("smallest subnormal") << 5e-324 << "5e-324";
        QTest::newRow("negative scientific") << -2.5e-7 << "-2.5e-07";
        QTest::newRow("infinity") << inf << "inf";
        QTest::newRow("negative infinity") << -inf << "-inf";
    }

    void float_text()
    {
        QFETCH(double, value);
        QFETCH(QString, expected);
        // The namespace is needed: inside this class the plain name finds the test slot, which
        // takes no arguments.
        QCOMPARE(skevlin::float_text(value), expected);
        // Starting from a non-empty string proves that the text is added at the end and does not
        // replace what is there.
        std::string appended = "x";
        append_float_text(appended, value);
        QCOMPARE(QString::fromStdString(appended), u'x' + expected);
    }

    void key_names_match_alias_tables()
    {
        // The optional keys' names and order are those of the alias tables.
        QCOMPARE(key_name(Key::lat), QStringLiteral("lat"));
        QCOMPARE(key_name(Key::lon), QStringLiteral("lon"));
        // Counts up from the first optional key. Each alias entry must map to the next enum value,
        // so swapping two entries in either place fails here.
        int expected = int(Key::bssid);
        for (const auto& [name, aliases] : OPTIONAL_ALIASES) {
            const auto key = key_from_name(name);
            QVERIFY2(key.has_value(), qPrintable(name));
            QCOMPARE(int(*key), expected++);
            QCOMPARE(key_name(*key), name);
        }
        // The count now stands one past the last alias entry; a key added to the enum without an
        // entry would leave it short of KEY_COUNT.
        QCOMPARE(expected, KEY_COUNT);
        // Only the key's own name is looked up, not the header spellings that the loader accepts
        // for it.
        QVERIFY(!key_from_name(QStringLiteral("latitude")).has_value());
    }

    void number_kinds_and_text_forms_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("texts");
        QTest::newRow("integer channel prints whole")
            << QByteArray("lat,lon,channel\n1,2,6\n1,2,11\n") << "channel" << int(NumberKind::integer) << "6|11";
        QTest::newRow("one blank channel makes it floating")
            << QByteArray("lat,lon,channel\n1,2,6\n1,2,\n") << "channel" << int(NumberKind::floating) << "6.0|∅";
        QTest::newRow("letters in signal are missing, column floating")
            << QByteArray("lat,lon,signal\n1,2,-67\n1,2,strong\n") << "signal" << int(NumberKind::floating) << "-67.0|∅";
        QTest::newRow("whole latitudes are integers")
            << QByteArray("lat,lon\n51,0\n52,0\n") << "lat" << int(NumberKind::integer) << "51|52";
        // Longitude 999 is out of range, so the third row is dropped, yet its 51.5 still decides
        // the kind: the remaining 51 prints as "51.0".
        QTest::newRow("a dropped row's fraction makes latitude floating")
            << QByteArray("lat,lon\n51,0\n52,0\n51.5,999\n") << "lat" << int(NumberKind::floating) << "51.0|52.0";
        // 1E5 is a whole number, but the exponent form alone makes it floating, hence "100000.0".
        QTest::newRow("exponent without point")
            << QByteArray("lat,lon,signal\n1,2,1e-5\n1,2,1E5\n") << "signal" << int(NumberKind::floating) << "1e-05|100000.0";
        // The blanks around the name belong to the value, while the word NULL counts as missing.
        QTest::newRow("text kept exactly")
            << QByteArray("lat,lon,ssid\n1,2, Café \n1,2,NULL\n") << "ssid" << int(NumberKind::text) << QString::fromUtf8(" Café |∅");
    }

    void number_kinds_and_text_forms()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, key);
        QFETCH(int, kind);
        QFETCH(QString, texts);
        const DeviceTablePtr t = load(csv);
        QVERIFY(t);
        // Dereferenced unchecked, so the data rows must use exact key names.
        const Key k = *key_from_name(key);
        QCOMPARE(int(t->column_kind(k)), kind);
        QCOMPARE(column_text(*t, k), texts);
    }

    void only_coordinates()
    {
        const DeviceTablePtr t = load("Latitude,Longitude,Notes\n1.5,2.5,hello\n");
        QVERIFY(t);
        // The Notes header matches no key, so its column does not enter the table.
        QCOMPARE(t->column_keys(), (std::vector<Key> {Key::lat, Key::lon}));
        QVERIFY(!t->has_column(Key::ssid));
        QCOMPARE(t->lat(0), 1.5);
        QCOMPARE(t->lon(0), 2.5);
    }

    // Three states are told apart: the ssid column exists but its cell is blank (missing), vendor
    // has no column at all (absent), and channel holds a value.
    void row_tells_absent_missing_and_value()
    {
        const DeviceTablePtr t = load("lat,lon,ssid,channel\n51,-1,,6\n");
        QVERIFY(t);
        const DeviceRow row = t->row(0);
        QVERIFY(row.has(Key::ssid));
        QVERIFY(row.value(Key::ssid).is_missing());
        QVERIFY(!row.has(Key::vendor));
        QVERIFY(row.value(Key::vendor).is_absent());
        QCOMPARE(row.value(Key::channel), Value::of_integer(6));
        QCOMPARE(row.value(Key::lat).text_form(), QStringLiteral("51"));
        QCOMPARE(row.value(Key::lon).to_double(), -1.0);
        // NaN is unequal even to itself, so it is tested with isnan.
        QVERIFY(std::isnan(row.value(Key::ssid).to_double()));
        QVERIFY(DeviceRow().empty());
        QVERIFY(!row.empty());
    }

    void row_outlives_its_table()
    {
        // Declared outside the inner block, so the test's table pointer is gone when the text is
        // read. A row that merely borrowed the table's memory would fail here.
        DeviceRow row;
        {
            DeviceTablePtr t = load("lat,lon,ssid\n1,2,kept after the table\n");
            QVERIFY(t);
            row = t->row(0);
        }
        QCOMPARE(row.value(Key::ssid).text(), QStringLiteral("kept after the table"));
    }

    void subset_data()
    {
        QTest::addColumn<std::vector<std::size_t>>("positions");
        QTest::addColumn<QString>("ssids");
        QTest::addColumn<QString>("channels");
        QTest::newRow("order of the list") << std::vector<std::size_t> {4, 0, 2} << "e|a|c" << "36.0|1.0|∅";
        QTest::newRow("repeated position") << std::vector<std::size_t> {1, 1} << "b|b" << "6.0|6.0";
        QTest::newRow("missing text stays missing") << std::vector<std::size_t> {3} << "∅" << "11.0";
        QTest::newRow("empty") << std::vector<std::size_t> {} << "" << "";
    }

    void subset()
    {
        QFETCH(std::vector<std::size_t>, positions);
        QFETCH(QString, ssids);
        QFETCH(QString, channels);
        const DeviceTablePtr t = load(SIX_ROWS);
        QVERIFY(t);
        // Positions count from zero and may repeat or run backwards: {4, 0, 2} gives e, a, c. The
        // kind is inherited, not worked out again, so {1, 1} prints 6.0 although neither cell is
        // blank.
        const DeviceTable s = t->subset(positions);
        QCOMPARE(s.row_count(), positions.size());
        QCOMPARE(s.column_keys(), t->column_keys());
        for (Key k : t->column_keys())
            QCOMPARE(int(s.column_kind(k)), int(t->column_kind(k)));
        QCOMPARE(column_text(s, Key::ssid), ssids);
        QCOMPARE(column_text(s, Key::channel), channels);
        // A subset of a subset reads the same cells.
        if (s.row_count() > 0) {
            // Position 0 means the first row of the subset, not of the loaded table: after {4, 0,
            // 2} it must give "e", not "a".
            const DeviceTable again = s.subset({0});
            QCOMPARE(again.row(0).value(Key::ssid), s.row(0).value(Key::ssid));
        }
    }

    void box_data()
    {
        QTest::addColumn<double>("south");
        QTest::addColumn<double>("north");
        QTest::addColumn<double>("west");
        QTest::addColumn<double>("east");
        QTest::addColumn<QString>("ssids");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Latitudes 11 to 13 and longitudes 21 to 23 take in rows 1, 2 and 3, the outer two lying
        // exactly on the bounds.
        QTest::newRow("edges are inside") << 11.0 << 13.0 << 21.0 << 23.0 << "b|c|∅";
        QTest::newRow("everything") << -90.0 << 90.0 << -180.0 << 180.0 << "a|b|c|∅|e|f";
        QTest::newRow("degenerate box on one point") << 12.0 << 12.0 << 22.0 << 22.0 << "c";
        QTest::newRow("nothing inside") << 0.0 << 5.0 << 0.0 << 5.0 << "";
        QTest::newRow("inverted bounds select nothing") << 13.0 << 11.0 << 21.0 << 23.0 << "";
        // Every ordered comparison with NaN is false, so no row can count as inside.
        QTest::newRow("NaN bound selects nothing") << nan << 90.0 << -180.0 << 180.0 << "";
    }

    void box()
    {
        QFETCH(double, south);
        QFETCH(double, north);
        QFETCH(double, west);
        QFETCH(double, east);
        QFETCH(QString, ssids);
        const DeviceTablePtr t = load(SIX_ROWS);
        QVERIFY(t);
        const DeviceTable b = t->box(south, north, west, east);
        QCOMPARE(column_text(b, Key::ssid), ssids);
        // Holds for the empty results too: the kind does not depend on any row being left.
        QCOMPARE(int(b.column_kind(Key::lat)), int(NumberKind::integer));
    }

    void column_left_empty_by_the_file()
    {
        const DeviceTablePtr t = load("lat,lon,vendor,signal\n1,2,,\n3,4,NULL,x\n");
        QVERIFY(t);
        QVERIFY(t->has_column(Key::vendor));
        QCOMPARE(int(t->column_kind(Key::signal)), int(NumberKind::floating));
        QVERIFY(t->row(1).value(Key::vendor).is_missing());
        QVERIFY(t->row(0).value(Key::signal).is_missing());
        // The box keeps only the second row (3, 4), which is then position 0 and is taken twice.
        const DeviceTable s = t->box(2, 4, 3, 5).subset({0, 0});
        QCOMPARE(column_text(s, Key::vendor), QStringLiteral("∅|∅"));
        QCOMPARE(column_text(s, Key::signal), QStringLiteral("∅|∅"));
        QCOMPARE(column_text(s, Key::lat), QStringLiteral("3|3"));
    }

    void box_does_not_wrap()
    {
        const DeviceTablePtr t = load("lat,lon\n0,-175\n0,175\n0,180\n");
        QVERIFY(t);
        // An east bound of 190 is not carried round to -170; if it were, the point at -175 would
        // be selected as well.
        QCOMPARE(column_text(t->box(-10, 10, 170, 190), Key::lon), QStringLiteral("175|180"));
    }

    void append_text_form_by_kind()
    {
        const DeviceTablePtr t = load("lat,lon,ssid,channel,signal\n1.25,2,net,6,\n");
        QVERIFY(t);
        std::string out;
        // A separator follows every column, so the blank signal shows up as two semicolons in a
        // row.
        for (Key k : t->column_keys()) {
            t->append_text_form(out, k, 0);
            out += ';';
        }
        t->append_text_form(out, Key::vendor, 0);   // absent: nothing
        QCOMPARE(QString::fromStdString(out), QStringLiteral("1.25;2;net;6;;"));
        QCOMPARE(t->text_view(Key::ssid, 0), std::string_view("net"));
        // A numeric column has no stored text to view, though its text form can still be appended.
        QVERIFY(t->text_view(Key::channel, 0).empty());
    }

    void hand_built_table_on_shared_arena()
    {
        // Tables may also be built column by column on the shared arena.
        DeviceTableBuilder builder;
        // The returned index names the column in the append calls that follow. Every column gets
        // two cells, which gives the table its two rows.
        const std::size_t lat = builder.add_column(Key::lat, NumberKind::floating);
        builder.append_floating(lat, 1.5);
        builder.append_floating(lat, 2.5);
        const std::size_t lon = builder.add_column(Key::lon, NumberKind::integer);
        builder.append_integer(lon, 3);
        builder.append_integer(lon, 4);
        // Cells need not start at the arena's beginning: another column's come first.
        const std::size_t bssid = builder.add_column(Key::bssid, NumberKind::text,
                                                     DeviceTableBuilder::TextPlace::shared_arena);
        // These nine bytes come first in the arena and the missing cell adds none, so the ssid
        // column's first offset is 9.
        builder.append_text(bssid, "unrelated");
        builder.append_missing(bssid);
        const std::size_t ssid = builder.add_column(Key::ssid, NumberKind::text,
                                                    DeviceTableBuilder::TextPlace::shared_arena);
        builder.append_text(ssid, "first");
        builder.append_missing(ssid);
        const DeviceTable t = builder.finish();
        QCOMPARE(t.row_count(), std::size_t(2));
        // Index 3 is ssid, the fourth column added. It has no text of its own and reads from the
        // shared arena.
        QVERIFY(!t.columns()[3].own_text);
        QCOMPARE(t.columns()[3].offsets.front(), std::uint32_t(9));
        QCOMPARE(t.text_form(Key::ssid, 0), QStringLiteral("first"));
        QVERIFY(t.is_missing(Key::ssid, 1));
        QCOMPARE(t.lon(1), 4.0);
        // Reversing the rows checks that offsets which do not begin at zero are still followed
        // correctly.
        const DeviceTable s = t.subset({1, 0});
        QCOMPARE(column_text(s, Key::ssid), QStringLiteral("∅|first"));
        QCOMPARE(column_text(s, Key::lat), QStringLiteral("2.5|1.5"));
    }
};

// Runs without a GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(TestDeviceTable)
#include "tst_device_table.moc"
