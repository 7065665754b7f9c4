#include "skevlin/derived_columns.h"

#include "skevlin/background_work.h"
#include "skevlin/device_filter.h"
#include "skevlin/sighting_time.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace skevlin {

namespace {

TypeCode type_code_of(std::string_view raw)
{
    const QString type = QString::fromUtf8(raw.data(), qsizetype(raw.size())).trimmed().toUpper();
    if (type.isEmpty())
        return TypeCode::untyped;
    for (std::size_t k = 0; k < FILTER_TYPES.size(); ++k) {
        if (type == FILTER_TYPES[k])
            return TypeCode(k);
    }
    return TypeCode::other;
}

// Calls code_of once per distinct text of the column (types and AuthMode texts repeat
// endlessly) and stores its answer for every row; rows without text get `missing`.
template <class Code, class Decide>
void code_text_column(const DeviceTable& table, Key key, ColumnVector<Code>& out, Code missing,
                      Decide&& code_of)
{
    std::unordered_map<std::string_view, Code> seen;
    const bool present = table.has_column(key);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!present || table.is_missing(key, i)) {
            out[i] = missing;
            continue;
        }
        const std::string_view text = table.text_view(key, i);
        auto it = seen.find(text);
        if (it == seen.end())
            it = seen.emplace(text, code_of(text)).first;
        out[i] = it->second;
    }
}

ColumnVector<TypeCode> type_codes(const DeviceTable& table)
{
    ColumnVector<TypeCode> codes(table.row_count(), TypeCode::untyped);
    if (table.column_kind(Key::type) == NumberKind::text)
        code_text_column(table, Key::type, codes, TypeCode::untyped, type_code_of);
    return codes;
}

ColumnVector<SecurityClass> security_classes(const DeviceTable& table,
                                             const ColumnVector<TypeCode>& types)
{
    ColumnVector<SecurityClass> classes(table.row_count(), SecurityClass::unknown);
    if (table.column_kind(Key::encryption) == NumberKind::text)
        code_text_column(table, Key::encryption, classes, SecurityClass::unknown, security_class_of);
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (types[i] != TypeCode::wifi)
            classes[i] = SecurityClass::none;
    }
    return classes;
}

ColumnVector<RadioBand> radio_bands(const DeviceTable& table, const ColumnVector<TypeCode>& types)
{
    const ColumnVector<double> channels = numbers_of(table, Key::channel);
    ColumnVector<RadioBand> bands(table.row_count(), RadioBand::none);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        if (types[i] == TypeCode::wifi && !std::isnan(channels[i]))
            bands[i] = band_of_channel(channels[i]);
    }
    return bands;
}

double number_in(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : NAN;
}

}  // namespace

ColumnVector<double> numbers_of(const DeviceTable& table, Key key)
{
    const std::size_t rows = table.row_count();
    ColumnVector<double> out(rows, NAN);
    for (const DeviceTable::Column& c : table.columns()) {
        if (c.key != key || c.all_missing)
            continue;
        for (std::size_t i = 0; i < rows; ++i) {
            if (c.missing[i])
                continue;
            switch (c.kind) {
            case NumberKind::integer: out[i] = double(c.ints[i]); break;
            case NumberKind::floating: out[i] = c.doubles[i]; break;
            case NumberKind::text: out[i] = number_in(table.text_view(key, i)); break;
            }
        }
    }
    return out;
}

namespace {

DerivedColumns columns_of(const DeviceTable& table)
{
    DerivedColumns d;
    // Reading the times is the longest part: it goes on beside the rest.
    run_in_parts(2, [&](std::size_t part) {
        if (part == 0) {
            d.first_seen = first_seen_times(table);
            return;
        }
        d.type = type_codes(table);
        d.security = security_classes(table, d.type);
        d.band = radio_bands(table, d.type);
        const ColumnVector<double> signal = numbers_of(table, Key::signal);
        d.signal.resize(signal.size());
        for (std::size_t i = 0; i < signal.size(); ++i)
            d.signal[i] = float(signal[i]);
    });
    return d;
}

}  // namespace

class PendingNameIds {
public:
    explicit PendingNameIds(std::shared_ptr<const NameIds> ready) : _ready(std::move(ready)) {}
    PendingNameIds(BackgroundTask<std::shared_ptr<const NameIds>> task, std::shared_ptr<std::atomic<bool>> stop)
        : _task(std::move(task)), _stop(std::move(stop))
    {
    }
    // Nobody can ask for the ids any more: a worker still making them stops (seconds of a core
    // at 10M rows, after a table replaced at once).
    ~PendingNameIds()
    {
        if (_stop)
            _stop->store(true);
    }

    std::shared_ptr<const NameIds> get()
    {
        std::lock_guard lock(_mutex);
        if (!_ready) {
            if (_task.is_running())
                return nullptr;
            const std::optional<std::shared_ptr<const NameIds>> made = _task.result();
            _ready = made ? *made : std::make_shared<const NameIds>();   // an empty one: texts are counted
        }
        return _ready;
    }

private:
    std::mutex _mutex;
    BackgroundTask<std::shared_ptr<const NameIds>> _task;
    std::shared_ptr<const NameIds> _ready;
    std::shared_ptr<std::atomic<bool>> _stop;
};

std::shared_ptr<const NameIds> DerivedColumns::name_ids() const
{
    return pending_ids ? pending_ids->get() : nullptr;
}

DerivedColumns derive_columns(const DeviceTable& table)
{
    DerivedColumns d = columns_of(table);
    d.pending_ids = std::make_shared<PendingNameIds>(std::make_shared<const NameIds>(name_ids(table)));
    return d;
}

DerivedColumns derive_columns(const DeviceTablePtr& table)
{
    DerivedColumns d = columns_of(*table);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Made where they take no time from what the user is doing: on both cores they came as a
    // drag of the time window began, and stalled the window for 110-124 ms in two runs of seven.
    // Waiting for an idle core, the work holds its table weakly: on a busy machine jobs of
    // tables already replaced queued up, and each kept a whole table alive (ten adds of 1M
    // rows ended with five old tables, 5.5 GB more than the one in force).
    const std::weak_ptr<const DeviceTable> weak = table;
    d.pending_ids = std::make_shared<PendingNameIds>(
        run_in_background<std::shared_ptr<const NameIds>>(
            nullptr,
            [weak, stop](WorkControl&) {
                const DeviceTablePtr held = weak.lock();
                if (!held || stop->load())
                    return std::make_shared<const NameIds>();
                return std::make_shared<const NameIds>(name_ids(*held, stop.get(), Spread::calling_thread));
            },
            {}, idle_pool()),
        stop);
    return d;
}

}  // namespace skevlin
