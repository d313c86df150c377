#include "algo/assembler/KMerFactory.h"

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"

#include <cstring>
#include <new>

namespace GRAPH {

static_assert(sizeof(KMerKey) * KMerFactory::kKeysPerBlock == BlockPool::kBlockBytes, "256 keys fill a block");

int64_t kmerHash(const char* s, size_t k) {
    uint64_t h = 0;
    for (size_t j = 0; j < k; j++) h = h * 33u + (uint64_t)(int64_t)(signed char)s[j];
    return (int64_t)h;
}

int64_t kmerLeadPower(size_t k) {
    uint64_t p = 1;
    for (size_t j = 1; j < k; j++) p *= 33u;
    return (int64_t)p;
}

namespace {
// Equal keys: the same bases pointer, or the same k bytes. The dictionary holds one length only.
inline bool sameKmer(const KMerKey* a, const char* p, size_t k) {
    return a->bases == p || std::strncmp(p, a->bases, k) == 0;
}
constexpr int kInitialBucketBits = 10;   // 1024 keys at load factor 1.0
}  // namespace

KMerFactory::KMerFactory(size_t kmerSize) : k_(kmerSize), leadPower_(kmerLeadPower(kmerSize)) {
    blockPool.newBlock();
    freeKey = new (blockPool.current) KMerKey;
    dictionary.buckets.assign(size_t(1) << kInitialBucketBits, -1);
    dictionary.shift = 64 - kInitialBucketBits;
    dictionary.chain.reserve(1024);
    entries.reserve(1024);
}

KMerFactory::~KMerFactory() {
    for (std::string* s : extensionStrings) delete s;
    blockPool.freeAll();
}

void KMerFactory::takeFreeKey() {
    // The slot just filled stays with the dictionary; a full block is followed by a new one at once.
    if (++blockPool.used == kKeysPerBlock) blockPool.newBlock();
    freeKey = new (blockPool.current + blockPool.used * sizeof(KMerKey)) KMerKey;
}

int64_t KMerFactory::find(const char* p, int64_t h) const {
    for (int32_t i = dictionary.buckets[dictionary.bucketOf(h)]; i >= 0; i = dictionary.chain[(size_t)i]) {
        const KMerKey* key = entries[(size_t)i].key;
        if (key->hash == h && sameKmer(key, p, k_)) return i;
    }
    return -1;
}

void KMerFactory::growDictionary() {
    const int bits = 64 - dictionary.shift + 1;
    dictionary.shift = 64 - bits;
    dictionary.buckets.assign(size_t(1) << bits, -1);
    // Relinking in index order keeps every chain in insertion order.
    for (size_t i = entries.size(); i-- > 0;) {
        size_t b = dictionary.bucketOf(entries[i].key->hash);
        dictionary.chain[i] = dictionary.buckets[b];
        dictionary.buckets[b] = (int32_t)i;
    }
}

int64_t KMerFactory::lookupOrInsert(const char* p, int64_t h) {
    // The free key is filled first: it becomes the stored key when the k-mer is new.
    freeKey->length = k_;
    freeKey->bases = p;
    freeKey->hash = h;
    int64_t found = find(p, h);
    if (found >= 0) return found;
    KMerEntry e;
    e.key = freeKey;
    for (int& n : e.next) n = -1;
    entries.push_back(e);
    dictionary.chain.push_back(-1);
    if ((size_t)kmerCount + 1 > dictionary.buckets.size()) {
        growDictionary();
    } else {
        size_t b = dictionary.bucketOf(h);
        dictionary.chain[(size_t)kmerCount] = dictionary.buckets[b];
        dictionary.buckets[b] = (int32_t)kmerCount;
    }
    takeFreeKey();
    return kmerCount++;
}

const std::string& KMerFactory::addExtensionString(std::string s) {
    extensionStrings.push_back(new std::string(std::move(s)));
    return *extensionStrings.back();
}

ReadSequenceWithKmerCache::ReadSequenceWithKmerCache(const ReadSequence& seq, int k, KMerFactory& factory)
    : sequence(&seq) {
    assemblerCheck(k >= 1 && seq.stop >= k, "sequenceForKmers->stop >= kmerSize");
    const char* s = seq.bases;
    const int n = seq.stop - k + 1;
    const int64_t P = factory.leadPower();
    kmerIds.resize((size_t)n);
    int64_t h = kmerHash(s, (size_t)k);
    kmerIds[0] = factory.lookupOrInsert(s, h);
    if (seq.isRef) {
        // The reference always hashes, and records every transition it makes.
        for (int p = 1; p < n; p++) {
            h = kmerRoll(h, P, s[p - 1], s[p + k - 1]);
            int64_t x = factory.lookupOrInsert(s + p, h);
            factory.entry(kmerIds[(size_t)p - 1]).next[assemblyBaseCode(s[p + k - 1])] = (int)x;
            kmerIds[(size_t)p] = x;
        }
        return;
    }
    for (int p = 1; p < n; p++) {
        int64_t m = kmerIds[(size_t)p - 1];
        int c = assemblyBaseCode(s[p + k - 1]);
        int64_t x = factory.entry(m).next[c];
        if (x < 0) {
            int64_t hm = kmerRoll(factory.key(m)->hash, P, s[p - 1], s[p + k - 1]);
            x = factory.lookupOrInsert(s + p, hm);
            factory.entry(m).next[c] = (int)x;
        }
        kmerIds[(size_t)p] = x;
    }
}

}  // namespace GRAPH
