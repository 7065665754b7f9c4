#include "skevlin/csv_scanner.h"

#include "skevlin/cell_parser.h"

namespace skevlin::csv {

// Line ends (LF, CR LF or a lone CR) in [p, end); a CR at end - 1 counts as one.
std::size_t count_line_ends(const char* p, const char* end)
{
    std::size_t n = 0;
    while ((p = find_separator(p, end, '\n')) < end) {
        ++n;
        p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
    }
    return n;
}

// The unquoted text of a field, in out.
void text_of(const Span& s, std::string& out)
{
    out.clear();
    if (s.quoted)
        append_unquoted(out, s);
    else
        out.assign(s.begin, s.size);
}

// The first field of a WiGLE export's opening line ("WigleWifi-1.6,appRelease=...").
bool is_preheader(std::string_view f)
{
    auto starts = [&](std::string_view prefix) {
        return f.size() >= prefix.size() && equals_lower(f.data(), prefix.size(), prefix);
    };
    return starts("wiglewifi-") || starts("[wiglewifi-");
}

}  // namespace skevlin::csv
