// Reading MBTiles files: which files are refused and why, what the metadata gives (or the tiles
// when it says nothing), and tiles looked up by web-map x/y against the file's rows from the south.
#include "skevlin/mbtiles_file.h"

#include "mbtiles_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace skevlin;
using namespace skevlin::test;

namespace {

using Metadata = QList<std::pair<QByteArray, QByteArray>>;
using Bounds = std::optional<std::array<double, 4>>;

// The eight-byte PNG signature and five bytes of filler: enough for a check of the leading bytes,
// though it would not decode as a picture.
const QByteArray PNG("\x89PNG\r\n\x1a\n rest", 13);
const QByteArray JPEG("\xff\xd8\xff\xe0 rest", 8);

}  // namespace

// Both aliases hold commas in their template arguments, which a macro would split, so the
// metatypes are declared through the one-word names. They let the info table carry these values
// from addColumn to QFETCH.
Q_DECLARE_METATYPE(Metadata)
Q_DECLARE_METATYPE(Bounds)

class TestMbtilesFile : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    QString path(const char* name) const { return _dir.filePath(QLatin1String(name)); }

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    // Builds the files once, before the first row runs, and hands refused() their paths with a
    // piece of the message expected. Each file is broken in one way only, so a row that fails
    // points at one check in open.
    void refused_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reason");
        QVERIFY(QDir(_dir.path()).mkdir(QStringLiteral("folder.mbtiles")));
        // Plain text under the right extension: the name alone must not make a file pass.
        QFile text(path("text.mbtiles"));
        QVERIFY(text.open(QIODevice::WriteOnly) && text.write("name,value\n") > 0);
        text.close();
        QVERIFY(write_mbtiles(path("no-tiles.mbtiles"), "CREATE TABLE metadata (name, value);", {}));
        // The tiles table exists, but its blob column is called image where MBTiles has tile_data.
        // It must be refused with the same message as a file with no tiles table.
        QVERIFY(write_mbtiles(path("no-data.mbtiles"),
                              "CREATE TABLE tiles (zoom_level, tile_column, tile_row, image BLOB);", {}));
        // The stored tile is PNG data while the metadata says pbf, so the refusal has to come from
        // the format entry. Having a tile also keeps the "no tiles" reason out of the way.
        QVERIFY(write_mbtiles(path("vector.mbtiles"), MBTILES_SCHEMA, {{"format", "pbf"}}, {{0, 0, 0, PNG}}));
        // A complete schema with neither a tile nor minzoom and maxzoom, so there is nothing from
        // which a zoom range could be taken.
        QVERIFY(write_mbtiles(path("empty.mbtiles"), MBTILES_SCHEMA, {{"format", "png"}}));

        QTest::newRow("missing") << path("missing.mbtiles") << "does not exist";
        QTest::newRow("a folder") << path("folder.mbtiles") << "not an MBTiles";
        QTest::newRow("text") << path("text.mbtiles") << "not an MBTiles";
        QTest::newRow("no tiles table") << path("no-tiles.mbtiles") << "no table of map tiles";
        QTest::newRow("tiles table without the image column") << path("no-data.mbtiles") << "no table of map tiles";
        QTest::newRow("vector tiles") << path("vector.mbtiles") << "vector tiles";
        QTest::newRow("no tile and no zoom levels") << path("empty.mbtiles") << "no tiles";
    }

    void refused()
    {
        QFETCH(QString, file);
        QFETCH(QString, reason);
        QString error;
        QVERIFY(!MbtilesFile::open(file, &error));
        // Only a part of the message is compared, so its wording may change around the phrase in
        // the table; the whole message is printed when the phrase is absent.
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    // The rows pair metadata with what info() must report. The file of each row holds tiles at
    // zooms 1 and 4 only, so an expected 1 and 4 means that the metadata was passed over.
    void info_data()
    {
        QTest::addColumn<Metadata>("metadata");
        QTest::addColumn<int>("min_zoom");
        QTest::addColumn<int>("max_zoom");
        QTest::addColumn<Bounds>("bounds");
        QTest::addColumn<QString>("attribution");
        const Bounds none;
        // The metadata wins over the tiles: 3 and 9, not 1 and 4. Bounds are stored as west,
        // south, east, north and come out as south, west, north, east, so "-10.5, 35, 20, 60.25"
        // becomes 35, -10.5, 60.25, 20. The spaces around the attribution go, its markup stays.
        QTest::newRow("all from the metadata")
            << Metadata{{"minzoom", "3"}, {"maxzoom", "9"}, {"bounds", "-10.5, 35, 20, 60.25"},
                        {"attribution", " <a href=\"https://m.example/\">M</a> "}}
            << 3 << 9 << Bounds(std::array<double, 4>{35, -10.5, 60.25, 20}) << "<a href=\"https://m.example/\">M</a>";
        QTest::newRow("zooms from the tiles when the metadata has none") << Metadata{} << 1 << 4 << none << "";
        // One bad value discards the pair: maxzoom 12 is a number, yet the result is 1 to 4 and
        // not 1 to 12.
        QTest::newRow("zooms from the tiles when the metadata's are not numbers")
            << Metadata{{"minzoom", "low"}, {"maxzoom", "12"}} << 1 << 4 << none << "";
        QTest::newRow("zooms from the tiles when the metadata's are the wrong way round")
            << Metadata{{"minzoom", "8"}, {"maxzoom", "2"}} << 1 << 4 << none << "";
        QTest::newRow("bounds with three numbers dropped") << Metadata{{"bounds", "1,2,3"}} << 1 << 4 << none << "";
        // West 20 lies east of east -10, so the bounds are dropped, not swapped, and the file
        // still opens.
        QTest::newRow("bounds west of east only") << Metadata{{"bounds", "20,35,-10,60"}} << 1 << 4 << none << "";
        QTest::newRow("bounds not numbers") << Metadata{{"bounds", "a,b,c,d"}} << 1 << 4 << none << "";
    }

    void info()
    {
        QFETCH(Metadata, metadata);
        QFETCH(int, min_zoom);
        QFETCH(int, max_zoom);
        QFETCH(Bounds, bounds);
        QFETCH(QString, attribution);
        const QString file = path("info.mbtiles");
        // The two tiles are at the ends of the fallback range. The file is written again for each
        // row, under the same name but with that row's metadata.
        QVERIFY(write_mbtiles(file, MBTILES_SCHEMA, metadata, {{1, 0, 0, PNG}, {4, 3, 3, PNG}}));
        QString error;
        const auto mbtiles = MbtilesFile::open(file, &error);
        QVERIFY2(mbtiles, qPrintable(error));
        QCOMPARE(mbtiles->info().min_zoom, min_zoom);
        QCOMPARE(mbtiles->info().max_zoom, max_zoom);
        QCOMPARE(mbtiles->info().bounds, bounds);
        QCOMPARE(mbtiles->info().attribution, attribution);
    }

    // y counts from the north and the file's rows from the south, so row = 2^z - 1 - y. At zoom 2,
    // y 0 is row 3, y 3 is row 0 and y 1 is row 2. An empty array stands for no tile.
    void tiles_data()
    {
        QTest::addColumn<int>("z");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("the whole world") << 0 << 0 << 0 << QByteArray("world");
        QTest::newRow("north-west: the file's top row") << 2 << 0 << 0 << QByteArray("north-west");
        QTest::newRow("south-west: the file's row 0") << 2 << 0 << 3 << QByteArray("south-west");
        QTest::newRow("east, second row from the north") << 2 << 3 << 1 << QByteArray("east");
        QTest::newRow("absent") << 2 << 1 << 1 << QByteArray();
        QTest::newRow("x beyond the zoom's tiles") << 2 << 4 << 0 << QByteArray();
        // At zoom 2, y 4 would turn into row -1; like the other places outside the grid it must
        // give nothing.
        QTest::newRow("y beyond the zoom's tiles") << 2 << 0 << 4 << QByteArray();
        QTest::newRow("negative") << 2 << -1 << 0 << QByteArray();
        // 2^31 does not fit a 32-bit signed int, so this zoom has to be turned away before the
        // tile count is worked out that way.
        QTest::newRow("zoom beyond any") << 31 << 0 << 0 << QByteArray();
    }

    void tiles()
    {
        QFETCH(int, z);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(QByteArray, expected);
        const QString file = path("tiles.mbtiles");
        // The first row to run writes the file and the later ones reuse it, so a single row can
        // also be run by itself. The tiles are plain words: tile() must hand back the stored bytes
        // without looking at what they are.
        if (!QFile::exists(file))
            QVERIFY(write_mbtiles(file, MBTILES_SCHEMA, {},
                                  {{0, 0, 0, "world"}, {2, 0, 3, "north-west"}, {2, 0, 0, "south-west"},
                                   {2, 3, 2, "east"}}));
        // Opening without a place for the error text must work too.
        const auto mbtiles = MbtilesFile::open(file, nullptr);
        QVERIFY(mbtiles);
        QCOMPARE(mbtiles->tile(z, x, y), expected);
    }

    // The type comes from the leading bytes alone, and an empty type means that the bytes are no
    // known image.
    void image_types_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("PNG") << PNG << QByteArray("image/png");
        QTest::newRow("JPEG") << JPEG << QByteArray("image/jpeg");
        // The length is given because the literal holds zero bytes, at which QByteArray would
        // otherwise stop. RIFF is a container for several kinds of file, so the WEBP at byte 8 has
        // to be checked as well; the next row differs there.
        QTest::newRow("WebP") << QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16) << QByteArray("image/webp");
        QTest::newRow("RIFF of another kind") << QByteArray("RIFF\x10\0\0\0AVI LIST", 16) << QByteArray();
        QTest::newRow("gzip (a vector tile)") << QByteArray("\x1f\x8b\x08\0", 4) << QByteArray();
        // SVG is an image to a browser but can carry script, so markup gets no type.
        QTest::newRow("markup") << QByteArray("<svg onload=x()>") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void image_types()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, type);
        QCOMPARE(tile_image_type(bytes), type);
    }
};

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestMbtilesFile)
#include "tst_mbtiles_file.moc"
