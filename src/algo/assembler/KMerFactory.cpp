/*
 * Turns sequences into dense k-mer indices with a rolling hash, a dictionary and a table of known
 * successors per k-mer. A cache hashes its first k-mer in full; after that, reads follow
 * remembered transitions and fall back to lookupOrInsert where none is known yet. One spare key
 * slot stays ready in the block pool, so looking up a known k-mer uses up no key record.
 */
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
    // Starting at 1 gives k - 1 factors: k = 3 yields 33 * 33 = 1089, the weight of the first byte
    // in kmerHash.
    for (size_t j = 1; j < k; j++) p *= 33u;
    return (int64_t)p;
}

bool KMerFactory::KeyEqual::operator()(const KMerKey* a, const KMerKey* b) const {
    // The dictionary holds one length only; the key being looked up decides how many bytes count.
    return a->bases == b->bases || std::strncmp(a->bases, b->bases, a->length) == 0;
}

KMerFactory::KMerFactory(size_t kmerSize) : k_(kmerSize), leadPower_(kmerLeadPower(kmerSize)) {
    blockPool.newBlock();
    freeKey = new (blockPool.current) KMerKey;
    dictionary.max_load_factor(1.0f);
    dictionary.reserve(1024);
    entries.reserve(1024);
}

KMerFactory::~KMerFactory() {
    for (std::string* s : extensionStrings) delete s;
    dictionary.clear();
    blockPool.freeAll();
}

void KMerFactory::takeFreeKey() {
    // The slot just filled stays with the dictionary; a full block is followed by a new one at once.
    if (++blockPool.used == kKeysPerBlock) blockPool.newBlock();
    freeKey = new (blockPool.current + blockPool.used * sizeof(KMerKey)) KMerKey;
}

int64_t KMerFactory::lookupOrInsert(const char* p, int64_t h) {
    freeKey->length = k_;
    freeKey->bases = p;
    freeKey->hash = h;
    // The spare slot doubles as the probe. On a hit the next lookup overwrites it; on a miss the
    // dictionary holds its address, so it must be replaced before another call.
    auto [it, inserted] = dictionary.try_emplace(freeKey, kmerCount);
    if (!inserted) return it->second;
    KMerEntry e;
    e.key = freeKey;
    for (int& n : e.next) n = -1;
    entries.push_back(e);
    takeFreeKey();
    return kmerCount++;
}

int64_t KMerFactory::find(const char* p) const {
    // A probe on the stack leaves the spare slot untouched.
    KMerKey probe;
    probe.length = k_;
    probe.bases = p;
    probe.hash = kmerHash(p, k_);
    auto it = dictionary.find(&probe);
    return it == dictionary.end() ? -1 : it->second;
}

const std::string& KMerFactory::addExtensionString(std::string s) {
    // Each string has its own allocation, so growing the vector moves only pointers and keys into
    // earlier strings stay valid.
    extensionStrings.push_back(new std::string(std::move(s)));
    return *extensionStrings.back();
}

ReadSequenceWithKmerCache::ReadSequenceWithKmerCache(const ReadSequence& seq, int k, KMerFactory& factory)
    : sequence(&seq) {
    assemblerCheck(k >= 1 && seq.stop >= k, "sequenceForKmers->stop >= kmerSize");
    const char* s = seq.bases;
    // With stop = 10 and k = 4 there are 7 windows; the check above guarantees at least one.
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
            // h is not advanced on steps taken from the table, so the roll starts from the
            // previous k-mer's stored hash.
            int64_t hm = kmerRoll(factory.key(m)->hash, P, s[p - 1], s[p + k - 1]);
            x = factory.lookupOrInsert(s + p, hm);
            // The entry is fetched again by index because the insertion may have reallocated
            // entries.
            factory.entry(m).next[c] = (int)x;
        }
        kmerIds[(size_t)p] = x;
    }
}

}  // namespace GRAPH
