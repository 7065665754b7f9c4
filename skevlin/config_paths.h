// Where the program keeps its files.
#pragma once

#include <QString>

#include <stdexcept>

namespace skevlin {

inline const QString APP_NAME = QStringLiteral("Skevlin");
const QString& CONFIG_DIR();
const QString& DATA_DIR();
const QString& TILE_CACHE_DIR();
const QString& CONFIG_FILE();

struct ConfigDirError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void _ensure_dirs();   // throws ConfigDirError

}  // namespace skevlin
