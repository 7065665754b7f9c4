/*
 * Decides between a run in the terminal and one with a window, then carries it out and returns the
 * process exit code. The decision is made on the raw arguments, because the two paths create
 * different application objects: QCoreApplication needs no display, QApplication does. Each path
 * parses the arguments only after its application object exists. A ConfigDirError from either path
 * ends as a message on stderr and exit code 1.
 */
#include "skevlin/app.h"

#include "skevlin/command_line.h"
#include "skevlin/config.h"
#include "skevlin/credential_store.h"
#include "skevlin/headless_export.h"
#include "skevlin/logging_config.h"
#include "skevlin/main_window.h"
#include "skevlin/map_widget.h"
#include "skevlin/scene_graph_backend.h"
#include "skevlin/theme.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <csignal>
#include <cstdio>

Q_LOGGING_CATEGORY(lcApp, "skevlin.app")

namespace skevlin {

namespace {

// Flushed at once, so the text is not held back in a buffer when the stream is a pipe or a file.
void print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

void refuse(const CommandLine& line)
{
    print(stderr, QStringLiteral("skevlin: ") + line.error + QLatin1Char('\n'));
}

// Help, version and export: no window, no display, no configuration folder.
int run_without_window(int argc, char** argv)
{
    setup_console_logging(LogLevel::Warning);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(APP_NAME);
    QCoreApplication::setApplicationVersion(VERSION);
    // QCoreApplication leaves window-system options in the list, whereas QApplication takes them
    // out itself, so they are removed here before parsing.
    const CommandLine line = parse_command_line(without_qt_gui_options(QCoreApplication::arguments()));
    switch (line.action) {
    case CommandLine::Action::show_help:
        print(stdout, usage_text());
        return 0;
    case CommandLine::Action::show_version:
        print(stdout, version_text() + QLatin1Char('\n'));
        return 0;
    // The only action that goes on past the switch; the others have returned by then.
    case CommandLine::Action::export_file:
        break;
    case CommandLine::Action::refuse:
        refuse(line);
        return EXIT_BAD_ARGUMENTS;
    case CommandLine::Action::open_window:   // a window-system option swallowed the rest
        print(stderr, usage_text());
        return EXIT_BAD_ARGUMENTS;
    }
    // Has to outlive the export, which is given its flag, and is asked afterwards which signal
    // arrived.
    const InterruptGuard guard;
    const ExportOutcome outcome = export_surveys(line.files, line.output, line.filter, line.devices,
                                                 guard.flag(), line.colours);
    print(outcome.exit_code == 0 ? stdout : stderr,
          (outcome.exit_code == 0 ? QString() : QStringLiteral("skevlin: ")) + outcome.message +
              QLatin1Char('\n'));
    // Follows the shell convention of 128 plus the signal number: SIGINT, 2, gives 130. SIGINT
    // also stands in when the guard holds no number.
    if (outcome.interrupted)
        return 128 + (guard.signal_number() ? guard.signal_number() : SIGINT);
    return outcome.exit_code;
}

int run_window(int argc, char** argv)
{
    setup_logging(LogLevel::Info);
    MapWidget::register_url_schemes();   // must precede the application object
    QApplication app(argc, argv);        // takes Qt's own options out of the arguments
    QApplication::setApplicationName(APP_NAME);
    QApplication::setApplicationVersion(VERSION);
    const CommandLine line = parse_command_line(QApplication::arguments());
    if (line.action != CommandLine::Action::open_window) {
        refuse(line);
        return EXIT_BAD_ARGUMENTS;
    }
    // Installed before the configuration is first read, since a save without a store drops the
    // tile API key from the file.
    set_credential_store(std::make_shared<KeychainCredentialStore>());
    choose_scene_graph_backend();

    const AppConfig config = load_config();
    apply_theme(app, config_text(config, "theme", QStringLiteral("dark")));

    MainWindow window;
    window.show();
    // The callback keeps its own copy of the list and runs once the event loop starts. With a
    // single file, mid(1) is an empty list.
    if (!line.files.isEmpty()) {
        // Through the window's own import, once the window is up: the first opened, the rest added.
        QTimer::singleShot(0, &window, [&window, files = line.files] {
            window._load_csv(files.constFirst());
            window._add_csvs(files.mid(1));
        });
    }
    return app.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (runs_without_window(argc, argv))
            return run_without_window(argc, argv);
        return run_window(argc, argv);
    } catch (const ConfigDirError& e) {
        std::fprintf(stderr, "Skevlin: %s\n", e.what());
        return 1;
    }
}

}  // namespace skevlin
