/*
 * Places frequencies and channel numbers in bands by fixed ranges, and turns bands into keys and
 * labels and typed names back into bands. A number outside the ranges becomes none.
 */
#include "skevlin/radio_band.h"

#include <QCoreApplication>

#include <cmath>

namespace skevlin {

RadioBand band_of_frequency(double mhz)
{
    if (mhz >= 2400 && mhz <= 2500)
        return RadioBand::ghz_2_4;
    // The upper end is open and meets the next range, so 5924.5 is still 5 GHz.
    if (mhz >= 5150 && mhz < 5925)
        return RadioBand::ghz_5;
    if (mhz >= 5925 && mhz <= 7125)
        return RadioBand::ghz_6;
    return RadioBand::none;
}

RadioBand band_of_channel(double channel)
{
    if (channel >= 2400)
        return band_of_frequency(channel);
    // Comes after the frequency test, so 2412.5 counts as MHz while 6.5 is no channel; NaN ends
    // here too.
    if (channel != std::floor(channel))
        return RadioBand::none;
    if (channel >= 1 && channel <= 14)
        return RadioBand::ghz_2_4;
    if (channel >= 32 && channel <= 177)
        return RadioBand::ghz_5;
    return RadioBand::none;
}

QLatin1StringView band_key(RadioBand b)
{
    switch (b) {
    case RadioBand::ghz_2_4: return QLatin1StringView("2.4");
    case RadioBand::ghz_5: return QLatin1StringView("5");
    case RadioBand::ghz_6: return QLatin1StringView("6");
    case RadioBand::none: break;
    }
    return {};
}

std::optional<RadioBand> band_named(QStringView name)
{
    QString key = name.trimmed().toString().toLower();
    if (key.endsWith(QLatin1String("ghz")))
        key = key.chopped(3).trimmed();
    // The none band is not tried, so an empty name gives nullopt instead of matching its empty
    // key.
    for (RadioBand b : FILTER_BANDS) {
        if (key == band_key(b))
            return b;
    }
    return std::nullopt;
}

QString band_label(RadioBand b)
{
    switch (b) {
    case RadioBand::ghz_2_4: return QCoreApplication::translate("RadioBand", "2.4 GHz");
    case RadioBand::ghz_5: return QCoreApplication::translate("RadioBand", "5 GHz");
    case RadioBand::ghz_6: return QCoreApplication::translate("RadioBand", "6 GHz");
    case RadioBand::none: break;
    }
    return {};
}

}  // namespace skevlin
