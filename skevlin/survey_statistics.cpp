/*
 * Counts the rows of a device table by type, security, band and channel, finds the time span they
 * cover and the most frequent names, and writes the result as CSV. survey_statistics splits the
 * rows into parts that are counted in parallel, each into its own Counts, which are then added up;
 * names are counted separately afterwards. A selection of rows may be given, and then only those
 * are counted. statistics_csv turns the finished counts into lines of group, name and value.
 */
#include "skevlin/survey_statistics.h"

#include "skevlin/background_work.h"
#include "skevlin/csv_writer.h"
#include "skevlin/device_filter.h"
#include "skevlin/sighting_time.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <map>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("SurveyStatistics", text);
}

// Codes above bt share the last place, so the result always fits an array as long as TYPE_COLORS.
std::size_t type_place(TypeCode code)
{
    return code <= TypeCode::bt ? std::size_t(code) : TYPE_COLORS.size() - 1;
}

// Channel counts: small channel numbers in an array, the rest in a map.
struct ChannelTally {
    std::array<std::size_t, 256> small{};
    std::map<std::int64_t, std::size_t> large;

    void add(double channel)
    {
        // Only whole, finite numbers count as channels: 6.0 is counted, 6.5 and NaN are not. The
        // size limit keeps the conversion to a 64-bit integer exact and in range.
        if (!std::isfinite(channel) || channel != std::floor(channel) || std::fabs(channel) > 1e15)
            return;
        const auto c = std::int64_t(channel);
        if (c >= 0 && c < 256)
            ++small[std::size_t(c)];
        else
            ++large[c];
    }

    std::vector<ChannelCount> sorted() const
    {
        // The map puts the channels in ascending order, negative ones first. Channels 0 to 255 are
        // never in `large`, so the two sets do not overlap.
        std::map<std::int64_t, std::size_t> all = large;
        for (std::size_t c = 0; c < small.size(); ++c) {
            if (small[c])
                all[std::int64_t(c)] += small[c];
        }
        std::vector<ChannelCount> out;
        for (const auto& [channel, count] : all)
            out.push_back({channel, count});
        return out;
    }
};

// The channel column read in place (a Value per cell costs a string's worth per row).
struct ChannelCells {
    const std::int64_t* ints = nullptr;
    const double* doubles = nullptr;
    const std::uint8_t* missing = nullptr;   // null: no numeric column

    explicit ChannelCells(const DeviceTable& table)
    {
        for (const DeviceTable::Column& c : table.columns()) {
            // A text column or one without values leaves `missing` null, which tells count_rows to
            // count no channels.
            if (c.key != Key::channel || c.kind == NumberKind::text || c.all_missing)
                continue;
            missing = c.missing.data();
            // At most one of the two pointers is set, by the column's kind. They point into the
            // table, which must outlive this object.
            ints = c.kind == NumberKind::integer ? c.ints.data() : nullptr;
            doubles = c.kind == NumberKind::floating ? c.doubles.data() : nullptr;
        }
    }
};

// The counts of one part of the rows, added up afterwards.
struct Counts {
    SurveyStatistics s;
    ChannelTally channels;

    void add(const Counts& o)
    {
        for (std::size_t t = 0; t < s.by_type.size(); ++t)
            s.by_type[t] += o.s.by_type[t];
        for (std::size_t c = 0; c < s.by_security.size(); ++c)
            s.by_security[c] += o.s.by_security[c];
        for (std::size_t b = 0; b < s.by_band.size(); ++b)
            s.by_band[b] += o.s.by_band[b];
        s.wifi_rows += o.s.wifi_rows;
        // A part without a known time adds nothing to the span; its UNKNOWN_TIME must not be
        // compared as though it were a time.
        if (o.s.first_seen != UNKNOWN_TIME) {
            s.first_seen = s.first_seen == UNKNOWN_TIME ? o.s.first_seen : std::min(s.first_seen, o.s.first_seen);
            s.last_seen = std::max(s.last_seen, o.s.last_seen);
        }
        for (std::size_t c = 0; c < channels.small.size(); ++c)
            channels.small[c] += o.channels.small[c];
        for (const auto& [channel, count] : o.channels.large)
            channels.large[channel] += count;
    }
};

void count_rows(const DerivedColumns& derived, const ChannelCells& channel, const std::vector<std::size_t>* active,
                std::size_t from, std::size_t to, Counts& counts)
{
    SurveyStatistics& s = counts.s;
    for (std::size_t k = from; k < to; ++k) {
        // k is a place in the selection, i the table row; the derived columns and channel cells
        // are indexed by i.
        const std::size_t i = active_row(active, k);
        const TypeCode type = derived.type[i];
        ++s.by_type[type_place(type)];
        const std::int64_t t = derived.first_seen[i];
        if (t != UNKNOWN_TIME) {
            s.first_seen = s.first_seen == UNKNOWN_TIME ? t : std::min(s.first_seen, t);
            s.last_seen = std::max(s.last_seen, t);
        }
        // Security, band and channel are counted for Wi-Fi rows only, so the security counts add
        // up to wifi_rows, and so do the band counts. Channel counts may add up to less, as some
        // cells are missing or not whole numbers.
        if (type != TypeCode::wifi)
            continue;
        ++s.wifi_rows;
        ++s.by_security[std::size_t(derived.security[i])];
        ++s.by_band[std::size_t(derived.band[i])];
        if (channel.missing && !channel.missing[i])
            counts.channels.add(channel.ints ? double(channel.ints[i]) : channel.doubles[i]);
    }
}

// Everything but the names, a share of the rows per part.
void count_rows(const DeviceTable& table, const DerivedColumns& derived,
                const std::vector<std::size_t>* active, std::size_t n, SurveyStatistics& s)
{
    const ChannelCells channel(table);
    // Below 65536 rows a single part does. Otherwise there are two parts per thread, and at least
    // four: 6 threads give 12 parts.
    const std::size_t parts = n < (std::size_t(1) << 16) ? 1 : 2 * std::size_t(std::max(2, QThread::idealThreadCount()));
    std::vector<Counts> counts(parts);
    run_in_parts(parts, [&](std::size_t p) {
        // Each part ends where the next begins, so no row is missed or counted twice: 100000 rows
        // in 12 parts split at 8333, 16666 and so on.
        count_rows(derived, channel, active, n * p / parts, n * (p + 1) / parts, counts[p]);
    });
    for (std::size_t p = 1; p < parts; ++p)
        counts[0].add(counts[p]);
    // The assignment replaces the whole struct, and the parts never set `rows`, so it is saved and
    // put back. Names would be lost too, which is why survey_statistics fills them in after this
    // call.
    const std::size_t rows = s.rows;
    s = counts[0].s;
    s.rows = rows;
    s.by_channel = counts[0].channels.sorted();
}

void add_line(std::string& out, const QString& group, const QString& name, std::string_view value)
{
    append_csv_field(out, group.toStdString());
    out += ',';
    append_csv_field(out, name.toStdString());
    out += ',';
    append_csv_field(out, value);
    out += csv_line_end();
}

void add_count(std::string& out, const QString& group, const QString& name, std::size_t count)
{
    add_line(out, group, name, std::to_string(count));
}

void add_names(std::string& out, const QString& group, const std::vector<NamedCount>& names)
{
    for (const NamedCount& n : names) {
        append_csv_field(out, group.toStdString());
        out += ',';
        append_csv_field(out, n.name);
        out += ',';
        out += std::to_string(n.count);
        out += csv_line_end();
    }
}

}  // namespace

double SurveyStatistics::open_wep_share() const
{
    // Without Wi-Fi rows there is no share; NaN keeps that apart from a share of 0. With 20 open
    // and 5 WEP rows out of 100 the result is 0.25.
    if (wifi_rows == 0)
        return NAN;
    return double(by_security[std::size_t(SecurityClass::open)] +
                  by_security[std::size_t(SecurityClass::wep)]) /
           double(wifi_rows);
}

SurveyStatistics survey_statistics(const DeviceTable& table, const DerivedColumns& derived,
                                   const std::vector<std::size_t>* active)
{
    SurveyStatistics s;
    const std::size_t n = std::min(active ? active->size() : table.row_count(), derived.row_count());
    s.rows = n;
    count_rows(table, derived, active, n, s);
    // When the derived columns have name ids, names are counted by them; otherwise top_names works
    // from the table alone. `ids` keeps them alive over both calls.
    if (const std::shared_ptr<const NameIds> ids = derived.name_ids()) {
        s.top_vendors = top_names(table, Key::vendor, ids->vendor, active, n, TOP_NAMES);
        s.top_ssids = top_names(table, Key::ssid, ids->ssid, active, n, TOP_NAMES);
    } else {
        s.top_vendors = top_names(table, Key::vendor, active, n, TOP_NAMES);
        s.top_ssids = top_names(table, Key::ssid, active, n, TOP_NAMES);
    }
    return s;
}

std::string statistics_csv(const SurveyStatistics& s)
{
    std::string out;
    add_line(out, tr("Group"), tr("Name"), tr("Value").toStdString());
    add_count(out, tr("Rows"), QString(), s.rows);
    for (std::size_t t = 0; t < TYPE_COLORS.size(); ++t)
        add_count(out, tr("Type"), QString(TYPE_COLORS[t].type), s.by_type[t]);
    for (SecurityClass c : FILTER_SECURITY_CLASSES)
        add_count(out, tr("Security"), security_class_label(c), s.by_security[std::size_t(c)]);
    const double share = s.open_wep_share();
    // Written with four decimals, as 0.2500; the value is left empty when there are no Wi-Fi rows.
    add_line(out, tr("Security"), tr("Open + WEP share"),
             std::isnan(share) ? std::string() : QString::number(share, 'f', 4).toStdString());
    for (RadioBand b : FILTER_BANDS)
        add_count(out, tr("Band"), band_label(b), s.by_band[std::size_t(b)]);
    // Wi-Fi rows without a known band get a line of their own.
    add_count(out, tr("Band"), tr("Unknown"), s.by_band[std::size_t(RadioBand::none)]);
    for (const ChannelCount& c : s.by_channel)
        add_count(out, tr("Channel"), QString::number(c.channel), c.count);
    add_names(out, tr("Vendor"), s.top_vendors);
    add_names(out, tr("SSID"), s.top_ssids);
    // An unknown time becomes an empty value, so the marker number never reaches the output.
    auto time_text = [](std::int64_t t) {
        return t == UNKNOWN_TIME ? std::string() : sighting_time_text(t).toStdString();
    };
    add_line(out, tr("Time"), tr("First seen"), time_text(s.first_seen));
    add_line(out, tr("Time"), tr("Last seen"), time_text(s.last_seen));
    return out;
}

}  // namespace skevlin
