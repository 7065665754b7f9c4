// The map page's navigation policy: the map never navigates away from itself; links go to the
// system browser.
#pragma once

#include <QUrl>
#include <QWebEnginePage>

namespace skevlin {

class MapPage : public QWebEnginePage {
public:
    MapPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}
    QUrl map_url;   // the one page it shows

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    QWebEnginePage* createWindow(WebWindowType) override;
};

}  // namespace skevlin
