#pragma once

namespace skevlin {

inline constexpr const char* VERSION = SKEVLIN_VERSION;

// Start-up: logging, application object, theme, main window, event loop.
int main(int argc, char** argv);

}  // namespace skevlin
