/*
 * Runs an export from input names to a one-line outcome. Each input is loaded directly or, when it
 * is a stream, first copied to a temporary file that the ordinary loader can open by name.
 * load_surveys merges the results, and export_surveys optionally reduces them to devices, filters
 * and writes. One cancel flag is handed through these stages; InterruptGuard supplies it and sets
 * it from a signal handler. As a cancelled stage may look like a failed one or even a finished
 * one, export_surveys checks the flag before it trusts an error or a result.
 */
#include "skevlin/headless_export.h"

#include "skevlin/command_line.h"
#include "skevlin/survey_merge.h"
#include "skevlin/table_export.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("HeadlessExport", text);
}

// Works from the right so that earlier insertions do not shift later positions: "1234567" becomes
// "1234,567" at 4, then "1,234,567" at 1. Stopping above 0 keeps "123" free of a leading comma.
QString format_count(std::size_t n)
{
    QString digits = QString::number(qulonglong(n));
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

// ------------------------------------------------------------------ interruption

std::atomic<bool> interrupted{false};
// volatile sig_atomic_t is a type a signal handler may write.
volatile std::sig_atomic_t interrupting_signal = 0;

extern "C" void on_interrupt(int signal_number)
{
    // The number is stored before the flag, so code that sees the flag set also finds the number.
    interrupting_signal = signal_number;
    interrupted.store(true);
}

// The handlers to put back later. There is one pair for the process, so only one InterruptGuard
// may be alive at a time; a second would save on_interrupt as the previous handler.
struct sigaction previous_int, previous_term;

// ------------------------------------------------------------------ copying a stream

enum class ReadStatus { data, end, failed, cancelled };

// One read of up to `cap` bytes; a signal that set `cancel` ends the wait.
ReadStatus read_some(int fd, char* dst, std::size_t cap, std::size_t* got,
                     const std::atomic<bool>* cancel)
{
    for (;;) {
        // Checked before each read, also after one broken off by a signal. Without the flag set,
        // EINTR just leads to another try.
        if (cancel && cancel->load())
            return ReadStatus::cancelled;
        const ssize_t n = ::read(fd, dst, cap);
        if (n > 0) {
            *got = std::size_t(n);
            return ReadStatus::data;
        }
        if (n == 0)
            return ReadStatus::end;
        if (errno != EINTR)
            return ReadStatus::failed;
    }
}

// The name ending the loader needs to see to unpack what the first bytes show.
QString suffix_for(const std::string& head)
{
    // A head shorter than the magic compares unequal, so a very short or empty stream falls
    // through to ".csv".
    auto starts = [&](std::string_view magic) { return head.compare(0, magic.size(), magic) == 0; };
    if (starts("\x1f\x8b"))
        return QStringLiteral(".csv.gz");
    if (starts("BZh"))
        return QStringLiteral(".csv.bz2");
    // The length is explicit because the magic ends in a zero byte. The literal is split because
    // "\xfd7" would be read as one longer hex escape.
    if (starts(std::string_view("\xfd" "7zXZ\0", 6)))
        return QStringLiteral(".csv.xz");
    if (starts("PK\x03\x04"))
        return QStringLiteral(".zip");
    return QStringLiteral(".csv");
}

struct Spooled {
    QString error;            // empty on success
    // Set with an empty error, so the caller must look at this before taking an empty error as
    // success.
    bool cancelled = false;
};

// Copies everything `fd` gives into a new temporary file in `file`.
Spooled spool(int fd, const QString& name, QTemporaryFile& file, const std::atomic<bool>* cancel)
{
    constexpr std::size_t BLOCK = 1 << 16;
    // A pipe may hand over a single byte at a time, so reads are gathered until there are six, the
    // length of the longest magic in suffix_for. The last read can bring a whole block: 2 bytes
    // and then 65536 make a head of 65538, all of it written below.
    std::string head;
    std::string block(BLOCK, '\0');
    Spooled out;
    auto read_failed = [&] {
        out.error = tr("Cannot read %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return out;
    };
    // Enough of the start to recognise a compressed stream.
    for (std::size_t got = 0; head.size() < 6;) {
        const ReadStatus s = read_some(fd, block.data(), BLOCK, &got, cancel);
        if (s == ReadStatus::cancelled)
            return Spooled{{}, true};
        if (s == ReadStatus::failed)
            return read_failed();
        if (s == ReadStatus::end)
            break;
        head.append(block.data(), got);
    }
    // The name is fixed when the file is opened, which is why the head has to be read first.
    file.setFileTemplate(QDir::tempPath() + QStringLiteral("/skevlin-input-XXXXXX") + suffix_for(head));
    auto write_failed = [&] {
        out.error = tr("Cannot copy %1 to a temporary file: %2").arg(name, file.errorString());
        return out;
    };
    if (!file.open() || file.write(head.data(), qint64(head.size())) != qint64(head.size()))
        return write_failed();
    for (std::size_t got = 0;;) {
        const ReadStatus s = read_some(fd, block.data(), BLOCK, &got, cancel);
        if (s == ReadStatus::cancelled)
            return Spooled{{}, true};
        if (s == ReadStatus::failed)
            return read_failed();
        if (s == ReadStatus::end)
            break;
        if (file.write(block.data(), qint64(got)) != qint64(got))
            return write_failed();
    }
    // The loader opens the copy by name and would miss bytes still in this object's buffer. A full
    // disk may also show only here.
    if (!file.flush())
        return write_failed();
    return out;
}

bool is_stream(const QString& input)
{
    if (input == QLatin1String("-"))
        return true;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one. A name that does not
    // exist is no stream either; the ordinary loader gets to report it.
    return ::stat(QFile::encodeName(input).constData(), &st) == 0 && !S_ISREG(st.st_mode) &&
           !S_ISDIR(st.st_mode);
}

LoadResult failed_load(const QString& message)
{
    LoadResult r;
    r.error = message;
    return r;
}

}  // namespace

// ------------------------------------------------------------------ loading

LoadResult load_survey_input(const QString& input, const std::atomic<bool>* cancel)
{
    if (!is_stream(input))
        return load_wigle_csv(input, cancel);
    const bool standard_input = input == QLatin1String("-");
    const QString name = standard_input ? tr("standard input") : input;
    // Descriptor 0 is standard input. It belongs to the process, so only a descriptor opened here
    // is closed again.
    int fd = 0;
    if (!standard_input) {
        fd = ::open(QFile::encodeName(input).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return failed_load(tr("Cannot read %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Removes its file when destroyed, so it has to live until load_wigle_csv has returned.
    QTemporaryFile copy;
    const Spooled spooled = spool(fd, name, copy, cancel);
    if (!standard_input)
        ::close(fd);
    if (spooled.cancelled)
        return failed_load(LOAD_CANCELLED_MESSAGE);
    if (!spooled.error.isEmpty())
        return failed_load(spooled.error);
    return load_wigle_csv(copy.fileName(), cancel);
}

// ------------------------------------------------------------------ exporting

ExportOutcome export_survey(const QString& input, const QString& output, const FilterState& filter,
                            const std::atomic<bool>* cancel)
{
    // No position estimate means one output row per sighting, not per device.
    return export_surveys({input}, output, filter, std::nullopt, cancel);
}

namespace {

struct Surveys {
    MergeOutcome merged;
    QString error;
};

// Loads every input and merges them; one file is taken as it is.
Surveys load_surveys(const QStringList& inputs, const std::atomic<bool>* cancel)
{
    Surveys out;
    std::vector<LoadedSurvey> loaded;
    for (const QString& input : inputs) {
        LoadResult r = load_survey_input(input, cancel);
        // The first input that fails ends the whole load. After a cancel the error may be empty,
        // so the caller has to test the flag as well.
        if (!r.ok() || (cancel && cancel->load())) {
            out.error = r.error;
            return out;
        }
        // Whether two inputs are the same file only matters when there are several.
        SurveyFile file = inputs.size() > 1 && !is_stream(input) ? identify_survey_file(input, cancel)
                                                                 : SurveyFile{input, {}, 0, 0};
        loaded.push_back(LoadedSurvey{std::move(r.table), std::move(r.column_map), std::move(file)});
    }
    out.merged = merge_surveys(loaded, cancel);
    out.error = out.merged.error;
    return out;
}

}  // namespace

ExportOutcome export_surveys(const QStringList& inputs, const QString& output, const FilterState& filter,
                             std::optional<PositionEstimate> devices, const std::atomic<bool>* cancel,
                             PlacemarkColours colours)
{
    auto failed = [](const QString& message) { return ExportOutcome{EXIT_FAILED, false, message}; };
    const Surveys surveys = load_surveys(inputs, cancel);
    // Tested ahead of the error, so that an interrupted load is not reported as an unreadable
    // file.
    if (cancel && cancel->load())
        return ExportOutcome{EXIT_FAILED, true, tr("Interrupted; nothing was written.")};
    if (!surveys.error.isEmpty())
        return failed(surveys.error);
    const MergedSurveys& merged = surveys.merged.merged;

    // Declared out here because `table` below may refer to it until the export is written.
    DeviceTable per_device;
    if (devices) {
        const DeviceIndex index = build_device_index(*merged.table, cancel);
        if (cancel && cancel->load())
            return ExportOutcome{EXIT_FAILED, true, tr("Interrupted; nothing was written.")};
        per_device = device_rows(*merged.table, index, *devices);
    }
    const DeviceTable& table = devices ? per_device : *merged.table;
    const bool whole = !filter_is_active(filter);
    // Without an active filter `rows` refers to the table itself and no copy is made. With devices
    // the filter sees the reduced rows, not the single sightings.
    const DeviceTable selection = whole ? DeviceTable() : table.subset(filter_rows(table, filter));
    const DeviceTable& rows = whole ? table : selection;
    // Stops before export_table, so an empty selection does not touch the output.
    if (rows.empty())
        return failed(tr("No rows pass the filters; nothing was written to %1.").arg(output));
    QString error;
    // An interrupt abandons the writing too, leaving no file.
    const auto go_on = [cancel](std::size_t, std::size_t) { return !(cancel && cancel->load()); };
    if (!export_table(rows, merged.column_map, output, &error, go_on, colours)) {
        if (cancel && cancel->load())
            return ExportOutcome{EXIT_FAILED, true, tr("Interrupted; nothing was written.")};
        return failed(tr("Could not write %1: %2").arg(output, error));
    }
    QString message = devices ? tr("Exported %1 devices to %2").arg(format_count(rows.row_count()), output)
                              : tr("Exported %1 rows to %2").arg(format_count(rows.row_count()), output);
    if (merged.duplicates > 0)
        message += tr(" (repeated sightings skipped: %1)").arg(format_count(merged.duplicates));
    if (surveys.merged.already_loaded)
        message += tr(" (a file given twice was read once)");
    return {0, false, message};
}

// ------------------------------------------------------------------ InterruptGuard

InterruptGuard::InterruptGuard()
{
    // Cleared before the handlers go in; afterwards, this could wipe out a signal that had just
    // arrived.
    interrupted.store(false);
    interrupting_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;   // no SA_RESTART: a blocked read returns and sees the flag
    ::sigaction(SIGINT, &action, &previous_int);
    ::sigaction(SIGTERM, &action, &previous_term);
}

InterruptGuard::~InterruptGuard()
{
    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigaction(SIGTERM, &previous_term, nullptr);
}

const std::atomic<bool>* InterruptGuard::flag() const
{
    // Points to a static object, so it stays valid after the guard is gone.
    return &interrupted;
}

int InterruptGuard::signal_number() const
{
    return int(interrupting_signal);
}

}  // namespace skevlin
