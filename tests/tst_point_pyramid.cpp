// The zoom pyramid against counts made point by point, and the same pyramid whatever the split
// of the work.
#include "skevlin/coarse_pyramid.h"
#include "skevlin/point_pyramid.h"
#include "skevlin/world_place.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

using namespace skevlin;

namespace {

// Parallel columns: the entries at one index make up one point, and that index is the number by
// which the pyramid's order names it. The adding functions keep the three at equal length.
struct Points {
    std::vector<std::uint32_t> xs, ys;
    std::vector<std::uint8_t> classes;
    // Takes x and y as fractions of the world square, 0 to 1, and stores them as whole units of 1
    // / 2^32.
    void add(double x, double y, int cls)
    {
        xs.push_back(fixed_place(x));
        ys.push_back(fixed_place(y));
        classes.push_back(std::uint8_t(cls));
    }
    // Such a point lies in no cell but still uses up a number, so the numbers of placed points
    // have gaps that the build must respect.
    void add_unplaced(int cls)
    {
        xs.push_back(NO_PLACE);
        ys.push_back(NO_PLACE);
        classes.push_back(std::uint8_t(cls));
    }
    std::size_t size() const { return xs.size(); }
};

// The width of one cell's row in class_counts. Class numbers must stay below it, as Brute uses
// them as an index.
constexpr int CLASSES = 5;

// Hot spots (a city's streets at a few scales), identical rows, the world's corners, and
// points without a place.
Points fixture(const QString& kind, std::size_t n)
{
    Points p;
    // A fixed seed, so repeated calls give the same points and two builds can be compared.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> spread(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const int cls = int(random() % CLASSES);
        if (kind == "identical") {
            p.add(0.514, 0.337, cls);
        } else if (kind == "world") {
            p.add(unit(random), unit(random), cls);
        } else if (kind == "hot spots") {
            // The spread runs from 2^-4 of the world down to 2^-19, so some groups break up at low
            // zooms and others hold together until deep ones.
            const double scale = std::ldexp(1.0, -int(4 + i % 16));
            // Three values of x and five of y make 15 centres. The clamp below keeps wide groups
            // from leaving the square.
            const double cx = (i % 3) * 0.1 + 0.3, cy = (i % 5) * 0.05 + 0.4;
            p.add(std::clamp(cx + scale * spread(random), 0.0, 1.0), std::clamp(cy + scale * spread(random), 0.0, 1.0),
                  cls);
        } else if (kind == "streets") {   // one town: keys agree in their top bits
            // The town is about 86,000 units wide, some 90 cells of 960 units at zoom 20. With so
            // many points in so few cells, the build has to deal with many ties.
            p.add(0.5 + 2e-5 * unit(random), 0.3 + 2e-5 * unit(random), cls);
        } else {   // mixed
            switch (i % 6) {
            case 0: p.add_unplaced(cls); break;
            case 1: p.add(0.0, 0.0, cls); break;
            case 2: p.add(1.0, 1.0, cls); break;
            case 3: p.add(0.25, 0.75, cls); break;
            // A spread of 1e-7 is about 430 units, less than half a cell at zoom 20. These points
            // crowd around the position of case 3 and fall into its cell or those next to it.
            default: p.add(0.25 + 1e-7 * spread(random), 0.75 + 1e-7 * spread(random), cls);
            }
        }
    }
    return p;
}

// One cell as the simple count sees it. The sums are 64 bits wide because two places can already
// overflow 32. The smallest values start at NO_PLACE, above every real place, and the largest at
// 0, so the first point sets both.
struct Brute {
    std::uint32_t count = 0;
    std::vector<std::uint32_t> classes = std::vector<std::uint32_t>(CLASSES, 0);
    std::uint64_t sum_x = 0, sum_y = 0;
    std::uint32_t min_x = NO_PLACE, min_y = NO_PLACE, max_x = 0, max_y = 0;
};

// Every point's cell at `zoom`, counted one by one.
std::map<std::uint64_t, Brute> brute_cells(const Points& p, int zoom)
{
    std::map<std::uint64_t, Brute> cells;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p.xs[i] == NO_PLACE)
            continue;
        // At a zoom the world is 256 * 2^zoom pixels wide and spans 2^32 units, hence the power of
        // two; dividing by 60 turns pixels into cells. At zoom 0 the middle of the world is pixel
        // 128, and 128 / 60 gives cell 2.
        const double f = std::ldexp(1.0, zoom + 8 - 32) / 60;
        const auto col = std::uint32_t(std::floor(double(p.xs[i]) * f));
        const auto row = std::uint32_t(std::floor(double(p.ys[i]) * f));
        // The map creates a cell at its first point and keeps the cells in ascending key order, on
        // which coarse_is_the_pyramids_top relies when it walks both side by side.
        Brute& b = cells[cell_key(col, row)];
        ++b.count;
        ++b.classes[p.classes[i]];
        b.sum_x += p.xs[i];
        b.sum_y += p.ys[i];
        b.min_x = std::min(b.min_x, p.xs[i]);
        b.max_x = std::max(b.max_x, p.xs[i]);
        b.min_y = std::min(b.min_y, p.ys[i]);
        b.max_y = std::max(b.max_y, p.ys[i]);
    }
    return cells;
}

// Works with cell_of, the function under test, not with the quotient brute_cells uses;
// cell_numbers_are_the_pages shows that the two agree. The point must have a place.
std::uint64_t key_at(const Points& p, std::uint32_t point, int zoom)
{
    return cell_key(cell_of(p.xs[point], zoom), cell_of(p.ys[point], zoom));
}

// Points given in degrees, placed as the layout places them.
Points degrees_fixture(const QString& kind, std::size_t n)
{
    Points p;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Goes through place_x and place_y instead of fixed_place, so conversion from degrees is part
    // of what is tested. Latitude comes first.
    auto add = [&p](double lat, double lon, int cls) {
        p.xs.push_back(place_x(lon));
        p.ys.push_back(place_y(lat));
        p.classes.push_back(std::uint8_t(cls));
    };
    for (std::size_t i = 0; i < n; ++i) {
        const int cls = int(random() % CLASSES);
        // Odd points lie in the last tenth of a degree before 180, even ones in the first after
        // -180. They are neighbours on the globe but at opposite edges of the square.
        if (kind == "date line")   // both sides of it: the extent spans the world
            add(64 + unit(random), i % 2 ? 179.9 + 0.1 * unit(random) : -180 + 0.1 * unit(random), cls);
        else   // beyond the poles' cut-off and just short of it
            add((i % 2 ? 1 : -1) * (i % 3 ? 85.0511287798 - 1e-6 * unit(random) : 86 + 4 * unit(random)),
                24.9 + 0.2 * unit(random), cls);
    }
    return p;
}

CoarsePyramid build_coarse(const Points& p, std::size_t parts)
{
    return build_coarse_pyramid(p.xs.data(), p.ys.data(), p.classes.data(), p.size(), CLASSES, parts);
}

// The last argument is the number of points from which a cell is kept. Zoom 0 is exempt: its cells
// are kept however few points they hold.
PointPyramid build(const Points& p, std::size_t parts, std::uint32_t dense_from)
{
    return build_point_pyramid(p.xs.data(), p.ys.data(), p.classes.data(), p.size(), CLASSES, parts, dense_from);
}

}  // namespace

// No data is shared between the tests: each makes its own points and pyramids, so any of them can
// be run alone.
class TestPointPyramid : public QObject {
    Q_OBJECT

private slots:
    void cell_numbers_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<int>("zoom");
        QTest::addColumn<int>("column");
        // Zoom 20: a cell is 60 pixels of 2^28 * 256, 960 fixed-point units.
        QTest::newRow("left edge") << 0.0 << 20 << 0;
        // Dividing by 2^32 is exact in a double, so the place is 959 to the unit and the next row
        // is the very first one of the following cell.
        QTest::newRow("last unit of the first cell") << 959.0 / 4294967296.0 << 20 << 0;
        QTest::newRow("first unit of the second cell") << 960.0 / 4294967296.0 << 20 << 1;
        QTest::newRow("middle, zoom 0") << 0.5 << 0 << 2;
        // The world is 256 pixels wide here, and 256 / 60 is 4.27, so the last column is 4 and is
        // only partly filled. At zoom 20 the same edge gives 2^28 / 60, rounded down to 4473924.
        QTest::newRow("right edge, zoom 0") << 1.0 << 0 << 4;
        QTest::newRow("right edge, zoom 20") << 1.0 << 20 << 4473924;
        // Half of 2048 pixels is 1024, and 1024 / 60 is 17.07. One zoom up it is 512 / 60, cell 8,
        // which is also 17 halved.
        QTest::newRow("middle, zoom 3") << 0.5 << 3 << 17;
    }
    void cell_numbers()
    {
        QFETCH(double, x);
        QFETCH(int, zoom);
        QFETCH(int, column);
        QCOMPARE(int(cell_of(fixed_place(x), zoom)), column);
        // Cells nest: each is one quarter of its parent.
        if (zoom > 0)
            QCOMPARE(cell_of(fixed_place(x), zoom - 1), cell_of(fixed_place(x), zoom) >> 1);
    }

    // The whole-number cell is the page's floor of a quotient of doubles, at every zoom, at cell
    // edges and between them.
    void cell_numbers_are_the_pages()
    {
        std::mt19937 random(3);
        std::vector<std::uint32_t> places = {0, 1, 959, 960, 961, NO_PLACE - 1, NO_PLACE - 2};
        // Shifting by four multiplies by 16, the units per pixel at zoom 20. Each edge thus
        // becomes a multiple of 960, the first unit of a cell, and one less is the last unit of
        // the cell before.
        for (std::uint32_t edge = 60; edge < 60u * 4096; edge += 60)   // the cell edges of zoom 20 - 20 / 4096
            for (std::uint32_t d : {0u, 1u})
                places.push_back((edge << 4) - d);
        for (int i = 0; i < 300000; ++i)
            places.push_back(std::uint32_t(random()));
        for (int zoom = 0; zoom <= PointPyramid::DEEPEST; ++zoom) {
            // Multiplying by a power of two is exact, so only the division by 60 can round. That
            // makes the cell edges the places where a whole-number method could differ.
            const double scale = std::ldexp(1.0, zoom + 8 - 32);
            // Some 300,000 places are tried at each zoom. A plain comparison that reports only a
            // mismatch keeps this loop quick and still names the place and zoom that failed.
            for (std::uint32_t v : places)
                if (cell_of(v, zoom) != std::uint32_t(std::floor(double(v) * scale / 60.0)))
                    QFAIL(qPrintable(QStringLiteral("place %1 at zoom %2").arg(v).arg(zoom)));
        }
    }

    // Half a unit rounds away from zero; the square's far edge is the last place short of NO_PLACE.
    void fixed_places_data()
    {
        QTest::addColumn<double>("units");   // v * 2^32
        QTest::addColumn<quint32>("place");
        QTest::newRow("zero") << 0.0 << 0u;
        QTest::newRow("below half a unit") << 0.4999999 << 0u;
        QTest::newRow("half a unit") << 0.5 << 1u;
        QTest::newRow("one and a half") << 1.5 << 2u;
        QTest::newRow("two and a half") << 2.5 << 3u;
        // The largest double below 1000.5. Adding a half and cutting off in too low a precision
        // would round it up.
        QTest::newRow("just below a half") << std::nextafter(1000.5, 0.0) << 1000u;
        QTest::newRow("middle") << 2147483648.0 << 2147483648u;
        QTest::newRow("last place below the edge") << 4294967293.25 << 4294967293u;
        QTest::newRow("half below the edge") << 4294967293.5 << 4294967294u;
        // The far edge would be 2^32, which does not fit 32 bits, and 4294967295 is NO_PLACE. It
        // is therefore held at 4294967294, the same place as the row before.
        QTest::newRow("far edge") << 4294967296.0 << 4294967294u;
    }
    void fixed_places()
    {
        QFETCH(double, units);
        QFETCH(quint32, place);
        // The division only changes the exponent, so a tie in units is still a tie when
        // fixed_place scales it back.
        QCOMPARE(fixed_place(units / 4294967296.0), place);
    }

    // The fast places are the plain formula's, to the unit: its estimate stays far within the
    // margin that sends a doubtful rounding to the formula, so no rounding goes the other way.
    void places_are_the_formula_places_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("anywhere on earth") << "world";
        QTest::newRow("a city's streets, a centimetre apart") << "streets";
        QTest::newRow("poles, edges and odd values") << "edges";
    }
    void places_are_the_formula_places()
    {
        QFETCH(QString, kind);
        std::vector<double> lats;
        if (kind == "world") {
            std::mt19937_64 random(11);
            std::uniform_real_distribution<double> lat(-90.0, 90.0);
            for (int i = 0; i < 1000000; ++i)
                lats.push_back(lat(random));
        } else if (kind == "streets") {
            // A million latitudes from 51.48 to 51.58, close enough together to meet many values
            // near a rounding limit.
            for (int i = 0; i < 1000000; ++i)
                lats.push_back(51.48 + i * 1e-7);
        } else {
            // Zeros of both signs, the smallest double, both sides of the cut-off latitude, and
            // values beyond the poles, for which the fast way must also give the formula's place.
            lats = {0.0, -0.0, 1e-300, -1e-300, 5e-324, 1e-9, 45.0, -45.0, 60.0, 85.0, -85.0, 85.0511287798,
                    -85.0511287798, 85.05112877980659, std::nextafter(85.0511287798, 0.0), 85.06, -85.06, 89.9999,
                    90.0, -90.0, 91.0, -1000.0, 1e300, -1e300};
            for (double d = -85.05; d <= 85.05; d += 0.01)
                lats.push_back(d);
        }
        double worst = 0;
        for (double lat : lats) {
            const double formula = world_y(lat);
            // Compared for equality, since a difference of one unit could already move a point
            // into another cell.
            if (place_y(lat) != fixed_place(formula))
                QFAIL(qPrintable(QStringLiteral("latitude %1: %2 instead of %3")
                                     .arg(lat, 0, 'g', 17)
                                     .arg(place_y(lat))
                                     .arg(fixed_place(formula))));
            // Where the formula gives exactly 0 or 1, at the edges of the square, the estimate is
            // not measured; the comparison above still covers the final place.
            if (formula > 0 && formula < 1)
                worst = std::max(worst, std::abs(place_y_estimate(lat) - formula * 4294967296.0));
        }
        // The worst error seen, in units, must stay below a sixteenth of the margin. Whoever
        // changes the estimate or the margin has that factor as room.
        QVERIFY2(worst < PLACE_Y_ERROR / 16, qPrintable(QString::number(worst)));
        // A longitude of 200 gives 1.06 and is held at 1, the same place as 180.
        for (double lon : {-180.0, -179.99999999, -0.0, 0.0, 1e-9, 2.3522, 179.99999999, 180.0, 200.0})
            QCOMPARE(place_x(lon), fixed_place(std::clamp(0.5 + lon / 360, 0.0, 1.0)));
    }

    void counts_match_point_by_point_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("dense_from");
        QTest::newRow("hot spots, every pair a cluster") << "hot spots" << 3000 << 2;
        QTest::newRow("hot spots, dense from 16") << "hot spots" << 3000 << 16;
        QTest::newRow("identical rows") << "identical" << 500 << 64;
        QTest::newRow("spread over the world") << "world" << 4000 << 8;
        QTest::newRow("edges, unplaced and near twins") << "mixed" << 600 << 4;
        QTest::newRow("one point") << "world" << 1 << 64;
        // With no points each level must be empty, but the table of level starts still has its
        // full length.
        QTest::newRow("no points") << "world" << 0 << 64;
    }
    void counts_match_point_by_point()
    {
        QFETCH(QString, kind);
        QFETCH(int, count);
        QFETCH(int, dense_from);
        const Points p = fixture(kind, std::size_t(count));
        const PointPyramid pyramid = build(p, 1, std::uint32_t(dense_from));
        // The cells of zoom z run from level_first[z] up to, not including, level_first[z + 1], so
        // one entry more than there are levels is needed.
        QCOMPARE(pyramid.level_first.size(), std::size_t(PointPyramid::LEVELS + 1));

        // The order holds each placed point once.
        std::vector<std::uint32_t> placed;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (p.xs[i] != NO_PLACE)
                placed.push_back(std::uint32_t(i));
        // A sorted copy is compared: this checks only that no point is lost, doubled or added. The
        // order itself is checked further down and in same_whatever_the_split.
        std::vector<std::uint32_t> order = pyramid.order;
        std::sort(order.begin(), order.end());
        QCOMPARE(order, placed);

        for (int z = 0; z < PointPyramid::LEVELS; ++z) {
            const std::map<std::uint64_t, Brute> brute = brute_cells(p, z);
            std::map<std::uint64_t, std::uint32_t> kept;
            for (std::uint32_t c = pyramid.level_first[z]; c < pyramid.level_first[z + 1]; ++c)
                kept[pyramid.keys[c]] = c;
            // A map holds each key once, so equal sizes mean that no key occurs twice within the
            // level.
            QCOMPARE(kept.size(), std::size_t(pyramid.level_first[z + 1] - pyramid.level_first[z]));   // sorted, unique
            for (const auto& [key, b] : brute) {
                const bool dense = z == 0 || b.count >= std::uint32_t(dense_from);
                // Checks both directions: a cell with enough points must be there, and one with
                // too few must be absent.
                QCOMPARE(kept.count(key) == 1, dense);
                if (!dense)
                    continue;
                const std::uint32_t c = kept[key];
                QCOMPARE(pyramid.count[c], b.count);
                // The class counts of all cells lie in one array, CLASSES numbers per cell, so
                // those of cell c start at c * CLASSES.
                const std::vector<std::uint32_t> classes(pyramid.class_counts.begin() + c * CLASSES,
                                                         pyramid.class_counts.begin() + (c + 1) * CLASSES);
                QCOMPARE(classes, b.classes);
                QCOMPARE(pyramid.min_x[c], b.min_x);
                QCOMPARE(pyramid.max_y[c], b.max_y);
                // Half the count is added before dividing, which rounds the mean to the nearest
                // unit: places 3 and 4 sum to 7, and (7 + 1) / 2 is 4. Cutting off instead would
                // miss the pyramid's value by one.
                QCOMPARE(pyramid.mean_x[c], std::uint32_t((b.sum_x + b.count / 2) / b.count));
                QCOMPARE(pyramid.mean_y[c], std::uint32_t((b.sum_y + b.count / 2) / b.count));
                // Its run of the order holds its points, each child's run those of the child.
                const std::uint32_t s = pyramid.start[c], e = s + pyramid.count[c];
                for (std::uint32_t j = s; j < e; ++j)
                    QCOMPARE(key_at(p, pyramid.order[j], z), key);
                // Cells of the deepest zoom have no children, so their inner limits are not looked
                // at.
                if (z == PointPyramid::DEEPEST)
                    continue;
                // Three stored limits split the run into four, one per quarter. With the run's own
                // start and end they make five, and two equal neighbours mean an empty quarter.
                const std::uint32_t bounds[5] = {s, pyramid.bounds[3 * c], pyramid.bounds[3 * c + 1],
                                                 pyramid.bounds[3 * c + 2], e};
                for (std::uint32_t q = 0; q < 4; ++q) {
                    QVERIFY(bounds[q] <= bounds[q + 1]);
                    for (std::uint32_t j = bounds[q]; j < bounds[q + 1]; ++j)
                        QCOMPARE(key_at(p, pyramid.order[j], z + 1), (key << 2) | q);
                }
            }
            QCOMPARE(kept.size() <= brute.size(), true);
        }
    }

    void same_whatever_the_split_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("parts");
        QTest::newRow("hot spots in 2") << "hot spots" << 2;
        QTest::newRow("hot spots in 7") << "hot spots" << 7;
        QTest::newRow("identical rows in 2") << "identical" << 2;
        QTest::newRow("world in 3") << "world" << 3;
        QTest::newRow("mixed in 5") << "mixed" << 5;
        QTest::newRow("streets in 2") << "streets" << 2;
    }
    void same_whatever_the_split()
    {
        QFETCH(QString, kind);
        QFETCH(int, parts);
        const Points p = fixture(kind, 60000);
        const PointPyramid whole = build(p, 1, 16);
        const PointPyramid split = build(p, std::size_t(parts), 16);
        // Two empty pyramids would be equal as well, so the comparison below means something only
        // when there are cells.
        QVERIFY(whole.cell_count() > 0);
        QVERIFY(whole == split);
        // The bytes for the page must agree too, so the number of parts cannot show in what is
        // sent.
        QCOMPARE(pyramid_bytes(whole), pyramid_bytes(split));
        // The order is the placed points sorted by deepest cell, ties by number.
        std::vector<std::uint32_t> order;
        for (std::uint32_t i = 0; i < p.size(); ++i)
            if (p.xs[i] != NO_PLACE)
                order.push_back(i);
        // The numbers go in ascending and the sort is stable, so points of one cell stay in
        // ascending order. A split build has to keep that rule when it joins its parts, or its
        // order would differ from that of a single pass.
        std::stable_sort(order.begin(), order.end(), [&p](std::uint32_t a, std::uint32_t b) {
            return key_at(p, a, PointPyramid::DEEPEST) < key_at(p, b, PointPyramid::DEEPEST);
        });
        QCOMPARE(split.order, order);
    }

    // Counts of another colouring, made from the cells alone, equal a build with those classes.
    void counts_of_other_classes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("dense_from");
        QTest::newRow("hot spots") << "hot spots" << 4;
        QTest::newRow("world") << "world" << 64;
        QTest::newRow("mixed") << "mixed" << 2;
    }
    void counts_of_other_classes()
    {
        QFETCH(QString, kind);
        QFETCH(int, dense_from);
        Points p = fixture(kind, 5000);
        const PointPyramid pyramid = build(p, 2, std::uint32_t(dense_from));
        // Nine classes instead of five, so the width of the rows changes along with the numbers.
        // The class depends on both index and place, which mixes the classes within a cell.
        std::vector<std::uint8_t> colours(p.size());
        for (std::size_t i = 0; i < p.size(); ++i)
            colours[i] = std::uint8_t((i * 7 + p.xs[i] % 11) % 9);
        const PointPyramid recoloured = build_point_pyramid(p.xs.data(), p.ys.data(), colours.data(), p.size(), 9, 1,
                                                            std::uint32_t(dense_from));
        // The recount gets only the finished pyramid and the new classes, no coordinates. It must
        // match a full build cell by cell, in the same layout of nine numbers per cell.
        QCOMPARE(pyramid_class_counts(pyramid, colours.data(), 9), recoloured.class_counts);
    }

    // The pyramid's top holds every cell of each of its zooms as counting point by point gives
    // it, and each cell the whole pyramid keeps is the same in both; its deepest zoom spans the
    // extent in a screen or two.
    void coarse_is_the_pyramids_top_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("deepest");   // -2: any that spans the extent
        QTest::newRow("spread over the world") << "world" << 4000 << -2;
        QTest::newRow("hot spots") << "hot spots" << 3000 << -2;
        // A single position spans one cell at every zoom, so nothing stops the top before the
        // deepest one.
        QTest::newRow("one position") << "identical" << 700 << PointPyramid::DEEPEST;
        QTest::newRow("one town") << "streets" << 900 << -2;
        QTest::newRow("near the date line") << "date line" << 800 << -2;
        QTest::newRow("at and beyond the poles' cut-off") << "poles" << 900 << -2;
        QTest::newRow("edges, unplaced and near twins") << "mixed" << 600 << -2;
        QTest::newRow("one point") << "world" << 1 << PointPyramid::DEEPEST;
        // Without a placed point there is no extent and no zoom to offer, which is told by -1.
        QTest::newRow("empty") << "world" << 0 << -1;
    }
    void coarse_is_the_pyramids_top()
    {
        QFETCH(QString, kind);
        QFETCH(int, count);
        QFETCH(int, deepest);
        const bool degrees = kind == "date line" || kind == "poles";
        const Points p = degrees ? degrees_fixture(kind, std::size_t(count)) : fixture(kind, std::size_t(count));
        const CoarsePyramid coarse = build_coarse(p, 1);
        const PointPyramid full = build(p, 1, 16);
        if (deepest != -2)
            QCOMPARE(coarse.deepest, deepest);
        // The table of level starts is as long as in the whole pyramid, though the top may stop at
        // a lower zoom.
        QCOMPARE(coarse.level_first.size(), std::size_t(PointPyramid::LEVELS + 1));
        // Counts all points given, those without a place included.
        QCOMPARE(coarse.point_count, p.size());
        if (coarse.deepest >= 0) {
            // The extent spans at most SPAN_CELLS cells at the deepest zoom, more one zoom deeper.
            std::uint32_t x0 = NO_PLACE, x1 = 0, y0 = NO_PLACE, y1 = 0;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (p.xs[i] == NO_PLACE)
                    continue;
                x0 = std::min(x0, p.xs[i]), x1 = std::max(x1, p.xs[i]);
                y0 = std::min(y0, p.ys[i]), y1 = std::max(y1, p.ys[i]);
            }
            const int z = coarse.deepest;
            // A difference of columns is one less than the cells spanned: columns 10 to 12 differ
            // by 2 and are 3 cells. Hence the strict comparison.
            QVERIFY(cell_of(x1, z) - cell_of(x0, z) < CoarsePyramid::SPAN_CELLS);
            QVERIFY(cell_of(y1, z) - cell_of(y0, z) < CoarsePyramid::SPAN_CELLS);
            // One zoom deeper at least one axis must exceed the limit, so deepest is the last zoom
            // that fits and not just one that does. At the pyramid's own deepest zoom there is
            // nothing further to try.
            if (z < PointPyramid::DEEPEST)
                QVERIFY(std::max(cell_of(x1, z + 1) - cell_of(x0, z + 1), cell_of(y1, z + 1) - cell_of(y0, z + 1)) >=
                        CoarsePyramid::SPAN_CELLS);
        }
        for (int z = 0; z < PointPyramid::LEVELS; ++z) {
            const std::uint32_t from = coarse.level_first[z], to = coarse.level_first[z + 1];
            // Zooms the top leaves out have equal start and end, so a reader finds them empty
            // without a special case.
            if (z > coarse.deepest) {
                QCOMPARE(to, from);
                continue;
            }
            const std::map<std::uint64_t, Brute> brute = brute_cells(p, z);
            // No cell is dropped for having few points, unlike in the whole pyramid, so the number
            // of cells must be exactly that of the simple count.
            QCOMPARE(std::size_t(to - from), brute.size());
            std::uint32_t c = from;
            for (const auto& [key, b] : brute) {   // in key order
                QCOMPARE(coarse.keys[c], key);
                QCOMPARE(coarse.count[c], b.count);
                const std::vector<std::uint32_t> classes(coarse.class_counts.begin() + c * CLASSES,
                                                         coarse.class_counts.begin() + (c + 1) * CLASSES);
                QCOMPARE(classes, b.classes);
                QCOMPARE(coarse.min_x[c], b.min_x);
                QCOMPARE(coarse.min_y[c], b.min_y);
                QCOMPARE(coarse.max_x[c], b.max_x);
                QCOMPARE(coarse.max_y[c], b.max_y);
                QCOMPARE(coarse.mean_x[c], std::uint32_t((b.sum_x + b.count / 2) / b.count));
                QCOMPARE(coarse.mean_y[c], std::uint32_t((b.sum_y + b.count / 2) / b.count));
                ++c;
            }
            // Every cell the whole pyramid keeps at this zoom is the top's cell of that key.
            for (std::uint32_t k = full.level_first[z]; k < full.level_first[z + 1]; ++k) {
                // The search is confined to the cells of this zoom, because keys are sorted only
                // within a level and the same number can occur in several.
                const auto at = std::lower_bound(coarse.keys.begin() + from, coarse.keys.begin() + to, full.keys[k]);
                // The end is tested first: a key larger than all of the level would otherwise be
                // read from beyond it.
                QVERIFY(at != coarse.keys.begin() + to && *at == full.keys[k]);
                const auto t = std::size_t(at - coarse.keys.begin());
                QCOMPARE(coarse.count[t], full.count[k]);
                QCOMPARE(coarse.mean_x[t], full.mean_x[k]);
                QCOMPARE(coarse.mean_y[t], full.mean_y[k]);
                QCOMPARE(coarse.max_x[t], full.max_x[k]);
                QCOMPARE(coarse.min_y[t], full.min_y[k]);
                // Each side uses its own cell number for the offset, since the whole pyramid
                // leaves out sparse cells and the two numberings drift apart.
                QVERIFY(std::equal(coarse.class_counts.begin() + t * CLASSES, coarse.class_counts.begin() + (t + 1) * CLASSES,
                                   full.class_counts.begin() + k * CLASSES));
            }
        }
    }

    void coarse_same_whatever_the_split_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("parts");
        QTest::newRow("hot spots in 2") << "hot spots" << 2;
        QTest::newRow("world in 3") << "world" << 3;
        QTest::newRow("mixed in 5") << "mixed" << 5;
    }
    void coarse_same_whatever_the_split()
    {
        QFETCH(QString, kind);
        QFETCH(int, parts);
        // With that minimum there is room for three parts at most, 3 * 65,536 being 196,608, and a
        // much smaller fixture would not be split at all.
        const Points p = fixture(kind, 200000);   // parts of at least 65,536 points
        const CoarsePyramid whole = build_coarse(p, 1);
        QVERIFY(whole.cell_count() > 0);
        QVERIFY(whole == build_coarse(p, std::size_t(parts)));
    }

    // The page reads the top's columns at the offsets its header gives, and the extent as given.
    void coarse_page_form()
    {
        const Points p = fixture("hot spots", 2000);
        const CoarsePyramid coarse = build_coarse(p, 1);
        const double extent[4] = {-1.5, 2.5, 3.5, 4.5};
        const QByteArray bytes = coarse_pyramid_bytes(coarse, extent);
        const std::size_t c = coarse.cell_count();
        // The level starts follow 56 bytes of header, 24 of them before the extent and 32 for its
        // four doubles. The sum is rounded up to a multiple of eight, so 60 would become 64,
        // because the page can lay an array of 8-byte numbers only on such an offset.
        const std::size_t keys_at = (56 + 4 * (PointPyramid::LEVELS + 1) + 7) / 8 * 8;
        // Eight bytes per key, then seven 4-byte columns per cell, for the count, the four limits
        // and the two means, and last the class counts. A new column changes this sum and must be
        // added to the page's reader too.
        QCOMPARE(std::size_t(bytes.size()), keys_at + 8 * c + 4 * (7 * c + CLASSES * c));
        // Copied out with memcpy, since the byte array promises no alignment for wider types.
        std::uint32_t words[5];
        std::memcpy(words, bytes.constData(), sizeof words);
        QCOMPARE(words[1], std::uint32_t(coarse.deepest));
        QCOMPARE(words[3], std::uint32_t(c));
        QCOMPARE(words[4], std::uint32_t(p.size()));
        double read[4];
        std::memcpy(read, bytes.constData() + 24, sizeof read);
        QCOMPARE(read[3], 4.5);
        // The last four bytes must be the last class count, which shows that this column comes
        // last and nothing follows it.
        std::uint32_t last = 0;
        std::memcpy(&last, bytes.constData() + bytes.size() - 4, 4);
        QCOMPARE(last, coarse.class_counts.back());
    }

    // The page reads the columns at the offsets the header gives.
    void page_form()
    {
        const Points p = fixture("hot spots", 2000);
        const PointPyramid pyramid = build(p, 1, 8);
        const QByteArray bytes = pyramid_bytes(pyramid);
        const std::size_t c = pyramid.cell_count(), v = pyramid.order.size();
        // There is no extent in this form, so the level starts follow directly after 24 bytes.
        const std::size_t head = 24 + 4 * (PointPyramid::LEVELS + 1);
        const std::size_t keys_at = (head + 7) / 8 * 8;
        // Eleven 4-byte columns per cell here: the seven of the top, the start of the run and the
        // three inner limits. The class counts and then the order of the placed points come after
        // them.
        QCOMPARE(std::size_t(bytes.size()), keys_at + 8 * c + 4 * (11 * c + CLASSES * c + v));
        std::uint32_t words[5];
        std::memcpy(words, bytes.constData(), sizeof words);
        QCOMPARE(words[0], std::uint32_t(PointPyramid::LEVELS));
        QCOMPARE(words[3], std::uint32_t(c));
        QCOMPARE(words[4], std::uint32_t(v));
        // The keys travel as doubles, which hold whole numbers exactly up to 2^53; the page's
        // numbers are of that kind.
        double last_key = 0;
        std::memcpy(&last_key, bytes.constData() + keys_at + 8 * (c - 1), 8);
        QCOMPARE(last_key, double(pyramid.keys.back()));
        // The order closes the data, so its last entry is found in the final four bytes.
        std::uint32_t last_point = 0;
        std::memcpy(&last_point, bytes.constData() + bytes.size() - 4, 4);
        QCOMPARE(last_point, pyramid.order.back());
    }
};

QTEST_GUILESS_MAIN(TestPointPyramid)
#include "tst_point_pyramid.moc"
