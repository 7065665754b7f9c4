// Devices found in small hand-made surveys: which rows are one device, and its figures.
#include "skevlin/csv_loader.h"
#include "skevlin/csv_writer.h"
#include "skevlin/device_index.h"
#include "skevlin/sighting_time.h"

#include <QtTest>

#include <cmath>
#include <cstring>

using namespace skevlin;

namespace {

// Rows are named by their SSID.
const QByteArray HEADER = "MAC,SSID,FirstSeen,RSSI,CurrentLatitude,CurrentLongitude,Type\n";

// Rows are given without the header, so each must hold seven fields in HEADER's order and end with
// a newline. When loading fails, the reason goes to the test log and the table pointer is returned
// as the loader left it, for the caller to check.
DeviceTablePtr load(const QByteArray& rows)
{
    const QByteArray csv = HEADER + rows;
    const LoadResult r = load_csv_bytes(std::string_view(csv.constData(), std::size_t(csv.size())));
    if (!r.ok())
        qWarning("load failed: %s", qPrintable(r.error));
    return r.table;
}

// "a b|c": the devices in order, each as the names of its rows.
QString devices_of(const DeviceTable& table, const DeviceIndex& index)
{
    QStringList devices;
    // Devices are listed in index order and not sorted, so a comparison with the result also fixes
    // how devices are numbered. "a c|b" means device 0 holds rows a and c and device 1 holds row
    // b.
    for (std::size_t d = 0; d < index.device_count(); ++d) {
        QStringList names;
        for (std::size_t k = 0; k < index.sightings(d); ++k)
            names << table.text_form(Key::ssid, std::size_t(index.sighting_rows(d)[k]));
        devices << names.join(u' ');
    }
    return devices.join(u'|');
}

// A survey large enough to be indexed over the cores: devices from a pool, their MACs written
// in every form and letter case, cell identifiers, rows without a MAC, types in any case,
// missing RSSI and unreadable times, sightings near each other and far apart.
QByteArray large_survey(int rows)
{
    QByteArray csv = HEADER;
    // A fixed seed gives one build the same rows on every run, so a failure can be repeated.
    // Adding or removing a call to next() changes everything drawn after it.
    std::uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned arithmetic wrapping at 32 bits. The
    // low bits of such a generator repeat quickly, so the lowest eight are dropped. The result
    // lies in 0 to below - 1, and below must not be zero.
    auto next = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    static const char* TYPES[] = {"WIFI", "wifi ", "BLE", "LTE"};
    for (int i = 0; i < rows; ++i) {
        const std::uint32_t device = next(20000);
        // Forms 0 to 3 spell the address, form 4 writes a cell identifier, and form 5 matches no
        // branch below, which leaves the MAC empty for about one row in six.
        const std::uint32_t form = next(6);
        QByteArray mac;
        // The leading digit a keeps this at exactly twelve lower-case digits for every device
        // below 20000, which the fixed slices below depend on. Device 1 gives a0b0c0000001.
        const QByteArray hex = QByteArray::number(0xa0b0c0000000ULL + device, 16);
        if (form == 0)
            mac = hex.left(2) + ':' + hex.mid(2, 2) + ':' + hex.mid(4, 2) + ':' + hex.mid(6, 2) + ':' + hex.mid(8, 2) + ':' + hex.mid(10, 2);
        else if (form == 1)
            mac = (hex.left(2) + '-' + hex.mid(2, 2) + '-' + hex.mid(4, 2) + '-' + hex.mid(6, 2) + '-' + hex.mid(8, 2) + '-' + hex.mid(10, 2)).toUpper();
        else if (form == 2)
            mac = hex.left(4) + '.' + hex.mid(4, 4) + '.' + hex.mid(8, 4);
        else if (form == 3)
            mac = ' ' + hex.toUpper();
        else if (form == 4)
            mac = "310260_" + QByteArray::number(device % 500);
        // The type follows from the device number, so rows of one address always agree once
        // trimmed and upper-cased. Multiples of three draw one of the two WIFI spellings; of the
        // rest, even numbers are BLE and odd ones LTE. Device 7 gives 2 + 1, so LTE.
        const QByteArray type = TYPES[device % 3 == 0 ? next(2) : 2 + device % 2];
        // One row in ten has no RSSI. The others take one of only 60 levels, -30 to -89, so equal
        // strongest signals within a device do occur and the tie rules are used.
        const QByteArray rssi = next(10) == 0 ? QByteArray() : QByteArray::number(-30 - int(next(60)));
        // Every form the index reads its own way or hands to the parser.
        static const char* TIME_FORMS[] = {"2025-01-0%1 10:00:00", "2025-1-%1 9:5:0", "2025-01-0%1T10:00:07",
                                           " 2025-01-0%1 10:00:00", "2025-02-2%1 23:59:59", "2025-01-0%1 24:00:00"};
        const bool unreadable = next(20) == 0;
        // A single digit from 1 to 9, so it fits every pattern, padded or not. In the February
        // pattern it gives the 21st to the 29th, and 2025 has no 29 February, so some well-formed
        // dates name no real day.
        const QByteArray day = QByteArray::number(1 + next(9));
        const QByteArray time = unreadable ? QByteArray("soon") : QByteArray(TIME_FORMS[i % 6]).replace("%1", day);
        // Every fourth device is scattered over two degrees, the others over a thousandth of a
        // degree, about 111 m in latitude. With six decimals written below, the small scatter
        // still keeps its steps of 0.000001.
        const double spread = device % 4 == 0 ? 2.0 : 0.001;
        csv += mac + ",n" + QByteArray::number(i) + ',' + time + ',' + rssi + ',' +
               QByteArray::number(50 + spread * next(1000) / 1000.0, 'f', 6) + ',' +
               QByteArray::number(8 + spread * next(1000) / 1000.0, 'f', 6) + ',' + type + '\n';
    }
    return csv;
}

// Exact equality and not closeness: even 0.0 and -0.0 differ. Two NaNs count as equal whatever
// their bits, because NaN is how a device without any RSSI reports its best signal.
bool same_bits(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// A metre at the equator, in degrees of longitude.
constexpr double METRE = 1.0 / 111195.08023353292;

}  // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. QFETCH finds a column by its name, and
// the variable must have the column's exact type.
class TestDeviceIndex : public QObject {
    Q_OBJECT

private slots:
    void mac_forms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qulonglong>("expected");   // 0: no address
        const qulonglong mac = 0xaabbccddee01ULL;
        QTest::newRow("colons") << "aa:bb:cc:dd:ee:01" << mac;
        QTest::newRow("dashes, capitals") << "AA-BB-CC-DD-EE-01" << mac;
        QTest::newRow("dotted groups of four") << "aabb.ccdd.ee01" << mac;
        QTest::newRow("two halves") << "aabbcc-ddee01" << mac;
        QTest::newRow("bare, mixed case, blanks around") << " aAbBcCdDeE01 " << mac;
        QTest::newRow("mixed separators") << "aa:bb-cc:dd:ee:01" << 0ULL;
        QTest::newRow("five groups") << "aa:bb:cc:dd:ee" << 0ULL;
        QTest::newRow("not hexadecimal") << "aa:bb:cc:dd:ee:0g" << 0ULL;
        QTest::newRow("cell identifier") << "310260_10241_7" << 0ULL;
        // It has twelve valid digits and one kind of separator, and is refused only because groups
        // of three are not an accepted grouping.
        QTest::newRow("separator at a wrong place") << "aab:bcc:dde:e01" << 0ULL;
        // The usual 17-byte form is read a vector at a time: every byte's place and value counts.
        QTest::newRow("colons, every digit") << "01:23:45:67:89:af" << 0x0123456789afULL;
        // The two digits of each pair differ, here and in the row before. In aa:bb:cc:dd:ee:01
        // only the last pair would show that the halves of a byte had been swapped.
        QTest::newRow("dashes, capitals, every digit") << "FE-DC-BA-98-76-54" << 0xfedcba987654ULL;
        QTest::newRow("colons, mixed case") << "aB:Cd:eF:A0:9b:Fc" << 0xabcdefa09bfcULL;
        QTest::newRow("dotted pairs") << "aa.bb.cc.dd.ee.01" << mac;
        QTest::newRow("blanks around the usual form") << "\taa:bb:cc:dd:ee:01 " << mac;
        // This row and the next five each put in one byte lying just outside a range of valid
        // digits, where a bound that is off by one would let it through. All stay 17 bytes long,
        // so they are not refused for their length.
        QTest::newRow("byte after '9'") << "aa:bb:cc:dd:ee:0:" << 0ULL;
        QTest::newRow("byte before 'A'") << "@a:bb:cc:dd:ee:01" << 0ULL;
        QTest::newRow("byte after 'f'") << "aa:bg:cc:dd:ee:01" << 0ULL;
        QTest::newRow("byte before 'a'") << "aa:bb:cc:`d:ee:01" << 0ULL;
        QTest::newRow("byte after 'F'") << "aa:bb:cc:dd:eG:01" << 0ULL;
        QTest::newRow("byte before '0'") << "aa:bb:cc:dd:ee:/1" << 0ULL;
        QTest::newRow("not hexadecimal, first byte") << "xa:bb:cc:dd:ee:01" << 0ULL;
        // Both bytes of this letter are above 0x7f, so they turn negative when compared as signed
        // chars and would pass a check made only against an upper bound.
        QTest::newRow("bytes above ASCII") << "aa:bb:cc:dd:\u00e9:01" << 0ULL;   // 17 bytes in UTF-8
        QTest::newRow("separator in place of a digit") << "aa:bb:cc:dd:ee::1" << 0ULL;
        // Only one separator differs from the rest, at the far end here and at the near end in the
        // next row, so comparing just some of the separators with each other is not enough.
        QTest::newRow("last separator differs") << "aa-bb-cc-dd-ee:01" << 0ULL;
        QTest::newRow("first separator differs") << "aa-bb:cc:dd:ee:01" << 0ULL;
        // All other places are right and the length is still 17, so the parser must check that
        // separators are present as well as that digits are valid.
        QTest::newRow("digit in place of a separator") << "aa:bb:cc:dd:ee001" << 0ULL;
        QTest::newRow("one byte short") << "aa:bb:cc:dd:ee:0" << 0ULL;
        QTest::newRow("one byte long") << "aa:bb:cc:dd:ee:011" << 0ULL;
        QTest::newRow("eleven digits bare") << "aabbccddee0" << 0ULL;
        QTest::newRow("thirteen digits bare") << "aabbccddee012" << 0ULL;
    }

    void mac_forms()
    {
        QFETCH(QString, text);
        QFETCH(qulonglong, expected);
        // toStdString gives UTF-8, which is what makes the row with bytes above ASCII 17 bytes
        // long. Since no address is folded into 0 below, an address of all zeros could not be
        // listed here as an accepted one.
        const std::optional<std::uint64_t> mac = parse_mac(text.toStdString());
        QCOMPARE(mac.value_or(0), expected);
    }

    void devices_data()
    {
        QTest::addColumn<QByteArray>("rows");
        QTest::addColumn<QString>("devices");
        QTest::newRow("one address in every form")
            << QByteArray("aa:bb:cc:dd:ee:01,a,,-50,1,1,WIFI\n"
                          "AA-BB-CC-DD-EE-01,b,,-50,1,1,WIFI\n"
                          "aabb.ccdd.ee01,c,,-50,1,1,WIFI\n"
                          "aa:bb:cc:dd:ee:02,x,,-50,1,1,WIFI\n"
                          "AaBbCcDdEe01,d,,-50,1,1,WIFI\n")
            << "a b c d|x";
        // The type is part of what makes a device, compared without blanks or case, so " wifi "
        // joins WIFI. An empty type is a type like any other: d and e share one device, apart from
        // a.
        QTest::newRow("same address, another type; type in any case")
            << QByteArray("aa:bb:cc:dd:ee:01,a,,-50,1,1,WIFI\n"
                          "aa:bb:cc:dd:ee:01,b,,-50,1,1,BLE\n"
                          "aa:bb:cc:dd:ee:01,c,,-50,1,1, wifi \n"
                          "aa:bb:cc:dd:ee:01,d,,-50,1,1,\n"
                          "aa:bb:cc:dd:ee:01,e,,-50,1,1,\n")
            << "a c|b|d e";
        // Text that is no MAC address loses its outer blanks but keeps its case, so Cell-A and
        // cell-a are two devices, while the letter case of a real address does not matter.
        QTest::newRow("cell identifiers as trimmed text")
            << QByteArray("310260_1_2,a,,-50,1,1,LTE\n"
                          " 310260_1_2 ,b,,-50,1,1,LTE\n"
                          "310260_1_3,c,,-50,1,1,LTE\n"
                          "Cell-A,d,,-50,1,1,LTE\n"
                          "cell-a,e,,-50,1,1,LTE\n")
            << "a b|c|d|e";
        // A field of blanks counts as empty. Without an identifier nothing shows that two rows
        // belong together, so they are not merged even though all else but the name is equal.
        QTest::newRow("rows without a MAC are devices of their own")
            << QByteArray(",a,,-50,1,1,WIFI\n"
                          ",b,,-50,1,1,WIFI\n"
                          "  ,c,,-50,1,1,WIFI\n")
            << "a|b|c";
        // Mixed separators make the MAC unparseable, so b does not join a although the digits are
        // the same. It is then compared as text, and c matches it exactly.
        QTest::newRow("near-addresses are text")
            << QByteArray("aa:bb:cc:dd:ee:01,a,,-50,1,1,WIFI\n"
                          "aa:bb-cc:dd:ee:01,b,,-50,1,1,WIFI\n"
                          "aa:bb-cc:dd:ee:01,c,,-50,1,1,WIFI\n")
            << "a|b c";
    }

    void devices()
    {
        QFETCH(QByteArray, rows);
        QFETCH(QString, devices);
        const DeviceTablePtr table = load(rows);
        // QVERIFY leaves the test function when it fails, so the table is not dereferenced after a
        // failed load.
        QVERIFY(table);
        const DeviceIndex index = build_device_index(*table);
        QCOMPARE(devices_of(*table, index), devices);
        // The index keeps the grouping in both directions, row to device and device to rows. Each
        // row must be found in the list of the device it is said to belong to.
        for (std::size_t r = 0; r < table->row_count(); ++r) {
            const std::size_t d = std::size_t(index.device_of_row(r));
            const std::int32_t* rows_of = index.sighting_rows(d);
            QVERIFY(std::find(rows_of, rows_of + index.sightings(d), std::int32_t(r)) != rows_of + index.sightings(d));
        }
    }

    // One device's sightings: count, times, strongest signal and the row standing for it.
    void figures_data()
    {
        QTest::addColumn<QByteArray>("rows");
        QTest::addColumn<QString>("representative");
        QTest::addColumn<double>("best");   // NaN: none
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        const double none = std::nan("");
        QTest::newRow("strongest wins")
            << QByteArray("m,a,2025-01-01 10:00:00,-70,1,1,WIFI\n"
                          "m,b,2025-01-01 10:00:01,-50,1,1,WIFI\n"
                          "m,c,2025-01-01 10:00:02,-60,1,1,WIFI\n")
            << "b" << -50.0 << "2025-01-01 10:00:00" << "2025-01-01 10:00:02";
        // The winner is neither the first nor the last row, so file order alone cannot give the
        // right answer: b is the latest at 10:00:05.
        QTest::newRow("a tie goes to the latest")
            << QByteArray("m,a,2025-01-01 10:00:00,-50,1,1,WIFI\n"
                          "m,b,2025-01-01 10:00:05,-50,1,1,WIFI\n"
                          "m,c,2025-01-01 10:00:01,-50,1,1,WIFI\n")
            << "b" << -50.0 << "2025-01-01 10:00:00" << "2025-01-01 10:00:05";
        // The rule is signal, then time, then row. Rows a and b tie on the first two and b comes
        // later; c is the last row of all but loses on its earlier time.
        QTest::newRow("a tie at one time goes to the later row")
            << QByteArray("m,a,2025-01-01 10:00:00,-50,1,1,WIFI\n"
                          "m,b,2025-01-01 10:00:00,-50,1,1,WIFI\n"
                          "m,c,2025-01-01 09:00:00,-50,1,1,WIFI\n")
            << "b" << -50.0 << "2025-01-01 09:00:00" << "2025-01-01 10:00:00";
        // Times must be compared as times and not as text: as text "2025-3-9" sorts after
        // "2025-03-21", which would get both the first and the last sighting wrong.
        QTest::newRow("unpadded times")
            << QByteArray("m,a,2025-3-21 23:8:20,-50,1,1,WIFI\n"
                          "m,b,2025-03-21 23:10:00,-60,1,1,WIFI\n"
                          "m,c,2025-3-9 1:0:0,-60,1,1,WIFI\n")
            << "a" << -50.0 << "2025-03-09 01:00:00" << "2025-03-21 23:10:00";
        // An unknown time loses the tie to a known one, so a wins although b and c are later rows.
        // It also stays out of the range, where otherwise it would become the first sighting.
        QTest::newRow("unreadable times are unknown, below any time")
            << QByteArray("m,a,2025-01-01 10:00:00,-50,1,1,WIFI\n"
                          "m,b,yesterday,-50,1,1,WIFI\n"
                          "m,c,2025-02-30 10:00:00,-50,1,1,WIFI\n")
            << "a" << -50.0 << "2025-01-01 10:00:00" << "2025-01-01 10:00:00";
        // Two unknown times are equal, so the tie falls through to the later row. The empty texts
        // stand for a device whose first and last times are both unknown.
        QTest::newRow("no time at all")
            << QByteArray("m,a,,-50,1,1,WIFI\n"
                          "m,b,never,-50,1,1,WIFI\n")
            << "b" << -50.0 << "" << "";
        // Row b cannot stand for the device, yet its time still counts: the last sighting is its
        // 10:00:09. Time range and representative are worked out independently.
        QTest::newRow("a missing RSSI ranks below any")
            << QByteArray("m,a,2025-01-01 10:00:00,-95,1,1,WIFI\n"
                          "m,b,2025-01-01 10:00:09,,1,1,WIFI\n")
            << "a" << -95.0 << "2025-01-01 10:00:00" << "2025-01-01 10:00:09";
        QTest::newRow("no RSSI at all: the latest")
            << QByteArray("m,a,2025-01-01 10:00:00,,1,1,WIFI\n"
                          "m,b,2025-01-01 10:00:09,,1,1,WIFI\n"
                          "m,c,2025-01-01 10:00:01,,1,1,WIFI\n")
            << "b" << none << "2025-01-01 10:00:00" << "2025-01-01 10:00:09";
    }

    void figures()
    {
        QFETCH(QByteArray, rows);
        QFETCH(QString, representative);
        QFETCH(double, best);
        QFETCH(QString, first);
        QFETCH(QString, last);
        const DeviceTablePtr table = load(rows);
        QVERIFY(table);
        const DeviceIndex index = build_device_index(*table);
        QCOMPARE(index.device_count(), std::size_t(1));
        QCOMPARE(index.sightings(0), table->row_count());
        QCOMPARE(table->text_form(Key::ssid, index.representative_row(0)), representative);
        // NaN is not equal to itself, so a missing best signal is tested with isnan.
        if (std::isnan(best))
            QVERIFY(std::isnan(index.best_signal(0)));
        else
            QCOMPARE(index.best_signal(0), best);
        // UNKNOWN_TIME is a marker and not a moment, so it is turned into an empty text here and
        // never formatted. Known times come out padded, which is why the unpadded case expects
        // padded texts.
        auto text = [](std::int64_t t) { return t == UNKNOWN_TIME ? QString() : sighting_time_text(t); };
        QCOMPARE(text(index.first_seen(0)), first);
        QCOMPARE(text(index.last_seen(0)), last);
    }

    // Positions against values worked out by hand (on the equator a degree of longitude is
    // 111,195.08 m).
    void estimates_data()
    {
        QTest::addColumn<QByteArray>("rows");
        QTest::addColumn<double>("strongest_lat");
        QTest::addColumn<double>("strongest_lon");
        QTest::addColumn<double>("centre_lat");
        QTest::addColumn<double>("centre_lon");
        // 10 dB weaker weighs a tenth: 0.011 * 0.1 / 1.1.
        QTest::newRow("ten decibels, a tenth of the weight")
            << QByteArray("m,a,,-50,0,0,WIFI\n"
                          "m,b,,-60,0,0.011,WIFI\n")
            << 0.0 << 0.0 << 0.0 << 0.001;
        // 3 dB is about half: 10^-0.3 = 0.501187; 1 * 0.501187 / 1.501187.
        QTest::newRow("three decibels, about half")
            << QByteArray("m,a,,-60,1,0,WIFI\n"
                          "m,b,,-57,0,0,WIFI\n")
            << 0.0 << 0.0 << 0.3338606 << 0.0;
        // The row without RSSI weighs as the weakest (0.1): lat 0.011 * 0.1 / 1.2.
        QTest::newRow("without RSSI, the smallest weight present")
            << QByteArray("m,a,,-50,0,0,WIFI\n"
                          "m,b,,-60,0,0.012,WIFI\n"
                          "m,c,,,0.012,0,WIFI\n")
            << 0.0 << 0.0 << 0.001 << 0.001;
        QTest::newRow("no RSSI at all: plain centre, the latest row as strongest")
            << QByteArray("m,a,2025-01-01 10:00:00,,0,0,WIFI\n"
                          "m,b,2025-01-01 10:00:01,,2,4,WIFI\n")
            << 2.0 << 4.0 << 1.0 << 2.0;
        // A plain mean of the longitudes would be 0.01, on the other side of the Earth. Taken on
        // one side of the line they are 179.99 and 180.03, with the mean 180.01, which is -179.99.
        // Signals tie and no row has a time, so the later row is the strongest.
        QTest::newRow("across 180 degrees")
            << QByteArray("m,a,,-50,10,179.99,WIFI\n"
                          "m,b,,-50,10,-179.97,WIFI\n")
            << 10.0 << -179.97 << 10.0 << -179.99;
        QTest::newRow("one sighting")
            << QByteArray("m,a,,-70,51.5,-0.12,WIFI\n") << 51.5 << -0.12 << 51.5 << -0.12;
    }

    void estimates()
    {
        QFETCH(QByteArray, rows);
        QFETCH(double, strongest_lat);
        QFETCH(double, strongest_lon);
        QFETCH(double, centre_lat);
        QFETCH(double, centre_lon);
        const DeviceTablePtr table = load(rows);
        QVERIFY(table);
        const DeviceIndex index = build_device_index(*table);
        QCOMPARE(index.device_count(), std::size_t(1));
        // The tolerance is absolute because many expected values are 0, where a relative one would
        // demand an exact match. 1e-7 degrees is about a centimetre.
        auto near = [](double a, double b) { return std::fabs(a - b) < 1e-7; };
        QVERIFY2(near(index.lat(0, PositionEstimate::strongest), strongest_lat), qPrintable(QString::number(index.lat(0, PositionEstimate::strongest), 'g', 10)));
        QVERIFY2(near(index.lon(0, PositionEstimate::strongest), strongest_lon), qPrintable(QString::number(index.lon(0, PositionEstimate::strongest), 'g', 10)));
        QVERIFY2(near(index.lat(0, PositionEstimate::weighted), centre_lat), qPrintable(QString::number(index.lat(0, PositionEstimate::weighted), 'g', 10)));
        QVERIFY2(near(index.lon(0, PositionEstimate::weighted), centre_lon), qPrintable(QString::number(index.lon(0, PositionEstimate::weighted), 'g', 10)));
    }

    // Nearest rank: of ten sightings the 9th smallest distance, of twenty the 18th.
    void spread_radius_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("strongest");   // metres from the strongest sighting
        QTest::addColumn<double>("centre");      // from the weighted centre
        QTest::newRow("one sighting") << 1 << 0.0 << 0.0;
        // At 0, 100, ..., 900 m; the strongest at 0, the centre at 450 m (equal weights).
        QTest::newRow("ten") << 10 << 800.0 << 450.0;
        // From the strongest the distances are 0 to 1900 m, and the 18th is 1700. The centre lies
        // at 950 m, so distances come in pairs, 50, 50, 150, 150 and so on; the 18th closes the
        // ninth pair, 850.
        QTest::newRow("twenty") << 20 << 1700.0 << 850.0;
    }

    void spread_radius()
    {
        QFETCH(int, count);
        QFETCH(double, strongest);
        QFETCH(double, centre);
        QByteArray rows;
        // The seconds count down from 59, so the count may not exceed 60. With equal power the
        // latest time decides, which makes r0, at one end of the line, the strongest sighting.
        // Seventeen digits carry each longitude through the text without loss.
        for (int i = 0; i < count; ++i) {
            // Equal power; the first is the latest, so it is the strongest sighting.
            rows += QStringLiteral("m,r%1,2025-01-01 10:00:%2,-60,0,%3,WIFI\n")
                        .arg(i).arg(59 - i, 2, 10, QLatin1Char('0')).arg(i * 100 * METRE, 0, 'g', 17)
                        .toUtf8();
        }
        const DeviceTablePtr table = load(rows);
        QVERIFY(table);
        const DeviceIndex index = build_device_index(*table);
        QCOMPARE(index.device_count(), std::size_t(1));
        // The expected distances hold only when measured from r0, so a wrong representative is
        // reported here and not as a wrong radius.
        QCOMPARE(table->text_form(Key::ssid, index.representative_row(0)), QStringLiteral("r0"));
        QVERIFY2(std::fabs(index.spread_radius(0, PositionEstimate::strongest) - strongest) < 0.01,
                 qPrintable(QString::number(index.spread_radius(0, PositionEstimate::strongest))));
        QVERIFY2(std::fabs(index.spread_radius(0, PositionEstimate::weighted) - centre) < 0.01,
                 qPrintable(QString::number(index.spread_radius(0, PositionEstimate::weighted))));
    }

    // The radius over sightings anywhere, from a metre apart to opposite sides of the Earth,
    // against the great-circle distances of the sightings from each estimate.
    void spread_against_great_circle_data()
    {
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::addColumn<double>("extent");   // degrees either side
        QTest::addColumn<int>("count");
        // For five sightings the nearest rank is the fifth, the farthest of all; for 23 it is the
        // 21st, so a value inside the sorted distances has to be picked. The count also goes into
        // the row's name to keep the names distinct.
        for (int count : {5, 23}) {
            const QByteArray n = ", " + QByteArray::number(count);
            QTest::newRow("metres apart" + n) << 48.8 << 2.3 << 0.00003 << count;
            QTest::newRow("one town" + n) << -33.9 << 151.2 << 0.05 << count;
            QTest::newRow("across 180 degrees" + n) << 10.0 << 179.99 << 0.3 << count;
            QTest::newRow("near the pole" + n) << 89.9 << 40.0 << 0.05 << count;
            // Both angles negative with a fraction: latitude and longitude are reduced side by side.
            QTest::newRow("south and west" + n) << -54.8 << -68.3 << 0.05 << count;
            QTest::newRow("other continents" + n) << 0.0 << 0.0 << 80.0 << count;
            // Sightings on both sides of where the sines' quarter-turns meet (45 and 135 degrees),
            // in both lanes at once.
            QTest::newRow("across 45 south, 135 west" + n) << -45.0 << -135.0 << 3.0 << count;
            QTest::newRow("across 45 north, 135 east" + n) << 45.0 << 135.0 << 3.0 << count;
        }
    }

    void spread_against_great_circle()
    {
        QFETCH(double, lat);
        QFETCH(double, lon);
        QFETCH(double, extent);
        QFETCH(int, count);
        std::uint32_t seed = 7;
        // The top 24 bits divided by 2^24 give a number from 0 up to but not including 1, which is
        // stretched to the range from -extent to extent. The seed is captured by reference, so
        // each call moves the sequence on.
        auto offset = [&seed, extent] {
            seed = seed * 1664525u + 1013904223u;
            return extent * (double(seed >> 8) / double(1 << 24) * 2 - 1);
        };
        QByteArray rows;
        for (int i = 0; i < count; ++i) {
            // RSSI runs from -40 to -46 in turn, so the weights differ and the weighted centre is
            // not a plain mean. Latitude is held within the poles, while longitude is written as
            // it comes and may pass 180: 179.99 with an extent of 0.3 reaches almost 180.29.
            rows += QStringLiteral("m,r%1,2025-01-01 10:00:%2,%3,%4,%5,WIFI\n")
                        .arg(i).arg(59 - i, 2, 10, QLatin1Char('0')).arg(-40 - i % 7)
                        .arg(std::clamp(lat + offset(), -90.0, 90.0), 0, 'g', 17).arg(lon + offset(), 0, 'g', 17)
                        .toUtf8();
        }
        const DeviceTablePtr table = load(rows);
        QVERIFY(table);
        const DeviceIndex index = build_device_index(*table);
        QCOMPARE(index.device_count(), std::size_t(1));
        for (PositionEstimate e : {PositionEstimate::strongest, PositionEstimate::weighted}) {
            std::vector<double> metres;
            for (std::size_t row = 0; row < table->row_count(); ++row) {
                // Distances start from the index's own estimate and use the positions as the table
                // holds them. This checks the radius alone; whether the estimates are right is the
                // business of estimates().
                metres.push_back(great_circle_metres(index.lat(0, e), index.lon(0, e), table->lat(row),
                                                     table->lon(row)));
            }
            std::sort(metres.begin(), metres.end());
            // Nine tenths of the count rounded up, in whole numbers, less one for the zero-based
            // position. For 23: (207 + 9) / 10 = 21, so metres[20]; for 5: 54 / 10 = 5, so
            // metres[4]. It needs at least one sighting.
            const double expected = metres[(9 * metres.size() + 9) / 10 - 1];
            // Kept as a float: about seven digits.
            QVERIFY2(std::fabs(index.spread_radius(0, e) - expected) <= 1e-6 * expected + 1e-6,
                     qPrintable(QStringLiteral("%1 against %2").arg(index.spread_radius(0, e), 0, 'g', 12)
                                    .arg(expected, 0, 'g', 12)));
        }
    }

    void great_circle()
    {
        QVERIFY(std::fabs(great_circle_metres(0, 0, 0, 1) - 111195.08) < 0.01);
        // London to Paris, 343.6 km on the mean sphere.
        QVERIFY(std::fabs(great_circle_metres(51.5074, -0.1278, 48.8566, 2.3522) - 343556) < 100);
        // The two points are one degree apart across the 180 degree line, so the result must equal
        // the first check and not the length of 359 degrees.
        QVERIFY(std::fabs(great_circle_metres(0, 179.5, 0, -179.5) - 111195.08) < 0.01);
    }

    // One row per device: the representative row's cells, at the estimate.
    void device_rows_data()
    {
        QTest::addColumn<int>("estimate");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray header = "CurrentLatitude,CurrentLongitude,MAC,SSID,RSSI,FirstSeen,Type\n";
        // Rows a and b tie at -50 and b is later, so b supplies every cell, including the capitals
        // of its MAC. The strongest estimate is expected with the coordinates as they were
        // written, 4 and 2.
        QTest::newRow("strongest") << int(PositionEstimate::strongest)
                                   << header + "4,2,AA:BB:CC:DD:EE:01,b,-50,2025-01-01 10:00:01,WIFI\n"
                                               "5,6,,c,-70,2025-01-01 10:00:02,BLE\n";
        // Equal weights put the centre of 0,0 and 4,2 at 2,1. Coordinates are now expected as
        // computed numbers with a decimal, even for the device with one sighting, whose 5,6
        // becomes 5.0,6.0. The other cells are the same as for the strongest.
        QTest::newRow("weighted") << int(PositionEstimate::weighted)
                                  << header + "2.0,1.0,AA:BB:CC:DD:EE:01,b,-50,2025-01-01 10:00:01,WIFI\n"
                                              "5.0,6.0,,c,-70,2025-01-01 10:00:02,BLE\n";
    }

    void device_rows()
    {
        QFETCH(int, estimate);
        QFETCH(QByteArray, expected);
        const DeviceTablePtr table = load("aa:bb:cc:dd:ee:01,a,2025-01-01 10:00:00,-50,0,0,WIFI\n"
                                          "AA:BB:CC:DD:EE:01,b,2025-01-01 10:00:01,-50,4,2,WIFI\n"
                                          ",c,2025-01-01 10:00:02,-70,5,6,BLE\n");
        QVERIFY(table);
        const DeviceIndex index = build_device_index(*table);
        // The qualifier is needed: inside this class the plain name device_rows finds the test
        // slot, which hides the library function.
        const DeviceTable rows = skevlin::device_rows(*table, index, PositionEstimate(estimate));
        ColumnMap map;
        map.insert(Key::lat, "CurrentLatitude");
        map.insert(Key::lon, "CurrentLongitude");
        map.insert(Key::bssid, "MAC");
        map.insert(Key::ssid, "SSID");
        map.insert(Key::signal, "RSSI");
        map.insert(Key::first_seen, "FirstSeen");
        map.insert(Key::type, "Type");
        std::string csv;
        write_table_csv(rows, map, csv);
        QCOMPARE(QByteArray::fromStdString(csv), expected);
    }

    // The rows are numbered and summarised in parts over the cores: the devices must be those
    // a plain walk finds, and each device's figures those of its rows indexed alone.
    void parts_agree_with_whole()
    {
        const QByteArray csv = large_survey(120000);
        const LoadResult r = load_csv_bytes(std::string_view(csv.constData(), std::size_t(csv.size())));
        QVERIFY(r.ok());
        const DeviceTable& table = *r.table;
        const DeviceIndex index = build_device_index(table);

        // The reference is a single pass in file order. It maps each identifier and type to a
        // device number, and devices holds the number the next new device will get.
        QHash<QString, int> seen;
        int devices = 0;
        for (std::size_t row = 0; row < table.row_count(); ++row) {
            const std::string_view mac = trim_blanks(table.text_view(Key::bssid, row));
            int expected = devices;
            if (!mac.empty()) {
                const std::optional<std::uint64_t> address = parse_mac(mac);
                // Parsed addresses are keyed by value, so all spellings meet, and other
                // identifiers by their text. The two kinds cannot clash in this survey, because
                // its cell identifiers contain an underscore, which no hexadecimal number does.
                const QString key = (address ? QString::number(*address, 16) : QString::fromUtf8(mac.data(), qsizetype(mac.size()))) +
                                    u'|' + table.text_form(Key::type, row).trimmed().toUpper();
                expected = seen.value(key, devices);
                seen.insert(key, expected);
            }
            // Getting the next free number means the row started a device. Rows without a MAC skip
            // the lookup and so always do. If the first two rows share a key, the first gets 0 and
            // raises devices to 1; the second finds 0 and leaves it.
            if (expected == devices)
                ++devices;
            // Numbers are compared and not just the grouping: devices must be numbered from 0 by
            // their first row, however the work was divided.
            QCOMPARE(index.device_of_row(row), expected);
        }
        QCOMPARE(index.device_count(), std::size_t(devices));

        // The times handed in are those the index reads itself.
        const DeviceIndex timed = build_device_index(table, first_seen_times(table));
        QCOMPARE(timed.device_count(), index.device_count());
        // Times also settle ties between equal signals, so a difference in them could show up as
        // another representative row.
        for (std::size_t d = 0; d < index.device_count(); ++d) {
            QCOMPARE(timed.first_seen(d), index.first_seen(d));
            QCOMPARE(timed.last_seen(d), index.last_seen(d));
            QCOMPARE(timed.representative_row(d), index.representative_row(d));
        }

        // Only every 97th device is taken, as each step builds a table and an index of its own.
        for (std::size_t d = 0; d < index.device_count(); d += 97) {
            // Row k of the small table is rows[k] of the survey, which the representative check
            // below uses to translate back. The order matters too, since a full tie goes to the
            // later row.
            const std::vector<std::size_t> rows(index.sighting_rows(d), index.sighting_rows(d) + index.sightings(d));
            const DeviceTable alone_table = table.subset(rows);
            const DeviceIndex alone = build_device_index(alone_table);
            QCOMPARE(alone.device_count(), std::size_t(1));
            QCOMPARE(alone.first_seen(0), index.first_seen(d));
            QCOMPARE(alone.last_seen(0), index.last_seen(d));
            QVERIFY(same_bits(alone.best_signal(0), index.best_signal(d)));
            QCOMPARE(rows[alone.representative_row(0)], index.representative_row(d));
            for (PositionEstimate e : {PositionEstimate::strongest, PositionEstimate::weighted}) {
                // Floating-point sums depend on the order of addition, so equal bits require that
                // a device's rows are added up in the same order whether it is indexed alone or
                // among thousands.
                QVERIFY(same_bits(alone.lat(0, e), index.lat(d, e)));
                QVERIFY(same_bits(alone.lon(0, e), index.lon(d, e)));
                QVERIFY(same_bits(alone.spread_radius(0, e), index.spread_radius(d, e)));
            }
        }
    }

    // The index's arrays: from the heap, in pages made resident at once, or in huge pages.
    void resident_blocks_data()
    {
        QTest::addColumn<std::size_t>("bytes");
        QTest::newRow("one byte") << std::size_t(1);
        QTest::newRow("under a page") << std::size_t(4095);
        QTest::newRow("pages and a bit") << std::size_t(64 * 1024 + 3);
        QTest::newRow("huge pages and a bit") << std::size_t(9 * 1024 * 1024 + 5);
        QTest::newRow("whole huge pages") << std::size_t(16 * 1024 * 1024);
    }

    void resident_blocks()
    {
        QFETCH(std::size_t, bytes);
        auto* const block = static_cast<unsigned char*>(allocate_resident(bytes));
        QVERIFY(block);
        // A step just under 4096 touches every 4 KiB page at least once, at an offset that shifts
        // by three each time. The byte written changes from step to step, so pages that shared
        // memory would be noticed.
        for (std::size_t i = 0; i < bytes; i += 4093)
            block[i] = static_cast<unsigned char>(i);
        block[bytes - 1] = 0xa5;
        // The last byte is left out because it now holds 0xa5 and may have been one of the
        // pattern's places. With a one-byte block this loop checks nothing and only the comparison
        // after it counts.
        for (std::size_t i = 0; i + 1 < bytes; i += 4093)
            QCOMPARE(block[i], static_cast<unsigned char>(i));
        QCOMPARE(block[bytes - 1], 0xa5);
        // The size is handed back with the block and must be the one it was allocated with.
        free_block(block, bytes);
    }

    void cancelled_gives_nothing()
    {
        const DeviceTablePtr table = load("m,a,,-50,0,0,WIFI\n");
        // The flag is set before the build starts, so the outcome does not depend on timing. A
        // cancelled build must give an index without devices and not a partial one.
        const std::atomic<bool> cancel{true};
        QCOMPARE(build_device_index(*table, &cancel).device_count(), std::size_t(0));
    }
};

// This main starts a QCoreApplication without any GUI, so the tests run on machines that have no
// display. The moc file is included below because a class with Q_OBJECT defined in a source file
// needs its generated code in the same unit.
QTEST_GUILESS_MAIN(TestDeviceIndex)
#include "tst_device_index.moc"
