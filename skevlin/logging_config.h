// The "skevlin" logger tree: Qt logging categories named "skevlin.<unit>", one handler pair.
#pragma once

#include <QString>

namespace skevlin {

enum class LogLevel { Debug, Info, Warning, Error };

// Creates CONFIG_DIR (throws ConfigDirError when it cannot), then routes every record of the
// "skevlin" tree to standard output and, when it can be opened, the appended log file. A later
// call only changes the level.
void setup_logging(LogLevel level = LogLevel::Info);

// "{time} [{level}] {logger}: {message}"
QString format_log_record(const QString& level, const QString& logger, const QString& message);

}  // namespace skevlin
