/*
 * Turns coverage cells into the drawing data for the map page. Each cell's value becomes a
 * one-byte code that indexes the palette, and the palette is copied from the legend in the same
 * order, so both show the same colours. Cell numbers and codes travel as two parallel base64
 * arrays: entry k of one belongs to entry k of the other.
 */
#include "skevlin/coverage_payload.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace skevlin {

namespace {

// The legend takes one signal colour per step, so colour_legend must give at least this many
// entries.
constexpr int COUNT_STEPS = 8;

QString tr(const char* text)
{
    return QCoreApplication::translate("CoverageLayer", text);
}

std::uint8_t count_code(float count)
{
    // The code is the floor of log2: 5 sightings give 2 (the step 4 to 7), and 300 would give 8
    // but is held at 7.
    return std::uint8_t(std::clamp(int(std::floor(std::log2(std::max(1.0f, count)))), 0, COUNT_STEPS - 1));
}

std::uint8_t strength_code(float dbm, float lo, float hi)
{
    // An absent or empty range would make the division below meaningless, so the cell takes the
    // last step.
    if (!(hi > lo))
        return SIGNAL_STEPS - 1;
    // A dbm equal to hi works out as SIGNAL_STEPS, one past the end, and is clamped back; values
    // outside the range take the nearest end step.
    return std::uint8_t(std::clamp(int((dbm - lo) / (hi - lo) * SIGNAL_STEPS), 0, SIGNAL_STEPS - 1));
}

}  // namespace

std::optional<double> view_zoom(int width_px, double west, double east)
{
    const double degrees = east - west;
    if (width_px <= 0 || !(degrees > 0) || !std::isfinite(degrees))
        return std::nullopt;
    // 1024 pixels across 360 degrees hold four 256-pixel tiles, so the zoom is 2.
    return std::round(std::log2(double(width_px) * 360.0 / (256.0 * degrees)));
}

CoverageLayer coverage_layer(const CoverageCells& cells, CoverageMeasure measure, double zoom,
                             std::optional<std::pair<float, float>> range)
{
    CoverageLayer layer;
    const std::vector<LegendEntry> signal = colour_legend(ColourBy::signal, range);
    if (measure == CoverageMeasure::sightings) {
        for (int k = 0; k < COUNT_STEPS; ++k) {
            const int from = 1 << k;
            const QString label = k == 0 ? tr("1 sighting")
                                  : k == COUNT_STEPS - 1 ? tr("%1 or more sightings").arg(from)
                                                         : tr("%1 to %2 sightings").arg(from).arg(2 * from - 1);
            // The signal steps' colours serve: the same perceptual gradient, few to many.
            layer.legend.push_back({label, signal[std::size_t(k)].color});
        }
    } else {
        layer.legend.assign(signal.begin(), signal.begin() + SIGNAL_STEPS);
    }

    QByteArray numbers(qsizetype(cells.cells.size() * 4), Qt::Uninitialized);
    QByteArray codes(qsizetype(cells.cells.size()), Qt::Uninitialized);
    const auto [lo, hi] = range.value_or(std::pair{0.0f, 0.0f});
    for (std::size_t k = 0; k < cells.cells.size(); ++k) {
        const std::uint32_t n = cells.cells[k];
        // Shifting the bytes out gives little-endian order on every host.
        const unsigned char le[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
        std::memcpy(numbers.data() + 4 * k, le, 4);
        codes[qsizetype(k)] = char(measure == CoverageMeasure::sightings ? count_code(cells.values[k])
                                                                          : strength_code(cells.values[k], lo, hi));
    }
    QJsonArray palette;
    for (const LegendEntry& e : layer.legend)
        palette.append(e.color);
    const QJsonObject o{{"zoom", zoom},
                        {"left", cells.left},
                        {"top", cells.top},
                        {"cell", cells.cell_pixels},
                        {"columns", cells.columns},
                        {"cells", QString::fromLatin1(numbers.toBase64())},
                        {"codes", QString::fromLatin1(codes.toBase64())},
                        {"palette", palette}};
    layer.payload = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return layer;
}

}  // namespace skevlin
