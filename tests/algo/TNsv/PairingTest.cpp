// Coverage files, clip pairing, the inversion rejection rule and the insertion candidates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "algo/TNsv/Pairing.h"
#include "readdata/genome/Contig.h"
#include "support/TestSupport.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

using Capture = testsupport::MemoryFile;

}  // namespace

TEST(Coverage, WindowMeansMissingFilesAndErrors) {
    testsupport::TempDir dir;
    const std::string prefix = dir.file("sv_tumor_pileup");
    {
        // The inner scope closes the stream, so the counts are on disk before the first read.
        std::ofstream f(prefix + "_chr1.bpu", std::ios::binary);
        // The file has no header: the count of position p is the four bytes at offset 4 * (p - 1),
        // in the machine's byte order.
        for (uint32_t p = 1; p <= 100; ++p) f.write(reinterpret_cast<const char*>(&p), 4);  // count p at position p
    }
    CoverageFileMap files;
    // The window excludes its end: 11 + ... + 20 = 155 over 10 positions gives 15.5.
    EXPECT_FLOAT_EQ(MeanCoverage(files, prefix, 11, 21, "chr1"), 15.5f);  // positions 11..20
    EXPECT_FLOAT_EQ(MeanCoverage(files, prefix, 100, 200, "chr1"), 0.0f);  // starts at the last position
    EXPECT_FLOAT_EQ(MeanCoverage(files, prefix, 5, 5, "chr1"), 0.0f);
    // Counts 91 to 100 sum to 955, but the divisor stays the window length of 20, so positions
    // past the end act as zeros.
    EXPECT_FLOAT_EQ(MeanCoverage(files, prefix, 91, 111, "chr1"), 955.0f / 20);  // past the end: diluted
    EXPECT_FLOAT_EQ(MeanCoverage(files, prefix, 99, 101, "chr1"), 199.0f / 2);   // the last position counts
    EXPECT_FLOAT_EQ(MeanCoverage(files, prefix, 0, 10, "chr1"), 45.0f / 10);     // position 0 has no count
    EXPECT_FLOAT_EQ(MeanCoverage(files, prefix, 1, 50, "chr2"), 0.0f);           // missing: zeros
    EXPECT_EQ(files["chr2"].handle, nullptr);
    // A CoverageFileMap is keyed by contig name alone, so samples need separate maps to keep their
    // files apart.
    std::vector<CoverageFileMap> maps(2);
    const std::vector<std::string> prefixes{prefix, prefix};
    // The ends may come in either order, and "=" stands for the same contig; a different second
    // contig gives -1 for both samples.
    EXPECT_EQ(SampleMeanCoverages(maps, prefixes, 21, 11, "chr1", "="), (std::vector<float>{15.5f, 15.5f}));
    EXPECT_EQ(SampleMeanCoverages(maps, prefixes, 11, 21, "chr1", "chr2"), (std::vector<float>{-1.0f, -1.0f}));
    EXPECT_FLOAT_EQ(CoverageRatio({2.0f, 3.0f}), 1.5f);
    // One sample leaves nothing to divide by, so the result is the marker -1.
    EXPECT_FLOAT_EQ(CoverageRatio({2.0f}), -1.0f);
}

namespace {

// r: side R at 0-based s (anchor before, clip after); l: side L at e. Positions are 1-based in the hits.
struct ClipPair {
    WordPool pool;
    PointMtStruct r, l;
    std::string ref;
    void build(std::mt19937& rng, uint32_t s, uint32_t e, int mapq = 60) {
        // s must be at least 60 or s - 60 wraps round, and e at most 2940 or the stretches after
        // it come out short.
        ref = randomBases(rng, 3000);
        r.side = 'R';
        PackSeq(r, ref.substr(e, 40), ref.substr(s - 60, 60), pool);
        l.side = 'L';
        // With s = 1000 and e = 1800, r reads as ref 940-999 then 1800-1839, and l as 960-999 then
        // 1800-1859. They therefore share 80 bases around one junction, 40 on either side.
        PackSeq(l, ref.substr(s - 40, 40), ref.substr(e, 60), pool);
        r.pos = s + 1, l.pos = e + 1;
        r.readCount = l.readCount = 10;
        // The sum is over 10 reads, so the mean is mapq again. The parameter affects r alone; l
        // keeps a mean of 60.
        r.mapqSum = 10u * (uint32_t)mapq;
        l.mapqSum = 600;
    }
};

}  // namespace

TEST(Pairing, ClipPairsDeletionsDuplicationsAndCandidates) {
    std::mt19937 rng(51);
    // The blocks below share id, groups, seqs and both candidate lists, so a count checked in one
    // block includes what the earlier ones added.
    SVRunContext run;
    HitMap hits;
    std::vector<PMUGroup> groups;
    std::vector<JunctionSeq> seqs;
    std::vector<RealignCandidate> singles, pairs;
    unsigned id = 0;
    {
        ClipPair p;
        p.build(rng, 1000, 1800);
        Capture out;
        // same side twice: nothing
        EXPECT_FALSE(PairClipHits(run, p.l, p.l, "chr1", "=", out.f, seqs, groups, hits, &id, singles, pairs, 100, 10000));
        ASSERT_TRUE(PairClipHits(run, p.r, p.l, "chr1", "=", out.f, seqs, groups, hits, &id, singles, pairs, 100, 10000));
        // SVLEN is END minus the reported position: 1802 - 1001 = 801.
        EXPECT_EQ(out.text(), "chr1\t1001\t.\t" + p.ref.substr(1800, 1) +
                                  "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=801;SOMATIC;"
                                  "CIEND=-100,100;END=1802\tGT\t./.\n");
        EXPECT_EQ(id, 1u);
        ASSERT_EQ(seqs.size(), 1u);
        // The sequence joins the two anchors, r's before l's, without the clips; junction is the
        // length of the first part, 60.
        EXPECT_EQ(seqs[0].seq, p.ref.substr(940, 60) + p.ref.substr(1800, 60));
        EXPECT_EQ(seqs[0].junction, 60u);
        // A successful pairing deactivates both hits, which is what makes the repeated call below
        // return false.
        EXPECT_FALSE(IsHitActive(p.r, groups) || IsHitActive(p.l, groups));
        // consumed hits pair no more
        EXPECT_FALSE(PairClipHits(run, p.r, p.l, "chr1", "=", out.f, seqs, groups, hits, &id, singles, pairs, 100, 10000));
    }
    {
        // l at the position of r: a tandem duplication
        ClipPair p;
        p.build(rng, 1000, 1000);
        Capture out;
        // Both positions are 1001, so the distance is 0 and the minimum is passed as 0 instead of
        // the 100 used in the other blocks.
        ASSERT_TRUE(PairClipHits(run, p.r, p.l, "chr1", "=", out.f, seqs, groups, hits, &id, singles, pairs, 0, 10000));
        EXPECT_NE(out.text().find("<DUP>"), std::string::npos) << out.text();
    }
    {
        // a poorly mapped right side: one single candidate from the left side's anchor
        ClipPair p;
        p.build(rng, 1000, 1800, 2);
        Capture out;
        // The return value is true although no record is written, so true does not by itself mean
        // output: here the pair went to singles.
        ASSERT_TRUE(PairClipHits(run, p.r, p.l, "chr1", "=", out.f, seqs, groups, hits, &id, singles, pairs, 100, 10000));
        EXPECT_EQ(out.text(), "");
        ASSERT_EQ(singles.size(), 1u);
        // The candidate carries the anchor of r, whose mean mapping quality is 20 / 10 = 2, while
        // firstPos is the position of l.
        EXPECT_EQ(singles[0].seq1, p.ref.substr(940, 60));
        EXPECT_EQ(singles[0].orientation, -1);
        EXPECT_EQ(singles[0].firstPos, 1801u);
        EXPECT_DOUBLE_EQ(singles[0].mapq[0], 2.0);
    }
}

TEST(Pairing, InversionWithBothGapsOutsideTheWindowIsRejected) {
    std::mt19937 rng(53);
    WordPool pool;
    std::vector<PointMtStruct> hits(4);
    const char sides[] = {'L', 'R', 'L', 'R'};
    const uint32_t pos[] = {1000, 1020, 3000, 3020};
    for (int i = 0; i < 4; ++i) {
        hits[(size_t)i].side = sides[i];
        // The stretches are drawn independently, so the hits have no common junction by
        // construction.
        PackSeq(hits[(size_t)i], randomBases(rng, 30), randomBases(rng, 60), pool);
        hits[(size_t)i].pos = pos[i];
    }
    SVRunContext run;
    HitMap map;
    std::vector<PMUGroup> groups;
    std::vector<JunctionSeq> seqs;
    std::vector<RealignCandidate> singles, pairs;
    std::vector<CoverageFileMap> cov;
    unsigned id = 0;
    // Both gaps are 20 (1000 to 1020 and 3000 to 3020): within the last argument of 30 here,
    // beyond the 10 of the next call. Either way the result is false.
    EXPECT_FALSE(PairInversionHits(run, hits, 0, 2, "chr1", nullptr, "INV", seqs, groups, map, &id, cov, {}, false,
                                   false, singles, pairs, 0, 100000, false, 30));
    EXPECT_FALSE(PairInversionHits(run, hits, 0, 2, "chr1", nullptr, "INV", seqs, groups, map, &id, cov, {}, false,
                                   false, singles, pairs, 0, 100000, false, 10));  // gaps beyond maxGap
    // A rejected inversion must leave no trace, so that its hits stay available for other
    // pairings.
    for (const PointMtStruct& h : hits) EXPECT_TRUE(IsHitActive(h, groups));
    EXPECT_TRUE(seqs.empty());
}

TEST(Pairing, InsertionCandidates) {
    WordPool pool;
    std::vector<PointMtStruct> h(2);
    h[0].side = 'R';
    // Each stretch repeats a single base of its own, so the REF base C in the record below can be
    // traced to the anchor of h[0].
    PackSeq(h[0], std::string(30, 'A'), std::string(40, 'C'), pool);
    h[1].side = 'L';
    PackSeq(h[1], std::string(25, 'G'), std::string(45, 'T'), pool);
    h[0].pos = 5000, h[1].pos = 5004;
    h[0].readCount = 6, h[1].readCount = 4, h[0].mapqSum = 360, h[1].mapqSum = 240;
    h[0].depth = 20, h[1].depth = 30;
    BNDIndex a, b;
    a.end1 = &h[0], b.end1 = &h[1];
    a.rpCount1 = 12, b.rpCount1 = 3, a.rpCount3 = 1;
    std::map<unsigned, std::vector<BNDIndex>> cands;
    // The hits are 4 apart and the limit is 2. True is also returned when a candidate is stored,
    // so the map has to be checked to tell the cases apart.
    EXPECT_TRUE(AddPairCandidate(a, b, 0, 2, 3, cands, false));  // too far: stop
    EXPECT_TRUE(cands.empty());
    ASSERT_TRUE(AddPairCandidate(a, b, 0, 100, 3, cands, false));
    // The key is the position of the side R hit minus one, 5000 - 1.
    ASSERT_EQ(cands[4999].size(), 1u);
    // c refers into the vector in cands, so another candidate stored under 4999 could invalidate
    // it before it is copied into map.
    const BNDIndex& c = cands[4999][0];
    EXPECT_EQ(c.end1, &h[0]);
    // Four counts are checked in one number, two decimal digits apiece: 12 from a, 3 from b, then
    // a's rpCount3 of 1 and a zero.
    EXPECT_EQ(c.rpCount1 + 100 * c.rpCount2 + 10000 * c.rpCount3 + 1000000 * c.rpCount4, 12u + 300 + 10000);
    BNDIndex same = b;
    PointMtStruct hb = h[1];
    // The copy is moved instead of h[1], which must stay at 5004 for the distance in the score
    // below.
    hb.pos = h[0].pos;
    same.end1 = &hb;
    EXPECT_FALSE(AddPairCandidate(a, same, 0, 100, 3, cands, true));  // equal positions with flip: go on

    Contig chr1;
    chr1.name = "chr1";
    std::vector<const Contig*> contigs{&chr1};
    InsMap map;
    map["chr1"][4999] = {c};
    map["chr1"][4999][0].rpCount2 = 3;  // below minSupport 5 on the forward side
    ConnectedBNDCounts connected(2);
    std::vector<PMUGroup> groups;
    SVRunContext run;
    int counter = 0;
    Capture none;
    WriteInsCandidates(run, map, connected, none.f, 100, groups, QualScore::standard(), 10, counter, 5, nullptr, contigs);
    EXPECT_EQ(none.text(), "");
    // This entry is the difference between the two calls: a connected end nearby lets the
    // candidate through despite its weak side.
    connected[1]["chr1"][5050] = 1;  // a connected end 51 bases after it
    Capture one;
    // In the score, anchor 40, clip 25 and reads 4 are the smaller values of the two hits. AD fits
    // 6 + 4 = 10 reads, with 20 + 30 - 10 = 40 left of the summed depths.
    WriteInsCandidates(run, map, connected, one.f, 100, groups, QualScore::standard(), 10, counter, 5, nullptr, contigs);
    // QUAL: mapq 40 -> 11, anchor 40 -> 2, clip 25 -> 5/3, min(B, F): F = max(R5(-51), R4(0)) = 9.15,
    // B = max(R5(-2147483647), R4(1)) = 3.2; reads 4 -> 0; distance 4 -> -0.6 => 17.27
    EXPECT_EQ(one.text(), "chr1\t4999\tins_0\tC\t<INS>\t17\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:40,10\n");
    // The name ins_0 uses the counter before it advances, and the call that wrote nothing did not
    // advance it.
    EXPECT_EQ(counter, 1);
    // Writing the record consumes the hit, so the call expected to write nothing has to come
    // first.
    EXPECT_FALSE(IsHitActive(h[0], groups));
}
