// Opening a file for replacement: atomic where it can be, in place where only that works.
#pragma once

#include <QSaveFile>

namespace skevlin {

// Opens `file` for writing. The new content goes to a temporary file beside the target and
// replaces it on commit(), so a failed write leaves the old file whole. Only where the folder
// is read-only but the file itself exists and is writable (managed set-ups) is the file
// written in place, since no temporary file can be made there.
bool open_save_file(QSaveFile& file);

}  // namespace skevlin
