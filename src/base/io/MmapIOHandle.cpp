#include "base/io/MmapIOHandle.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct MmapIOHandle::Mapping {
    void* base = nullptr;
    size_t length = 0;
    ~Mapping() {
        if (base) munmap(base, length);
    }
};

MmapIOHandle::MmapIOHandle(std::shared_ptr<Mapping> mapping, int64_t mtime)
    : MemoryIOHandle(static_cast<const char*>(mapping->base), mapping->length),
      mapping_(std::move(mapping)),
      mtime_(mtime) {}

MmapIOHandle::~MmapIOHandle() { close(); }

MmapIOHandle* MmapIOHandle::openFile(const char* path, const char* mode) {
    if (!path || !mode || mode[0] == 'w') {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    auto mapping = std::make_shared<Mapping>();
    // An empty file cannot be mapped; it reads as an empty stream.
    if (st.st_size > 0) {
        void* p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            ::close(fd);
            errno = e;
            return nullptr;
        }
        mapping->base = p;
        mapping->length = (size_t)st.st_size;
    }
    ::close(fd);
    return new MmapIOHandle(std::move(mapping), (int64_t)st.st_mtime);
}

IOHandle* MmapIOHandle::open(const char* path, const char* mode) { return openFile(path, mode); }

int64_t MmapIOHandle::read(void* buffer, int64_t n) {
    const size_t from = pos_;
    const int64_t got = MemoryIOHandle::read(buffer, n);
    if (got <= 0 || !mapping_ || !mapping_->base) return got;
    if (pending_ == 0) {
        spanLo_ = from;
        spanHi_ = from + size_t(got);
    } else {
        spanLo_ = std::min(spanLo_, from);
        spanHi_ = std::max(spanHi_, from + size_t(got));
    }
    pending_ += size_t(got);
    // Every 64 KiB read, the pages of the span read since the last drop go. A fault maps more than the page it
    // needs: its neighbours in the page cache and whole large folios (naturally aligned, at most 2 MiB), bytes
    // before and after the read included. So the span is widened to whole 2 MiB blocks of the file: otherwise
    // the folio edges of each read stay mapped and a walk over the file keeps a growing share of it resident.
    // The mapping is read-only, so dropping its pages loses nothing: they read again from the page cache.
    // A file of one such block stays mapped: it holds no more than itself resident, and every drop would take
    // all of it, the pages that the mapping's other handles are reading too (which each fault in again), and
    // have every processor that runs a thread of the process flush its address translations.
    constexpr size_t kDropEvery = 64 << 10, kWindow = 2 << 20;
    if (pending_ >= kDropEvery && mapping_->length > kWindow) {
        static const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t window = std::max(page, kWindow);
        const size_t first = spanLo_ / window * window;
        const size_t end = (mapping_->length + page - 1) / page * page;
        const size_t last = std::min(end, (spanHi_ + window - 1) / window * window);
        if (last > first) madvise(static_cast<char*>(mapping_->base) + first, last - first, MADV_DONTNEED);
        pending_ = 0;
    }
    return got;
}

IOHandle* MmapIOHandle::dup() {
    if (closed_) {
        setError(EBADF);
        errno = EBADF;
        return nullptr;
    }
    MmapIOHandle* h = new MmapIOHandle(mapping_, mtime_);
    h->pos_ = pos_;
    return h;
}

int MmapIOHandle::close() {
    MemoryIOHandle::close();
    mapping_.reset();
    data_ = nullptr;
    pos_ = 0;
    return 0;
}
