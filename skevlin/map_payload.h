// JSON texts handed to the map page: the MapPoint list and the MapInitConfig.
//
// Format shared by every payload: members in record order, ", " between members and elements,
// ": " between key and value, no line breaks; strings escape the quote, the backslash and
// control characters, and every character beyond ASCII as \uXXXX (lower-case hex, surrogate
// pairs beyond U+FFFF). A payload is therefore pure ASCII and always a valid JavaScript
// expression, so it converts to a QString with QString::fromLatin1 (no UTF-8 decode).
#pragma once

#include "skevlin/config.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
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

// Cuts a points payload into consecutive byte ranges [first, second) of about `part_size`
// bytes, each cut right after the ", " that precedes an element, so that every range is a run
// of whole elements: the first keeps the opening "[", the last the closing "]", and every range
// but the last ends with ", ". (An element's opening `{"lat": ` cannot occur inside a string,
// where every quote is escaped.) A payload no larger than `part_size` is one range.
std::vector<std::pair<qsizetype, qsizetype>> payload_parts(const QByteArray& payload,
                                                           qsizetype part_size);

// Type codes of the page: index into TYPE_NAMES ("WIFI", "LTE", "BLE", "BT", "OTHER"); a type that
// is none of them once trimmed and upper-cased, or none at all, is "OTHER".
inline constexpr int POINT_TYPE_OTHER = 4;

// The page's index of a points payload cut into `parts`, so that the page need not read the
// payload to draw it. Little-endian layout:
//   uint32 count, uint32 part count, double south, west, north, east (NaN without valid points),
//   double x[count], double y[count]   (Web Mercator in [0, 1]; NaN for invalid coordinates)
//   int32 start[count], int32 end[count]   (the element's bytes within its part)
//   uint16 part[count], uint8 type[count]
// Empty when the payload is not laid out as points_payload() writes it.
QByteArray points_index(const QByteArray& payload,
                        const std::vector<std::pair<qsizetype, qsizetype>>& parts);

// A points payload planned without writing it whole: its parts, cut where payload_parts() cuts
// the payload points_payload() writes, and their index, equal to points_index() of them.
// points_part() then writes any one part alone.
struct PointsLayout {
    QByteArray index;
    std::vector<std::size_t> part_first;   // each part's first element; the count at the end
    std::vector<qsizetype> part_bytes;     // each part's size
    qsizetype total_bytes = 0;             // the whole payload's size
    std::size_t part_count() const { return part_bytes.size(); }
};

// Reads every element once (on two threads for large lists). `cancelled` is polled now and
// then; a cancelled layout is returned empty.
PointsLayout points_layout(const DeviceTable& table,
                           const std::vector<std::size_t>* active_positions, qsizetype part_size,
                           const std::function<bool()>& cancelled = {});

// The bytes of the layout's part `part`, as points_payload() would hold them.
QByteArray points_part(const DeviceTable& table, const std::vector<std::size_t>* active_positions,
                       const PointsLayout& layout, std::size_t part);

// The MapInitConfig object built from `config` as it is now: "tileUrlTemplate" (API key put in),
// "tileAttribution" (reduced by safe_attribution_html()), "inViewCap", "theme".
QByteArray map_init_config_payload(const AppConfig& config);

// Writes the floating text form of `value` (the same text as float_text()) at `out`, which has
// room for 32 bytes; returns its length. Faster than float_text() for usual coordinates.
std::size_t write_float_text(char* out, double value);

// Appends `utf8` as a JSON string literal, quotes included. Invalid UTF-8 bytes become U+FFFD.
void append_json_string(QByteArray& out, std::string_view utf8);
void append_json_string(QByteArray& out, const QString& text);

}  // namespace skevlin
