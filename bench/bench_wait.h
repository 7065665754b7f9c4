// Waiting on the GUI thread without spinning it: the benchmarks time worker threads, and a
// busy event loop would take a core from them.
#pragma once

#include "skevlin/map_widget.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>

namespace skevlin::bench {

// Runs the event loop until `done` holds (checked every 2 ms) or `timeout_ms` has passed.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer tick;
    QElapsedTimer clock;
    bool ok = false;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        ok = done();
        if (ok || clock.elapsed() > timeout_ms)
            loop.quit();
    });
    clock.start();
    tick.start(2);
    loop.exec();
    return ok;
}

// The value of `js` in the map page.
inline QVariant eval(MapWidget& w, const QString& js, int timeout_ms = 600000)
{
    QVariant result;
    bool done = false;
    w.view()->page()->runJavaScript(js, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    wait_until([&] { return done; }, timeout_ms);
    return result;
}

}  // namespace skevlin::bench
