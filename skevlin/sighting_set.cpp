/*
 * Tells which rows of an added table repeat sightings already held. Rows are read into normalised
 * keys and hashed in parallel; one ordered pass then looks each fingerprint up in an
 * open-addressing table and compares full keys where fingerprints agree. with() builds a new set
 * and leaves its own unchanged, so a cancelled run, which returns an empty set, loses nothing. The
 * `held` table must have its rows in the order of this set's entries.
 */
#include "skevlin/sighting_set.h"

#include "skevlin/background_work.h"
#include "skevlin/device_index.h"

#include <QThread>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace skevlin {

namespace {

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

// Maps values that count as equal to the same bits: all NaNs become one, so two sightings without
// a signal can match although NaN == NaN is false.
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

}  // namespace

// When both addresses parse, their spelling is ignored; the texts are compared only when neither
// does.
bool SightingKey::operator==(const SightingKey& o) const
{
    return mac == o.mac && (mac || mac_text == o.mac_text) && time == o.time && bits_of(lat) == bits_of(o.lat) &&
           bits_of(lon) == bits_of(o.lon) && bits_of(signal) == bits_of(o.signal);
}

// Must hash only what operator== compares, or equal keys could get different fingerprints. The
// seeds 1 and 2 separate parsed addresses from plain text. std::hash need only agree within one
// run, so fingerprints are not for storing.
std::uint64_t SightingKey::fingerprint() const
{
    std::uint64_t h = mac ? mix(1, *mac) : mix(2, std::hash<std::string_view>()(mac_text));
    h = mix(h, std::hash<std::string_view>()(time));
    h = mix(h, bits_of(lat));
    h = mix(h, bits_of(lon));
    return mix(h, bits_of(signal));
}

SightingReader::SightingReader(const DeviceTable& table)
    : _table(table), _macs(table, Key::bssid), _times(table, Key::first_seen)
{
    for (const DeviceTable::Column& c : table.columns()) {
        // A text column or one with no values is passed over; if none remains, read() gives NaN as
        // the signal.
        if (c.key == Key::signal && !c.all_missing && c.kind != NumberKind::text)
            _signal = &c;
    }
}

SightingKey SightingReader::read(std::size_t row)
{
    SightingKey k;
    k.mac_text = trim_blanks(_macs.text(row, _mac_buffer));
    k.mac = parse_mac(k.mac_text);
    k.time = trim_blanks(_times.text(row, _time_buffer));
    k.lat = _table.lat(row);
    k.lon = _table.lon(row);
    if (!_signal || _signal->missing[row])
        k.signal = NaN;
    else
        k.signal = _signal->kind == NumberKind::integer ? double(_signal->ints[row]) : _signal->doubles[row];
    return k;
}

SightingSet SightingSet::of(const DeviceTable& table, const std::atomic<bool>* cancel)
{
    std::vector<std::uint8_t> keep;
    return SightingSet().with(DeviceTable(), table, keep, cancel);
}

void SightingSet::grow_to(std::size_t rows)
{
    // For 100 rows needed is 166 and the new size 512. A power of two lets a mask stand in for the
    // remainder, and having more slots than rows ensures a free slot that ends every probe.
    const std::size_t needed = rows + rows / 2 + 16;
    if (_first.size() >= needed)
        return;
    ColumnVector<std::int32_t> old(std::bit_ceil(2 * needed), -1);
    std::swap(old, _first);
    const std::size_t mask = _first.size() - 1;
    for (std::int32_t e : old) {   // distinct already: each only needs a free slot
        if (e < 0)
            continue;
        std::size_t i = _fingerprints[std::size_t(e)] & mask;
        while (_first[i] >= 0)
            i = (i + 1) & mask;
        _first[i] = e;
    }
}

SightingSet SightingSet::with(const DeviceTable& held, const DeviceTable& added, std::vector<std::uint8_t>& keep,
                              const std::atomic<bool>* cancel) const
{
    const std::size_t base = rows(), n = added.row_count();
    keep.assign(n, 1);
    // The added rows' fingerprints over the cores; their texts are read again only when a
    // fingerprint is met again.
    ColumnVector<std::uint64_t> fingerprints(n);
    // Parts meet without gap or overlap: 100000 rows in 16 parts put the end of part 0 and the
    // start of part 1 at 6250.
    const std::size_t parts = n < (std::size_t(1) << 16) ? 1 : 4 * std::size_t(std::max(1, QThread::idealThreadCount()));
    run_in_parts(parts, [&](std::size_t p) {
        // One reader per part, since read() writes to the reader's buffers.
        SightingReader reader(added);
        for (std::size_t r = n * p / parts, end = n * (p + 1) / parts; r < end; ++r) {
            if ((r & 0xffff) == 0 && cancelled(cancel))
                return;
            fingerprints[r] = reader.read(r).fingerprint();
        }
    });
    // Cancelled parts leave fingerprints unfilled, so this check must come before their use.
    if (cancelled(cancel))
        return {};

    SightingSet out;
    out._fingerprints.reserve(base + n);
    out._fingerprints.insert(out._fingerprints.end(), _fingerprints.begin(), _fingerprints.end());
    out._first = _first;
    out._distinct = _distinct;
    // Rehashing looks up the held fingerprints, so they are copied in first.
    out.grow_to(base + n);
    const std::size_t mask = out._first.size() - 1;
    SightingReader mine(added), held_rows(held), added_rows(added);
    std::vector<std::int32_t> kept;   // the added rows kept, by their place after the held ones
    kept.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
        if ((r & 0xffff) == 0 && cancelled(cancel))
            return {};
        const std::uint64_t fp = fingerprints[r];
        std::optional<SightingKey> key;
        bool seen = false, repeat = false;
        std::size_t i = fp & mask;
        for (; out._first[i] >= 0; i = (i + 1) & mask) {
            const auto e = std::size_t(out._first[i]);
            // Neighbouring slots may belong to other fingerprints; the probe walks past them.
            if (out._fingerprints[e] != fp)
                continue;
            if (!key)
                key = mine.read(r);
            // Entries from base on count kept rows: with base 100 and kept rows 0 and 3, entry 101
            // is added row 3.
            if ((e < base ? held_rows.read(e) : added_rows.read(std::size_t(kept[e - base]))) == *key) {
                seen = true;
                repeat = e < base;
                break;
            }
        }
        // Only a match with a held row drops the added one. Held A with added A, B, B gives keep
        // 0, 1, 1: the second B stays but takes no slot and adds nothing to _distinct.
        if (repeat) {
            keep[r] = 0;
            continue;
        }
        if (!seen) {
            // This number must equal the index at which the fingerprint is pushed below.
            out._first[i] = std::int32_t(base + kept.size());
            ++out._distinct;
        }
        kept.push_back(std::int32_t(r));
        out._fingerprints.push_back(fp);
    }
    return out;
}

}  // namespace skevlin
