// KMerFactory: the k-mer dictionary of one local assembly at one k-mer size, and the per-sequence k-mer index
// caches built from it.
//
// Every distinct k-mer gets a dense index in order of first sight and one key record (KMerKey) that graph
// vertices point to; the records live in the factory's block pool and never move, so the factory must outlive
// every graph built from it. Each index also remembers which index follows it when one base is appended
// (per base code), so the consecutive k-mers of a sequence that follows known sequence are indexed by one array
// read per base instead of a hash lookup.
//
// Keys point into the sequences that first brought them (not owned: the caller keeps those bases alive while
// the factory lives) or into extension strings, which the factory owns. One factory serves one k-mer size and
// belongs to one assembly task; nothing is synchronised.
//
// The hash of a k-mer s[0..k) is sum s[j] * 33^(k-1-j), each byte read as a signed char, in wrapping 64-bit
// arithmetic (computed unsigned so the wrap is defined).
#pragma once

#include "algo/assembler/BlockPool.h"
#include "algo/assembler/KMerKey.h"
#include "algo/assembler/ReadSequenceList.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace GRAPH {

struct KMerEntry {
    KMerKey* key;
    int next[6];          // index of this k-mer shifted by one base of code c; -1 while unknown
};

// Hash of the k bytes at s.
int64_t kmerHash(const char* s, size_t k);
// 33^(k-1) in wrapping arithmetic: the weight of the byte that leaves when the window moves right.
int64_t kmerLeadPower(size_t k);
// The hash of the window one base to the right: (h - P * out) * 33 + in.
inline int64_t kmerRoll(int64_t h, int64_t leadPower, char out, char in) {
    uint64_t u = (uint64_t)h - (uint64_t)leadPower * (uint64_t)(int64_t)(signed char)out;
    return (int64_t)(u * 33u + (uint64_t)(int64_t)(signed char)in);
}

class KMerFactory {
public:
    static constexpr size_t kKeysPerBlock = 256;

    explicit KMerFactory(size_t kmerSize);
    ~KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;

    size_t kmerSize() const { return k_; }
    int64_t leadPower() const { return leadPower_; }
    int64_t size() const { return kmerCount; }

    // The index of the k-mer at p with hash h, inserting it (its key pointing at p) when it is new.
    int64_t lookupOrInsert(const char* p, int64_t h);
    // The index of the k-mer at p (hashed here), inserting it when new.
    int64_t lookupOrInsert(const char* p) { return lookupOrInsert(p, kmerHash(p, k_)); }
    // The index of the k-mer at p, or -1 when the dictionary lacks it. Inserts nothing.
    int64_t find(const char* p) const;

    KMerKey* key(int64_t index) const { return entries[(size_t)index].key; }
    KMerEntry& entry(int64_t index) { return entries[(size_t)index]; }
    const KMerEntry& entry(int64_t index) const { return entries[(size_t)index]; }

    // Keeps s for the factory's lifetime and returns its stable copy, which keys may point into.
    const std::string& addExtensionString(std::string s);

    struct KeyHash {
        size_t operator()(const KMerKey* k) const { return (size_t)k->hash; }
    };
    struct KeyEqual {
        bool operator()(const KMerKey* a, const KMerKey* b) const;
    };

    BlockPool blockPool;
    std::unordered_map<KMerKey*, int64_t, KeyHash, KeyEqual> dictionary;
    KMerKey* freeKey = nullptr;
    std::vector<KMerEntry> entries;
    int64_t kmerCount = 0;
    std::vector<std::string*> extensionStrings;

private:
    void takeFreeKey();

    size_t k_;
    int64_t leadPower_;
};

// A sequence with the k-mer index of every position 0 .. stop - k of its bases (positions before start
// included). Points to its ReadSequence (not owned).
class ReadSequenceWithKmerCache {
public:
    // The sequence must have stop >= k.
    ReadSequenceWithKmerCache(const ReadSequence& seq, int k, KMerFactory& factory);

    const ReadSequence* sequence;
    std::vector<int64_t> kmerIds;
};

}  // namespace GRAPH
