// What the map page may reach besides its own files: tile images, and the program's private
// scheme, which answers this page only.
#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

class QWebEnginePage;

namespace skevlin {

// The request header by which the scheme handler knows the map page's requests.
inline constexpr char MAP_PAGE_HEADER[] = "X-Skevlin-Page";

// Switches off what the page does not need: reading other local files, reading remote
// addresses from script, opening windows from script.
void restrict_map_page_settings(QWebEnginePage* page);

// Installed on the map page only: marks its requests to `scheme` with `token` in
// MAP_PAGE_HEADER, so that another page in the same profile, even another local file, cannot
// pass for it.
class MapPageRequestMarker : public QWebEngineUrlRequestInterceptor {
public:
    MapPageRequestMarker(QByteArray scheme, QByteArray token, QUrl page_url, QObject* parent);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QByteArray _scheme;
    QByteArray _token;
    QUrl _page_url;
};

}  // namespace skevlin
