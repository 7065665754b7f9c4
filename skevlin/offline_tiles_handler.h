// The private "skevlin-tiles" URL scheme: serves the tiles of an offline map file to the map
// page by z/x/y (MBTiles), or a PMTiles archive by byte ranges, which the page reads itself.
// The page never learns where the file is.
#pragma once

#include "skevlin/map_init_config.h"
#include "skevlin/mbtiles_file.h"
#include "skevlin/pmtiles_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWebEngineUrlSchemeHandler>

#include <memory>
#include <optional>

class QWebEngineProfile;

namespace skevlin {

// Answers only requests that carry the map page's token (see MapPageRequestGuard), like the
// payload scheme. URLs hold a number that changes with every file opened, so that no tile of an
// earlier file is ever taken for one of the new file: "/<n>/<z>/<x>/<y>" for a tile,
// "/<n>/bytes/<offset>/<length>" for a range of an archive (answered in full, as the engine's
// scheme handlers cannot answer partial requests).
class OfflineTilesHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static constexpr const char* SCHEME = "skevlin-tiles";

    // Must run before the QApplication exists.
    static void register_scheme();

    // The profile's handler, installed on first use; `token` is what the map page's requests
    // carry in MAP_PAGE_HEADER.
    static OfflineTilesHandler* for_profile(QWebEngineProfile* profile, const QByteArray& token);

    // Serves the file at `path` (none when empty) from now on. Opening the file already served
    // does nothing. When the file cannot be used, nothing is served and `error` (if given) gets
    // a message for the user; it stays empty otherwise.
    void use_file(const QString& path, QString* error);

    // What the page is to show of the file served; nullopt when none is.
    std::optional<OfflineTileLayer> layer() const;

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    OfflineTilesHandler(QByteArray token, QObject* parent);

    void serve_tile(QWebEngineUrlRequestJob* job, const QStringList& zxy) const;
    void serve_range(QWebEngineUrlRequestJob* job, const QString& offset, const QString& length);

    const QByteArray _token;
    QString _path;
    std::unique_ptr<MbtilesFile> _mbtiles;
    std::unique_ptr<PmtilesFile> _pmtiles;
    int _generation = 0;
};

}  // namespace skevlin
