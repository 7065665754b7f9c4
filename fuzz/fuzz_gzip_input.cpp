// Any bytes in a file named *.csv.gz must give a table or one message; a table must hold only
// valid coordinates. Exercises the gzip reader (members, trailing bytes, damage) end to end.
#include "fuzz_check.h"
#include "skevlin/csv_loader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace skevlin;

namespace {

const QString& input_path()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/fuzz-gzip-XXXXXX"));
    static const QString path = dir.filePath(QStringLiteral("input.csv.gz"));
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QFile f(input_path());
    check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "scratch file writable");
    check(f.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size), "scratch file written");
    f.close();
    const LoadResult r = load_wigle_csv(input_path(), std::function<bool()>{});
    check(r.ok() == r.error.isEmpty(), "either a table or a message");
    if (!r.ok())
        return 0;
    for (std::size_t i = 0; i < r.table->row_count(); ++i)
        check(std::abs(r.table->lat(i)) <= 90 && std::abs(r.table->lon(i)) <= 180, "coordinates in range");
    return 0;
}
