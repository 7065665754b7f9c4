// What a set of rows holds, for the statistics view and its "Copy as CSV": counts by type,
// security class, band and channel, the most frequent vendors and SSIDs, and the time span.
#pragma once

#include "skevlin/derived_columns.h"
#include "skevlin/sighting_time.h"
#include "skevlin/top_names.h"
#include "skevlin/type_colors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skevlin {

struct ChannelCount {
    std::int64_t channel = 0;
    std::size_t count = 0;
    bool operator==(const ChannelCount& other) const = default;
};

inline constexpr std::size_t TOP_NAMES = 10;

struct SurveyStatistics {
    std::size_t rows = 0;
    // In TYPE_COLORS order; "OTHER" counts every other type and rows without one.
    std::array<std::size_t, TYPE_COLORS.size()> by_type{};
    // Wi-Fi rows by SecurityClass (the `none` place stays 0), and how many they are together.
    std::array<std::size_t, SECURITY_CLASS_COUNT> by_security{};
    std::size_t wifi_rows = 0;
    // Wi-Fi rows by RadioBand; the `none` place counts those whose band is not known.
    std::array<std::size_t, RADIO_BAND_COUNT> by_band{};
    // Wi-Fi rows by whole channel number, ascending; rows without one are left out.
    std::vector<ChannelCount> by_channel;
    // Up to TOP_NAMES, most rows first, equal counts by name (byte order); blank names are
    // left out (hidden networks, unknown vendors).
    std::vector<NamedCount> top_vendors;
    std::vector<NamedCount> top_ssids;
    // Earliest and latest readable FirstSeen; UNKNOWN_TIME when none is readable.
    std::int64_t first_seen = UNKNOWN_TIME;
    std::int64_t last_seen = UNKNOWN_TIME;

    // Open and WEP rows over all Wi-Fi rows, 0 to 1; NaN without Wi-Fi rows.
    double open_wep_share() const;
};

// Over the rows at the active positions (every row when `active` is null). Large sets are
// counted on two threads.
SurveyStatistics survey_statistics(const DeviceTable& table, const DerivedColumns& derived,
                                   const std::vector<std::size_t>* active);

// Three columns, "Group,Name,Value", one line per figure, written by the CSV writer's rules:
// rows; each type; each security class, then the Open + WEP share; each band; each channel;
// the top vendors and SSIDs; first and last seen. Group and figure names are translated.
std::string statistics_csv(const SurveyStatistics& statistics);

}  // namespace skevlin
