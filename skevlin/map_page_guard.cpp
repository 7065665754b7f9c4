#include "skevlin/map_page_guard.h"

#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <utility>

namespace skevlin {

void restrict_map_page_settings(QWebEnginePage* page)
{
    QWebEngineSettings* settings = page->settings();
    // Tiles are images, which need neither; the page's own files load without them.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
}

MapPageRequestMarker::MapPageRequestMarker(QByteArray scheme, QByteArray token, QUrl page_url, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), _scheme(std::move(scheme)), _token(std::move(token)),
      _page_url(std::move(page_url))
{
}

void MapPageRequestMarker::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (info.requestUrl().scheme().toLatin1() != _scheme)
        return;
    // Whatever a script of the page put there itself is replaced.
    const bool from_page = info.firstPartyUrl().adjusted(QUrl::RemoveFragment) == _page_url;
    info.setHttpHeader(MAP_PAGE_HEADER, from_page ? _token : QByteArray("-"));
}

}  // namespace skevlin
