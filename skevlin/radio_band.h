// The radio band of a Wi-Fi network, from its frequency or its channel.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace skevlin {

// One byte per row; `none` where the band is not known or the row is not Wi-Fi.
enum class RadioBand : std::uint8_t { none, ghz_2_4, ghz_5, ghz_6 };
inline constexpr int RADIO_BAND_COUNT = 4;

inline constexpr std::array<RadioBand, 3> FILTER_BANDS{RadioBand::ghz_2_4, RadioBand::ghz_5,
                                                       RadioBand::ghz_6};

// A set of bands, one bit per RadioBand.
using RadioBandSet = std::uint8_t;
inline constexpr RadioBandSet band_bit(RadioBand b)
{
    return RadioBandSet(1u << unsigned(b));
}
inline constexpr RadioBandSet ALL_FILTER_BANDS =
    band_bit(RadioBand::ghz_2_4) | band_bit(RadioBand::ghz_5) | band_bit(RadioBand::ghz_6);

// 2400-2500 MHz, 5150-5924 MHz and 5925-7125 MHz; none otherwise.
RadioBand band_of_frequency(double mhz);

// A Wi-Fi channel number: 1-14 is 2.4 GHz, 32-177 is 5 GHz. The 6 GHz band numbers its channels
// 1-233 again, over both ranges, so a 6 GHz network can only be told by its frequency: by the
// channel alone it reads as 2.4 or 5 GHz. Some loggers write the frequency in MHz where the
// channel goes; a value of 2400 or more is read as such.
RadioBand band_of_channel(double channel);

// "2.4", "5", "6"; empty for none.
QLatin1StringView band_key(RadioBand b);
// The band whose key is `name` ("2.4", "5", "6", with or without "GHz", any letter case).
std::optional<RadioBand> band_named(QStringView name);
// For people: "2.4 GHz", "5 GHz", "6 GHz".
QString band_label(RadioBand b);

}  // namespace skevlin
