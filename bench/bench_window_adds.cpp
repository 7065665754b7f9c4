// Drives added one by one in the real window: the ten generated 1M-row drives of bench_devices
// (about a million devices seen again and again), the first opened, each next one through
// "Add CSV…", each until the merged table is on the map. For every add: the time until then,
// against the window's own load of the same file (the first one opened, in this run), and the
// longest event-loop stall meanwhile (a 10 ms timer measuring its own lateness). Then the
// program's peak memory against the files' total size.
//
// Usage: bench_window_adds [--files N] [DRIVE.csv...]   (default: bench/data/drives/drive-00.csv
//                                                       ... -09.csv, generated if absent)
// Exits 1 when a target is missed: a stall over 200 ms, or peak memory over twice the files.
#include "skevlin/main_window.h"
#include "skevlin/map_widget.h"
#include "skevlin/survey_merge.h"
#include "bench_drives.h"
#include "bench_wait.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

using namespace skevlin;
using bench::StallMeter;
using bench::wait_until;
using bench::ms_since;
using bench::peak_mib;

namespace {

constexpr qint64 TARGET_STALL_MS = 200;
constexpr double TARGET_MEMORY = 2.0;   // peak resident memory, as a multiple of the files

// Until the window holds `files` surveys, has nothing more to load or merge, and the page shows
// every point of the selection.
bool on_show(MainWindow& w, std::size_t files)
{
    if (!wait_until([&] { return !w._loader && !w._merging && w._surveys && w._surveys->files.size() == files; },
                    600000))
        return false;
    const qulonglong wanted = w._selection.count();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 600000) {
        if (bench::eval(*w._map_widget, QStringLiteral("window.skevlin.pointCount()")).toULongLong() == wanted)
            return true;
        wait_until([] { return false; }, 20);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    bench::choose_composition(argc, argv);
    int count = 10;
    QStringList given;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--files" && i + 1 < argc)
            count = QByteArray(argv[++i]).toInt();
        else if (!a.startsWith("--"))
            given << QString::fromLocal8Bit(a);
    }
    const QStringList files = bench::drive_files(given).mid(0, count);
    if (files.isEmpty()) {
        std::fprintf(stderr, "bench_window_adds: no drives to read\n");
        return 1;
    }
    qint64 bytes = 0;
    for (const QString& f : files)
        bytes += QFileInfo(f).size();

    MainWindow w;
    if (!bench::show_until_map_ready(w, *w._map_widget))
        return 1;
    const double empty_mib = peak_mib();
    std::printf("bench_window_adds: %lld files, %.1f MiB\n", (long long)files.size(), double(bytes) / 1048576.0);
    std::printf("  %-28s %10s %12s %8s %11s %-12s %s\n", "step", "rows", "on show", "x open", "stall", "verdict",
                "resident / peak");
    bool ok = true;
    double open_ms = 0;
    StallMeter meter;
    for (qsizetype k = 0; k < files.size(); ++k) {
        QElapsedTimer t;
        meter.start();
        t.start();
        w._add_csvs({files[k]});
        if (!on_show(w, std::size_t(k + 1))) {
            std::printf("  %s never came on show\n", qPrintable(files[k]));
            return 1;
        }
        const double ms = ms_since(t);
        const qint64 stall = meter.stop();
        if (k == 0)
            open_ms = ms;
        const bool step_ok = stall <= TARGET_STALL_MS;
        ok &= step_ok;
        const QString step = (k == 0 ? QStringLiteral("open ") : QStringLiteral("add ")) + QFileInfo(files[k]).fileName();
        std::printf("  %-28s %10zu %9.0f ms %7.2fx %5lld ms (<= %lld) %-6s %6.0f / %.0f MiB\n", qPrintable(step),
                    w._selection.total(), ms, ms / open_ms, (long long)stall, (long long)TARGET_STALL_MS,
                    step_ok ? "ok" : "MISSED", bench::resident_mib(), peak_mib());
        std::fflush(stdout);
    }
    const double peak = peak_mib();
    const double ratio = peak * 1048576.0 / double(bytes);
    const bool memory_ok = ratio <= TARGET_MEMORY;
    ok &= memory_ok;
    std::printf("  program peak memory %.0f MiB (%.0f MiB with the empty window): x%.2f the files (<= %.1f) %s\n", peak,
                empty_mib, ratio, TARGET_MEMORY, memory_ok ? "ok" : "MISSED");
    std::printf(ok ? "window adds: targets met\n" : "window adds: targets missed\n");
    return ok ? 0 : 1;
}
