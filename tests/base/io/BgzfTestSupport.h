// Helpers of the BGZF tests: an in-memory handle (optionally failing after a byte budget, like a full disk) and
// sample data.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "base/io/IOHandle.h"

// Keeps a file's bytes in a shared string and serves reads, writes and seeks at a private
// position. Because the string is shared, a test can take data() and still inspect the bytes after
// the handle is closed or destroyed.
class MemHandle : public IOHandle {
public:
    explicit MemHandle(std::shared_ptr<std::string> data = std::make_shared<std::string>())
        : data_(std::move(data)) {}
    explicit MemHandle(const std::string& content) : data_(std::make_shared<std::string>(content)) {}
    ~MemHandle() override { close(); }

    int64_t read(void* buffer, int64_t n) override {
        if (closed_) return setError(EBADF);
        // At the end of the data, or when n is zero, k is not positive and the read returns 0.
        // With short reads on, 2500 available bytes arrive as 1000, 1000 and 500.
        const int64_t k = std::min<int64_t>(n, int64_t(data_->size()) - pos_);
        if (k <= 0) return 0;
        // Short reads on purpose: readers must loop.
        const int64_t step = shortReads_ ? std::min<int64_t>(k, 1000) : k;
        memcpy(buffer, data_->data() + pos_, size_t(step));
        pos_ += step;
        return step;
    }
    int64_t write(const void* data, int64_t n) override {
        if (closed_) return setError(EBADF);
        // A write over the budget fails whole: nothing is stored and the position stays put.
        if (writeBudget_ >= 0 && int64_t(data_->size()) + n > writeBudget_) return setError(ENOSPC);
        // replace clamps the erased range to the string's end, so one call both overwrites and
        // extends: 5 bytes at position 8 of 10 give size 13.
        data_->replace(size_t(pos_), size_t(n), static_cast<const char*>(data), size_t(n));
        pos_ += n;
        return n;
    }
    int64_t seek(int64_t offset, int whence) override {
        const int64_t target = whence == 0 ? offset : pos_ + offset;
        // The position may equal the size but not exceed it, or replace in write would throw
        // std::out_of_range.
        if (target < 0 || target > int64_t(data_->size())) return setError(EINVAL);
        pos_ = target;
        return pos_;
    }
    int flush() override { return 0; }
    int close() override {
        closed_ = true;
        return 0;
    }
    int64_t size() override { return int64_t(data_->size()); }
    int64_t mtime() override { return 0; }
    // The new handle shares the bytes but starts at position 0, open, without the budget or
    // short-read setting.
    IOHandle* dup() override { return new MemHandle(data_); }
    const char* strerror() const override { return ::strerror(err_); }

    std::shared_ptr<std::string> data() const { return data_; }
    void setWriteBudget(int64_t bytes) { writeBudget_ = bytes; }
    void setShortReads(bool on) { shortReads_ = on; }

private:
    std::shared_ptr<std::string> data_;
    int64_t pos_ = 0;
    // Negative means unlimited.
    int64_t writeBudget_ = -1;
    bool shortReads_ = false;
    bool closed_ = false;
};

// SAM-like text lines: compressible but not trivially so.
inline std::string sampleText(size_t bytes, unsigned seed = 1) {
    std::mt19937 rng(seed);
    static const char bases[] = "ACGT";
    std::string out;
    out.reserve(bytes + 400);
    long n = 0;
    while (out.size() < bytes) {
        out += "read" + std::to_string(n++) + "\t" + std::to_string(rng() % 4096) + "\tchr" +
               std::to_string(1 + rng() % 22) + "\t" + std::to_string(rng() % 250000000) + "\t60\t100M\t*\t0\t0\t";
        for (int i = 0; i < 100; ++i) out += bases[rng() % 4];
        out += '\t';
        // Yields characters from '!' to 'H'.
        for (int i = 0; i < 100; ++i) out += char('!' + rng() % 40);
        out += '\n';
    }
    // Trims to the exact size, so the last line may be cut mid-record.
    out.resize(bytes);
    return out;
}
