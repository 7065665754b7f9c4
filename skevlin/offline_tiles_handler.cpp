/*
 * Answers the map page's requests for an offline map in one of two ways: single tiles looked up in
 * an MBTiles file, or raw byte ranges of a PMTiles archive. use_file() opens one file and raises
 * _generation, layer() writes that number into the URL it gives out, and requestStarted() checks
 * the caller, then the number, before it passes the rest of the path to serve_tile() or
 * serve_range(). At most one of _mbtiles and _pmtiles is set, and which one it is decides both the
 * shape of the URL and which requests can succeed.
 */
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

#include <optional>
#include <utility>

namespace skevlin {

Q_LOGGING_CATEGORY(lcOfflineTiles, "skevlin.offline_tiles")

namespace {

void reply_with(QWebEngineUrlRequestJob* job, const QByteArray& type, const QByteArray& bytes)
{
    // As a child of the job, the buffer lives as long as the request that reads from it and is
    // deleted with it.
    auto* buffer = new QBuffer(job);
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(type, buffer);
}

// A count of bytes as the URL gives it: decimal digits only, no sign, no spaces.
std::optional<qint64> byte_count(const QString& text)
{
    // Fifteen digits stay below 10^15, well inside qint64, so the conversion at the end cannot
    // overflow.
    if (text.isEmpty() || text.size() > 15)
        return std::nullopt;
    // toLongLong() alone would also take "+5" or " 5", so each character is checked first.
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return text.toLongLong();
}

}  // namespace

void OfflineTilesHandler::register_scheme()
{
    QWebEngineUrlScheme scheme(SCHEME);
    // With this syntax a URL has no host: all that follows the colon is the path requestStarted()
    // splits.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Cross-origin reads are what lets the page's XMLHttpRequest fetch archive ranges (images
    // load without); the token check below still keeps other pages out.
    scheme.setFlags(QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

OfflineTilesHandler::OfflineTilesHandler(QByteArray token, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), _token(std::move(token))
{
}

OfflineTilesHandler* OfflineTilesHandler::for_profile(QWebEngineProfile* profile, const QByteArray& token)
{
    // An existing handler keeps the token it was created with; `token` counts only on the first
    // call for a profile. The downcast below relies on no other class being installed under
    // SCHEME.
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
    _mbtiles.reset();
    _pmtiles.reset();
    // Raised even when nothing is served afterwards, so that URLs given out for the earlier file
    // stop matching.
    ++_generation;
    if (path.isEmpty())
        return;
    QString why;
    // Either sign is enough: a damaged file named .pmtiles still goes to PmtilesFile, and the user
    // reads its reason, not one about MBTiles.
    if (path.endsWith(QLatin1String(".pmtiles"), Qt::CaseInsensitive) || has_pmtiles_magic(path))
        _pmtiles = PmtilesFile::open(path, &why);
    else
        _mbtiles = MbtilesFile::open(path, &why);
    if (!_mbtiles && !_pmtiles && error)
        *error = tr("The offline map file %1 cannot be used: %2. The map shows online tiles instead.")
                     .arg(QFileInfo(path).fileName(), why);
}

std::optional<OfflineTileLayer> OfflineTilesHandler::layer() const
{
    OfflineTileLayer layer;
    if (_pmtiles) {
        const PmtilesInfo& info = _pmtiles->info();
        layer.archive_url = QStringLiteral("%1:/%2/bytes").arg(QLatin1String(SCHEME)).arg(_generation);
        layer.vector_tiles = info.vector;
        layer.attribution = info.attribution;
        layer.min_zoom = info.min_zoom;
        layer.max_zoom = info.max_zoom;
        layer.bounds = info.bounds;
        return layer;
    }
    if (!_mbtiles)
        return std::nullopt;
    const MbtilesInfo& info = _mbtiles->info();
    // Only %1 and %2 are filled in here; {z}, {x} and {y} stay in the text as placeholders.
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
    // The leading slash makes the first part empty: "/3/5/1/2" gives "", "3", "5", "1", "2". A
    // range such as "/3/bytes/0/16384" has five parts too, so one size check covers both and the
    // indexes used below exist.
    const QStringList parts = url.path().split(QLatin1Char('/'));
    bool ok = parts.size() == 5 && parts[0].isEmpty();
    const int generation = ok ? parts[1].toInt(&ok) : -1;
    if (!ok || generation != _generation) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    if (parts[2] == QLatin1String("bytes"))
        serve_range(job, parts[3], parts[4]);
    else
        serve_tile(job, parts.mid(2));
}

void OfflineTilesHandler::serve_tile(QWebEngineUrlRequestJob* job, const QStringList& zxy) const
{
    int numbers[3] = {};
    // Without an MBTiles file, or from the first part that is not a number, `ok` is false: the
    // loop stops and no tile is looked up.
    bool ok = _mbtiles != nullptr;
    for (int i = 0; ok && i < 3; ++i)
        numbers[i] = zxy[i].toInt(&ok);
    const QByteArray bytes = ok ? _mbtiles->tile(numbers[0], numbers[1], numbers[2]) : QByteArray();
    const QByteArray type = tile_image_type(bytes);
    if (type.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    reply_with(job, type, bytes);
}

void OfflineTilesHandler::serve_range(QWebEngineUrlRequestJob* job, const QString& offset, const QString& length)
{
    const std::optional<qint64> from = byte_count(offset);
    const std::optional<qint64> count = byte_count(length);
    // When a number does not parse or no archive is open, the bytes stay empty and the request
    // fails, just as when PmtilesFile::bytes() refuses the range. Near the end of the file the
    // reply is shorter than asked for.
    const QByteArray bytes = _pmtiles && from && count ? _pmtiles->bytes(*from, *count) : QByteArray();
    if (bytes.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlInvalid);
        return;
    }
    reply_with(job, QByteArrayLiteral("application/octet-stream"), bytes);
}

}  // namespace skevlin
