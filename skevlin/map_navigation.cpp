/*
 * Keeps the map page on its own address. Clicked http(s) links go to the system browser, and other
 * navigations are logged and refused. A link that wants a new window gets a short-lived page that
 * hands its address on likewise.
 */
#include "skevlin/map_navigation.h"

#include "skevlin/map_widget.h"

#include <QDesktopServices>

namespace skevlin {

namespace {

bool is_external_link(const QUrl& url)
{
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A page opened by a link with a target: hands its first navigation to the system browser.
class ExternalLinkPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (is_external_link(url))
            QDesktopServices::openUrl(url);
        // Deletion is deferred because the engine is still inside this call on the page.
        deleteLater();
        return false;
    }
};

}  // namespace

bool MapPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame)
{
    // The fragment is dropped first, so map.html#a still counts as the map page.
    if (main_frame && url.adjusted(QUrl::RemoveFragment) == map_url)
        return true;
    if (type == NavigationTypeLinkClicked && is_external_link(url))
        QDesktopServices::openUrl(url);
    else
        qCInfo(lcMapWidget) << "Blocked navigation to" << url.toString();
    return false;
}

QWebEnginePage* MapPage::createWindow(WebWindowType)
{
    return new ExternalLinkPage(profile(), this);
}

}  // namespace skevlin
