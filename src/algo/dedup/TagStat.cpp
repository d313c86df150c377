/*
 * Keeps counted texts in append-only blocks and fills such a set from a barcode list. store copies
 * a text into the current block, and the table's keys point at these copies, so a key lives as
 * long as its block; merge therefore moves the other set's blocks along with its entries. Freed
 * blocks go through a small per-thread cache that the next store on that thread draws from.
 * loadBarcodeSuperlist picks plain or gzip reading by the first two bytes, then adds line by line.
 */
#include "algo/dedup/TagStat.h"

#include "base/io/GzipHandle.h"
#include "base/io/IOHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

// Grouping calls make and free a store per read cluster; large blocks come from the system's page mapping, so
// each thread keeps a few freed blocks of the common sizes for its next store.
struct BlockCache {
    static constexpr int kKeep = 4;
    char* blocks[kKeep] = {};
    int32_t sizes[kKeep] = {};
    int count = 0;
    ~BlockCache() {
        for (int i = 0; i < count; ++i) free(blocks[i]);
    }
    char* take(int32_t size) {
        for (int i = 0; i < count; ++i)
            if (sizes[i] == size) {
                // The last entry fills the gap, so the entries in use stay at 0..count-1; their
                // order carries no meaning.
                char* b = blocks[i];
                blocks[i] = blocks[count - 1];
                sizes[i] = sizes[count - 1];
                --count;
                return b;
            }
        return nullptr;
    }
    bool give(char* b, int32_t size) {
        if (count == kKeep) return false;
        blocks[count] = b;
        sizes[count++] = size;
        return true;
    }
};

thread_local BlockCache blockCache;

char* allocateBlock(size_t size) {
    // The cache keeps sizes as int32_t, so a larger request goes past it rather than being
    // narrowed.
    if (size <= (size_t)INT32_MAX)
        if (char* b = blockCache.take((int32_t)size)) return b;
    char* block = (char*)malloc(size);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

void SmallStringStore::releaseBlocks() {
    // Blocks of this store's size go back to the thread's cache; an oversized one (a text longer than a block)
    // is freed.
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blockSizes[i] > (size_t)INT32_MAX || !blockCache.give(blocks[i], (int32_t)blockSizes[i])) free(blocks[i]);
    blocks.clear();
    blockSizes.clear();
}

SmallStringStore::~SmallStringStore() { releaseBlocks(); }

// A text is never split: if it does not fit the rest of the block, that rest stays unused. With
// blocks of 1048576 bytes and used at 1048570, a text of 6 bytes fills the block exactly, one of
// 10 opens a new block.
char* SmallStringStore::store(const char* text, size_t length) {
    if (!current || (size_t)used + length > (size_t)blockSize) {
        const size_t size = length > (size_t)blockSize ? length : (size_t)blockSize;
        char* block = size == (size_t)blockSize ? allocateBlock(size) : (char*)malloc(size);
        if (!block) throw std::bad_alloc();
        blocks.push_back(block);
        blockSizes.push_back(size);
        current = block;
        writePos = block;
        used = 0;
        if (size > (size_t)blockSize) used = blockSize;  // an oversized value fills its own block
    }
    char* copy = writePos;
    memcpy(copy, text, length);
    writePos += length;
    // After an oversized text used already stands at blockSize and must not grow; the next
    // non-empty text then opens a fresh block.
    if ((size_t)used + length <= (size_t)blockSize) used += (int32_t)length;
    return copy;
}

void SmallStringStore::giveBack(size_t n) {
    if (!current || (size_t)(writePos - current) < n || (size_t)used < n) return;
    writePos -= n;
    used -= (int32_t)n;
}

void SmallStringStore::clear() {
    releaseBlocks();
    current = nullptr;
    writePos = nullptr;
    used = 0;
}

void SmallStringStore::absorb(SmallStringStore& other) {
    for (char* b : other.blocks) blocks.push_back(b);
    for (size_t n : other.blockSizes) blockSizes.push_back(n);
    other.blocks.clear();
    other.blockSizes.clear();
    other.current = nullptr;
    other.writePos = nullptr;
    other.used = 0;
}

uint64_t TagStat::hash(const char* s) {
    uint64_t h = 0;
    // A byte of 128 or more is sign-extended before it is added, and overflow wraps modulo 2^64.
    // "AC" gives 65 * 131 + 67 = 8582.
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
    // The key must be the stored copy, not text: callers reuse their buffer, as
    // loadBarcodeSuperlist does with line.
    table.emplace(store(text, length), 1);
}

const std::pair<const char* const, int64_t>* TagStat::find(const char* text) const {
    auto it = table.find(text);
    return it == table.end() ? nullptr : &*it;
}

void TagStat::merge(TagStat& other) {
    // A text found in both sets keeps this store's key. A new key still points into the other
    // store's blocks, so these must be absorbed below and not freed.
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
        // The newline goes before the length test, so a last line without one is judged alike. A
        // carriage return would count as a character, and an empty line has length 0.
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
