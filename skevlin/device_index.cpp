#include "skevlin/device_index.h"
#include "skevlin/device_table_builder.h"

#include "skevlin/background_work.h"
#include "skevlin/device_numbering.h"
#include "skevlin/sighting_time.h"
#include "skevlin/usual_time_form.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skevlin {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double EARTH_RADIUS_M = 6371008.8;   // mean radius
constexpr double DEG = 3.14159265358979323846 / 180.0;

// Hex digits' values, -1 for every other byte.
struct HexDigits {
    signed char value[256];
    constexpr HexDigits() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9' ? char(c - '0')
                       : c >= 'a' && c <= 'f' ? char(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? char(c - 'A' + 10)
                                              : -1;
    }
};
constexpr HexDigits HEX_DIGITS;

int hex_digit(char c)
{
    return HEX_DIGITS.value[std::uint8_t(c)];
}

// "aa:bb:cc:dd:ee:ff" with ':' or '-', as text[2] has it; the caller checked the size.
std::optional<std::uint64_t> read_usual_form(std::string_view text)
{
#if defined(__SSE2__)
    // Nearly every row of a survey has this form: the first 16 bytes are checked and turned into
    // digits in one vector, without a branch a character.
    constexpr int SEPARATORS = 0x4924;   // bytes 2, 5, 8, 11 and 14
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
    const __m128i zero = _mm_setzero_si128();
    const __m128i decimal = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i is_decimal = _mm_cmpeq_epi8(_mm_subs_epu8(decimal, _mm_set1_epi8(9)), zero);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_subs_epu8(letter, _mm_set1_epi8(5)), zero);
    const int hex = _mm_movemask_epi8(_mm_or_si128(is_decimal, is_letter));
    const int separators = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(text[2])));
    const int last = hex_digit(text[16]);
    if ((hex | SEPARATORS) != 0xffff || (separators & SEPARATORS) != SEPARATORS || last < 0)
        return std::nullopt;
    const __m128i digits = _mm_or_si128(_mm_and_si128(is_decimal, decimal),
                                        _mm_andnot_si128(is_decimal, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each group's two digits as one byte, at the group's first place.
    const __m128i pairs = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(digits, 4), _mm_set1_epi8(char(0xf0))),
                                       _mm_srli_si128(digits, 1));
    alignas(16) std::uint8_t b[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), pairs);
    return std::uint64_t(b[0]) << 40 | std::uint64_t(b[3]) << 32 | std::uint64_t(b[6]) << 24 |
           std::uint64_t(b[9]) << 16 | std::uint64_t(b[12]) << 8 | std::uint64_t(b[15] | last);
#else
    std::uint64_t value = 0;
    for (std::size_t g = 0; g < 6; ++g) {
        const int hi = hex_digit(text[3 * g]), lo = hex_digit(text[3 * g + 1]);
        if (hi < 0 || lo < 0 || (g < 5 && text[3 * g + 2] != text[2]))
            return std::nullopt;
        value = (value << 8) | std::uint64_t(hi << 4 | lo);
    }
    return value;
#endif
}

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------- memory

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

// Free 2 MiB blocks of the kernel's page allocator (/proc/buddyinfo: per zone, the free blocks
// of 4 KiB pages times 2^order); 0 where that cannot be read.
std::size_t free_huge_blocks()
{
    std::FILE* const f = std::fopen("/proc/buddyinfo", "re");
    if (!f)
        return 0;
    std::size_t blocks = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        const char* p = std::strstr(line, "zone");
        if (!p)
            continue;
        p += 4;
        while (*p == ' ')
            ++p;
        while (*p && *p != ' ')   // the zone's name
            ++p;
        char* end = nullptr;
        for (int order = 0; order <= 20; ++order, p = end) {
            const unsigned long long count = std::strtoull(p, &end, 10);
            if (end == p)
                break;
            if (order >= 9)
                blocks += std::size_t(count) << (order - 9);
        }
    }
    std::fclose(f);
    return blocks;
}

// Huge pages for a block of `bytes` when the kernel has them free with room to spare: then they
// come without compaction, which on a fragmented machine cost the loader more than the faults
// it saved.
bool huge_pages_for(std::size_t bytes)
{
    static const bool small_pages = sysconf(_SC_PAGESIZE) == 4096;
    return small_pages && bytes >= 4 * HUGE_PAGE && free_huge_blocks() >= 2 * (bytes / HUGE_PAGE) + 64;
}

}  // namespace

void* allocate_resident(std::size_t bytes)
{
#if defined(MADV_POPULATE_WRITE) && defined(MADV_HUGEPAGE)
    static const std::uintptr_t PAGE = std::uintptr_t(sysconf(_SC_PAGESIZE));
    void* block = nullptr;
    if (huge_pages_for(bytes)) {
        block = std::aligned_alloc(HUGE_PAGE, (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
        if (block)
            madvise(block, bytes & ~(HUGE_PAGE - 1), MADV_HUGEPAGE);
    }
    if (!block)
        block = allocate_block(bytes);   // free_block() frees either
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(block) + PAGE - 1) & ~(PAGE - 1);
    const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(PAGE - 1);
    // Small blocks come from the heap's pages, mostly resident already. On failure the pages
    // fault in one by one.
    if (b >= a + 16 * PAGE)
        madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
    return block;
#else
    return allocate_block(bytes);
#endif
}

// ---------------------------------------------------------------- names

QString estimate_name(PositionEstimate estimate)
{
    return estimate == PositionEstimate::weighted ? QStringLiteral("weighted") : QStringLiteral("strongest");
}

std::optional<PositionEstimate> estimate_named(const QString& name)
{
    const QString n = name.trimmed().toLower();
    if (n == QLatin1String("strongest"))
        return PositionEstimate::strongest;
    if (n == QLatin1String("weighted"))
        return PositionEstimate::weighted;
    return std::nullopt;
}

QString estimate_label(PositionEstimate estimate)
{
    return estimate == PositionEstimate::weighted
               ? QCoreApplication::translate("DeviceIndex", "Signal-weighted centre")
               : QCoreApplication::translate("DeviceIndex", "Strongest signal");
}

// ---------------------------------------------------------------- MAC

std::optional<std::uint64_t> parse_mac(std::string_view text)
{
    text = trim_blanks(text);
    if (text.size() == 17 && (text[2] == ':' || text[2] == '-'))   // the usual form, read straight
        return read_usual_form(text);
    // 12 digits bare, or in 6 groups of 2, 3 of 4 or 2 of 6 between one kind of separator.
    int group = 0;
    if (text.size() == 12)
        group = 12;
    else if (text.size() == 17)
        group = 2;
    else if (text.size() == 14)
        group = 4;
    else if (text.size() == 13)
        group = 6;
    else
        return std::nullopt;
    const char separator = group == 12 ? '\0' : text[std::size_t(group)];
    if (group != 12 && separator != ':' && separator != '-' && separator != '.')
        return std::nullopt;
    std::uint64_t value = 0;
    int in_group = 0;
    for (char c : text) {
        if (in_group == group) {
            if (c != separator)
                return std::nullopt;
            in_group = 0;
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | std::uint64_t(digit);
        ++in_group;
    }
    return value;
}

// ---------------------------------------------------------------- geometry

double great_circle_metres(double lat1, double lon1, double lat2, double lon2)
{
    const double s_lat = std::sin((lat2 - lat1) * DEG / 2);
    const double s_lon = std::sin((lon2 - lon1) * DEG / 2);
    const double a = s_lat * s_lat + std::cos(lat1 * DEG) * std::cos(lat2 * DEG) * s_lon * s_lon;
    return 2 * EARTH_RADIUS_M * std::asin(std::sqrt(std::min(1.0, a)));
}


// ---------------------------------------------------------------- the index

namespace {

// A number column read in place; NaN where missing or absent.
struct NumberView {
    const double* doubles = nullptr;
    const std::int64_t* ints = nullptr;
    const std::uint8_t* missing = nullptr;   // null: no such column

    double at(std::size_t r) const
    {
        if (!missing || missing[r])
            return NaN;
        return doubles ? doubles[r] : double(ints[r]);
    }
};

NumberView number_view(const DeviceTable& table, Key key)
{
    for (const DeviceTable::Column& c : table.columns()) {
        if (c.key != key || c.all_missing || c.kind == NumberKind::text)
            continue;
        NumberView v;
        v.missing = c.missing.data();
        if (c.kind == NumberKind::integer)
            v.ints = c.ints.data();
        else
            v.doubles = c.doubles.data();
        return v;
    }
    return {};
}

struct Columns {
    const std::int64_t* time;
    NumberView signal, lat, lon;
};

// Sine and cosine of x radians: reduced to within an eighth of a turn of a quarter-turn
// multiple, then their Taylor series (last terms below 1e-16 there). About five times faster
// than the library's, and a device's figures need them for every sighting.
struct SinCos {
    double sin, cos;
};

SinCos sin_cos(double x)
{
    if (!(std::fabs(x) <= 64))
        return {std::sin(x), std::cos(x)};
    constexpr double TWO_OVER_PI = 0.63661977236758134308;
    constexpr double HALF_PI_HI = 1.57079632673412561417;   // pi/2 in two parts, so that
    constexpr double HALF_PI_LO = 6.07710050650619224932e-11;   // q * HI is exact
    const double q = std::floor(x * TWO_OVER_PI + 0.5);
    const double r = (x - q * HALF_PI_HI) - q * HALF_PI_LO;
    const double r2 = r * r;
    const double s =
        r * (1 + r2 * (-1 / 6.0 + r2 * (1 / 120.0 + r2 * (-1 / 5040.0 + r2 * (1 / 362880.0 + r2 * (-1 / 39916800.0 +
            r2 * (1 / 6227020800.0 + r2 * (-1 / 1307674368000.0))))))));
    const double c =
        1 + r2 * (-1 / 2.0 + r2 * (1 / 24.0 + r2 * (-1 / 720.0 + r2 * (1 / 40320.0 + r2 * (-1 / 3628800.0 +
            r2 * (1 / 479001600.0 + r2 * (-1 / 87178291200.0 + r2 * (1 / 20922789888000.0))))))));
    // Quadrants chosen without branches: longitudes from all over the world mispredict them.
    const int quadrant = int(static_cast<long long>(q) & 3);
    const double sin_part = quadrant & 1 ? c : s, cos_part = quadrant & 1 ? s : c;
    return {quadrant & 2 ? -sin_part : sin_part, (quadrant + 1) & 2 ? -cos_part : cos_part};
}

// A place as a point on the unit sphere. Squared chords between such points grow with the
// great-circle distance, so they rank sightings by it exactly, and a chord is read back as
// metres once per device. Only rounding separates the result from the great-circle distance:
// for points a metre apart the chord is still exact to a nanometre.
struct UnitPoint {
    double x, y, z;
};

// Two lanes of doubles: the latitude's and the longitude's sine and cosine are the same
// arithmetic, done side by side. Each lane's operations and their order are sin_cos's, so each
// result is the same to the bit.
using Pair = double __attribute__((vector_size(16)));
using Bits = long long __attribute__((vector_size(16)));

UnitPoint unit_point(double lat, double lon)
{
    const double x = lat * DEG, y = lon * DEG;
    if (!(std::fabs(x) <= 64) || !(std::fabs(y) <= 64)) {
        const SinCos a = sin_cos(x), b = sin_cos(y);
        return {a.cos * b.cos, a.cos * b.sin, a.sin};
    }
    constexpr double TWO_OVER_PI = 0.63661977236758134308;
    constexpr double HALF_PI_HI = 1.57079632673412561417;
    constexpr double HALF_PI_LO = 6.07710050650619224932e-11;
    const Pair v{x, y};
    const Pair up = v * TWO_OVER_PI + 0.5;
    // floor(): below 2^31 truncation is exact, then one down for negatives with a fraction.
    const Pair cut{double(static_cast<long long>(up[0])), double(static_cast<long long>(up[1]))};
    const Pair q = cut - Pair{up[0] < cut[0] ? 1.0 : 0.0, up[1] < cut[1] ? 1.0 : 0.0};
    const Pair r = (v - q * HALF_PI_HI) - q * HALF_PI_LO;
    const Pair r2 = r * r;
    const Pair sn =
        r * (1 + r2 * (-1 / 6.0 + r2 * (1 / 120.0 + r2 * (-1 / 5040.0 + r2 * (1 / 362880.0 + r2 * (-1 / 39916800.0 +
            r2 * (1 / 6227020800.0 + r2 * (-1 / 1307674368000.0))))))));
    const Pair cs =
        1 + r2 * (-1 / 2.0 + r2 * (1 / 24.0 + r2 * (-1 / 720.0 + r2 * (1 / 40320.0 + r2 * (-1 / 3628800.0 +
            r2 * (1 / 479001600.0 + r2 * (-1 / 87178291200.0 + r2 * (1 / 20922789888000.0))))))));
    // Quadrants by bit masks, as sin_cos() chooses them: the compiler made a branch of each
    // choice here, and longitudes from all over the world mispredicted them. Swapping and
    // flipping a sign bit give the same values as the choices did.
    const Bits quadrant = Bits{static_cast<long long>(q[0]), static_cast<long long>(q[1])} & 3;
    const Bits swap = -(quadrant & 1);
    const Bits s_bits = std::bit_cast<Bits>(sn), c_bits = std::bit_cast<Bits>(cs);
    const Bits sin_bits = ((s_bits & ~swap) | (c_bits & swap)) ^ ((quadrant & 2) << 62);
    const Bits cos_bits = ((c_bits & ~swap) | (s_bits & swap)) ^ (((quadrant + 1) & 2) << 62);
    const Pair sine = std::bit_cast<Pair>(sin_bits), cosine = std::bit_cast<Pair>(cos_bits);
    return {cosine[0] * cosine[1], cosine[0] * sine[1], sine[0]};
}

double chord_squared(const UnitPoint& a, const UnitPoint& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// One sighting, stored next to the others of its device (in table order).
struct Sight {
    double lat, lon, signal;
    std::int64_t time;
};

// What a device's figures are computed with: its sightings and room to work.
struct DeviceSights {
    const Sight* at;
    std::size_t n;
    std::vector<UnitPoint> points;   // the sightings with a place
    std::vector<double> scratch;
};

struct Figures {
    std::int64_t first = UNKNOWN_TIME;
    std::int64_t last = UNKNOWN_TIME;
    std::size_t best = 0;   // index into the sights
    double centre_lat = NaN;
    double centre_lon = NaN;
    float spread_strongest = 0;
    float spread_centre = 0;
};

// 10^(-k/10) for whole decibels k below the strongest: RSSI is nearly always whole dBm.
struct PowerTable {
    double value[1001];
    PowerTable()
    {
        for (int k = 0; k <= 1000; ++k)
            value[k] = std::pow(10.0, -k / 10.0);
    }
    // Power `below` dB under the strongest, relative to it.
    double operator()(double below) const
    {
        // Whole when it truncates to itself: the same test as against floor(), without its call.
        if (below >= 0 && below <= 1000 && double(int(below)) == below)
            return value[int(below)];
        return std::pow(10.0, -below / 10.0);
    }
};

// Whether a ranks above b (an earlier row) for the strongest: any RSSI above none, then the
// higher RSSI, then the later time, then the later row.
bool stronger(const Sight& a, const Sight& b)
{
    if (std::isnan(a.signal) != std::isnan(b.signal))
        return std::isnan(b.signal);
    if (!std::isnan(a.signal) && a.signal != b.signal)
        return a.signal > b.signal;
    return a.time >= b.time;
}

// Degrees of longitude into [-180, 180].
double wrapped(double degrees)
{
    if (degrees >= -180 && degrees <= 180)
        return degrees;   // what remainder() gives there, without its cost
    return std::remainder(degrees, 360.0);
}

// Signal-weighted centre of the sights. Weights are received power in linear units,
// 10^(dBm/10): what falls off with distance from the transmitter is power, and dBm are its
// logarithm, so averaging positions with dB as weights would treat -50 and -90 dBm as nearly
// alike where one is ten thousand times the other. Sights without an RSSI get the smallest
// weight present; with no RSSI at all every sight weighs the same. Longitudes are taken
// relative to the strongest sight's, so that a device seen on both sides of 180 degrees stays
// there.
class WeightedCentre {
public:
    // `weakest`: the lowest RSSI of the sights, NaN when none has one.
    WeightedCentre(const Sight& best, double weakest, const PowerTable& power)
        : _power(power), _best(best.signal), _reference(best.lon),
          _floor_weight(std::isnan(weakest) ? 1.0 : power(best.signal - weakest))
    {
    }

    // A sight with a place.
    void add(const Sight& s)
    {
        const double w = std::isnan(s.signal) ? _floor_weight : _power(_best - s.signal);
        _sum_w += w;
        _sum_lat += w * s.lat;
        _sum_lon += w * wrapped(s.lon - _reference);
    }

    void finish(Figures& f) const
    {
        if (_sum_w > 0) {
            f.centre_lat = _sum_lat / _sum_w;
            f.centre_lon = wrapped(_reference + _sum_lon / _sum_w);
        }
    }

private:
    const PowerTable& _power;
    double _best, _reference, _floor_weight;
    double _sum_w = 0, _sum_lat = 0, _sum_lon = 0;
};

// Arc sine of 0 <= x <= 1 by its series to the 27th power, above 1/2 through
// asin(x) = pi/2 - 2 asin(sqrt((1 - x) / 2)): within 5e-11 of it everywhere and 1e-16 below 0.1
// (chords of up to 1300 km: nearly every device), where the radius, kept as a float, needs
// far less. The terms are summed in pairs of pairs, which need not wait for each other;
// several times faster than the library's.
double arc_sine(double x)
{
    constexpr double HALF_PI = 1.57079632679489661923;
    const bool reflected = x > 0.5;
    const double y = reflected ? std::sqrt((1 - x) / 2) : x;
    constexpr double T[] = {1.0,
                            1 / 6.0,
                            3 / 40.0,
                            5 / 112.0,
                            35 / 1152.0,
                            63 / 2816.0,
                            231 / 13312.0,
                            143 / 10240.0,
                            6435 / 557056.0,
                            12155 / 1245184.0,
                            46189 / 5505024.0,
                            88179 / 12058624.0,
                            676039 / 104857600.0,
                            1300075 / 226492416.0};
    const double y2 = y * y, y4 = y2 * y2, y8 = y4 * y4;
    const double a0 = T[0] + T[1] * y2, a1 = T[2] + T[3] * y2, a2 = T[4] + T[5] * y2, a3 = T[6] + T[7] * y2;
    const double a4 = T[8] + T[9] * y2, a5 = T[10] + T[11] * y2, a6 = T[12] + T[13] * y2;
    const double b0 = a0 + a1 * y4, b1 = a2 + a3 * y4, b2 = a4 + a5 * y4;
    const double sum = (b0 + b1 * y8) + (b2 + a6 * y8) * (y8 * y8);
    const double r = y * sum;
    return reflected ? HALF_PI - 2 * r : r;
}

// A squared chord between unit points as metres along the great circle.
float chord_metres(double chord_squared)
{
    return float(2 * EARTH_RADIUS_M * arc_sine(std::min(1.0, std::sqrt(chord_squared) / 2)));
}

// The nearest-rank 90th percentile of the sights' great-circle distances from `from`: of up
// to nine sightings (most devices) the farthest.
float spread(DeviceSights& d, const UnitPoint& from)
{
    const std::size_t n = d.points.size();
    if (n == 0)
        return 0;
    double chord = 0;
    if (n <= 9) {
        for (const UnitPoint& p : d.points)
            chord = std::max(chord, chord_squared(p, from));
    } else {
        std::vector<double>& scratch = d.scratch;
        scratch.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            scratch[k] = chord_squared(d.points[k], from);
        const std::size_t rank = (9 * n + 9) / 10 - 1;
        std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(rank), scratch.end());
        chord = scratch[rank];
    }
    return chord_metres(chord);
}

bool placed(double lat, double lon)
{
    return std::isfinite(lat) && std::isfinite(lon);
}

// Both spread radii, once the centre is known; `best_point` is null where the strongest
// sighting has no place.
void spreads(DeviceSights& d, Figures& f, const UnitPoint* best_point)
{
    const bool centre_placed = placed(f.centre_lat, f.centre_lon);
    if (best_point && centre_placed && d.points.size() <= 9) {   // most devices: one pass for both
        const UnitPoint centre = unit_point(f.centre_lat, f.centre_lon);
        double to_best = 0, to_centre = 0;
        for (const UnitPoint& p : d.points) {
            to_best = std::max(to_best, chord_squared(p, *best_point));
            to_centre = std::max(to_centre, chord_squared(p, centre));
        }
        f.spread_strongest = chord_metres(to_best);
        f.spread_centre = chord_metres(to_centre);
        return;
    }
    if (best_point)
        f.spread_strongest = spread(d, *best_point);
    if (centre_placed)
        f.spread_centre = spread(d, unit_point(f.centre_lat, f.centre_lon));
}

Figures summarise(DeviceSights& d, const PowerTable& power)
{
    const Sight* sights = d.at;
    Figures f;
    double weakest = NaN;
    for (std::size_t k = 0; k < d.n; ++k) {
        if (!std::isnan(sights[k].signal) && !(sights[k].signal >= weakest))
            weakest = sights[k].signal;
        const std::int64_t t = sights[k].time;
        if (t != UNKNOWN_TIME) {
            f.first = f.first == UNKNOWN_TIME ? t : std::min(f.first, t);
            f.last = std::max(f.last, t);
        }
        if (k > 0 && stronger(sights[k], sights[f.best]))
            f.best = k;
    }
    const Sight& best = sights[f.best];
    if (d.n == 1) {
        f.centre_lat = best.lat;
        f.centre_lon = best.lon;
        return f;
    }
    d.points.clear();
    UnitPoint best_point{};
    WeightedCentre weighted(best, weakest, power);
    for (std::size_t k = 0; k < d.n; ++k) {
        if (!placed(sights[k].lat, sights[k].lon))
            continue;
        d.points.push_back(unit_point(sights[k].lat, sights[k].lon));
        if (k == f.best)
            best_point = d.points.back();
        weighted.add(sights[k]);
    }
    weighted.finish(f);
    spreads(d, f, placed(best.lat, best.lon) ? &best_point : nullptr);
    return f;
}

std::size_t part_count(std::size_t rows)
{
    return rows < 100000 ? 1 : 4 * std::size_t(std::max(1, QThread::idealThreadCount()));
}

struct FreeBlock {
    std::size_t bytes;
    void operator()(std::byte* p) const { free_block(p, bytes); }
};

// A sighting on its way to its device's others, with its row and device: one record, so that
// each part writes to one place per range (a stream per range and array cost a page-table
// miss on nearly every write).
struct Travelling {
    Sight sight;
    std::int32_t row;
    std::int32_t device;
};

// Rows are grouped by device in two steps, each writing in order to a few places at a time:
// first into ranges of devices (a counting sort over parts of the table, so each range keeps
// table order), then within each range, small enough for a core's cache, by device. One
// scattered write per row over the whole table cost several times as much.
struct Ranges {
    std::size_t parts, shift, count;
    std::size_t of(std::int32_t device) const { return std::size_t(device) >> shift; }
};

Ranges ranges_for(std::size_t rows, std::size_t devices)
{
    const std::size_t shift = std::size_t(std::max(0, int(std::bit_width(devices)) - 11));
    return Ranges{part_count(rows), shift, (devices >> shift) + 1};
}

// Fetches an array into the cache a few lines a call, spread over `calls` calls.
class FetchAhead {
public:
    FetchAhead(const void* begin, const void* end, std::size_t calls)
        : _at(static_cast<const char*>(begin)), _end(static_cast<const char*>(end)),
          _lines_a_call(std::size_t(_end - _at) / LINE / std::max<std::size_t>(calls, 1) + 1)
    {
    }

    void next()
    {
        for (std::size_t k = 0; k < _lines_a_call && _at < _end; ++k, _at += LINE)
            __builtin_prefetch(_at);
    }

private:
    static constexpr std::size_t LINE = 64;
    const char* _at;
    const char* _end;
    std::size_t _lines_a_call;
};

// The rows' sightings, range by range; `begin` gets where each range starts (ranges + 1).
void into_ranges(const Columns& c, const UnsetVector<std::int32_t>& device_of_row, const Ranges& ranges,
                 std::vector<std::uint32_t>& begin, Travelling* out)
{
    const std::size_t n = device_of_row.size(), parts = ranges.parts, count = ranges.count;
    std::vector<std::uint32_t> at(parts * count, 0);   // [part * count + range]
    run_in_parts(parts, [&](std::size_t p) {
        for (std::size_t i = n * p / parts, end = n * (p + 1) / parts; i < end; ++i)
            ++at[p * count + ranges.of(device_of_row[i])];
    });
    begin.assign(count + 1, 0);
    std::uint32_t place = 0;
    for (std::size_t r = 0; r < count; ++r) {
        begin[r] = place;
        for (std::size_t p = 0; p < parts; ++p)
            place += std::exchange(at[p * count + r], place);
    }
    begin[count] = place;
    run_in_parts(parts, [&](std::size_t p) {
        std::uint32_t* next = at.data() + p * count;
        for (std::size_t i = n * p / parts, end = n * (p + 1) / parts; i < end; ++i) {
            const std::int32_t d = device_of_row[i];
            out[next[ranges.of(d)]++] =
                Travelling{Sight{c.lat.at(i), c.lon.at(i), c.signal.at(i), c.time[i]}, std::int32_t(i), d};
        }
    });
}

}  // namespace

DeviceIndex build_device_index(const DeviceTable& table, const std::atomic<bool>* cancel)
{
    return build_device_index(table, nullptr, cancel);
}

DeviceIndex build_device_index(const DeviceTable& table, const ColumnVector<std::int64_t>& first_seen,
                               const std::atomic<bool>* cancel)
{
    return build_device_index(table, first_seen.size() == table.row_count() ? &first_seen : nullptr, cancel);
}

DeviceIndex build_device_index(const DeviceTable& table, const ColumnVector<std::int64_t>* first_seen,
                               const std::atomic<bool>* cancel)
{
    DeviceIndex ix;
    const std::size_t rows = table.row_count();
    if (rows == 0 || rows > std::size_t(std::numeric_limits<std::int32_t>::max()))
        return ix;
    ix._device_of_row.resize(rows);
    // The numbering's scratch, then the sightings on their way to their devices: one room, so
    // that its pages are made resident once.
    static_assert(sizeof(Travelling) <= NUMBERING_ROOM_PER_ROW && alignof(Travelling) <= 8);
    const std::size_t room_bytes = rows * NUMBERING_ROOM_PER_ROW;
    const std::unique_ptr<std::byte, FreeBlock> room(static_cast<std::byte*>(allocate_resident(room_bytes)),
                                                     FreeBlock{room_bytes});
    const std::int32_t devices = number_devices(table, ix._device_of_row, room.get(), cancel);
    if (cancelled(cancel))
        return {};

    StepClock clock;
    const std::size_t n = std::size_t(devices);
    // Read just before the scatter takes them, while they are still in the cache. Reading them
    // in the numbering's first pass, beside the MAC and type texts, cost more at 10M rows.
    UnsetVector<std::int64_t> read_times;
    if (!first_seen) {
        read_times.resize(rows);
        first_seen_times_into(table, read_times.data());
    }
    const Columns columns{first_seen ? first_seen->data() : read_times.data(), number_view(table, Key::signal),
                          number_view(table, Key::lat), number_view(table, Key::lon)};
    clock.lap("reading times");
    const Ranges ranges = ranges_for(rows, n);
    std::vector<std::uint32_t> range_begin;
    Travelling* const travelling = ::new (static_cast<void*>(room.get())) Travelling[rows];
    into_ranges(columns, ix._device_of_row, ranges, range_begin, travelling);
    if (cancelled(cancel))
        return {};
    clock.lap("sightings out to ranges");
    ix._rows.resize(rows);
    ix._start.resize(n + 1);
    ix._start[n] = std::uint32_t(rows);
    for (auto* a : {&ix._first_seen, &ix._last_seen})
        a->resize(n);
    for (auto* a : {&ix._best_signal, &ix._strongest_lat, &ix._strongest_lon, &ix._centre_lat, &ix._centre_lon})
        a->resize(n);
    ix._best_row.resize(n);
    ix._spread_strongest.resize(n);
    ix._spread_centre.resize(n);
    static const PowerTable power;
    const auto summarise_device = [&](std::size_t d, const Sight* at, std::size_t sightings, DeviceSights& sights) {
        sights.at = at;
        sights.n = sightings;
        const Figures f = summarise(sights, power);
        const Sight& best = at[f.best];
        ix._first_seen[d] = f.first;
        ix._last_seen[d] = f.last;
        ix._best_signal[d] = best.signal;
        ix._best_row[d] = ix._rows[ix._start[d] + f.best];
        ix._strongest_lat[d] = best.lat;
        ix._strongest_lon[d] = best.lon;
        ix._centre_lat[d] = f.centre_lat;
        ix._centre_lon[d] = f.centre_lon;
        ix._spread_strongest[d] = f.spread_strongest;
        ix._spread_centre[d] = f.spread_centre;
    };
    // Ranges are independent: runs of about equal rows go to the cores.
    const std::size_t runs = ranges.parts;
    run_in_parts(runs, [&](std::size_t run) {
        std::vector<Sight> grouped;
        std::vector<std::uint32_t> next;
        DeviceSights sights{};
        for (std::size_t r = 0; r < ranges.count && !cancelled(cancel); ++r) {
            const std::size_t begin = range_begin[r], end = range_begin[r + 1];
            if (begin * runs / rows != run)
                continue;
            // Within the range: a counting sort by device, table order kept.
            const std::size_t first = std::min(n, r << ranges.shift), last = std::min(n, (r + 1) << ranges.shift);
            next.assign(last - first, 0);
            for (std::size_t i = begin; i < end; ++i)
                ++next[std::size_t(travelling[i].device) - first];
            std::uint32_t place = std::uint32_t(begin);
            for (std::size_t d = first; d < last; ++d) {
                ix._start[d] = place;
                place += std::exchange(next[d - first], place);
            }
            grouped.resize(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
                const Travelling& t = travelling[i];
                const std::uint32_t at = next[std::size_t(t.device) - first]++;
                grouped[at - begin] = t.sight;
                ix._rows[at] = t.row;
            }
            // `next` now holds each device's end: the next range may not have its start yet.
            // The next range's sightings are fetched while these devices are summarised, so
            // that its first pass does not wait for memory.
            FetchAhead ahead(travelling + end, travelling + (r + 2 <= ranges.count ? range_begin[r + 2] : end),
                             last - first);
            for (std::size_t d = first; d < last; ++d) {
                ahead.next();
                summarise_device(d, grouped.data() + (ix._start[d] - begin), next[d - first] - ix._start[d], sights);
            }
        }
    });
    if (cancelled(cancel))
        return {};
    clock.lap("grouping and summaries");
    return ix;
}

double DeviceIndex::lat(std::size_t device, PositionEstimate estimate) const
{
    if (estimate == PositionEstimate::weighted)
        return _centre_lat[device];
    return _strongest_lat[device];
}

double DeviceIndex::lon(std::size_t device, PositionEstimate estimate) const
{
    if (estimate == PositionEstimate::weighted)
        return _centre_lon[device];
    return _strongest_lon[device];
}

double DeviceIndex::spread_radius(std::size_t device, PositionEstimate estimate) const
{
    return estimate == PositionEstimate::weighted ? _spread_centre[device] : _spread_strongest[device];
}

// ---------------------------------------------------------------- one row per device

DeviceTable device_rows(const DeviceTable& table, const DeviceIndex& index, PositionEstimate estimate)
{
    std::vector<std::size_t> representatives(index.device_count());
    for (std::size_t d = 0; d < representatives.size(); ++d)
        representatives[d] = index.representative_row(d);
    DeviceTable out = table.subset(representatives);
    if (estimate == PositionEstimate::strongest)
        return out;   // the representative row is where the strongest signal was
    DeviceTableBuilder placed;
    for (DeviceTable::Column c : out.columns()) {   // subset columns keep their own text
        if (c.key == Key::lat || c.key == Key::lon) {
            c.kind = NumberKind::floating;
            c.all_missing = false;
            ColumnVector<std::int64_t>().swap(c.ints);
            c.missing.assign(representatives.size(), 0);
            c.doubles.resize(representatives.size());
            for (std::size_t d = 0; d < representatives.size(); ++d)
                c.doubles[d] = c.key == Key::lat ? index.lat(d, estimate) : index.lon(d, estimate);
        }
        placed.add_column(std::move(c));
    }
    DeviceTable result = placed.finish(representatives.size());
    result.set_track(out.track());
    return result;
}

}  // namespace skevlin
