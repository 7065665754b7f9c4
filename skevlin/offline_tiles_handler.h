// The private "skevlin-tiles" URL scheme: serves the tiles of an offline map file to the map
// page by z/x/y. The page never learns where the file is.
#pragma once

#include "skevlin/map_init_config.h"
#include "skevlin/mbtiles_file.h"

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

#include <memory>
#include <optional>

class QWebEngineProfile;

namespace skevlin {

// Answers only requests that carry the map page's token (see MapPageRequestGuard), like the
// payload scheme. Tile URLs hold a number that changes with every file opened, so that no tile of
// an earlier file is ever taken for one of the new file.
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

    const QByteArray _token;
    QString _path;
    std::unique_ptr<MbtilesFile> _file;
    int _generation = 0;
};

}  // namespace skevlin
