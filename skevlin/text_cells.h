// A column's cells as text, read in place: the table's own accessors look the column up on
// every call, which shows in passes over millions of rows.
#pragma once

#include "skevlin/device_table.h"

#include <string>
#include <string_view>

namespace skevlin {

class TextCells {
public:
    TextCells(const DeviceTable& table, Key key) : _table(table), _key(key)
    {
        for (const DeviceTable::Column& c : table.columns()) {
            if (c.key != key || c.all_missing)
                continue;
            _present = true;
            if (c.kind != NumberKind::text)
                continue;
            _bytes = c.own_text ? c.text.data() : table.arena().data();
            _offsets = c.offsets.data();
            _missing = c.missing.data();
        }
    }

    // As DeviceTable::text_view: empty for missing cells and columns that are not text.
    std::string_view view(std::size_t row) const
    {
        if (!_offsets || _missing[row])
            return {};
        return {_bytes + _offsets[row], _offsets[row + 1] - _offsets[row]};
    }

    // Hints that a cell will be read soon: first its place, then (once that is near) its bytes.
    void prefetch_place(std::size_t row) const
    {
        if (_offsets)
            __builtin_prefetch(_offsets + row);
    }
    void prefetch_text(std::size_t row) const
    {
        if (_offsets)
            __builtin_prefetch(_bytes + _offsets[row]);
    }

    // Any column's cell in its text form; numbers are written into `buffer`.
    std::string_view text(std::size_t row, std::string& buffer) const
    {
        if (_offsets || !_present)
            return view(row);
        buffer.clear();
        _table.append_text_form(buffer, _key, row);
        return buffer;
    }

private:
    const DeviceTable& _table;
    Key _key;
    bool _present = false;
    const char* _bytes = nullptr;
    const std::uint32_t* _offsets = nullptr;
    const std::uint8_t* _missing = nullptr;
};

}  // namespace skevlin
