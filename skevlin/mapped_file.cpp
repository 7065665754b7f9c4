#include "skevlin/mapped_file.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace skevlin {

namespace {

// A page of a file mapping past the file's end raises SIGBUS when touched: another program
// truncated the file while it was read. The handler puts a zero page there and notes it, so the
// load fails with a message instead of the program stopping. Faults anywhere else go to the
// handler that was there before (by default they stop the program, as without this one).
struct Guard {
    std::atomic<std::uintptr_t> begin {0};
    std::atomic<std::uintptr_t> end {0};
    std::atomic<bool> hit {false};
    std::atomic<bool> taken {false};
};

constexpr int GUARDS = 32;
Guard guards[GUARDS];
struct sigaction previous {};

std::uintptr_t page_size()
{
    static const std::uintptr_t size = std::uintptr_t(sysconf(_SC_PAGESIZE));
    return size;
}

void on_bus_error(int sig, siginfo_t* info, void* context)
{
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Guard& g : guards) {
        if (at >= g.begin.load(std::memory_order_acquire) && at < g.end.load(std::memory_order_acquire)) {
            const std::uintptr_t page = at & ~(page_size() - 1);
            void* zero = mmap(reinterpret_cast<void*>(page), page_size(), PROT_READ,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zero != MAP_FAILED) {
                g.hit.store(true, std::memory_order_release);
                return;   // the read is retried and finds zeros
            }
        }
    }
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // The default action, on the same fault once this returns.
    sigaction(SIGBUS, &previous, nullptr);
}

bool install_handler()
{
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, &previous) == 0;
    }();
    return installed;
}

int take_guard(std::uintptr_t begin, std::uintptr_t end)
{
    for (int i = 0; i < GUARDS; ++i) {
        bool expected = false;
        if (guards[i].taken.compare_exchange_strong(expected, true)) {
            guards[i].hit.store(false);
            guards[i].begin.store(begin, std::memory_order_release);
            guards[i].end.store(end, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::map(int fd, std::size_t size, std::size_t pad)
{
    if (size == 0 || !install_handler())
        return nullptr;
    const std::size_t page = page_size();
    const std::size_t file_span = (size + page - 1) & ~(page - 1);
    const std::size_t span = file_span + ((pad + page - 1) & ~(page - 1));
    // Reserved as zero pages first, the file then mapped over the front: the tail stays zeros.
    void* area = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    std::unique_ptr<MappedFile> file(new MappedFile);
    file->_data = static_cast<char*>(area);
    file->_span = span;
    file->_size = size;
    if (mmap(area, file_span, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED)
        return nullptr;
    const auto begin = reinterpret_cast<std::uintptr_t>(area);
    file->_guard = take_guard(begin, begin + file_span);
    if (file->_guard < 0)
        return nullptr;   // too many at once: read instead
#ifdef MADV_SEQUENTIAL
    madvise(area, file_span, MADV_SEQUENTIAL);
#endif
    return file;
}

MappedFile::~MappedFile()
{
    if (_guard >= 0) {
        Guard& g = guards[_guard];
        g.end.store(0, std::memory_order_release);
        g.begin.store(0, std::memory_order_release);
        g.taken.store(false, std::memory_order_release);
    }
    if (_data)
        munmap(_data, _span);
}

void MappedFile::will_read(std::size_t from, std::size_t to) const
{
    const std::uintptr_t page = page_size();
    to = std::min(to, _size);
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(_data + from) & ~(page - 1);
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(_data + to);
    if (b <= a)
        return;
    madvise(reinterpret_cast<void*>(a), b - a, MADV_WILLNEED);
}

void MappedFile::done_before(std::size_t offset)
{
    const std::size_t page = page_size();
    const std::size_t to = std::min(offset, _size) & ~(page - 1);
    if (to <= _dropped)
        return;
    madvise(_data + _dropped, to - _dropped, MADV_DONTNEED);
    _dropped = to;
}

bool MappedFile::shrank() const
{
    return _guard >= 0 && guards[_guard].hit.load(std::memory_order_acquire);
}

}  // namespace skevlin
