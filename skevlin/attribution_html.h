// The tile attribution as the map page may show it.
//
// The attribution is HTML because it carries the tile provider's copyright link, but it comes
// from a configuration file or the settings dialog, so the page gets a reduced form of it.
#pragma once

#include <QString>

namespace skevlin {

// Keeps text, character references (`&copy;`, `&#169;`, `&#xA9;`) and links written exactly as
// `<a href="http(s)://...">text</a>` (the quotes single or double, any letter case, no other
// attribute, no link inside a link). Everything else that looks like markup becomes visible
// text: `<` `>` and a bare `&` are escaped, so no element, attribute or other URL scheme
// reaches the page. Control characters are dropped; a link left open is closed at the end.
// The links come out as `<a href="...">` with the address unchanged.
QString safe_attribution_html(const QString& html);

}  // namespace skevlin
