#include "skevlin/offline_tiles_handler.h"

#include "skevlin/map_page_guard.h"

#include <QBuffer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringList>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <utility>

namespace skevlin {

Q_LOGGING_CATEGORY(lcOfflineTiles, "skevlin.offline_tiles")

void OfflineTilesHandler::register_scheme()
{
    QWebEngineUrlScheme scheme(SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

OfflineTilesHandler::OfflineTilesHandler(QByteArray token, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), _token(std::move(token))
{
}

OfflineTilesHandler* OfflineTilesHandler::for_profile(QWebEngineProfile* profile, const QByteArray& token)
{
    auto* existing = const_cast<QWebEngineUrlSchemeHandler*>(profile->urlSchemeHandler(SCHEME));
    if (existing)
        return static_cast<OfflineTilesHandler*>(existing);
    auto* handler = new OfflineTilesHandler(token, profile);
    profile->installUrlSchemeHandler(SCHEME, handler);
    return handler;
}

void OfflineTilesHandler::use_file(const QString& path, QString* error)
{
    if (path == _path)
        return;
    _path = path;
    _file.reset();
    ++_generation;
    if (path.isEmpty())
        return;
    QString why;
    _file = MbtilesFile::open(path, &why);
    if (!_file && error)
        *error = tr("The offline map file %1 cannot be used: %2. The map shows online tiles instead.")
                     .arg(QFileInfo(path).fileName(), why);
}

std::optional<OfflineTileLayer> OfflineTilesHandler::layer() const
{
    if (!_file)
        return std::nullopt;
    const MbtilesInfo& info = _file->info();
    OfflineTileLayer layer;
    layer.url_template = QStringLiteral("%1:/%2/{z}/{x}/{y}").arg(QLatin1String(SCHEME)).arg(_generation);
    layer.attribution = info.attribution;
    layer.min_zoom = info.min_zoom;
    layer.max_zoom = info.max_zoom;
    layer.bounds = info.bounds;
    return layer;
}

void OfflineTilesHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    const bool from_page = job->initiator().scheme() == QLatin1String("file") &&
                           job->requestHeaders().value(MAP_PAGE_HEADER) == _token;
    if (job->requestMethod() != "GET" || !from_page || url.hasQuery() || url.hasFragment()) {
        qCWarning(lcOfflineTiles) << "Refused tile request" << url.toString() << "from" << job->initiator().toString();
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // "/<generation>/<z>/<x>/<y>"
    const QStringList parts = url.path().split(QLatin1Char('/'));
    int numbers[4] = {};
    bool ok = parts.size() == 5 && parts[0].isEmpty();
    for (int i = 0; ok && i < 4; ++i)
        numbers[i] = parts[i + 1].toInt(&ok);
    const QByteArray bytes = ok && _file && numbers[0] == _generation
                                 ? _file->tile(numbers[1], numbers[2], numbers[3])
                                 : QByteArray();
    const QByteArray type = tile_image_type(bytes);
    if (type.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(type, buffer);
}

}  // namespace skevlin
