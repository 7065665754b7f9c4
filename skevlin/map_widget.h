// Placeholder until the web map lands.
#pragma once

#include "skevlin/config.h"
#include "skevlin/map_bridge.h"

#include <QWidget>

namespace skevlin {

class MapWidget : public QWidget {
    Q_OBJECT
public:
    explicit MapWidget(const AppConfig& config, QWidget* parent = nullptr);
    void set_config(const AppConfig& config) { _config = config; }
    void run_js(const QString& code);
    // Must run before the QApplication exists (registers the private URL scheme, if any).
    static void register_url_schemes();

    MapBridge* bridge = nullptr;

private:
    AppConfig _config;
};

}  // namespace skevlin
