// Hit groups, support sums, contig numbering and the second stage's seed task.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/TNsv/BreakendMatch.h"
#include "algo/TNsv/HitGroups.h"
#include "algo/TNsv/SVSeqUtil.h"
#include "readdata/genome/Contig.h"

namespace {

// The generator comes in by reference, so successive calls draw different bases, while a fixed
// seed in the test keeps them the same from run to run.
std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

}  // namespace

TEST(HitGroups, MergingReverseComplementAndSums) {
    std::mt19937 rng(41);
    const std::string c = randomBases(rng, 40), a = randomBases(rng, 60);
    WordPool arena;
    PointMtStruct x, y, z;
    x.side = 'L';
    PackSeq(x, c, a, arena);
    // y: the same junction seen from the other strand, with shorter stretches
    y.side = 'R';
    // Seen from the other strand the two stretches swap places, hence side R with the anchor
    // before the clip. PackSeq stores a side R hit as the reverse complements of its stretches, so
    // y's packed bases are c from 5 on and then 50 bases of a: the same 85 bases that x holds at 5
    // to 89.
    PackSeq(y, ReverseComplementString(c.substr(5)), ReverseComplementString(a.substr(0, 50)), arena);
    std::vector<PMUGroup> groups;
    // The pairs give a hit's contig and its index in that contig's vector. The support sums
    // further down find the hits through them, which is why y is later stored at index 3 of chr2.
    ASSERT_TRUE(GroupMatchingHits(x, y, groups, {"chr1", 0}, {"chr2", 3}, arena));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(x.group, 0);
    EXPECT_EQ(y.group, 0);
    EXPECT_EQ(groups[0].members.size(), 2u);
    EXPECT_EQ(groups[0].members[1].contig, "chr2");
    // both hits take the merged stretches around the common junction; y's stay in its own orientation
    EXPECT_EQ(UnpackHead(x), c);
    EXPECT_EQ(UnpackTail(x), a);
    EXPECT_EQ(UnpackHead(y), ReverseComplementString(c));
    EXPECT_EQ(UnpackTail(y), ReverseComplementString(a));
    // two grouped hits are never merged; a hit without overlap stays alone
    EXPECT_FALSE(GroupMatchingHits(x, y, groups, {"chr1", 0}, {"chr2", 3}, arena));
    z.side = 'L';
    PackSeq(z, randomBases(rng, 40), randomBases(rng, 60), arena);
    EXPECT_FALSE(GroupMatchingHits(z, x, groups, {"chr1", 1}, {"chr1", 0}, arena));
    EXPECT_EQ(z.group, -1);

    HitMap hits;
    // Copied after the grouping, so the stored hits carry group 0 for x and -1 for z.
    hits["chr1"] = {x, z};
    hits["chr2"] = std::vector<PointMtStruct>(4);
    hits["chr2"][3] = y;
    hits["chr1"][0].readCount = 5;
    hits["chr1"][1].readCount = 2;
    hits["chr2"][3].readCount = 7;
    const PointMtStruct& gx = hits["chr1"][0];
    const PointMtStruct& gz = hits["chr1"][1];
    const PointMtStruct& gy = hits["chr2"][3];
    EXPECT_EQ(GroupReadSupport(groups, hits, 1, &gx), 12u);
    EXPECT_EQ(GroupReadSupport(groups, hits, 1, &gz), 2u);
    // x and y share group 0, worth 5 + 7 = 12; the ungrouped z adds its own 2 and the null pointer
    // adds nothing.
    EXPECT_EQ(GroupsReadSupport(groups, hits, {&gx, nullptr, &gy, &gz}), 14u);  // the group once
}

TEST(HitGroups, ContigNumberingByHitMapOrder) {
    std::vector<Contig> ref(3);
    ref[0].name = "chr2";
    ref[1].name = "chr10";
    ref[2].name = "chr1";
    HitPtrMap hits;
    // operator[] inserts the contig with an empty vector, so the key alone is enough to earn a
    // number.
    hits["chr2"];
    hits["chr1"];
    hits["chr10"];
    hits["decoy"];
    std::vector<const Contig*> out;
    std::map<std::string, int> index = IndexContigsWithHits(ref, out, hits);
    // Numbers follow the string order of the map, where chr10 sorts before chr2, and not the order
    // of ref. The decoy key has no Contig in ref and gets no number.
    EXPECT_EQ(index, (std::map<std::string, int>{{"chr1", 0}, {"chr10", 1}, {"chr2", 2}}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], &ref[1]);
}

TEST(HitGroups, SecondStageFilesTheFirstPartner) {
    std::mt19937 rng(43);
    const std::string ref = randomBases(rng, 2000);
    WordPool pool;
    // The map and the references below point into store, so it is sized once and must not grow
    // afterwards.
    std::vector<PointMtStruct> store(3);
    PointMtStruct& h = store[0];
    h.side = 'R';
    PackSeq(h, ref.substr(1500, 50), ref.substr(940, 60), pool);
    h.pos = 1001;
    h.readCount = 3;
    for (int i = 1; i < 3; ++i) {
        PointMtStruct& p = store[(size_t)i];
        p.side = 'L';
        PackSeq(p, ref.substr(950, 50), ref.substr(1500, 60), pool);
        p.pos = 1501;
        p.seedPos = 42;  // the seed centred on the junction
        // The 16-base seed covers bases 42 to 57 and the clip ends at 50, so it takes 8 bases from
        // either side of the junction.
        p.seedKeys[0] = PackedKmerAt(p.bases, 42, 16);
    }
    HitPtrMap all;
    all["chr1"] = {&store[0], &store[1], &store[2]};
    std::map<std::string, int> contigIndex{{"chr1", 0}};
    std::vector<PMUGroup> groups;
    SeedStageParams sp;
    sp.minLength = 40;
    sp.minDistance = 400;
    sp.total = 2;
    sp.shift = 60;
    SVRunContext run;
    BndMap out;
    unsigned long progress = 0;
    sp.minSupport = 3;  // readCount equal to the minimum: nothing
    FindSeedBndsForHit(run, all.begin(), 0, groups, all, sp, out, contigIndex, progress);
    EXPECT_TRUE(out.empty());
    sp.minSupport = 2;
    testing::internal::CaptureStderr();
    FindSeedBndsForHit(run, all.begin(), 0, groups, all, sp, out, contigIndex, progress);
    // The capture is closed before the first ASSERT, since a test that returned early with it open
    // would break the next capture.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out["chr1"][0].size(), 1u);
    BNDIndex* b = out["chr1"][0][0];
    EXPECT_EQ(b->end2, &store[1]);
    // Side R reports pos - 1 = 1000, while side L reports its pos of 1501 unchanged.
    EXPECT_EQ(b->pos1, 1000u);
    EXPECT_EQ(b->pos2, 1501u);
    EXPECT_EQ(b->matchOffset, 0);
    EXPECT_EQ(b->rpCount1, 50u);
    EXPECT_EQ(b->rpCount2, 50u);
    EXPECT_EQ(progress, 2u);  // the partner passed over and the one not visited
    // 37 characters end inside the word after the percentage, so the text that follows is free to
    // differ between runs.
    EXPECT_EQ(err.substr(0, 37), "TNsv 2nd stage: progress 100%, elapse");
    // This deletes the records but leaves null pointers in the map, so out must also be cleared
    // before its emptiness can say something about the next call.
    FreeBndIndexMap(out);
    // closer than minDistance: not tried
    out.clear();
    // The hits lie 1501 - 1001 = 500 apart, so the limit now equals their distance; the earlier
    // runs used 400.
    sp.minDistance = 500;
    sp.total = 0;
    FindSeedBndsForHit(run, all.begin(), 0, groups, all, sp, out, contigIndex, progress);
    EXPECT_TRUE(out.empty());
}
