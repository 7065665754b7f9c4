// Device-list refill and selection on a million devices, against the per-cell item table
// it replaced and against a bare scan of the same entries (both measured in this run).
#include "skevlin/device_list_panel.h"
#include "skevlin/device_table_builder.h"

#include <QApplication>
#include <QTableView>
#include <QTableWidget>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace skevlin;

namespace {

using Clock = std::chrono::steady_clock;

// Runs setup and work in turn, with only work between the two clock reads, so resetting state
// costs nothing in the result. The middle sample is taken after sorting: with 5 runs that is index
// 2, the third fastest, so one slow outlier does not move it. runs must be at least 1, since an
// empty vector has no middle element.
double median_ms(int runs, const std::function<void()>& setup, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        setup();
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::size_t heap_bytes()
{
    // uordblks counts bytes in use inside the malloc arenas and hblkhd those in blocks mapped
    // directly. Large vectors usually land in the second group, so both are needed to see a
    // million entries.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Builds the same synthetic columns on each call, with values derived from the row number, so runs
// are comparable. Row 1234 gets latitude 50.234 and longitude 237/997.
DeviceTablePtr make_table(std::size_t rows)
{
    DeviceTableBuilder table;
    for (Key key : {Key::lat, Key::lon}) {
        const std::size_t c = table.add_column(key, NumberKind::floating);
        for (std::size_t i = 0; i < rows; ++i)
            table.append_floating(c, key == Key::lat ? 50.0 + double(i % 1000) / 1000 : double(i % 997) / 997);
    }
    for (Key key : {Key::bssid, Key::ssid, Key::vendor}) {
        const std::size_t c = table.add_column(key, NumberKind::text, DeviceTableBuilder::TextPlace::shared_arena);
        char buffer[64];
        for (std::size_t i = 0; i < rows; ++i) {
            // The low three bytes of the row number become the last three octets: row 999999 is
            // 0x0f423f and gives 00:11:22:0f:42:3f. Addresses therefore stay distinct up to 2^24
            // rows, while vendors repeat every 300.
            const int n = key == Key::bssid
                              ? std::snprintf(buffer, sizeof buffer, "00:11:22:%02x:%02x:%02x",
                                              unsigned(i >> 16) & 255, unsigned(i >> 8) & 255,
                                              unsigned(i) & 255)
                          : key == Key::ssid ? std::snprintf(buffer, sizeof buffer, "net-%zu", i)
                                             : std::snprintf(buffer, sizeof buffer, "Vendor %zu",
                                                             i % 300);
            table.append_text(c, std::string_view(buffer, std::size_t(n)));
        }
    }
    return table.finish_shared(rows);
}

// Entry i carries i in both integer fields, which lets main compare a selected row directly with a
// point index. count must not exceed the table's rows.
std::vector<DeviceListEntry> entries_for(const DeviceTable& table, std::size_t count)
{
    std::vector<DeviceListEntry> entries;
    // Reserving the exact count avoids regrowth, which would add copying to the build time and
    // spare capacity to the buffer.
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back(DeviceListEntry::of(table.lat(i), table.lon(i), int(i), int(i)));
    return entries;
}

// The former per-cell widget: three items per row, the position values on column 0.
void fill_item_table(QTableWidget& widget, const DeviceTable& table, std::size_t count)
{
    widget.setRowCount(int(count));
    for (std::size_t r = 0; r < count; ++r) {
        // setItem hands each item to the widget, which deletes it, so nothing is freed here.
        auto* item = new QTableWidgetItem(_cell_text(table.value(Key::bssid, r)));
        item->setData(Qt::UserRole, table.lat(r));
        item->setData(Qt::UserRole + 1, table.lon(r));
        item->setData(Qt::UserRole + 2, int(r));
        item->setData(Qt::UserRole + 3, int(r));
        widget.setItem(int(r), 0, item);
        widget.setItem(int(r), 1, new QTableWidgetItem(_cell_text(table.value(Key::ssid, r))));
        widget.setItem(int(r), 2, new QTableWidgetItem(_cell_text(table.value(Key::vendor, r))));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    constexpr std::size_t N = 1'000'000;
    constexpr std::size_t N_ITEMS = 100'000;  // the item table is too slow to refill at N
    const DeviceTablePtr table = make_table(N);

    DeviceListPanel panel;
    panel.resize(400, 600);
    // Qt does not paint hidden widgets, so the panel has to be visible for the timed event passes
    // to include repainting.
    panel.show();
    QApplication::processEvents();

    // Refill: building the entries as the window does, handing them over, one event pass.
    std::vector<DeviceListEntry> entries;
    // Dropping the capacity as well as the contents makes each run start without an old buffer to
    // release.
    const double build_ms = median_ms(5, [&] { entries.clear(); entries.shrink_to_fit(); },
                                      [&] { entries = entries_for(*table, N); });
    // set_devices is given the entries by move, so setup must rebuild them before each run; that
    // cost is left out of this figure.
    const double refill_ms = median_ms(
        5, [&] { entries = entries_for(*table, N); panel.clear(); QApplication::processEvents(); },
        [&] { panel.set_devices(std::move(entries), table); QApplication::processEvents(); });

    panel.clear();
    QApplication::processEvents();
    // The baseline is read with the panel emptied and the shared table already built, so the
    // table's own columns are not charged to the entries.
    const std::size_t before = heap_bytes();
    panel.set_devices(entries_for(*table, N), table);
    QApplication::processEvents();
    const double model_bytes = double(heap_bytes() - before) / double(N);

    // Select the last row: the scan's worst case, plus the reveal.
    int target = int(N) - 1;
    // Setup lowers target before each run, so the five runs select 999998 down to 999994: a new
    // row each time, still near the end of the scan.
    const double select_ms = median_ms(
        5, [&] { panel._table->scrollToTop(); --target; },
        [&] { panel.select_row_by_point_index(target); QApplication::processEvents(); });
    // Row and point index coincide because entries_for numbers entries in order. This checks the
    // final run's selection.
    const bool selected = panel._table->currentIndex().row() == target;
    const auto& held = panel._model->entries();
    // Writing to a volatile keeps the optimizer from discarding the scan as unused.
    volatile std::size_t found = 0;
    const double bare_scan_ms = median_ms(5, [] {}, [&] {
        found = std::size_t(std::find_if(held.begin(), held.end(), [&](const DeviceListEntry& e) {
                                return e.point_index == target;
                            }) - held.begin());
    });

    // Reference: the per-cell item table, at a tenth of the size.
    QTableWidget items(0, 3);
    items.resize(400, 600);
    items.show();
    QApplication::processEvents();
    const std::size_t items_before = heap_bytes();
    const auto items_start = Clock::now();
    fill_item_table(items, *table, N_ITEMS);
    QApplication::processEvents();
    const double items_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - items_start).count();
    const double items_bytes = double(heap_bytes() - items_before) / double(N_ITEMS);
    // Scales the time by 1,000,000 / 100,000 = 10, assuming cost grows linearly with rows. The
    // memory figure is already per row and needs no scaling.
    const double items_ms_per_m = items_ms * double(N) / double(N_ITEMS);

    std::printf("device list, %zu entries (reference: item table at %zu rows, scaled)\n", N,
                N_ITEMS);
    std::printf("  build entries        %8.1f ms\n", build_ms);
    std::printf("  set_devices          %8.1f ms   target < 100 ms: %s   item table x%.0f slower\n",
                refill_ms, refill_ms < 100 ? "met" : "MISSED", items_ms_per_m / refill_ms);
    std::printf("  memory per entry     %8.1f B    target < 64 B:   %s   item table x%.0f more "
                "(%.0f B)\n",
                model_bytes, model_bytes < 64 ? "met" : "MISSED", items_bytes / model_bytes,
                items_bytes);
    std::printf("  select last row      %8.2f ms   target < 20 ms:  %s   x%.1f a bare scan "
                "(%.2f ms)%s\n",
                select_ms, select_ms < 20 ? "met" : "MISSED", select_ms / bare_scan_ms,
                bare_scan_ms, selected ? "" : "  (WRONG ROW)");
    // The exit status depends on the three targets and the row check, not on the item table. These
    // limits are repeated in the printed lines above, so change both together.
    const bool ok = refill_ms < 100 && model_bytes < 64 && select_ms < 20 && selected;
    return ok ? 0 : 1;
}
