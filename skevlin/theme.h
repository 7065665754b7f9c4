#pragma once

#include <QString>

class QApplication;

namespace skevlin {

QString dark_style_sheet();
QString light_style_sheet();
// Installs the light sheet when theme (trimmed, lower-cased) is "light", else the dark one.
void apply_theme(QApplication& app, const QString& theme);

}  // namespace skevlin
