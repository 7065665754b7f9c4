/*
 * Compares the JSON and binary forms of a point list with a second, slower reckoning made by the
 * tests. Tables are built from text cells with make_table and go to points_payload for the JSON
 * list, point_record for one element and points_layout for the binary index, from which
 * points_pyramid makes its counts. verify_index is the shared yardstick: it walks the same rows in
 * the same order and works out each point's place and type and the extent anew. mixed_table and
 * every_third_from_the_end supply long inputs with gaps and a changed row order. The last two
 * methods check the JSON made from the application's configuration.
 */
#include "map_test_table.h"

#include "skevlin/map_elements.h"
#include "skevlin/map_init_config.h"
#include "skevlin/map_layout.h"
#include "skevlin/map_payload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

using namespace skevlin;
using skevlin::test::ColumnSpec;
using skevlin::test::make_table;

// Makes the vector types known to Qt's type system, so that they can be columns of test data and
// be read back with QFETCH.
Q_DECLARE_METATYPE(std::vector<std::size_t>)
Q_DECLARE_METATYPE(std::vector<skevlin::test::ColumnSpec>)

namespace {

using Cells = std::vector<std::optional<std::string>>;
constexpr auto TEXT = NumberKind::text;
constexpr auto INT = NumberKind::integer;
constexpr auto FLOAT = NumberKind::floating;

// Coordinates are given as text cells like the other columns. The number kind is floating unless a
// test asks for another, as the row with integer coordinates does.
ColumnSpec lat(Cells c, NumberKind k = FLOAT) { return {Key::lat, k, std::move(c)}; }
ColumnSpec lon(Cells c, NumberKind k = FLOAT) { return {Key::lon, k, std::move(c)}; }

// SSIDs anyone can broadcast; none of them may break the payload or the statement around it.
const std::vector<std::string> HOSTILE = {
    "<img src=x onerror=alert(1)>",
    "\"); alert(1); (\"",
    "'); alert(1); ('",
    "</script><script>alert(1)</script>",
    "}, {\"lat\": 0, \"lon\": 0}, {\"lat\": ",
    "back\\slash \\\" quote",
    "line\nbreak\rtab\t\x01\x1f",
    "\xe2\x80\xa8 separators \xe2\x80\xa9",
    "Caf\xc3\xa9 \xf0\x9f\x9a\x80 \xe6\x9d\xb1\xe4\xba\xac",
};

bool is_ascii(const QByteArray& bytes)
{
    // The cast matters where char is signed: the byte 0xc3 would be negative there and so count as
    // less than 0x80.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// JSON written with single quotes, which the tests turn into double ones (keeps the literals
// readable without escapes).
QByteArray q(const char* text)
{
    // Replaces each single quote, so the text cannot hold an apostrophe of its own. A quote inside
    // a JSON string is written as a backslash and a single quote, which becomes an escaped double
    // quote.
    return QByteArray(text).replace('\'', '"');
}

// The page's type code of a row's type, judged as the page judged it on its own.
int expected_type(const DeviceTable& table, std::size_t row)
{
    // A table without a type column and a row with a missing cell both count as the last type,
    // code 4.
    if (!table.has_column(Key::type) || table.is_missing(Key::type, row))
        return 4;
    const QStringList names = {"WIFI", "LTE", "BLE", "BT"};
    // The place in the list above is the code, after blanks are cut and letters raised: " lte"
    // gives 1, while "WiFi6" is not in the list and gives 4.
    const qsizetype i = names.indexOf(table.text_form(Key::type, row).trimmed().toUpper());
    return i >= 0 ? int(i) : 4;
}

// Checks the layout's index against the table: count, extent, each point's place and type.
void verify_index(const DeviceTable& table, const std::vector<std::size_t>* active, const PointsLayout& layout)
{
    const QByteArray& index = layout.index;
    const qsizetype n = qsizetype(active ? active->size() : table.row_count());
    // A header of 40 bytes, then for each point four bytes of x, four of y and one of type, each
    // kind in a block of its own. With n = 3 the x values start at 40, the y values at 52 and the
    // types at 64, and the size is 67.
    QCOMPARE(index.size(), 40 + n * 9);
    // The second argument gives the type to read and also serves as the buffer. Copying the bytes
    // avoids any demand on alignment, which offsets into a byte array need not meet.
    auto at = [&index](qsizetype offset, auto value) {
        std::memcpy(&value, index.constData() + offset, sizeof value);
        return value;
    };
    QCOMPARE(at(0, std::uint32_t()), std::uint32_t(n));
    QCOMPARE(at(4, std::uint32_t()), std::uint32_t(0));
    // Starting from opposite infinities leaves south above north until a point with a finite
    // position has been met, which is used below to tell an empty extent.
    double south = INFINITY, west = INFINITY, north = -INFINITY, east = -INFINITY;
    for (qsizetype k = 0; k < n; ++k) {
        // k is the place in the list and row the place in the table. They differ as soon as active
        // positions are given, and the index is ordered by k.
        const std::size_t row = active ? (*active)[std::size_t(k)] : std::size_t(k);
        const double la = table.lat(row), lo = table.lon(row);
        const auto x = at(40 + 4 * k, std::uint32_t()), y = at(40 + 4 * n + 4 * k, std::uint32_t());
        // One coordinate that is not finite is enough for the point to have no place and to stay
        // out of the extent. It still takes up its entry and keeps its type.
        if (std::isfinite(la) && std::isfinite(lo)) {
            south = std::min(south, la);
            north = std::max(north, la);
            west = std::min(west, lo);
            east = std::max(east, lo);
            // The limit keeps the sine away from 1 and -1, where the logarithm below would become
            // infinite. At this latitude the Mercator world is a square. The extent above keeps
            // the latitude as it was given.
            const double s = std::sin(std::clamp(la, -85.0511287798, 85.0511287798) * (M_PI / 180));
            // Fixed-point: the nearest unit of 2^-32 of the world square, halves away from zero.
            const double wx = std::clamp(0.5 + lo / 360, 0.0, 1.0) * 4294967296.0;
            // Runs from 0 in the north to 2^32 in the south. Latitude 0 gives 0.5, hence
            // 2147483648, and in the x direction longitude 90 gives 0.75, hence 3221225472.
            const double wy = std::clamp(0.5 - std::log((1 + s) / (1 - s)) / (4 * M_PI), 0.0, 1.0) * 4294967296.0;
            // Longitude 180 would come to 4294967296, which does not fit into 32 bits, so the
            // largest place allowed is 4294967294.
            QVERIFY2(double(x) == std::round(std::min(wx, 4294967294.0)), qPrintable(QString::number(lo)));
            QVERIFY2(double(y) == std::round(std::min(wy, 4294967294.0)), qPrintable(QString::number(la)));
        } else {
            // Both coordinates carry the mark, so a reader may test either one.
            QVERIFY(x == NO_PLACE && y == NO_PLACE);
        }
        QCOMPARE(int(at(40 + 8 * n + k, std::uint8_t())), expected_type(table, row));
    }
    // True once at least one point had a finite position. A single point makes both sides equal,
    // hence the <=.
    const bool any = south <= north;
    const double extent[4] = {at(8, double()), at(16, double()), at(24, double()), at(32, double())};
    // An extent without points is written as NaN, as zeros would be a real place on the map.
    QCOMPARE(std::isnan(extent[0]), !any);
    if (any) {
        QCOMPARE(extent[0], south);
        QCOMPARE(extent[1], west);
        QCOMPARE(extent[2], north);
        QCOMPARE(extent[3], east);
    }
}

// A subset in another order than the table's: every third row, from the last back.
std::vector<std::size_t> every_third_from_the_end(std::size_t rows)
{
    std::vector<std::size_t> positions;
    // Forty rows give 39, 36 and so on down to 0, which makes 14 positions. No rows give an empty
    // list, and the subtraction is not reached.
    for (std::size_t i = 0; i < rows; i += 3)
        positions.push_back(rows - 1 - i);
    return positions;
}

// A table of `rows` rows with every kind of member, hostile texts, missing cells and an invalid
// coordinate now and then.
DeviceTable mixed_table(std::size_t rows)
{
    // Split literals such as "\xc2\xa0" "BT" keep the B out of the hex escape, which would
    // otherwise run on, since B is a hex digit. That text is a no-break space before BT, and it
    // counts as BT once trimmed.
    const std::vector<std::optional<std::string>> types = {
        "WIFI", " lte", "ble\t", "BT", "OTHER", "GSM", "Wi\"Fi", "\xc2\xa0" "BT", std::nullopt, "wifi"};
    Cells lats, lons, ssids, chans, sigs, type_cells;
    for (std::size_t i = 0; i < rows; ++i) {
        // The conditions repeat at 97, 11 and 7 rows and the types at 10, so the gaps and odd
        // values keep meeting in new combinations. Row 5 is the first with an infinite latitude.
        // The finite ones run from -70.0 to 69.9.
        lats.push_back(i % 97 == 5 ? "inf" : std::to_string(-70.0 + double(i % 1400) * 0.1));
        lons.push_back(std::to_string(179.99 - double(i % 3600) * 0.1));
        ssids.push_back(i % 11 == 3 ? std::nullopt : std::optional(HOSTILE[i % HOSTILE.size()]));
        chans.push_back(i % 7 == 2 ? std::nullopt : std::optional(std::to_string(i % 165)));
        sigs.push_back(std::to_string(-30.5 - double(i % 60)));
        type_cells.push_back(types[i % types.size()]);
    }
    return make_table({lat(lats), lon(lons), {Key::ssid, TEXT, ssids}, {Key::channel, INT, chans},
                       {Key::signal, FLOAT, sigs}, {Key::type, TEXT, type_cells}});
}

}  // namespace

class TestMapPayload : public QObject {
    Q_OBJECT

private slots:
    void points_text_data()
    {
        QTest::addColumn<std::vector<ColumnSpec>>("columns");
        QTest::addColumn<bool>("all_rows");
        // Used only where all_rows is false. An empty list of positions then means no points,
        // whereas a null pointer means the whole table.
        QTest::addColumn<std::vector<std::size_t>>("positions");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("coordinates_only")
            << std::vector<ColumnSpec>{lat({"51.5"}), lon({"-0.1278"})} << true
            << std::vector<std::size_t>{} << QByteArray(R"([{"lat": 51.5, "lon": -0.1278}])");
        // The column's kind does not show in the coordinates: the integer cell 51 is written as
        // 51.0.
        QTest::newRow("integer_coordinates_written_as_floating")
            << std::vector<ColumnSpec>{lat({"51"}, INT), lon({"-1"}, INT)} << true
            << std::vector<std::size_t>{} << QByteArray(R"([{"lat": 51.0, "lon": -1.0}])");
        QTest::newRow("tiny_coordinate_in_exponent_form")
            << std::vector<ColumnSpec>{lat({"1e-05"}), lon({"0"})} << true
            << std::vector<std::size_t>{} << QByteArray(R"([{"lat": 1e-05, "lon": 0.0}])");
        // The table holds bssid before ssid and signal after channel, yet the members come out in
        // a fixed order. first_seen and vendor are not part of an element, and signal and channel
        // are written as quoted text.
        QTest::newRow("members_in_record_order_whatever_the_column_order")
            << std::vector<ColumnSpec>{lat({"1.5"}), lon({"2.5"}),
                                       {Key::bssid, TEXT, {"aa:bb"}}, {Key::ssid, TEXT, {"Home"}},
                                       {Key::channel, INT, {"6"}}, {Key::encryption, TEXT, {"[ESS]"}},
                                       {Key::signal, FLOAT, {"-67"}}, {Key::first_seen, TEXT, {"t0"}},
                                       {Key::type, TEXT, {"WIFI"}}, {Key::vendor, TEXT, {"Acme"}}}
            << true << std::vector<std::size_t>{}
            << QByteArray(R"([{"lat": 1.5, "lon": 2.5, "ssid": "Home", "bssid": "aa:bb", )"
                          R"("encryption": "[ESS]", "signal": "-67.0", "channel": "6", "type": "WIFI"}])");
        // A missing cell drops its member from that element alone, so the elements of one list can
        // have different members. The channel 11 in a floating column becomes "11.0".
        QTest::newRow("missing_cells_and_absent_columns_left_out")
            << std::vector<ColumnSpec>{lat({"1.5", "3.5"}), lon({"2.5", "4.5"}),
                                       {Key::ssid, TEXT, {std::nullopt, ""}},
                                       {Key::channel, FLOAT, {"11", std::nullopt}}}
            << true << std::vector<std::size_t>{}
            << QByteArray(R"([{"lat": 1.5, "lon": 2.5, "channel": "11.0"}, )"
                          R"({"lat": 3.5, "lon": 4.5, "ssid": ""}])");
        // The element keeps the blanks that the index ignores when it assigns the type code.
        QTest::newRow("text_untrimmed")
            << std::vector<ColumnSpec>{lat({"1.5"}), lon({"2.5"}), {Key::type, TEXT, {" bt "}}}
            << true << std::vector<std::size_t>{}
            << QByteArray(R"([{"lat": 1.5, "lon": 2.5, "type": " bt "}])");
        QTest::newRow("non_ascii_as_lower_case_u_escapes_with_surrogate_pairs")
            << std::vector<ColumnSpec>{lat({"1.5"}), lon({"2.5"}),
                                       {Key::ssid, TEXT, {"Caf\xc3\xa9 \xf0\x9f\x9a\x80 \xe6\x9d\xb1\xc3\x9f"}}}
            << true << std::vector<std::size_t>{}
            << QByteArray(R"([{"lat": 1.5, "lon": 2.5, "ssid": "Caf\u00e9 \ud83d\ude80 \u6771\u00df"}])");
        // The delete character, 0x7f, and the slash stay as they are. Control characters without a
        // short form get a four-digit escape, as 0x01 does.
        QTest::newRow("quote_backslash_and_control_characters_escaped")
            << std::vector<ColumnSpec>{lat({"1.5"}), lon({"2.5"}),
                                       {Key::ssid, TEXT, {"a\"b\\c\n\t\r\b\f\x01\x7f/"}}}
            << true << std::vector<std::size_t>{}
            << QByteArray("[{\"lat\": 1.5, \"lon\": 2.5, \"ssid\": \"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\x7f/\"}]");
        // Each byte that does not fit gives one replacement character. The three bytes ed a0 80
        // would encode a surrogate, which UTF-8 forbids, so they give three.
        QTest::newRow("malformed_utf8_becomes_replacement_character")
            << std::vector<ColumnSpec>{lat({"1.5"}), lon({"2.5"}),
                                       {Key::ssid, TEXT, {"a\xff" "b\xc3" "c\xed\xa0\x80"}}}
            << true << std::vector<std::size_t>{}
            << QByteArray(R"([{"lat": 1.5, "lon": 2.5, "ssid": "a\ufffdb\ufffdc\ufffd\ufffd\ufffd"}])");
        // The position list sets the order as well as the choice: row 2 is written before row 0.
        QTest::newRow("active_positions_choose_rows_and_order")
            << std::vector<ColumnSpec>{lat({"1.0", "2.0", "3.0"}), lon({"4.0", "5.0", "6.0"})}
            << false << std::vector<std::size_t>{2, 0}
            << QByteArray(R"([{"lat": 3.0, "lon": 6.0}, {"lat": 1.0, "lon": 4.0}])");
        QTest::newRow("no_active_position")
            << std::vector<ColumnSpec>{lat({"1.0"}), lon({"4.0"})} << false
            << std::vector<std::size_t>{} << QByteArray("[]");
    }

    void points_text()
    {
        QFETCH(std::vector<ColumnSpec>, columns);
        QFETCH(bool, all_rows);
        QFETCH(std::vector<std::size_t>, positions);
        QFETCH(QByteArray, expected);
        const DeviceTable table = make_table(columns);
        QCOMPARE(points_payload(table, all_rows ? nullptr : &positions), expected);
    }

    // A long list is written in pieces at once; the text is the same as element by element.
    void long_list_same_as_element_by_element()
    {
        const DeviceTable table = make_table({lat({"1.5", "-2.25", "3.0", "4.125", "5e-05"}),
                                              lon({"10.0", "20.5", "-30.75", "40.0", "50.5"}),
                                              {Key::ssid, TEXT, {"a", std::nullopt, "Caf\xc3\xa9", "\"q\"", ""}},
                                              {Key::channel, INT, {"1", "6", std::nullopt, "11", "36"}}});
        // The text of each of the five rows on its own, from which the long list is put together
        // below.
        QByteArray elements[5];
        for (std::size_t r = 0; r < 5; ++r) {
            const std::vector<std::size_t> one{r};
            // Takes off the closing and then the opening bracket, so "[{...}]" leaves the bare
            // element.
            elements[r] = points_payload(table, &one).chopped(1).mid(1);
        }
        std::vector<std::size_t> positions(250001);
        QByteArray expected("[");
        for (std::size_t k = 0; k < positions.size(); ++k) {
            // Steps through the rows as 0, 2, 4, 1, 3 and again from 0, so neighbours differ and a
            // piece joined in the wrong order would show. Rows repeat, which a list of positions
            // allows.
            positions[k] = (k * 7) % 5;
            if (k)
                expected += ", ";
            // The separator goes before each element but the first, including where one piece of
            // the list meets the next.
            expected += elements[positions[k]];
        }
        expected += ']';
        QCOMPARE(points_payload(table, &positions), expected);
    }

    void hostile_texts_round_trip()
    {
        Cells lats, lons, ssids;
        for (std::size_t i = 0; i < HOSTILE.size(); ++i) {
            // A different latitude for each row, written as text: 0.5, 1.5 and so on.
            lats.push_back(std::to_string(i) + ".5");
            lons.push_back("1.25");
            ssids.push_back(HOSTILE[i]);
        }
        const DeviceTable table = make_table({lat(lats), lon(lons), {Key::ssid, TEXT, ssids}});
        const QByteArray payload = points_payload(table, nullptr);
        // This also covers U+2028 and U+2029, which JSON allows unescaped but older JavaScript
        // treats as line ends within a string.
        QVERIFY(is_ascii(payload));
        // The list has to stay on one line, as a line end inside a quoted string would end a
        // JavaScript statement with an error.
        QVERIFY(!payload.contains('\n'));
        QJsonParseError error;
        const QJsonArray parsed = QJsonDocument::fromJson(payload, &error).array();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(parsed.size(), qsizetype(HOSTILE.size()));
        // Qt's own parser has to give back the original bytes, so an escape that is valid JSON but
        // stands for another character fails as well.
        for (std::size_t i = 0; i < HOSTILE.size(); ++i)
            QCOMPARE(parsed[qsizetype(i)].toObject()["ssid"].toString(), QString::fromStdString(HOSTILE[i]));
    }

    // Every character that needs an escape is found wherever it stands in a longer text.
    void escapes_found_at_every_position()
    {
        const std::string specials[] = {"\"", "\\", "\n", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x9a\x80"};
        Cells lats, lons, ssids;
        for (const std::string& special : specials) {
            // With 18 letters around it, the special character stands at 0 to 18, so it meets both
            // ends of the text and each side of the offsets 8 and 16. Seven specials at 19 places
            // make 133 rows.
            for (std::size_t at = 0; at <= 18; ++at) {
                std::string text(18, 'a');
                text.insert(at, special);
                lats.push_back("1.5");
                lons.push_back("2.5");
                ssids.push_back(text);
            }
        }
        const DeviceTable table = make_table({lat(lats), lon(lons), {Key::ssid, TEXT, ssids}});
        const QByteArray payload = points_payload(table, nullptr);
        QVERIFY(is_ascii(payload));
        const QJsonArray parsed = QJsonDocument::fromJson(payload).array();
        QCOMPARE(parsed.size(), qsizetype(ssids.size()));
        for (qsizetype i = 0; i < parsed.size(); ++i)
            QCOMPARE(parsed[i].toObject()["ssid"].toString(), QString::fromStdString(*ssids[std::size_t(i)]));
    }

    // The fast coordinate writer gives exactly the floating text form, at every magnitude and
    // number of decimals, including where it must fall back.
    void float_text_matches_the_text_form()
    {
        // The fixed seed makes the random values the same in each run with the same standard
        // library, so a failure can be repeated.
        std::mt19937_64 random(20240601);
        // Picked for the edges: both zeros, values around 1e15 where the written form changes,
        // sums with a long tail of digits, the neighbour of 51.5, and the smallest and largest
        // doubles.
        std::vector<double> values = {0.0, -0.0, 51.5, -0.1278, 51.0, 1e-05, 0.0001, 0.00012345,
                                      1e15, 999999999999999.9, 1.5e16, 123456789012345.0, 0.1 + 0.2,
                                      47.606200000000001, -122.33210000000001, 90.0, -180.0,
                                      std::nextafter(51.5, 100.0), 5e-324, 1.7976931348623157e308};
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        for (int i = 0; i < 200000; ++i) {
            // The exponent runs from -6 to 15, so tiny fractions and numbers with sixteen digits
            // both occur.
            const double magnitude = std::pow(10.0, int(random() % 22) - 6);
            const double raw = unit(random) * magnitude;
            const int decimals = int(random() % 12);
            values.push_back(raw);
            // Adds the same value cut to between 0 and 11 decimals, as coordinates usually are:
            // 12.3456 with two decimals becomes 1235 / 100, or 12.35.
            values.push_back(std::round(raw * std::pow(10.0, decimals)) / std::pow(10.0, decimals));
        }
        for (double v : values) {
            char buf[64];
            // The writer returns the length, and the text is read by that length, so no closing
            // NUL is relied on.
            const std::size_t n = write_float_text(buf, v);
            std::string expected;
            append_float_text(expected, v);
            // Compares the characters, not the numbers, so "-0.0" and "0.0" differ. The message
            // shows 17 digits, enough to identify a double exactly.
            if (std::string(buf, n) != expected)
                QFAIL(qPrintable(QStringLiteral("%1: %2 instead of %3")
                                     .arg(v, 0, 'g', 17)
                                     .arg(QString::fromLatin1(buf, qsizetype(n)), QString::fromStdString(expected))));
        }
    }

    // The page draws from the index alone: it must give each point's position and type.
    void index_describes_every_element()
    {
        const std::vector<std::optional<std::string>> types = {
            "WIFI", "LTE", "BLE", "BT", "OTHER", " wifi ", "bt", "\tBLE\n", "WiFi6", "",
            std::nullopt, "}, {\"lat\": 1, \"type\": \"BT\"}, {\"lat\": ", "\xc3\xa9" "BT"};
        // Written out by hand instead of taken from expected_type, so that an error in that helper
        // cannot hide one in the index.
        const std::vector<int> expected_types = {0, 1, 2, 3, 4, 0, 3, 2, 4, 4, 4, 4, 4};
        Cells lats, lons, ssids;
        for (std::size_t i = 0; i < types.size(); ++i) {
            lats.push_back(std::to_string(-60.0 + 10.25 * double(i)));
            // Falls by 31 degrees a row, so the thirteenth point lies at -201.5, beyond the
            // western edge. Its x is held at 0 while the extent keeps -201.5.
            lons.push_back(std::to_string(170.5 - 31.0 * double(i)));
            ssids.push_back(HOSTILE[i % HOSTILE.size()]);
        }
        const DeviceTable table =
            make_table({lat(lats), lon(lons), {Key::ssid, TEXT, ssids}, {Key::type, TEXT, types}});
        const PointsLayout layout = points_layout(table, nullptr);
        verify_index(table, nullptr, layout);
        const qsizetype n = qsizetype(types.size());
        for (qsizetype k = 0; k < n; ++k) {
            std::uint8_t type = 0;
            std::memcpy(&type, layout.index.constData() + 40 + 8 * n + k, 1);
            QCOMPARE(int(type), expected_types[std::size_t(k)]);
        }
        double extent[4];
        std::memcpy(extent, layout.index.constData() + 8, sizeof extent);
        // Latitudes rise and longitudes fall from row to row, so south and east come from the
        // first point, north and west from the last.
        QCOMPARE(extent[0], -60.0);                              // south
        QCOMPARE(extent[1], 170.5 - 31.0 * double(n - 1));       // west
        QCOMPARE(extent[2], -60.0 + 10.25 * double(n - 1));      // north
        QCOMPARE(extent[3], 170.5);                              // east

        // The pyramid reads the index's places and types: its zoom-0 cells count every point by
        // the type the index gives; an index cut short gives none.
        const PointPyramid pyramid = points_pyramid(layout.index);
        QCOMPARE(pyramid.point_count, std::size_t(n));
        QCOMPARE(pyramid.order.size(), std::size_t(n));
        std::vector<std::uint32_t> by_type(POINT_TYPE_OTHER + 1, 0), counted(POINT_TYPE_OTHER + 1, 0);
        // Gives 2, 1, 2, 2 and 6 for the codes 0 to 4, together the 13 points.
        for (int t : expected_types)
            ++by_type[std::size_t(t)];
        // The cells of zoom 0 are those before level_first[1]. Each cell has one count per type,
        // laid out one cell after another, hence c times the number of types plus t.
        for (std::uint32_t c = 0; c < pyramid.level_first[1]; ++c)
            for (std::size_t t = 0; t < by_type.size(); ++t)
                counted[t] += pyramid.class_counts[c * by_type.size() + t];
        QCOMPARE(counted, by_type);
        // One byte less no longer fits the point count in the header, and the pyramid then has no
        // cells at all.
        QCOMPARE(points_pyramid(layout.index.left(layout.index.size() - 1)).cell_count(), std::size_t(0));
    }

    void layout_and_records_match_the_whole_payload_data()
    {
        QTest::addColumn<std::size_t>("rows");
        QTest::addColumn<bool>("subset");
        QTest::newRow("empty_list") << std::size_t(0) << false;
        QTest::newRow("one_element") << std::size_t(1) << false;
        QTest::newRow("every_row") << std::size_t(40) << false;
        QTest::newRow("subset") << std::size_t(40) << true;
        // A subset keeps one row in three, so this row lists 40000 points and the last one 140000.
        QTest::newRow("two_threads") << std::size_t(120000) << true;
        QTest::newRow("several_parts") << std::size_t(300000) << false;
        QTest::newRow("several_parts_of_a_subset") << std::size_t(420000) << true;
    }

    // The index places every point of the list, and the records asked for one by one are the
    // very elements of the list written whole.
    void layout_and_records_match_the_whole_payload()
    {
        QFETCH(std::size_t, rows);
        QFETCH(bool, subset);
        const DeviceTable table = mixed_table(rows);
        const std::vector<std::size_t> positions = every_third_from_the_end(rows);
        const std::vector<std::size_t>* active = subset ? &positions : nullptr;
        const std::size_t n = subset ? positions.size() : rows;

        QByteArray joined("[");
        for (std::size_t k = 0; k < n; ++k) {
            if (k)
                joined += ", ";
            // k counts within the list, not the table. With the subset, k = 0 means the table's
            // last row.
            joined += point_record(table, active, k);
        }
        joined += ']';
        QCOMPARE(joined, points_payload(table, active));
        // n is the first place past the end, and it yields an empty array instead of an element.
        QCOMPARE(point_record(table, active, n), QByteArray());
        // Uses the same table and positions, so index and records agree on which point stands at
        // place k.
        verify_index(table, active, points_layout(table, active));
    }

    void payload_within_a_limit_data()
    {
        QTest::addColumn<std::size_t>("rows");
        QTest::addColumn<bool>("subset");
        QTest::addColumn<qsizetype>("slack");   // the limit against the whole list's size
        QTest::addColumn<bool>("fits");
        // An empty list is still "[]", two bytes, so a slack of -1 leaves one byte and the list
        // does not fit.
        QTest::newRow("empty_list") << std::size_t(0) << false << qsizetype(0) << true;
        QTest::newRow("empty_list_no_room") << std::size_t(0) << false << qsizetype(-1) << false;
        QTest::newRow("exactly") << std::size_t(40) << false << qsizetype(0) << true;
        QTest::newRow("one_byte_short") << std::size_t(40) << false << qsizetype(-1) << false;
        // The larger rows repeat the exact fit and the one-byte shortage on a list of 30000
        // elements, where the size is a sum over many elements.
        QTest::newRow("blocks_exactly") << std::size_t(30000) << false << qsizetype(0) << true;
        QTest::newRow("blocks_one_byte_short") << std::size_t(30000) << false << qsizetype(-1) << false;
        QTest::newRow("blocks_of_a_subset_with_room") << std::size_t(30000) << true << qsizetype(100) << true;
        QTest::newRow("blocks_of_a_subset_far_short") << std::size_t(30000) << true << qsizetype(-1000000) << false;
    }

    // The list written with a limit is the whole list, or nothing when it passes the limit.
    void payload_within_a_limit()
    {
        QFETCH(std::size_t, rows);
        QFETCH(bool, subset);
        QFETCH(qsizetype, slack);
        QFETCH(bool, fits);
        const DeviceTable table = mixed_table(rows);
        const std::vector<std::size_t> positions = every_third_from_the_end(rows);
        const std::vector<std::size_t>* active = subset ? &positions : nullptr;
        const QByteArray whole = points_payload(table, active);
        // The limit is counted from the real size of the whole list, so the rows stay right when
        // the sample texts change. It is kept from going below zero.
        const qsizetype limit = std::max<qsizetype>(0, whole.size() + slack);
        // The result is the complete list or an empty array. A list cut at the limit would not be
        // valid JSON.
        QCOMPARE(points_payload_within(table, active, limit), fits ? whole : QByteArray());
    }

    // Type texts are judged once and remembered by their bytes: many short texts that look
    // alike (more than are remembered at once, in every letter case, with blanks, NUL bytes
    // and lengths around eight) each keep their own code.
    void many_type_texts_each_keep_their_code()
    {
        std::vector<std::string> texts;
        for (const char* name : {"WIFI", "LTE", "BLE", "BT"}) {
            const std::string n = name;
            // The strings with a NUL are built with an explicit length, because a plain literal
            // would end at the NUL. The blanks stretch "WIFI" from four bytes to exactly eight and
            // then ten.
            for (const std::string& t :
                 {n, " " + n, n + " ", "\t" + n + "\t", n + std::string(1, '\0'), n.substr(1), n + "X", "  " + n + "  ",
                  "   " + n + "   ", std::string("bt\0", 3) + n})
                texts.push_back(t);
        }
        // Adds 78 texts of three letters to the 40 above, so 118 are in use before the letter case
        // varies.
        for (char a = 'A'; a <= 'Z'; ++a)
            for (char b : {'a', 'T', 'e'})
                texts.push_back({a, b, 'X'});
        std::mt19937 random(5);
        Cells lats, lons, types;
        // Two whole parts and a piece of a third, so the same texts turn up again in different
        // parts of the list.
        for (std::size_t i = 0; i < 2 * POINTS_PER_PART + 500; ++i) {
            std::string t = texts[random() % texts.size()];
            for (char& ch : t)
                if (random() % 2 && ch >= 'A' && ch <= 'Z')
                    ch = char(ch + 32);
            lats.push_back("10.5");
            lons.push_back("20.25");
            types.push_back(t);
        }
        const DeviceTable table = make_table({lat(lats), lon(lons), {Key::type, TEXT, types}});
        verify_index(table, nullptr, points_layout(table, nullptr));
    }

    void cancelled_layout_is_empty()
    {
        Cells cells(200000, std::optional<std::string>("1.5"));
        const DeviceTable table = make_table({lat(cells), lon(cells)});
        // The callback is asked whether to stop and says yes at once. The result must then be
        // empty, not an index that is partly filled.
        const PointsLayout layout = points_layout(table, nullptr, [] { return true; });
        QVERIFY(layout.index.isEmpty());
    }

    void init_config_data()
    {
        QTest::addColumn<QByteArray>("config_json");
        QTest::addColumn<QByteArray>("expected");
        // The expected texts are joined from these pieces in the order in which the members are
        // written. Each ends in a comma and a blank, so a row can replace one piece and keep the
        // rest.
        const QByteArray osm = q("'tileUrlTemplate': 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png', ");
        const QByteArray attribution = q("'tileAttribution': '&copy; OpenStreetMap contributors', ");

        QTest::newRow("nothing_stored_gives_the_defaults")
            << QByteArray("{}")
            << "{" + osm + attribution + q("'inViewCap': 2000, 'theme': 'dark'}");
        // The template names the placeholder twice, and both have to be replaced. {z}, {x} and {y}
        // stay for the page to fill in.
        QTest::newRow("key_put_into_every_placeholder")
            << QByteArray(q("{'tile_url_template': 'https://t/{z}/{x}/{y}.png?key={API_KEY}&k={API_KEY}', 'tile_api_key': 's3cr3t'}"))
            << QByteArray(q("{'tileUrlTemplate': 'https://t/{z}/{x}/{y}.png?key=s3cr3t&k=s3cr3t', ")) + attribution +
                   q("'inViewCap': 2000, 'theme': 'dark'}");
        QTest::newRow("template_without_placeholder_unchanged_whatever_the_key")
            << QByteArray(q("{'tile_url_template': 'https://t/{z}/{x}/{y}.png', 'tile_api_key': 'k'}"))
            << QByteArray(q("{'tileUrlTemplate': 'https://t/{z}/{x}/{y}.png', ")) + attribution +
                   q("'inViewCap': 2000, 'theme': 'dark'}");
        QTest::newRow("empty_key_leaves_the_placeholder")
            << QByteArray(q("{'tile_url_template': 'https://t/{z}.png?key={API_KEY}', 'tile_api_key': ''}"))
            << QByteArray(q("{'tileUrlTemplate': 'https://t/{z}.png?key={API_KEY}', ")) + attribution +
                   q("'inViewCap': 2000, 'theme': 'dark'}");
        // "  Light " becomes "light", and in_view_cap stays a number without quotes.
        QTest::newRow("theme_trimmed_and_lower_cased")
            << QByteArray(q("{'theme': '  Light ', 'in_view_cap': 150}"))
            << "{" + osm + attribution + q("'inViewCap': 150, 'theme': 'light'}");
        // A stored null counts as no choice, not as the text "null".
        QTest::newRow("null_theme_is_dark")
            << QByteArray(q("{'theme': null}"))
            << "{" + osm + attribution + q("'inViewCap': 2000, 'theme': 'dark'}");
        QTest::newRow("empty_theme_is_dark")
            << QByteArray(q("{'theme': ''}"))
            << "{" + osm + attribution + q("'inViewCap': 2000, 'theme': 'dark'}");
        // The link's markup is kept. Its quotes are escaped for JSON, and the characters beyond
        // ASCII leave as the same lower-case escapes by which they came in.
        QTest::newRow("attribution_html_kept_and_non_ascii_escaped")
            << q("{'tile_attribution': '<a href=\\'https://x\\'>\\u00a9 Z\\u00fcrich</a>'}")
            << "{" + osm + q("'tileAttribution': '<a href=\\\"https://x\\\">\\u00a9 Z\\u00fcrich</a>', ") +
                   q("'inViewCap': 2000, 'theme': 'dark'}");
        // Here the image tag and the javascript link come out as character entities, < as &lt; and
        // the quote as &quot;, so the page shows them as words instead of building elements.
        QTest::newRow("attribution_markup_reaches_the_page_as_text")
            << q("{'tile_attribution': '<img src=x onerror=alert(1)><a href=\\'javascript:x()\\'>y</a>'}")
            << "{" + osm +
                   q("'tileAttribution': '&lt;img src=x onerror=alert(1)&gt;&lt;a href=&quot;javascript:x()&quot;&gt;y&lt;/a&gt;', ") +
                   q("'inViewCap': 2000, 'theme': 'dark'}");
    }

    void init_config()
    {
        QFETCH(QByteArray, config_json);
        QFETCH(QByteArray, expected);
        const AppConfig config = AppConfig::parse(config_json.toStdString());
        // Every configuration hands the page the same device types and colours.
        const QByteArray types =
            q(", 'types': [{'name': 'WIFI', 'color': '#00d4ff'}, {'name': 'LTE', 'color': '#22c55e'}, "
              "{'name': 'BLE', 'color': '#a855f7'}, {'name': 'BT', 'color': '#f59e0b'}, "
              "{'name': 'OTHER', 'color': '#94a3b8'}]");
        // Takes off the closing brace of the row's text, adds the types as the last member and
        // closes it again, so the rows need not repeat the list.
        QCOMPARE(map_init_config_payload(config), expected.chopped(1) + types + '}');
    }
};

// Runs on a core application without a display, which suffices because these tests deal with bytes
// and text alone.
QTEST_GUILESS_MAIN(TestMapPayload)
#include "tst_map_payload.moc"
