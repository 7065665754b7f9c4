// The program's own command-line options: files to open, or a conversion without a window.
#pragma once

#include "skevlin/device_filter.h"
#include "skevlin/device_index.h"
#include "skevlin/kml_writer.h"   // PlacemarkColours

#include <QString>
#include <QStringList>

#include <optional>

namespace skevlin {

// Exit statuses of the command line besides 0: a refused argument, a failed load or write.
inline constexpr int EXIT_BAD_ARGUMENTS = 2;
inline constexpr int EXIT_FAILED = 1;

struct CommandLine {
    enum class Action { open_window, export_file, show_help, show_version, refuse };

    Action action = Action::open_window;
    // open_window: the first to open at start, the others to add to it; export_file: the
    // inputs, merged
    QStringList files;
    QString output;      // export_file
    FilterState filter;  // export_file
    std::optional<PositionEstimate> devices;   // export_file: one row per device, so placed
    PlacemarkColours colours = PlacemarkColours::type;   // export_file: KML and KMZ styles
    QString error;       // refuse: the one message for standard error
};

// Whether the arguments ask for something that needs no window (--export, --help, --version or
// an option that only goes with --export). Decided before any application object exists, so
// that such a run never looks for a display.
bool runs_without_window(int argc, char** argv);

// The arguments without Qt's own window-system options (-platform NAME, -style NAME, -reverse,
// ...), which only a GUI application object would take out of them itself.
QStringList without_qt_gui_options(const QStringList& arguments);

// Reads the arguments, the first being the program. Never exits and prints nothing.
CommandLine parse_command_line(const QStringList& arguments);

// "--help": usage with an example.
QString usage_text();
// "--version": "Skevlin 1.2.3".
QString version_text();

}  // namespace skevlin
