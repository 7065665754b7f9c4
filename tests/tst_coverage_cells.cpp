// Coverage cells against hand counts: which cell each sighting falls in, counts and strongest
// signals, cells anchored to the world, views past the antimeridian, refused grids.
#include "skevlin/coverage_cells.h"
#include "skevlin/csv_loader.h"

#include <QtTest>

#include <cmath>

using namespace skevlin;

Q_DECLARE_METATYPE(skevlin::CoverageMeasure)
Q_DECLARE_METATYPE(skevlin::GeoBox)

namespace {

// Zoom 1 with 256-pixel cells: the world in four cells, 0 north-west, 1 north-east,
// 2 south-west, 3 south-east.
const QByteArray FIXTURE =
    "lat,lon,rssi\n"
    "51.5,-0.12,-67\n"   // 0
    "48.8,-2.0,-80\n"    // 0
    "40.0,-74.0,\n"      // 0, no signal
    "35.0,139.0,-55\n"   // 1
    "-33.9,151.2,\n"     // 3, no signal
    "-33.9,151.3,\n";    // 3, no signal

DeviceTablePtr load(const QByteArray& text)
{
    const LoadResult r = load_csv_bytes(std::string_view(text.constData(), std::size_t(text.size())));
    if (!r.ok())
        qFatal("fixture does not load: %s", qPrintable(r.error));
    return r.table;
}

CoverageView world_view()
{
    return CoverageView{1, GeoBox{-85, 85, -180, 180}, 256};
}

QList<int> cells_of(const CoverageCells& c)
{
    return QList<int>(c.cells.begin(), c.cells.end());
}

QList<float> values_of(const CoverageCells& c)
{
    return QList<float>(c.values.begin(), c.values.end());
}

}  // namespace

class TestCoverageCells : public QObject {
    Q_OBJECT

private slots:
    void web_mercator()
    {
        QCOMPARE(mercator_x(-180, 0), 0.0);
        QCOMPARE(mercator_x(0, 0), 128.0);
        QCOMPARE(mercator_x(180, 2), 1024.0);
        QCOMPARE(mercator_y(0, 0), 128.0);
        QVERIFY(qAbs(mercator_y(85.0511287798066, 0)) < 1e-6);
        QVERIFY(qAbs(mercator_y(-89, 0) - 256.0) < 1e-6);   // clamped to the map's edge
    }

    void whole_world_data()
    {
        QTest::addColumn<CoverageMeasure>("measure");
        QTest::addColumn<QList<int>>("active");   // empty: every row
        QTest::addColumn<QList<int>>("cells");
        QTest::addColumn<QList<float>>("values");
        QTest::newRow("sightings; the empty cell is absent")
            << CoverageMeasure::sightings << QList<int>{} << QList<int>{0, 1, 3} << QList<float>{3, 1, 2};
        QTest::newRow("strongest signal; a cell without one is absent")
            << CoverageMeasure::strongest_signal << QList<int>{} << QList<int>{0, 1} << QList<float>{-67, -55};
        QTest::newRow("only the active rows")
            << CoverageMeasure::sightings << QList<int>{1, 4} << QList<int>{0, 3} << QList<float>{1, 1};
        QTest::newRow("strongest of the active rows")
            << CoverageMeasure::strongest_signal << QList<int>{1, 2} << QList<int>{0} << QList<float>{-80};
    }

    void whole_world()
    {
        QFETCH(CoverageMeasure, measure);
        QFETCH(QList<int>, active);
        QFETCH(QList<int>, cells);
        QFETCH(QList<float>, values);
        const DeviceTablePtr table = load(FIXTURE);
        const std::vector<std::size_t> rows(active.begin(), active.end());
        const CoverageCells c = coverage_cells(*table, derive_columns(*table), active.isEmpty() ? nullptr : &rows,
                                               world_view(), measure);
        QCOMPARE(c.columns, 2);
        QCOMPARE(c.rows, 2);
        QCOMPARE(c.left, 0.0);
        QCOMPARE(c.top, 0.0);
        QCOMPARE(cells_of(c), cells);
        QCOMPARE(values_of(c), values);
    }

    // A small view at zoom 10: the grid starts on a multiple of the cell size, so the cells
    // stay where they are in the world when the view moves by less than a cell; rows outside
    // the view are not counted.
    void cells_anchored_to_the_world()
    {
        const DeviceTablePtr table = load("lat,lon\n0.001,0.001\n0.002,0.015\n10,10\n");
        const DerivedColumns d = derive_columns(*table);
        const double x0 = mercator_x(0.001, 10);   // 131072.73 world pixels
        const double y0 = mercator_y(0.001, 10);   // 131071.27
        QVERIFY(x0 > 131072 && x0 < 131073 && y0 > 131071 && y0 < 131072);
        for (double shift : {0.0, 0.0005}) {
            const GeoBox view{-0.02 + shift, 0.02 + shift, -0.02 + shift, 0.02 + shift};
            const CoverageCells c = coverage_cells(*table, d, nullptr, CoverageView{10, view, 8},
                                                   CoverageMeasure::sightings);
            QCOMPARE(std::fmod(c.left, 8.0), 0.0);
            QCOMPARE(std::fmod(c.top, 8.0), 0.0);
            QCOMPARE(c.values, (std::vector<float>{1, 1}));
            // Point 0 lies in the world's cell column 16384 and row 16383, point 1 one east.
            QCOMPARE(int(c.cells[0] % std::uint32_t(c.columns)), 16384 - int(c.left / 8));
            QCOMPARE(int(c.cells[0] / std::uint32_t(c.columns)), 16383 - int(c.top / 8));
            QCOMPARE(c.cells[1], c.cells[0] + 1);
        }
    }

    // Longitudes 170-190 at zoom 1 are world pixels 497.8-526.2: columns from 496, four of
    // them; latitude 0 is row 2 of the four from 240. -175 is drawn a world east, at 519.1.
    void view_past_the_antimeridian()
    {
        const DeviceTablePtr table = load("lat,lon\n0,-175\n0,175\n0,0\n");
        const CoverageCells c = coverage_cells(*table, derive_columns(*table), nullptr,
                                               CoverageView{1, GeoBox{-10, 10, 170, 190}, 8},
                                               CoverageMeasure::sightings);
        QCOMPARE(c.columns, 4);
        QCOMPARE(c.rows, 4);
        QCOMPARE(c.left, 496.0);
        QCOMPARE(c.top, 240.0);
        QCOMPARE(cells_of(c), (QList<int>{9, 10}));
        QCOMPARE(values_of(c), (QList<float>{1, 1}));
    }

    void refused_grids_data()
    {
        QTest::addColumn<double>("zoom");
        QTest::addColumn<GeoBox>("bounds");
        QTest::addColumn<int>("cell");
        QTest::newRow("cell of no pixels") << 1.0 << GeoBox{-85, 85, -180, 180} << 0;
        QTest::newRow("too many cells") << 16.0 << GeoBox{-85, 85, -180, 180} << 1;
        QTest::newRow("south above north") << 1.0 << GeoBox{10, -10, -180, 180} << 8;
        QTest::newRow("NaN edge") << 1.0 << GeoBox{-10, 10, std::nan(""), 180} << 8;
        QTest::newRow("NaN zoom") << std::nan("") << GeoBox{-10, 10, -180, 180} << 8;
    }

    void refused_grids()
    {
        QFETCH(double, zoom);
        QFETCH(GeoBox, bounds);
        QFETCH(int, cell);
        const DeviceTablePtr table = load(FIXTURE);
        const CoverageCells c = coverage_cells(*table, derive_columns(*table), nullptr,
                                               CoverageView{zoom, bounds, cell}, CoverageMeasure::sightings);
        QCOMPARE(c.columns, 0);
        QVERIFY(c.cells.empty());
    }
};

QTEST_GUILESS_MAIN(TestCoverageCells)
#include "tst_coverage_cells.moc"
