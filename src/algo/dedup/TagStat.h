// TagStat: a counted set of short texts (cell barcodes, barcode superlists), each stored once in append-only
// 1 MiB blocks of its base SmallStringStore and found through a chained hash table keyed by the stored copies.
//
// Ownership: a store owns its blocks; a merge moves the other store's blocks (and so its texts) into this one
// without copying text, leaving the other store empty and usable.
// Threading: not safe for concurrent use; engines fill their own stores and the owner merges them under its
// lock. A store filled at construction may be read by many threads.
// Errors: none; a text longer than a block gets a block of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

class SmallStringStore {
public:
    static constexpr int32_t kDefaultBlockSize = 1048576;
    explicit SmallStringStore(int32_t blockSize = kDefaultBlockSize) : blockSize(blockSize) {}
    virtual ~SmallStringStore();
    SmallStringStore(const SmallStringStore&) = delete;
    SmallStringStore& operator=(const SmallStringStore&) = delete;

    // Copies length bytes (the caller counts the terminating zero) and returns the copy.
    char* store(const char* text, size_t length);
    // Takes back the last n bytes stored when they all lie in the current block (a copy that turned out
    // unneeded); otherwise nothing.
    void giveBack(size_t n);
    // Frees every block.
    void clear();
    // Takes over every block of other, which is left empty as after clear(); this store goes on filling its own
    // current block.
    void absorb(SmallStringStore& other);
    size_t blockCount() const { return blocks.size(); }

protected:
    void releaseBlocks();
    std::deque<char*> blocks;
    std::deque<size_t> blockSizes;  // bytes allocated for each block
    char* current = nullptr;
    char* writePos = nullptr;
    int32_t blockSize;
    int32_t used = 0;
};

class TagStat : public SmallStringStore {
public:
    struct Hash {
        size_t operator()(const char* s) const;
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
    };
    typedef std::unordered_map<const char*, int64_t, Hash, Equal> Table;

    TagStat() : table(1) {}
    ~TagStat() override = default;

    // Counts text (length includes the zero byte), storing it on its first occurrence.
    void add(const char* text, size_t length);
    void add(const char* text) { add(text, strlen(text) + 1); }
    // The entry of text, or null.
    const std::pair<const char* const, int64_t>* find(const char* text) const;
    size_t size() const { return table.size(); }
    const Table& entries() const { return table; }
    // Moves everything of other into this store (counts added, blocks taken over).
    void merge(TagStat& other);

    // The ×131 hash over signed bytes, 64-bit.
    static uint64_t hash(const char* s);

private:
    Table table;
};

// Reads a barcode list (plain or gzip text, one barcode a line, "#" lines skipped) into stat, counting
// repeats. A line whose length differs from barcodeLength, or a file that cannot be opened, prints its message
// to the standard error stream and gives false; what was read so far stays in stat.
bool loadBarcodeSuperlist(const char* path, TagStat& stat, int barcodeLength);
