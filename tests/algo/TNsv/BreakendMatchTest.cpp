// Breakend matching on hits built from a random reference: a deletion junction, an inserted-base junction, the
// cheap filters in front of the sequence comparison, the seed match and the neighbour test.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/TNsv/BreakendMatch.h"

namespace {

struct Pair {
    WordPool pool;
    PointMtStruct hit1, hit2, seq1;
    size_t len1 = 0;
    SeedSet seeds{42};
    std::vector<PMUGroup> groups;

    // hit1: side R at 0-based s (anchor before, clip after); hit2: side L at e; seq1 is hit1 in read order.
    void build(const std::string& anchor1, const std::string& clip1, const std::string& clip2,
               const std::string& anchor2, uint32_t s, uint32_t e) {
        hit1.side = 'R';
        PackSeq(hit1, clip1, anchor1, pool);
        hit1.pos = s + 1;
        hit2.side = 'L';
        PackSeq(hit2, clip2, anchor2, pool);
        hit2.pos = e + 1;
        hit2.seedKeys[0] = 42;
        seq1.side = 'L';
        PackSeq(seq1, anchor1, clip1, pool);
        len1 = anchor1.size() + clip1.size();
    }
    BNDIndex* match(int maxShift, unsigned minDist = 100, unsigned maxDist = 100000) {
        BNDIndex* out = nullptr;
        MatchClipPair(hit1, hit2, seeds, seq1.bases, len1, 0, 0, 0, groups, minDist, maxDist, &out, 40, 10, maxShift,
                      16, 0xffffffffu);
        return out;
    }
};

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

}  // namespace

TEST(BreakendMatch, DeletionJunctionAndFilters) {
    std::mt19937 rng(23);
    const std::string ref = randomBases(rng, 2000);
    Pair p;
    p.build(ref.substr(940, 60), ref.substr(1500, 50), ref.substr(950, 50), ref.substr(1500, 60), 1000, 1500);
    BNDIndex* b = p.match(5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->matchOffset, 0);
    EXPECT_EQ(b->pos1, 1000u);  // side R: pos - 1
    EXPECT_EQ(b->pos2, 1501u);
    EXPECT_EQ(b->rpCount1, 50u);
    EXPECT_EQ(b->rpCount2, 50u);
    EXPECT_TRUE(b->insBases1.empty() && b->insBases2.empty());
    EXPECT_EQ(b->end1, &p.hit1);
    delete b;
    // exactly minDist apart: not compared; maxDist apart: compared
    EXPECT_EQ(p.match(5, 500), nullptr);
    b = p.match(5, 499, 500);
    EXPECT_NE(b, nullptr);
    delete b;
    // a negative maxShift tests nothing; no shared seed, an inactive hit: nothing
    EXPECT_EQ(p.match(-1), nullptr);
    p.seeds = {7};
    EXPECT_EQ(p.match(5), nullptr);
    p.seeds = {42};
    p.hit2.active = 0;
    EXPECT_EQ(p.match(5), nullptr);
}

TEST(BreakendMatch, InsertedBasesAtPositiveShift) {
    std::mt19937 rng(29);
    const std::string ref = randomBases(rng, 2000);
    const std::string x = "GTC";
    Pair p;
    p.build(ref.substr(940, 60), x + ref.substr(1500, 47), ref.substr(953, 47) + x, ref.substr(1500, 60), 1000, 1500);
    BNDIndex* b = p.match(0);  // unshifted only: no match
    EXPECT_EQ(b, nullptr);
    b = p.match(5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->matchOffset, 3);
    EXPECT_EQ(b->insBases1, x);
    EXPECT_EQ(b->insBases2, x);
    EXPECT_EQ(b->rpCount1, 50u);
    EXPECT_EQ(b->rpCount2, 47u);
    EXPECT_EQ(b->pos1, 1000u);
    // the map release deletes every record and leaves null pointers
    BndMap map;
    map["chr1"][1000].push_back(b);
    map["chr1"][1000].push_back(nullptr);
    FreeBndIndexMap(map);
    EXPECT_EQ(map["chr1"][1000][0], nullptr);
}

TEST(BreakendMatch, SeedMatchAndNeighbours) {
    std::mt19937 rng(31);
    const std::string ref = randomBases(rng, 500);
    WordPool pool;
    // seq1: 70 bases; seq2 carries 60 of them from base 5 on
    PointMtStruct a, s2;
    a.side = 'L';
    PackSeq(a, ref.substr(100, 30), ref.substr(130, 40), pool);
    s2.side = 'L';
    PackSeq(s2, ref.substr(105, 25), ref.substr(130, 35), pool);
    // seq1 right-aligned in its words, as BuildKmerIndex leaves a reverse complement: pack it that way by hand
    const std::string seq1 = ref.substr(100, 70);
    std::vector<uint64_t> bins1(3, 0);
    const size_t pad = 96 - 70;
    auto code = [](char c) { return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : 3; };
    for (size_t i = 0; i < seq1.size(); ++i) bins1[(pad + i) / 32] |= (uint64_t)code(seq1[i]) << (2 * ((pad + i) % 32));
    KmerIndex index;
    const unsigned k = 12;
    for (size_t p = 0; p + k <= seq1.size(); ++p) {
        uint64_t key = 0;
        for (unsigned j = 0; j < k; ++j) key |= (uint64_t)code(seq1[p + j]) << (2 * j);
        index[key].push_back((int)p);
    }
    const unsigned seedPos2 = 20;  // seq2 base 20 = seq1 base 25
    const uint64_t key = PackedKmerAt(s2.bases, seedPos2, k);
    unsigned start1, start2, total, left, right;
    int offset;
    int64_t position = 1000;
    ASSERT_EQ(MatchBySeed(bins1.data(), 70, s2.bases, 60, key, index, seedPos2, k, 40, 30, 10, start1, start2, total,
                          left, right, offset, position, 'L'),
              0);
    EXPECT_EQ(start1, 5u);
    EXPECT_EQ(start2, 0u);
    EXPECT_EQ(left, 6u + 20);        // half the seed plus 20 bases before it
    EXPECT_EQ(right, 60u - 20 - 6);  // the other half and the rest of seq2
    EXPECT_EQ(total, 60u);
    EXPECT_EQ(offset, 6 + 25 - 30);
    EXPECT_EQ(position, 1000);
    // too short a second sequence, or a key not in the index: failure
    EXPECT_EQ(MatchBySeed(bins1.data(), 70, s2.bases, 30, key, index, seedPos2, k, 40, 30, 10, start1, start2, total,
                          left, right, offset, position, 'L'),
              1);
    EXPECT_EQ(MatchBySeed(bins1.data(), 70, s2.bases, 60, ~key & 0xffffff, index, seedPos2, k, 40, 30, 10, start1,
                          start2, total, left, right, offset, position, 'L'),
              1);

    std::vector<PointMtStruct> hits(3);
    hits[0].pos = 100, hits[0].side = 'L';
    hits[1].pos = 150, hits[1].side = 'R';
    hits[2].pos = 400, hits[2].side = 'L';
    std::vector<PMUGroup> groups;
    EXPECT_TRUE(IsOppositeSideNeighbour(hits, 0, groups, 50));
    EXPECT_FALSE(IsOppositeSideNeighbour(hits, 0, groups, 49));
    EXPECT_FALSE(IsOppositeSideNeighbour(hits, 2, groups, 1000));  // the last hit
    hits[1].active = 0;
    EXPECT_FALSE(IsOppositeSideNeighbour(hits, 0, groups, 50));
}
