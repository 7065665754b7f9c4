// Sightings over time for the time filter's strip: how many readable FirstSeen values fall in
// each of a number of equal spans between the earliest and the latest.
#pragma once

#include "skevlin/device_table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skevlin {

struct SightingHistogram {
    std::int64_t start = 0;   // earliest readable time, seconds
    std::int64_t end = 0;     // latest readable time; equal to start for a single moment
    std::vector<std::size_t> counts;   // empty when no time is readable

    bool empty() const { return counts.empty(); }
};

// Unreadable times (UNKNOWN_TIME) are left out; the latest time falls in the last bin.
SightingHistogram sighting_histogram(const ColumnVector<std::int64_t>& times, std::size_t bins);

}  // namespace skevlin
