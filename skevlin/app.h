#pragma once

namespace skevlin {

inline constexpr const char* VERSION = "0.1.0";

// Start-up: logging, application object, theme, main window, event loop.
int main(int argc, char** argv);

}  // namespace skevlin
