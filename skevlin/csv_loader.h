// Reading a survey CSV file into a validated DeviceTable: the entry points by kind of input.
#pragma once

#include "skevlin/byte_sources.h"
#include "skevlin/column_aliases.h"
#include "skevlin/device_table.h"
#include "skevlin/loader_thread.h"
#include "skevlin/table_loader.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

namespace skevlin {

// Reads and validates one CSV file (plain, or .gz/.bz2/.xz/.zip). `cancel`, when set, is
// polled between blocks of input so that an abandoned load stops promptly. Only a regular file
// is read unless `kinds` is FileKinds::any (see byte_sources.h). `on_progress` hears how much
// of the file has been read after each block (not for SQLite logs). `parallel` splits the
// rows over the cores (see table_loader.h).
LoadResult load_wigle_csv(const QString& path, const std::atomic<bool>* cancel = nullptr);
LoadResult load_wigle_csv(const QString& path, const std::function<bool()>& is_cancelled,
                          FileKinds kinds = FileKinds::regular, const ReadProgress& on_progress = {},
                          const ParallelParse& parallel = {});

// Reads CSV text from a descriptor the caller opened and keeps open (standard input for "-"),
// whatever it is, until the end of input. `is_cancelled` is asked at least every 100 ms, also
// while no data arrives.
LoadResult load_csv_stream(int fd, const std::function<bool()>& is_cancelled = {});

// The same reading over bytes already in memory. A non-zero `block` hands them to the reader
// in pieces of that size, as a file or a decompressor would.
LoadResult load_csv_bytes(std::string_view bytes, std::size_t block = 0);
// The same, with the rows read over the cores as `parallel` says (small stretches put the cuts
// between readers into small inputs).
LoadResult load_csv_bytes(std::string_view bytes, std::size_t block, const ParallelParse& parallel);
// The same, the bytes read in place as a mapped file is.
LoadResult load_csv_in_place(std::string_view bytes, const ParallelParse& parallel);

}  // namespace skevlin
