// Where the CSV loader's bytes come from: a file (decompressed by its name's ending), a
// descriptor opened by the caller, or memory.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace skevlin {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `cap` bytes into dst; 0 at the end; -1 on failure, with error() describing it.
    virtual long long read(char* dst, std::size_t cap) = 0;
    // Expected total bytes, 0 when unknown (used only to size the table up front).
    virtual std::uint64_t size_hint() { return 0; }
    // How much of the input as stored has been consumed, and its size (compressed bytes for
    // compressed input); {0, 0} when unknown. Asked on the reader's thread.
    struct Consumed {
        std::uint64_t bytes = 0;
        std::uint64_t total = 0;
    };
    virtual Consumed consumed() { return {}; }
    const QString& error() const { return _error; }

    // A block handed over whole rather than copied out: its data are [HEAD, HEAD + size) of
    // `bytes`, with HEAD bytes of room before them (for what the reader still holds of the
    // block before) and TAIL readable bytes after them.
    struct LentBlock {
        static constexpr std::size_t HEAD = std::size_t(1) << 16;
        static constexpr std::size_t TAIL = 64;
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::size_t size = 0;
        bool end = false;   // nothing follows
    };
    // Sources that fill blocks ahead on a thread of their own lend them: 1 with the next block
    // in `block` (no bytes and `end` at the end of input), 0 when this source does not lend
    // now (read() then), -1 on failure.
    virtual int lend(LentBlock& /*block*/) { return 0; }
    // Memory of a lent block, back for reuse.
    virtual void give_back(std::unique_ptr<char[]> /*bytes*/, std::size_t /*capacity*/) {}
    // The block size the reader works in; a lending source fills its later blocks to it.
    virtual void prefer_block(std::size_t /*bytes*/) {}

    // A source that holds its input in memory gives all of it at once, with at least `pad` zero bytes
    // readable after it: nothing is copied. Null when it does not (read() then).
    struct Mapping {
        char* bytes = nullptr;
        std::size_t size = 0;
    };
    virtual Mapping mapping(std::size_t /*pad*/) { return {}; }
    // Of such input: [from, to) is read next, and nothing before `from` is read again.
    virtual void reading(std::uint64_t /*from*/, std::uint64_t /*to*/) {}

protected:
    QString _error;
};

// What a path may name. The window opens regular files only (symbolic links to them too): a
// named pipe blocks in open() until a writer comes, and a device may never end. A command line
// reading what a script feeds it may take any file, read until its end.
enum class FileKinds { regular, any };

// Opens `path`: ".gz" through ISA-L, ".bz2", ".xz" and ".zip" (its first member named *.csv,
// else its first member) through libarchive, anything else as it is. A file that is not
// regular is checked before it is opened, never waits in open(), and is read without a thread
// of its own; `is_cancelled` (may be null or empty) is then asked at least every 100 ms while
// no data arrives, for plain and gzip input. nullptr with *error set on failure.
std::unique_ptr<ByteSource> open_file_source(const QString& path, FileKinds kinds,
                                             const std::function<bool()>* is_cancelled,
                                             QString* error);

// Plain bytes from a descriptor the caller opened and keeps (standard input for "-"), until
// the end of input; `is_cancelled` as above.
std::unique_ptr<ByteSource> descriptor_source(int fd, const std::function<bool()>* is_cancelled);

// Bytes already in memory, handed out in pieces of `block` bytes when it is not zero.
std::unique_ptr<ByteSource> memory_source(std::string_view bytes, std::size_t block);

// A copy of the bytes, offered to the loader in place as a mapped file is.
std::unique_ptr<ByteSource> in_place_source(std::string_view bytes);

}  // namespace skevlin
