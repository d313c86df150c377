/*
 * Serves reads, delimiter scans and seeks from a block of memory for two kinds of handle, one
 * borrowing its bytes and one owning a growing buffer. The methods check their arguments, then
 * pass their position to shared helpers, which depend on it not exceeding the length; seeks,
 * writes and resizes keep that true. Only the borrowing handle has a closed state, after which
 * reading and seeking fail.
 */
#include "base/io/MemoryIOHandle.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Copies up to n bytes from [data + pos, data + length); advances pos.
int64_t copyOut(const char* data, size_t length, size_t& pos, void* buffer, int64_t n) {
    size_t k = length - pos;
    // With length 10, pos 7 and n 5, three bytes are copied; the next call returns 0, the end of
    // the stream.
    if ((int64_t)k > n) k = (size_t)n;
    // An empty stream may have null data, which memcpy must not get even for zero bytes.
    if (k) memcpy(buffer, data + pos, k);
    pos += k;
    return (int64_t)k;
}

// Copies up to and including the delimiter from [data + pos, data + length); advances pos.
int64_t scanUntil(const char* data, size_t length, size_t& pos, char* buffer, int64_t max, int delimiter) {
    size_t avail = length - pos;
    if ((int64_t)avail > max) avail = (size_t)max;
    if (avail == 0) return 0;
    const char* start = data + pos;
    const void* hit = memchr(start, delimiter, avail);
    // Successive calls on "ab\ncd" with '\n' give 3, 2 and then 0 bytes. A piece that fills max
    // ends without the delimiter, and no terminating zero is written.
    size_t k = hit ? (size_t)(static_cast<const char*>(hit) - start) + 1 : avail;
    memcpy(buffer, start, k);
    pos += k;
    return (int64_t)k;
}

// Position after a seek, or -1 when it is out of [0, length].
int64_t seekTarget(size_t pos, size_t length, int64_t offset, int whence) {
    if (whence != 0 && whence != 1) return -1;
    int64_t target = whence == 0 ? offset : (int64_t)pos + offset;
    if (target < 0 || target > (int64_t)length) return -1;
    return target;
}

}  // namespace

IOHandle* MemoryIOHandle::dup() {
    if (closed_) {
        setError(EBADF);
        errno = EBADF;
        return nullptr;
    }
    MemoryIOHandle* h = new MemoryIOHandle(data_, length_);
    h->pos_ = pos_;
    return h;
}

int64_t MemoryIOHandle::read(void* buffer, int64_t n) {
    if (closed_) return setError(EBADF);
    if (n < 0 || (!buffer && n > 0)) return setError(EINVAL);
    return copyOut(data_, length_, pos_, buffer, n);
}

int64_t MemoryIOHandle::write(const void*, int64_t) { return setError(EBADF); }

int64_t MemoryIOHandle::seek(int64_t offset, int whence) {
    if (closed_) return setError(EBADF);
    int64_t target = seekTarget(pos_, length_, offset, whence);
    if (target < 0) return setError(EINVAL);
    pos_ = (size_t)target;
    return target;
}

int MemoryIOHandle::close() {
    closed_ = true;
    return 0;
}

int64_t MemoryIOHandle::read_until(char* buffer, int64_t max, int delimiter) {
    if (closed_) return setError(EBADF);
    if (!buffer || max <= 0) return setError(EINVAL);
    return scanUntil(data_, length_, pos_, buffer, max, delimiter);
}

MallocIOHandle::MallocIOHandle(size_t initialCapacity) {
    // The minimum of 64 makes reserve allocate even for 0, which is why data() is never null.
    if (!reserve(initialCapacity < 64 ? 64 : initialCapacity)) throw std::bad_alloc();
}

MallocIOHandle::~MallocIOHandle() { free(data_); }

bool MallocIOHandle::reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    // Doubling keeps many small writes cheap: from 64, a request for 200 gives 256. When realloc
    // fails the old block stays valid, so the members change only after it succeeds.
    size_t cap = capacity_ ? capacity_ : 64;
    while (cap < capacity) cap = cap > SIZE_MAX / 2 ? capacity : cap * 2;
    char* p = static_cast<char*>(realloc(data_, cap));
    if (!p) return false;
    data_ = p;
    capacity_ = cap;
    return true;
}

bool MallocIOHandle::resize(size_t length) {
    if (!reserve(length)) {
        setError(ENOMEM);
        return false;
    }
    // Without this, bytes of earlier contents would show again when the buffer grows after
    // resize(0).
    if (length > length_) memset(data_ + length_, 0, length - length_);
    length_ = length;
    if (pos_ > length_) pos_ = length_;
    return true;
}

int64_t MallocIOHandle::read(void* buffer, int64_t n) {
    if (n < 0 || (!buffer && n > 0)) return setError(EINVAL);
    return copyOut(data_, length_, pos_, buffer, n);
}

int64_t MallocIOHandle::write(const void* data, int64_t n) {
    if (n < 0 || (!data && n > 0)) return setError(EINVAL);
    if (n == 0) return 0;
    // Comparing with SIZE_MAX - pos_ keeps the sum from wrapping round to a small capacity.
    if ((uint64_t)n > SIZE_MAX - pos_ || !reserve(pos_ + (size_t)n)) return setError(ENOMEM);
    memcpy(data_ + pos_, data, (size_t)n);
    pos_ += (size_t)n;
    if (pos_ > length_) length_ = pos_;
    return n;
}

int64_t MallocIOHandle::seek(int64_t offset, int whence) {
    int64_t target = seekTarget(pos_, length_, offset, whence);
    if (target < 0) return setError(EINVAL);
    pos_ = (size_t)target;
    return target;
}

int64_t MallocIOHandle::read_until(char* buffer, int64_t max, int delimiter) {
    if (!buffer || max <= 0) return setError(EINVAL);
    return scanUntil(data_, length_, pos_, buffer, max, delimiter);
}
