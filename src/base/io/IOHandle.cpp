#include "base/io/IOHandle.h"

#include "base/io/MmapIOHandle.h"
#include "base/io/POSIXIOHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The scheme table lives in a function-local static so that openers registered from static initialisers of
// other units find it built, whatever the order in which the units are initialised.
IOHandle* openMmapScheme(const char* path, const char* mode) {
    return MmapIOHandle::openFile(path + strlen("mmap://"), mode);
}

// Built-in kinds sit in the table like any registered one.
struct SchemeRegistry {
    SchemeRegistry() { entries.emplace_back("mmap://", openMmapScheme); }
    std::mutex mutex;
    std::vector<std::pair<std::string, IOHandle::SchemeOpener>> entries;
};

SchemeRegistry& schemes() {
    static SchemeRegistry registry;
    return registry;
}

// Remote locations that need an opener from the remote layer; without one they must not fall through to the
// local file system (where "s3://bucket/key" would be read as a relative directory path).
const char* const kRemotePrefixes[] = {"http://", "https://", "s3://", "oss://"};

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

IOHandle::~IOHandle() = default;

void IOHandle::registerScheme(const char* prefix, SchemeOpener opener) {
    if (!prefix || !*prefix) return;
    SchemeRegistry& reg = schemes();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (auto& e : reg.entries) {
        if (e.first == prefix) {
            e.second = opener;
            return;
        }
    }
    reg.entries.emplace_back(prefix, opener);
}

IOHandle* IOHandle::create(const char* path, const char* mode) {
    if (!path || !mode || !*path) {
        errno = path && !*path ? ENOENT : EINVAL;
        return nullptr;
    }
    SchemeOpener opener = nullptr;
    size_t best = 0;
    {
        SchemeRegistry& reg = schemes();
        std::lock_guard<std::mutex> lock(reg.mutex);
        for (const auto& e : reg.entries) {
            if (e.first.size() > best && startsWith(path, e.first.c_str())) {
                best = e.first.size();
                opener = e.second;
            }
        }
    }
    if (opener) return opener(path, mode);
    for (const char* prefix : kRemotePrefixes) {
        if (startsWith(path, prefix)) {
            errno = EPROTONOSUPPORT;
            return nullptr;
        }
    }
    return POSIXIOHandle::openFile(path, mode);
}

IOHandle* IOHandle::open(const char* path, const char* mode) { return create(path, mode); }

IOHandle* IOHandle::dup() {
    setError(ENOTSUP);
    errno = ENOTSUP;
    return nullptr;
}

int64_t IOHandle::seek(int64_t, int) { return setError(EINVAL); }

int64_t IOHandle::writeOffset() { return -1; }

int IOHandle::flush() { return 0; }

int IOHandle::close() { return 0; }

int64_t IOHandle::size() { return -1; }

int64_t IOHandle::mtime() { return -1; }

const char* IOHandle::strerror() const { return ::strerror(err_); }

int IOHandle::enableAsync(thread_coop*, AsyncCallback, void*, int, int) { return 0; }

// The generic form reads one byte at a time so that it never consumes past the delimiter; the buffered handles
// override it with a scan of their own buffer.
int64_t IOHandle::read_until(char* buffer, int64_t max, int delimiter) {
    if (!buffer || max <= 0) return setError(EINVAL);
    int64_t n = 0;
    while (n < max) {
        int64_t r = read(buffer + n, 1);
        if (r < 0) return r;
        if (r == 0) break;
        if ((unsigned char)buffer[n++] == (unsigned char)delimiter) break;
    }
    return n;
}

int64_t IOHandle::getline(char** buffer, size_t* capacity, int delimiter) {
    if (!buffer || !capacity) return setError(EINVAL);
    if (!*buffer || *capacity < 2) {
        size_t cap = *capacity < 128 ? 128 : *capacity;
        char* p = static_cast<char*>(realloc(*buffer, cap));
        if (!p) return setError(ENOMEM);
        *buffer = p;
        *capacity = cap;
    }
    size_t len = 0;
    for (;;) {
        // One byte always stays free for the terminating NUL.
        int64_t r = read_until(*buffer + len, (int64_t)(*capacity - len - 1), delimiter);
        if (r < 0) {
            (*buffer)[len] = '\0';
            return r;
        }
        len += (size_t)r;
        if (r == 0 || (unsigned char)(*buffer)[len - 1] == (unsigned char)delimiter) break;
        if (len + 1 == *capacity) {
            size_t cap = *capacity * 2;
            char* p = static_cast<char*>(realloc(*buffer, cap));
            if (!p) {
                (*buffer)[len] = '\0';
                return setError(ENOMEM);
            }
            *buffer = p;
            *capacity = cap;
        }
    }
    (*buffer)[len] = '\0';
    return (int64_t)len;
}

int64_t IOHandle::puts(const char* text) {
    if (!text) return setError(EINVAL);
    return write(text, (int64_t)strlen(text));
}

int IOHandle::copyFrom(IOHandle* source, int64_t begin, int64_t end, BlockMap*) {
    if (!source || source == this || begin < 0 || end < begin) {
        errno = EINVAL;
        return setError(EINVAL);
    }
    // A source that cannot seek may still be positioned at begin already.
    if (source->seek(0, 1) != begin && source->seek(begin, 0) != begin) {
        setError(source->error() ? source->error() : EINVAL);
        return -2;
    }
    char buf[1024];
    for (int64_t left = end - begin; left > 0;) {
        int64_t want = left < (int64_t)sizeof buf ? left : (int64_t)sizeof buf;
        int64_t r = source->read(buf, want);
        if (r <= 0) {
            // The source ended before `end`: the copy would be short, which is a read failure.
            setError(r < 0 && source->error() ? source->error() : EIO);
            return -2;
        }
        if (write(buf, r) != r) {
            if (!err_) setError(EIO);
            return -3;
        }
        left -= r;
    }
    return 0;
}

int64_t IOHandle::printf(IOHandle* h, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int64_t r = vprintf(h, format, ap);
    va_end(ap);
    return r;
}

int64_t IOHandle::vprintf(IOHandle* h, const char* format, va_list ap) {
    if (!h || !format) {
        errno = EINVAL;
        return -1;
    }
    char stackBuf[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(stackBuf, sizeof stackBuf, format, ap);
    if (n < 0) {
        va_end(again);
        return h->setError(EINVAL);
    }
    if (n < (int)sizeof stackBuf) {
        va_end(again);
        return h->write(stackBuf, n);
    }
    char* heap = static_cast<char*>(malloc((size_t)n + 1));
    if (!heap) {
        va_end(again);
        return h->setError(ENOMEM);
    }
    vsnprintf(heap, (size_t)n + 1, format, again);
    va_end(again);
    int64_t r = h->write(heap, n);
    free(heap);
    return r;
}

int64_t getFileSize(const char* path) {
    std::unique_ptr<IOHandle> h(IOHandle::create(path, "q"));
    if (!h) return -1;
    return h->size();
}

int streamEndsWith(IOHandle& in, const void* tail, int64_t n, int64_t size) {
    if (size < 0) size = in.size();
    const int64_t at = in.seek(0, SEEK_CUR);
    if (n < 0 || size < n || at < 0) return -1;
    std::vector<unsigned char> last(static_cast<size_t>(n));
    int64_t got = 0;
    if (in.seek(size - n, SEEK_SET) == size - n) {
        while (got < n) {
            const int64_t r = in.read(last.data() + got, n - got);
            if (r <= 0) break;
            got += r;
        }
    }
    if (in.seek(at, SEEK_SET) != at || got != n) return -1;
    return memcmp(last.data(), tail, size_t(n)) == 0 ? 1 : 0;
}
