/*
 * Builds the program's paths under the home folder, each worked out on first use and then kept;
 * asking for a path creates nothing, the folders are made only through _ensure_dirs.
 */
#include "skevlin/config_paths.h"

#include <QDir>

namespace skevlin {

namespace {

QString home_path(const char* tail)
{
    return QDir::cleanPath(QDir::homePath() + "/.config/" + APP_NAME + tail);
}

void make_dir(const QString& path)
{
    // mkpath also makes missing parents and succeeds when the folder already exists.
    if (!QDir().mkpath(path))
        throw ConfigDirError(QStringLiteral("Cannot create folder %1").arg(path).toStdString());
}

}  // namespace

const QString& CONFIG_DIR()
{
    static const QString path = home_path("");
    return path;
}

const QString& DATA_DIR()
{
    static const QString path = home_path("/data");
    return path;
}

const QString& TILE_CACHE_DIR()
{
    static const QString path = home_path("/data/tiles");
    return path;
}

const QString& CONFIG_FILE()
{
    static const QString path = home_path("/config.json");
    return path;
}

void _ensure_dirs()
{
    make_dir(CONFIG_DIR());
    make_dir(DATA_DIR());
    make_dir(TILE_CACHE_DIR());
}

}  // namespace skevlin
