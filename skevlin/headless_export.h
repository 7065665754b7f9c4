// Converting one survey file without a window: read, filter, write, one line of outcome.
#pragma once

#include "skevlin/csv_loader.h"
#include "skevlin/device_filter.h"
#include "skevlin/device_index.h"
#include "skevlin/kml_writer.h"   // PlacemarkColours

#include <QString>

#include <atomic>
#include <optional>

namespace skevlin {

struct ExportOutcome {
    int exit_code = 0;       // 0, or EXIT_FAILED (command_line.h)
    bool interrupted = false;
    QString message;         // standard output when exit_code is 0, else standard error
};

// Reads `input`, keeps the rows that pass `filter` and writes them to `output` exactly as the
// window's export writes a selection, in the format the name asks for (table_export.h). Touches
// neither the configuration nor the recent files. `cancel`, when set, abandons the read.
ExportOutcome export_survey(const QString& input, const QString& output, const FilterState& filter,
                            const std::atomic<bool>* cancel = nullptr);

// The same over several files merged as the window adds them (a repeated sighting kept once).
// With `devices`, writes one row per device instead: its representative row at the position
// that estimate gives, kept when that row passes `filter`. KML and KMZ styles follow `colours`.
ExportOutcome export_surveys(const QStringList& inputs, const QString& output, const FilterState& filter,
                             std::optional<PositionEstimate> devices, const std::atomic<bool>* cancel = nullptr,
                             PlacemarkColours colours = PlacemarkColours::type);

// Reads a survey named on the command line. "-" is standard input; it, and any other input that
// is not a regular file (a named pipe, /dev/stdin), is first copied to a temporary file named
// after its compression, which is gone again on return.
LoadResult load_survey_input(const QString& input, const std::atomic<bool>* cancel);

// While alive, SIGINT and SIGTERM set flag() instead of ending the process, so an abandoned
// read stops cleanly and leaves no temporary file behind.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    const std::atomic<bool>* flag() const;
    int signal_number() const;   // 0 until a signal came
};

}  // namespace skevlin
