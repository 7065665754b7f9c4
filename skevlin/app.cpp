#include "skevlin/app.h"

#include "skevlin/config.h"
#include "skevlin/credential_store.h"
#include "skevlin/logging_config.h"
#include "skevlin/main_window.h"
#include "skevlin/map_widget.h"
#include "skevlin/theme.h"

#include <QApplication>

#include <cstdio>

namespace skevlin {

int main(int argc, char** argv)
{
    try {
        setup_logging(LogLevel::Info);
        MapWidget::register_url_schemes();   // must precede the application object
        QApplication app(argc, argv);
        QApplication::setApplicationName(APP_NAME);
        QApplication::setApplicationVersion(VERSION);
        set_credential_store(std::make_shared<KeychainCredentialStore>());

        const AppConfig config = load_config();
        apply_theme(app, config_text(config, "theme", QStringLiteral("dark")));

        MainWindow window;
        window.show();
        return app.exec();
    } catch (const ConfigDirError& e) {
        std::fprintf(stderr, "Skevlin: %s\n", e.what());
        return 1;
    }
}

}  // namespace skevlin
