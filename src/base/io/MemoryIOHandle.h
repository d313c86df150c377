// In-memory byte streams.
//
// MemoryIOHandle reads bytes held elsewhere (a string, a mapped file) without copying them; the caller keeps
// the bytes alive and unchanged while the handle (and its dups) exist. Read-only: write fails with EBADF.
//
// MallocIOHandle is a growable buffer written like any stream (records are formatted into it and the caller
// takes the bytes straight from data()/length()); resize(0) empties it for reuse. It is also readable and
// seekable: reads and writes share one position, as in a file.
//
// Both are used by one thread at a time; errors are EINVAL for bad arguments and ENOMEM when growth fails.
#pragma once

#include "base/io/IOHandle.h"

#include <string>

class MemoryIOHandle : public IOHandle {
public:
    MemoryIOHandle(const char* data, size_t length) : data_(data), length_(length) {}
    // The string must outlive the handle.
    explicit MemoryIOHandle(const std::string& text) : data_(text.data()), length_(text.size()) {}
    // A temporary string would be gone before the first read.
    explicit MemoryIOHandle(std::string&&) = delete;
    ~MemoryIOHandle() override { close(); }

    // Another reader over the same bytes, at the same position.
    IOHandle* dup() override;
    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* data, int64_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    int close() override;
    int64_t size() override { return (int64_t)length_; }
    int64_t read_until(char* buffer, int64_t max, int delimiter) override;

    const char* data() const { return data_; }
    size_t length() const { return length_; }

protected:
    const char* data_;
    size_t length_;
    size_t pos_ = 0;
    bool closed_ = false;
};

class MallocIOHandle : public IOHandle {
public:
    explicit MallocIOHandle(size_t initialCapacity = 0);
    ~MallocIOHandle() override;

    int64_t read(void* buffer, int64_t n) override;
    // Writes at the current position, growing the buffer; always accepts everything unless memory runs out.
    int64_t write(const void* data, int64_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    int64_t writeOffset() override { return (int64_t)pos_; }
    int64_t size() override { return (int64_t)length_; }
    int64_t read_until(char* buffer, int64_t max, int delimiter) override;

    // The bytes written so far; valid until the next write or resize. Never null.
    char* data() { return data_; }
    const char* data() const { return data_; }
    size_t length() const { return length_; }
    std::string str() const { return std::string(data_, length_); }
    // Sets the length (new bytes are zero) and moves the position to it when it lay beyond; resize(0) empties.
    // false when memory runs out.
    bool resize(size_t length);

private:
    bool reserve(size_t capacity);

    char* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
    size_t pos_ = 0;
};
