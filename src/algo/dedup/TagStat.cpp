#include "algo/dedup/TagStat.h"

#include "base/io/GzipHandle.h"
#include "base/io/IOHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

SmallStringStore::~SmallStringStore() {
    for (char* b : blocks) free(b);
}

char* SmallStringStore::store(const char* text, size_t length) {
    if (!current || (size_t)used + length > (size_t)blockSize) {
        const size_t size = length > (size_t)blockSize ? length : (size_t)blockSize;
        char* block = (char*)malloc(size);
        if (!block) throw std::bad_alloc();
        blocks.push_back(block);
        current = block;
        writePos = block;
        used = 0;
        if (size > (size_t)blockSize) used = blockSize;  // an oversized value fills its own block
    }
    char* copy = writePos;
    memcpy(copy, text, length);
    writePos += length;
    if ((size_t)used + length <= (size_t)blockSize) used += (int32_t)length;
    return copy;
}

void SmallStringStore::giveBack(size_t n) {
    if (!current || (size_t)(writePos - current) < n || (size_t)used < n) return;
    writePos -= n;
    used -= (int32_t)n;
}

void SmallStringStore::clear() {
    for (char* b : blocks) free(b);
    blocks.clear();
    current = nullptr;
    writePos = nullptr;
    used = 0;
}

void SmallStringStore::absorb(SmallStringStore& other) {
    for (char* b : other.blocks) blocks.push_back(b);
    other.blocks.clear();
    other.current = nullptr;
    other.writePos = nullptr;
    other.used = 0;
}

uint64_t TagStat::hash(const char* s) {
    uint64_t h = 0;
    for (; *s; ++s) h = h * 131u + (uint64_t)(int64_t)(signed char)*s;
    return h;
}

size_t TagStat::Hash::operator()(const char* s) const { return (size_t)TagStat::hash(s); }

void TagStat::add(const char* text, size_t length) {
    auto it = table.find(text);
    if (it != table.end()) {
        ++it->second;
        return;
    }
    table.emplace(store(text, length), 1);
}

const std::pair<const char* const, int64_t>* TagStat::find(const char* text) const {
    auto it = table.find(text);
    return it == table.end() ? nullptr : &*it;
}

void TagStat::merge(TagStat& other) {
    for (const auto& e : other.table) {
        auto it = table.find(e.first);
        if (it != table.end())
            it->second += e.second;
        else
            table.emplace(e.first, e.second);
    }
    other.table.clear();
    absorb(other);
}

bool loadBarcodeSuperlist(const char* path, TagStat& stat, int barcodeLength) {
    // Plain and gzip lists are both accepted: a plain list read as gzip would load nothing and still succeed.
    bool gzip = false;
    {
        std::unique_ptr<IOHandle> probe(IOHandle::create(path, "r"));
        if (!probe) {
            fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
            return false;
        }
        unsigned char magic[2] = {0, 0};
        gzip = probe->read(magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
        probe->close();
    }
    IOHandle* raw = IOHandle::create(path, "r");
    if (!raw) {
        fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
        return false;
    }
    std::unique_ptr<IOHandle> in(gzip ? new GzipHandle(raw) : raw);
    char* line = nullptr;
    size_t capacity = 0;
    int accepted = 0;
    bool ok = true;
    int64_t n;
    while ((n = in->getline(&line, &capacity, '\n')) > 0) {
        if (line[n - 1] == '\n') line[--n] = 0;
        if (line[0] == '#') continue;
        if (n != barcodeLength) {
            fprintf(stderr, "barcode %s len %d not equal to %d\n", line, (int)n, barcodeLength);
            ok = false;
            break;
        }
        stat.add(line, (size_t)n + 1);
        ++accepted;
    }
    free(line);
    in->close();
    if (!ok) return false;
    fprintf(stderr, "%d barcodes in superlist %s\n", accepted, path);
    return true;
}
