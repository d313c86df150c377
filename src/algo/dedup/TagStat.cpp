#include "algo/dedup/TagStat.h"

#include <cstdlib>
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
