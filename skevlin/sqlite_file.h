// What the readers of SQLite survey files share: recognising one, opening it without ever
// changing it, and reading its columns as data.
#pragma once

#include <QString>

#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace skevlin {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// Whether the file is a regular file starting with the SQLite header (the name does not matter).
bool is_sqlite_file(const QString& path);

// Read-only and immutable: no lock, no journal read or replayed, nothing written beside the
// file. Null on failure, a file whose schema cannot be read included, with the reason in
// `error` when given.
SqliteDb open_immutable_db(const QString& path, QString* error);

// Null when the statement does not compile. `sql` is this program's own text, never outside text.
SqliteStatement prepare_statement(sqlite3* db, const std::string& sql);

// The columns a table has (empty when there is no such table); `table` is one of the caller's
// own words.
std::set<std::string> table_columns(sqlite3* db, const char* table);

// Whether the table's column is declared with integer affinity (its type names "INT").
bool column_is_integer(sqlite3* db, const char* table, const char* column);

// A column's bytes as text (empty for NULL).
std::string_view column_text(sqlite3_stmt* st, int col);

// `text` as one CSV field, quoted, with '"' doubled.
void append_csv_quoted(std::string& out, std::string_view text);

}  // namespace skevlin
