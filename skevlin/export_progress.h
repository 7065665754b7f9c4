// The window's export of a selection to a file: large ones on a worker thread behind a progress
// dialog that can cancel them.
#pragma once

#include "skevlin/selection.h"
#include "skevlin/vector_export.h"   // export_cancelled_message()

#include <QString>

#include <cstddef>

class QWidget;

namespace skevlin {

// Above this many rows the export runs on a worker while a modal progress dialog is shown.
inline constexpr std::size_t BACKGROUND_EXPORT_ROWS = 100'000;

// Writes the selection's rows to `path` in the format the name asks for (table_export.h);
// returns when the file is written, has failed or was cancelled (then *error is
// export_cancelled_message() and no file is left). A large filtered selection is also copied
// out on the worker. KML and KMZ styles follow `colours`.
bool export_table_with_progress(QWidget* parent, const Selection& selection,
                                const ColumnMap& column_map, const QString& path, QString* error,
                                PlacemarkColours colours = PlacemarkColours::type);

}  // namespace skevlin
