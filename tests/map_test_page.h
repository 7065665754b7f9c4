// Reading values out of the map page in tests.
#pragma once

#include "skevlin/map_widget.h"

#include <QDebug>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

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

}  // namespace skevlin::test
