#include "skevlin/world_place.h"

#include "skevlin/point_pyramid.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace skevlin {

namespace {

constexpr double TWO_32 = 4294967296.0;

// Sines and cosines at every 1/128 radian up to 85.06 degrees, and logarithms at 128 points of
// [1, 2): the estimate only adds short series around the nearest of them, whose first left-out
// terms are below 1e-17. (The C library's sine and logarithm are as fast, but only while no
// other code has left the processor's wide registers in use: on the program's threads they
// took ten times as long.)
struct Tables {
    static constexpr int SINE_STEPS = 128;   // per radian
    static constexpr int SINE_MID = 192;     // index of 0 radians
    static constexpr int LOG_BITS = 7;
    double sine[2 * SINE_MID + 1];
    double cosine[2 * SINE_MID + 1];
    double inverse[1 << LOG_BITS];   // about 1 / c for c in the middle of each 1/128 of [1, 2)
    double log_of[1 << LOG_BITS];    // -log(inverse): exact partner of whatever `inverse` holds

    Tables()
    {
        for (int j = 0; j <= 2 * SINE_MID; ++j) {
            const double a = double(j - SINE_MID) / SINE_STEPS;   // exact
            sine[j] = std::sin(a);
            cosine[j] = std::cos(a);
        }
        for (int i = 0; i < (1 << LOG_BITS); ++i) {
            inverse[i] = 1 / (1 + (i + 0.5) / (1 << LOG_BITS));
            log_of[i] = -std::log(inverse[i]);
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// sin(a) for |a| below 1.49: a = j/128 + d with |d| <= 1/256.
double near_sine(const Tables& t, double a)
{
    const int j = int(a * Tables::SINE_STEPS + (a >= 0 ? 0.5 : -0.5));
    const double d = a - double(j) / Tables::SINE_STEPS;   // exact
    const double d2 = d * d;
    const double sin_d = d - d * d2 * (1.0 / 6 - d2 * (1.0 / 120));
    const double cos_d_less_1 = -d2 * (0.5 - d2 * (1.0 / 24));
    const int at = j + Tables::SINE_MID;
    return t.sine[at] + (t.sine[at] * cos_d_less_1 + t.cosine[at] * sin_d);
}

// log(q) for positive normal q = m 2^e, m in [1, 2): log(m) = log(m w) - log(w) with w from the
// table, m w within 1/256 of 1.
double near_log(const Tables& t, double q)
{
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(q);
    const int e = int((bits >> 52) & 0x7ff) - 1023;
    const double m = std::bit_cast<double>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
    const auto i = std::size_t((bits >> (52 - Tables::LOG_BITS)) & ((1u << Tables::LOG_BITS) - 1));
    const double r = m * t.inverse[i] - 1;
    const double r2 = r * r;
    const double log_1r = r - r2 * (0.5 - r * (1.0 / 3)) - r2 * r2 * (0.25 - r * 0.2 + r2 * (1.0 / 6));
    return double(e) * M_LN2 + (t.log_of[i] + log_1r);
}

}  // namespace

double world_x(double lon)
{
    return std::clamp(0.5 + lon / 360, 0.0, 1.0);
}

double world_y(double lat)
{
    const double s = std::sin(std::clamp(lat, -MAX_MERCATOR_LAT, MAX_MERCATOR_LAT) * (M_PI / 180));
    return std::clamp(0.5 - std::log((1 + s) / (1 - s)) / (4 * M_PI), 0.0, 1.0);
}

std::uint32_t place_x(double lon)
{
    return fixed_place(world_x(lon));
}

double place_y_estimate(double lat)
{
    const Tables& t = tables();
    const double s = near_sine(t, std::clamp(lat, -MAX_MERCATOR_LAT, MAX_MERCATOR_LAT) * (M_PI / 180));
    return TWO_32 / 2 - near_log(t, (1 + s) / (1 - s)) * (TWO_32 / (4 * M_PI));
}

std::uint32_t place_y(double lat)
{
    const double y = place_y_estimate(lat);
    // Near the square's edges the reference clamps; near half a unit the estimate cannot tell
    // which way the reference rounds.
    if (!(y >= 1 && y <= TWO_32 - 2))
        return fixed_place(world_y(lat));
    const auto whole = std::uint32_t(y);
    const double fraction = y - double(whole);
    if (std::abs(fraction - 0.5) < PLACE_Y_ERROR)
        return fixed_place(world_y(lat));
    return whole + (fraction > 0.5 ? 1 : 0);
}

}  // namespace skevlin
