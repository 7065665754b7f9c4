// Times as survey loggers write them: "2025-03-21 23:08:20", and the unpadded
// "2025-3-21 23:8:20" some write. No zone is written, so none is applied: a time is the
// wall-clock reading of the logger, counted in seconds from 1970-01-01 00:00:00.
#pragma once

#include "skevlin/device_table.h"

#include <QString>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace skevlin {

// A row whose time could not be read.
inline constexpr std::int64_t UNKNOWN_TIME = std::numeric_limits<std::int64_t>::min();

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; the month's days (1-12).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
int days_in_month(int y, int m);

// Date (year of four digits, month and day of one or two), then a blank or 'T', then hours and
// minutes and optional seconds of one or two digits each; a fraction of a second and a final 'Z'
// are allowed and ignored; blanks around it are allowed. A date alone reads as its midnight.
// Anything else, or an impossible date or time, is nullopt.
std::optional<std::int64_t> parse_sighting_time(std::string_view text);
std::optional<std::int64_t> parse_sighting_time(const QString& text);

// "yyyy-MM-dd HH:mm:ss".
QString sighting_time_text(std::int64_t seconds);

// The table's FirstSeen column read as times, one per row; UNKNOWN_TIME where the cell is
// missing or unreadable, and for every row when the table has no such column. A loaded
// table's FirstSeen is text, but a column of numbers is read through its text form.
ColumnVector<std::int64_t> first_seen_times(const DeviceTable& table);

}  // namespace skevlin
