// A regular file mapped read-only, guarded against the file shrinking while it is mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace skevlin {

class MappedFile {
public:
    // Maps the first `size` bytes of the regular file open on `fd`; nullptr when that cannot be
    // done (the caller then reads the file). At least `pad` zero bytes are readable after them.
    static std::unique_ptr<MappedFile> map(int fd, std::size_t size, std::size_t pad);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    char* data() const { return _data; }
    std::size_t size() const { return _size; }

    // [from, to) is about to be read: pages not yet in the page cache are read ahead. Those
    // already there are left to fault in where they are read, on both cores.
    void will_read(std::size_t from, std::size_t to) const;
    // Nothing before `offset` is read again: those pages leave the process (the page cache keeps
    // them), so that its memory does not grow with the file.
    void done_before(std::size_t offset);
    // Whether the file turned out shorter than mapped: a page past its new end was touched and
    // read as zeros instead of stopping the program.
    bool shrank() const;

private:
    MappedFile() = default;

    char* _data = nullptr;
    std::size_t _size = 0;
    std::size_t _span = 0;      // bytes reserved, the zero tail included
    std::size_t _dropped = 0;   // pages before this have left the process
    int _guard = -1;            // slot in the table of guarded ranges
};

}  // namespace skevlin
