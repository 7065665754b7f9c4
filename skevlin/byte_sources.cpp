#include "skevlin/byte_sources.h"


#include <QCoreApplication>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skevlin {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("CsvLoader", text);
}

// Why a path that is not a regular file is refused, or an empty text for a regular file.
QString not_a_regular_file(const QString& path, mode_t mode)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return tr("%1 is a folder, not a file").arg(path);
    if (S_ISFIFO(mode))
        return tr("%1 is a named pipe; only regular files can be opened").arg(path);
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return tr("%1 is a device; only regular files can be opened").arg(path);
    if (S_ISSOCK(mode))
        return tr("%1 is a socket; only regular files can be opened").arg(path);
    return tr("%1 is not a regular file").arg(path);
}

class FileSource : public ByteSource {
public:
    explicit FileSource(const std::function<bool()>* is_cancelled) : _is_cancelled(is_cancelled) {}

    ~FileSource() override
    {
        if (_owned && _fd >= 0)
            ::close(_fd);
    }

    bool open(const QString& path, FileKinds kinds)
    {
        const QByteArray name = QFile::encodeName(path);
        // Looked at before it is opened: open() waits for a writer on a named pipe, and
        // opening a device may act on it.
        struct stat st {};
        if (::stat(name.constData(), &st) != 0)
            return fail_open(path, errno);
        if (!accepts(path, st.st_mode, kinds))
            return false;
        _fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (_fd < 0)
            return fail_open(path, errno);
        _owned = true;
        // Looked at again: the path may name something else by now.
        if (::fstat(_fd, &st) != 0)
            return fail_open(path, errno);
        if (!accepts(path, st.st_mode, kinds))
            return false;
        const int flags = ::fcntl(_fd, F_GETFL);
        if (flags == -1 || ::fcntl(_fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
            return fail_open(path, errno);
        _regular = S_ISREG(st.st_mode);
        if (_regular) {
            _size = std::uint64_t(st.st_size);
#ifdef POSIX_FADV_SEQUENTIAL
            ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
        }
        return true;
    }

    void adopt(int fd)
    {
        _fd = fd;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {   // standard input from a file
            _regular = true;
            _size = std::uint64_t(st.st_size);
        }
    }

    int fd() const { return _fd; }
    bool regular() const { return _regular; }

    long long read(char* dst, std::size_t cap) override
    {
        for (;;) {
            if (!_regular && !wait_for_data())
                return -1;
            const ssize_t n = ::read(_fd, dst, cap);
            if (n == 0 && _regular && _consumed < _size && cap > 0) {
                // Another program cut the file short: what was read is not the file.
                _error = tr("the file became shorter while it was read");
                return -1;
            }
            if (n >= 0) {
                _consumed += std::uint64_t(n);
                return n;
            }
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            _error = qt_error_string(errno);
            return -1;
        }
    }

    std::uint64_t size_hint() override { return _size; }
    Consumed consumed() override { return {_consumed, _size}; }

private:
    bool fail_open(const QString& path, int error)
    {
        _error = QStringLiteral("cannot open %1: %2").arg(path, qt_error_string(error));
        return false;
    }

    bool accepts(const QString& path, mode_t mode, FileKinds kinds)
    {
        if (kinds == FileKinds::any && !S_ISDIR(mode))
            return true;
        _error = not_a_regular_file(path, mode);
        return _error.isEmpty();
    }

    // A pipe or a terminal may hold back its data for ever: poll in short steps so that the
    // reader can be cancelled meanwhile.
    bool wait_for_data()
    {
        for (;;) {
            if (_is_cancelled && *_is_cancelled && (*_is_cancelled)()) {
                _error = tr("cancelled");
                return false;
            }
            pollfd p {_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 100);
            if (r > 0)
                return true;   // data, the end of input, or an error that read() reports
            if (r < 0 && errno != EINTR) {
                _error = qt_error_string(errno);
                return false;
            }
        }
    }

    const std::function<bool()>* _is_cancelled;
    int _fd = -1;
    bool _owned = false;
    bool _regular = false;
    std::uint64_t _size = 0;
    std::uint64_t _consumed = 0;
};

class ArchiveSource : public ByteSource {
public:
    ~ArchiveSource() override { close(); }

    bool open(std::unique_ptr<FileSource> file, bool zip)
    {
        _file = std::move(file);
        _file_size = _file->size_hint();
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
        if (::lseek(_file->fd(), 0, SEEK_SET) != 0) {
            _error = tr("no member of the zip archive is named *.csv");
            return false;
        }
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

    Consumed consumed() override
    {
        const la_int64_t in = _a ? archive_filter_bytes(_a, -1) : 0;
        return {std::min(std::uint64_t(std::max<la_int64_t>(in, 0)), _file_size), _file_size};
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
        if (archive_read_open_fd(_a, _file->fd(), 1 << 16) != ARCHIVE_OK) {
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

    std::unique_ptr<FileSource> _file;   // its descriptor is read by the archive
    archive* _a = nullptr;
    archive_entry* _entry = nullptr;
    std::uint64_t _file_size = 0;
    bool _empty = false;
};

// gzip through ISA-L's inflate, several times faster than zlib's: a compressed survey loads
// at about the speed of a plain one. Concatenated members are read as one stream; anything
// after the last member that is not another member is ignored, as gzip itself does.
class GzipSource : public ByteSource {
public:
    explicit GzipSource(std::unique_ptr<FileSource> file) : _file(std::move(file)) {}

    // False with error() empty when the file is not gzip data (another reader may know it).
    bool open()
    {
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
        const std::uint64_t file_size = _file->size_hint();
        if (in == 0 || _out == 0 || file_size == 0)
            return 0;
        return std::uint64_t(double(file_size) * double(_out) / double(in));
    }

    Consumed consumed() override { return {_consumed - _state.avail_in, _file->size_hint()}; }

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
            const long long n = _file->read(reinterpret_cast<char*>(_in.data()) + left, IN_SIZE - left);
            if (n < 0) {
                _error = _file->error();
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

    std::unique_ptr<FileSource> _file;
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
// then overlaps with parsing. A thread, not a task of the background pool: the reader waits for
// it, so it must never queue behind other tasks when the pool is full. Its blocks are lent to
// the reader whole, so that the decompressed bytes are not copied once more.
class ReadAheadSource : public ByteSource {
public:
    // `ahead_bytes`: how far to fill ahead of the reader, at least one block.
    ReadAheadSource(std::unique_ptr<ByteSource> inner, std::size_t ahead_bytes)
        : _inner(std::move(inner)), _ahead_bytes(ahead_bytes)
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
            if (_current.at == _current.size) {
                if (_current_end)
                    break;
                if (!next_block())
                    return done ? (long long)done : -1;
                continue;
            }
            const std::size_t n = std::min(cap - done, _current.size - _current.at);
            std::memcpy(dst + done, _current.bytes.get() + LentBlock::HEAD + _current.at, n);
            _current.at += n;
            done += n;
        }
        return (long long)done;
    }

    int lend(LentBlock& block) override
    {
        if (_current.at != _current.size)
            return 0;   // the rest of a block is read first
        block = LentBlock {};
        if (_current_end) {
            block.end = true;
            return 1;
        }
        if (!next_block())
            return -1;
        block.bytes = std::move(_current.bytes);
        block.capacity = _current.capacity;
        block.size = _current.size;
        block.end = _current.end;
        _current.at = _current.size;
        return 1;
    }

    void give_back(std::unique_ptr<char[]> bytes, std::size_t capacity) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_spare.size() < 2)
            _spare.push_back({std::move(bytes), capacity});
    }

    void prefer_block(std::size_t bytes) override
    {
        _block.store(std::clamp<std::size_t>(bytes, MIN_BLOCK, MAX_BLOCK), std::memory_order_relaxed);
    }

    std::uint64_t size_hint() override { return _hint.load(std::memory_order_relaxed); }
    // Of the block being read: the producer's lead is not counted.
    Consumed consumed() override { return _current.consumed; }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;   // LentBlock's layout
        std::size_t capacity = 0;
        std::size_t size = 0;   // bytes of data
        std::size_t at = 0;
        Consumed consumed;    // of the inner source once the block was filled
        bool end = false;     // nothing follows
        bool failed = false;  // the inner source failed: error in _inner_error
    };
    static constexpr std::size_t MIN_BLOCK = std::size_t(1) << 20;
    static constexpr std::size_t MAX_BLOCK = std::size_t(1) << 24;

    static std::size_t capacity_for(std::size_t block) { return LentBlock::HEAD + block + LentBlock::TAIL; }

    bool next_block()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_current.bytes)
            _spare.push_back({std::move(_current.bytes), _current.capacity});
        _changed.notify_all();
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
            const std::size_t size = _block.load(std::memory_order_relaxed);
            block.capacity = capacity_for(size);
            {
                std::unique_lock<std::mutex> lock(_mutex);
                const std::size_t ahead = std::max<std::size_t>(1, _ahead_bytes / size);
                _changed.wait(lock, [&] { return _stop || _ready.size() < ahead; });
                if (_stop)
                    return;
                // Spares of another size (the reader chose its block since) are dropped.
                while (!_spare.empty() && !block.bytes) {
                    if (_spare.back().capacity == block.capacity)
                        block.bytes = std::move(_spare.back().bytes);
                    _spare.pop_back();
                }
            }
            try {
                if (!block.bytes)
                    block.bytes.reset(new char[block.capacity]);
                char* const data = block.bytes.get() + LentBlock::HEAD;
                std::size_t got = 0;
                while (got < size) {
                    const long long n = _inner->read(data + got, size - got);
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
                block.size = got;
                block.consumed = _inner->consumed();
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

    std::unique_ptr<ByteSource> _inner;
    const std::size_t _ahead_bytes;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Block> _ready;
    struct Spare {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
    };
    std::vector<Spare> _spare;
    bool _stop = false;
    QString _inner_error;   // written by the producer before it hands over the failed block
    std::atomic<std::uint64_t> _hint {0};
    std::atomic<std::size_t> _block {MIN_BLOCK};
    Block _current;
    bool _current_end = false;
    std::thread _thread;
};

class MemorySource : public ByteSource {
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
    Consumed consumed() override { return {_at, _bytes.size()}; }

private:
    std::string_view _bytes;
    std::size_t _block;
    std::size_t _at = 0;
};

class InPlaceSource : public ByteSource {
public:
    explicit InPlaceSource(std::string_view bytes) : _bytes(bytes.size() + PAD, '\0')
    {
        std::memcpy(_bytes.data(), bytes.data(), bytes.size());
    }

    long long read(char* dst, std::size_t cap) override
    {
        const std::size_t n = std::min(cap, size() - _at);
        std::memcpy(dst, _bytes.data() + _at, n);
        _at += n;
        return (long long)n;
    }

    std::uint64_t size_hint() override { return size(); }
    Consumed consumed() override { return {_at, size()}; }
    Mapping mapping(std::size_t pad) override { return pad <= PAD ? Mapping {_bytes.data(), size()} : Mapping {}; }
    void reading(std::uint64_t, std::uint64_t to) override { _at = std::max(_at, std::size_t(to)); }

private:
    static constexpr std::size_t PAD = 64;
    std::size_t size() const { return _bytes.size() - PAD; }

    std::string _bytes;
    std::size_t _at = 0;
};

bool ends_with(const QString& path, const char* suffix)
{
    return path.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

std::unique_ptr<FileSource> open_plain(const QString& path, FileKinds kinds,
                                       const std::function<bool()>* is_cancelled, QString* error)
{
    auto file = std::make_unique<FileSource>(is_cancelled);
    if (file->open(path, kinds))
        return file;
    *error = file->error();
    return nullptr;
}

}  // namespace

std::unique_ptr<ByteSource> open_file_source(const QString& path, FileKinds kinds,
                                             const std::function<bool()>* is_cancelled,
                                             QString* error)
{
    auto file = open_plain(path, kinds, is_cancelled, error);
    if (!file)
        return nullptr;
    // Pipes and devices are read on the caller's thread: a read-ahead thread blocked on one
    // could not be stopped.
    const bool regular = file->regular();
    // Decompressing varies in speed and runs well ahead; a plain file from the page cache needs
    // one block ahead to take the copy out of the readers' way. Plain files are read, not
    // mapped: setting up a mapping's pages cost more than the copy (10M rows took 5.6-6.0 s of
    // processor time mapped, 4.5-4.8 s read), and a file cut short is then an error of read()
    // rather than a bus error to catch.
    auto ahead = [regular](std::unique_ptr<ByteSource> inner, std::size_t bytes) -> std::unique_ptr<ByteSource> {
        if (!regular)
            return inner;
        return std::make_unique<ReadAheadSource>(std::move(inner), bytes);
    };
    constexpr std::size_t DECOMPRESSED_AHEAD = std::size_t(4) << 20;
    const bool zip = ends_with(path, ".zip");
    const bool gz = ends_with(path, ".gz");
    if (gz) {
        auto gzip = std::make_unique<GzipSource>(std::move(file));
        if (gzip->open())
            return ahead(std::move(gzip), DECOMPRESSED_AHEAD);
        if (!gzip->error().isEmpty() || !regular) {
            *error = gzip->error().isEmpty() ? tr("the input is not gzip data") : gzip->error();
            return nullptr;
        }
        // Not gzip data after all: whatever the general reader makes of it.
        file = open_plain(path, kinds, is_cancelled, error);
        if (!file)
            return nullptr;
    }
    if (zip || gz || ends_with(path, ".bz2") || ends_with(path, ".xz")) {
        auto archive = std::make_unique<ArchiveSource>();
        if (!archive->open(std::move(file), zip)) {
            *error = archive->error();
            return nullptr;
        }
        return ahead(std::move(archive), DECOMPRESSED_AHEAD);
    }
    return ahead(std::move(file), 0);
}

std::unique_ptr<ByteSource> descriptor_source(int fd, const std::function<bool()>* is_cancelled)
{
    auto file = std::make_unique<FileSource>(is_cancelled);
    file->adopt(fd);
    return file;
}

std::unique_ptr<ByteSource> memory_source(std::string_view bytes, std::size_t block)
{
    return std::make_unique<MemorySource>(bytes, block);
}

std::unique_ptr<ByteSource> in_place_source(std::string_view bytes)
{
    return std::make_unique<InPlaceSource>(bytes);
}

}  // namespace skevlin
