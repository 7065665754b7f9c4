// Building a validated DeviceTable from CSV bytes, whatever their source.
#pragma once

#include "skevlin/byte_sources.h"
#include "skevlin/device_table.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace skevlin {

inline const QString CSV_EMPTY_MESSAGE = QStringLiteral("CSV file is empty");
inline const QString NO_LAT_LON_MESSAGE = QStringLiteral(
    "Could not find latitude/longitude columns. Expected column names like: "
    "Latitude/Longitude, lat/lon, CurrentLatitude/CurrentLongitude.");
inline const QString NO_VALID_ROWS_MESSAGE =
    QStringLiteral("No valid rows with latitude/longitude found after validation.");
inline const QString LOAD_CANCELLED_MESSAGE = QStringLiteral("Loading was cancelled.");

// The prefix of every failure of the reading itself.
inline const QString READ_FAILURE_PREFIX = QStringLiteral("Cannot read CSV: ");

// Text cells of the table whose bytes in the file were not UTF-8 and were read as Windows-1252.
struct Windows1252Fields {
    std::size_t count = 0;
    std::size_t first_line = 0;   // the line of the first of them, counted from 1; 0 for none
};

struct LoadResult {
    DeviceTablePtr table;
    ColumnMap column_map;
    QString error;   // the one message for the user when the load failed
    Windows1252Fields windows1252;
    std::size_t without_position = 0;   // devices of a log left out for want of a position
    bool ok() const { return table != nullptr; }
};

// How far the reading has come in the input as stored: bytes consumed and the input's size
// (compressed bytes for compressed input); called after each block read.
using ReadProgress = std::function<void(std::uint64_t consumed, std::uint64_t total)>;

// How the rows are read over the cores: the input in stretches of about `part_bytes`, up to
// `parts` of them read side by side and joined in order.
struct ParallelParse {
    std::size_t parts = 0;   // 0: one per core
    std::size_t part_bytes = std::size_t(1) << 20;
};

// Reads CSV text from `source` into a table. `is_cancelled` is asked between blocks of input.
LoadResult load_from(ByteSource& source, const std::function<bool()>& is_cancelled,
                     const ReadProgress& on_progress = {}, const ParallelParse& parallel = {});

}  // namespace skevlin
