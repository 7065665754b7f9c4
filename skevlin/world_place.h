// Places on the page's world square (Web Mercator, 0 to 1, fixed-point as fixed_place() makes
// them), computed fast for whole lists and exactly as the plain formula gives them.
#pragma once

#include <cstdint>

namespace skevlin {

// The latitude beyond which Web Mercator is cut off.
inline constexpr double MAX_MERCATOR_LAT = 85.0511287798;

// The plain formulas with the C library's sine and logarithm: the reference every place is.
double world_x(double lon);
double world_y(double lat);

// The fixed-point places of finite coordinates. place_y() gives exactly
// fixed_place(world_y(lat)) at a fraction of the cost: it estimates the place with series of
// its own, and only when the estimate lies too near half a unit to round it safely does it take
// the reference.
std::uint32_t place_x(double lon);
std::uint32_t place_y(double lat);

// The estimate place_y() rounds: world_y(lat) times 2^32, within PLACE_Y_ERROR of it.
double place_y_estimate(double lat);
inline constexpr double PLACE_Y_ERROR = 1.0 / 256;

}  // namespace skevlin
