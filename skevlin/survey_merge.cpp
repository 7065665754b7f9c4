#include "skevlin/survey_merge.h"
#include "skevlin/device_table_builder.h"

#include "skevlin/device_index.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("SurveyMerge", text);
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v)
{
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0x7fb5d329728ea185ULL;
    h ^= h >> 27;
    return h;
}

std::uint64_t bits_of(double d)
{
    if (std::isnan(d))
        d = NaN;
    if (d == 0)
        d = 0;   // -0.0 as 0.0
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// One input table (a loaded file, or the files merged so far) read for merging.
struct Part {
    const DeviceTable* table = nullptr;
    const ColumnMap* column_map = nullptr;
    const ColumnVector<std::uint16_t>* sources = nullptr;   // null: every row from `file`
    std::uint16_t file = 0;

    std::uint16_t source(std::size_t row) const { return sources ? (*sources)[row] : file; }

    std::string_view text(Key key, std::size_t row, std::string& buffer) const
    {
        if (table->column_kind(key) == NumberKind::text)
            return trim_blanks(table->text_view(key, row));
        buffer.clear();
        table->append_text_form(buffer, key, row);
        return buffer;
    }
    // The RSSI cell read in place (a Value per cell is too slow for ten million rows).
    double signal(std::size_t row) const
    {
        const DeviceTable::Column* c = signal_column;
        if (!c || c->all_missing || c->kind == NumberKind::text || c->missing[row])
            return NaN;
        return c->kind == NumberKind::integer ? double(c->ints[row]) : c->doubles[row];
    }
    const DeviceTable::Column* signal_column = nullptr;
};

const DeviceTable::Column* column_of(const DeviceTable& t, Key key);

// The parts with the columns they are read through.
std::vector<Part> prepared(std::vector<Part> parts)
{
    for (Part& p : parts)
        p.signal_column = column_of(*p.table, Key::signal);
    return parts;
}

// What makes two rows the same sighting.
struct SightingKey {
    std::optional<std::uint64_t> mac;
    std::string_view mac_text;   // when no 48-bit address
    std::string_view time;
    double lat, lon, signal;
    bool operator==(const SightingKey& o) const
    {
        return mac == o.mac && (mac || mac_text == o.mac_text) && time == o.time &&
               bits_of(lat) == bits_of(o.lat) && bits_of(lon) == bits_of(o.lon) &&
               bits_of(signal) == bits_of(o.signal);
    }
};

struct KeyReader {
    std::string mac_buffer, time_buffer;
    SightingKey read(const Part& p, std::size_t row)
    {
        SightingKey k;
        k.mac_text = p.text(Key::bssid, row, mac_buffer);
        k.mac = parse_mac(k.mac_text);
        k.time = p.text(Key::first_seen, row, time_buffer);
        k.lat = p.table->lat(row);
        k.lon = p.table->lon(row);
        k.signal = p.signal(row);
        return k;
    }
};

std::uint64_t fingerprint(const SightingKey& k)
{
    std::uint64_t h = k.mac ? mix(1, *k.mac) : mix(2, std::hash<std::string_view>()(k.mac_text));
    h = mix(h, std::hash<std::string_view>()(k.time));
    h = mix(h, bits_of(k.lat));
    h = mix(h, bits_of(k.lon));
    return mix(h, bits_of(k.signal));
}

// Which rows to keep: those not repeating a row of an earlier part. Returns one flag per row
// over all parts, and counts the rows left out per file.
std::vector<std::uint8_t> rows_to_keep(const std::vector<Part>& parts, std::vector<SurveyFile>& files,
                                       const std::atomic<bool>* cancel)
{
    std::vector<std::size_t> start{0};
    for (const Part& p : parts)
        start.push_back(start.back() + p.table->row_count());
    const std::size_t total = start.back();
    std::vector<std::uint8_t> keep(total, 1);
    if (parts.size() < 2)
        return keep;
    std::vector<std::uint64_t> fps(total);
    const std::size_t capacity = std::bit_ceil(total + total / 2 + 16);
    std::vector<std::int32_t> heads(capacity, -1);
    KeyReader mine, theirs;
    auto part_of = [&](std::size_t g) { return std::size_t(std::upper_bound(start.begin(), start.end(), g) - start.begin()) - 1; };
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (std::size_t r = 0; r < parts[p].table->row_count(); ++r) {
            if ((r & 0xffff) == 0 && cancelled(cancel))
                return {};
            const std::size_t g = start[p] + r;
            const SightingKey key = mine.read(parts[p], r);
            const std::uint64_t fp = fps[g] = fingerprint(key);
            std::size_t i = std::size_t(fp) & (capacity - 1);
            bool seen = false;
            for (; heads[i] >= 0; i = (i + 1) & (capacity - 1)) {
                const auto e = std::size_t(heads[i]);
                const std::size_t q = part_of(e);
                if (fps[e] == fp && theirs.read(parts[q], e - start[q]) == key) {
                    seen = true;
                    if (q < p) {
                        keep[g] = 0;
                        ++files[parts[p].source(r)].duplicates;
                    }
                    break;
                }
            }
            if (!seen)
                heads[i] = std::int32_t(g);
        }
    }
    return keep;
}

// The merged columns: keys in first-seen order, each with the kind that holds every part's
// cells (text if any part has text, whole numbers only if every part has them, else floating).
struct ColumnPlan {
    std::vector<Key> keys;
    std::vector<NumberKind> kinds;
    ColumnMap column_map;
};

ColumnPlan plan_columns(const std::vector<Part>& parts)
{
    ColumnPlan plan;
    for (const Part& p : parts) {
        for (const auto& [key, header] : p.column_map->entries()) {
            if (!plan.column_map.contains(key))
                plan.column_map.insert(key, header);
        }
        for (const DeviceTable::Column& c : p.table->columns()) {
            if (std::find(plan.keys.begin(), plan.keys.end(), c.key) == plan.keys.end())
                plan.keys.push_back(c.key);
        }
    }
    for (Key key : plan.keys) {
        bool text = false, integer = true;
        for (const Part& p : parts) {
            const bool has = p.table->has_column(key);
            text = text || (has && p.table->column_kind(key) == NumberKind::text);
            integer = integer && has && p.table->column_kind(key) == NumberKind::integer;
        }
        plan.kinds.push_back(text ? NumberKind::text : integer ? NumberKind::integer : NumberKind::floating);
    }
    return plan;
}

const DeviceTable::Column* column_of(const DeviceTable& t, Key key)
{
    for (const DeviceTable::Column& c : t.columns()) {
        if (c.key == key)
            return c.all_missing ? nullptr : &c;
    }
    return nullptr;
}

// Appends the kept rows of one part to a merged column, reading the part's column directly:
// a hundred million cells go through here when ten large files are merged.
void append_part(DeviceTable::Column& out, const DeviceTable& t, const std::uint8_t* keep)
{
    const DeviceTable::Column* in = column_of(t, out.key);
    const std::size_t n = t.row_count();
    const bool same_kind = in && in->kind == out.kind;
    const char* bytes = in && in->kind == NumberKind::text ? (in->own_text ? in->text.data() : t.arena().data()) : nullptr;
    std::string buffer;
    for (std::size_t r = 0; r < n; ++r) {
        if (!keep[r])
            continue;
        const bool missing = !in || in->missing[r];
        out.missing.push_back(missing ? 1 : 0);
        switch (out.kind) {
        case NumberKind::integer: out.ints.push_back(missing ? 0 : in->ints[r]); break;
        case NumberKind::floating:
            out.doubles.push_back(missing ? NaN : same_kind ? in->doubles[r] : double(in->ints[r]));
            break;
        case NumberKind::text:
            if (missing) {
            } else if (same_kind) {
                out.text.append(bytes + in->offsets[r], in->offsets[r + 1] - in->offsets[r]);
            } else {
                buffer.clear();
                t.append_text_form(buffer, out.key, r);
                out.text.append(buffer);
            }
            out.offsets.push_back(std::uint32_t(std::min<std::size_t>(out.text.size(), UINT32_MAX)));
            break;
        }
    }
}

// One merged column from the kept rows of every part; false when its text outgrows the
// offsets.
bool fill_column(DeviceTable::Column& c, const std::vector<Part>& parts, const std::vector<std::uint8_t>& keep,
                 std::size_t rows)
{
    c.missing.reserve(rows);
    if (c.kind == NumberKind::text) {
        c.own_text = true;
        c.offsets.reserve(rows + 1);
        c.offsets.push_back(0);
    } else if (c.kind == NumberKind::integer) {
        c.ints.reserve(rows);
    } else {
        c.doubles.reserve(rows);
    }
    std::size_t g = 0;
    for (const Part& p : parts) {
        append_part(c, *p.table, keep.data() + g);
        g += p.table->row_count();
    }
    return c.text.size() < UINT32_MAX;
}

// Builds the table from the filled columns.
std::shared_ptr<DeviceTable> build_table(const ColumnPlan& plan, const std::vector<Part>& parts,
                                         const std::vector<std::uint8_t>& keep, std::size_t rows)
{
    DeviceTableBuilder builder;
    for (std::size_t k = 0; k < plan.keys.size(); ++k) {
        DeviceTable::Column c;
        c.key = plan.keys[k];
        c.kind = plan.kinds[k];
        if (!fill_column(c, parts, keep, rows))
            return nullptr;
        builder.add_column(std::move(c));
    }
    return std::make_shared<DeviceTable>(builder.finish(rows));
}

MergeOutcome merge_parts(const std::vector<Part>& parts, std::vector<SurveyFile> files,
                         const std::atomic<bool>* cancel)
{
    MergeOutcome out;
    if (files.size() > std::numeric_limits<std::uint16_t>::max()) {
        out.error = tr("Too many files are loaded to add another.");
        return out;
    }
    std::size_t total = 0;
    for (const Part& p : parts)
        total += p.table->row_count();
    if (total > std::size_t(std::numeric_limits<std::int32_t>::max())) {
        out.error = tr("The files together hold too many rows.");
        return out;
    }
    for (SurveyFile& f : files)
        f.rows = f.duplicates = 0;
    const std::vector<std::uint8_t> keep = rows_to_keep(prepared(parts), files, cancel);
    if (cancelled(cancel)) {
        out.cancelled = true;
        return out;
    }
    std::size_t rows = 0;
    for (std::uint8_t k : keep)
        rows += k;
    const ColumnPlan plan = plan_columns(parts);
    auto table = build_table(plan, parts, keep, rows);
    if (!table) {
        out.error = tr("The files together hold too much text.");
        return out;
    }
    MergedSurveys& m = out.merged;
    m.source.reserve(rows);
    std::size_t g = 0;
    for (const Part& p : parts) {
        for (std::size_t r = 0; r < p.table->row_count(); ++r, ++g) {
            if (keep[g]) {
                m.source.push_back(p.source(r));
                ++files[p.source(r)].rows;
            }
        }
    }
    m.table = std::move(table);
    m.column_map = plan.column_map;
    for (const SurveyFile& f : files)
        m.duplicates += f.duplicates;
    m.files = std::move(files);
    return out;
}

bool same_file(const SurveyFile& a, const SurveyFile& b)
{
    return a.path == b.path && a.content_hash == b.content_hash;
}

}  // namespace

SurveyFile identify_survey_file(const QString& path, const std::atomic<bool>* cancel)
{
    SurveyFile out;
    const QFileInfo info(path);
    out.path = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    QCryptographicHash hash(QCryptographicHash::Blake2b_256);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancelled(cancel))
            return out;
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return out;
        if (n == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), n));
    }
    out.content_hash = hash.result();
    return out;
}

MergeOutcome add_survey(const MergedSurveys& current, const LoadedSurvey& added, const std::atomic<bool>* cancel)
{
    MergeOutcome out;
    for (const SurveyFile& f : current.files) {
        if (same_file(f, added.file)) {
            out.merged = current;
            out.already_loaded = true;
            return out;
        }
    }
    if (current.empty()) {   // nothing to merge with: the loaded table as it is
        MergedSurveys& m = out.merged;
        m.table = added.table;
        m.column_map = added.column_map;
        m.source.assign(added.table->row_count(), 0);
        m.files = {added.file};
        m.files[0].rows = added.table->row_count();
        m.files[0].duplicates = 0;
        return out;
    }
    std::vector<SurveyFile> files = current.files;
    files.push_back(added.file);
    const std::vector<Part> parts{
        Part{current.table.get(), &current.column_map, &current.source, 0},
        Part{added.table.get(), &added.column_map, nullptr, std::uint16_t(current.files.size())}};
    const std::vector<SurveyFile> before = current.files;
    out = merge_parts(parts, std::move(files), cancel);
    if (!out.merged.empty()) {
        // The earlier files keep their own counts; only the new one was compared.
        for (std::size_t i = 0; i < before.size(); ++i)
            out.merged.files[i].duplicates = before[i].duplicates;
        out.merged.duplicates = current.duplicates + out.merged.files.back().duplicates;
        out.duplicates = out.merged.files.back().duplicates;
    }
    return out;
}

MergeOutcome merge_surveys(const std::vector<LoadedSurvey>& surveys, const std::atomic<bool>* cancel)
{
    if (surveys.empty())
        return {};
    std::vector<Part> parts;
    std::vector<SurveyFile> files;
    bool repeated = false;
    for (const LoadedSurvey& s : surveys) {
        bool seen = false;
        for (const SurveyFile& f : files)
            seen = seen || same_file(f, s.file);
        repeated = repeated || seen;
        if (seen)
            continue;
        parts.push_back(Part{s.table.get(), &s.column_map, nullptr, std::uint16_t(files.size())});
        files.push_back(s.file);
    }
    if (parts.size() == 1) {
        MergeOutcome out = add_survey(MergedSurveys(), surveys.front(), cancel);
        out.already_loaded = repeated;
        return out;
    }
    MergeOutcome out = merge_parts(parts, std::move(files), cancel);
    out.already_loaded = repeated;
    out.duplicates = out.merged.duplicates;
    return out;
}

}  // namespace skevlin
