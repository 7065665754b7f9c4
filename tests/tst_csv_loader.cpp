/*
 * Loads CSV bytes through the loader's different entrances (from memory, in pieces, in place, from
 * mapped and compressed files, from descriptors and on a thread) and checks that the same bytes
 * give the same table or error. Most results are flattened by dump into one string, so a single
 * comparison covers column keys, number kinds, cells, missing values and the count of Windows-1252
 * cells. load_every_way repeats a load over many block sizes and reader counts, and load_mapped
 * does it through a real file. Small builders make the input: gzip members of exact size, a fed
 * pipe, fixed noise and plain surveys. The thread tests also depend on the event loop, because
 * signals from the loader arrive queued.
 */
#include "skevlin/csv_loader.h"
#include "skevlin/vector_width.h"

#include <QtTest>

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace skevlin;

namespace {

// Shows CR and LF as visible escapes. dump uses a real line feed between rows, so a line break
// inside a cell would otherwise look like the start of another row.
QString escaped(QString text)
{
    return text.replace(u'\r', QStringLiteral("\\r")).replace(u'\n', QStringLiteral("\\n"));
}

// Names a kind for the dump's first line. Whatever is neither integer nor floating is shown as
// text.
const char* kind_word(NumberKind kind)
{
    switch (kind) {
    case NumberKind::integer: return "integer";
    case NumberKind::floating: return "floating";
    default: return "text";
    }
}

// "lat=Latitude:integer lon=Longitude:integer\n1|2\n3|4", "∅" for a missing cell, or the error;
// cells read as Windows-1252 are counted on a last line.
QString dump(const LoadResult& r)
{
    // A failed load is described by its message alone; the table is not touched in that case.
    if (!r.ok())
        return QStringLiteral("error: ") + r.error;
    QStringList lines;
    QStringList head;
    // The header line follows the order of the column map, not the order in the file:
    // "MAC,lat,lon" is shown as lat, lon, bssid. Expected strings have to be written in that
    // order, with the cells below to match.
    for (const auto& [key, header] : r.column_map.entries())
        head << QStringLiteral("%1=%2:%3").arg(key_name(key), escaped(header), kind_word(r.table->column_kind(key)));
    lines << head.join(u' ');
    for (std::size_t i = 0; i < r.table->row_count(); ++i) {
        QStringList cells;
        // A missing cell gets a sign of its own, so it cannot be mistaken for a cell whose text is
        // empty.
        for (Key k : r.table->column_keys())
            cells << (r.table->is_missing(k, i) ? QStringLiteral("∅") : escaped(r.table->text_form(k, i)));
        lines << cells.join(u'|');
    }
    // The line is added only when at least one cell was read as Windows-1252, so an expected
    // string without it also asserts that there were none.
    if (r.windows1252.count)
        lines << QStringLiteral("[%1 read as Windows-1252, the first on line %2]")
                     .arg(r.windows1252.count)
                     .arg(r.windows1252.first_line);
    return lines.join(u'\n');
}

// Passes the size along with the pointer, so NUL bytes inside the input do not end it. The view
// borrows the bytes, which the caller keeps alive during the load.
LoadResult load_bytes(const QByteArray& bytes, std::size_t block = 0)
{
    return load_csv_bytes(std::string_view(bytes.constData(), std::size_t(bytes.size())), block);
}

// The bytes read over `parts` readers in stretches of `part_bytes`, arriving in pieces of
// `block` bytes (0: at once).
LoadResult load_in_parts(const QByteArray& bytes, std::size_t block, std::size_t parts, std::size_t part_bytes)
{
    return load_csv_bytes(std::string_view(bytes.constData(), std::size_t(bytes.size())), block,
                          ParallelParse {parts, part_bytes});
}

// The bytes as a file, which the loader maps and reads in place.
LoadResult load_mapped(const QByteArray& bytes, std::size_t parts, std::size_t part_bytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.csv"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    // Closing writes out what the QFile still buffers; the loader opens the file by its path and
    // must find all of it there. The temporary folder is removed on return, so callers look at the
    // result when the file is already gone.
    f.close();
    return load_wigle_csv(path, {}, FileKinds::regular, {}, ParallelParse {parts, part_bytes});
}

// Loads the bytes whole, in pieces of many sizes and over several readers cutting them into
// small stretches; every way must give the same result.
QString load_every_way(const QByteArray& bytes)
{
    // The load in one go is the reference. Differences are returned as text instead of being
    // reported here: such a text matches no expected table or message, so the caller's comparison
    // fails and prints which way of reading went wrong.
    const QString whole = dump(load_bytes(bytes));
    // The small sizes put the end of a piece between CR and LF, between two quotes, inside a
    // number and inside a character of several bytes. 16 and 64 are matched or passed by one, and
    // 4096 takes most of the inputs whole.
    for (std::size_t block : {1, 2, 3, 5, 16, 17, 64, 4096}) {
        const QString pieces = dump(load_bytes(bytes, block));
        if (pieces != whole)
            return QStringLiteral("block %1 differs:\n%2\nwhole:\n%3").arg(block).arg(pieces, whole);
    }
    // One way to cut the input: the size of the arriving pieces (0 for all at once), the number of
    // readers and the bytes in a stretch. {5, 3, 3} means pieces of 5 bytes over three readers
    // with stretches of 3 bytes.
    struct Split {
        std::size_t block, parts, part_bytes;
    };
    for (const Split& s : {Split {0, 2, 1}, Split {0, 3, 4}, Split {0, 2, 7}, Split {5, 3, 3}, Split {0, 4, 16}}) {
        // Reading in place has no arriving pieces, so the block size of the split plays no part in
        // this load.
        const QString in_place = dump(load_csv_in_place(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                                        ParallelParse {s.parts, s.part_bytes}));
        if (in_place != whole)
            return QStringLiteral("in place, %1 readers of %2 bytes differ:\n%3\nwhole:\n%4")
                .arg(s.parts)
                .arg(s.part_bytes)
                .arg(in_place, whole);
        const QString split = dump(load_in_parts(bytes, s.block, s.parts, s.part_bytes));
        if (split != whole)
            return QStringLiteral("%1 readers of %2 bytes (block %3) differ:\n%4\nwhole:\n%5")
                .arg(s.parts)
                .arg(s.part_bytes)
                .arg(s.block)
                .arg(split, whole);
    }
    return whole;
}

// The folder is a macro that holds a string literal, joined to the slash when the test is
// compiled.
QString data_file(const char* name)
{
    return QStringLiteral(SKEVLIN_TEST_DATA_DIR "/") + QLatin1String(name);
}

// Has two uses: it is the start of every read failure checked here, and as an expected value in a
// data row it means that the start must match while the reason after it is free.
const QString READ_FAILURE = QStringLiteral("Cannot read CSV: ");
const QString NOT_TEXT = QStringLiteral("does not look like text");

// `rows` lines of `line`, under `header`.
QByteArray repeated_rows(const QByteArray& header, const QByteArray& line, int rows)
{
    return header + line.repeated(rows);
}

// Bytes that look like compressed data: every value, in no order.
QByteArray noise(int size)
{
    // A linear congruential generator with a fixed start, so each run gets the same bytes. quint32
    // wraps at 2^32 as the method needs, and the top byte is taken because the low bits of such a
    // generator repeat after a short period.
    QByteArray out;
    quint32 x = 12345;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out += char(x >> 24);
    }
    return out;
}

// Writes `bytes` into a pipe from a thread of its own, then closes it; the read end is kept.
struct FedPipe {
    // Stays at -1 when the pipe could not be made; a test checks this before it reads.
    int read_end = -1;
    std::thread writer;
    explicit FedPipe(QByteArray bytes)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        read_end = fds[0];
        // The writing has a thread of its own because write() blocks once the pipe is full, and
        // the test that would drain it runs on this thread. The bytes move into the thread, so
        // nothing there refers to the constructor's argument.
        writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            for (qsizetype at = 0; at < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.constData() + at, std::size_t(bytes.size() - at));
                // write() may take fewer bytes than offered, so the loop goes on from where it got
                // to. On an error it stops, and the write end is closed in either case, which the
                // reader sees as the end of input.
                if (n <= 0)
                    break;
                at += n;
            }
            ::close(fd);
        });
    }
    // Joins the writer before closing the read end: a write into a pipe that nobody can read
    // raises SIGPIPE, which by default ends the process. The join needs the bytes to have been
    // read or to fit in the pipe's buffer.
    ~FedPipe()
    {
        if (writer.joinable())
            writer.join();
        if (read_end >= 0)
            ::close(read_end);
    }
};

// The CRC-32 that a gzip trailer carries, worked out bit by bit: start with all ones, shift right,
// invert at the end.
quint32 crc32_of(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (char c : bytes) {
        crc ^= quint8(c);
        // 0u - (crc & 1u) is a mask without a branch: all ones when the lowest bit is set, so the
        // polynomial is applied, and zero when it is not.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Lowest byte first, as gzip stores its numbers: 0x12345678 becomes 78 56 34 12.
void append_le32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

// One gzip member holding `data` in stored deflate blocks: its size is exact, 18 bytes plus 5
// per block of up to 65535 bytes plus the data.
QByteArray gzip_member(const QByteArray& data)
{
    // The ten-byte gzip header. The length is given because the header holds NUL bytes, at which a
    // plain C string would end.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    qsizetype at = 0;
    // The loop body runs at least once, so empty data still gets its one final block and the
    // member stays valid: 10 + 5 + 8 = 23 bytes. With 100 bytes of data the member has 123.
    do {
        const qsizetype n = std::min<qsizetype>(65535, data.size() - at);
        const bool last = at + n == data.size();
        // The first byte of a block is 1 for the last block and 0 for the others; the block type
        // in the bits above is zero, which means stored.
        out += char(last ? 1 : 0);
        out += char(n & 0xff);
        out += char(n >> 8);
        // A stored block repeats its length with all bits inverted, and a decoder rejects the
        // block when the two do not agree.
        out += char(~n & 0xff);
        out += char((~n >> 8) & 0xff);
        out += data.mid(at, n);
        at += n;
    } while (at < data.size());
    // The trailer: the checksum of the uncompressed data, then its size modulo 2^32.
    append_le32(out, crc32_of(data));
    append_le32(out, quint32(data.size()));
    return out;
}

// A survey of `rows` rows whose text is about `bytes` long.
QByteArray survey_text(int rows)
{
    // Latitudes run from 10.25 to 59.25 and longitudes from -0.5 to -169.5, all within bounds, so
    // the loader drops no row and the row count equals the argument. Row 0 is
    // "aa:bb:cc:00:00:0,net 0,10.25,-0.5".
    QByteArray csv("MAC,SSID,CurrentLatitude,CurrentLongitude\n");
    for (int i = 0; i < rows; ++i)
        csv += QByteArray("aa:bb:cc:00:00:") + QByteArray::number(i % 100) + ",net " + QByteArray::number(i) + "," +
               QByteArray::number(10 + i % 50) + ".25,-" + QByteArray::number(i % 170) + ".5\n";
    return csv;
}

// The table that the plain, compressed and zipped samples must all give. The second row has no
// channel, which is why the other channels are shown as floating numbers: 6.0 and 66000.0.
const QString WIGLE14_TABLE = QStringLiteral(
    "lat=CurrentLatitude:floating lon=CurrentLongitude:floating bssid=MAC:text ssid=SSID:text "
    "channel=Channel:floating encryption=AuthMode:text signal=RSSI:integer first_seen=FirstSeen:text type=Type:text\n"
    "51.5074|-0.1278|01:e4:88:75:34:a2|Smith, Jones & Co|6.0|[WPA2-PSK-CCMP][ESS]|-67|2024-05-01 10:00:00|WIFI\n"
    "51.5075|-0.1279|9c:b6:d0:11:22:33|∅|∅|Misc [LE]|-80|2024-05-01 10:00:01|BLE\n"
    "51.5076|-0.128|310260_1234_5678|T-Mobile|66000.0|LTE;310|-101|2024-05-01 10:00:02|LTE");

}  // namespace

// A slot whose name ends in _data fills the rows for the slot of the same name without it. Most
// expected values are dumps, so a change in the format of dump touches nearly all of them.
class TestCsvLoader : public QObject {
    Q_OBJECT

private slots:
    void tables_data()
    {
        // Input that has to give a table. The cases cover line ends, quoting, choice of header and
        // separator, rows left out, number kinds and text that is not UTF-8.
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("expected");
        QTest::newRow("byte-order mark before the header")
            << QByteArray("\xEF\xBB\xBFLatitude,Longitude\n1,2\n") << "lat=Latitude:integer lon=Longitude:integer\n1|2";
        QTest::newRow("CR LF line ends")
            << QByteArray("lat,lon\r\n1,2\r\n3,4\r\n") << "lat=lat:integer lon=lon:integer\n1|2\n3|4";
        QTest::newRow("lone CR line ends, no final line end")
            << QByteArray("lat,lon\r1,2\r3,4") << "lat=lat:integer lon=lon:integer\n1|2\n3|4";
        QTest::newRow("blank and blank-only lines skipped everywhere")
            << QByteArray("\n  \n\t\r\nlat,lon\n\n1,2\n \t \n3,4\n\n  ")
            << "lat=lat:integer lon=lon:integer\n1|2\n3|4";
        // Separators, doubled quotes and both kinds of line break inside quotes belong to the
        // cell. The line breaks are kept byte for byte: CR LF in a cell is not turned into LF.
        QTest::newRow("quoted comma, doubled quote, line breaks")
            << QByteArray("lat,lon,ssid\n1,2,\"a,b\"\n1,2,\"say \"\"hi\"\"\"\n1,2,\"two\nlines\"\n1,2,\"cr\r\nlf\"\n")
            << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|a,b\n1|2|say \"hi\"\n1|2|two\\nlines\n1|2|cr\\r\\nlf";
        // A quote opens a quoted field only as the first character of the field; here it comes
        // after "ab" and stays in the text.
        QTest::newRow("quote inside an unquoted field is ordinary")
            << QByteArray("lat,lon,ssid\n1,2,ab\"c\"\n") << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|ab\"c\"";
        QTest::newRow("text after a closing quote is kept")
            << QByteArray("lat,lon,ssid\n1,2,\"ab\"cd\n") << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|abcd";
        QTest::newRow("quoted numbers read as numbers")
            << QByteArray("\"lat\",\"lon\"\n\"1\",\"2.5\"\n") << "lat=lat:integer lon=lon:floating\n1|2.5";
        QTest::newRow("quoted empty field is missing")
            << QByteArray("lat,lon,ssid\n1,2,\"\"\n") << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|∅";
        QTest::newRow("blanks kept in text and header")
            << QByteArray("lat,lon, SSID \n1,2,  x  \n") << "lat=lat:integer lon=lon:integer ssid= SSID :text\n1|2|  x  ";
        // For the very same header twice the first column counts, so lat is 1 and the 2 is not
        // used.
        QTest::newRow("repeated header: first column supplies the key")
            << QByteArray("lat,lat,lon\n1,2,3\n") << "lat=lat:integer lon=lon:integer\n1|3";
        // Two spellings of one key are settled the other way: the rightmost column wins, so lat is
        // 3, from the third column.
        QTest::newRow("Lat and lat: rightmost supplies the key")
            << QByteArray("Lat,lon,lat\n1,2,3\n") << "lat=lat:integer lon=lon:integer\n3|2";
        // The header and the first data line set a width of three fields. The line with four is
        // left out as a whole, while the line with two is kept and its ssid is missing.
        QTest::newRow("wider later line skipped, shorter line read")
            << QByteArray("lat,lon,ssid\n1,2,a\n3,4,b,extra\n5,6\n")
            << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|a\n5|6|∅";
        // The first data line has four fields under three headers, so the first field of every
        // line is set aside: "1,2,3," gives lat 2, lon 3 and no ssid. The line of five fields is
        // wider than those four and is left out.
        QTest::newRow("trailing commas set the first field aside")
            << QByteArray("lat,lon,ssid\n1,2,3,\n5,6,7\n1,2,3,4,5\n")
            << "lat=lat:integer lon=lon:integer ssid=ssid:text\n2|3|∅\n6|7|∅";
        // With four fields under two headers the last two belong to lat and lon. The line h1 to h4
        // is dropped for lack of coordinates, yet it makes both columns floating, hence 10.0 and
        // 20.0.
        QTest::newRow("first data line wider than a short header")
            << QByteArray("lat,lon\nh1,h2,h3,h4\n0,0,10,20\n")
            << "lat=lat:floating lon=lon:floating\n10.0|20.0";
        // Exactly 90 and 180 are accepted with either sign, and 90.0001 and -180.5 are not. A
        // coordinate that is missing, NaN or infinite drops the row as well.
        QTest::newRow("coordinate bounds are inclusive")
            << QByteArray("lat,lon\n90,-180\n-90,180\n90.0001,0\n0,-180.5\nNaN,0\n0,\ninf,0\n")
            << "lat=lat:floating lon=lon:floating\n90.0|-180.0\n-90.0|180.0";
        QTest::newRow("one valid row of ten")
            << QByteArray("lat,lon\n,1\nx,1\n91,1\n1,181\nnan,1\n-inf,1\n1,\n1,y\n1e3,1\n45,9\n")
            << "lat=lat:floating lon=lon:floating\n45.0|9.0";
        // NULL, NA and #N/A N/A count as missing, quoted or not, but only as the exact text: a
        // blank before or after, or other letter case as in "Null", makes the cell ordinary text.
        QTest::newRow("missing-value markers are exact")
            << QByteArray("lat,lon,ssid\n1,2,NULL\n1,2, NULL\n1,2,Null\n1,2,\"NA\"\n1,2,#N/A N/A\n1,2,n/a \n")
            << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|∅\n1|2| NULL\n1|2|Null\n1|2|∅\n1|2|∅\n1|2|n/a ";
        // A column of numbers with a missing cell is floating, so the channel 5 is shown as 5.0.
        // The rows before the first value must still end up missing and not shift the value
        // upwards.
        QTest::newRow("values after leading missing cells")
            << QByteArray("lat,lon,ssid,channel\n1,2,,\n3,4,NA,\n5,6,x,5\n7,8,,\n")
            << "lat=lat:integer lon=lon:integer ssid=ssid:text channel=channel:floating\n1|2|∅|∅\n3|4|∅|∅\n5|6|x|5.0\n7|8|∅|∅";
        QTest::newRow("detected column with every cell missing is kept")
            << QByteArray("lat,lon,vendor\n1,2,\n") << "lat=lat:integer lon=lon:integer vendor=vendor:text\n1|2|∅";
        // A first line that starts with WigleWifi- is left out and the next line is the header,
        // although the first line has more fields than the header.
        QTest::newRow("WiGLE 1.4 pre-header")
            << QByteArray("WigleWifi-1.4,appRelease=2.53,model=Pixel,release=14,device=x,display=y,board=z,brand=google\n"
                          "MAC,SSID,CurrentLatitude,CurrentLongitude,Type\naa,Net,1.5,2.5,WIFI\n")
            << "lat=CurrentLatitude:floating lon=CurrentLongitude:floating bssid=MAC:text ssid=SSID:text type=Type:text\n"
               "1.5|2.5|aa|Net|WIFI";
        QTest::newRow("WiGLE 1.6 pre-header of 11 fields")
            << QByteArray("WigleWifi-1.6,appRelease=2.78,model=Pixel 7,release=14,device=panther,display=UP1A,"
                          "board=gs201,brand=google,star=Sol,body=3,subBody=0\n"
                          "MAC,CurrentLatitude,CurrentLongitude\naa,1.5,2.5\n")
            << "lat=CurrentLatitude:floating lon=CurrentLongitude:floating bssid=MAC:text\n1.5|2.5|aa";
        QTest::newRow("bracketed pre-header of 4 fields")
            << QByteArray("[WigleWifi-1.4],appRelease=[2.1],model=[ESP32],release=[1]\nMAC,lat,lon\naa,1,2\n")
            << "lat=lat:integer lon=lon:integer bssid=MAC:text\n1|2|aa";
        QTest::newRow("pre-header in other letter case, after BOM and blank lines")
            << QByteArray("\xEF\xBB\xBF\n\nwiglewifi-1.2,x\n\nlat,lon\n1,2\n") << "lat=lat:integer lon=lon:integer\n1|2";
        QTest::newRow("quoted pre-header")
            << QByteArray("\"WIGLEWIFI-1.4\",appRelease=2\nlat,lon\n1,2\n") << "lat=lat:integer lon=lon:integer\n1|2";
        // The same text in a data line is an ordinary SSID.
        QTest::newRow("only the first line can be a pre-header")
            << QByteArray("lat,lon,ssid\n1,2,WigleWifi-1.4\n") << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|WigleWifi-1.4";
        QTest::newRow("cell and Bluetooth rows with blank channels")
            << QByteArray("MAC,SSID,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type\n"
                          "aa,\"Bob's \"\"Secure\"\" Net\",6,-50,1,2,WIFI\nbb,,,-70,1,2,BLE\n"
                          "310260_1_2,T-Mobile,66000,-101,1,2,LTE\ncc,JBL,0,-60,1,2,BT\n")
            << "lat=CurrentLatitude:integer lon=CurrentLongitude:integer bssid=MAC:text ssid=SSID:text "
               "channel=Channel:floating signal=RSSI:integer type=Type:text\n"
               "1|2|aa|Bob's \"Secure\" Net|6.0|-50|WIFI\n1|2|bb|∅|∅|-70|BLE\n"
               "1|2|310260_1_2|T-Mobile|66000.0|-101|LTE\n1|2|cc|JBL|0.0|-60|BT";
        // The explicit length keeps the NUL byte, at which the literal would otherwise end. The 20
        // bytes stop after the b, so this last line has no line end either.
        QTest::newRow("NUL byte is an ordinary character")
            << QByteArray("lat,lon,ssid\n1,2,a\0b\n", 20) << QStringLiteral("lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|a") + QChar(0) + "b";

        // Text that is not UTF-8: the field is read as Windows-1252.
        QTest::newRow("Latin-1 SSID in a WiGLE export")
            << QByteArray("WigleWifi-1.4,appRelease=2.26,model=SM-G930F,release=7.0,device=herolte,display=x,board=y,brand=samsung\n"
                          "MAC,SSID,CurrentLatitude,CurrentLongitude\n"
                          "aa:01,Home,43.1,-2.9\naa:02,Tubalca\xEFn,43.2,-2.8\naa:03,Caf\xC3\xA9,43.3,-2.7\n")
            << "lat=CurrentLatitude:floating lon=CurrentLongitude:floating bssid=MAC:text ssid=SSID:text\n"
               "43.1|-2.9|aa:01|Home\n43.2|-2.8|aa:02|Tubalcaïn\n43.3|-2.7|aa:03|Café\n"
               "[1 read as Windows-1252, the first on line 4]";
        // The literal is split after \x93 because the C of "Caf" is a hexadecimal digit and would
        // be taken into the escape. Byte 81 has no character in Windows-1252 and becomes the
        // control character U+0081.
        QTest::newRow("Windows-1252 punctuation, unassigned bytes as C1 controls")
            << QByteArray("lat,lon,ssid\n1,2,\x93" "Caf\xE9\x94 \x80\x81\x9F\n")
            << QStringLiteral("lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|\u201CCaf\u00E9\u201D \u20AC\u0081\u0178\n"
                              "[1 read as Windows-1252, the first on line 2]");
        QTest::newRow("the whole field, valid parts too; other fields stay UTF-8")
            << QByteArray("lat,lon,ssid,vendor\n1,2,Z\xC3\xBCrich \xE9,Z\xC3\xBCrich\n")
            << QStringLiteral("lat=lat:integer lon=lon:integer ssid=ssid:text vendor=vendor:text\n"
                              "1|2|Z\u00C3\u00BCrich \u00E9|Z\u00FCrich\n[1 read as Windows-1252, the first on line 2]");
        // In turn: a byte that never occurs in UTF-8, an overlong form, a surrogate, a code point
        // above U+10FFFF, a character cut off by the closing quote and one cut off by the end of
        // the input.
        QTest::newRow("every kind of sequence that is not UTF-8")
            << QByteArray("lat,lon,ssid\n1,2,\xFF\n1,2,\xC0\xAF\n1,2,\xED\xA0\x80\n1,2,\xF4\x90\x80\x80\n1,2,\"\xC3\"\n"
                          "1,2,\xE2\x82")
            << QStringLiteral("lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|\u00FF\n1|2|\u00C0\u00AF\n"
                              "1|2|\u00ED\u00A0\u20AC\n1|2|\u00F4\u0090\u20AC\u20AC\n1|2|\u00C3\n1|2|\u00E2\u201A\n"
                              "[6 read as Windows-1252, the first on line 2]");
        // The E9 in the signal column makes that number missing and is not counted, and the ssid
        // of the dropped second row is not counted either, so the dump has no last line about
        // Windows-1252.
        QTest::newRow("numbers that are not UTF-8 are missing, dropped rows not counted")
            << QByteArray("lat,lon,signal,ssid\n1,2,-6\xE9,x\n,2,-50,\xE9\n3,4,-50,ok\n")
            << "lat=lat:floating lon=lon:integer ssid=ssid:text signal=signal:floating\n1.0|2|x|∅\n3.0|4|ok|-50.0";
        QTest::newRow("line of the first: every line end counts, quoted and blank ones too")
            << QByteArray("lat,lon,ssid\r\n\r\n1,2,\"two\r\nlines\"\r\n1,2,\"a\rb\"\r\n1,2,ok\n1,2,\xE9\n1,2,\xE8\n")
            << QStringLiteral("lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|two\\r\\nlines\n1|2|a\\rb\n1|2|ok\n"
                              "1|2|\u00E9\n1|2|\u00E8\n[2 read as Windows-1252, the first on line 8]");
        QTest::newRow("line of the first: lone CR line ends")
            << QByteArray("lat,lon,ssid\r1,2,a\r\r1,2,\xE9\r")
            << QStringLiteral("lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|a\n1|2|\u00E9\n"
                              "[1 read as Windows-1252, the first on line 4]");
        // The cell is put together from the quoted part and the text after the closing quote
        // before it is checked, so C3 and A9 meet and form one valid character.
        QTest::newRow("a quote that joins two bytes into UTF-8")
            << QByteArray("lat,lon,ssid\n1,2,\"\xC3\"\xA9\n") << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|é";

        // The header line chooses the separator.
        QTest::newRow("tab-separated, commas are text")
            << QByteArray("MAC\tSSID\tlat\tlon\naa\tx,y\t1.5\t2\n")
            << "lat=lat:floating lon=lon:integer bssid=MAC:text ssid=SSID:text\n1.5|2|aa|x,y";
        QTest::newRow("semicolon-separated")
            << QByteArray("lat;lon;ssid\r\n1.5;2.5;a,b\r\n3;4;\"c;d\"\r\n")
            << "lat=lat:floating lon=lon:floating ssid=ssid:text\n1.5|2.5|a,b\n3.0|4.0|c;d";
        // The header holds both signs; the tab is chosen and "a;b" is a single heading.
        QTest::newRow("tabs before semicolons")
            << QByteArray("a;b\tlat\tlon\n1;2\t3\t4\n") << "lat=lat:integer lon=lon:integer\n3|4";
        // The comma in the header settles the matter, so the last heading is "ssid", a tab and
        // "x". That names no known column, and the table has lat and lon only.
        QTest::newRow("a header with a comma keeps commas, tabs are text")
            << QByteArray("lat,lon,ssid\tx\n1,2,a\tb\n") << "lat=lat:integer lon=lon:integer\n1|2";
        QTest::newRow("tab-separated after a WiGLE pre-header")
            << QByteArray("WigleWifi-1.4,appRelease=2\nMAC\tlat\tlon\naa\t1\t2\n")
            << "lat=lat:integer lon=lon:integer bssid=MAC:text\n1|2|aa";
        // The line of two tabs has nothing but blank characters and is skipped like an empty line,
        // not read as a row of three missing cells.
        QTest::newRow("tab-separated: quotes, line breaks, blank lines")
            << QByteArray("\"lat\"\t\"lon\"\t\"ssid\"\n\t\t\n1\t2\t\"a\tb\"\n\"3\"\t\"4\"\t\"two\nlines\"\n")
            << "lat=lat:integer lon=lon:integer ssid=ssid:text\n1|2|a\tb\n3|4|two\\nlines";

        // Heading lines inside the data are skipped before they count for the number kinds.
        QTest::newRow("repeated header keeps integer columns")
            << QByteArray("lat,lon,signal\n1,2,-50\nlat,lon,signal\n3,4,-60\n")
            << "lat=lat:integer lon=lon:integer signal=signal:integer\n1|2|-50\n3|4|-60";
        // The heading line is recognised by its fields with the quotes taken off, not by its raw
        // bytes.
        QTest::newRow("repeated header, quoted this time")
            << QByteArray("lat,lon,signal\n1,2,-50\n\"lat\",\"lon\",\"signal\"\n3,4,-60\n")
            << "lat=lat:integer lon=lon:integer signal=signal:integer\n1|2|-50\n3|4|-60";
        QTest::newRow("repeated header as the first data line")
            << QByteArray("lat,lon,signal\nlat,lon,signal\n1,2,-50\n")
            << "lat=lat:integer lon=lon:integer signal=signal:integer\n1|2|-50";
        // Both the second pre-header and the second header are left out, so they neither become
        // rows nor turn the integer columns into floating ones.
        QTest::newRow("two WiGLE exports joined")
            << QByteArray("WigleWifi-1.4,appRelease=2\nMAC,lat,lon,RSSI\naa,1,2,-50\n"
                          "WigleWifi-1.6,appRelease=3,model=x\nMAC,lat,lon,RSSI\nbb,3,4,-60\n")
            << "lat=lat:integer lon=lon:integer bssid=MAC:text signal=RSSI:integer\n1|2|aa|-50\n3|4|bb|-60";
        QTest::newRow("repeated header in a tab-separated file")
            << QByteArray("lat\tlon\tsignal\n1\t2\t-50\nlat\tlon\tsignal\n3\t4\t-60\n")
            << "lat=lat:integer lon=lon:integer signal=signal:integer\n1|2|-50\n3|4|-60";
        // The repeated header has three fields while the data lines have four, the first of them
        // set aside. It must be recognised before that shift, or its words would land in the
        // number columns and make them floating.
        QTest::newRow("repeated header under lines with a field set aside")
            << QByteArray("lat,lon,ssid\n1,2,3,\nlat,lon,ssid\n5,6,7,\n")
            << "lat=lat:integer lon=lon:integer ssid=ssid:text\n2|3|∅\n6|7|∅";
        // One field differs from the header, so the line counts as data. It is dropped for its
        // coordinates, but its words have already made all three columns floating.
        QTest::newRow("a line like the header with other fields is data")
            << QByteArray("lat,lon,signal\n1,2,-50\nlat,lon,x\n")
            << "lat=lat:floating lon=lon:floating signal=signal:floating\n1.0|2.0|-50.0";
    }

    // The expected table must come out of each block size and split that load_every_way tries.
    void tables()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, expected);
        QCOMPARE(load_every_way(csv), expected);
    }

    // Stretches of every size from one byte up, so that the cuts between readers fall on
    // every byte of the input: inside quoted fields, right after a quote, between CR and LF.
    void cuts_between_readers_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("expected");
        const QByteArray head = "lat,lon,ssid\n";
        const QString cols = QStringLiteral("lat=lat:integer lon=lon:integer ssid=ssid:text\n");
        QTest::newRow("line breaks inside quoted fields")
            << head + "1,2,\"a\nb\"\n3,4,\"\n5,6,x\n\"\n7,8,\"c\r\nd\"\n"
            << cols + "1|2|a\\nb\n3|4|\\n5,6,x\\n\n7|8|c\\r\\nd";
        // The lines inside the quotes look exactly like records. A reader whose stretch starts
        // there cannot tell from its own bytes, so its rows must be thrown away or read again.
        QTest::newRow("quoted field that looks like records")
            << head + "1,2,\"\n9,9,a\n9,9,b\n\"\n3,4,c\n" << cols + "1|2|\\n9,9,a\\n9,9,b\\n\n3|4|c";
        QTest::newRow("doubled quotes next to line ends")
            << head + "1,2,\"\"\"\n\"\"\"\n3,4,\"\"\"\"\n5,6,\"x\"\"\"\n"
            << cols + "1|2|\"\\n\"\n3|4|\"\n5|6|x\"";
        // The quote after "a" opens nothing. Counting quotes to find out whether a stretch starts
        // inside a quoted field would go wrong here.
        QTest::newRow("quote inside an unquoted field before a quoted line break")
            << head + "1,2,a\"b\n3,4,\"c\nd\"\n5,6,e\"\n7,8,\"f\n9,9,g\"\n"
            << cols + "1|2|a\"b\n3|4|c\\nd\n5|6|e\"\n7|8|f\\n9,9,g";
        QTest::newRow("CR LF line ends")
            << QByteArray("lat,lon,ssid\r\n1,2,a\r\n3,4,\"b\r\nc\"\r\n5,6,d\r\n")
            << cols + "1|2|a\n3|4|b\\r\\nc\n5|6|d";
        QTest::newRow("lone CR line ends")
            << QByteArray("lat,lon,ssid\r1,2,a\r3,4,\"b\rc\"\r5,6,d\r") << cols + "1|2|a\n3|4|b\\rc\n5|6|d";
        QTest::newRow("blank lines between records")
            << head + "\n1,2,a\n  \n\r\n\t\n3,4,b\n\n" << cols + "1|2|a\n3|4|b";
        QTest::newRow("no line end after the last record") << head + "1,2,a\n3,4,\"b\nc\"" << cols + "1|2|a\n3|4|b\\nc";
        QTest::newRow("Windows-1252 cell after quoted line breaks")
            << head + "1,2,\"a\n\nb\"\n3,4,c\n\n5,6,\xE9t\xE9\n7,8,\xE8\n"
            << cols + "1|2|a\\n\\nb\n3|4|c\n5|6|\u00E9t\u00E9\n7|8|\u00E8\n[2 read as Windows-1252, the first on line 7]";
        // The first two rows look like integers to one reader; -52.5 and the missing channel come
        // later. The kinds have to be settled over all the stretches, and the earlier cells then
        // read -50.0 and 6.0.
        QTest::newRow("number kinds change in a later stretch")
            << QByteArray("lat,lon,signal,channel\n1,2,-50,6\n3,4,-51,11\n5,6,-52.5,\n7,8,-53,1\n")
            << "lat=lat:integer lon=lon:integer channel=channel:floating signal=signal:floating\n"
               "1|2|6.0|-50.0\n3|4|11.0|-51.0\n5|6|∅|-52.5\n7|8|1.0|-53.0";
        // The row with "x" is dropped but still counts for the kinds: "x" makes lat floating and
        // 0.5 makes lon floating.
        QTest::newRow("number kind changed by a dropped row")
            << QByteArray("lat,lon\n1,2\n3,4\nx,0.5\n5,6\n") << "lat=lat:floating lon=lon:floating\n1.0|2.0\n3.0|4.0\n5.0|6.0";
        QTest::newRow("cells missing at first, present later")
            << QByteArray("lat,lon,ssid,signal\n1,2,,\n3,4,NA,\n5,6,x,-7\n7,8,,\n")
            << "lat=lat:integer lon=lon:integer ssid=ssid:text signal=signal:floating\n"
               "1|2|∅|∅\n3|4|∅|∅\n5|6|x|-7.0\n7|8|∅|∅";
        QTest::newRow("heading lines and wider records inside the data")
            << QByteArray("WigleWifi-1.6,a\nMAC,lat,lon\naa,1,2\nWigleWifi-1.6,a\nMAC,lat,lon\nbb,3,4\ncc,5,6,x\ndd,7,8\n")
            << "lat=lat:integer lon=lon:integer bssid=MAC:text\n1|2|aa\n3|4|bb\n7|8|dd";
        // The header takes 13 bytes and the first row 6, and the quote stands after the four bytes
        // "3,4,", so it is at byte 23 counted from 0. The position is counted from the start of
        // the input, whichever reader finds the quote.
        QTest::newRow("quoted field open at the end")
            << head + "1,2,a\n3,4,\"b\n5,6,c\n"
            << "error: Cannot read CSV: a quoted field opened at byte 23 is not closed at the end of the file";
    }

    void cuts_between_readers()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, expected);
        // The plain load is checked first, so that a wrong expectation shows up here and not as a
        // fault of some split.
        QCOMPARE(dump(load_bytes(csv)), expected);
        // For each stretch size the input is read nine more times: by two and three readers with
        // three block sizes, and mapped with one to three readers.
        for (std::size_t part_bytes = 1; part_bytes <= std::size_t(csv.size()); ++part_bytes) {
            for (std::size_t parts : {2, 3}) {
                for (std::size_t block : {0, 1, 4}) {
                    const QString got = dump(load_in_parts(csv, block, parts, part_bytes));
                    // Compared by hand because the failure text has to name the split that went
                    // wrong.
                    if (got != expected)
                        QFAIL(qPrintable(QStringLiteral("%1 readers of %2 bytes, block %3:\n%4")
                                             .arg(parts)
                                             .arg(part_bytes)
                                             .arg(block)
                                             .arg(got)));
                }
            }
            for (std::size_t parts : {1, 2, 3}) {
                const QString got = dump(load_mapped(csv, parts, part_bytes));
                if (got != expected)
                    QFAIL(qPrintable(QStringLiteral("mapped, %1 readers of %2 bytes:\n%3").arg(parts).arg(part_bytes).arg(got)));
            }
        }
    }

    // A mapped file is read in place, its end followed by zeros: records across the rounds
    // and a last number that ends where a page ends give the table of the bytes read in pieces.
    void mapped_input_over_readers_data()
    {
        QTest::addColumn<int>("size");   // bytes of the file, 0 for about 3 MiB
        QTest::newRow("rounds of records") << 0;
        // When the size is a whole number of pages, the 7 of "-77" is the last byte of the last
        // page and no zero bytes follow it there. Code that expects some character after a number
        // has nothing to lean on.
        QTest::newRow("a page exactly, no line end after the last number") << 4096;
        QTest::newRow("pages exactly, no line end after the last number") << 3 * 4096 * 256;
    }

    void mapped_input_over_readers()
    {
        QFETCH(int, size);
        QByteArray text("lat,lon,ssid,signal\r\n");
        const qsizetype want = size ? size : 3 * (1 << 20) + 17;
        // Stops 64 bytes short of the wanted size. The longest row here is shorter than that, so
        // the text cannot grow past the size and there is room for the closing row.
        for (int i = 0; text.size() < want - 64; ++i) {
            QByteArray ssid = "net " + QByteArray::number(i);
            if (i % 7 == 0)
                ssid = "\"a\r\nb,\"\"c\"\"\"";
            else if (i % 11 == 0)
                ssid = "\xE9t\xE9";
            text += QByteArray::number(i % 90) + ',' + QByteArray::number(i % 170) + ',' + ssid + ",-" +
                    QByteArray::number(i % 97) + (i % 5 ? "" : ".5") + "\r\n";
        }
        if (size) {
            const QByteArray last = "-77";
            // Pads the ssid so that the file has exactly the wanted size: the 5 stands for "1,2,"
            // and the comma after the x's, and the signal takes the last 3 bytes.
            text += "1,2," + QByteArray(want - text.size() - last.size() - 5, 'x') + ',' + last;
            QCOMPARE(text.size(), want);
        }
        // The reference is one reader that gets the bytes in pieces of 64 KiB, with no mapping
        // involved.
        const QString one = dump(load_in_parts(text, 65536, 1, 1 << 20));
        QVERIFY2(one.startsWith(QStringLiteral("lat=")), qPrintable(one.left(200)));
        // The last number must be read whole. It is shown as -77.0 because other signals have a
        // fraction, and the "[" after it begins the line about Windows-1252 cells.
        if (size)
            QVERIFY2(one.contains(QStringLiteral("xx|-77.0\n[")), qPrintable(one.right(200)));
        for (std::size_t parts : {1, 2, 3})
            QCOMPARE(dump(load_mapped(text, parts, 1 << 18)), one);
    }

    // Another program cutting the file short while it is read: the load fails with a message
    // instead of giving a table of part of the file as if it were all of it.
    void file_cut_short_fails_the_load()
    {
        QByteArray text("lat,lon,ssid\n");
        for (int i = 0; text.size() < 8 * (1 << 20); ++i)
            text += QByteArray::number(i % 90) + ',' + QByteArray::number(i % 170) + ",net " + QByteArray::number(i) + '\n';
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
        f.close();
        QString error;
        // The source is opened while the file still has its full 8 MiB and more, so it starts out
        // from that size; the file is cut only afterwards.
        const std::unique_ptr<ByteSource> source = open_file_source(path, FileKinds::regular, nullptr, &error);
        QVERIFY2(source, qPrintable(error));
        // Whatever was read ahead meanwhile (one block of 1 MiB), most of the file is gone.
        QVERIFY(::truncate(QFile::encodeName(path).constData(), 1 << 20) == 0);
        const LoadResult r = load_from(*source, {});
        QVERIFY(!r.ok());
        QCOMPARE(r.error, QStringLiteral("Cannot read CSV: the file became shorter while it was read"));
    }

    void numbers_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QString>("expected");   // "integer -67", "floating 6.0" or "missing"
        // Blanks, tabs and line feeds around a number are allowed, and so are a plus sign and
        // leading zeros. The number is normalised: "-0" becomes the integer 0.
        QTest::newRow("integer") << QByteArray("-67") << "integer -67";
        QTest::newRow("white space around") << QByteArray(" -67 ") << "integer -67";
        QTest::newRow("tabs and quoted line feed around") << QByteArray("\"\t7\n\"") << "integer 7";
        QTest::newRow("plus sign") << QByteArray("+5") << "integer 5";
        QTest::newRow("leading zeros") << QByteArray("00012") << "integer 12";
        QTest::newRow("negative zero integer") << QByteArray("-0") << "integer 0";
        // The largest and the smallest 64-bit integers stay exact. One more, 9223372036854775808,
        // no longer fits and is read as floating.
        QTest::newRow("largest 64-bit") << QByteArray("9223372036854775807") << "integer 9223372036854775807";
        QTest::newRow("smallest 64-bit") << QByteArray("-9223372036854775808") << "integer -9223372036854775808";
        QTest::newRow("beyond 64 bits is floating") << QByteArray("9223372036854775808") << "floating 9.223372036854776e+18";
        QTest::newRow("twenty digits") << QByteArray("99999999999999999999") << "floating 1e+20";
        QTest::newRow("decimal") << QByteArray("0.1") << "floating 0.1";
        QTest::newRow("many decimals") << QByteArray("48.863705221234567891") << "floating 48.86370522123457";
        QTest::newRow("long mantissa") << QByteArray("123456789012345678.5") << "floating 1.2345678901234568e+17";
        QTest::newRow("negative zero") << QByteArray("-0.0") << "floating -0.0";
        QTest::newRow("point first") << QByteArray(".5") << "floating 0.5";
        QTest::newRow("point last") << QByteArray("5.") << "floating 5.0";
        QTest::newRow("exponent") << QByteArray("1e5") << "floating 100000.0";
        QTest::newRow("signed exponent") << QByteArray("-.5E-3") << "floating -0.0005";
        QTest::newRow("small exponent") << QByteArray("1e-5") << "floating 1e-05";
        // Too large a number is not an error but infinity, and too small a one becomes zero and
        // keeps its sign.
        QTest::newRow("overflow is infinite") << QByteArray("1e400") << "floating inf";
        QTest::newRow("underflow is zero") << QByteArray("-1e-400") << "floating -0.0";
        QTest::newRow("subnormal") << QByteArray("4.9e-324") << "floating 5e-324";
        QTest::newRow("inf") << QByteArray("inf") << "floating inf";
        QTest::newRow("signed infinity any case") << QByteArray("-InFiNiTy") << "floating -inf";
        QTest::newRow("plus INF") << QByteArray("+INF") << "floating inf";
        // Blanks are accepted around digits but not around the words for infinity; " inf" is no
        // number.
        QTest::newRow("inf with blank") << QByteArray(" inf") << "missing";
        QTest::newRow("infinite abbreviation") << QByteArray("infin") << "missing";
        // "nan" and "NAN" end the same way by two routes: the first is one of the missing-value
        // markers, the second is not a marker and is refused as a number.
        QTest::newRow("nan") << QByteArray("nan") << "missing";
        QTest::newRow("NAN not a marker but not a number") << QByteArray("NAN") << "missing";
        QTest::newRow("decimal comma") << QByteArray("\"1,5\"") << "missing";
        QTest::newRow("hexadecimal") << QByteArray("0x10") << "missing";
        QTest::newRow("unit") << QByteArray("6 dBm") << "missing";
        QTest::newRow("exponent without digits") << QByteArray("1e") << "missing";
        QTest::newRow("exponent sign only") << QByteArray("1e+") << "missing";
        QTest::newRow("sign only") << QByteArray("-") << "missing";
        QTest::newRow("point only") << QByteArray(".") << "missing";
        QTest::newRow("two points") << QByteArray("1.2.3") << "missing";
        QTest::newRow("two signs") << QByteArray("+-1") << "missing";
        QTest::newRow("underscore") << QByteArray("1_000") << "missing";
        QTest::newRow("blank inside") << QByteArray("1 000") << "missing";
        QTest::newRow("non-ASCII digits") << QByteArray("\xd9\xa1\xd9\xa2") << "missing";
        QTest::newRow("empty") << QByteArray("") << "missing";
        // Around the eight-digit word: seven and eight whole digits, eight and nine decimals.
        QTest::newRow("seven digits") << QByteArray("-1234567") << "integer -1234567";
        QTest::newRow("eight digits") << QByteArray("12345678") << "integer 12345678";
        QTest::newRow("eight decimals") << QByteArray("-1234567.00000001") << "floating -1234567.00000001";
        QTest::newRow("nine decimals") << QByteArray("0.123456789") << "floating 0.123456789";
        QTest::newRow("digit after eight decimals") << QByteArray("1.12345678x") << "missing";
        QTest::newRow("letter inside the word") << QByteArray("12a4") << "missing";
        QTest::newRow("quoted eight decimals") << QByteArray("\"48.86370522\"") << "floating 48.86370522";
    }

    void numbers()
    {
        QFETCH(QByteArray, field);
        QFETCH(QString, expected);
        // The field under test stands in the third column next to valid coordinates, so the row is
        // kept whatever the field holds.
        const LoadResult r = load_bytes("lat,lon,signal\n1,2," + field + "\n");
        QVERIFY2(r.ok(), qPrintable(r.error));
        QString got;
        // Missing is asked first. A column without a single value still has a kind, and the
        // expected text does not mention it.
        if (r.table->is_missing(Key::signal, 0))
            got = QStringLiteral("missing");
        else
            got = QLatin1String(kind_word(r.table->column_kind(Key::signal))) + u' ' + r.table->text_form(Key::signal, 0);
        QCOMPARE(got, expected);
    }

    void messages_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("expected");   // whole message, or the read-failure prefix
        QTest::newRow("zero bytes") << QByteArray() << READ_FAILURE;
        QTest::newRow("blank lines only") << QByteArray("\n \r\n\t\n") << READ_FAILURE;
        QTest::newRow("byte-order mark only") << QByteArray("\xEF\xBB\xBF") << READ_FAILURE;
        QTest::newRow("pre-header only") << QByteArray("WigleWifi-1.6,appRelease=2.78\n\n") << READ_FAILURE;
        QTest::newRow("header only") << QByteArray("lat,lon\n") << CSV_EMPTY_MESSAGE;
        QTest::newRow("header and blank lines") << QByteArray("lat,lon\n\n  \n") << CSV_EMPTY_MESSAGE;
        // Several faults can meet in one input, and the rows from here on fix which one is
        // reported: with a header alone it is the empty file, although no latitude or longitude is
        // there either.
        QTest::newRow("empty comes before detection") << QByteArray("a,b,c") << CSV_EMPTY_MESSAGE;
        QTest::newRow("pre-header and header only")
            << QByteArray("WigleWifi-1.4,appRelease=2.53\nMAC,CurrentLatitude,CurrentLongitude\n") << CSV_EMPTY_MESSAGE;
        QTest::newRow("no latitude") << QByteArray("x,lon\n1,2\n") << NO_LAT_LON_MESSAGE;
        QTest::newRow("no longitude") << QByteArray("latitude,y\n1,2\n") << NO_LAT_LON_MESSAGE;
        // "Survey,v2" does not start like a WiGLE pre-header, so that line is taken as the header
        // and the real header below it becomes data.
        QTest::newRow("pre-header that is not WiGLE becomes the header")
            << QByteArray("Survey,v2,a,b,c,d,e,f\nMAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,"
                          "CurrentLongitude,Alt,Acc,Type\naa,x,y,z,1,2,3,4,5,6,WIFI\n")
            << NO_LAT_LON_MESSAGE;
        QTest::newRow("no valid coordinates") << QByteArray("lat,lon\n91,0\n,1\nx,2\n") << NO_VALID_ROWS_MESSAGE;
        QTest::newRow("infinite coordinates") << QByteArray("lat,lon\ninf,0\n0,-inf\n") << NO_VALID_ROWS_MESSAGE;
        // The byte-order mark is taken off only at the very start of the input. After a blank line
        // it belongs to the first heading, which then no longer reads "lat".
        QTest::newRow("byte-order mark after a blank line is text")
            << QByteArray("\n\xEF\xBB\xBF\"lat\",lon\n1,2\n") << NO_LAT_LON_MESSAGE;
        QTest::newRow("text that is not UTF-8 under no latitude") << QByteArray("x,y\n1,\xC3\n") << NO_LAT_LON_MESSAGE;
        QTest::newRow("quoted field open at the end") << QByteArray("lat,lon,ssid\n1,2,\"open\n3,4,x\n") << READ_FAILURE;
        // An open quote swallows the rest of the input, so it is reported before missing columns
        // or the lack of valid rows.
        QTest::newRow("open quote beats missing columns") << QByteArray("x,y\n1,2\n\"") << READ_FAILURE;
        QTest::newRow("open quote beats no valid rows") << QByteArray("lat,lon\n999,2\n\"") << READ_FAILURE;
        QTest::newRow("open quote in the header") << QByteArray("lat,\"lon\n") << READ_FAILURE;
    }

    void messages()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, expected);
        const QString got = load_every_way(csv);
        QVERIFY2(got.startsWith(QStringLiteral("error: ")), qPrintable(got));
        // Drops the seven characters of "error: " that dump puts before the message.
        const QString message = got.mid(7);
        // A read failure must also give some reason after the prefix; the other messages are
        // compared whole.
        if (expected == READ_FAILURE)
            QVERIFY2(message.startsWith(READ_FAILURE) && message.size() > READ_FAILURE.size(), qPrintable(message));
        else
            QCOMPARE(message, expected);
    }

    void files_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");   // table dump, or the read-failure prefix
        QTest::newRow("plain") << data_file("wigle14.csv") << WIGLE14_TABLE;
        QTest::newRow("gzip") << data_file("wigle14.csv.gz") << WIGLE14_TABLE;
        QTest::newRow("bzip2") << data_file("wigle14.csv.bz2") << WIGLE14_TABLE;
        QTest::newRow("xz") << data_file("wigle14.csv.xz") << WIGLE14_TABLE;
        // A zip archive is read through one member: the one named .csv if there is one, otherwise
        // the first.
        QTest::newRow("zip: the member named .csv") << data_file("wigle14.zip") << WIGLE14_TABLE;
        QTest::newRow("zip without .csv: the first member") << data_file("nocsv.zip") << WIGLE14_TABLE;
        QTest::newRow("truncated gzip") << data_file("truncated.csv.gz") << READ_FAILURE;
        QTest::newRow("damaged gzip") << data_file("damaged.csv.gz") << READ_FAILURE;
        QTest::newRow("missing file") << data_file("no-such-file.csv") << READ_FAILURE;
        QTest::newRow("missing compressed file") << data_file("no-such-file.csv.gz") << READ_FAILURE;
        QTest::newRow("directory") << QStringLiteral(SKEVLIN_TEST_DATA_DIR) << READ_FAILURE;
    }

    void files()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QString got = dump(load_wigle_csv(path));
        if (expected == READ_FAILURE)
            QVERIFY2(got.startsWith(QStringLiteral("error: ") + READ_FAILURE), qPrintable(got));
        else
            QCOMPARE(got, expected);
    }

    void text_or_binary_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<int>("rows");          // rows loaded, or -1: refused as not text
        QTest::addColumn<int>("windows1252");   // cells read as Windows-1252
        const QByteArray header("MAC,SSID,CurrentLatitude,CurrentLongitude,Type\n");
        // Kept as an array because sizeof then counts the NUL bytes inside the name; the 1 taken
        // off is the terminator that the compiler adds.
        const char bluetooth[] = "aa:bb:cc:dd:ee:ff,Buds\0\0\0,51.5,-0.12,BLE\n";
        QTest::newRow("Bluetooth names with NUL bytes")
            << repeated_rows(header, QByteArray(bluetooth, sizeof bluetooth - 1), 400) << 400 << 0;
        // Here 40 of the 45 bytes in each row are NUL, and the file still loads with no cell
        // counted as Windows-1252. The share of NUL bytes alone must not decide that input is
        // binary.
        QTest::newRow("names of NUL bytes only")   // an export of such a survey
            << repeated_rows("lat,lon,ssid\n", "1,2," + QByteArray(40, '\0') + "\n", 400) << 400 << 0;
        QTest::newRow("Latin-1 in every row")
            << repeated_rows(header, "aa:bb:cc:dd:ee:ff,Caf\xE9 Cr\xE8me \xE0 c\xF4t\xE9,51.5,-0.12,WIFI\n", 400)
            << 400 << 400;
        // The bytes are not valid UTF-8, so the names are read as Windows-1252 and show other
        // letters than were meant. The rows still load, and all 400 cells are counted.
        QTest::newRow("Cyrillic SSIDs in Windows-1251 in every row")
            << repeated_rows("MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,"
                             "AltitudeMeters,AccuracyMeters,Type\n",
                             "aa:bb:cc:dd:ee:ff,\xC4\xEE\xEC\xE0\xF8\xED\xFF\xFF \xF1\xE5\xF2\xFC,"
                             "[WPA2-PSK-CCMP][ESS],2024-05-01 10:00:00,6,-67,55.7512345,37.6123456,150.0,4.0,WIFI\n",
                             400)
            << 400 << 400;
        QTest::newRow("NUL-heavy binary") << QByteArray(4096, '\0') + header << -1 << 0;
        const char database[] = "SQLite format 3\0\x10\0\x01\x01\0@  \0\0\0\x02\n";
        QTest::newRow("a database file") << QByteArray(database, sizeof database - 1) + header << -1 << 0;
        QTest::newRow("compressed or random bytes") << header + noise(8192) << -1 << 0;
        // The bytes of the string as it lies in memory, two per unit: a byte-order mark, then text
        // in which every second byte is zero. It must be refused and not loaded as names with NUL
        // bytes in them.
        const QString utf16 = QStringLiteral("\uFEFFlat,lon\n1,2\n") + QStringLiteral("3,4\n").repeated(200);
        QTest::newRow("UTF-16 text")
            << QByteArray(reinterpret_cast<const char*>(utf16.utf16()), utf16.size() * 2) << -1 << 0;
    }

    // Text that is not all UTF-8 loads; data that is mostly not text is refused, never shown
    // as points.
    void text_or_binary()
    {
        QFETCH(QByteArray, csv);
        QFETCH(int, rows);
        QFETCH(int, windows1252);
        const LoadResult r = load_bytes(csv);
        if (rows < 0) {
            QVERIFY(!r.ok());
            QVERIFY2(r.error.startsWith(READ_FAILURE) && r.error.contains(NOT_TEXT), qPrintable(r.error));
        } else {
            QVERIFY2(r.ok(), qPrintable(r.error));
            QCOMPARE(r.table->row_count(), std::size_t(rows));
            QCOMPARE(r.windows1252.count, std::size_t(windows1252));
        }
        // The refusal, too, has to be the same for every block size and split, although the
        // readers then see the data in other portions.
        QCOMPARE(load_every_way(csv), dump(r));
    }

    void only_regular_files_data()
    {
        QTest::addColumn<QString>("target");     // what the path names
        QTest::addColumn<QString>("expected");   // part of the message; empty: it loads
        QTest::newRow("named pipe") << "fifo" << "is a named pipe";
        QTest::newRow("link to a named pipe") << "link to fifo" << "is a named pipe";
        QTest::newRow("endless device") << "/dev/zero" << "is a device";
        QTest::newRow("endless device named .gz") << "link to /dev/zero named .gz" << "is a device";
        QTest::newRow("folder") << "folder" << "is a folder";
        QTest::newRow("link to a regular file") << "link to file" << "";
    }

    // The window's loader reads regular files only, refused before anything is opened: a
    // named pipe would block in open() and a device may never end.
    void only_regular_files()
    {
        // The target is a word that the test turns into a path below, since the temporary folder
        // is not known when the data rows are made.
        QFETCH(QString, target);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("feed.csv"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QString path = target;
        if (target == "fifo") {
            path = fifo;
        } else if (target == "folder") {
            path = dir.path();
        } else if (target.startsWith("link to ")) {
            const QString to = target == "link to fifo" ? fifo
                               : target == "link to file" ? data_file("wigle14.csv")
                                                          : QStringLiteral("/dev/zero");
            // The link to /dev/zero gets a name ending in .gz, so the path that handles compressed
            // files is covered as well as the plain one.
            path = dir.filePath(to.startsWith("/dev/") ? QStringLiteral("zero.csv.gz") : QStringLiteral("link.csv"));
            QVERIFY(QFile::link(to, path));
        }
        const LoadResult r = load_wigle_csv(path);
        if (expected.isEmpty()) {
            QCOMPARE(dump(r), WIGLE14_TABLE);
            return;
        }
        QVERIFY(!r.ok());
        // The message names the path as it was given, here the link itself and not what it points
        // to.
        QVERIFY2(r.error.startsWith(READ_FAILURE + path) && r.error.contains(expected), qPrintable(r.error));
    }

    // What a command line may read on request: a pipe or standard input, to the end of input;
    // a wait for data that never comes ends when cancelled.
    void stream_reads_a_pipe_to_its_end()
    {
        const QByteArray csv = survey_text(500);   // fits in the pipe's buffer
        FedPipe pipe(csv);
        QVERIFY(pipe.read_end >= 0);
        QCOMPARE(dump(load_csv_stream(pipe.read_end)), dump(load_bytes(csv)));

        // Standard input may be redirected from a regular file, so the stream loader also has to
        // read a descriptor that is no pipe.
        const int file = ::open(QFile::encodeName(data_file("wigle14.csv")).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(file >= 0);   // standard input redirected from a file
        const QString got = dump(load_csv_stream(file));
        ::close(file);
        QCOMPARE(got, WIGLE14_TABLE);
    }

    void stream_waiting_for_data_stops_when_cancelled()
    {
        int fds[2];
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);   // the write end stays open and silent
        int asks = 0;
        // Says yes from the fourth question on. The load can end only if the loader keeps asking
        // while it waits: the open write end means that neither data nor an end of input ever
        // comes.
        const LoadResult r = load_csv_stream(fds[0], [&] { return ++asks > 3; });
        ::close(fds[0]);
        ::close(fds[1]);
        QCOMPARE(r.error, LOAD_CANCELLED_MESSAGE);
    }

    void any_file_kind_reads_a_named_pipe()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("feed.csv"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Declared before the thread, as is the result, because the thread refers to both; it is
        // joined before they go out of scope.
        std::atomic<bool> cancel {false};
        LoadResult result;
        std::thread loader([&] {
            result = load_wigle_csv(fifo, std::function<bool()>([&] { return cancel.load(); }), FileKinds::any);
        });
        // A failing QVERIFY returns from the function at once. The guard then cancels and joins
        // the loader, because destroying a std::thread that is still joinable ends the program.
        auto stop = qScopeGuard([&] {
            cancel = true;
            loader.join();
        });
        QFile feed(fifo);
        QVERIFY(feed.open(QIODevice::WriteOnly | QIODevice::Unbuffered));   // once the loader opened it
        QVERIFY(feed.write("lat,lon\n1,2\n") > 0);
        feed.close();   // the end of input
        // Past the last check that can return early the guard is dismissed, so the thread is not
        // joined twice. The result is read only after the join.
        stop.dismiss();
        loader.join();
        QCOMPARE(dump(result), QStringLiteral("lat=lat:integer lon=lon:integer\n1|2"));
    }

    void any_file_kind_stops_when_cancelled_mid_file()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("feed.csv"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        std::atomic<bool> cancel {false};
        LoadResult result;
        std::thread loader([&] {
            result = load_wigle_csv(fifo, std::function<bool()>([&] { return cancel.load(); }), FileKinds::any);
        });
        auto stop = qScopeGuard([&] {
            cancel = true;
            loader.join();
        });
        QFile feed(fifo);
        QVERIFY(feed.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        QVERIFY(feed.write("lat,lon\n1,2\n") > 0);
        stop.dismiss();
        // Set while the pipe is still open for writing. The feed is closed only after the join, so
        // it cannot be the end of input that stopped the loader.
        cancel = true;   // the writer stays and sends nothing more: the loader stops by itself
        loader.join();
        feed.close();
        QCOMPARE(result.error, LOAD_CANCELLED_MESSAGE);
    }

    void any_file_kind_refuses_endless_zeros()
    {
        // The device never ends, so this test comes back only if the loader judges the input by
        // the bytes it has read so far.
        const LoadResult r = load_wigle_csv(QStringLiteral("/dev/zero"), {}, FileKinds::any);
        QVERIFY2(r.error.startsWith(READ_FAILURE) && r.error.contains(NOT_TEXT), qPrintable(r.error));
    }

    void gzip_streams_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("loads");   // as the same text uncompressed
        const QByteArray text = survey_text(12000);
        // Two characters into "net 77", so the first member ends after "ne" and the second goes on
        // in the middle of the name.
        const qsizetype cut = text.indexOf("net 77") + 2;   // inside a line
        QTest::newRow("one_member") << gzip_member(text) << true;
        QTest::newRow("members_split_inside_a_line") << gzip_member(text.left(cut)) + gzip_member(text.mid(cut)) << true;
        // A member without data is not the end of the input; the one after it must still be read.
        QTest::newRow("empty_member_first") << gzip_member({}) + gzip_member(text) << true;
        // The reader takes the file in 256 KiB blocks: a member that ends just before, at and
        // just after a block's end.
        for (int shift : {-1, 0, 1}) {
            // For shift 0 the member has 262144 bytes: 18 for header and trailer, 20 for four
            // blocks and 262106 of data. The check below makes sure that the data really needs
            // four blocks, or the sum would be wrong.
            const qsizetype first_size = (qsizetype(1) << 18) + shift;
            // first_size = 18 + 5 * blocks + data, with blocks = ceil(data / 65535)
            const qsizetype data = first_size - 18 - 5 * 4;
            QVERIFY(data > 3 * 65535 && data <= 4 * 65535 && data < text.size());
            QByteArray file = gzip_member(text.left(data));
            QCOMPARE(file.size(), first_size);
            file += gzip_member(text.mid(data));
            QTest::addRow("member_ends_%lld_bytes_from_a_block_end", (long long)shift) << file << true;
        }
        // Bytes after the last member that do not start another one are ignored, even if they are
        // only the first two bytes of a gzip header.
        QTest::newRow("trailing_garbage_ignored") << gzip_member(text) + "garbage" << true;
        QTest::newRow("trailing_zeros_ignored") << gzip_member(text) + QByteArray(100, '\0') << true;
        QTest::newRow("trailing_half_header_ignored") << gzip_member(text) + "\x1f\x8b" << true;
        QTest::newRow("plain_text_named_gz") << text << true;
        QByteArray bad_crc = gzip_member(text);
        // The trailer's eight bytes are the checksum followed by the size, so the sixth byte from
        // the end belongs to the checksum. One flipped bit there leaves the data readable but
        // makes the check fail.
        bad_crc[bad_crc.size() - 6] = char(bad_crc[bad_crc.size() - 6] ^ 0x40);
        QTest::newRow("checksum_mismatch") << bad_crc << false;
        QTest::newRow("cut_inside_the_data") << gzip_member(text).left(text.size() / 2) << false;
        // Leaves five of the trailer's eight bytes: all the data has arrived, but the member is
        // not complete.
        QTest::newRow("cut_inside_the_trailer") << gzip_member(text).chopped(3) << false;
    }

    // Compressed input gives exactly the rows of the text; damage is a read failure.
    void gzip_streams()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, loads);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("survey.csv.gz"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file) == file.size());
        f.close();
        const QString got = dump(load_wigle_csv(path));
        // "error: " and the prefix make 24 characters, so a size above 25 means that a reason
        // follows them.
        if (loads)
            QCOMPARE(got, dump(load_bytes(survey_text(12000))));
        else
            QVERIFY2(got.startsWith(QStringLiteral("error: ") + READ_FAILURE) && got.size() > 25, qPrintable(got));
    }

    void generated_surveys_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("WiGLE 1.6") << QStringList {"--version", "1.6"};
        QTest::newRow("WiGLE 1.4") << QStringList {"--version", "1.4"};
        QTest::newRow("WiGLE 1.6 gzip") << QStringList {"--version", "1.6", "--gzip"};
        QTest::newRow("no pre-header") << QStringList {"--no-preheader"};
    }

    void generated_surveys()
    {
        QFETCH(QStringList, options);
        // The generator is a Python script outside the test program; without it the test is
        // skipped, not failed.
        if (!QFile::exists(QStringLiteral(SKEVLIN_GEN_WIGLE)))
            QSKIP("survey generator not available");
        QTemporaryDir dir;
        const bool gzip = options.contains(QStringLiteral("--gzip"));
        const QString path = dir.filePath(gzip ? QStringLiteral("s.csv.gz") : QStringLiteral("s.csv"));
        QProcess gen;
        gen.start(QStringLiteral("python3"), QStringList {QStringLiteral(SKEVLIN_GEN_WIGLE), "3000", path} + options);
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);
        const LoadResult r = load_wigle_csv(path);
        QVERIFY2(r.ok(), qPrintable(r.error));
        // No generated row may be dropped, so the count must match the number asked for exactly.
        QCOMPARE(r.table->row_count(), std::size_t(3000));
        QCOMPARE(r.column_map.header(Key::lat), QStringLiteral("CurrentLatitude"));
        QCOMPARE(int(r.table->column_kind(Key::lat)), int(NumberKind::floating));
        QCOMPARE(int(r.table->column_kind(Key::signal)), int(NumberKind::integer));
        // Bluetooth rows leave channels blank: the column is floating.
        QCOMPARE(int(r.table->column_kind(Key::channel)), int(NumberKind::floating));
        QCOMPARE(int(r.table->column_kind(Key::ssid)), int(NumberKind::text));
    }

    // A generated survey (quoted names with commas and quotes, blank channels, text that
    // is not ASCII) read in many small stretches gives the table the one reader gives.
    void generated_survey_over_readers()
    {
        if (!QFile::exists(QStringLiteral(SKEVLIN_GEN_WIGLE)))
            QSKIP("survey generator not available");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.csv"));
        QProcess gen;
        gen.start(QStringLiteral("python3"), QStringList {QStringLiteral(SKEVLIN_GEN_WIGLE), "20000", path});
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray csv = f.readAll();
        const QString one = dump(load_in_parts(csv, 0, 1, 1 << 20));
        // The header line and 20000 rows are joined by 20000 line feeds. Line breaks inside cells
        // are escaped by dump, and a line about Windows-1252 would add one more, so the count also
        // shows that there is none.
        QVERIFY2(one.count(u'\n') == 20000, qPrintable(one.left(200)));
        for (std::size_t part_bytes : {997, 4096, 65536})
            QCOMPARE(dump(load_in_parts(csv, 0, 3, part_bytes)), one);
        // Neither the pieces nor the stretches are a multiple of the other, so the two kinds of
        // cuts fall at different places.
        QCOMPARE(dump(load_in_parts(csv, 100000, 2, 30011)), one);
    }

    // Large rounds of rows are checked for UTF-8 in two halves on two cores: cells read as
    // Windows-1252, characters around the halfway point and the verdict on binary input must
    // come out as from one reader.
    void text_check_over_readers_data()
    {
        QTest::addColumn<QByteArray>("cell");     // the SSID of most rows
        QTest::addColumn<QByteArray>("odd");      // the SSID of every 97th row
        QTest::addColumn<int>("dense_from");     // rows from here on hold only bytes that are not UTF-8
        QTest::newRow("Windows-1252 cells here and there") << QByteArray("net") << QByteArray("caf\xE9") << -1;
        // 600 bytes of two-byte characters per name make it likely that a cut or a halfway point
        // falls inside a character.
        QTest::newRow("long runs of two-byte characters")
            << QByteArray("\xC3\xBC").repeated(300) << QByteArray("\xE2\x82\xAC\xF0\x9F\x93\xB6") << -1;
        // Here E2 82 starts a three-byte character that the comma cuts short, and F0 9F 93 does
        // the same with four bytes, so the names of all rows are read as Windows-1252.
        QTest::newRow("characters cut by a byte that is not UTF-8")
            << QByteArray("\xC3\xBC\xE2\x82") << QByteArray("\xF0\x9F\x93") << -1;
        // The 6000 short rows before the dense ones have at most 12 bytes each, so the verdict has
        // to change within the first 72000 bytes of the 1.5 million.
        QTest::newRow("binary from the middle on") << QByteArray("net") << QByteArray("caf\xE9") << 6000;
    }

    void text_check_over_readers()
    {
        QFETCH(QByteArray, cell);
        QFETCH(QByteArray, odd);
        QFETCH(int, dense_from);
        QByteArray text("lat,lon,ssid\n");
        for (int i = 0; text.size() < 1500000; ++i) {
            // The dense rows come first in the choice; otherwise rows 0, 97, 194 and so on get the
            // odd name and the rest the usual one.
            const QByteArray ssid = dense_from >= 0 && i >= dense_from ? QByteArray(200, '\xFF') : i % 97 ? cell : odd;
            text += QByteArray::number(i % 90) + ',' + QByteArray::number(i % 170) + ',' + ssid + '\n';
        }
        const QString one = dump(load_in_parts(text, 100003, 1, 1 << 16));
        if (dense_from < 0)
            QVERIFY2(one.startsWith(QStringLiteral("lat=")), qPrintable(one.left(200)));
        else
            QVERIFY2(one.contains(NOT_TEXT), qPrintable(one.left(200)));
        // Block sizes that are no powers of two, so that their ends move along the rows and
        // characters instead of meeting them at the same place each time.
        for (std::size_t block : {100003, 262147})
            QCOMPARE(dump(load_in_parts(text, block, 2, 1 << 16)), one);
        // Mapped, the bytes of the next round are checked while a round's rows are read.
        for (std::size_t part_bytes : {1 << 16, 100003})
            QCOMPARE(dump(load_mapped(text, 2, part_bytes)), one);
    }

    // Field ends are found and UTF-8 checked a block of 64 or 32 bytes at a time, with the
    // widest vectors the processor has: a field end, a quote, a line break or a character at
    // every offset of a block, and a file ending at each, read alike at every width and over
    // readers, whole, in pieces and mapped.
    void block_offsets_data()
    {
        QTest::addColumn<QByteArray>("open");      // the SSID of row n: open, n times 'x', middle, close
        QTest::addColumn<QByteArray>("middle");
        QTest::addColumn<QByteArray>("close");
        QTest::addColumn<QString>("middle_text");   // the middle as the table holds it
        QTest::addColumn<QByteArray>("line_end");
        // Without any of the three parts the name is n times 'x'. In row 0 it is empty, which the
        // table holds as a missing cell.
        QTest::newRow("field ends") << QByteArray() << QByteArray() << QByteArray() << QString() << QByteArray("\n");
        QTest::newRow("quoted separator, line break and quote")
            << QByteArray("\"") << QByteArray(",\n\"\"") << QByteArray("\"") << QStringLiteral(",\\n\"")
            << QByteArray("\n");
        QTest::newRow("CR LF inside and after quoted fields")
            << QByteArray("\"") << QByteArray("\r\n") << QByteArray("\"") << QStringLiteral("\\r\\n") << QByteArray("\r\n");
        QTest::newRow("CR LF line ends") << QByteArray() << QByteArray() << QByteArray() << QString() << QByteArray("\r\n");
        QTest::newRow("lone CR line ends") << QByteArray() << QByteArray() << QByteArray() << QString() << QByteArray("\r");
        QTest::newRow("characters of two to four bytes")
            << QByteArray() << QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB6") << QByteArray()
            << QStringLiteral("\u00E9\u20AC\U0001F4F6") << QByteArray("\n");
        QTest::newRow("Windows-1252 bytes")
            << QByteArray() << QByteArray("\xE9\x80") << QByteArray() << QStringLiteral("\u00E9\u20AC") << QByteArray("\n");
    }

    void block_offsets()
    {
        QFETCH(QByteArray, open);
        QFETCH(QByteArray, middle);
        QFETCH(QByteArray, close);
        QFETCH(QString, middle_text);
        QFETCH(QByteArray, line_end);
        // The vector width set below applies beyond this test, so the widest one is put back on
        // every way out, a failed check included.
        const auto restore = qScopeGuard([] { use_vector_width(widest_vector_width()); });
        // Picks out the one data row whose middle is not UTF-8; the row with valid characters
        // starts with C3.
        const bool windows1252 = middle.startsWith('\xE9');
        // The counts are 64, 77, 90, 103, 116 and 129. With 64 rows or more, the runs of x cover
        // each length from 0 to 63, one for each offset in a 64-byte block, and the changing count
        // moves the end of the file.
        for (int rows = 64; rows < 64 + 66; rows += 13) {
            QByteArray csv = "ssid,lat,lon" + line_end;
            QStringList expected {QStringLiteral("lat=lat:integer lon=lon:integer ssid=ssid:text")};
            for (int n = 0; n < rows; ++n) {
                // The latitude is taken modulo 90 so that it stays within bounds even with 129
                // rows, and no row is dropped.
                csv += open + QByteArray(n, 'x') + middle + close + ',' + QByteArray::number(n % 90) + ",1";
                // The last record has no line end: the file ends on each offset in turn.
                if (n + 1 < rows)
                    csv += line_end;
                const QString ssid = QString(n, u'x') + middle_text;
                // The table puts lat and lon before ssid although the file has ssid first, so the
                // expected line starts with the latitude.
                expected << QStringLiteral("%1|1|%2").arg(n % 90).arg(ssid.isEmpty() ? QStringLiteral("∅") : ssid);
            }
            if (windows1252)
                expected << QStringLiteral("[%1 read as Windows-1252, the first on line 2]").arg(rows);
            const QString want = expected.join(u'\n');
            for (VectorWidth width : {VectorWidth::avx512, VectorWidth::avx2, VectorWidth::sse2}) {
                // Widths that the processor does not have are passed over, since using them would
                // run instructions it does not know. The comparison needs the enumerators to be
                // ordered from narrow to wide.
                if (width > widest_vector_width())
                    continue;
                use_vector_width(width);
                const QString where = QStringLiteral("%1 rows, width %2: ").arg(rows).arg(int(width));
                // The same words stand before both sides, so they do not affect the result but
                // name the row count and the width when it fails.
                QCOMPARE(where + load_every_way(csv), where + want);
                // Stretches of 61 bytes are a little shorter than a 64-byte block, so each cut
                // falls at another offset than the one before.
                for (std::size_t parts : {1, 2, 3})
                    QCOMPARE(where + dump(load_mapped(csv, parts, 61)), where + want);
            }
        }
    }

    // Decompressed input reaches the readers in blocks of a megabyte or more, handed over
    // whole: records across the blocks (quoted line breaks, doubled quotes, CR LF, Windows-1252
    // cells, fields longer than the room kept before a block) give the one reader's table.
    void compressed_input_over_readers_data()
    {
        QTest::addColumn<int>("long_field");   // bytes of an occasional long quoted field
        QTest::addColumn<int>("member_bytes");   // text per gzip member, 0 for one member
        QTest::newRow("short records") << 0 << 0;
        QTest::newRow("fields longer than the room before a block") << 150000 << 0;
        QTest::newRow("members cut inside records") << 150000 << 700001;
    }

    void compressed_input_over_readers()
    {
        QFETCH(int, long_field);
        QFETCH(int, member_bytes);
        QByteArray text("lat,lon,ssid,signal\r\n");
        for (int i = 0; text.size() < 5 * (1 << 20); ++i) {
            QByteArray ssid = "net " + QByteArray::number(i);
            // The first rule that fits decides, so the long field comes in rows such as 3001 that
            // 7, 11 and 13 do not divide. It keeps its length of 150000 bytes: each run of 999 x's
            // becomes 998 and a line feed, which puts 150 line breaks inside the quotes.
            if (i % 7 == 0)
                ssid = "\"a\r\nb,\"\"c\"\"\"";
            else if (i % 11 == 0)
                ssid = "\xE9t\xE9";
            else if (i % 13 == 0)
                ssid = "\"\n\n\"";
            else if (long_field && i % 3001 == 0)
                ssid = '"' + QByteArray(long_field, 'x').replace(QByteArray(999, 'x'), QByteArray(998, 'x') + '\n') + '"';
            text += QByteArray::number(i % 90) + ',' + QByteArray::number(i % 170) + ',' + ssid + ",-" +
                    QByteArray::number(i % 97) + (i % 5 ? "" : ".5") + "\r\n";
        }
        QByteArray file;
        // Without a member size the step is the whole text, so the loop below makes one member.
        // With 700001 the members end at arbitrary places inside records.
        const qsizetype step = member_bytes ? member_bytes : text.size();
        for (qsizetype at = 0; at < text.size(); at += step)
            file += gzip_member(text.mid(at, step));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("survey.csv.gz"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file) == file.size());
        f.close();
        // The reference comes from the uncompressed text with one reader, so no part of the
        // decompression can affect it.
        const QString one = dump(load_in_parts(text, 0, 1, 1 << 20));
        QVERIFY2(one.startsWith(QStringLiteral("lat=")) && one.count(u'\n') > 40000, qPrintable(one.left(200)));
        for (std::size_t parts : {1, 2, 3})
            QCOMPARE(dump(load_wigle_csv(path, {}, FileKinds::regular, {}, ParallelParse {parts, 1 << 20})), one);
    }

    void cancelled_load()
    {
        // The flag is set before the load starts, so even a small file must not give a table.
        std::atomic<bool> cancel {true};
        const LoadResult r = load_wigle_csv(data_file("wigle14.csv"), &cancel);
        QVERIFY(!r.ok());
        QCOMPARE(r.error, LOAD_CANCELLED_MESSAGE);
    }

    void thread_reports_table()
    {
        LoaderThread thread(data_file("wigle14.csv"));
        QCOMPARE(thread.path(), data_file("wigle14.csv"));
        // Records progress and results in one list, because their order is part of what is
        // checked.
        QStringList events;
        DeviceTablePtr table;
        ColumnMap map;
        QObject receiver;   // lives on this thread: the signals arrive queued
        connect(&thread, &LoaderThread::progress, &receiver,
                [&](int current, int total) { events << QStringLiteral("progress %1/%2").arg(current).arg(total); });
        connect(&thread, &LoaderThread::loadFinished, &receiver, [&](DeviceTablePtr t, ColumnMap m) {
            events << QStringLiteral("loaded");
            table = std::move(t);
            map = std::move(m);
        });
        connect(&thread, &LoaderThread::error, &receiver, [&](const QString& m) { events << m; });
        // Made before the thread starts, so no signal can be missed. The spy is then asked for its
        // count, since waiting for the next signal would time out if it had already come.
        QSignalSpy ended(&thread, &LoaderThread::loadFinished);
        thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);   // the spy may already hold it
        thread.wait();
        // The slots on the receiver run only when this thread's event loop does. The comparison is
        // therefore repeated while events are handled, and it also shows that such a small file
        // gives a single progress report, before the table.
        QTRY_COMPARE(events, (QStringList {"progress 3/3", "loaded"}));
        QVERIFY(table);
        QCOMPARE(table->row_count(), std::size_t(3));
        QCOMPARE(map.header(Key::bssid), QStringLiteral("MAC"));
    }

    void thread_reports_error()
    {
        LoaderThread thread(data_file("no-such-file.csv"));
        QSignalSpy errors(&thread, &LoaderThread::error);
        QSignalSpy loaded(&thread, &LoaderThread::loadFinished);
        QSignalSpy progress(&thread, &LoaderThread::progress);
        thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
        thread.wait();
        QVERIFY(errors.at(0).at(0).toString().startsWith(READ_FAILURE));
        // Counted after wait(), when the thread can send nothing more, so zero means that neither
        // signal was sent.
        QCOMPARE(loaded.count(), 0);
        QCOMPARE(progress.count(), 0);
    }

    void thread_refuses_a_named_pipe()
    {
        // Opening it would wait for a writer, and closing the window would wait for the loader.
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("feed.csv"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        LoaderThread thread(fifo);
        QSignalSpy errors(&thread, &LoaderThread::error);
        QSignalSpy loaded(&thread, &LoaderThread::loadFinished);
        thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
        thread.wait();
        QVERIFY2(errors.at(0).at(0).toString().contains(QStringLiteral("is a named pipe")),
                 qPrintable(errors.at(0).at(0).toString()));
        QCOMPARE(loaded.count(), 0);
    }

    void thread_tells_of_fields_read_as_windows1252()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("latin1.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("lat,lon,ssid\n1,2,Tubalca\xEFn\n3,4,ok\n") > 0);
        f.close();
        LoaderThread thread(path);
        QSignalSpy loaded(&thread, &LoaderThread::loadFinished);
        thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
        thread.wait();
        QCOMPARE(thread.windows1252().count, std::size_t(1));
        QCOMPARE(thread.windows1252().first_line, std::size_t(2));
    }

    void thread_reports_progress_while_reading_data()
    {
        QTest::addColumn<bool>("gzip");
        QTest::newRow("plain") << false;
        QTest::newRow("gzip: compressed bytes") << true;
    }

    void thread_reports_progress_while_reading()
    {
        // Several blocks of input: the bar follows the bytes read, then the rows.
        QFETCH(bool, gzip);
        const int rows = 150000;
        const QByteArray csv = survey_text(rows);
        // Stored gzip blocks do not shrink the text, so the compressed file is also several blocks
        // long and gives enough reports.
        const QByteArray bytes = gzip ? gzip_member(csv) : csv;
        QTemporaryDir dir;
        const QString path = dir.filePath(gzip ? QStringLiteral("big.csv.gz") : QStringLiteral("big.csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        f.close();
        LoaderThread thread(path);
        QSignalSpy progress(&thread, &LoaderThread::progress);
        QSignalSpy loaded(&thread, &LoaderThread::loadFinished);
        thread.start();
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 60000);
        QVERIFY2(progress.count() >= 3, qPrintable(QString::number(progress.count())));
        // The size in KiB, rounded up, so a started KiB counts and the total cannot be zero for a
        // file with data.
        const int kib = int((bytes.size() + 1023) / 1024);
        double fraction = 0;
        for (qsizetype i = 0; i < progress.count(); ++i) {
            const int current = progress.at(i).at(0).toInt();
            const int total = progress.at(i).at(1).toInt();
            QVERIFY(current >= 0 && total > 0 && current <= total);
            // All reports except the last count KiB of the file; the last one counts rows.
            if (i + 1 < progress.count())
                QCOMPARE(total, kib);   // bytes of the file as stored, in KiB
            // Compared as a fraction because the unit changes from KiB to rows at the end. The bar
            // must not move backwards at that change either.
            QVERIFY(double(current) / total >= fraction);
            fraction = double(current) / total;
        }
        QCOMPARE(progress.last(), (QList<QVariant> {rows, rows}));
    }

    void byte_progress_fits_an_int_data()
    {
        QTest::addColumn<quint64>("total");
        QTest::newRow("50 MB") << quint64(50000000);
        // 2^41 bytes are 2^31 KiB, one more than the largest int, so a plain count in KiB no
        // longer fits and the total has to be scaled further.
        QTest::newRow("2 TiB and more") << (quint64(1) << 41) + 12345;
        QTest::newRow("largest") << std::numeric_limits<quint64>::max();
    }

    void byte_progress_fits_an_int()
    {
        QFETCH(quint64, total);
        ByteProgress bytes;
        // Starts below zero so that a first report of 0 already counts as a step forward.
        int last = -1;
        int reports = 0;
        for (int step = 0; step < 1000; ++step) {
            // Divides before it multiplies: with the largest 64-bit total the product would
            // overflow the other way round.
            const quint64 consumed = total / 1000 * quint64(step);
            int current = 0;
            int scaled = 0;
            // No report is due when advance returns false, and the two values are then not looked
            // at.
            if (!bytes.advance(consumed, total, &current, &scaled))
                continue;
            ++reports;
            QVERIFY(scaled > 0);
            QVERIFY(current <= scaled);
            QVERIFY(current > last);
            last = current;
        }
        QVERIFY(reports >= 100 && reports <= 201);   // a modest rate, never per row
        int current = 0;
        int scaled = 0;
        // Reaching the total gives no report, so the bar is not full before the rows have been
        // counted; the last report comes from them.
        QVERIFY(!bytes.advance(total, total, &current, &scaled));   // the end is told by rows
    }
};

// Runs the tests with an event loop but without a display, which is enough for queued signals and
// the timed comparisons.
QTEST_GUILESS_MAIN(TestCsvLoader)
#include "tst_csv_loader.moc"
