// Devices over many drives: ten generated 1M-row files that see about a million devices again
// and again (bench/gen_drives.py), merged, then indexed. Each figure is set against the
// loader's time for the same rows, measured in this run.
//
// Usage: bench_devices [--dump OUT] [DRIVE.csv...]   (default: bench/data/drives/drive-00.csv
//                                                    ... -09.csv, generated if absent)
// --dump writes everything the index holds to OUT in a fixed binary form, so that the results
// of two builds can be compared with cmp.
#include "skevlin/csv_loader.h"
#include "skevlin/device_index.h"
#include "skevlin/sighting_time.h"
#include "skevlin/survey_merge.h"
#include "skevlin/text_cells.h"
#include "bench_drives.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace skevlin;
using bench::drive_files;
using bench::peak_mib;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Of every thread of the process: on a machine shared with other work the wall time says
// more about the others than about this program.
double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Per row its device, then per device its rows and figures, through the public accessors only,
// so the dump of any build reads the same.
bool dump_index(const DeviceIndex& index, const QString& path)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<std::uint64_t> words;
    const auto flush = [&] {
        out.write(reinterpret_cast<const char*>(words.data()), qint64(words.size() * sizeof(std::uint64_t)));
        words.clear();
    };
    words.push_back(index.row_count());
    words.push_back(index.device_count());
    for (std::size_t r = 0; r < index.row_count(); ++r) {
        words.push_back(std::uint64_t(index.device_of_row(r)));
        if (words.size() >= 65536)
            flush();
    }
    for (std::size_t d = 0; d < index.device_count(); ++d) {
        words.push_back(index.sightings(d));
        for (std::size_t k = 0; k < index.sightings(d); ++k)
            words.push_back(std::uint64_t(index.sighting_rows(d)[k]));
        words.push_back(std::uint64_t(index.first_seen(d)));
        words.push_back(std::uint64_t(index.last_seen(d)));
        words.push_back(std::bit_cast<std::uint64_t>(index.best_signal(d)));
        words.push_back(index.representative_row(d));
        for (const PositionEstimate e : {PositionEstimate::strongest, PositionEstimate::weighted}) {
            words.push_back(std::bit_cast<std::uint64_t>(index.lat(d, e)));
            words.push_back(std::bit_cast<std::uint64_t>(index.lon(d, e)));
            words.push_back(std::bit_cast<std::uint64_t>(index.spread_radius(d, e)));
        }
        if (words.size() >= 65536)
            flush();
    }
    flush();
    return out.error() == QFileDevice::NoError;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString dump_path;
    if (args.size() >= 2 && args.front() == QLatin1String("--dump")) {
        dump_path = args[1];
        args = args.mid(2);
    }
    const QStringList files = drive_files(args);
    if (files.isEmpty()) {
        std::fprintf(stderr, "bench_devices: no drives to read\n");
        return 1;
    }

    // Reference: the loader on the same rows.
    std::vector<LoadedSurvey> loaded;
    std::vector<double> file_load_s;
    double load_s = 0, hash_s = 0;
    std::size_t rows = 0, bytes = 0;
    for (const QString& f : files) {
        const auto start = Clock::now();
        LoadResult r = load_wigle_csv(f);
        file_load_s.push_back(seconds_since(start));
        load_s += file_load_s.back();
        if (!r.ok()) {
            std::fprintf(stderr, "bench_devices: %s: %s\n", qPrintable(f), qPrintable(r.error));
            return 1;
        }
        rows += r.table->row_count();
        bytes += std::size_t(QFileInfo(f).size());
        const auto hash_start = Clock::now();
        SurveyFile id = identify_survey_file(f);
        hash_s += seconds_since(hash_start);
        loaded.push_back(LoadedSurvey{r.table, r.column_map, id});
    }
    std::printf("%zu files, %zu rows, %.1f MiB; loader %.3f s for all (%.3f s a file)\n", std::size_t(files.size()),
                rows, double(bytes) / 1048576.0, load_s, load_s / double(files.size()));
    std::printf("  content hashes   %7.3f s, x%.2f the loader\n", hash_s, hash_s / load_s);

    // Adding the files one by one, as "Add CSV..." does. Each add should cost about the same,
    // whatever was added before: its time against loading its file.
    MergedSurveys merged;
    double add_total = 0, add_max = 0, second_add = 0, last_add = 0;
    std::printf("  each add (x its file's load):");
    for (std::size_t f = 0; f < loaded.size(); ++f) {
        const auto start = Clock::now();
        MergeOutcome out = add_survey(merged, loaded[f]);
        const double t = seconds_since(start);
        std::printf(" %.2f", t / file_load_s[f]);
        add_total += t;
        add_max = std::max(add_max, t);
        (f == 1 ? second_add : last_add) = t;
        merged = std::move(out.merged);
    }
    std::printf("\n  add one by one   total %7.3f s, slowest add %.3f s (the %zu-row table), x%.2f the loader\n",
                add_total, add_max, merged.table->row_count(), add_total / load_s);
    std::printf("                   last add x%.2f the second (the first only takes the table)\n",
                second_add > 0 ? last_add / second_add : 0.0);
    std::printf("                   %zu rows kept, %zu repeated sightings skipped\n", merged.table->row_count(),
                merged.duplicates);

    // All at once, as the command line does.
    double at_once = 1e9;
    for (int run = 0; run < 2; ++run) {
        const auto start = Clock::now();
        const MergeOutcome out = merge_surveys(loaded);
        at_once = std::min(at_once, seconds_since(start));
        if (out.merged.table->row_count() != merged.table->row_count()) {
            std::fprintf(stderr, "bench_devices: merging at once kept other rows\n");
            return 1;
        }
    }
    std::printf("  merge at once    %7.3f s, x%.2f the loader\n", at_once, at_once / load_s);
    loaded.clear();

    // The device index of everything.
    double index_s = 1e9, index_cpu_s = 1e9;
    std::size_t devices = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        const DeviceIndex index = build_device_index(*merged.table);
        index_s = std::min(index_s, seconds_since(start));
        index_cpu_s = std::min(index_cpu_s, cpu_seconds() - cpu_start);
        devices = index.device_count();
        if (run == 0 && !dump_path.isEmpty() && !dump_index(index, dump_path)) {
            std::fprintf(stderr, "bench_devices: cannot write %s\n", qPrintable(dump_path));
            return 1;
        }
    }
    const bool index_ok = index_s < 1.0;
    std::printf("  device index     %7.3f s for %zu rows, %zu devices   target < 1 s: %s   x%.2f the loader\n",
                index_s, merged.table->row_count(), devices, index_ok ? "ok" : "MISSED", index_s / load_s);
    std::printf("                   CPU time of all its threads %.3f s\n", index_cpu_s);
    // With the times the derived columns hold already, as the window has them.
    const ColumnVector<std::int64_t> times = first_seen_times(*merged.table);
    double timed_s = 1e9, timed_cpu_s = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        const DeviceIndex index = build_device_index(*merged.table, times);
        timed_s = std::min(timed_s, seconds_since(start));
        timed_cpu_s = std::min(timed_cpu_s, cpu_seconds() - cpu_start);
    }
    std::printf("  ... times given  %7.3f s, CPU %.3f s   x%.2f the loader\n", timed_s, timed_cpu_s, timed_s / load_s);
    // The index's per-row MAC reading on its own, one thread: what the numbering pays for it.
    {
        const TextCells macs(*merged.table, Key::bssid);
        std::string buffer;
        std::size_t addresses = 0;
        std::uint64_t sum = 0;
        double mac_cpu_s = 1e9;
        for (int run = 0; run < 3; ++run) {
            const double cpu_start = cpu_seconds();
            addresses = 0;
            for (std::size_t row = 0; row < merged.table->row_count(); ++row) {
                const std::optional<std::uint64_t> a = parse_mac(macs.text(row, buffer));
                addresses += a.has_value();
                sum += a.value_or(0);
            }
            mac_cpu_s = std::min(mac_cpu_s, cpu_seconds() - cpu_start);
        }
        std::printf("  MAC texts read   %7.3f s CPU, %.1f ns a row, %zu addresses (sum %llx)\n", mac_cpu_s,
                    mac_cpu_s * 1e9 / double(std::max<std::size_t>(merged.table->row_count(), 1)), addresses,
                    static_cast<unsigned long long>(sum));
    }
    std::printf("  peak memory      %7.0f MiB (files %.0f MiB, x%.2f)\n", peak_mib(), double(bytes) / 1048576.0,
                peak_mib() * 1048576.0 / double(bytes));
    return index_ok ? 0 : 1;
}
