// The ten generated drives the device benchmarks read (bench/gen_drives.py: about a million
// devices seen again and again), and the process's peak memory to set against them.
#pragma once

#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace skevlin::bench {

// `given` when not empty, else bench/data/drives/drive-00.csv ... -09.csv, generated if absent;
// empty when they cannot be made.
inline QStringList drive_files(const QStringList& given)
{
    if (!given.isEmpty())
        return given;
    const QString dir = QStringLiteral(SKEVLIN_BENCH_DATA_DIR "/drives");
    QStringList files;
    for (int i = 0; i < 10; ++i)
        files << dir + QStringLiteral("/drive-%1.csv").arg(i, 2, 10, QLatin1Char('0'));
    if (!std::all_of(files.begin(), files.end(), [](const QString& f) { return QFileInfo::exists(f); })) {
        std::printf("generating %s ...\n", qPrintable(dir));
        std::fflush(stdout);
        const int status = QProcess::execute(
            QStringLiteral("python3"), {QStringLiteral(SKEVLIN_BENCH_DIR "/gen_drives.py"),
                                        QStringLiteral(SKEVLIN_BENCH_DATA_DIR "/wigle_1000000.csv"), dir});
        if (status != 0)
            return {};
    }
    return files;
}

// The process's resident memory now, from /proc; 0 where there is none.
inline double resident_mib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

inline double peak_mib()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace skevlin::bench
