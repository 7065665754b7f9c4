// Where the window's web view is composed: on the graphics card, or in software.
#pragma once

#include <QByteArray>

namespace skevlin {

// Whether an OpenGL renderer string names a rasterizer that runs on the processor.
bool is_software_rasterizer(const QByteArray& renderer);

enum class SceneGraph { as_configured, software };

// Composes the web view in software where OpenGL would itself be drawn by the processor (virtual
// machines, remote desktops): there every repaint of the window took 28-96 ms through OpenGL
// and 7 ms in software. A backend the user chose through Qt's environment variables stands.
// Call after the application object is made and before the first window.
SceneGraph choose_scene_graph_backend();

}  // namespace skevlin
