#include "skevlin/map_page_guard.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <utility>

namespace skevlin {

Q_LOGGING_CATEGORY(lcMapPageGuard, "skevlin.map_page_guard")

void restrict_map_page_settings(QWebEnginePage* page)
{
    QWebEngineSettings* settings = page->settings();
    // Measured on Qt 6.4: without the first a local page loads no remote image (no tile), and
    // without the second not even its own scripts and styles. Both stay on; the page's security
    // policy and MapPageRequestGuard narrow them to what the page needs.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
}

MapPageRequestGuard::MapPageRequestGuard(QList<QByteArray> schemes, QByteArray token, QUrl page_url,
                                         QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), _schemes(std::move(schemes)), _token(std::move(token)),
      _page_url(std::move(page_url)),
      _folder(QDir::cleanPath(QFileInfo(_page_url.toLocalFile()).absolutePath()) + QLatin1Char('/'))
{
}

void MapPageRequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (_schemes.contains(info.requestUrl().scheme().toLatin1())) {
        // Whatever a script put there itself is replaced.
        const bool from_page = info.firstPartyUrl().adjusted(QUrl::RemoveFragment) == _page_url;
        info.setHttpHeader(MAP_PAGE_HEADER, from_page ? _token : QByteArray("-"));
        return;
    }
    if (!allowed(info)) {
        qCDebug(lcMapPageGuard) << "Blocked a request of the map page to" << info.requestUrl().scheme()
                               << "of type" << int(info.resourceType());
        info.block(true);
    }
}

bool MapPageRequestGuard::allowed(const QWebEngineUrlRequestInfo& info) const
{
    const QUrl url = info.requestUrl();
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("file"))
        return QDir::cleanPath(url.toLocalFile()).startsWith(_folder);
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeImage;
    if (scheme == QLatin1String("qrc"))
        return url.path() == QLatin1String("/qtwebchannel/qwebchannel.js");
    return false;
}

}  // namespace skevlin
