/*
 * Joins several loaded survey tables into one and leaves out rows that repeat a row of an earlier
 * file. Inputs are described as parts in file order, and a flat list of keep flags covers the rows
 * of all parts laid end to end, so a row's flag sits at its part's start plus its row number.
 * add_survey gets the flags from a sighting set, merge_surveys from rows_to_keep; merge_parts then
 * plans the columns, fills them in parallel and numbers each kept row with its file. Files are
 * told apart by what identify_survey_file records.
 */
#include "skevlin/survey_merge.h"
#include "skevlin/device_table_builder.h"

#include "skevlin/background_work.h"
#include "skevlin/device_index.h"
#include "skevlin/sighting_set.h"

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

// A null flag means the work cannot be cancelled. Relaxed order is enough because the flag only
// asks to stop; no other data is read on the strength of it.
bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// One input table (a loaded file, or the files merged so far) read for merging.
struct Part {
    // The pointers are borrowed: the table, column map and sources must outlive the part.
    const DeviceTable* table = nullptr;
    const ColumnMap* column_map = nullptr;
    const ColumnVector<std::uint16_t>* sources = nullptr;   // null: every row from `file`
    std::uint16_t file = 0;

    std::uint16_t source(std::size_t row) const { return sources ? (*sources)[row] : file; }
};

// Which rows to keep: those not repeating a row of an earlier part. Returns one flag per row
// over all parts, and counts the rows left out per file.
std::vector<std::uint8_t> rows_to_keep(const std::vector<Part>& parts, std::vector<SurveyFile>& files,
                                       const std::atomic<bool>* cancel)
{
    // start[p] is the overall number of part p's first row, and the last entry is the total: parts
    // of 3 and 5 rows give 0, 3, 8.
    std::vector<std::size_t> start{0};
    for (const Part& p : parts)
        start.push_back(start.back() + p.table->row_count());
    const std::size_t total = start.back();
    std::vector<std::uint8_t> keep(total, 1);
    if (parts.size() < 2)
        return keep;
    std::vector<std::uint64_t> fps(total);
    // A power of two lets a mask replace the modulo. The table is at most about two thirds full,
    // so probing always meets an empty slot: 100 rows ask for 166 slots and get 256.
    const std::size_t capacity = std::bit_ceil(total + total / 2 + 16);
    // Each slot holds the overall number of a row, or -1 when empty. 32 bits suffice because
    // merge_parts refuses larger totals before calling here.
    std::vector<std::int32_t> heads(capacity, -1);
    // Two readers per part, so that the two keys being compared never come from the same reader,
    // even when both rows lie in one part.
    std::vector<SightingReader> mine, theirs;
    for (const Part& p : parts) {
        mine.emplace_back(*p.table);
        theirs.emplace_back(*p.table);
    }
    // Finds the last start not above g: with starts 0, 3, 8, row 3 belongs to part 1. An empty
    // part shares its start with the next one and is passed over.
    auto part_of = [&](std::size_t g) { return std::size_t(std::upper_bound(start.begin(), start.end(), g) - start.begin()) - 1; };
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (std::size_t r = 0; r < parts[p].table->row_count(); ++r) {
            // The flag is looked at every 65536 rows. The empty result does not match the row
            // count, so the caller must check for cancellation before using it.
            if ((r & 0xffff) == 0 && cancelled(cancel))
                return {};
            const std::size_t g = start[p] + r;
            const SightingKey key = mine[p].read(r);
            const std::uint64_t fp = fps[g] = key.fingerprint();
            std::size_t i = std::size_t(fp) & (capacity - 1);
            bool seen = false;
            // Linear probing from the fingerprint's slot. The stored fingerprints are compared
            // first because that is cheap; the full keys decide, since different sightings may
            // share a fingerprint.
            for (; heads[i] >= 0; i = (i + 1) & (capacity - 1)) {
                const auto e = std::size_t(heads[i]);
                const std::size_t q = part_of(e);
                if (fps[e] == fp && theirs[q].read(e - start[q]) == key) {
                    seen = true;
                    // Parts are visited in order, so the slot holds the earliest row with this
                    // key. If that row is in the same part, the repeat stays: a sighting twice in
                    // part 1 is kept twice, but if part 0 has it too, both rows of part 1 are left
                    // out.
                    if (q < p) {
                        keep[g] = 0;
                        ++files[parts[p].source(r)].duplicates;
                    }
                    break;
                }
            }
            // Only the first row with a key takes a slot; later repeats are compared with that
            // one.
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
            // The first part that has the key supplies the header; later headers for it are
            // ignored.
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
            // A part without the column also rules out whole numbers: integers in one file and no
            // such column in another give a floating column.
            integer = integer && has && p.table->column_kind(key) == NumberKind::integer;
        }
        plan.kinds.push_back(text ? NumberKind::text : integer ? NumberKind::integer : NumberKind::floating);
    }
    return plan;
}

// Gives null both for a column the table lacks and for one with no values, so callers treat the
// two alike, as missing in every row.
const DeviceTable::Column* column_of(const DeviceTable& t, Key key)
{
    for (const DeviceTable::Column& c : t.columns()) {
        if (c.key == key)
            return c.all_missing ? nullptr : &c;
    }
    return nullptr;
}

// A whole part at once, when none of its rows is left out and its cells need no conversion:
// the usual case for the table of the files added before. False (nothing appended) otherwise.
bool append_whole(DeviceTable::Column& out, const DeviceTable::Column* in, std::size_t n)
{
    if (!in) {
        out.missing.insert(out.missing.end(), n, 1);
        switch (out.kind) {
        case NumberKind::integer: out.ints.insert(out.ints.end(), n, 0); break;
        case NumberKind::floating: out.doubles.insert(out.doubles.end(), n, NaN); break;
        case NumberKind::text:
            // A missing text cell is empty, so it ends where the text already ends. An offset too
            // large for 32 bits is capped here, and fill_column then reports the failure.
            out.offsets.insert(out.offsets.end(), n, std::uint32_t(std::min<std::size_t>(out.text.size(), UINT32_MAX)));
            break;
        }
        return true;
    }
    if (in->kind != out.kind)
        return false;
    const std::uint8_t* missing = in->missing.data();
    switch (out.kind) {
    case NumberKind::integer: {
        const std::size_t at = out.ints.size();
        out.ints.insert(out.ints.end(), in->ints.begin(), in->ints.begin() + std::ptrdiff_t(n));
        // Missing cells get the same filler as in append_part, whatever the input holds there, so
        // both ways give the same column.
        for (std::size_t r = 0; r < n; ++r)
            out.ints[at + r] = missing[r] ? 0 : out.ints[at + r];
        break;
    }
    case NumberKind::floating: {
        const std::size_t at = out.doubles.size();
        out.doubles.insert(out.doubles.end(), in->doubles.begin(), in->doubles.begin() + std::ptrdiff_t(n));
        for (std::size_t r = 0; r < n; ++r)
            out.doubles[at + r] = missing[r] ? NaN : out.doubles[at + r];
        break;
    }
    case NumberKind::text: {
        const std::uint32_t* offsets = in->offsets.data();
        // All reasons to refuse are checked before `out` is touched, because after a false return
        // append_part adds the same rows one by one.
        if (!in->own_text || offsets[0] != 0 || out.text.size() + offsets[n] >= UINT32_MAX)
            return false;
        // Copying the bytes in one block would bring along any text stored under a missing cell,
        // where the row by row way leaves it empty.
        for (std::size_t r = 0; r < n; ++r) {
            if (missing[r] && offsets[r + 1] != offsets[r])
                return false;
        }
        // Offsets are shifted by the text already there, and the input's leading 0 is skipped
        // because the last offset in `out` marks that place: with 10 bytes present, input offsets
        // 0, 3, 5 append 13 and 15.
        const auto base = std::uint32_t(out.text.size());
        out.text.append(in->text.data(), offsets[n]);
        const std::size_t at = out.offsets.size();
        out.offsets.resize(at + n);
        for (std::size_t r = 0; r < n; ++r)
            out.offsets[at + r] = base + offsets[r + 1];
        break;
    }
    }
    out.missing.insert(out.missing.end(), in->missing.begin(), in->missing.begin() + std::ptrdiff_t(n));
    return true;
}

// Appends the kept rows of one part to a merged column, reading the part's column directly:
// a hundred million cells go through here when ten large files are merged.
void append_part(DeviceTable::Column& out, const DeviceTable& t, const std::uint8_t* keep)
{
    const DeviceTable::Column* in = column_of(t, out.key);
    const std::size_t n = t.row_count();
    if (std::find(keep, keep + n, 0) == keep + n && append_whole(out, in, n))
        return;
    const bool same_kind = in && in->kind == out.kind;
    // A text column keeps its bytes either in its own buffer or in the table's arena; the offsets
    // refer to whichever is used.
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
            // A floating column is planned only when no part has text, so an input of another kind
            // must hold whole numbers here.
            out.doubles.push_back(missing ? NaN : same_kind ? in->doubles[r] : double(in->ints[r]));
            break;
        case NumberKind::text:
            // A missing cell adds no bytes, but its end offset is still pushed below, as every row
            // needs one.
            if (missing) {
            } else if (same_kind) {
                out.text.append(bytes + in->offsets[r], in->offsets[r + 1] - in->offsets[r]);
            } else {
                // The input is numeric while the merged column is text because of another part, so
                // the table writes the number out in its own text form.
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
        // Text needs one offset more than there are rows: the leading 0, then the end of each row.
        c.offsets.reserve(rows + 1);
        c.offsets.push_back(0);
        std::size_t text = 0;   // room for the parts' own text, so that it is copied once
        for (const Part& p : parts) {
            const DeviceTable::Column* in = column_of(*p.table, c.key);
            text += in && in->kind == NumberKind::text && in->own_text ? in->text.size() : 0;
        }
        c.text.reserve(text);
    } else if (c.kind == NumberKind::integer) {
        c.ints.reserve(rows);
    } else {
        c.doubles.reserve(rows);
    }
    // The part's first flag in `keep`. It advances by all rows of the part, not just the kept
    // ones.
    std::size_t g = 0;
    for (const Part& p : parts) {
        append_part(c, *p.table, keep.data() + g);
        g += p.table->row_count();
    }
    // Strictly below the limit, because a capped offset equals UINT32_MAX and could not be told
    // from a real one. Numeric columns have no text and pass.
    return c.text.size() < UINT32_MAX;
}

// Builds the table from the filled columns.
std::shared_ptr<DeviceTable> build_table(const ColumnPlan& plan, const std::vector<Part>& parts,
                                         const std::vector<std::uint8_t>& keep, std::size_t rows)
{
    // Columns are independent: they are filled over the cores.
    std::vector<DeviceTable::Column> columns(plan.keys.size());
    // Bytes rather than vector<bool>, whose packed bits would make parallel writes to neighbouring
    // entries a data race.
    std::vector<std::uint8_t> filled(plan.keys.size(), 0);
    run_in_parts(columns.size(), [&](std::size_t k) {
        columns[k].key = plan.keys[k];
        columns[k].kind = plan.kinds[k];
        filled[k] = fill_column(columns[k], parts, keep, rows) ? 1 : 0;
    });
    // One column that did not fit fails the whole table; merge_parts turns the null into its error
    // about too much text.
    if (std::find(filled.begin(), filled.end(), 0) != filled.end())
        return nullptr;
    DeviceTableBuilder builder;
    for (DeviceTable::Column& c : columns)
        builder.add_column(std::move(c));
    return share_table(builder.finish(rows));
}

// The files' routes one after another, each file's drives kept apart as segments of their own.
std::shared_ptr<const Track> joined_track(const std::vector<Part>& parts)
{
    std::vector<const std::shared_ptr<const Track>*> tracks;
    for (const Part& p : parts)
        if (p.table->track() && !p.table->track()->empty())
            tracks.push_back(&p.table->track());
    // A single route is shared as it is, without a copy.
    if (tracks.size() <= 1)
        return tracks.empty() ? nullptr : *tracks.front();
    auto out = std::make_shared<Track>();
    int base = 0;
    for (const std::shared_ptr<const Track>* track : tracks) {
        int top = 0;
        for (TrackPoint point : **track) {
            // Segment numbers are shifted past the highest one used so far: if the first file has
            // segments 0 to 2, the second file's segment 0 becomes 3.
            top = std::max(top, point.segment);
            point.segment += base;
            out->push_back(point);
        }
        base += top + 1;
    }
    return out;
}

// With `given_keep`, the rows to keep are known already (and the files' counts of rows left out).
MergeOutcome merge_parts(const std::vector<Part>& parts, std::vector<SurveyFile> files,
                         const std::atomic<bool>* cancel, const std::vector<std::uint8_t>* given_keep = nullptr)
{
    MergeOutcome out;
    // Each row stores its file's number in 16 bits, which bounds the number of files.
    if (files.size() > std::numeric_limits<std::uint16_t>::max()) {
        out.error = tr("Too many files are loaded to add another.");
        return out;
    }
    std::size_t total = 0;
    for (const Part& p : parts)
        total += p.table->row_count();
    // Must come before rows_to_keep, which stores row numbers as 32-bit signed values.
    if (total > std::size_t(std::numeric_limits<std::int32_t>::max())) {
        out.error = tr("The files together hold too many rows.");
        return out;
    }
    // Row counts are made afresh below from the flags. Duplicates are reset only when rows_to_keep
    // will count them; otherwise the caller has already filled them in.
    for (SurveyFile& f : files) {
        f.rows = 0;
        if (!given_keep)
            f.duplicates = 0;
    }
    const std::vector<std::uint8_t> keep = given_keep ? *given_keep : rows_to_keep(parts, files, cancel);
    // A cancelled rows_to_keep returns no flags, so this check must precede their use. The flag is
    // not looked at again after this.
    if (cancelled(cancel)) {
        out.cancelled = true;
        return out;
    }
    // The sum is the number of kept rows, which relies on flags being exactly 0 or 1.
    std::size_t rows = 0;
    for (std::uint8_t k : keep)
        rows += k;
    const ColumnPlan plan = plan_columns(parts);
    auto table = build_table(plan, parts, keep, rows);
    if (!table) {
        out.error = tr("The files together hold too much text.");
        return out;
    }
    table->set_track(joined_track(parts));
    MergedSurveys& m = out.merged;
    m.source.reserve(rows);
    // Walks parts and flags in the same order as fill_column, so that entry i of `source` belongs
    // to row i of the merged table.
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

// Both must match: a file changed in place counts as new, and so does a copy at another path. Two
// unreadable files at one path compare equal, as both hashes are empty.
bool same_file(const SurveyFile& a, const SurveyFile& b)
{
    return a.path == b.path && a.content_hash == b.content_hash;
}

}  // namespace

SurveyFile identify_survey_file(const QString& path, const std::atomic<bool>* cancel)
{
    SurveyFile out;
    const QFileInfo info(path);
    // Qt gives an empty canonical path for a file that does not exist; the absolute path then
    // stands in.
    out.path = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    QCryptographicHash hash(QCryptographicHash::Blake2b_256);
    // Hashing goes in blocks of 1 MiB, so a large file is never held in memory whole.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        // Cancelling, like a read error, leaves the path set and the hash empty, never the hash of
        // half a file.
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
    // Repeats within the file stay, so nothing is counted as a duplicate. No sighting set is made
    // yet; the next add makes it.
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
    // The rows loaded so far are known by the set kept with them (made once when missing);
    // only the added file's rows are read.
    std::shared_ptr<const SightingSet> held = current.sightings;
    if (!held || !held->describes(*current.table))
        held = std::make_shared<const SightingSet>(SightingSet::of(*current.table, cancel));
    std::vector<std::uint8_t> keep_added;
    // Gives a new set covering both tables and fills one flag per added row; the set held by
    // `current` stays as it was.
    auto next = std::make_shared<SightingSet>(held->with(*current.table, *added.table, keep_added, cancel));
    if (cancelled(cancel)) {
        out.cancelled = true;
        return out;
    }
    // Rows already merged are all kept, since earlier merges have filtered them: 1000 loaded and
    // 50 added rows give 1050 flags.
    std::vector<std::uint8_t> keep(current.table->row_count(), 1);
    keep.insert(keep.end(), keep_added.begin(), keep_added.end());
    std::vector<SurveyFile> files = current.files;
    files.push_back(added.file);
    files.back().duplicates = std::size_t(std::count(keep_added.begin(), keep_added.end(), std::uint8_t(0)));
    const std::vector<Part> parts{
        Part{current.table.get(), &current.column_map, &current.source, 0},
        Part{added.table.get(), &added.column_map, nullptr, std::uint16_t(current.files.size())}};
    out = merge_parts(parts, std::move(files), cancel, &keep);
    if (!out.merged.empty()) {
        out.merged.duplicates = current.duplicates + out.merged.files.back().duplicates;
        out.duplicates = out.merged.files.back().duplicates;
        // Ties the set to the new table, which is what the next add asks about before it reuses
        // the set.
        next->describe(*out.merged.table);
        out.merged.sightings = std::move(next);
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
        // Compares only with the files taken so far, so the first of several equal entries is the
        // one used.
        for (const SurveyFile& f : files)
            seen = seen || same_file(f, s.file);
        repeated = repeated || seen;
        if (seen)
            continue;
        parts.push_back(Part{s.table.get(), &s.column_map, nullptr, std::uint16_t(files.size())});
        files.push_back(s.file);
    }
    // One distinct file is left, and it is surveys.front(), because the first entry can never be a
    // repeat. Its table can then be taken over without a rebuild.
    if (parts.size() == 1) {
        MergeOutcome out = add_survey(MergedSurveys(), surveys.front(), cancel);
        out.already_loaded = repeated;
        return out;
    }
    MergeOutcome out = merge_parts(parts, std::move(files), cancel);
    // Here the flag means that at least one entry in the list was a repeat and was skipped; the
    // others are still merged.
    out.already_loaded = repeated;
    out.duplicates = out.merged.duplicates;
    return out;
}

}  // namespace skevlin
