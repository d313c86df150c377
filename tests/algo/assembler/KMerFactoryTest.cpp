#include "algo/assembler/BlockPool.h"
#include "algo/assembler/KMerFactory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace GRAPH;

namespace {

ReadSequence seq(const std::string& s, bool isRef = false) {
    return ReadSequence{"S", isRef ? "ref" : "r", s.c_str(), 0, (int)s.size(), 0, (int)s.size(), 1, isRef};
}

}  // namespace

TEST(KMerFactory, HashValues) {
    struct {
        const char* kmer;
        int64_t want;
    } cases[] = {
        {"ACGT", 2411295},   // ((65*33 + 67)*33 + 71)*33 + 84
        {"CGTA", 2487935},
        {"acgt", 3597215},
        {"\x80\xff", -4225},  // bytes read as signed chars: -128*33 - 1
        {"TTTTTTTTTTTTTTTTTTTT", -8516646724632964720},  // wraps
        {"ACGTACGTACGTACGTACGTACGTA", 5181750891024820923},
    };
    for (auto& c : cases) EXPECT_EQ(kmerHash(c.kmer, std::strlen(c.kmer)), c.want) << c.kmer;

    // Rolling equals hashing afresh, including signed bytes and wrap.
    std::mt19937 rng(7);
    std::string s;
    for (int i = 0; i < 200; i++) s.push_back(char(rng() % 256));
    for (size_t k : {1, 5, 31, 40}) {
        int64_t P = kmerLeadPower(k), h = kmerHash(s.data(), k);
        for (size_t p = 1; p + k <= s.size(); p++) {
            h = kmerRoll(h, P, s[p - 1], s[p + k - 1]);
            ASSERT_EQ(h, kmerHash(s.data() + p, k)) << k << " " << p;
        }
    }
}

TEST(KMerFactory, IndexesAndTransitionCache) {
    KMerFactory f(4);
    std::string ref = "ACGTACGG", r1 = "ACGTA", r2 = "ACGTA";
    ReadSequence sRef = seq(ref, true), s1 = seq(r1), s2 = seq(r2);
    ReadSequenceWithKmerCache cRef(sRef, 4, f);
    // ACGT CGTA GTAC TACG ACGG: the repeated ACGT is one index.
    EXPECT_EQ(cRef.kmerIds, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(f.kmerCount, 4 + 1);
    EXPECT_EQ(f.key(0)->bases, ref.c_str());
    EXPECT_EQ(f.key(3)->length, 4u);
    // The reference overwrites the transition of every step: TACG + G -> ACGG, no matter what came first.
    EXPECT_EQ(f.entry(3).next[2], 4);

    ReadSequenceWithKmerCache c1(s1, 4, f);
    EXPECT_EQ(c1.kmerIds, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(f.key(1)->bases, ref.c_str() + 1);  // the key stays in the first sequence

    // A read over known sequence: the first k-mer by lookup, the next from the cache with no lookup. A lookup
    // always fills the free key first, so the free key shows the last k-mer that was looked up.
    KMerFactory g(4);
    ReadSequenceWithKmerCache g1(s1, 4, g);
    EXPECT_EQ(g.entry(0).next[0], 1);
    ReadSequenceWithKmerCache g2(s2, 4, g);
    EXPECT_EQ(g2.kmerIds, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(g.freeKey->bases, r2.c_str());
    EXPECT_EQ(g.kmerCount, 2);
    EXPECT_EQ(g.key(0)->bases, r1.c_str());
}

TEST(KMerFactory, SharedTransitionSlotsAndCase) {
    KMerFactory f(3);
    std::string a = "ACGN", b = "ACGR", lower = "acg", upper = "ACG";
    ReadSequence sa = seq(a), sb = seq(b);
    ReadSequenceWithKmerCache ca(sa, 3, f);
    ASSERT_EQ(ca.kmerIds, (std::vector<int64_t>{0, 1}));
    // R has the code of N: the second read takes CGN's index from the cache.
    ReadSequenceWithKmerCache cb(sb, 3, f);
    EXPECT_EQ(cb.kmerIds, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(f.kmerCount, 2);

    // Case matters to the dictionary, not to the transition slots.
    EXPECT_NE(f.lookupOrInsert(lower.c_str()), f.lookupOrInsert(upper.c_str()));
    EXPECT_EQ(f.find("ACG"), 0);
    EXPECT_EQ(f.find("TTT"), -1);

    // A sequence of exactly k bases: one index.
    std::string k3 = "TTT";
    ReadSequence s3 = seq(k3);
    ReadSequenceWithKmerCache c3(s3, 3, f);
    EXPECT_EQ(c3.kmerIds.size(), 1u);

    // Positions before start are indexed too.
    std::string shifted = "GGACG";
    ReadSequence s4 = seq(shifted);
    s4.start = 2;
    ReadSequenceWithKmerCache c4(s4, 3, f);
    EXPECT_EQ(c4.kmerIds.size(), 3u);
    EXPECT_EQ(c4.kmerIds[2], 0);
}

TEST(KMerFactory, KeysFillBlocksOf256AndStayPut) {
    // 600 distinct 5-mers: keys spill into three blocks and never move.
    KMerFactory f(5);
    std::vector<std::string> kmers;
    for (int i = 0; i < 600; i++) {
        std::string s;
        for (int j = 0, v = i; j < 5; j++, v /= 4) s.push_back("ACGT"[v % 4]);
        kmers.push_back(s);
    }
    std::vector<KMerKey*> keys;
    for (auto& s : kmers) {
        int64_t idx = f.lookupOrInsert(s.c_str());
        ASSERT_EQ(idx, (int64_t)keys.size());
        keys.push_back(f.key(idx));
    }
    EXPECT_EQ(f.blockPool.blocks.size(), 3u);
    EXPECT_EQ(reinterpret_cast<char*>(keys[255]), f.blockPool.blocks[0] + 255 * sizeof(KMerKey));
    EXPECT_EQ(reinterpret_cast<char*>(keys[256]), f.blockPool.blocks[1]);
    for (size_t i = 0; i < kmers.size(); i++) {
        ASSERT_EQ(f.lookupOrInsert(kmers[i].c_str()), (int64_t)i);
        ASSERT_EQ(f.key((int64_t)i), keys[i]);
    }
    EXPECT_EQ(f.kmerCount, 600);
    EXPECT_EQ(sizeof(KMerKey), 24u);

    // Extension strings are owned by the factory; keys may point into them.
    const std::string& ext = f.addExtensionString("TTTTTGGGGG");
    EXPECT_EQ(f.lookupOrInsert(ext.c_str() + 5), 600);
}

TEST(BlockPool, NewBlockAndFreeAll) {
    BlockPool empty;
    empty.freeAll();  // nothing to free
    EXPECT_TRUE(empty.blocks.empty());

    BlockPool p;
    p.newBlock();
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.current, p.blocks[0]);
    p.used = 256;
    p.newBlock();
    EXPECT_EQ(p.used, 0u);
    EXPECT_EQ(p.current, p.blocks[1]);
    std::memset(p.current, 0, BlockPool::kBlockBytes);  // the whole block is ours (ASan checks the size)
    p.freeAll();
}
