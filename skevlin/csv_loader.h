// Reading a survey CSV file into a validated DeviceTable, and the thread that does it.
#pragma once

#include "skevlin/byte_sources.h"
#include "skevlin/device_table.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace skevlin {

inline const QString CSV_EMPTY_MESSAGE = QStringLiteral("CSV file is empty");
inline const QString NO_LAT_LON_MESSAGE = QStringLiteral(
    "Could not find latitude/longitude columns. Expected column names like: "
    "Latitude/Longitude, lat/lon, CurrentLatitude/CurrentLongitude.");
inline const QString NO_VALID_ROWS_MESSAGE =
    QStringLiteral("No valid rows with latitude/longitude found after validation.");
inline const QString LOAD_CANCELLED_MESSAGE = QStringLiteral("Loading was cancelled.");

// Header text -> the form matched against the alias tables (trimmed, lower case, "_" for blanks).
QString _normalize_column_name(const QString& name);

// Which file columns supply which canonical keys; nullopt without latitude or longitude.
std::optional<ColumnMap> detect_columns(const QStringList& header_names);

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

// Reads and validates one CSV file (plain, or .gz/.bz2/.xz/.zip). `cancel`, when set, is
// polled between blocks of input so that an abandoned load stops promptly. Only a regular file
// is read unless `kinds` is FileKinds::any (see byte_sources.h).
LoadResult load_wigle_csv(const QString& path, const std::atomic<bool>* cancel = nullptr);
LoadResult load_wigle_csv(const QString& path, const std::function<bool()>& is_cancelled,
                          FileKinds kinds = FileKinds::regular);

// Reads CSV text from a descriptor the caller opened and keeps open (standard input for "-"),
// whatever it is, until the end of input. `is_cancelled` is asked at least every 100 ms, also
// while no data arrives.
LoadResult load_csv_stream(int fd, const std::function<bool()>& is_cancelled = {});

// The same reading over bytes already in memory. A non-zero `block` hands them to the reader
// in pieces of that size, as a file or a decompressor would.
LoadResult load_csv_bytes(std::string_view bytes, std::size_t block = 0);

// Runs load_wigle_csv once on its own thread, for a regular file only: its reads always end,
// so an interrupted load stops within one block. Exactly one of loadFinished and error is
// emitted per run; loadFinished is preceded by progress(n, n). requestInterruption() abandons
// the load (reported through error).
class LoaderThread : public QThread {
    Q_OBJECT

public:
    explicit LoaderThread(const QString& path);
    QString path() const { return _path; }
    // Of the last successful run; read once the thread has ended.
    Windows1252Fields windows1252() const { return _windows1252; }
    std::size_t without_position() const { return _without_position; }

signals:
    void progress(int current, int total);
    void loadFinished(skevlin::DeviceTablePtr table, skevlin::ColumnMap column_map);
    void error(const QString& message);

protected:
    void run() override;

private:
    QString _path;
    Windows1252Fields _windows1252;
    std::size_t _without_position = 0;
};

}  // namespace skevlin

Q_DECLARE_METATYPE(skevlin::DeviceTablePtr)
Q_DECLARE_METATYPE(skevlin::ColumnMap)
