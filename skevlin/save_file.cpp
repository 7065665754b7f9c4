#include "skevlin/save_file.h"

#include <QFileInfo>

namespace skevlin {

bool open_save_file(QSaveFile& file)
{
    // QSaveFile writes beside the file a symbolic link points to, so look at that folder.
    const QFileInfo target(file.fileName());
    const QString real = target.exists() ? target.canonicalFilePath() : QString();
    const bool in_place_only = !real.isEmpty() && target.isFile() && target.isWritable() &&
                               !QFileInfo(QFileInfo(real).absolutePath()).isWritable();
    file.setDirectWriteFallback(in_place_only);
    return file.open(QIODevice::WriteOnly);
}

}  // namespace skevlin
