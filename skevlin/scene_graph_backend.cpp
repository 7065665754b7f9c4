/*
 * Asks a short-lived OpenGL context for its renderer, and switches Qt Quick to software drawing
 * when the name is that of a processor-driven one. A backend set in the environment is left alone.
 */
#include "skevlin/scene_graph_backend.h"

#include <QLoggingCategory>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

Q_LOGGING_CATEGORY(lcSceneGraph, "skevlin.scene_graph")

namespace skevlin {

namespace {

// The renderer string of the default OpenGL context; empty when there is none.
QByteArray opengl_renderer()
{
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface))
        return {};
    const auto* name = context.functions()->glGetString(GL_RENDERER);
    // Copied before the context is released, as the string belongs to it.
    const QByteArray renderer = name ? QByteArray(reinterpret_cast<const char*>(name)) : QByteArray();
    context.doneCurrent();
    return renderer;
}

}  // namespace

bool is_software_rasterizer(const QByteArray& renderer)
{
    // Whole names only: hardware drivers name LLVM too ("AMD Radeon … (radeonsi, LLVM 15 …)").
    static const char* const NAMES[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                        "swiftshader"};
    const QByteArray lower = renderer.toLower();
    for (const char* name : NAMES) {
        if (lower.contains(name))
            return true;
    }
    return false;
}

SceneGraph choose_scene_graph_backend()
{
    // Checked first, so a set variable also spares the probe, whatever its value.
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return SceneGraph::as_configured;
    const QByteArray renderer = opengl_renderer();
    // Without a context the name is empty, matches nothing and leaves the configuration as it is.
    if (!is_software_rasterizer(renderer))
        return SceneGraph::as_configured;
    // Qt needs this call before the first QQuickWindow is made, so the choice has to come earlier
    // than that.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    qCInfo(lcSceneGraph).noquote() << "OpenGL is drawn by the processor here (" + QString::fromUtf8(renderer)
                                          + "): the map is composed in software";
    return SceneGraph::software;
}

}  // namespace skevlin
