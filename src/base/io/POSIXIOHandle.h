// POSIXIOHandle: a buffered IOHandle over a local file or an already open descriptor.
//
// Opened by path (openFile; modes "r", "w" create/truncate, "q" query: read-only non-blocking, for size and
// mtime), or built over a descriptor with a write flag (0 and 1 for "-"). A handle is either for reading or for
// writing. While a run stages its outputs (base/OutputFiles.h), "w" writes a file outside the run's temporary
// directory under a temporary name that takes the file's name when the run commits; "wp" writes in place (for a
// file that its writer renames itself). Files opened with "r" are noted as the run's inputs then. The handle owns its descriptor and closes it on close() or destruction, unless built with
// ownFd = false; a standard descriptor (0, 1, 2) is left pointing at /dev/null so that no later open() reuses
// its number.
//
// Errors: read returns 0 at the current end of the file and -1 with errno and error() set on failure. A failed
// write is remembered: the write, every later write, flush() and close() return negative, so a full disk is
// never reported as success. One thread at a time; dup() gives an independent handle on the same file.
#pragma once

#include "base/io/IOHandle.h"

#include <string>

class POSIXIOHandle : public IOHandle {
public:
    // Wraps an open descriptor; opens nothing and cannot fail.
    POSIXIOHandle(int fd, bool write, bool ownFd = true);
    ~POSIXIOHandle() override;

    // Opens a local file; null with errno set on failure (a directory cannot be opened for reading).
    static POSIXIOHandle* openFile(const char* path, const char* mode);

    IOHandle* open(const char* path, const char* mode) override;
    // Reopens the same file (by path, or through /proc/self/fd for a descriptor) at the same position; read
    // handles on regular files only, else null with EINVAL.
    IOHandle* dup() override;

    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* data, int64_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    int64_t writeOffset() override;
    int flush() override;
    int close() override;
    int64_t size() override { return size_; }
    int64_t mtime() override { return mtime_; }
    int64_t read_until(char* buffer, int64_t max, int delimiter) override;

    int fd() const { return fd_; }
    bool writable() const { return write_; }

private:
    static constexpr size_t kBufferSize = 128 * 1024;
    // Reading takes the file in smaller pieces: a program that holds many inputs open at once (BGZF streams
    // carry their own block buffers) keeps only this much per input.
    static constexpr size_t kReadSize = 16 * 1024;

    bool fill();
    int writeAll(const char* data, size_t n);
    void takeStat();

    int fd_;
    bool write_;
    bool ownFd_;
    bool closed_ = false;
    bool writeFailed_ = false;
    int closeResult_ = 0;
    int pendingError_ = 0;   // a read error met after some bytes were already returned
    std::string path_;       // empty for a descriptor given by the caller
    char* buf_ = nullptr;
    size_t pos_ = 0;         // next byte of buf_ to hand out (reading)
    size_t len_ = 0;         // bytes held in buf_
    int64_t filePos_ = 0;    // descriptor offset at the end of buf_ (reading) or at its start (writing)
    int64_t size_ = -1;
    int64_t mtime_ = -1;
};
