// The "skevlin" logger tree: Qt logging categories named "skevlin.<unit>", one handler pair.
#pragma once

#include <QString>

namespace skevlin {

enum class LogLevel { Debug, Info, Warning, Error };

// Creates CONFIG_DIR (throws ConfigDirError when it cannot), then routes every record of the
// "skevlin" tree to standard output and, when it can be opened, the appended log file. A later
// call only changes the level.
void setup_logging(LogLevel level = LogLevel::Info);

// For runs without a window whose standard output is their result: the same records go to
// standard error only, and neither the configuration folder nor the log file is touched.
// Instead of setup_logging, not after it.
void setup_console_logging(LogLevel level);

// "{time} [{level}] {logger}: {message}"
QString format_log_record(const QString& level, const QString& logger, const QString& message);

}  // namespace skevlin
