// Reading a survey CSV file into a validated DeviceTable, and the thread that does it.
#pragma once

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

struct LoadResult {
    DeviceTablePtr table;
    ColumnMap column_map;
    QString error;   // the one message for the user when the load failed
    bool ok() const { return table != nullptr; }
};

// Reads and validates one CSV file (plain, or .gz/.bz2/.xz/.zip). `cancel`, when set, is
// polled between blocks of input so that an abandoned load stops promptly.
LoadResult load_wigle_csv(const QString& path, const std::atomic<bool>* cancel = nullptr);
LoadResult load_wigle_csv(const QString& path, const std::function<bool()>& is_cancelled);

// The same reading over bytes already in memory. A non-zero `block` hands them to the reader
// in pieces of that size, as a file or a decompressor would.
LoadResult load_csv_bytes(std::string_view bytes, std::size_t block = 0);

// Runs load_wigle_csv once on its own thread. Exactly one of loadFinished and error is emitted
// per run; loadFinished is preceded by progress(n, n). requestInterruption() abandons the load
// (reported through error).
class LoaderThread : public QThread {
    Q_OBJECT

public:
    explicit LoaderThread(const QString& path);
    QString path() const { return _path; }

signals:
    void progress(int current, int total);
    void loadFinished(skevlin::DeviceTablePtr table, skevlin::ColumnMap column_map);
    void error(const QString& message);

protected:
    void run() override;

private:
    QString _path;
};

}  // namespace skevlin

Q_DECLARE_METATYPE(skevlin::DeviceTablePtr)
Q_DECLARE_METATYPE(skevlin::ColumnMap)
