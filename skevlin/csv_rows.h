// Turning CSV records into table columns: one sink per stretch of input, sinks joined in order.
#pragma once

#include "skevlin/csv_scanner.h"
#include "skevlin/device_table.h"
#include "skevlin/table_loader.h"
#include "skevlin/text_decoding.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Internal to the CSV loader.
namespace skevlin::csv {

struct Number;

struct ColumnBuilder {
    DeviceTable::Column column;
    bool numeric = false;
    bool all_integer = true;   // every field read so far was present and an integer numeral
    std::size_t field = 0;     // index of the file field that supplies it
    Span span;
    // Cells get storage from the first value on; leading missing cells are only counted, so
    // that a column the file leaves empty costs nothing per row.
    bool stored = false;
    std::size_t pending = 0;

    void materialize();
    void note_kind(const Number& n);
    void store_number(const Number& n);
    void reserve(std::size_t rows, std::size_t text_bytes);
    // Makes the room for the next `rows` cells (and `text_bytes` of text) resident in one call
    // per array, within the capacity already reserved: a page fault per page costs more.
    void populate_ahead(std::size_t rows, std::size_t text_bytes);
    // The same column, empty, keeping the storage it has.
    void restart();
    // An empty column set up like this one.
    ColumnBuilder set_up_alike() const;
    // Appends the cells of `later`, read from the input that follows; false when the text
    // grows past what the offsets can hold.
    bool append(const ColumnBuilder& later);

private:
    void to_doubles();

    // How far each array has been made resident: missing flags, numbers or offsets, text.
    const char* _resident[3] = {};
};

// What every sink of one load shares, fixed once the header line is known.
struct RowLayout {
    char sep = ',';
    std::vector<std::string> header_fields;   // unquoted, as in the file
    std::size_t width = 0;                    // records wider than this are skipped
    std::vector<std::size_t> order;           // builder indices by ascending field index
    std::vector<std::size_t> order_fields;
    const TextCheck* text = nullptr;
};

// Rows read from a stretch of the input into columns of their own.
class RowSink {
public:
    // Where the bytes being read sit: `origin` is the input's byte `base`.
    void set_origin(const char* origin, std::uint64_t base)
    {
        _origin = origin;
        _base = base;
    }

    // Reads records from p while p < stop; `end` is the end of the input read so far. Returns
    // done with p at or past stop, more with p at a record that needs more input, open_quote
    // with `open` set, or done with failure() set. Blank lines are skipped.
    Scan read(const char*& p, const char* stop, const char* end, bool eof, const char*& open);

    // One record of `count` fields whose builders' spans are set.
    bool commit_row(const char* record, const char* end, std::size_t count);
    // The header line again, or a WiGLE pre-header, inside the data.
    bool is_repeated_heading(const char* record, const char* end, std::size_t count);

    // Empties the sink for another stretch, keeping its storage.
    void restart();
    // Appends the rows of `later`, sinks of the input that follows this sink's, in order.
    bool append(const std::vector<const RowSink*>& later);

    const RowLayout* layout = nullptr;
    std::vector<ColumnBuilder> builders;   // in map order: lat, lon, then optional keys
    std::size_t rows_kept = 0;
    std::size_t line = 1;   // where the next record begins (from 0 in a sink of a later stretch)
    Windows1252Fields windows1252;   // first_line as `line` counts
    const char* record = nullptr;   // the record being read
    const QString& failure() const { return _failure; }

private:
    Number number_of(const ColumnBuilder& b, std::size_t count);
    bool store_text(ColumnBuilder& b, std::size_t count);
    bool read_as_windows1252(const Span& s, const char* text, std::size_t n);

    const char* _origin = nullptr;
    std::uint64_t _base = 0;
    std::string _scratch;
    std::string _decoded;
    std::vector<Span*> _targets;
    QString _failure;
};

}  // namespace skevlin::csv
