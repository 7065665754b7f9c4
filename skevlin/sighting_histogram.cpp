/*
 * Counts sightings per bin in two passes over the times: the first finds the earliest and latest
 * readable one, the second sorts each into its bin.
 */
#include "skevlin/sighting_histogram.h"

#include "skevlin/sighting_time.h"

#include <algorithm>
#include <limits>

namespace skevlin {

SightingHistogram sighting_histogram(const ColumnVector<std::int64_t>& times, std::size_t bins)
{
    SightingHistogram h;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t t : times) {
        if (t == UNKNOWN_TIME)
            continue;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    // Without a readable time lo keeps its starting maximum and stays above hi.
    if (bins == 0 || lo > hi)
        return h;
    h.start = lo;
    h.end = hi;
    h.counts.assign(bins, 0);
    // Long double: a span of centuries times the bin count would overflow 64-bit products.
    const long double span = (long double)(hi - lo) + 1;
    for (std::int64_t t : times) {
        if (t == UNKNOWN_TIME)
            continue;
        // Times 100 to 109 in 5 bins have span 10: 104 gives 4 * 5 / 10 = bin 2, and 109 gives
        // 4.5, cut to bin 4.
        const auto bin = std::size_t((long double)(t - lo) * (long double)bins / span);
        ++h.counts[std::min(bin, bins - 1)];
    }
    return h;
}

}  // namespace skevlin
