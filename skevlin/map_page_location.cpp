// Where the map page is looked for (MapWidget::locate_map_folder).
#include "skevlin/map_widget.h"

#include <QDir>
#include <QFileInfo>

namespace skevlin {

namespace {

QString canonical_or_absolute(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist; the cleaned absolute path then
    // stands in.
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}


}  // namespace

// An existing resource directory decides the outcome: the source tree is not tried after it, even
// if no candidate holds map.html.
MapWidget::MapLocation MapWidget::locate_map_folder(const QString& application_dir)
{
    MapLocation location;
    QString base = qEnvironmentVariable("SKEVLIN_RESOURCE_BASE");
    // An application in /opt/app/bin gives /opt/app/share/skevlin.
    if (base.isEmpty())
        base = QDir::cleanPath(QDir(application_dir).absoluteFilePath(QStringLiteral("../share/skevlin")));
    if (QFileInfo(base).isDir()) {
        location.packaged = true;
        location.resource_base = canonical_or_absolute(base);
        const QString parent = QFileInfo(location.resource_base).absolutePath();
        const QStringList candidates = {
            location.resource_base + QStringLiteral("/skevlin/resources/map"),
            parent + QStringLiteral("/skevlin/resources/map"),
            parent + QStringLiteral("/_internal/skevlin/resources/map"),
        };
        // The first candidate stands when none has map.html, so the caller still gets a path to
        // name in its warning.
        location.folder = canonical_or_absolute(candidates.first());
        for (const QString& candidate : candidates) {
            if (QFileInfo::exists(candidate + QStringLiteral("/map.html"))) {
                location.folder = canonical_or_absolute(candidate);
                break;
            }
        }
        return location;
    }
    // Without a resource directory the map comes from the source path compiled in; packaged and
    // resource_base keep their initial values.
    location.folder = canonical_or_absolute(QStringLiteral(SKEVLIN_SOURCE_DIR "/resources/map"));
    return location;
}

}  // namespace skevlin
