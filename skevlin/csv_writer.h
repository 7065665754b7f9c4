// Writing a DeviceTable as CSV with the imported file's own header names.
#pragma once

#include "skevlin/device_table.h"

#include <QString>

#include <string>
#include <string_view>

namespace skevlin {

// One field as the writer writes it: quoted when it holds a comma, a double quote, CR or LF.
void append_csv_field(std::string& out, std::string_view text);
// The writer's line separator: the platform's.
std::string_view csv_line_end();

// Appends the header row and every row of the table: columns in table order, each headed by
// its ColumnMap text (else its canonical key), cells in their text form, a missing cell as an
// empty field; fields holding a comma, a double quote, CR or LF are quoted. UTF-8, no BOM,
// the platform's line separator after every line.
void write_table_csv(const DeviceTable& table, const ColumnMap& column_map, std::string& out);

// Writes the same text to a file, atomically: on failure an existing file is left as it was,
// no partial file remains, false is returned and *error (when given) describes the failure.
// Only an existing, writable file in a read-only folder is written in place (open_save_file);
// a failure there leaves what was written.
// A name ending in ".gz" is written gzip-compressed.
bool export_table_csv(const DeviceTable& table, const ColumnMap& column_map, const QString& path,
                      QString* error);

}  // namespace skevlin
