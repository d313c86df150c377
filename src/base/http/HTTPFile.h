// HTTPFile: a read-only IOHandle over an http:// or https:// URL, read with ranged GET requests through the
// process-wide HTTP client (connections kept and reused).
//
// Opening sends HEAD (three attempts) for the size and modification time; a 404 fails with ENOENT, a 403 with
// EACCES, anything else with EIO, after the exchange is printed to the standard error stream (secrets hidden).
// Reads fill a buffer with one ranged request (three attempts); only a 206 whose Content-Range starts at the
// asked offset and holds the asked length, or a 200 for the whole object, is accepted, so a server that ignores
// or shifts the range gives EIO and never wrong bytes. Sequential reads double the request size up to 4 MiB; a
// seek outside the buffer starts again at 64 KiB, so that index-driven region reads fetch little beyond what
// they ask. Fetched blocks are kept in a process-wide cache (64 MiB, least recently used dropped first) that every
// handle of the object reads from, and a fill stops where a cached block begins, so that readers of one object
// (each reading its header, threads whose ranges meet) do not fetch bytes twice. Opening for writing fails with EROFS. One handle is used by one thread; dup() gives another.
// S3File and OSSFile are the same streams over the object stores, with signed requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/http/HTTPMessage.h"
#include "base/io/IOHandle.h"

class HTTPAuth;
class AWSAuth;
class AliyunAuth;

class HTTPFile : public IOHandle {
public:
    // Null with errno set when the object cannot be opened.
    static IOHandle* openURL(const char* path, const char* mode);

    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* data, int64_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    int64_t size() override { return size_; }
    int64_t mtime() override { return mtime_; }
    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override { return openURL(path, mode); }
    int close() override { return 0; }

    // Reads the Last-Modified forms HTTP servers use; -1 when none fits.
    static int64_t parseHTTPDate(const std::string& text);

protected:
    HTTPFile() = default;
    HTTPFile(const HTTPFile& other);  // the request template, size and time; the position at 0, no buffer
    // Completes the opening of an object-store file (takes it): the URL checked, the object's size asked.
    static IOHandle* openObject(HTTPFile* file, const char* path, const char* scheme);
    int headRequest();  // 0, or the errno of the failure
    bool fill();
    int64_t bufferSize() const { return buffer_ ? static_cast<int64_t>(buffer_->size()) : 0; }

    HTTPRequest request_;
    HTTPAuth* auth_ = nullptr;
    std::string key_;         // the URL opened: names the object in the process-wide cache of fetched blocks
    int64_t size_ = 0;
    int64_t mtime_ = -1;
    int64_t offset_ = 0;      // position of the next byte read
    std::shared_ptr<const std::string> buffer_;  // bytes [bufferStart_, bufferStart_ + size) of the object
    int64_t bufferStart_ = 0;
    int64_t chunk_ = 64 << 10;
};

// s3://bucket/key, read over https from the bucket's regional host with requests signed by an AWSAuth (AWS
// Signature Version 4). Opening needs credentials: RuntimeError "No aws credential configured" (and the other
// credential errors) when there are none. Copies share the credentials and carry a region learned from a
// redirect.
class S3File : public HTTPFile {
public:
    static IOHandle* openURL(const char* path, const char* mode);
    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override { return openURL(path, mode); }

private:
    S3File();
    S3File(const S3File& other);
    std::unique_ptr<AWSAuth> signer_;
};

// oss://bucket/key: the same over the OSS store with an AliyunAuth (HMAC-SHA1 header signature).
class OSSFile : public HTTPFile {
public:
    static IOHandle* openURL(const char* path, const char* mode);
    IOHandle* dup() override;
    IOHandle* open(const char* path, const char* mode) override { return openURL(path, mode); }

private:
    OSSFile();
    OSSFile(const OSSFile& other);
    std::unique_ptr<AliyunAuth> signer_;
};
