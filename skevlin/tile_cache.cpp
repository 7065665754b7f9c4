#include "skevlin/tile_cache.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebEngineProfile>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace skevlin {

Q_LOGGING_CATEGORY(lcTileCache, "skevlin.tile_cache")

namespace {

constexpr int MIN_MB = 10;       // the settings dialog's range
constexpr int MAX_MB = 10000;
constexpr int DEFAULT_MB = 500;

// Qt's default folder for the profile, when it was not there before the profile was made, and
// whether the application's data folder was absent too.
struct StrayFolder {
    QString app_folder;
    bool remove_app_folder = false;
};

struct SharedProfile {
    QWebEngineProfile* profile = nullptr;
    std::unique_ptr<QTemporaryDir> storage;
    std::optional<StrayFolder> stray;
    bool cleanup_registered = false;
};

SharedProfile& shared()
{
    static SharedProfile instance;
    return instance;
}

const QString STORAGE_PREFIX = QStringLiteral("skevlin-web-");

// The folder for a profile's temporary storage: in the user's runtime folder (memory, emptied at
// log-out) when there is one, named after this process.
QString storage_template(const QString& base)
{
    return base + QLatin1Char('/') + STORAGE_PREFIX + QString::number(QCoreApplication::applicationPid()) +
           QStringLiteral("-XXXXXX");
}

// The engine may still write into a profile's storage as the profile goes, after its folder was
// removed. Such leftovers of this process's earlier profiles, and of processes that have ended,
// are removed when the next profile is made.
void remove_leftover_storage(const QString& base)
{
    const QString own = STORAGE_PREFIX + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-');
    const QFileInfoList found = QDir(base).entryInfoList({STORAGE_PREFIX + QLatin1Char('*')},
                                                         QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& info : found) {
        const QString name = info.fileName();
        const QStringList parts = name.mid(STORAGE_PREFIX.size()).split(QLatin1Char('-'));
        bool numbered = false;
        const qint64 pid = parts.size() == 2 ? parts.first().toLongLong(&numbered) : 0;
        const bool ended = numbered && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
        if ((name.startsWith(own) || ended) && info.ownerId() == ::getuid())
            QDir(info.filePath()).removeRecursively();
    }
}

void remove_stray_folder(const StrayFolder& stray)
{
    QDir(stray.app_folder + QStringLiteral("/QtWebEngine/map")).removeRecursively();
    QDir().rmdir(stray.app_folder + QStringLiteral("/QtWebEngine"));   // only when left empty
    if (stray.remove_app_folder)
        QDir().rmdir(stray.app_folder);
}

QWebEngineProfile* make_profile(QTemporaryDir& storage, std::optional<StrayFolder>& stray)
{
    // A named profile is one on disk; only its HTTP cache is kept where the program keeps its
    // data. Everything else Chromium writes for a profile goes to the temporary folder. Until
    // it is told so, the new profile writes its preferences to Qt's default folder for it,
    // which goes again unless it was there before.
    const QString app_folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString default_folder = app_folder + QStringLiteral("/QtWebEngine/map");
    const bool had_app_folder = QFileInfo::exists(app_folder);
    const bool had_default_folder = QFileInfo::exists(default_folder);
    auto* profile = new QWebEngineProfile(QStringLiteral("map"));
    profile->setPersistentStoragePath(storage.path());
    stray.reset();
    if (!had_default_folder && profile->persistentStoragePath() != default_folder) {
        stray = StrayFolder {app_folder, !had_app_folder};
        remove_stray_folder(*stray);
    }
    profile->setCachePath(TILE_CACHE_DIR());
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    return profile;
}

}  // namespace

int tile_cache_bytes(const AppConfig& config)
{
    const qint64 mb = std::clamp(config_int(config, "cache_size_mb", DEFAULT_MB), MIN_MB, MAX_MB);
    return int(std::min<qint64>(mb * 1024 * 1024, INT_MAX));
}

QWebEngineProfile* map_profile(const AppConfig& config)
{
    SharedProfile& s = shared();
    if (!s.profile) {
        QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (base.isEmpty())
            base = QDir::tempPath();
        remove_leftover_storage(base);
        s.storage = std::make_unique<QTemporaryDir>(storage_template(base));
        if (!s.storage->isValid())
            qCWarning(lcTileCache).noquote() << "No temporary folder for the map's web storage:"
                                             << s.storage->errorString();
        s.profile = make_profile(*s.storage, s.stray);
        // Before the web engine's own clean-up, which runs after the routines added later.
        if (!s.cleanup_registered) {
            qAddPostRoutine(release_map_profile);
            s.cleanup_registered = true;
        }
    }
    s.profile->setHttpCacheMaximumSize(tile_cache_bytes(config));
    return s.profile;
}

bool apply_tile_cache_limit(const AppConfig& config)
{
    QWebEngineProfile* profile = shared().profile;
    const int bytes = tile_cache_bytes(config);
    if (!profile || profile->httpCacheMaximumSize() == bytes)
        return false;
    profile->setHttpCacheMaximumSize(bytes);
    return true;
}

void tidy_map_profile()
{
    SharedProfile& s = shared();
    if (s.stray)
        remove_stray_folder(*s.stray);
}

void release_map_profile()
{
    SharedProfile& s = shared();
    delete s.profile;
    s.profile = nullptr;
    s.storage.reset();
    tidy_map_profile();
    s.stray.reset();
}

}  // namespace skevlin
