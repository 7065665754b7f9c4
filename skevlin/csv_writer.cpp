/*
 * Turns a DeviceTable into CSV text, either whole into a caller's string or block by block into a
 * file, plain or gzip-compressed. One row loop serves both: it fills a string, passes it to a sink
 * whenever it has grown to the block size, and leaves the rest for its caller to send. The file
 * export points its sinks at a QSaveFile, whose commit comes last, after writing, compression and
 * flush have succeeded.
 */
#include "skevlin/csv_writer.h"

#include "skevlin/save_file.h"

#include <QSaveFile>

#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace skevlin {

namespace {

#ifdef Q_OS_WIN
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

// Quotes only where needed: plain text is copied unchanged, while a"b becomes "a""b". Empty text
// adds nothing, so it looks the same as a missing cell.
void append_field(std::string& out, std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// Appends the CSV text to out; whenever out reaches `block` bytes, hands it to sink(out) and
// clears it. Stops early when sink returns false. The last piece stays in out.
template <class Sink>
bool write_csv(const DeviceTable& table, const ColumnMap& column_map, std::string& out,
               std::size_t block, Sink&& sink)
{
    const std::vector<Key> keys = table.column_keys();
    // Column kinds are looked up once here, so the row loop only tests a flag for each cell.
    std::vector<bool> text_column;
    for (std::size_t c = 0; c < keys.size(); ++c) {
        if (c)
            out += ',';
        const QString header =
            column_map.contains(keys[c]) ? column_map.header(keys[c]) : key_name(keys[c]);
        append_field(out, header.toStdString());
        text_column.push_back(table.column_kind(keys[c]) == NumberKind::text);
    }
    out += LINE_END;
    const std::size_t rows = table.row_count();
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < keys.size(); ++c) {
            if (c)
                out += ',';
            if (text_column[c])
                append_field(out, table.text_view(keys[c], r));
            else
                table.append_text_form(out, keys[c], r);   // numbers never need quoting
        }
        out += LINE_END;
        // Tested after a whole row, so a piece ends at a line end and may exceed the block: a row
        // that takes out from 1,048,500 to 1,048,620 bytes sends all 1,048,620.
        if (out.size() >= block) {
            if (!sink(std::string_view(out)))
                return false;
            out.clear();
        }
    }
    return true;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view text)
{
    append_field(out, text);
}

std::string_view csv_line_end()
{
    return LINE_END;
}

void write_table_csv(const DeviceTable& table, const ColumnMap& column_map, std::string& out)
{
    // The largest size_t is a limit out never reaches, so the sink is not called and the whole
    // text stays in out, after anything it already held.
    write_csv(table, column_map, out, std::size_t(-1), [](std::string_view) { return true; });
}

static QString system_description(const QString& qt_text, int err)
{
    if (err != 0 && (qt_text.isEmpty() || qt_text == QLatin1String("Unknown error")))
        return QString::fromLocal8Bit(std::strerror(err));
    return qt_text;
}

bool export_table_csv(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                      QString* error)
{
    auto fail = [&](const QString& message) {
        if (error)
            *error = message;
        return false;
    };
    QSaveFile file(path);
    if (!open_save_file(file))
        return fail(file.errorString());
    constexpr std::size_t BLOCK = 1 << 20;
    const bool gzip = path.endsWith(QLatin1String(".gz"), Qt::CaseInsensitive);
    bool written = false;
    std::string text;
    text.reserve(BLOCK + 4096);
    if (!gzip) {
        auto put = [&](std::string_view piece) {
            // A short write counts as a failure, not only an error return.
            return file.write(piece.data(), qint64(piece.size())) == qint64(piece.size());
        };
        written = write_csv(table, column_map, text, BLOCK, put) && put(text);
    } else {
        z_stream z;
        // Null allocator fields make zlib use its own allocation functions.
        std::memset(&z, 0, sizeof z);
        // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer.
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return fail(QStringLiteral("Cannot start gzip compression."));
        std::string packed(BLOCK, '\0');
        bool z_failed = false;
        auto pump = [&](std::string_view text, int flush) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
            z.avail_in = uInt(text.size());
            // A full output buffer means deflate may hold more. With 300,000 bytes produced,
            // avail_out is 748,576 and the loop ends; at 0 it runs again.
            do {
                z.next_out = reinterpret_cast<Bytef*>(packed.data());
                z.avail_out = uInt(packed.size());
                const int r = deflate(&z, flush);
                if (r == Z_STREAM_ERROR) {
                    z_failed = true;
                    return false;
                }
                const auto n = qint64(packed.size() - z.avail_out);
                if (n && file.write(packed.data(), n) != n)
                    return false;
            } while (z.avail_out == 0);
            return true;
        };
        // Z_FINISH must follow even when no text is left, since it writes out what deflate still
        // holds and the gzip trailer.
        written = write_csv(table, column_map, text, BLOCK,
                            [&](std::string_view piece) { return pump(piece, Z_NO_FLUSH); })
                  && pump(text, Z_FINISH);
        deflateEnd(&z);
        if (z_failed) {
            file.cancelWriting();
            return fail(QStringLiteral("gzip compression failed."));
        }
    }
    // QSaveFile buffers: a full disk may only show at the flush, and Qt then sometimes has no
    // better text than "Unknown error" while errno still names the cause.
    if (!written || !file.flush()) {
        // errno is read before any other call can overwrite it.
        const int err = errno;
        const QString message = system_description(file.errorString(), err);
        // The message is built first because cancelWriting() sets an error text of its own.
        file.cancelWriting();
        return fail(message);
    }
    if (!file.commit()) {
        const int err = errno;
        return fail(system_description(file.errorString(), err));
    }
    return true;
}

}  // namespace skevlin
