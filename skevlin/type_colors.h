// Colour of each device type: shared by the map, the colour key and the files written for
// mapping programs, so they all show a type alike.
#pragma once

#include <QLatin1StringView>

#include <array>

namespace skevlin {

struct TypeColor {
    QLatin1StringView type;
    QLatin1StringView color;
};

// In key order; the last entry, "OTHER", stands for every type not listed.
inline constexpr std::array<TypeColor, 5> TYPE_COLORS{{
    {QLatin1StringView("WIFI"), QLatin1StringView("#00d4ff")},
    {QLatin1StringView("LTE"), QLatin1StringView("#22c55e")},
    {QLatin1StringView("BLE"), QLatin1StringView("#a855f7")},
    {QLatin1StringView("BT"), QLatin1StringView("#f59e0b")},
    {QLatin1StringView("OTHER"), QLatin1StringView("#94a3b8")},
}};

}  // namespace skevlin
