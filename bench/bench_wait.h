// The GUI thread in the benchmarks: waiting without spinning it (they time worker threads, and
// a busy event loop would take a core from them), and measuring how long it could not react.
#pragma once

#include "skevlin/map_widget.h"
#include "skevlin/scene_graph_backend.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace skevlin::bench {

inline double ms_since(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

constexpr const char* OTHER_COMPOSITION_FLAG = "--other-composition";

// The window composed as the program composes it (the same choice app.cpp makes), so that
// stalls are those a user sees; with --other-composition, the other one, for comparison. The
// choice also goes into the environment, so a reference run started from here composes alike.
// Call after the application object is made and before the first window.
inline void choose_composition(int argc, char** argv)
{
    bool other = false;
    for (int i = 1; i < argc; ++i)
        other = other || QByteArray(argv[i]) == OTHER_COMPOSITION_FLAG;
    const bool configured = qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
    bool software = configured ? qgetenv("QT_QUICK_BACKEND") == "software"
                               : choose_scene_graph_backend() == SceneGraph::software;
    if (configured && !other) {
        std::printf("window composition: as the environment sets it\n");
        return;
    }
    if (other)
        software = !software;
    QQuickWindow::setGraphicsApi(software ? QSGRendererInterface::Software : QSGRendererInterface::OpenGL);
    if (software)
        qputenv("QT_QUICK_BACKEND", "software");
    else
        qputenv("QSG_RHI_BACKEND", "opengl");
    std::printf("window composition: %s%s\n", software ? "software" : "OpenGL", other ? " (forced)" : "");
}

// Runs the event loop until `done` holds (checked every 2 ms) or `timeout_ms` has passed.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer tick;
    tick.setObjectName(QStringLiteral("bench"));   // the benchmark's own waiting, not the program's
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

// `window` shown at the benchmarks' size until `map`, its map, has loaded its page; false, with a
// line saying so, when the page never came.
inline bool show_until_map_ready(QWidget& window, MapWidget& map)
{
    window.resize(1400, 900);
    window.show();
    if (wait_until([&] { return map.page_ready(); }, 60000))
        return true;
    std::printf("map page not ready\n");
    return false;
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

// A 10 ms timer that records how late each of its ticks comes: the longest time the event
// loop could not react.
class StallMeter {
public:
    StallMeter()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(INTERVAL_MS);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            _worst = std::max(_worst, _clock.restart() - INTERVAL_MS);
        });
    }
    void start()
    {
        _worst = 0;
        _clock.start();
        _timer.start();
    }
    qint64 stop()
    {
        _timer.stop();
        return std::max(_worst, _clock.elapsed() - INTERVAL_MS);
    }

private:
    static constexpr int INTERVAL_MS = 10;
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _worst = 0;
};

}  // namespace skevlin::bench
