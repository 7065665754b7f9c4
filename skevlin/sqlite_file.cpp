/*
 * Recognises SQLite files, opens them read-only and gives small helpers for reading their schema
 * and cells. open_immutable_db hands back a connection only after a query on the schema has
 * worked, so callers need test only for null. Statements and connections are owned by smart
 * pointers; a statement must be released before the connection it was prepared on.
 */
#include "skevlin/sqlite_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>

#include <sys/stat.h>

#include <cstring>

namespace skevlin {

bool is_sqlite_file(const QString& path)
{
    // Only a regular file is looked into: a pipe's first bytes would be gone for the reader.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The length is given because the header's sixteenth byte is a zero, which a plain C string
    // would drop. A shorter file yields fewer bytes and so does not match.
    static const QByteArray MAGIC("SQLite format 3\0", 16);
    return file.read(16) == MAGIC;
}

SqliteDb open_immutable_db(const QString& path, QString* error)
{
    // Encoding keeps a '?', '#' or '%' in a file name from being read as part of the URI's syntax;
    // slashes stay as they are.
    const QByteArray uri = "file:" + QUrl::toPercentEncoding(path, "/") + "?mode=ro&immutable=1";
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(uri.constData(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Taken over before the result is checked, since SQLite usually gives a handle even when
    // opening fails, and that one must be closed too.
    SqliteDb db(raw);
    if (opened != SQLITE_OK) {
        if (error)
            *error = QCoreApplication::translate("SqliteFile", "Cannot open the database: %1")
                         .arg(raw ? QString::fromUtf8(sqlite3_errmsg(raw))
                                  : QCoreApplication::translate("SqliteFile", "out of memory"));
        return nullptr;
    }
    // Opening reads nothing yet: a damaged file shows only here, and would otherwise pass for
    // a database without the tables looked for.
    sqlite3_stmt* probe = nullptr;
    int checked = sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
    if (checked == SQLITE_OK)
        checked = sqlite3_step(probe) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(raw);
    // Finalised on both outcomes and before `db` can close the connection, which would refuse to
    // close with a statement still open.
    sqlite3_finalize(probe);
    if (checked != SQLITE_OK) {
        if (error)
            *error = QCoreApplication::translate("SqliteFile", "The database is damaged: %1")
                         .arg(QString::fromUtf8(sqlite3_errmsg(raw)));
        return nullptr;
    }
    return db;
}

SqliteStatement prepare_statement(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return SqliteStatement(raw);
}

std::set<std::string> table_columns(sqlite3* db, const char* table)
{
    std::set<std::string> names;
    const SqliteStatement st = prepare_statement(db, std::string("PRAGMA table_info(") + table + ")");
    if (!st)
        return names;
    while (sqlite3_step(st.get()) == SQLITE_ROW)
        if (const unsigned char* name = sqlite3_column_text(st.get(), 1))
            names.insert(reinterpret_cast<const char*>(name));
    return names;
}

bool column_is_integer(sqlite3* db, const char* table, const char* column)
{
    const SqliteStatement st = prepare_statement(db, std::string("PRAGMA table_info(") + table + ")");
    if (!st)
        return false;
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(st.get(), 1);
        if (name && std::strcmp(reinterpret_cast<const char*>(name), column) == 0) {
            // Column 2 of table_info is the declared type; in upper case, "bigint" and "Integer"
            // both contain "INT".
            const QByteArray type(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2)));
            return type.toUpper().contains("INT");
        }
    }
    return false;
}

std::string_view column_text(sqlite3_stmt* st, int col)
{
    // The text is asked for before its length, because the first call may convert the value. The
    // view points into SQLite's own memory and lasts only until the statement is stepped, reset or
    // finalised.
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? std::string_view(reinterpret_cast<const char*>(t), std::size_t(sqlite3_column_bytes(st, col)))
             : std::string_view();
}

void append_csv_quoted(std::string& out, std::string_view text)
{
    // Quotes are always written, even for empty text; a"b becomes "a""b".
    out += '"';
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace skevlin
