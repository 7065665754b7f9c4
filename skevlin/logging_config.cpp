/*
 * Writes log messages of the "skevlin" category tree to the console and, after setup_logging, to a
 * log file as well, and passes other categories to the handler and filter that were there before.
 * category_filter decides which levels are enabled; message_handler formats and writes what gets
 * through. The first setup call installs both and fixes the destination, while later calls change
 * only the level.
 */
#include "skevlin/logging_config.h"

#include "skevlin/config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace skevlin {

namespace {

// Guards handlers_installed, console and log_file, and keeps lines from different threads whole.
std::mutex log_mutex;
bool handlers_installed = false;
QFile* log_file = nullptr;   // kept open for the life of the process
FILE* console = stdout;
QtMessageHandler previous_handler = nullptr;
QLoggingCategory::CategoryFilter previous_filter = nullptr;
std::atomic<LogLevel> current_level{LogLevel::Info};

bool in_tree(const char* name)
{
    // The dot is part of the comparison: "skevlin.csv_loader" is in the tree, "skevlinx" is not.
    return qstrcmp(name, "skevlin") == 0 || qstrncmp(name, "skevlin.", 8) == 0;
}

const char* level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "DEBUG";
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    case QtCriticalMsg: return "ERROR";
    case QtFatalMsg: return "CRITICAL";
    }
    return "INFO";
}

// Needed because Qt's own values are not in order of severity: QtInfoMsg is the highest.
// LogLevel's values must follow this scale, as category_filter compares the two.
int rank(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return 0;
    case QtInfoMsg: return 1;
    case QtWarningMsg: return 2;
    default: return 3;
    }
}

void category_filter(QLoggingCategory* category)
{
    if (!in_tree(category->categoryName())) {
        if (previous_filter)
            previous_filter(category);
        return;
    }
    const int min = int(current_level.load());
    for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
        category->setEnabled(type, rank(type) >= min);
}

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!context.category || !in_tree(context.category)) {
        if (previous_handler)
            previous_handler(type, context, message);
        return;
    }
    // Formatted before the lock is taken, so that other threads wait only for the writing.
    const QByteArray line =
        (format_log_record(level_name(type), context.category, message) + '\n').toUtf8();
    std::lock_guard lock(log_mutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), console);
    std::fflush(console);
    if (log_file) {
        log_file->write(line);
        log_file->flush();
    }
}

}  // namespace

QString format_log_record(const QString& level, const QString& logger, const QString& message)
{
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return time + QStringLiteral(" [") + level + QStringLiteral("] ") + logger +
           QStringLiteral(": ") + message;
}

namespace {

void install_handlers(LogLevel level, bool with_file)
{
    current_level = level;
    {
        std::lock_guard lock(log_mutex);
        if (handlers_installed) {
            // The result is ignored on purpose: it is category_filter itself, and kept as
            // previous_filter it would call itself without end.
            QLoggingCategory::installFilter(category_filter);   // re-applies the level
            return;
        }
        handlers_installed = true;
        if (!with_file) {
            console = stderr;
        } else {
            auto* file = new QFile(CONFIG_DIR() + QStringLiteral("/skevlin.log"));
            // If the file cannot be opened, logging goes on with the console alone.
            if (file->open(QIODevice::WriteOnly | QIODevice::Append))
                log_file = file;
            else
                delete file;
        }
    }
    // Comes after the destinations are set, so that the first message finds them ready.
    previous_handler = qInstallMessageHandler(message_handler);
    previous_filter = QLoggingCategory::installFilter(category_filter);
}

}  // namespace

void setup_logging(LogLevel level)
{
    // The log file is opened inside this folder, so it has to exist first. On failure nothing has
    // been installed yet.
    if (!QDir().mkpath(CONFIG_DIR()))
        throw ConfigDirError(
            QStringLiteral("Cannot create folder %1").arg(CONFIG_DIR()).toStdString());
    install_handlers(level, true);
}

void setup_console_logging(LogLevel level)
{
    install_handlers(level, false);
}

}  // namespace skevlin
