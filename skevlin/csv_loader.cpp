/*
 * Picks a ByteSource for a path, a descriptor or bytes in memory and hands it to load_from, so
 * these inputs share one loading route. SQLite files branch off earlier to their own loaders,
 * where kinds, on_progress and parallel have no effect.
 */
#include "skevlin/csv_loader.h"

#include "skevlin/kismet_db.h"
#include "skevlin/sqlite_file.h"
#include "skevlin/wigle_db.h"

namespace skevlin {

LoadResult load_wigle_csv(const QString& path, const std::function<bool()>& is_cancelled, FileKinds kinds,
                          const ReadProgress& on_progress, const ParallelParse& parallel)
{
    if (is_sqlite_file(path))   // known by its content, whatever its name
        return is_kismet_log(path) ? load_kismet_db(path, is_cancelled) : load_wigle_db(path, is_cancelled);
    QString error;
    const std::unique_ptr<ByteSource> source = open_file_source(path, kinds, &is_cancelled, &error);
    if (!source) {
        LoadResult r;
        r.error = READ_FAILURE_PREFIX + error;
        return r;
    }
    return load_from(*source, is_cancelled, on_progress, parallel);
}

LoadResult load_wigle_csv(const QString& path, const std::atomic<bool>* cancel)
{
    std::function<bool()> is_cancelled;
    // The flag is read through the raw pointer during the load, so it must outlive the call.
    // Without a flag the function stays empty.
    if (cancel)
        is_cancelled = [cancel] { return cancel->load(std::memory_order_relaxed); };
    return load_wigle_csv(path, is_cancelled);
}

LoadResult load_csv_stream(int fd, const std::function<bool()>& is_cancelled)
{
    // The temporary source lives until the full expression ends, and so through the whole load.
    return load_from(*descriptor_source(fd, &is_cancelled), is_cancelled);
}

LoadResult load_csv_bytes(std::string_view bytes, std::size_t block)
{
    return load_from(*memory_source(bytes, block), {});
}

LoadResult load_csv_bytes(std::string_view bytes, std::size_t block, const ParallelParse& parallel)
{
    return load_from(*memory_source(bytes, block), {}, {}, parallel);
}

LoadResult load_csv_in_place(std::string_view bytes, const ParallelParse& parallel)
{
    return load_from(*in_place_source(bytes), {}, {}, parallel);
}

}  // namespace skevlin
