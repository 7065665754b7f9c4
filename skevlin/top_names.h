// The most frequent texts of one column over a set of rows (vendors, SSIDs), counted over the
// cores.
#pragma once

#include "skevlin/device_table.h"
#include "skevlin/text_ids.h"

#include <cstddef>
#include <string>
#include <vector>

namespace skevlin {

struct NamedCount {
    std::string name;   // UTF-8, as written in the file
    std::size_t count = 0;
    bool operator==(const NamedCount& other) const = default;
};

// Up to `most` names of the column over the rows at the first `n` active positions (every row
// when `active` is null), most rows first, equal counts by name (byte order). Blank names
// (spaces and tabs only) and missing cells are left out; a column that is not text has none.
std::vector<NamedCount> top_names(const DeviceTable& table, Key key, const std::vector<std::size_t>* active,
                                  std::size_t n, std::size_t most);

// The same, counting the column's text ids (text_ids.h) made of this table: small integers
// instead of texts. Ids of another table's size are not used.
std::vector<NamedCount> top_names(const DeviceTable& table, Key key, const TextIds& ids,
                                  const std::vector<std::size_t>* active, std::size_t n, std::size_t most);

}  // namespace skevlin
