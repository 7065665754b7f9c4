// The map's colouring of points by something other than their type: one class code per point
// (a byte, in the order the map numbers its points) and the palette the codes index. Sent to
// the page beside the points, so a change of colouring never resends the records.
#pragma once

#include "skevlin/derived_columns.h"
#include "skevlin/selection.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace skevlin {

enum class ColourBy : std::uint8_t { type, security, signal };

struct LegendEntry {
    QString label;
    QString color;   // #rrggbb
    bool operator==(const LegendEntry& other) const = default;
};

struct PointColours {
    QByteArray codes;                // one per place of the selection; empty for ColourBy::type
    std::vector<LegendEntry> legend; // the palette, in code order
};

// Steps of the signal gradient between the file's weakest and strongest RSSI.
inline constexpr int SIGNAL_STEPS = 8;

// The weakest and strongest RSSI in the columns; nothing when no row has one.
std::optional<std::pair<float, float>> signal_range(const DerivedColumns& derived);

// The palette of each colouring. Security: one entry per SecurityClass (Open and WEP in warning
// colours), the `none` entry for rows that are not Wi-Fi. Signal: SIGNAL_STEPS steps from weak
// to strong over `range`, then one for rows without an RSSI. Type: TYPE_COLORS.
std::vector<LegendEntry> colour_legend(ColourBy by, std::optional<std::pair<float, float>> range);

// The codes of the selection's places (empty for ColourBy::type: the page colours by type then).
PointColours point_colours(const Selection& selection, const DerivedColumns& derived, ColourBy by,
                           std::optional<std::pair<float, float>> range);

}  // namespace skevlin
