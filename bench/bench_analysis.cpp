// The analysis over a million sightings: derived columns, every filter at once, coverage cells
// and statistics, against the plain search-and-type filter and a bare pass over the rows, both
// measured in this run.
#include "skevlin/coverage_cells.h"
#include "skevlin/csv_loader.h"
#include "skevlin/derived_columns.h"
#include "skevlin/device_filter.h"
#include "skevlin/sighting_time.h"
#include "skevlin/survey_statistics.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>
#include <random>
#include <string>
#include <vector>

using namespace skevlin;

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// The median wall time; `cpu` gets the median CPU time of all threads, which on a machine
// shared with other work says more about this program than the wall time does.
double median_ms(int runs, const std::function<void()>& work, double* cpu = nullptr)
{
    std::vector<double> times, cpus;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const double cpu_start = cpu_ms();
        work();
        cpus.push_back(cpu_ms() - cpu_start);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::sort(cpus.begin(), cpus.end());
    if (cpu)
        *cpu = cpus[cpus.size() / 2];
    return times[times.size() / 2];
}

// A drive round a city: mostly Wi-Fi with the usual security mix, some BLE, BT and LTE, SSIDs
// nearly all distinct, one sighting a second.
std::string survey_text(std::size_t rows)
{
    static const char* AUTH[] = {"[WPA2-PSK-CCMP][RSN-PSK-CCMP][ESS]", "[WPA2-PSK-CCMP][ESS][WPS]",
                                 "[ESS]", "[WEP][ESS]", "[WPA3-SAE-CCMP][ESS]",
                                 "[WPA-PSK-TKIP][WPA2-PSK-CCMP][ESS]", "[WPA2-EAP-CCMP][ESS]", "[OWE]"};
    static const char* TYPE[] = {"WIFI", "WIFI", "WIFI", "WIFI", "WIFI", "WIFI", "BLE", "BLE", "BT", "LTE"};
    static const int CHANNEL[] = {1, 6, 11, 36, 44, 149, 6, 1};
    std::mt19937 random(7);
    std::string text = "MAC,SSID,AuthMode,FirstSeen,Channel,RSSI,CurrentLatitude,CurrentLongitude,Type,Vendor\n";
    text.reserve(rows * 120);
    char line[256];
    for (std::size_t i = 0; i < rows; ++i) {
        const unsigned r = unsigned(random());
        const unsigned t = unsigned(i);   // seconds after 2025-03-01 00:00:00, under a month
        const int n = std::snprintf(
            line, sizeof line, "%02x:%02x:%02x:%02x:%02x:%02x,net-%u,%s,2025-03-%02u %02u:%02u:%02u,%d,%d,%.6f,%.6f,%s,Vendor %u\n",
            unsigned(i >> 24) & 255, unsigned(i >> 16) & 255, unsigned(i >> 8) & 255, unsigned(i) & 255, r & 255,
            (r >> 8) & 255, unsigned(i % 700000), AUTH[r % 8], 1 + t / 86400, t / 3600 % 24, t / 60 % 60, t % 60,
            CHANNEL[(r >> 3) % 8], -30 - int((r >> 6) % 65), 51.3 + double((r >> 12) % 4000) / 10000,
            -0.3 + double((r >> 4) % 6000) / 10000, TYPE[(r >> 16) % 10], (r >> 20) % 400);
        text.append(line, std::size_t(n));
    }
    return text;
}

// The lower and upper quartiles of a sample of the values value(i) for i below n, NaNs left out:
// a choice that keeps some rows of any survey.
template <class Value>
std::pair<double, double> quartiles(std::size_t n, const Value& value)
{
    std::vector<double> sample;
    for (std::size_t i = 0; i < n; i += 97) {
        if (const double v = double(value(i)); v == v)
            sample.push_back(v);
    }
    std::sort(sample.begin(), sample.end());
    if (sample.empty())
        return {0, 0};
    return {sample[sample.size() / 4], sample[sample.size() * 3 / 4]};
}

}  // namespace

// bench_analysis [--rows N] [--file CSV] [--search TEXT]: the generated survey of N rows (1M
// by default), or a survey file, where the box and time range of "every filter" lie between the
// quartiles of its coordinates and of its times.
int main(int argc, char** argv)
{
    std::size_t N = 1'000'000;
    QString file;
    QString search = "net-1";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rows")
            N = std::size_t(std::stoull(argv[i + 1]));
        else if (option == "--file")
            file = QString::fromLocal8Bit(argv[i + 1]);
        else if (option == "--search")
            search = QString::fromLocal8Bit(argv[i + 1]);
    }
    const LoadResult loaded = file.isEmpty() ? load_csv_bytes(survey_text(N)) : load_wigle_csv(file);
    if (!loaded.ok()) {
        std::fprintf(stderr, "survey does not load: %s\n", qPrintable(loaded.error));
        return 1;
    }
    const DeviceTable& table = *loaded.table;
    N = table.row_count();
    constexpr int RUNS = 5;

    // References: a bare pass over the coordinates, and the search-and-type filter as it was.
    double sink = 0;
    const double pass_ms = median_ms(RUNS, [&] {
        for (std::size_t i = 0; i < table.row_count(); ++i)
            sink += table.lat(i) + table.lon(i);
    });
    FilterState plain;
    plain.search = search;
    plain.types = {"WIFI", "BLE"};
    std::size_t plain_rows = 0;
    double plain_cpu = 0;
    const double plain_ms = median_ms(RUNS, [&] { plain_rows = filter_rows(table, plain).size(); }, &plain_cpu);

    DerivedColumns derived;
    double derive_cpu = 0, ids_cpu = 0;
    const double derive_ms = median_ms(RUNS, [&] { derived = derive_columns(table); }, &derive_cpu);
    // The vendors' and SSIDs' text ids alone, which the derived columns include (in the window
    // they are made on a worker after the rest).
    std::size_t ids_bytes = 0, ssids = 0;
    const double ids_ms = median_ms(RUNS, [&] {
        const TextIds vendors = text_ids(table, Key::vendor);
        const TextIds names = text_ids(table, Key::ssid);
        ids_bytes = (vendors.row_count() + names.row_count()) * sizeof(std::uint32_t) +
                    (vendors.id_count() + names.id_count()) * (sizeof(std::uint32_t) + sizeof(std::uint64_t));
        ssids = names.id_count() - 1;
    }, &ids_cpu);

    FilterState all = plain;
    all.box = GeoBox{51.35, 51.65, -0.25, 0.25};
    if (!file.isEmpty()) {
        const auto [south, north] = quartiles(N, [&](std::size_t i) { return table.lat(i); });
        const auto [west, east] = quartiles(N, [&](std::size_t i) { return table.lon(i); });
        all.box = GeoBox{south, north, west, east};
    }
    all.security = security_bit(SecurityClass::open) | security_bit(SecurityClass::wep) |
                   security_bit(SecurityClass::wpa2);
    all.bands = band_bit(RadioBand::ghz_2_4);
    all.rssi_min = -80;
    all.rssi_max = -40;
    all.since = *parse_sighting_time(std::string_view("2025-03-02"));
    all.until = *parse_sighting_time(std::string_view("2025-03-10"));
    if (!file.isEmpty()) {
        const auto [since, until] = quartiles(N, [&](std::size_t i) {
            return derived.first_seen[i] == UNKNOWN_TIME ? NAN : double(derived.first_seen[i]);
        });
        all.since = std::int64_t(since);
        all.until = std::int64_t(until);
    }
    std::size_t all_rows = 0;
    double all_cpu = 0, analysis_cpu = 0, stats_cpu = 0;
    const double all_ms = median_ms(RUNS, [&] { all_rows = filter_rows(table, derived, all).size(); }, &all_cpu);
    FilterState analysis = all;
    analysis.search.clear();
    std::size_t analysis_rows = 0;
    const double analysis_ms =
        median_ms(RUNS, [&] { analysis_rows = filter_rows(table, derived, analysis).size(); }, &analysis_cpu);

    // Every sighting in view: a city at zoom 12, 8-pixel cells.
    const CoverageView city{12, GeoBox{51.25, 51.75, -0.4, 0.4}, 8};
    std::size_t cells = 0;
    const double count_ms = median_ms(RUNS, [&] {
        cells = coverage_cells(table, derived, nullptr, city, CoverageMeasure::sightings).cells.size();
    });
    const double signal_ms = median_ms(RUNS, [&] {
        coverage_cells(table, derived, nullptr, city, CoverageMeasure::strongest_signal);
    });
    const double stats_ms = median_ms(RUNS, [&] { survey_statistics(table, derived, nullptr); }, &stats_cpu);
    const std::vector<std::size_t> chosen = filter_rows(table, derived, analysis);
    double chosen_cpu = 0;
    const double chosen_ms = median_ms(RUNS, [&] { survey_statistics(table, derived, &chosen); }, &chosen_cpu);

    const bool filter_ok = all_ms < 50 && analysis_ms < 50;
    const bool coverage_ok = std::max(count_ms, signal_ms) < 100;
    const bool stats_ok = std::max(stats_ms, chosen_ms) < 100;
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    std::printf("analysis, %zu rows (references: one pass over the coordinates %.1f ms; search \"%s\" "
                "with WIFI and BLE, as before, %.1f ms, %zu rows)\n",
                N, pass_ms, qPrintable(plain.search), plain_ms, plain_rows);
    std::printf("  derived columns        %7.1f ms   (once per load, on a worker)   x%.1f a pass\n", derive_ms,
                derive_ms / pass_ms);
    std::printf("    of which text ids    %7.1f ms   (%zu distinct SSIDs; %.1f bytes a row)\n", ids_ms, ssids,
                double(ids_bytes) / double(N));
    std::printf("  every filter at once   %7.1f ms   target < 50 ms: %s   x%.2f the plain filter (%zu rows)\n",
                all_ms, verdict(all_ms < 50), all_ms / plain_ms, all_rows);
    std::printf("  all but the search     %7.1f ms   target < 50 ms: %s   x%.2f the plain filter (%zu rows)\n",
                analysis_ms, verdict(analysis_ms < 50), analysis_ms / plain_ms, analysis_rows);
    std::printf("  coverage, sightings    %7.1f ms   target < 100 ms: %s   x%.1f a pass (%zu cells)\n", count_ms,
                verdict(count_ms < 100), count_ms / pass_ms, cells);
    std::printf("  coverage, signal       %7.1f ms   target < 100 ms: %s   x%.1f a pass\n", signal_ms,
                verdict(signal_ms < 100), signal_ms / pass_ms);
    std::printf("  statistics             %7.1f ms   target < 100 ms: %s   x%.1f a pass\n", stats_ms,
                verdict(stats_ms < 100), stats_ms / pass_ms);
    std::printf("  statistics, filtered   %7.1f ms   target < 100 ms: %s   x%.1f a pass (%zu rows)\n", chosen_ms,
                verdict(chosen_ms < 100), chosen_ms / pass_ms, chosen.size());
    std::printf("  CPU time of all threads: the plain filter %.1f ms, every filter %.1f ms, all but the search %.1f ms, "
                "statistics %.1f ms, filtered %.1f ms, derived columns %.1f ms, text ids %.1f ms\n",
                plain_cpu, all_cpu, analysis_cpu, stats_cpu, chosen_cpu, derive_cpu, ids_cpu);
    if (sink == 42)
        std::printf(" \n");
    return filter_ok && coverage_ok && stats_ok ? 0 : 1;
}
