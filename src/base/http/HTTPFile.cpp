#include "base/http/HTTPFile.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/http/HTTPClient.h"
#include "base/http/ObjectStore.h"

namespace {

constexpr int64_t kFirstChunk = 64 << 10;
constexpr int64_t kLargestChunk = 4 << 20;

HTTPAuth& plainAuth() {
    static HTTPAuth* auth = new HTTPAuth();
    return *auth;
}

// "bytes FIRST-LAST/TOTAL": true when it holds exactly [first, first + length).
bool rangeIs(const std::string& contentRange, int64_t first, int64_t length) {
    long long a = -1, b = -1;
    if (sscanf(contentRange.c_str(), "bytes %lld-%lld", &a, &b) != 2) return false;
    return a == first && b - a + 1 == length;
}

const bool registered = [] {
    IOHandle::registerScheme("http://", &HTTPFile::openURL);
    IOHandle::registerScheme("https://", &HTTPFile::openURL);
    IOHandle::registerScheme("s3://", &S3File::openURL);
    IOHandle::registerScheme("oss://", &OSSFile::openURL);
    return true;
}();

}  // namespace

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
    f->auth_ = &plainAuth();
    const int err = f->headRequest();
    if (err) {
        delete f;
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

bool HTTPFile::fill() {
    const int64_t end = std::min(size_, offset_ + chunk_);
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
        const bool whole = response.status == 200 && offset_ == 0 && length == size_;
        ok = (exact || whole) && static_cast<int64_t>(response.content.size()) == length;
        if (!ok) response.content = "Response does not hold the range " + std::string(range) + "\n";
    }
    request_.headers.erase("Range");
    request_.maxContentLength = -1;
    if (!ok) {
        request_.dump(response);
        setError(EIO);
        return false;
    }
    buffer_ = std::move(response.content);
    bufferStart_ = offset_;
    chunk_ = std::min(chunk_ * 2, kLargestChunk);
    return true;
}

int64_t HTTPFile::read(void* out, int64_t n) {
    int64_t done = 0;
    char* dst = static_cast<char*>(out);
    while (done < n && offset_ < size_) {
        const int64_t inBuffer = bufferStart_ + static_cast<int64_t>(buffer_.size()) - offset_;
        if (offset_ < bufferStart_ || inBuffer <= 0) {
            if (!fill()) return done > 0 ? done : -1;
            continue;
        }
        const int64_t k = std::min(n - done, inBuffer);
        memcpy(dst + done, buffer_.data() + (offset_ - bufferStart_), static_cast<size_t>(k));
        done += k;
        offset_ += k;
    }
    return done;
}

int64_t HTTPFile::write(const void*, int64_t) { return setError(EROFS); }

int64_t HTTPFile::seek(int64_t offset, int whence) {
    const int64_t target = whence == 1 ? offset_ + offset : offset;
    if (whence != 0 && whence != 1) return setError(EINVAL);
    if (target < 0) return setError(EINVAL);
    // Outside what is buffered the next request starts small again: a jump is usually an index-driven read.
    if (target < bufferStart_ || target > bufferStart_ + static_cast<int64_t>(buffer_.size())) chunk_ = kFirstChunk;
    offset_ = target;
    return offset_;
}

HTTPFile::HTTPFile(const HTTPFile& other)
    : IOHandle(), request_(other.request_), auth_(other.auth_), size_(other.size_), mtime_(other.mtime_) {}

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
    std::unique_ptr<HTTPFile> f(file);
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

IOHandle* S3File::dup() { return new S3File(*this); }

OSSFile::OSSFile() : signer_(std::make_unique<AliyunAuth>(&AliyunCredentials::instance(), "oss")) {
    auth_ = signer_.get();
}

OSSFile::OSSFile(const OSSFile& other) : HTTPFile(other), signer_(std::make_unique<AliyunAuth>(*other.signer_)) {
    auth_ = signer_.get();
}

IOHandle* OSSFile::openURL(const char* path, const char* mode) {
    (void)registered;
    if (mode && mode[0] == 'w') {
        errno = EROFS;
        return nullptr;
    }
    return openObject(new OSSFile(), path, "oss");
}

IOHandle* OSSFile::dup() { return new OSSFile(*this); }
