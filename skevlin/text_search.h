// The filter's search: a text contained in a cell in any letter case, looked for either in one
// cell or through a whole stretch of a text column's bytes at once.
#pragma once

#include "skevlin/device_table.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skevlin {

// The needle is trimmed and lower-cased; a cell holds it when its lower-cased text (Unicode
// rules) contains it. An ASCII needle over ASCII text compares bytes; only cells with other
// bytes go through QString.
class TextSearch {
public:
    explicit TextSearch(const QString& text);

    bool empty() const { return _needle.isEmpty(); }
    bool found_in(std::string_view cell) const;

    // Sets hits[row - from] to 1 for each row in [from, to) whose cell of `key` holds the
    // needle; other entries stay as they are. Nothing for a column absent or not of text.
    void mark_rows(const DeviceTable& table, Key key, std::size_t from, std::size_t to,
                   std::uint8_t* hits) const;

private:
    struct Cells;
    void mark_ascii(const Cells& cells, std::size_t from, std::size_t to, std::uint8_t* hits) const;
    void mark_other(const Cells& cells, std::size_t from, std::size_t to, std::uint8_t* hits) const;
    bool matches_at(const char* at) const;
    bool found_through_unicode(std::string_view cell) const;

    QString _needle;       // lower-cased
    std::string _utf8;     // the same as UTF-8
    bool _ascii = true;
};

}  // namespace skevlin
