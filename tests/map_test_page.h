// Reading values out of the map page in tests.
#pragma once

#include "skevlin/map_widget.h"

#include <QDebug>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <memory>

namespace skevlin::test {

// The value of `js` in the page; an invalid QVariant when the page does not answer in time.
inline QVariant eval(MapWidget& w, const QString& js)
{
    QVariant result;
    bool done = false;
    w.view()->page()->runJavaScript(js, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 30000))
        qWarning() << "no answer to" << js.left(200);
    return result;
}

// A map widget of 800 × 600 pixels on show, once its page is ready.
inline std::unique_ptr<MapWidget> open_map(const AppConfig& config)
{
    auto w = std::make_unique<MapWidget>(config);
    w->resize(800, 600);
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get()) || !QTest::qWaitFor([&] { return w->page_ready(); }, 30000))
        qWarning() << "map page not ready";
    return w;
}

}  // namespace skevlin::test
