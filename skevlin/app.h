#pragma once

namespace skevlin {

// The project version, given by the build.
inline constexpr const char* VERSION = SKEVLIN_VERSION;

// Start-up: logging, application object, theme, main window, event loop.
int main(int argc, char** argv);

}  // namespace skevlin
