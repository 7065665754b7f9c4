#include "skevlin/device_filter.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

namespace skevlin {

namespace {

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Case-insensitive containment of an already lower-cased needle. ASCII text, the usual case,
// is compared byte by byte; anything else goes through Unicode lower-casing.
struct Search {
    QString needle;            // lower-cased
    std::string needle_utf8;   // same, UTF-8
    bool needle_ascii = true;

    explicit Search(const QString& text)
        : needle(text.trimmed().toLower()), needle_utf8(needle.toStdString()),
          needle_ascii(is_ascii(needle_utf8))
    {
    }

    bool found_in(std::string_view hay) const
    {
        if (needle_ascii && is_ascii(hay)) {
            if (needle_utf8.size() > hay.size())
                return false;
            const auto it = std::search(hay.begin(), hay.end(), needle_utf8.begin(), needle_utf8.end(),
                                        [](char a, char b) { return ascii_lower(a) == b; });
            return it != hay.end();
        }
        return QString::fromUtf8(hay.data(), qsizetype(hay.size())).toLower().contains(needle);
    }
};

QString trimmed_upper(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toUpper();
}

bool is_filter_type(const QString& type)
{
    return std::any_of(FILTER_TYPES.begin(), FILTER_TYPES.end(),
                       [&](QLatin1StringView t) { return type == t; });
}

}  // namespace

std::optional<QString> filter_type_named(QStringView name)
{
    const QString upper = name.trimmed().toString().toUpper();
    if (!is_filter_type(upper))
        return std::nullopt;
    return upper;
}

QSet<QString> effective_types(const FilterState& state)
{
    if (!state.types.isEmpty())
        return state.types;
    QSet<QString> all;
    for (QLatin1StringView t : FILTER_TYPES)
        all.insert(QString(t));
    return all;
}

bool covers_all_filter_types(const QSet<QString>& types)
{
    return std::all_of(FILTER_TYPES.begin(), FILTER_TYPES.end(),
                       [&](QLatin1StringView t) { return types.contains(QString(t)); });
}

bool filter_is_active(const FilterState& state)
{
    return !state.search.trimmed().isEmpty() || !covers_all_filter_types(effective_types(state)) ||
           state.box.has_value();
}

std::vector<std::size_t> filter_rows(const DeviceTable& table, const FilterState& state)
{
    const Search search(state.search);
    const QSet<QString> types = effective_types(state);
    const bool all_types = covers_all_filter_types(types);
    const bool has_type = table.has_column(Key::type);

    // Upper-cased type texts repeat endlessly; decide each distinct text once.
    std::unordered_map<std::string, bool> type_passes;
    auto type_ok = [&](std::string_view raw) {
        auto it = type_passes.find(std::string(raw));
        if (it != type_passes.end())
            return it->second;
        const QString type = trimmed_upper(raw);
        bool ok;
        if (type.isEmpty())
            ok = all_types;   // a blank type counts as no type
        else
            ok = !is_filter_type(type) || types.contains(type);
        type_passes.emplace(std::string(raw), ok);
        return ok;
    };

    std::vector<std::size_t> passing;
    const std::size_t n = table.row_count();
    passing.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!search.needle.isEmpty()) {
            const bool hit = search.found_in(table.text_view(Key::ssid, i)) ||
                             search.found_in(table.text_view(Key::bssid, i)) ||
                             search.found_in(table.text_view(Key::vendor, i));
            if (!hit)
                continue;
        }
        if (!has_type || table.is_missing(Key::type, i)) {
            if (!all_types)
                continue;
        } else if (!type_ok(table.text_view(Key::type, i))) {
            continue;
        }
        if (state.box && !state.box->contains(table.lat(i), table.lon(i)))
            continue;
        passing.push_back(i);
    }
    return passing;
}

std::vector<std::size_t> points_in_box(const DeviceTable& table,
                                       const std::vector<std::size_t>* active, const GeoBox& box)
{
    std::vector<std::size_t> points;
    const std::size_t n = active ? active->size() : table.row_count();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = active_row(active, k);
        if (box.contains(table.lat(i), table.lon(i)))
            points.push_back(k);
    }
    return points;
}

}  // namespace skevlin
