// The coverage layer as the page gets it: the zoom of a view, the cells' colour codes and legend.
#include "skevlin/coverage_payload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace skevlin;

namespace {

// Decodes a base64 value into integers 0 to 255. The cast to std::uint8_t matters because char may
// be signed: byte 0x90 would otherwise come out as -112 instead of 144.
QList<int> bytes_of(const QJsonValue& base64)
{
    QList<int> out;
    for (char c : QByteArray::fromBase64(base64.toString().toLatin1()))
        out << int(std::uint8_t(c));
    return out;
}

}  // namespace

// Checks the two steps between a view and the page: view_zoom turns a width in pixels and two
// longitudes into a zoom, and coverage_layer turns cells into JSON and a legend.
class TestCoveragePayload : public QObject {
    Q_OBJECT

private slots:
    void zoom_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("west");
        QTest::addColumn<double>("east");
        QTest::addColumn<double>("zoom");   // -1: none
        QTest::newRow("whole world on 256 px") << 256 << -180.0 << 180.0 << 0.0;
        // At zoom z the world is 256 * 2^z pixels wide. Here 1024 pixels span 1.40625 degrees, so
        // 360 degrees take 262144 pixels, which is 256 * 2^10.
        QTest::newRow("zoom 10 on 1024 px") << 1024 << 0.0 << 360.0 / 1024 * 4 << 10.0;
        // The same span on 1000 pixels gives log2(1000), about 9.97, and the result is the whole
        // zoom 10.
        QTest::newRow("rounds to the nearest") << 1000 << 0.0 << 360.0 / 1024 * 4 << 10.0;
        // 180 degrees on 512 pixels make a world of 1024 pixels, four times 256, hence zoom 2.
        // East is given as 270, not -90, so that it stays above west.
        QTest::newRow("past the antimeridian") << 512 << 90.0 << 270.0 << 2.0;
        QTest::newRow("empty view") << 800 << 1.0 << 1.0 << -1.0;
        QTest::newRow("no width") << 0 << 0.0 << 1.0 << -1.0;
        QTest::newRow("nan edge") << 800 << qQNaN() << 1.0 << -1.0;
    }

    void zoom()
    {
        QFETCH(int, width);
        QFETCH(double, west);
        QFETCH(double, east);
        QFETCH(double, zoom);
        const std::optional<double> got = view_zoom(width, west, east);
        QCOMPARE(got.value_or(-1.0), zoom);
    }

    void layer_data()
    {
        QTest::addColumn<int>("measure");
        QTest::addColumn<QList<float>>("values");
        // For signals the code is the number of whole 5 dBm steps above -90, held within 0 to 7:
        // -86 gives 0, -70 gives 4, and both -50 and -20 give 7.
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<QString>("first_label");
        // Doubling steps: 1, 2-3, 4-7, ... 128 or more.
        QTest::newRow("sightings") << int(CoverageMeasure::sightings) << QList<float>{1, 3, 4, 127, 5000}
                                   << QList<int>{0, 1, 2, 6, 7} << "1 sighting";
        // The signal steps over -90 to -50 dBm, 5 dBm each.
        QTest::newRow("strongest signal") << int(CoverageMeasure::strongest_signal)
                                          << QList<float>{-90, -86, -70, -50, -20} << QList<int>{0, 0, 4, 7, 7}
                                          << "-90 to -85 dBm";
    }

    void layer()
    {
        QFETCH(int, measure);
        QFETCH(QList<float>, values);
        QFETCH(QList<int>, codes);
        QFETCH(QString, first_label);
        CoverageCells cells;
        cells.columns = 300;
        cells.rows = 2;
        cells.left = 1024;
        cells.top = 2048;
        cells.cell_pixels = 8;
        for (int k = 0; k < values.size(); ++k) {
            // 70000 % 600 is 400, so the numbers run 0, 400, 200, 0, 400: neither sorted nor
            // unique, and the codes must still keep the order of the values.
            cells.cells.push_back(std::uint32_t(k * 70000 % 600));   // past 255: four bytes each
            cells.values.push_back(values[k]);
        }
        const CoverageLayer layer = coverage_layer(cells, CoverageMeasure(measure), 12, std::pair{-90.0f, -50.0f});
        QCOMPARE(layer.legend.front().label, first_label);
        QCOMPARE(int(layer.legend.size()), 8);
        const QJsonObject o = QJsonDocument::fromJson(layer.payload).object();
        QCOMPARE(o["zoom"].toDouble(), 12.0);
        QCOMPARE(o["left"].toDouble(), 1024.0);
        QCOMPARE(o["top"].toDouble(), 2048.0);
        QCOMPARE(o["cell"].toInt(), 8);
        QCOMPARE(o["columns"].toInt(), 300);
        QCOMPARE(bytes_of(o["codes"]), codes);
        const QList<int> numbers = bytes_of(o["cells"]);
        QCOMPARE(numbers.size(), 4 * values.size());
        for (int k = 0; k < values.size(); ++k) {
            // Puts the four bytes together with the lowest first: 400 arrives as 144, 1, 0, 0 and
            // 144 | 1 << 8 is 400 again.
            const int n = numbers[4 * k] | numbers[4 * k + 1] << 8 | numbers[4 * k + 2] << 16 | numbers[4 * k + 3] << 24;
            QCOMPARE(n, k * 70000 % 600);
        }
        QCOMPARE(o["palette"].toArray().size(), 8);
        QCOMPARE(o["palette"].toArray().at(0).toString(), layer.legend.front().color);
    }
};

QTEST_GUILESS_MAIN(TestCoveragePayload)
#include "tst_coverage_payload.moc"
