// Reading PMTiles archives: which files are refused and why, what the header and the metadata
// give, and the byte ranges handed to the page, cut where the file ends.
#include "skevlin/pmtiles_file.h"

#include "pmtiles_fixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace skevlin;
using namespace skevlin::test;

namespace {

using Bounds = std::optional<std::array<double, 4>>;

// By the numbering checked in fixture_tile_numbers these tiles are 0, 4 and 2, so the list is not
// in number order. Their highest zoom, 1, is the one options_with writes and info expects.
const QList<ArchiveTile> TILES{{0, 0, 0, "world"}, {1, 1, 0, "north-east"}, {1, 0, 1, "south-west"}};

// The tests count on equal options giving equal bytes: bytes_data takes the size from one call and
// bytes compares with the content of another.
QByteArray archive(const ArchiveOptions& options = {})
{
    return pmtiles_archive(TILES, options);
}

// Overwrites eight bytes, lowest byte first as the header stores its numbers. The array is taken
// by value, so the caller's archive stays intact and one sound archive can serve many rows. The
// place is not checked; at + 8 must lie within the array.
QByteArray with_u64(QByteArray bytes, int at, quint64 value)
{
    qToLittleEndian(value, bytes.data() + at);
    return bytes;
}

// The one-byte counterpart of with_u64, also working on a copy; the place must lie within the
// array.
QByteArray with_byte(QByteArray bytes, int at, char value)
{
    bytes[at] = value;
    return bytes;
}

// What is not set here keeps the default of ArchiveOptions, the kind of tiles among it. The bounds
// go in as west, south, east, north.
ArchiveOptions options_with(quint8 internal, const QByteArray& metadata, std::array<double, 4> bounds)
{
    ArchiveOptions o;
    o.internal_compression = internal;
    o.metadata = metadata;
    o.max_zoom = 1;
    o.bounds = bounds;
    return o;
}

}  // namespace

// Lets Qt Test carry the optional bounds in a data column. The macro has to stand outside any
// namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(Bounds)

class TestPmtilesFile : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    QString path(const char* name) const { return _dir.filePath(QLatin1String(name)); }

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        // Apart from the plain text, each row damages one aspect of an archive that would
        // otherwise open, so the reason reported can only stem from that damage. The order matters
        // for nested changes, where the inner one is applied first.
        const QByteArray sound = archive();
        QTest::newRow("text") << QByteArray("name,value\n") << "not a PMTiles";
        // Sixty bytes keep the opening mark but not the whole header of 127, so the file gets past
        // the first check and fails on its length.
        QTest::newRow("header cut short") << sound.left(60) << "ends within its header";
        QTest::newRow("version 2") << with_byte(sound, 7, 2) << "version 2";
        QTest::newRow("tiles of no known kind") << with_byte(sound, 99, 0) << "kind the map cannot draw";
        QTest::newRow("AVIF tiles") << with_byte(sound, 99, 5) << "kind the map cannot draw";
        QTest::newRow("directories in brotli") << with_byte(sound, 97, 3) << "compressed in a way";
        QTest::newRow("lowest zoom above the highest") << with_byte(sound, 100, 4) << "zoom levels";
        // The header still describes the longer file, which is how the loss is noticed.
        QTest::newRow("tiles cut off") << sound.left(sound.size() - 3) << "truncated";
        // The root directory is said to start just where the first read stops. This small archive
        // ends well before that, so there is nothing to read there.
        QTest::newRow("root directory past the first read")
            << with_u64(sound, 8, PmtilesFile::FIRST_READ) << "truncated";
        // A directory of no bytes cannot even state how many entries it has, so it counts as
        // damaged and not as an archive without tiles.
        QTest::newRow("no root directory") << with_u64(sound, 16, 0) << "directory of tiles is damaged";
        // A set top bit says that the number goes on in the next byte, but the directory is one
        // byte long, so the number never ends within it.
        QTest::newRow("root directory ends mid-number")
            << with_u64(with_byte(sound, 127, char(0x80)), 16, 1) << "directory of tiles is damaged";
        // The tile data is said to be 4 bytes long while the entries, left unchanged, still point
        // beyond that.
        QTest::newRow("entries beyond the tile data") << with_u64(sound, 64, 4) << "directory of tiles is damaged";
        QTest::newRow("plain directory said to be gzip") << with_byte(sound, 97, 2) << "directory of tiles is damaged";
        // Twelve bytes hold the ten-byte gzip header and the start of the data, so unpacking
        // begins and then runs out of input.
        QTest::newRow("gzip directory cut")
            << with_u64(archive(options_with(GZIPPED, "{}", {-180, -85, 180, 85})), 16, 12)
            << "directory of tiles is damaged";
    }

    void refused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        const QString file = path("refused.pmtiles");
        QVERIFY(write_bytes(file, bytes));
        QString error;
        QVERIFY(!PmtilesFile::open(file, &error));
        // Only a fragment of the message is compared, so the rest of its wording can change
        // freely.
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    void refused_without_a_file()
    {
        QString error;
        QVERIFY(!PmtilesFile::open(path("missing.pmtiles"), &error));
        QVERIFY2(error.contains(QLatin1String("does not exist")), qPrintable(error));
        QVERIFY(QDir(_dir.path()).mkdir(QStringLiteral("folder.pmtiles")));
        // The same string is passed again, so the second failure must replace the first reason;
        // the earlier text would not match the next check.
        QVERIFY(!PmtilesFile::open(path("folder.pmtiles"), &error));
        QVERIFY2(error.contains(QLatin1String("cannot be read")), qPrintable(error));
    }

    void info_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("vector");
        QTest::addColumn<Bounds>("bounds");
        QTest::addColumn<QString>("attribution");
        const std::array<double, 4> box{-10.5, 35, 20, 60.25};
        // The archive's west, south, east, north come back as south, west, north, east: -10.5, 35,
        // 20, 60.25 turns into 35, -10.5, 60.25, 20.
        const Bounds given(std::array<double, 4>{35, -10.5, 60.25, 20});
        // The blanks around the link must be trimmed and the escaped quotes resolved; the link
        // markup itself is kept.
        const QByteArray credit = "{\"name\": \"r\", \"attribution\": \" <a href=\\\"https://m.example/\\\">M</a> \"}";
        ArchiveOptions vector = options_with(GZIPPED, credit, box);
        vector.tile_type = MVT_TILES;
        vector.tile_compression = GZIPPED;
        QTest::newRow("vector, gzip metadata")
            << archive(vector) << true << given << "<a href=\"https://m.example/\">M</a>";
        QTest::newRow("raster, plain metadata")
            << archive(options_with(PLAIN, credit, box)) << false << given << "<a href=\"https://m.example/\">M</a>";
        QTest::newRow("no attribution")
            << archive(options_with(PLAIN, "{\"name\": \"r\"}", box)) << false << given << "";
        // A number is not turned into text: the attribution stays empty.
        QTest::newRow("attribution not a text")
            << archive(options_with(PLAIN, "{\"attribution\": 5}", box)) << false << given << "";
        // Unlike a damaged directory, unusable metadata does not refuse the archive; it only
        // leaves the attribution empty.
        QTest::newRow("metadata not JSON") << archive(options_with(PLAIN, "<html>", box)) << false << given << "";
        QTest::newRow("no metadata") << archive(options_with(PLAIN, "", box)) << false << given << "";
        // West 20 lies beyond east -10. The archive opens all the same, only without bounds, and
        // likewise for the south of -95 in the next row.
        QTest::newRow("bounds west of east only")
            << archive(options_with(PLAIN, "{}", {20, 35, -10, 60})) << false << Bounds() << "";
        QTest::newRow("bounds past the poles")
            << archive(options_with(PLAIN, "{}", {-10, -95, 20, 60})) << false << Bounds() << "";
    }

    void info()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, vector);
        QFETCH(Bounds, bounds);
        QFETCH(QString, attribution);
        const QString file = path("info.pmtiles");
        QVERIFY(write_bytes(file, bytes));
        QString error;
        const auto pmtiles = PmtilesFile::open(file, &error);
        QVERIFY2(pmtiles, qPrintable(error));
        QCOMPARE(pmtiles->info().vector, vector);
        QCOMPARE(pmtiles->info().min_zoom, 0);
        QCOMPARE(pmtiles->info().max_zoom, 1);
        QCOMPARE(pmtiles->info().bounds, bounds);
        QCOMPARE(pmtiles->info().attribution, attribution);
        // The size is that of the whole file, header and directories included.
        QCOMPARE(pmtiles->info().size, qint64(bytes.size()));
    }

    void bytes_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("expected_from");   // -1: nothing
        QTest::addColumn<qint64>("expected_length");
        const qint64 size = archive().size();
        QTest::newRow("the header") << qint64(0) << qint64(127) << qint64(0) << qint64(127);
        QTest::newRow("the first read, cut at the end") << qint64(0) << PmtilesFile::FIRST_READ << qint64(0) << size;
        QTest::newRow("the last byte") << size - 1 << qint64(1) << size - 1 << qint64(1);
        // The limit itself is still allowed, and the answer is cut at the end of the file: from
        // offset 5 there are size - 5 bytes.
        QTest::newRow("the longest range") << qint64(5) << PmtilesFile::MAX_RANGE << qint64(5) << size - 5;
        // One byte over the limit gives nothing at all, not a shortened range.
        QTest::newRow("longer than the longest") << qint64(0) << PmtilesFile::MAX_RANGE + 1 << qint64(-1) << qint64(0);
        // The last valid offset is size - 1, as the row for the last byte shows.
        QTest::newRow("from the end") << size << qint64(1) << qint64(-1) << qint64(0);
        QTest::newRow("from before the start") << qint64(-1) << qint64(10) << qint64(-1) << qint64(0);
        QTest::newRow("empty") << qint64(3) << qint64(0) << qint64(-1) << qint64(0);
        QTest::newRow("negative length") << qint64(3) << qint64(-2) << qint64(-1) << qint64(0);
    }

    void bytes()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(qint64, expected_from);
        QFETCH(qint64, expected_length);
        const QByteArray whole = archive();
        const QString file = path("bytes.pmtiles");
        QVERIFY(write_bytes(file, whole));
        const auto pmtiles = PmtilesFile::open(file, nullptr);
        QVERIFY(pmtiles);
        const QByteArray expected = expected_from < 0 ? QByteArray() : whole.mid(expected_from, expected_length);
        // Qt holds a null and an empty array to be equal, so this asks only that no bytes come
        // back.
        QCOMPARE(pmtiles->bytes(offset, length), expected);
    }

    // The fixture numbers tiles as the page's reader does, or the page would find none of them.
    void fixture_tile_numbers_data()
    {
        QTest::addColumn<int>("z");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<quint64>("id");
        // Each zoom starts after all tiles of the lower ones: 1, then 1 + 4 = 5, then 5 + 16 = 21.
        // Within a zoom the numbers follow a Hilbert curve, so zoom 1 runs 0/0, 0/1, 1/1, 1/0. The
        // tile 3/7/0 ends its zoom at 21 + 64 - 1 = 84.
        QTest::newRow("0/0/0") << 0 << 0 << 0 << quint64(0);
        QTest::newRow("1/0/0") << 1 << 0 << 0 << quint64(1);
        QTest::newRow("1/0/1") << 1 << 0 << 1 << quint64(2);
        QTest::newRow("1/1/1") << 1 << 1 << 1 << quint64(3);
        QTest::newRow("1/1/0") << 1 << 1 << 0 << quint64(4);
        QTest::newRow("2/0/0") << 2 << 0 << 0 << quint64(5);
        QTest::newRow("3/0/0") << 3 << 0 << 0 << quint64(21);
        QTest::newRow("3/7/0") << 3 << 7 << 0 << quint64(84);
        QTest::newRow("2/1/3") << 2 << 1 << 3 << quint64(11);
        QTest::newRow("4/9/5") << 4 << 9 << 5 << quint64(301);
    }

    void fixture_tile_numbers()
    {
        QFETCH(int, z);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(quint64, id);
        QCOMPARE(archive_tile_id(z, x, y), id);
    }
};

// Runs with a core application only, so these tests need no display.
QTEST_GUILESS_MAIN(TestPmtilesFile)

#include "tst_pmtiles_file.moc"
