#include "base/io/POSIXIOHandle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/OutputFiles.h"

POSIXIOHandle::POSIXIOHandle(int fd, bool write, bool ownFd) : fd_(fd), write_(write), ownFd_(ownFd) {
    buf_ = new char[write_ ? kBufferSize : kReadSize];
    off_t at = lseek(fd_, 0, SEEK_CUR);
    filePos_ = at < 0 ? 0 : (int64_t)at;
    takeStat();
}

POSIXIOHandle::~POSIXIOHandle() {
    close();
    delete[] buf_;
}

void POSIXIOHandle::takeStat() {
    struct stat st;
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        size_ = (int64_t)st.st_size;
        mtime_ = (int64_t)st.st_mtime;
    }
}

POSIXIOHandle* POSIXIOHandle::openFile(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    bool write = mode[0] == 'w';
    int flags = O_CLOEXEC;
    if (write)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else if (mode[0] == 'q')
        flags |= O_RDONLY | O_NONBLOCK;   // a FIFO must not block a size query
    else
        flags |= O_RDONLY;
    // A final output is written under a temporary name while a run stages its outputs ("wp": a name of the
    // writer's own, written in place).
    std::string staged = path;
    if (write && mode[1] != 'p') {
        staged = OutputFiles::writePath(path);
        if (staged.empty()) return nullptr;
    }
    // A staged name is a file made empty for this run: truncating it again would make ext4 write the whole output
    // back synchronously at close (its guard for rewritten files). It is truncated only when a writer reopens it.
    const bool stagedWrite = write && staged != path;
    if (stagedWrite) flags &= ~O_TRUNC;
    int fd = ::open(write ? staged.c_str() : path, flags, 0666);
    if (fd < 0) return nullptr;
    if (stagedWrite) {
        struct stat st;
        if (fstat(fd, &st) != 0 || (st.st_size > 0 && ftruncate(fd, 0) != 0)) {
            int err = errno;
            ::close(fd);
            errno = err;
            return nullptr;
        }
    }
    if (!write && mode[0] != 'q') OutputFiles::noteRead(fd, path);
    if (!write && mode[0] != 'q') {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            errno = EISDIR;
            return nullptr;
        }
    }
    POSIXIOHandle* h = new POSIXIOHandle(fd, write, true);
    h->path_ = path;
    return h;
}

// Another local file, or what a registered scheme names (a memory file), as IOHandle::create opens it.
IOHandle* POSIXIOHandle::open(const char* path, const char* mode) { return IOHandle::create(path, mode); }

IOHandle* POSIXIOHandle::dup() {
    if (closed_ || write_) {
        setError(EINVAL);
        errno = EINVAL;
        return nullptr;
    }
    // Reopening (rather than dup(2)) gives a file description of its own, hence an independent offset.
    std::string path = path_.empty() ? "/proc/self/fd/" + std::to_string(fd_) : path_;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(EINVAL);
        errno = EINVAL;
        return nullptr;
    }
    POSIXIOHandle* h = new POSIXIOHandle(fd, false, true);
    h->path_ = path_;
    int64_t at = seek(0, 1);
    if (at > 0 && h->seek(at, 0) != at) {
        int e = h->error();
        delete h;
        setError(e);
        errno = e;
        return nullptr;
    }
    return h;
}

// 1 when bytes were read into the buffer, 0 at the end, -1 on error with errno set.
bool POSIXIOHandle::fill() {
    for (;;) {
        ssize_t r = ::read(fd_, buf_, kReadSize);
        if (r > 0) {
            pos_ = 0;
            len_ = (size_t)r;
            filePos_ += r;
            return true;
        }
        if (r == 0) {
            pos_ = len_ = 0;
            errno = 0;
            return false;
        }
        if (errno != EINTR) {
            pos_ = len_ = 0;
            return false;
        }
    }
}

int64_t POSIXIOHandle::read(void* buffer, int64_t n) {
    if (closed_ || write_) return setError(EBADF);
    if (n < 0 || (!buffer && n > 0)) return setError(EINVAL);
    if (pendingError_) {
        errno = pendingError_;
        setError(pendingError_);
        pendingError_ = 0;
        return -1;
    }
    char* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < n) {
        if (pos_ < len_) {
            size_t k = len_ - pos_;
            if ((int64_t)k > n - done) k = (size_t)(n - done);
            memcpy(out + done, buf_ + pos_, k);
            pos_ += k;
            done += (int64_t)k;
            continue;
        }
        int e = 0;
        if (n - done >= (int64_t)kReadSize) {
            // Large requests bypass the buffer, which no longer describes the bytes before filePos_.
            pos_ = len_ = 0;
            ssize_t r = ::read(fd_, out + done, (size_t)(n - done));
            if (r > 0) {
                filePos_ += r;
                done += r;
                continue;
            }
            if (r == 0) break;
            if (errno == EINTR) continue;
            e = errno;
        } else {
            if (fill()) continue;
            if (errno == 0) break;
            e = errno;
        }
        if (done > 0) {
            pendingError_ = e;
            break;
        }
        errno = e;
        return setError(e);
    }
    return done;
}

int64_t POSIXIOHandle::read_until(char* buffer, int64_t max, int delimiter) {
    if (closed_ || write_) return setError(EBADF);
    if (!buffer || max <= 0) return setError(EINVAL);
    if (pendingError_) {
        errno = pendingError_;
        setError(pendingError_);
        pendingError_ = 0;
        return -1;
    }
    int64_t done = 0;
    while (done < max) {
        if (pos_ == len_) {
            if (fill()) continue;
            if (errno == 0) break;
            int e = errno;
            if (done > 0) {
                pendingError_ = e;
                break;
            }
            return setError(e);
        }
        size_t avail = len_ - pos_;
        if ((int64_t)avail > max - done) avail = (size_t)(max - done);
        const char* start = buf_ + pos_;
        const void* hit = memchr(start, delimiter, avail);
        size_t k = hit ? (size_t)(static_cast<const char*>(hit) - start) + 1 : avail;
        memcpy(buffer + done, start, k);
        pos_ += k;
        done += (int64_t)k;
        if (hit) break;
    }
    return done;
}

int POSIXIOHandle::writeAll(const char* data, size_t n) {
    while (n > 0) {
        ssize_t r = ::write(fd_, data, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            writeFailed_ = true;
            setError(errno);
            return -1;
        }
        data += r;
        n -= (size_t)r;
        filePos_ += r;
    }
    return 0;
}

int64_t POSIXIOHandle::write(const void* data, int64_t n) {
    if (closed_ || !write_) return setError(EBADF);
    if (n < 0 || (!data && n > 0)) return setError(EINVAL);
    if (writeFailed_) return -1;
    const char* in = static_cast<const char*>(data);
    if (len_ + (size_t)n <= kBufferSize) {
        memcpy(buf_ + len_, in, (size_t)n);
        len_ += (size_t)n;
        return n;
    }
    if (len_ > 0) {
        if (writeAll(buf_, len_) < 0) return -1;
        len_ = 0;
    }
    if ((size_t)n >= kBufferSize) {
        if (writeAll(in, (size_t)n) < 0) return -1;
    } else {
        memcpy(buf_, in, (size_t)n);
        len_ = (size_t)n;
    }
    return n;
}

int POSIXIOHandle::flush() {
    if (closed_ || !write_) return 0;
    if (writeFailed_) return -1;
    if (len_ > 0) {
        if (writeAll(buf_, len_) < 0) return -1;
        len_ = 0;
    }
    return 0;
}

int64_t POSIXIOHandle::seek(int64_t offset, int whence) {
    if (closed_) return setError(EBADF);
    int64_t here = write_ ? filePos_ + (int64_t)len_ : filePos_ - (int64_t)(len_ - pos_);
    if (whence == 1 && offset == 0) return here;
    if (whence != 0 && whence != 1) return setError(EINVAL);
    int64_t target = whence == 0 ? offset : here + offset;
    if (target < 0) return setError(EINVAL);
    if (!write_) {
        int64_t bufStart = filePos_ - (int64_t)len_;
        if (target >= bufStart && target <= filePos_) {
            pos_ = (size_t)(target - bufStart);
            return target;
        }
    } else if (flush() < 0) {
        return -1;
    }
    if (lseek(fd_, (off_t)target, SEEK_SET) < 0) {
        // Pipes and terminals cannot seek: report it as the generic "cannot seek" error.
        int e = errno == ESPIPE ? EINVAL : errno;
        errno = e;
        return setError(e);
    }
    pos_ = len_ = 0;
    pendingError_ = 0;
    filePos_ = target;
    return target;
}

int64_t POSIXIOHandle::writeOffset() { return write_ && !closed_ ? filePos_ + (int64_t)len_ : -1; }

int POSIXIOHandle::close() {
    if (closed_) return closeResult_;
    int rc = 0;
    if (write_ && flush() < 0) rc = -1;
    if (writeFailed_) rc = -1;
    closed_ = true;
    if (ownFd_ && fd_ >= 0) {
        int fd = fd_;
        if (fd <= 2) {
            // A free standard slot would be taken by the next open(), and stray output to stdout (or input
            // from stdin) would then go to that unrelated file: park the slot on /dev/null and close our
            // own copy instead, which still reports a failing close.
            int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            int nul = copy >= 0 ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
            if (nul >= 0 && dup2(nul, fd) == fd) {
                fd = copy;
            } else if (copy >= 0) {
                ::close(copy);
            }
            if (nul >= 0) ::close(nul);
        }
        // Linux releases the descriptor even when close reports EINTR; only other failures lose data.
        if (::close(fd) < 0 && errno != EINTR) {
            if (rc == 0) setError(errno);
            rc = -1;
        }
    }
    fd_ = -1;
    closeResult_ = rc;
    return rc;
}
