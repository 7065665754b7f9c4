/*
 * Matches a table's header row against the alias tables. The names are normalised into one lookup,
 * and each key takes the first of its aliases found there, so the order of an alias list outranks
 * the order of columns. The map holds the header texts as the file spells them.
 */
#include "skevlin/column_aliases.h"

#include <QHash>

namespace skevlin {

QString _normalize_column_name(const QString& name)
{
    QString s = name.trimmed().toLower();
    s.replace(QChar(u' '), QChar(u'_'));
    return s;
}

std::optional<ColumnMap> detect_columns(const QStringList& header_names)
{
    QHash<QString, QString> lookup;
    for (const QString& name : header_names)
        lookup.insert(_normalize_column_name(name), name);   // rightmost wins

    auto pick = [&](const QStringList& aliases) -> std::optional<QString> {
        for (const QString& alias : aliases) {
            auto it = lookup.constFind(alias);
            if (it != lookup.constEnd())
                return *it;
        }
        return std::nullopt;
    };

    const auto lat = pick(LAT_ALIASES);
    if (!lat)
        return std::nullopt;
    const auto lon = pick(LON_ALIASES);
    if (!lon)
        return std::nullopt;
    ColumnMap map;
    map.insert(Key::lat, *lat);
    map.insert(Key::lon, *lon);
    // Each name in OPTIONAL_ALIASES must be known to key_from_name(), whose result is dereferenced
    // directly.
    for (const auto& [name, aliases] : OPTIONAL_ALIASES) {
        if (const auto header = pick(aliases))
            map.insert(*key_from_name(name), *header);
    }
    return map;
}

}  // namespace skevlin
