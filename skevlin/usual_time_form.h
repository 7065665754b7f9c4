// FirstSeen times in the form nearly every logger writes, "yyyy-MM-dd HH:mm:ss", read without a
// branch a character; every other text goes through parse_sighting_time (sighting_time.h).
#pragma once

#include "skevlin/device_table.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace skevlin {

// The time of exactly 19 bytes of that form ('T' allowed for the blank) with a possible date and
// time; nullopt for any other text, which parse_sighting_time may still read.
std::optional<std::int64_t> usual_form_time(std::string_view text);

// What parse_sighting_time gives, UNKNOWN_TIME where it gives nothing; the usual form read
// first.
std::int64_t sighting_time_or_unknown(std::string_view text);

// first_seen_times() (sighting_time.h), the same result, with the usual form read first, into
// `times` (one per row, every one written): the parts that write its pages first touch them.
void first_seen_times_into(const DeviceTable& table, std::int64_t* times);

}  // namespace skevlin
