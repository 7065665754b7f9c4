// Any bytes must give a table or one message, the same whatever the size of the pieces the
// input arrives in and when read in place; a table must hold only valid coordinates and survive
// a write and re-read.
#include "fuzz_check.h"
#include "skevlin/csv_loader.h"
#include "skevlin/csv_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace skevlin;

namespace {

std::string written(const LoadResult& r)
{
    std::string out;
    write_table_csv(*r.table, r.column_map, out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte picks the piece size and the size of the stretches that readers side by
    // side take, so that piece boundaries and the cuts between readers fall everywhere.
    std::size_t block = 0;
    std::size_t part_bytes = 1;
    if (size > 0) {
        block = data[0] % 16;
        part_bytes += data[0] / 16;
        ++data;
        --size;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const LoadResult whole = load_csv_bytes(bytes);
    const LoadResult pieces = load_csv_bytes(bytes, block);
    const LoadResult split = load_csv_bytes(bytes, block % 4, ParallelParse {3, part_bytes});
    const LoadResult in_place = load_csv_in_place(bytes, ParallelParse {block % 3 + 1, part_bytes});
    check(whole.ok() == in_place.ok() && whole.error == in_place.error, "same outcome read in place");
    check(whole.windows1252.count == in_place.windows1252.count
              && whole.windows1252.first_line == in_place.windows1252.first_line,
          "same cells read as Windows-1252 in place");
    check(whole.ok() == split.ok() && whole.error == split.error, "same outcome over several readers");
    check(whole.windows1252.count == split.windows1252.count
              && whole.windows1252.first_line == split.windows1252.first_line,
          "same cells read as Windows-1252 over several readers");
    check(whole.ok() == whole.error.isEmpty(), "either a table or a message");
    check(whole.ok() == pieces.ok() && whole.error == pieces.error, "same outcome in pieces");
    check(whole.windows1252.count == pieces.windows1252.count
              && whole.windows1252.first_line == pieces.windows1252.first_line,
          "same cells read as Windows-1252 in pieces");
    if (!whole.ok())
        return 0;
    const DeviceTable& t = *whole.table;
    check(t.row_count() > 0, "a loaded table has rows");
    check(whole.column_map.keys() == t.column_keys(), "map keys are the table's columns");
    for (std::size_t i = 0; i < t.row_count(); ++i) {
        const double lat = t.lat(i);
        const double lon = t.lon(i);
        check(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180, "coordinates in range");
    }
    const std::string text = written(whole);
    check(text == written(pieces), "same table in pieces");
    check(text == written(split), "same table over several readers");
    check(text == written(in_place), "same table read in place");
    const LoadResult again = load_csv_bytes(text);
    check(again.ok(), "written table reads back");
    check(again.windows1252.count == 0, "written text is UTF-8");
    check(again.column_map == whole.column_map, "same columns after a round trip");
    check(again.table->row_count() == t.row_count(), "same rows after a round trip");
    for (Key k : t.column_keys())
        check(again.table->column_kind(k) == t.column_kind(k), "same kinds after a round trip");
    check(written(again) == text, "same text after a round trip");
    return 0;
}
