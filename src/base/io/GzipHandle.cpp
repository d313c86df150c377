/*
 * Layers gzip over an inner IOHandle, with one z_stream and two fixed buffers serving whichever
 * direction the first read or write picks. Reading pulls compressed bytes through readInput into
 * in_, refill inflates them into out_, and read and read_until copy from there. Writing points
 * zlib at the caller's bytes, deflateStep gathers compressed output in out_, and drainOutput hands
 * it to the inner handle. Stream failures latch in failed_, which stops later reads and writes,
 * while refused calls leave the stream usable. When writing, close must run to emit the end of the
 * member.
 */
#include "base/io/GzipHandle.h"

#include <cerrno>
#include <climits>
#include <cstring>

GzipHandle::GzipHandle(IOHandle* inner, int level) : inner_(inner), level_(level) {}

GzipHandle::~GzipHandle() {
    // Must precede the delete: close may still write the last compressed bytes through inner_.
    close();
    delete inner_;
}

IOHandle* GzipHandle::open(const char* path, const char* mode) {
    if (!inner_) {
        errno = EINVAL;
        return nullptr;
    }
    IOHandle* in = inner_->open(path, mode);
    if (!in) return nullptr;
    return new GzipHandle(in, level_);
}

int GzipHandle::usageError(int e) {
    // Dropping the text makes strerror fall back to the message for e. failed_ is untouched, so a
    // refused call neither breaks the stream nor revives a broken one.
    message_.clear();
    return setError(e);
}

int GzipHandle::fail(int e, const char* message) {
    failed_ = true;
    message_ = message ? message : "";
    return setError(e);
}

const char* GzipHandle::strerror() const { return message_.empty() ? IOHandle::strerror() : message_.c_str(); }

bool GzipHandle::startReading() {
    if (!inner_) return fail(EINVAL, "no inner stream"), false;
    mode_ = kRead;
    // An empty input buffer makes the first refill call readInput. inflateInit2 waits until refill
    // has seen the magic bytes.
    zs_.next_in = in_;
    zs_.avail_in = 0;
    return true;
}

bool GzipHandle::startWriting() {
    if (!inner_) return fail(EINVAL, "no inner stream"), false;
    mode_ = kWrite;
    int level = level_ < 0 ? Z_DEFAULT_COMPRESSION : level_;
    // 15 is the largest window (32 KiB); adding 16 selects a gzip header and trailer instead of
    // zlib's.
    if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(EINVAL, "invalid gzip compression level"), false;
    zInit_ = true;
    return true;
}

// Tops up the input buffer: bytes read, 0 at the end of the inner stream, -1 on its error.
int GzipHandle::readInput() {
    // Unread bytes move to the front so the read can append after them. With one byte left over,
    // it goes to in_[0] and the read asks for 16383 more, which lets a two-byte magic number
    // straddle two reads.
    if (zs_.avail_in > 0 && zs_.next_in != in_) memmove(in_, zs_.next_in, zs_.avail_in);
    zs_.next_in = in_;
    int64_t r = inner_->read(in_ + zs_.avail_in, (int64_t)(kBufferSize - zs_.avail_in));
    if (r < 0) return fail(inner_->error() ? inner_->error() : EIO, inner_->strerror());
    if (r == 0) innerEnd_ = true;
    zs_.avail_in += (uInt)r;
    return (int)r;
}

// Inflates the next piece of output: 1 when out_ holds bytes, 0 at the end of the data, -1 on error.
int GzipHandle::refill() {
    if (failed_) return -1;
    // Emptied first, so that after an end or an error the readers find nothing stale to hand out.
    outPos_ = outLen_ = 0;
    for (;;) {
        if (atMemberStart_) {
            while (zs_.avail_in < 2 && !innerEnd_)
                if (readInput() < 0) return -1;
            if (sawMember_ && zs_.avail_in > 0 && zs_.next_in[0] == 0) {
                // Zero padding after the last member (tape blocks, preallocated files) ends the data.
                while (zs_.avail_in > 0 && zs_.next_in[0] == 0) {
                    ++zs_.next_in;
                    --zs_.avail_in;
                }
                if (zs_.avail_in > 0) return fail(EIO, "trailing garbage after gzip data");
                // Input is used up here; the loop reads on, since padding may span many buffers,
                // and returns 0 once the inner stream ends.
                continue;
            }
            if (zs_.avail_in == 0) return sawMember_ ? 0 : fail(EIO, "not in gzip format (empty input)");
            if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b)
                return fail(EIO, sawMember_ ? "trailing garbage after gzip data" : "not in gzip format");
            if (!zInit_) {
                if (inflateInit2(&zs_, 15 + 16) != Z_OK) return fail(ENOMEM, "zlib initialisation failed");
                zInit_ = true;
            } else if (inflateReset(&zs_) != Z_OK) {
                // inflateReset keeps next_in and avail_in, so a following member starts from bytes
                // already buffered.
                return fail(EIO, "zlib error");
            }
            atMemberStart_ = false;
        }
        if (zs_.avail_in == 0) {
            if (innerEnd_) return fail(EIO, "truncated gzip data");
            if (readInput() < 0) return -1;
            if (zs_.avail_in == 0) return fail(EIO, "truncated gzip data");
        }
        zs_.next_out = out_;
        zs_.avail_out = kBufferSize;
        // Remembered to tell a stalled inflate from one that consumed input without yielding
        // output, as a long header does.
        uInt before = zs_.avail_in;
        int ret = inflate(&zs_, Z_NO_FLUSH);
        size_t produced = kBufferSize - zs_.avail_out;
        if (ret == Z_BUF_ERROR && produced == 0 && zs_.avail_in == before) {
            // No progress with the input at hand: it can only continue with more input.
            if (innerEnd_ || zs_.avail_in == kBufferSize) return fail(EIO, "truncated gzip data");
            // Reached only with room left in in_; a full buffer would request 0 bytes and mistake
            // the answer for the end.
            if (readInput() < 0) return -1;
            if (zs_.avail_in == before) return fail(EIO, "truncated gzip data");
            continue;
        }
        if (ret == Z_STREAM_END) {
            // Set even when this call also produced bytes: they are returned now, and the next
            // refill looks for another member.
            atMemberStart_ = true;
            sawMember_ = true;
        } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
            message_ = std::string("corrupt gzip data: ") + (zs_.msg ? zs_.msg : "zlib error");
            failed_ = true;
            return setError(EIO);
        }
        if (produced > 0) {
            outLen_ = produced;
            return 1;
        }
    }
}

int64_t GzipHandle::read(void* buffer, int64_t n) {
    if (closed_ || mode_ == kWrite) return usageError(EBADF);
    if (n < 0 || (!buffer && n > 0)) return usageError(EINVAL);
    if (mode_ == kUnset && !startReading()) return -1;
    if (failed_) return -1;
    char* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < n) {
        if (outPos_ == outLen_) {
            int r = refill();
            // Bytes already copied by this call are not reported, and position_ does not advance.
            if (r < 0) return -1;
            if (r == 0) break;
        }
        size_t k = outLen_ - outPos_;
        // If out_ holds 16384 bytes and 20000 are wanted, the first pass copies 16384 and the
        // second at most 3616.
        if ((int64_t)k > n - done) k = (size_t)(n - done);
        memcpy(out + done, out_ + outPos_, k);
        outPos_ += k;
        done += (int64_t)k;
    }
    position_ += done;
    return done;
}

int64_t GzipHandle::read_until(char* buffer, int64_t max, int delimiter) {
    if (closed_ || mode_ == kWrite) return usageError(EBADF);
    if (!buffer || max <= 0) return usageError(EINVAL);
    if (mode_ == kUnset && !startReading()) return -1;
    if (failed_) return -1;
    int64_t done = 0;
    while (done < max) {
        if (outPos_ == outLen_) {
            int r = refill();
            if (r < 0) return -1;
            if (r == 0) break;
        }
        size_t avail = outLen_ - outPos_;
        // Capped before the scan, so a delimiter beyond max is not found and stays buffered.
        if ((int64_t)avail > max - done) avail = (size_t)(max - done);
        const unsigned char* start = out_ + outPos_;
        const void* hit = memchr(start, delimiter, avail);
        // The delimiter counts: for "ab\ncd" and '\n', k is 3. Without a hit the whole piece is
        // taken and the search continues in the next one.
        size_t k = hit ? (size_t)(static_cast<const unsigned char*>(hit) - start) + 1 : avail;
        memcpy(buffer + done, start, k);
        outPos_ += k;
        done += (int64_t)k;
        if (hit) break;
    }
    position_ += done;
    return done;
}

int GzipHandle::drainOutput() {
    if (outLen_ == 0) return 0;
    // A short write counts as failure, since a gap would corrupt the member.
    if (inner_->write(out_, (int64_t)outLen_) != (int64_t)outLen_)
        return fail(inner_->error() ? inner_->error() : EIO, inner_->strerror());
    outLen_ = 0;
    return 0;
}

// Runs deflate over the pending input with the given flush mode, passing full buffers to the inner handle.
int GzipHandle::deflateStep(int flush) {
    for (;;) {
        zs_.next_out = out_ + outLen_;
        zs_.avail_out = (uInt)(kBufferSize - outLen_);
        int ret = deflate(&zs_, flush);
        outLen_ = kBufferSize - zs_.avail_out;
        if (ret == Z_STREAM_ERROR) return fail(EIO, "zlib error");
        // A full buffer may mean zlib holds more output, so deflate runs again even with no input
        // left. That extra call can return Z_BUF_ERROR, which is harmless here.
        if (outLen_ == kBufferSize) {
            if (drainOutput() < 0) return -1;
            continue;
        }
        if (flush == Z_FINISH) {
            if (ret == Z_STREAM_END) return 0;
            continue;
        }
        // A partly filled out_ is kept for later calls; flush and close drain it themselves.
        if (zs_.avail_in == 0) return 0;
    }
}

int64_t GzipHandle::write(const void* data, int64_t n) {
    if (closed_ || mode_ == kRead) return usageError(EBADF);
    if (n < 0 || (!data && n > 0)) return usageError(EINVAL);
    if (mode_ == kUnset && !startWriting()) return -1;
    if (failed_) return -1;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    for (int64_t left = n; left > 0;) {
        // avail_in is a uInt, so larger writes are split: with 32 bits, 5 GiB goes as 4294967295
        // bytes, then 1073741825.
        uInt chunk = left > (int64_t)UINT_MAX ? UINT_MAX : (uInt)left;
        zs_.next_in = const_cast<unsigned char*>(in);
        zs_.avail_in = chunk;
        if (deflateStep(Z_NO_FLUSH) < 0) return -1;
        in += chunk;
        left -= chunk;
    }
    position_ += n;
    return n;
}

int64_t GzipHandle::seek(int64_t offset, int whence) {
    if (whence == 1 && offset == 0) return position_;
    return usageError(EINVAL);
}

int GzipHandle::flush() {
    // On an unused handle this does not fix the direction.
    if (mode_ != kWrite || closed_) return failed_ ? -1 : 0;
    if (failed_) return -1;
    // Order matters: zlib's pending data goes to out_, out_ to the inner handle, and only then is
    // that flushed.
    if (deflateStep(Z_SYNC_FLUSH) < 0 || drainOutput() < 0) return -1;
    if (inner_->flush() < 0) return fail(inner_->error() ? inner_->error() : EIO, inner_->strerror());
    return 0;
}

int GzipHandle::close() {
    if (closed_) return closeResult_;
    // An unused handle over a write stream still produces a valid (empty) gzip file.
    if (mode_ == kUnset && inner_ && inner_->writeOffset() >= 0) startWriting();
    int rc = failed_ ? -1 : 0;
    if (mode_ == kWrite && !failed_) {
        // Finishing takes no new input, and the last write's pointer into the caller's buffer is
        // dropped.
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        if (deflateStep(Z_FINISH) < 0 || drainOutput() < 0) rc = -1;
    }
    closed_ = true;
    if (zInit_) {
        if (mode_ == kWrite)
            deflateEnd(&zs_);
        else
            inflateEnd(&zs_);
        zInit_ = false;
    }
    // Closed even after a failure above, whose error number and text are then kept.
    if (inner_ && inner_->close() < 0) {
        if (rc == 0) fail(inner_->error() ? inner_->error() : EIO, inner_->strerror());
        rc = -1;
    }
    // Repeated calls, including the destructor's, return this result without touching the inner
    // handle.
    closeResult_ = rc;
    return rc;
}
