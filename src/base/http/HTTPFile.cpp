/*
 * Serves remote objects as read-only file handles, fetching bytes by ranged GET requests as they
 * are read. Opening a handle sends a HEAD request, which supplies the size and modification time.
 * From then on read() copies out of the handle's current block and calls fill() when the offset
 * lies outside it. fill() takes a block from the process-wide cache or reserves a range there,
 * fetches it and publishes it for other handles. The S3 and OSS handles share this path and differ
 * in the signer that auth_ points to.
 */
#include "base/http/HTTPFile.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <list>
#include <mutex>

#include "base/http/HTTPClient.h"
#include "base/http/ObjectStore.h"

namespace {

// Sizes double from 64 KiB, so after six fetches in a row without a reset the next one asks for
// the full 4 MiB.
constexpr int64_t kFirstChunk = 64 << 10;
constexpr int64_t kLargestChunk = 4 << 20;

HTTPAuth& plainAuth() {
    // Allocated once and never destroyed, so handles still in use while the process exits keep a
    // valid pointer.
    static HTTPAuth* auth = new HTTPAuth();
    return *auth;
}

// "bytes FIRST-LAST/TOTAL": true when it holds exactly [first, first + length).
bool rangeIs(const std::string& contentRange, int64_t first, int64_t length) {
    long long a = -1, b = -1;
    if (sscanf(contentRange.c_str(), "bytes %lld-%lld", &a, &b) != 2) return false;
    // Both ends are inclusive: "bytes 100-149/1000" matches first 100 and length 50, since 149 -
    // 100 + 1 = 50. The total is not compared.
    return a == first && b - a + 1 == length;
}

// The blocks fetched lately, shared by every handle of the process: several readers of one object (its header read
// by each, threads whose ranges meet) take bytes fetched once instead of asking for them again.
class BlockCache {
public:
    static BlockCache& instance() {
        static BlockCache* cache = new BlockCache();
        return *cache;
    }
    // The block of the object that holds offset, or null.
    std::shared_ptr<const std::string> find(const std::string& key, int64_t offset, int64_t& start) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            if (it->key != key || offset < it->start || offset >= it->start + static_cast<int64_t>(it->data->size()))
                continue;
            // splice relinks the node without invalidating the iterator, so reading it afterwards
            // is valid. The returned shared_ptr keeps the bytes alive even if the block is evicted
            // later.
            blocks_.splice(blocks_.begin(), blocks_, it);  // most recently used first
            start = it->start;
            return it->data;
        }
        return nullptr;
    }
    // Reserves the bytes from offset up to the first block of the object after it, fetched or being fetched
    // (limit when none comes before it); the end of the reservation, which release() ends. When another handle
    // is fetching the bytes at offset, waits for it and returns -1 (the block may be in the cache now).
    int64_t reserve(const std::string& key, int64_t offset, int64_t limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto covering = [&] {
            for (const Fetch& f : inFlight_)
                if (f.key == key && f.start <= offset && offset < f.end) return true;
            return false;
        };
        if (covering()) {
            // The wait gives up the mutex while asleep, so the fetching handle can add its block
            // and release. If that fetch failed, the caller finds nothing in the cache and
            // reserves the range itself on its next round.
            arrived_.wait(lock, [&] { return !covering(); });
            return -1;
        }
        // Shortens the range so that it stops where known bytes begin: with offset 0, limit 65536
        // and a cached block starting at 40000, the reservation is [0, 40000).
        for (const Block& b : blocks_)
            if (b.key == key && b.start > offset && b.start < limit) limit = b.start;
        for (const Fetch& f : inFlight_)
            if (f.key == key && f.start > offset && f.start < limit) limit = f.start;
        inFlight_.push_back({key, offset, limit});
        return limit;
    }
    // Ends the reservation made at this offset. Key and start identify it, because reserve()
    // refuses a start that lies inside a running fetch. All waiters are woken, as they may be
    // waiting for different ranges, and each rechecks its own.
    void release(const std::string& key, int64_t offset) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it)
                if (it->key == key && it->start == offset) {
                    inFlight_.erase(it);
                    break;
                }
        }
        arrived_.notify_all();
    }
    void add(const std::string& key, int64_t start, std::shared_ptr<const std::string> data) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The size has to be counted before data is moved into the list.
        bytes_ += data->size();
        blocks_.push_front({key, start, std::move(data)});
        // Evicts from the least recently used end. The newest block stays even if it alone exceeds
        // the capacity.
        while (bytes_ > kCapacity && blocks_.size() > 1) {
            bytes_ -= blocks_.back().data->size();
            blocks_.pop_back();
        }
    }

private:
    static constexpr size_t kCapacity = 64 << 20;
    struct Block {
        std::string key;
        int64_t start;
        std::shared_ptr<const std::string> data;
    };
    // Guards both lists and the byte count. It is not held during a network fetch; the entry in
    // inFlight_ stands for the fetch meanwhile.
    std::mutex mutex_;
    std::list<Block> blocks_;
    struct Fetch {
        std::string key;
        // Half-open: end is the first byte after the fetch.
        int64_t start, end;
    };
    std::list<Fetch> inFlight_;  // fetches under way
    std::condition_variable arrived_;
    size_t bytes_ = 0;
};

const bool registered = [] {
    IOHandle::registerScheme("http://", &HTTPFile::openURL);
    IOHandle::registerScheme("https://", &HTTPFile::openURL);
    IOHandle::registerScheme("s3://", &S3File::openURL);
    IOHandle::registerScheme("oss://", &OSSFile::openURL);
    return true;
}();

}  // namespace

// Tries the three date forms in turn and reads the fields as UTC, so "Thu, 01 Jan 1970 00:01:00
// GMT" gives 60. Text that fits none gives -1. The tm is cleared for each try so that a partial
// match leaves nothing behind.
int64_t HTTPFile::parseHTTPDate(const std::string& text) {
    for (const char* format : {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%Y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"}) {
        tm t{};
        const char* end = strptime(text.c_str(), format, &t);
        if (end) return static_cast<int64_t>(timegm(&t));
    }
    return -1;
}

IOHandle* HTTPFile::openURL(const char* path, const char* mode) {
    (void)registered;
    if (mode && mode[0] == 'w') {
        errno = EROFS;
        return nullptr;
    }
    auto* f = new HTTPFile();
    f->request_.setURL(path);
    // The URL as given is the cache key, so handles opened with the same text share blocks.
    f->key_ = path;
    f->auth_ = &plainAuth();
    const int err = f->headRequest();
    if (err) {
        delete f;
        // Set after the delete, because the cleanup may change errno.
        errno = err;
        return nullptr;
    }
    return f;
}

int HTTPFile::headRequest() {
    HTTPResponse response;
    request_.method = "HEAD";
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt)
        ok = remoteFileClient().request(request_, response, *auth_) && response.status == 200;
    // The same request object serves the later reads in fill(), so the method must go back to GET
    // on success and failure alike.
    request_.method = "GET";
    if (!ok) {
        request_.dump(response);
        return response.status == 404 ? ENOENT : response.status == 403 ? EACCES : EIO;
    }
    auto length = response.headers.find("content-length");
    size_ = length == response.headers.end() ? 0 : strtoll(length->second.c_str(), nullptr, 10);
    auto modified = response.headers.find("last-modified");
    mtime_ = modified == response.headers.end() ? -1 : parseHTTPDate(modified->second);
    return 0;
}

// Makes buffer_ a block that holds offset_. The caller must ensure offset_ < size_, or the
// reserved range would be empty. With offset 100000, chunk 65536 and size 120000, the range ends
// at 120000 and the header reads "bytes=100000-119999".
bool HTTPFile::fill() {
    // From the cache, or up to the next block fetched or being fetched, so that no byte is asked for twice.
    int64_t end = -1;
    while (end < 0) {
        int64_t cachedStart = 0;
        if (auto block = BlockCache::instance().find(key_, offset_, cachedStart)) {
            buffer_ = std::move(block);
            bufferStart_ = cachedStart;
            return true;
        }
        end = BlockCache::instance().reserve(key_, offset_, std::min(size_, offset_ + chunk_));
    }
    const int64_t length = end - offset_;
    char range[64];
    snprintf(range, sizeof range, "bytes=%ld-%ld", static_cast<long>(offset_), static_cast<long>(end - 1));
    request_.headers["Range"] = range;
    request_.maxContentLength = length;
    HTTPResponse response;
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        ok = remoteFileClient().request(request_, response, *auth_) && response.status >= 200 &&
             response.status < 300;
        if (!ok) continue;
        auto cr = response.headers.find("content-range");
        const bool exact = response.status == 206 && cr != response.headers.end() && rangeIs(cr->second, offset_, length);
        // A server may ignore Range and send the whole object with status 200. That is usable only
        // when the whole object was wanted, as for a 1000-byte object read from offset 0.
        const bool whole = response.status == 200 && offset_ == 0 && length == size_;
        ok = (exact || whole) && static_cast<int64_t>(response.content.size()) == length;
        // Replaces the body so that the dump after the last attempt tells why the response was
        // refused.
        if (!ok) response.content = "Response does not hold the range " + std::string(range) + "\n";
    }
    request_.headers.erase("Range");
    request_.maxContentLength = -1;
    if (!ok) {
        // The reservation must end on failure too, or handles waiting in reserve() for these bytes
        // would sleep forever.
        BlockCache::instance().release(key_, offset_);
        request_.dump(response);
        setError(EIO);
        return false;
    }
    buffer_ = std::make_shared<const std::string>(std::move(response.content));
    bufferStart_ = offset_;
    // The block goes into the cache before the reservation ends. In the reverse order a woken
    // handle could miss it and fetch the same bytes again.
    BlockCache::instance().add(key_, bufferStart_, buffer_);
    BlockCache::instance().release(key_, offset_);
    chunk_ = std::min(chunk_ * 2, kLargestChunk);
    return true;
}

// Copies across block borders: with [0, 65536) buffered, offset 65000 and n 1000, it takes 536
// bytes, calls fill(), then takes 464. It returns 0 at or past the end. A failure after some bytes
// were copied returns their count; only a call that got nothing returns -1.
int64_t HTTPFile::read(void* out, int64_t n) {
    int64_t done = 0;
    char* dst = static_cast<char*>(out);
    while (done < n && offset_ < size_) {
        const int64_t inBuffer = bufferStart_ + bufferSize() - offset_;
        if (offset_ < bufferStart_ || inBuffer <= 0) {
            if (!fill()) return done > 0 ? done : -1;
            continue;
        }
        const int64_t k = std::min(n - done, inBuffer);
        memcpy(dst + done, buffer_->data() + (offset_ - bufferStart_), static_cast<size_t>(k));
        done += k;
        offset_ += k;
    }
    return done;
}

int64_t HTTPFile::write(const void*, int64_t) { return setError(EROFS); }

// Supports absolute (0) and relative (1) positions, not seeking from the end. A target past the
// size is accepted and the next read returns 0. The buffer is kept, and a target exactly at its
// end counts as sequential, so the chunk size keeps growing.
int64_t HTTPFile::seek(int64_t offset, int whence) {
    const int64_t target = whence == 1 ? offset_ + offset : offset;
    if (whence != 0 && whence != 1) return setError(EINVAL);
    if (target < 0) return setError(EINVAL);
    // Outside what is buffered the next request starts small again: a jump is usually an index-driven read.
    if (target < bufferStart_ || target > bufferStart_ + bufferSize()) chunk_ = kFirstChunk;
    offset_ = target;
    return offset_;
}

// Copies what identifies the object, so no new HEAD request is needed. Position, buffer and chunk
// size are not taken over. auth_ is copied as a bare pointer, which suits the shared plain
// authoriser; subclasses that own a signer must reset it.
HTTPFile::HTTPFile(const HTTPFile& other)
    : IOHandle(),
      request_(other.request_),
      auth_(other.auth_),
      key_(other.key_),
      size_(other.size_),
      mtime_(other.mtime_) {}

IOHandle* HTTPFile::dup() { return new HTTPFile(*this); }

// ---- object stores ----

namespace {

// The request template of an object-store URL: scheme as given, a bucket, a key, nothing else.
bool objectRequest(const char* path, const char* scheme, HTTPRequest& request) {
    std::string s, host, port, user, password, key, query;
    parseURL(path, s, host, port, user, password, key, query);
    if (s != scheme || host.empty() || !port.empty() || !user.empty() || !password.empty() || key.empty() ||
        !query.empty())
        return false;
    request.method = "GET";
    request.scheme = "https";
    request.host = host;
    request.path = key;
    request.headers["Connection"] = "close";
    return true;
}

}  // namespace

IOHandle* HTTPFile::openObject(HTTPFile* file, const char* path, const char* scheme) {
    // Takes ownership at once, so each failing return deletes the handle.
    std::unique_ptr<HTTPFile> f(file);
    f->key_ = path;
    if (!objectRequest(path, scheme, f->request_)) {
        errno = ENOENT;
        return nullptr;
    }
    if (const int err = f->headRequest()) {
        errno = err;
        return nullptr;
    }
    return f.release();
}

S3File::S3File() : signer_(std::make_unique<AWSAuth>(&AWSCredentials::instance(), "s3")) { auth_ = signer_.get(); }

S3File::S3File(const S3File& other) : HTTPFile(other), signer_(std::make_unique<AWSAuth>(*other.signer_)) {
    // The base copy left auth_ pointing at the other handle's signer, which dies with that handle;
    // it must point at this one's own copy.
    auth_ = signer_.get();
}

IOHandle* S3File::openURL(const char* path, const char* mode) {
    (void)registered;
    if (mode && mode[0] == 'w') {
        errno = EROFS;
        return nullptr;
    }
    return openObject(new S3File(), path, "s3");
}

// Must be overridden: the base version would build a plain HTTPFile whose auth_ borrows this
// handle's signer.
IOHandle* S3File::dup() { return new S3File(*this); }

OSSFile::OSSFile() : signer_(std::make_unique<AliyunAuth>(&AliyunCredentials::instance(), "oss")) {
    auth_ = signer_.get();
}

OSSFile::OSSFile(const OSSFile& other) : HTTPFile(other), signer_(std::make_unique<AliyunAuth>(*other.signer_)) {
    // As for S3, replaces the borrowed pointer so that the copy can outlive the handle it came
    // from.
    auth_ = signer_.get();
}

IOHandle* OSSFile::openURL(const char* path, const char* mode) {
    (void)registered;
    if (mode && mode[0] == 'w') {
        errno = EROFS;
        return nullptr;
    }
    // The new handle passes straight to openObject(), which owns it from there. The scheme given
    // here must equal the one parsed from the path, or the open fails with ENOENT.
    return openObject(new OSSFile(), path, "oss");
}

IOHandle* OSSFile::dup() { return new OSSFile(*this); }
