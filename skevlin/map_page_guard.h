// What the map page may reach besides its own files: tile images, and the program's private
// scheme, which answers this page only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

class QWebEnginePage;

namespace skevlin {

// The request header by which the scheme handler knows the map page's requests.
inline constexpr char MAP_PAGE_HEADER[] = "X-Skevlin-Page";

// Switches off what the page does not need: opening windows from script, storage, the PDF
// viewer, navigating to dropped files. Local and remote content stay reachable, as the page's
// own files and the tiles need that; MapPageRequestGuard narrows both.
void restrict_map_page_settings(QWebEnginePage* page);

// Installed on the map page only; sees each of its requests. It lets through files inside the
// page's folder, Qt's web channel script, and images from http(s) addresses (the tiles); it
// blocks every other request, so that no file elsewhere on the machine is read even if the page
// asked for one. Requests to each of `schemes` (the program's private ones) are marked with
// `token` in MAP_PAGE_HEADER, so that no other page in the same profile, another local file
// included, can pass for the map page.
// Holds nothing that changes after construction (the engine may call it on another thread).
class MapPageRequestGuard : public QWebEngineUrlRequestInterceptor {
public:
    MapPageRequestGuard(QList<QByteArray> schemes, QByteArray token, QUrl page_url, QObject* parent);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    bool allowed(const QWebEngineUrlRequestInfo& info) const;

    const QList<QByteArray> _schemes;
    const QByteArray _token;
    const QUrl _page_url;
    const QString _folder;   // the page's folder, ending in '/'
};

}  // namespace skevlin
