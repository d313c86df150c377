/*
 * Keeps named byte strings in one process-wide map behind a mutex. A "w" handle collects bytes
 * privately and puts them into the map as one immutable string on close, so a reader finds a whole
 * file or none. Opening for reading takes a shared reference under the lock and then reads without
 * it. newName() also registers the scheme with IOHandle on its first call, so that the names it
 * returns can be opened.
 */
#include "base/io/MemoryFiles.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/io/MemoryIOHandle.h"

namespace {

constexpr char kPrefix[] = "tessarin-mem://";

struct Store {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const std::string>> files;
    // Sum of the sizes of the strings in files; both change under the same lock, so that they
    // agree.
    size_t bytes = 0;
};

Store& store() {
    static Store* s = new Store;  // never destroyed: handles may close during static destruction
    return *s;
}

// Writes into a growable buffer and publishes it under its name on close.
class WriteHandle : public MallocIOHandle {
public:
    explicit WriteHandle(std::string name) : name_(std::move(name)) {}
    int close() override {
        if (published_) return 0;
        published_ = true;
        auto bytes = std::make_shared<const std::string>(data(), length());
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto& slot = s.files[name_];
        // A second writer on the same name replaces the file: 4 bytes in place of 10 lower the
        // total by 6. Open readers keep the old string.
        if (slot) s.bytes -= slot->size();
        s.bytes += bytes->size();
        slot = std::move(bytes);
        return 0;
    }

private:
    std::string name_;
    bool published_ = false;
};

// Reads a published file, keeping its bytes alive while open.
class ReadHandle : public MemoryIOHandle {
public:
    // The base is initialized before bytes_, so it takes the pointer before the move empties the
    // parameter.
    explicit ReadHandle(std::shared_ptr<const std::string> bytes)
        : MemoryIOHandle(bytes->data(), bytes->size()), bytes_(std::move(bytes)) {}
    IOHandle* dup() override {
        auto* h = new ReadHandle(bytes_);
        h->seek(pos_, SEEK_SET);
        return h;
    }

private:
    std::shared_ptr<const std::string> bytes_;
};

IOHandle* openMemoryFile(const char* path, const char* mode) {
    if (mode[0] == 'w') return new WriteHandle(path);
    Store& s = store();
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.files.find(path);
        if (it != s.files.end()) bytes = it->second;
    }
    if (!bytes) {
        errno = ENOENT;
        return nullptr;
    }
    return new ReadHandle(std::move(bytes));
}

}  // namespace

namespace MemoryFiles {

std::string newName() {
    static std::once_flag registered;
    std::call_once(registered, [] { IOHandle::registerScheme(kPrefix, openMemoryFile); });
    static std::atomic<uint64_t> counter{0};
    return kPrefix + std::to_string(counter.fetch_add(1) + 1);
}

bool isMemoryFile(const std::string& path) { return path.compare(0, sizeof kPrefix - 1, kPrefix) == 0; }

bool remove(const std::string& path) {
    if (!isMemoryFile(path)) return false;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.files.find(path);
    if (it != s.files.end()) {
        // Open readers share the string and can read on, but its bytes leave the total at once.
        s.bytes -= it->second->size();
        s.files.erase(it);
    }
    return true;
}

size_t totalBytes() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.bytes;
}

}  // namespace MemoryFiles
