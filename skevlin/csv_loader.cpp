#include "skevlin/csv_loader.h"

#include "skevlin/config.h"
#include "skevlin/wigle_db.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <clocale>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skevlin {

// ------------------------------------------------------------------ column detection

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
    for (const auto& [name, aliases] : OPTIONAL_ALIASES) {
        if (const auto header = pick(aliases))
            map.insert(*key_from_name(name), *header);
    }
    return map;
}

namespace {

const QString READ_PREFIX = QStringLiteral("Cannot read CSV: ");

// ------------------------------------------------------------------ input sources

class Source {
public:
    virtual ~Source() = default;
    // Up to `cap` bytes into dst; 0 at the end; -1 on failure, with error() describing it.
    virtual long long read(char* dst, std::size_t cap) = 0;
    // Expected total bytes, 0 when unknown (used only to size the table up front).
    virtual std::uint64_t size_hint() { return 0; }
    const QString& error() const { return _error; }

protected:
    QString _error;
};

class FileSource : public Source {
public:
    ~FileSource() override
    {
        if (_fd >= 0)
            ::close(_fd);
    }

    bool open(const QString& path)
    {
        _fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0) {
            _error = QStringLiteral("cannot open %1: %2").arg(path, qt_error_string(errno));
            return false;
        }
        struct stat st {};
        if (::fstat(_fd, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                _error = QStringLiteral("cannot open %1: %2").arg(path, qt_error_string(EISDIR));
                return false;
            }
            if (S_ISREG(st.st_mode))
                _size = std::uint64_t(st.st_size);
        }
#ifdef POSIX_FADV_SEQUENTIAL
        ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
        return true;
    }

    long long read(char* dst, std::size_t cap) override
    {
        for (;;) {
            const ssize_t n = ::read(_fd, dst, cap);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            _error = qt_error_string(errno);
            return -1;
        }
    }

    std::uint64_t size_hint() override { return _size; }

private:
    int _fd = -1;
    std::uint64_t _size = 0;
};

class ArchiveSource : public Source {
public:
    ~ArchiveSource() override { close(); }

    bool open(const QString& path, bool zip)
    {
        _name = QFile::encodeName(path);
        struct stat st {};
        if (::stat(_name.constData(), &st) == 0 && S_ISREG(st.st_mode))
            _file_size = std::uint64_t(st.st_size);
        if (!zip)
            return open_archive(false) && next_member(nullptr);
        // The first member named *.csv, else the first member.
        if (!open_archive(true))
            return false;
        for (;;) {
            bool end = false;
            if (!next_member(&end))
                return false;
            if (end)
                break;
            const char* member = archive_entry_pathname(_entry);
            const std::string_view m = member ? member : "";
            if (m.size() >= 4 && QByteArray(m.data() + m.size() - 4, 4).toLower() == ".csv")
                return true;
        }
        close();
        if (!open_archive(true))
            return false;
        bool end = false;
        if (!next_member(&end))
            return false;
        if (end) {
            _error = QStringLiteral("the archive holds no file");
            return false;
        }
        return true;
    }

    long long read(char* dst, std::size_t cap) override
    {
        if (_empty)
            return 0;
        const la_ssize_t n = archive_read_data(_a, dst, cap);
        if (n < 0) {
            set_error();
            return -1;
        }
        return n;
    }

    std::uint64_t size_hint() override
    {
        // Scale the archive's size by the compression ratio seen so far.
        const la_int64_t in = archive_filter_bytes(_a, -1);
        const la_int64_t out = archive_filter_bytes(_a, 0);
        if (in <= 0 || out <= 0 || _file_size == 0)
            return 0;
        return std::uint64_t(double(_file_size) * double(out) / double(in));
    }

private:
    bool open_archive(bool zip)
    {
        _a = archive_read_new();
        if (!_a) {
            _error = QStringLiteral("out of memory");
            return false;
        }
        archive_read_support_filter_all(_a);
        if (zip)
            archive_read_support_format_zip(_a);
        else
            archive_read_support_format_raw(_a);
        if (archive_read_open_filename(_a, _name.constData(), 1 << 16) != ARCHIVE_OK) {
            set_error();
            return false;
        }
        return true;
    }

    // Moves to the next member that holds data; *end tells whether there was none.
    bool next_member(bool* end)
    {
        for (;;) {
            const int r = archive_read_next_header(_a, &_entry);
            if (r == ARCHIVE_EOF) {
                if (end) {
                    *end = true;
                } else {
                    _empty = true;   // a compressed stream of zero bytes
                }
                return true;
            }
            if (r < ARCHIVE_WARN) {
                set_error();
                return false;
            }
            if (archive_entry_filetype(_entry) == AE_IFDIR)
                continue;
            if (end)
                *end = false;
            return true;
        }
    }

    void set_error()
    {
        const char* e = _a ? archive_error_string(_a) : nullptr;
        _error = e ? QString::fromLocal8Bit(e) : QStringLiteral("the archive is damaged");
    }

    void close()
    {
        if (_a) {
            archive_read_free(_a);
            _a = nullptr;
        }
    }

    QByteArray _name;
    archive* _a = nullptr;
    archive_entry* _entry = nullptr;
    std::uint64_t _file_size = 0;
    bool _empty = false;
};

// gzip through ISA-L's inflate, several times faster than zlib's: a compressed survey loads
// at about the speed of a plain one. Concatenated members are read as one stream; anything
// after the last member that is not another member is ignored, as gzip itself does.
class GzipSource : public Source {
public:
    // False with error() empty when the file is not gzip data (another reader may know it).
    bool open(const QString& path)
    {
        if (!_file.open(path)) {
            _error = _file.error();
            return false;
        }
        if (!fill(2) || !at_member())
            return false;
        start_member();
        return true;
    }

    long long read(char* dst, std::size_t cap) override
    {
        cap = std::min<std::size_t>(cap, std::size_t(1) << 30);
        while (!_done && cap) {
            if (_state.avail_in == 0 && !_eof && !fill(1))
                return -1;
            _state.next_out = reinterpret_cast<std::uint8_t*>(dst);
            _state.avail_out = std::uint32_t(cap);
            const int r = isal_inflate(&_state);
            const std::size_t got = cap - _state.avail_out;
            _member_out += got;
            _out += got;
            if (r != ISAL_DECOMP_OK) {
                if (_member_out == 0 && _members > 1)
                    return end();   // not a member after all: trailing bytes
                _error = r == ISAL_INCORRECT_CHECKSUM ? QStringLiteral("gzip checksum mismatch")
                                                      : QStringLiteral("gzip decompression failed");
                return -1;
            }
            if (_state.block_state == ISAL_BLOCK_FINISH) {
                if (!fill(2))
                    return -1;
                if (at_member())
                    start_member();
                else
                    _done = true;   // the end, or trailing bytes that are no member
            } else if (_state.avail_in == 0 && _eof && got == 0) {
                if (_member_out == 0 && _members > 1)
                    return end();
                _error = QStringLiteral("truncated gzip input");
                return -1;
            }
            if (got)
                return (long long)got;
        }
        return 0;
    }

    std::uint64_t size_hint() override
    {
        // Scale the file's size by the compression ratio seen so far.
        const std::uint64_t in = _consumed - _state.avail_in;
        const std::uint64_t file_size = _file.size_hint();
        if (in == 0 || _out == 0 || file_size == 0)
            return 0;
        return std::uint64_t(double(file_size) * double(_out) / double(in));
    }

private:
    static constexpr std::size_t IN_SIZE = std::size_t(1) << 18;

    // Reads more input unless `want` bytes are waiting or the file has ended; unread bytes move
    // to the front of the buffer first.
    bool fill(std::size_t want)
    {
        while (_state.avail_in < want && !_eof) {
            const std::size_t left = _state.avail_in;
            if (left)
                std::memmove(_in.data(), _state.next_in, left);
            const long long n = _file.read(reinterpret_cast<char*>(_in.data()) + left, IN_SIZE - left);
            if (n < 0) {
                _error = _file.error();
                return false;
            }
            _eof = n == 0;
            _consumed += std::uint64_t(n);
            _state.next_in = _in.data();
            _state.avail_in = std::uint32_t(left + std::size_t(n));
        }
        return true;
    }

    bool at_member() const
    {
        return _state.avail_in >= 2 && _state.next_in[0] == 0x1f && _state.next_in[1] == 0x8b;
    }

    void start_member()
    {
        std::uint8_t* next = _state.next_in;
        const std::uint32_t avail = _state.avail_in;
        isal_inflate_init(&_state);
        _state.crc_flag = ISAL_GZIP;
        _state.next_in = next;
        _state.avail_in = avail;
        _member_out = 0;
        ++_members;
    }

    long long end()
    {
        _done = true;
        return 0;
    }

    FileSource _file;
    std::uint64_t _consumed = 0;   // bytes read from the file
    std::uint64_t _out = 0;        // bytes given out
    std::uint64_t _member_out = 0;
    int _members = 0;
    bool _eof = false;
    bool _done = false;
    std::vector<std::uint8_t> _in = std::vector<std::uint8_t>(IN_SIZE);
    inflate_state _state{};
};

// Runs another source on a thread of its own, a few blocks ahead of the reader: decompressing
// then overlaps with parsing.
class ReadAheadSource : public Source {
public:
    explicit ReadAheadSource(std::unique_ptr<Source> inner) : _inner(std::move(inner))
    {
        _thread = std::thread([this] { produce(); });
    }

    ~ReadAheadSource() override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _thread.join();
    }

    long long read(char* dst, std::size_t cap) override
    {
        std::size_t done = 0;
        while (done < cap) {
            if (_current.at == _current.bytes.size()) {
                if (_current_end)
                    break;
                if (!next_block())
                    return done ? (long long)done : -1;
                continue;
            }
            const std::size_t n = std::min(cap - done, _current.bytes.size() - _current.at);
            std::memcpy(dst + done, _current.bytes.data() + _current.at, n);
            _current.at += n;
            done += n;
        }
        return (long long)done;
    }

    std::uint64_t size_hint() override { return _hint.load(std::memory_order_relaxed); }

private:
    struct Block {
        std::string bytes;
        std::size_t at = 0;
        bool end = false;     // nothing follows
        bool failed = false;  // the inner source failed: error in _inner_error
    };
    static constexpr std::size_t BLOCK = 1 << 20;
    static constexpr std::size_t AHEAD = 4;

    bool next_block()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_current.bytes.empty() || _current.at) {
            _current.bytes.clear();
            _current.at = 0;
            _spare.push_back(std::move(_current.bytes));
            _changed.notify_all();
        }
        _changed.wait(lock, [&] { return !_ready.empty(); });
        _current = std::move(_ready.front());
        _ready.pop_front();
        _changed.notify_all();
        if (_current.failed) {
            _error = _inner_error;
            return false;
        }
        _current_end = _current.end;
        return true;
    }

    void produce()
    {
        for (;;) {
            Block block;
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _changed.wait(lock, [&] { return _stop || _ready.size() < AHEAD; });
                if (_stop)
                    return;
                if (!_spare.empty()) {
                    block.bytes = std::move(_spare.back());
                    _spare.pop_back();
                }
            }
            try {
                block.bytes.resize(BLOCK);
                std::size_t got = 0;
                while (got < BLOCK) {
                    const long long n = _inner->read(block.bytes.data() + got, BLOCK - got);
                    if (n < 0) {
                        block.failed = true;
                        _inner_error = _inner->error();
                        break;
                    }
                    if (n == 0) {
                        block.end = true;
                        break;
                    }
                    got += std::size_t(n);
                }
                block.bytes.resize(got);
                _hint.store(_inner->size_hint(), std::memory_order_relaxed);
            } catch (const std::bad_alloc&) {
                block.failed = true;
                _inner_error = QStringLiteral("out of memory");
            }
            const bool last = block.end || block.failed;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _ready.push_back(std::move(block));
            }
            _changed.notify_all();
            if (last)
                return;
        }
    }

    std::unique_ptr<Source> _inner;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Block> _ready;
    std::vector<std::string> _spare;
    bool _stop = false;
    QString _inner_error;   // written by the producer before it hands over the failed block
    std::atomic<std::uint64_t> _hint {0};
    Block _current;
    bool _current_end = false;
    std::thread _thread;
};

class MemorySource : public Source {
public:
    MemorySource(std::string_view bytes, std::size_t block) : _bytes(bytes), _block(block) {}

    long long read(char* dst, std::size_t cap) override
    {
        std::size_t n = std::min(cap, _bytes.size() - _at);
        if (_block)
            n = std::min(n, _block);
        std::memcpy(dst, _bytes.data() + _at, n);
        _at += n;
        return (long long)n;
    }

    std::uint64_t size_hint() override { return _bytes.size(); }

private:
    std::string_view _bytes;
    std::size_t _block;
    std::size_t _at = 0;
};

// ------------------------------------------------------------------ UTF-8 check

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), fed block by block.
class Utf8Validator {
public:
    // Returns the index of the first bad byte in [p, p+n), or n when all are good so far.
    std::size_t feed(const unsigned char* p, std::size_t n)
    {
        std::size_t i = 0;
        while (i < n) {
            if (_need == 0) {
#if defined(__SSE2__)
                while (i + 16 <= n
                       && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0)
                    i += 16;
#endif
                while (i + 8 <= n) {
                    std::uint64_t w;
                    std::memcpy(&w, p + i, 8);
                    if (w & 0x8080808080808080ull)
                        break;
                    i += 8;
                }
                if (i >= n)
                    break;
                const unsigned char c = p[i];
                if (c < 0x80) {
                    ++i;
                    continue;
                }
                _lo = 0x80;
                _hi = 0xBF;
                if (c < 0xC2)
                    return i;
                if (c < 0xE0) {
                    _need = 1;
                } else if (c < 0xF0) {
                    _need = 2;
                    if (c == 0xE0)
                        _lo = 0xA0;
                    else if (c == 0xED)
                        _hi = 0x9F;
                } else if (c < 0xF5) {
                    _need = 3;
                    if (c == 0xF0)
                        _lo = 0x90;
                    else if (c == 0xF4)
                        _hi = 0x8F;
                } else {
                    return i;
                }
                ++i;
            } else {
                const unsigned char c = p[i];
                if (c < _lo || c > _hi)
                    return i;
                _lo = 0x80;
                _hi = 0xBF;
                --_need;
                ++i;
            }
        }
        return n;
    }
    bool complete() const { return _need == 0; }

private:
    int _need = 0;
    unsigned char _lo = 0x80, _hi = 0xBF;
};

// ------------------------------------------------------------------ fields and numbers

struct Span {
    const char* begin = nullptr;
    std::size_t size = 0;
    bool quoted = false;   // begins after an opening quote: holds "" pairs and a closing quote
};

// Unescaped text of a quoted field, appended to out.
template <class Out>
void append_unquoted(Out& out, const Span& s)
{
    const char* p = s.begin;
    const char* end = s.begin + s.size;
    while (p < end) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', std::size_t(end - p)));
        if (!q) {
            out.append(p, std::size_t(end - p));
            return;
        }
        out.append(p, std::size_t(q - p));
        if (q + 1 < end && q[1] == '"') {
            out.append(q, 1);
            p = q + 2;
        } else {
            // Closing quote: whatever follows it up to the separator is literal.
            out.append(q + 1, std::size_t(end - q - 1));
            return;
        }
    }
}

bool is_missing_marker(const char* p, std::size_t n)
{
    static constexpr std::string_view MARKERS[] = {
        "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>", "N/A",      "NA",  "NULL",    "NaN",      "None", "n/a",  "nan",  "null"};
    if (n < 2 || n > 8)
        return false;
    switch (p[0]) {
    case '#': case '-': case '1': case '<': case 'N': case 'n': break;
    default: return false;
    }
    const std::string_view v(p, n);
    for (std::string_view m : MARKERS) {
        if (m == v)
            return true;
    }
    return false;
}

struct Number {
    enum class Kind : std::uint8_t { none, integer, floating };
    Kind kind = Kind::none;
    std::int64_t i = 0;
    double d = 0.0;
};

bool is_number_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// ASCII comparison ignoring letter case; `lower` is in lower case.
bool equals_lower(const char* p, std::size_t n, std::string_view lower)
{
    if (n != lower.size())
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i] >= 'A' && p[i] <= 'Z' ? char(p[i] + ('a' - 'A')) : p[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

double parse_out_of_range(const char* b, const char* e)
{
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const std::string text(b, e);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

Number parse_number(const char* b, const char* e)
{
    Number out;
    {
        // Common shapes ("-67", "48.86370522") decoded directly: with at most 2^53 as digits
        // and at most 22 decimals, one division of exact values rounds correctly.
        const char* p = b;
        const bool negative = p < e && *p == '-';
        p += negative;
        const char* digits = p;
        std::uint64_t m = 0;
        while (p < e && is_digit(*p) && p - digits < 18)
            m = m * 10 + std::uint64_t(*p++ - '0');
        const std::size_t whole = std::size_t(p - digits);
        if (p == e && whole > 0) {
            out.kind = Number::Kind::integer;
            out.i = negative ? -std::int64_t(m) : std::int64_t(m);
            out.d = double(out.i);
            return out;
        }
        if (p < e && *p == '.' && whole < 19) {
            const char* f = ++p;
            while (p < e && is_digit(*p) && p - f + whole < 19)
                m = m * 10 + std::uint64_t(*p++ - '0');
            const std::size_t decimals = std::size_t(p - f);
            if (p == e && whole + decimals > 0 && m <= (std::uint64_t(1) << 53)) {
                out.kind = Number::Kind::floating;
                out.d = double(m) / POW10[decimals];
                if (negative)
                    out.d = -out.d;
                return out;
            }
        }
    }
    {
        // "inf" / "infinity", signed or not, with nothing around them.
        const char* p = b;
        bool negative = false;
        if (p < e && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        const std::size_t n = std::size_t(e - p);
        if (equals_lower(p, n, "inf") || equals_lower(p, n, "infinity")) {
            out.kind = Number::Kind::floating;
            out.d = negative ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
            return out;
        }
    }
    while (b < e && is_number_space(*b))
        ++b;
    while (e > b && is_number_space(e[-1]))
        --e;
    const char* p = b;
    if (p < e && *p == '+')
        b = ++p;   // from_chars takes "-" but not "+"
    else if (p < e && *p == '-')
        ++p;
    const char* digits = p;
    while (p < e && is_digit(*p))
        ++p;
    std::size_t count = std::size_t(p - digits);
    bool integral = true;
    if (p < e && *p == '.') {
        integral = false;
        const char* f = ++p;
        while (p < e && is_digit(*p))
            ++p;
        count += std::size_t(p - f);
    }
    if (count == 0)
        return out;
    if (p < e && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p < e && (*p == '+' || *p == '-'))
            ++p;
        const char* x = p;
        while (p < e && is_digit(*p))
            ++p;
        if (p == x)
            return out;
    }
    if (p != e)
        return out;
    if (integral) {
        const auto r = std::from_chars(b, e, out.i);
        if (r.ec == std::errc() && r.ptr == e) {
            out.kind = Number::Kind::integer;
            out.d = double(out.i);
            return out;
        }
        // Beyond 64 bits: kept as a floating value.
    }
    const auto r = std::from_chars(b, e, out.d);
    if (r.ec == std::errc::result_out_of_range)
        out.d = parse_out_of_range(b, e);
    else if (r.ec != std::errc() || r.ptr != e)
        return out;
    out.kind = Number::Kind::floating;
    return out;
}

// ------------------------------------------------------------------ record scanner

constexpr std::size_t PAD = 64;   // readable bytes kept after the data for block loads

// First ',', CR or LF in [p, end), or end. Bytes up to end + PAD may be read.
inline const char* find_separator(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (p < end) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, cr)),
                                         _mm_cmpeq_epi8(v, lf));
        const int mask = _mm_movemask_epi8(hit);
        if (mask) {
            const char* at = p + __builtin_ctz(unsigned(mask));
            return at < end ? at : end;
        }
        p += 16;
    }
    return end;
#else
    while (p < end && *p != ',' && *p != '\r' && *p != '\n')
        ++p;
    return p;
#endif
}

enum class Scan { done, more, open_quote };

// Scans one record (not a blank line) from p; on done, p moves past its line end and count
// holds its number of fields. on_field(index, span) is called for every field, also on a
// record that turns out to need more input.
template <class OnField>
Scan scan_record(const char*& p_io, const char* end, bool eof, std::size_t& count,
                 const char*& open_quote_at, OnField&& on_field)
{
    const char* p = p_io;
    std::size_t index = 0;
    for (;;) {
        Span field;
        const char* fe;
        if (p < end && *p == '"') {
            const char* q = p + 1;
            for (;;) {
                const char* x = static_cast<const char*>(std::memchr(q, '"', std::size_t(end - q)));
                if (!x) {
                    open_quote_at = p;
                    return eof ? Scan::open_quote : Scan::more;
                }
                if (x + 1 == end) {
                    if (!eof)
                        return Scan::more;   // a doubled quote may follow
                    q = end;
                    break;
                }
                if (x[1] == '"') {
                    q = x + 2;
                    continue;
                }
                q = x + 1;
                break;
            }
            fe = find_separator(q, end);
            field = {p + 1, std::size_t(fe - p - 1), true};
        } else {
            fe = find_separator(p, end);
            field = {p, std::size_t(fe - p), false};
        }
        on_field(index, field);
        ++index;
        if (fe == end) {
            if (!eof)
                return Scan::more;
            p = end;
            break;
        }
        if (*fe == ',') {
            p = fe + 1;
            continue;
        }
        // A CR whose LF is in the next block ends the line here; the LF alone then reads
        // as a blank line, which is skipped.
        p = fe + 1;
        if (*fe == '\r' && p < end && *p == '\n')
            ++p;
        break;
    }
    count = index;
    p_io = p;
    return Scan::done;
}

// ------------------------------------------------------------------ table building

struct ColumnBuilder {
    DeviceTable::Column column;
    bool numeric = false;
    bool all_integer = true;   // every field read so far was present and an integer numeral
    std::size_t field = 0;     // index of the file field that supplies it
    Span span;
    // Cells get storage from the first value on; leading missing cells are only counted, so
    // that a column the file leaves empty costs nothing per row.
    bool stored = false;
    std::size_t pending = 0;

    void materialize()
    {
        stored = true;
        column.missing.assign(pending, 1);
        if (!numeric)
            column.offsets.assign(pending + 1, 0);
        else if (pending > 0)
            column.doubles.assign(pending, std::numeric_limits<double>::quiet_NaN());
    }

    void note_kind(const Number& n)
    {
        if (!all_integer || n.kind == Number::Kind::integer)
            return;
        all_integer = false;
        column.doubles.reserve(column.ints.capacity());
        for (std::int64_t v : column.ints)
            column.doubles.push_back(double(v));
        ColumnVector<std::int64_t>().swap(column.ints);
    }

    void store_number(const Number& n)
    {
        const bool present = n.kind != Number::Kind::none;
        if (!stored) {
            if (!present) {
                ++pending;
                return;
            }
            materialize();
        }
        if (all_integer)
            column.ints.push_back(n.i);
        else
            column.doubles.push_back(present ? n.d : std::numeric_limits<double>::quiet_NaN());
        column.missing.push_back(present ? 0 : 1);
    }

    void reserve(std::size_t rows, std::size_t text_bytes)
    {
        if (!stored)
            return;
        column.missing.reserve(rows);
        if (!numeric) {
            column.offsets.reserve(rows + 1);
            column.text.reserve(text_bytes);
        } else if (all_integer) {
            column.ints.reserve(rows);
        } else {
            column.doubles.reserve(rows);
        }
    }
};

class TableLoader {
public:
    TableLoader(Source& source, const std::function<bool()>& is_cancelled)
        : _source(source), _is_cancelled(is_cancelled)
    {
    }

    LoadResult run();

private:
    enum class Phase { first_line, header, first_data, rows, check_only };

    bool fill();
    bool process_available();
    bool handle_record(const char* record, const char* p, std::size_t count);
    void read_header(const char* record, const char* end);
    bool set_up_columns(std::size_t first_width);
    bool commit_row(std::size_t count);
    Number number_of(const ColumnBuilder& b, std::size_t count);
    bool store_text(ColumnBuilder& b, std::size_t count);
    void reserve_estimate();
    LoadResult fail_read(const QString& what)
    {
        LoadResult r;
        r.error = READ_PREFIX + what;
        return r;
    }
    std::uint64_t offset_of(const char* p) const { return _base + std::uint64_t(p - _buf.data()); }

    // Input bytes; growing keeps the content but never clears the new room.
    class Buffer {
    public:
        char* data() { return _data.get(); }
        const char* data() const { return _data.get(); }
        std::size_t size() const { return _size; }
        void grow(std::size_t size, std::size_t keep)
        {
            std::unique_ptr<char[]> bigger(new char[size]);
            if (keep)
                std::memcpy(bigger.get(), _data.get(), keep);
            _data = std::move(bigger);
            _size = size;
        }

    private:
        std::unique_ptr<char[]> _data;
        std::size_t _size = 0;
    };

    Source& _source;
    const std::function<bool()>& _is_cancelled;

    Buffer _buf;
    std::size_t _len = 0;     // bytes of data in _buf
    std::size_t _pos = 0;     // first unparsed byte
    std::uint64_t _base = 0;  // offset in the input of _buf[0]
    bool _eof = false;
    bool _started = false;
    Utf8Validator _utf8;
    QString _failure;         // a failure of the reading step, complete message
    QString _late_failure;    // a later step's message, given once the reading has succeeded

    Phase _phase = Phase::first_line;
    std::size_t _header_width = 0;
    std::size_t _width = 0;
    std::vector<std::pair<QString, std::size_t>> _candidates;   // header texts that may match
    QSet<QString> _candidate_texts;
    ColumnMap _map;
    std::vector<ColumnBuilder> _builders;   // in map order: lat, lon, then optional keys
    std::vector<std::size_t> _order;        // builder indices by ascending field index
    std::vector<std::size_t> _order_fields;
    std::size_t _rows_read = 0;
    std::size_t _rows_kept = 0;
    bool _reserved = false;
    std::string _scratch;
};

bool TableLoader::fill()
{
    if (_is_cancelled && _is_cancelled()) {
        _failure = LOAD_CANCELLED_MESSAGE;
        return false;
    }
    constexpr std::size_t BLOCK = 1 << 20;
    const std::size_t rest = _len - _pos;
    if (_pos > 0) {
        std::memmove(_buf.data(), _buf.data() + _pos, rest);
        _base += _pos;
        _len = rest;
        _pos = 0;
    }
    // An unfinished record is scanned again after each read: growing the read with it keeps
    // the work linear for records of any length.
    std::size_t want = std::max(BLOCK, rest);
    if (!_started) {
        const std::uint64_t hint = _source.size_hint();
        if (hint > 0 && hint < want)
            want = std::size_t(hint) + 1;   // small inputs need no large buffer
    }
    if (_buf.size() < _len + want + PAD)
        _buf.grow(std::max(_len + want + PAD, _buf.size() + _buf.size() / 2), _len);
    std::size_t got = 0;
    while (got < want) {
        const long long n = _source.read(_buf.data() + _len + got, want - got);
        if (n < 0) {
            _failure = READ_PREFIX + _source.error();
            return false;
        }
        if (n == 0) {
            _eof = true;
            break;
        }
        got += std::size_t(n);
        if (got < want && _is_cancelled && _is_cancelled()) {
            _failure = LOAD_CANCELLED_MESSAGE;   // a slow source: also checked between reads
            return false;
        }
    }
    const auto* fresh = reinterpret_cast<const unsigned char*>(_buf.data() + _len);
    const std::size_t bad = _utf8.feed(fresh, got);
    if (bad < got || (_eof && !_utf8.complete())) {
        const std::uint64_t at = _base + _len + std::min(bad, got);
        _failure = READ_PREFIX + QStringLiteral("the file is not valid UTF-8 (byte %1)").arg(at);
        return false;
    }
    _len += got;
    std::memset(_buf.data() + _len, 0, PAD);
    if (!_started && (_len >= 3 || _eof)) {
        _started = true;
        if (_len >= 3 && std::memcmp(_buf.data(), "\xEF\xBB\xBF", 3) == 0)
            _pos = 3;
    }
    return true;
}

void TableLoader::read_header(const char* record, const char* end)
{
    static const QSet<QString> ALIASES = [] {
        QSet<QString> all;
        for (const auto* table : {&LAT_ALIASES, &LON_ALIASES})
            for (const QString& a : *table)
                all.insert(a);
        for (const auto& entry : OPTIONAL_ALIASES)
            for (const QString& a : entry.second)
                all.insert(a);
        return all;
    }();
    // Only the first column of a given text can supply a key: a repeat is renamed with a
    // ".N" suffix, and no alias contains a full stop.
    std::size_t count = 0;
    const char* open = nullptr;
    const char* p = record;
    scan_record(p, end, true, count, open, [&](std::size_t index, const Span& s) {
        _scratch.clear();
        if (s.quoted)
            append_unquoted(_scratch, s);
        else
            _scratch.assign(s.begin, s.size);
        const QString text = QString::fromUtf8(_scratch.data(), qsizetype(_scratch.size()));
        if (ALIASES.contains(_normalize_column_name(text)) && !_candidate_texts.contains(text)) {
            _candidate_texts.insert(text);
            _candidates.emplace_back(text, index);
        }
    });
    _header_width = count;
}

bool TableLoader::set_up_columns(std::size_t first_width)
{
    QStringList names;
    for (const auto& c : _candidates)
        names << c.first;
    const auto map = detect_columns(names);
    if (!map) {
        _late_failure = NO_LAT_LON_MESSAGE;
        _phase = Phase::check_only;
        return false;
    }
    _map = *map;
    // A first data line wider than the header: its leading fields belong to no column.
    const std::size_t shift = first_width > _header_width ? first_width - _header_width : 0;
    _width = std::max(first_width, _header_width);
    for (const auto& [key, header] : _map.entries()) {
        ColumnBuilder b;
        b.column.key = key;
        b.numeric = is_numeric_key(key);
        b.column.kind = b.numeric ? NumberKind::integer : NumberKind::text;
        b.column.own_text = !b.numeric;
        for (const auto& c : _candidates) {
            if (c.first == header) {
                b.field = shift + c.second;
                break;
            }
        }
        _builders.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < _builders.size(); ++i)
        _order.push_back(i);
    std::sort(_order.begin(), _order.end(),
              [&](std::size_t a, std::size_t b) { return _builders[a].field < _builders[b].field; });
    for (std::size_t i : _order)
        _order_fields.push_back(_builders[i].field);
    _phase = Phase::rows;
    return true;
}

Number TableLoader::number_of(const ColumnBuilder& b, std::size_t count)
{
    if (b.field >= count)
        return {};
    if (!b.span.quoted)
        return parse_number(b.span.begin, b.span.begin + b.span.size);
    _scratch.clear();
    append_unquoted(_scratch, b.span);
    return parse_number(_scratch.data(), _scratch.data() + _scratch.size());
}

bool TableLoader::store_text(ColumnBuilder& b, std::size_t count)
{
    TextBytes& text = b.column.text;
    const std::size_t before = text.size();
    bool missing = true;
    if (b.field < count) {
        if (b.span.quoted) {
            append_unquoted(text, b.span);
            const std::size_t n = text.size() - before;
            missing = n == 0 || is_missing_marker(text.data() + before, n);
            if (missing)
                text.truncate(before);
        } else {
            const std::size_t n = b.span.size;
            missing = n == 0 || is_missing_marker(b.span.begin, n);
            if (!missing) {
                // Short fields move as one fixed-size block: the input keeps PAD readable
                // bytes after its end, and the room asked for covers the excess.
                char* w = text.prepare(n + PAD);
                if (n <= 32)
                    std::memcpy(w, b.span.begin, 32);
                else if (n <= PAD)
                    std::memcpy(w, b.span.begin, PAD);
                else
                    std::memcpy(w, b.span.begin, n);
                text.commit(n);
            }
        }
    }
    if (!b.stored) {
        if (missing) {
            ++b.pending;
            return true;
        }
        b.materialize();
    }
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        _late_failure = QStringLiteral("The file is too large: one of its text columns exceeds 4 GiB.");
        return false;
    }
    b.column.offsets.push_back(std::uint32_t(text.size()));
    b.column.missing.push_back(missing ? 1 : 0);
    return true;
}

bool TableLoader::commit_row(std::size_t count)
{
    ++_rows_read;
    ColumnBuilder& lat = _builders[0];
    ColumnBuilder& lon = _builders[1];
    const Number la = number_of(lat, count);
    const Number lo = number_of(lon, count);
    lat.note_kind(la);
    lon.note_kind(lo);
    const bool keep = la.kind != Number::Kind::none && lo.kind != Number::Kind::none
                      && la.d >= -90.0 && la.d <= 90.0 && lo.d >= -180.0 && lo.d <= 180.0;
    if (keep) {
        lat.store_number(la);
        lon.store_number(lo);
    }
    for (std::size_t i = 2; i < _builders.size(); ++i) {
        ColumnBuilder& b = _builders[i];
        if (b.numeric) {
            const Number n = number_of(b, count);
            b.note_kind(n);   // dropped rows count for the number kind too
            if (keep)
                b.store_number(n);
        } else if (keep && !store_text(b, count)) {
            return false;
        }
    }
    if (keep)
        ++_rows_kept;
    return true;
}

void TableLoader::reserve_estimate()
{
    // Size the columns once from the rows seen so far, so they are not regrown (and copied)
    // many times; untouched reserved pages cost no memory.
    _reserved = true;
    const std::uint64_t total = _source.size_hint();
    const std::uint64_t seen = _base + _pos;
    if (total == 0 || seen == 0 || _rows_kept == 0 || total <= seen)
        return;
    const double scale = double(total) / double(seen) * 1.1;
    const auto rows = std::size_t(double(_rows_kept) * scale) + 1024;
    for (auto& b : _builders)
        b.reserve(rows, std::size_t(double(b.column.text.size()) * scale) + 4096);
}

bool TableLoader::handle_record(const char* record, const char* p, std::size_t count)
{
    switch (_phase) {
    case Phase::first_line: {
        // A WiGLE export opens with a line naming the app ("WigleWifi-1.6,appRelease=...");
        // it is not the header.
        _scratch.clear();
        const char* q = record;
        std::size_t n = 0;
        const char* open = nullptr;
        Span first;
        scan_record(q, p, true, n, open, [&](std::size_t index, const Span& s) {
            if (index == 0)
                first = s;
        });
        if (first.quoted)
            append_unquoted(_scratch, first);
        else
            _scratch.assign(first.begin, first.size);
        const std::string_view f = _scratch;
        auto starts = [&](std::string_view prefix) {
            return f.size() >= prefix.size() && equals_lower(f.data(), prefix.size(), prefix);
        };
        _phase = Phase::header;
        if (starts("wiglewifi-") || starts("[wiglewifi-"))
            return true;
        read_header(record, p);
        _phase = Phase::first_data;
        return true;
    }
    case Phase::header:
        read_header(record, p);
        _phase = Phase::first_data;
        return true;
    case Phase::first_data:
        if (!set_up_columns(count))
            return true;
        {
            // Scan again, now knowing which fields to take.
            const char* q = record;
            std::size_t n = 0;
            const char* open = nullptr;
            std::size_t next = 0;
            scan_record(q, p, true, n, open, [&](std::size_t index, const Span& s) {
                if (next < _order_fields.size() && index == _order_fields[next])
                    _builders[_order[next++]].span = s;
            });
        }
        return commit_row(count);
    case Phase::rows:
        if (count > _width)
            return true;   // wider than the rows: skipped without a message
        return commit_row(count);
    case Phase::check_only:
        return true;
    }
    return true;
}

bool TableLoader::process_available()
{
    const char* const end = _buf.data() + _len;
    for (;;) {
        const char* p = _buf.data() + _pos;
        // Blank lines (nothing but blanks and tabs) are skipped wherever they stand.
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t'))
            ++q;
        if (q == end) {
            if (_eof)
                _pos = _len;
            return true;
        }
        if (*q == '\n' || *q == '\r') {
            ++q;
            if (q[-1] == '\r' && q < end && *q == '\n')
                ++q;
            _pos = std::size_t(q - _buf.data());
            continue;
        }
        const char* record = p;
        std::size_t count = 0;
        const char* open = nullptr;
        Scan r;
        if (_phase == Phase::rows) {
            std::size_t next = 0;
            r = scan_record(p, end, _eof, count, open, [&](std::size_t index, const Span& s) {
                if (next < _order_fields.size() && index == _order_fields[next])
                    _builders[_order[next++]].span = s;
            });
        } else {
            r = scan_record(p, end, _eof, count, open, [](std::size_t, const Span&) {});
        }
        if (r == Scan::more)
            return true;
        if (r == Scan::open_quote) {
            _failure = READ_PREFIX
                       + QStringLiteral("a quoted field opened at byte %1 is not closed at the end of the file")
                             .arg(offset_of(open));
            return false;
        }
        if (!handle_record(record, p, count))
            return false;
        _pos = std::size_t(p - _buf.data());
    }
}

LoadResult TableLoader::run()
{
    for (;;) {
        if (!fill())
            break;
        if (!process_available())
            break;
        if (_eof && _pos == _len)
            break;
        if (!_reserved && _phase == Phase::rows && _base + _pos >= (1u << 20))
            reserve_estimate();
    }
    LoadResult result;
    if (!_failure.isEmpty()) {
        result.error = _failure;
        return result;
    }
    if (_phase == Phase::first_line || _phase == Phase::header) {
        result.error = READ_PREFIX
                       + (_phase == Phase::first_line
                              ? QStringLiteral("the file holds no data (it is empty or has only blank lines)")
                              : QStringLiteral("the file holds no header line after its first line"));
        return result;
    }
    if (_phase == Phase::first_data) {
        result.error = CSV_EMPTY_MESSAGE;
        return result;
    }
    if (!_late_failure.isEmpty()) {
        result.error = _late_failure;
        return result;
    }
    if (_rows_kept == 0) {
        result.error = NO_VALID_ROWS_MESSAGE;
        return result;
    }
    auto table = std::make_shared<DeviceTable>();
    auto& columns = table->mutable_columns();
    columns.reserve(_builders.size());
    for (auto& b : _builders) {
        if (b.numeric)
            b.column.kind = b.all_integer ? NumberKind::integer : NumberKind::floating;
        b.column.all_missing = !b.stored;
        columns.push_back(std::move(b.column));
    }
    table->finish_build(_rows_kept);
    result.table = std::move(table);
    result.column_map = _map;
    return result;
}

LoadResult load_from(Source& source, const std::function<bool()>& is_cancelled)
{
    try {
        TableLoader loader(source, is_cancelled);
        return loader.run();
    } catch (const std::bad_alloc&) {
        LoadResult r;
        r.error = QStringLiteral("Not enough memory to load this file.");
        return r;
    }
}

bool ends_with(const QString& path, const char* suffix)
{
    return path.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

}  // namespace

LoadResult load_wigle_csv(const QString& path, const std::function<bool()>& is_cancelled)
{
    if (is_sqlite_file(path))   // known by its content, whatever its name
        return load_wigle_db(path, is_cancelled);
    const bool zip = ends_with(path, ".zip");
    if (ends_with(path, ".gz")) {
        auto gzip = std::make_unique<GzipSource>();
        if (gzip->open(path)) {
            ReadAheadSource source(std::move(gzip));
            return load_from(source, is_cancelled);
        }
        if (!gzip->error().isEmpty()) {
            LoadResult r;
            r.error = READ_PREFIX + gzip->error();
            return r;
        }
        // Not gzip data after all: whatever the general reader makes of it.
    }
    if (zip || ends_with(path, ".gz") || ends_with(path, ".bz2") || ends_with(path, ".xz")) {
        auto archive = std::make_unique<ArchiveSource>();
        if (!archive->open(path, zip)) {
            LoadResult r;
            r.error = READ_PREFIX + archive->error();
            return r;
        }
        ReadAheadSource source(std::move(archive));
        return load_from(source, is_cancelled);
    }
    FileSource source;
    if (!source.open(path)) {
        LoadResult r;
        r.error = READ_PREFIX + source.error();
        return r;
    }
    return load_from(source, is_cancelled);
}

LoadResult load_wigle_csv(const QString& path, const std::atomic<bool>* cancel)
{
    std::function<bool()> is_cancelled;
    if (cancel)
        is_cancelled = [cancel] { return cancel->load(std::memory_order_relaxed); };
    return load_wigle_csv(path, is_cancelled);
}

LoadResult load_csv_bytes(std::string_view bytes, std::size_t block)
{
    MemorySource source(bytes, block);
    return load_from(source, {});
}

// ------------------------------------------------------------------ LoaderThread

LoaderThread::LoaderThread(const QString& path) : _path(path)
{
    qRegisterMetaType<skevlin::DeviceTablePtr>("skevlin::DeviceTablePtr");
    qRegisterMetaType<skevlin::ColumnMap>("skevlin::ColumnMap");
}

void LoaderThread::run()
{
    LoadResult result;
    try {
        result = load_wigle_csv(_path, std::function<bool()>([this] { return isInterruptionRequested(); }));
    } catch (const std::exception& e) {
        result = {};
        result.error = QStringLiteral("Unexpected error while loading: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        result = {};
        result.error = QStringLiteral("Unexpected error while loading.");
    }
    if (result.ok()) {
        const int n = int(std::min<std::size_t>(result.table->row_count(), std::numeric_limits<int>::max()));
        emit progress(n, n);
        emit loadFinished(std::move(result.table), std::move(result.column_map));
    } else {
        emit error(result.error);
    }
}

}  // namespace skevlin
