// The MapPoint list handed to the map page in one statement.
//
// Format shared by every payload: members in record order, ", " between members and elements,
// ": " between key and value, no line breaks; strings as json_text.h writes them. A payload is
// therefore pure ASCII and always a valid JavaScript expression, so it converts to a QString
// with QString::fromLatin1 (no UTF-8 decode).
#pragma once

#include <QByteArray>

#include <cstddef>
#include <vector>

namespace skevlin {

class DeviceTable;

// The MapPoint array for the rows at `active_positions` (nullptr: every row, in table order);
// element k stands for the k-th active position. Each element holds "lat" and "lon" (floating
// text form), then "ssid", "bssid", "encryption", "signal", "channel" and "type" as the cell's
// text form (untrimmed), each only when the table has the column and the cell is not missing.
// Written straight into one buffer; an empty selection gives "[]".
QByteArray points_payload(const DeviceTable& table,
                          const std::vector<std::size_t>* active_positions);

// The same list when it takes at most `at_most` bytes, else an empty array: the writing stops
// soon after the list passes that size.
QByteArray points_payload_within(const DeviceTable& table,
                                 const std::vector<std::size_t>* active_positions, qsizetype at_most);

// Element `k` of that list alone, the record of one point: a row lookup, cheap enough to answer
// the page on the GUI thread. Empty when the list has no element `k`.
QByteArray point_record(const DeviceTable& table, const std::vector<std::size_t>* active_positions,
                        std::size_t k);

}  // namespace skevlin
