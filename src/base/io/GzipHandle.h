// GzipHandle: a sequential gzip layer over another IOHandle, which it owns.
//
// The first read or write fixes the direction. Reading inflates every member in turn (multi-member files such
// as concatenated gzip output); zero bytes padding the end are ignored. Input that is not gzip, truncated or
// fails its CRC/length check is an error (EIO, with a specific strerror() text), never a short read. Writing
// deflates at the given level (-1: zlib's default) into one member that close() finishes; a handle closed
// unused over an inner handle that reports a write offset writes an empty member, so the output stays valid gzip.
//
// Positions: tell() gives the uncompressed offset; other seeks fail with EINVAL. One thread at a time.
#pragma once

#include "base/io/IOHandle.h"

#include <string>
#include <zlib.h>

class GzipHandle : public IOHandle {
public:
    GzipHandle(IOHandle* inner, int level = -1);
    ~GzipHandle() override;

    // A gzip layer over inner->open(path, mode), at this handle's level.
    IOHandle* open(const char* path, const char* mode) override;

    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* data, int64_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    int64_t writeOffset() override { return mode_ == kWrite ? position_ : -1; }
    // Writing: emits everything deflated so far (a sync flush) and flushes the inner handle.
    int flush() override;
    // Finishes the member when writing, then closes the inner handle; negative when anything failed.
    int close() override;
    int64_t mtime() override { return inner_ ? inner_->mtime() : -1; }
    const char* strerror() const override;
    int64_t read_until(char* buffer, int64_t max, int delimiter) override;

    IOHandle* inner() const { return inner_; }

private:
    static constexpr size_t kBufferSize = 16 * 1024;
    enum Mode { kUnset, kRead, kWrite };

    int fail(int e, const char* message);   // the stream is unusable from here on
    int usageError(int e);                  // a refused call; the stream stays usable
    bool startReading();
    bool startWriting();
    int refill();
    int readInput();
    int drainOutput();
    int deflateStep(int flush);

    IOHandle* inner_;
    int level_;
    Mode mode_ = kUnset;
    bool closed_ = false;
    bool failed_ = false;
    int closeResult_ = 0;
    bool atMemberStart_ = true;   // reading: the next input byte begins a member (or ends the data)
    bool sawMember_ = false;
    bool innerEnd_ = false;
    bool zInit_ = false;
    z_stream zs_{};
    unsigned char in_[kBufferSize];
    unsigned char out_[kBufferSize];
    size_t outPos_ = 0;   // reading: next byte of out_ to hand out
    size_t outLen_ = 0;   // reading: bytes in out_; writing: compressed bytes waiting in out_
    int64_t position_ = 0;
    std::string message_;
};
