/*
 * Converts written dates and times to seconds from 1970 with no time zone, and back to text.
 * parse_sighting_time walks the text once through Reader, checks each part against its range as it
 * goes, and adds the clock time to the midnight that days_from_civil gives. first_seen_times fills
 * one value per row: a text column is handed to first_seen_times_into, a column of numbers is
 * parsed here in parts.
 */
#include "skevlin/sighting_time.h"

#include "skevlin/background_work.h"
#include "skevlin/usual_time_form.h"

#include <QDateTime>

namespace skevlin {

// Howard Hinnant's days_from_civil, so no time zone database is ever consulted.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is taken to begin in March, so that the leap day is its last: January and February
    // 2025 count as 2024.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the shifted year is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 +
    // 135080 - 719468 gives 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}

int days_in_month(int y, int m)
{
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month indexes the array, so it must be 1 to 12; the parser checks that before it asks.
    return m == 2 && leap ? 29 : DAYS[m - 1];
}

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : _s(text) {}

    bool at_end() const { return _i == _s.size(); }
    // At the end '\0' matches no digit and no separator, so number and the parser's takes stop
    // there without a bounds check of their own.
    char peek() const { return at_end() ? '\0' : _s[_i]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++_i;
        return true;
    }
    // Between min and max digits; -1 when fewer than min.
    int number(int min, int max)
    {
        int value = 0;
        int n = 0;
        while (n < max && peek() >= '0' && peek() <= '9') {
            value = value * 10 + (_s[_i++] - '0');
            ++n;
        }
        return n >= min ? value : -1;
    }
    void skip_digits()
    {
        while (peek() >= '0' && peek() <= '9')
            ++_i;
    }

private:
    std::string_view _s;
    std::size_t _i = 0;
};

}  // namespace

std::optional<std::int64_t> parse_sighting_time(std::string_view text)
{
    Reader r(trim_blanks(text));
    const int year = r.number(4, 4);
    if (year < 0 || !r.take('-'))
        return std::nullopt;
    const int month = r.number(1, 2);
    if (month < 1 || month > 12 || !r.take('-'))
        return std::nullopt;
    const int day = r.number(1, 2);
    if (day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    const std::int64_t midnight = days_from_civil(year, unsigned(month), unsigned(day)) * 86400;
    if (r.at_end())
        return midnight;
    if (!r.take(' ') && !r.take('T'))
        return std::nullopt;
    const int hour = r.number(1, 2);
    if (hour < 0 || hour > 23 || !r.take(':'))
        return std::nullopt;
    const int minute = r.number(1, 2);
    if (minute < 0 || minute > 59)
        return std::nullopt;
    int second = 0;
    if (r.take(':')) {
        second = r.number(1, 2);
        if (second < 0 || second > 59)
            return std::nullopt;
        if (r.take('.')) {
            if (r.number(1, 1) < 0)
                return std::nullopt;
            r.skip_digits();
        }
    }
    // The result is not needed: the 'Z' may be absent, and anything else left over fails the next
    // check.
    r.take('Z');
    if (!r.at_end())
        return std::nullopt;
    return midnight + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> parse_sighting_time(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return parse_sighting_time(std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

QString sighting_time_text(std::int64_t seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

ColumnVector<std::int64_t> first_seen_times(const DeviceTable& table)
{
    const std::size_t rows = table.row_count();
    ColumnVector<std::int64_t> times(rows, UNKNOWN_TIME);
    if (!table.has_column(Key::first_seen))
        return times;
    if (table.column_kind(Key::first_seen) == NumberKind::text) {
        first_seen_times_into(table, times.data());   // the usual form read first
        return times;
    }
    // Numbers read through their text. Parsing dominates; a share of the rows per part, a few
    // parts per core.
    const std::size_t parts = rows < 100000 ? 1 : 4 * core_count();
    // The end of one part is computed as the start of the next, so no row is skipped or read
    // twice: 100000 rows in 12 parts begin at 0, 8333, 16666, 25000 and so on. Each part writes
    // only its own elements of `times`.
    run_in_parts(parts, [&](std::size_t p) {
        std::string cell;
        for (std::size_t i = rows * p / parts, end = rows * (p + 1) / parts; i < end; ++i) {
            if (table.is_missing(Key::first_seen, i))
                continue;
            cell.clear();
            table.append_text_form(cell, Key::first_seen, i);
            const std::optional<std::int64_t> t = parse_sighting_time(cell);
            if (t)
                times[i] = *t;
        }
    });
    return times;
}

}  // namespace skevlin
