/*
 * Turns the selected rows into one-byte colour codes, together with the legend that explains them.
 * For security and signal, a row's code is the index of its legend entry, so the colour tables,
 * the SecurityClass values and signal_code() must stay in step. Colouring by type yields the
 * legend alone. The range that signal_range() finds can be passed on as `range`; the legend and
 * the codes must be given the same one, or the colours no longer match their labels.
 */
#include "skevlin/point_colours.h"

#include "skevlin/type_colors.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <cmath>

namespace skevlin {

namespace {

// Indexed by SecurityClass. Open and WEP stand out in red and orange; the strong classes go
// from blue to green; rows that are not Wi-Fi fade into gray.
constexpr std::array<const char*, SECURITY_CLASS_COUNT> SECURITY_COLOURS{
    "#64748b",   // not Wi-Fi
    "#ef4444",   // open
    "#f97316",   // WEP
    "#eab308",   // WPA
    "#3b82f6",   // WPA2
    "#22c55e",   // WPA3
    "#14b8a6",   // OWE
    "#a855f7",   // enterprise
    "#cbd5e1",   // unknown
};

// Viridis at SIGNAL_STEPS even steps, weak to strong: perceptually even and readable for the
// common colour-vision deficiencies.
constexpr std::array<const char*, SIGNAL_STEPS> SIGNAL_COLOURS{
    "#440154", "#46327e", "#365c8d", "#277f8e", "#1fa187", "#4ac16d", "#a0da39", "#fde725"};
// Goes with code SIGNAL_STEPS, the legend entry after the last step.
constexpr const char* NO_SIGNAL_COLOUR = "#94a3b8";

QString tr(const char* text)
{
    return QCoreApplication::translate("PointColours", text);
}

// With a range of -100 to -20 and eight steps, -55 gives 4.5 and so code 4; -20 gives 8, which the
// clamp brings back to 7. NaN has to be caught first, as converting it to int is undefined.
std::uint8_t signal_code(float dbm, float lo, float hi)
{
    if (std::isnan(dbm))
        return SIGNAL_STEPS;
    // A range without width cannot be divided by; readings then get the strongest colour.
    if (!(hi > lo))
        return SIGNAL_STEPS - 1;
    const float step = (dbm - lo) / (hi - lo) * SIGNAL_STEPS;
    return std::uint8_t(std::clamp(int(step), 0, SIGNAL_STEPS - 1));
}

}  // namespace

std::optional<std::pair<float, float>> signal_range(const DerivedColumns& derived)
{
    float lo = INFINITY, hi = -INFINITY;
    for (float s : derived.signal) {
        if (std::isnan(s))
            continue;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    // The infinities are still in place, so there was no reading at all.
    if (lo > hi)
        return std::nullopt;
    return std::pair{lo, hi};
}

std::vector<LegendEntry> colour_legend(ColourBy by, std::optional<std::pair<float, float>> range)
{
    std::vector<LegendEntry> legend;
    switch (by) {
    case ColourBy::type:
        for (const TypeColor& t : TYPE_COLORS)
            legend.push_back({QString(t.type), QString(t.color)});
        break;
    case ColourBy::security:
        // Runs in the order of the enum's values, because point_colours() uses the value itself as
        // the code.
        for (int c = 0; c < SECURITY_CLASS_COUNT; ++c) {
            const auto cls = SecurityClass(c);
            legend.push_back({cls == SecurityClass::none ? tr("Not Wi-Fi") : security_class_label(cls),
                              QString::fromLatin1(SECURITY_COLOURS[std::size_t(c)])});
        }
        break;
    case ColourBy::signal: {
        // Without a range the legend covers -100 to -30 in steps of 8.75. The first entry reads
        // "-100 to -92", since floor() takes -91.25 down where a plain cast would give -91; the
        // next entry starts at the same -92.
        const auto [lo, hi] = range.value_or(std::pair{-100.0f, -30.0f});
        const float width = (hi - lo) / SIGNAL_STEPS;
        for (int k = 0; k < SIGNAL_STEPS; ++k) {
            const int from = int(std::floor(lo + width * float(k)));
            const int to = int(std::floor(lo + width * float(k + 1)));
            legend.push_back({tr("%1 to %2 dBm").arg(from).arg(to),
                              QString::fromLatin1(SIGNAL_COLOURS[std::size_t(k)])});
        }
        legend.push_back({tr("No signal"), QString::fromLatin1(NO_SIGNAL_COLOUR)});
        break;
    }
    }
    return legend;
}

PointColours point_colours(const Selection& selection, const DerivedColumns& derived, ColourBy by,
                           std::optional<std::pair<float, float>> range)
{
    PointColours out;
    out.legend = colour_legend(by, range);
    // Without a table there are no rows to code, but the legend is still returned.
    if (by == ColourBy::type || !selection.table())
        return out;
    const std::size_t n = selection.count();
    out.codes.resize(qsizetype(n));
    auto* codes = reinterpret_cast<std::uint8_t*>(out.codes.data());
    if (by == ColourBy::security) {
        // Codes are indexed by position in the selection, while the derived columns are indexed by
        // table row; row(k) leads from one to the other.
        for (std::size_t k = 0; k < n; ++k)
            codes[k] = std::uint8_t(derived.security[selection.row(k)]);
    } else {
        // Equal bounds make signal_code() give each reading the last step, while rows without a
        // signal keep their own code.
        const auto [lo, hi] = range.value_or(std::pair{0.0f, 0.0f});
        for (std::size_t k = 0; k < n; ++k)
            codes[k] = signal_code(derived.signal[selection.row(k)], lo, hi);
    }
    return out;
}

}  // namespace skevlin
