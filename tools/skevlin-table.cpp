// skevlin-table FILE [--export OUT] [--time] [--abandon-after MS]
// Loads FILE as the application does and prints its row count and columns; --export writes
// the table back out as the application's export does, in the format OUT's name asks for;
// --time reports the load's duration (and the export's) and the process's peak memory; --abandon-after cancels the load after MS milliseconds and
// reports how long the loader took to stop.
#include "skevlin/csv_loader.h"
#include "skevlin/table_export.h"

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <time.h>

#include <sys/resource.h>

namespace {

const char* kind_name(skevlin::NumberKind kind)
{
    switch (kind) {
    case skevlin::NumberKind::integer: return "integer";
    case skevlin::NumberKind::floating: return "floating";
    default: return "text";
    }
}

// Processor time of the whole process (every thread), which a busy machine does not stretch.
double cpu_seconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int usage()
{
    std::fputs("usage: skevlin-table FILE [--export OUT] [--time] [--abandon-after MS]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    QString file;
    QString export_path;
    bool timing = false;
    int abandon_ms = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--time") == 0) {
            timing = true;
        } else if (std::strcmp(argv[i], "--abandon-after") == 0) {
            if (++i >= argc)
                return usage();
            abandon_ms = std::atoi(argv[i]);
        } else if (std::strcmp(argv[i], "--export") == 0) {
            if (++i >= argc)
                return usage();
            export_path = QString::fromLocal8Bit(argv[i]);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage();
        } else if (file.isEmpty()) {
            file = QString::fromLocal8Bit(argv[i]);
        } else {
            return usage();
        }
    }
    if (file.isEmpty())
        return usage();

    if (abandon_ms >= 0) {
        std::atomic<bool> cancel {false};
        std::atomic<qint64> cancelled_at {0};
        QElapsedTimer clock;
        clock.start();
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(abandon_ms));
            cancelled_at = clock.nsecsElapsed();
            cancel = true;
        });
        const skevlin::LoadResult result = skevlin::load_wigle_csv(file, &cancel);
        const qint64 ended = clock.nsecsElapsed();
        canceller.join();
        if (result.ok()) {
            std::printf("finished before being abandoned (%.1f ms)\n", double(ended) / 1e6);
            return 0;
        }
        std::printf("%s\nstopped %.1f ms after the request\n", result.error.toUtf8().constData(),
                    double(ended - cancelled_at) / 1e6);
        return 0;
    }

    QElapsedTimer timer;
    timer.start();
    const double cpu_at_start = cpu_seconds();
    const skevlin::LoadResult result = skevlin::load_wigle_csv(file);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double load_cpu = cpu_seconds() - cpu_at_start;
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", result.error.toUtf8().constData());
        return 1;
    }
    const skevlin::DeviceTable& table = *result.table;
    std::printf("%zu rows\n", table.row_count());
    for (const auto& [key, header] : result.column_map.entries()) {
        std::printf("%s\t%s\t%s\n", skevlin::key_name(key).toUtf8().constData(),
                    header.toUtf8().constData(), kind_name(table.column_kind(key)));
    }
    if (timing) {
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("load seconds\t%.3f\n", seconds);
        std::printf("load cpu seconds\t%.3f\n", load_cpu);
        std::printf("peak memory MB\t%.1f\n", double(usage.ru_maxrss) / 1024.0);
    }
    if (!export_path.isEmpty()) {
        QString error;
        timer.restart();
        const double cpu_before = cpu_seconds();
        if (!skevlin::export_table(table, result.column_map, export_path, &error)) {
            std::fprintf(stderr, "%s\n", error.toUtf8().constData());
            return 1;
        }
        if (timing) {
            std::printf("export seconds\t%.3f\n", double(timer.nsecsElapsed()) / 1e9);
            std::printf("export cpu seconds\t%.3f\n", cpu_seconds() - cpu_before);
        }
    }
    return 0;
}
