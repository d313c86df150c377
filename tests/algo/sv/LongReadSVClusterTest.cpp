// Clustering of long-read SV signatures: the candidate distance, the scan and the tree, the depth annotation and
// filters, the signature groups, per-read chaining and the linked insertions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/sv/LongReadSV.h"

namespace {

// Both position ranges start as single points, so a wider range after clustering was widened by
// the code under test.
SVCandidate lrsvCand(int32_t t0, uint32_t p0, bool s0, int32_t t1, uint32_t p1, bool s1, int32_t len, bool kind,
                     int cnt = 1) {
    SVCandidate c;
    c.bnds[0] = {t0, p0, s0};
    c.bnds[1] = {t1, p1, s1};
    c.len = len;
    c.kind = kind;
    c.cnt = cnt;
    for (int i = 0; i < 2; ++i) c.bnd_pos_min[i] = c.bnd_pos_max[i] = c.bnds[i].pos;
    return c;
}

// Each row has 100000 / 100 + 2 = 1002 bins of 100 bases, the size the algo object gives such a
// contig. The annotation test changes coverage after cluster() and expects the change to be seen,
// so the cluster must go on reading the fixture's rows.
struct LrsvClusterFixture : ::testing::Test {
    std::vector<Contig> contigs{Contig("chr1", 0, 100000), Contig("1", 0, 100000)};
    LongReadSV::Param param;
    std::vector<std::vector<uint64_t>> coverage{std::vector<uint64_t>(1002, 10), std::vector<uint64_t>(1002, 10)};
    SvCluster cluster() { return SvCluster(contigs, param, coverage, 10000, nullptr, 0); }
};

// Insertions score 10 x 0.5 x length difference / longer length: 100 against 200 gives 2.5 and may
// join, 100 against 300 gives 3.33 and may not. Another contig or another type gets a flat 1000,
// which no closeness in position can offset.
TEST_F(LrsvClusterFixture, Distances) {
    SvCluster c = cluster();
    // Deletions: lengths 0 and 10, spans 1000 and 1100, centres 5000 and 5050.
    const SVCandidate d1 = lrsvCand(0, 4500, true, 0, 5500, false, 0, true);
    const SVCandidate d2 = lrsvCand(0, 4500, true, 0, 5600, false, 10, true);
    EXPECT_NEAR(c.candidateDistance(d1, d2), 0.545, 0.0005);
    struct Case {
        int32_t lenA, lenB;
        double want;
    } ins[] = {{100, 110, 10 * 0.5 * 10 / 110.0}, {100, 200, 2.5}, {100, 300, 10 * 0.5 * 200 / 300.0}};
    for (const Case& k : ins)
        EXPECT_NEAR(c.candidateDistance(lrsvCand(0, 7000, true, 0, 7000, false, k.lenA, true),
                                        lrsvCand(0, 7000, true, 0, 7000, false, k.lenB, true)),
                    k.want, 1e-9);
    // Breakends: position differences 1000 and 2000 give exactly the threshold.
    const SVCandidate b1 = lrsvCand(0, 1000, true, 1, 5000, true, 7, true);
    EXPECT_DOUBLE_EQ(c.candidateDistance(b1, lrsvCand(0, 2000, true, 1, 7000, true, 7, true)), 3.0);
    EXPECT_GT(c.candidateDistance(b1, lrsvCand(0, 2001, true, 1, 7000, true, 7, true)), 3.0);
    EXPECT_EQ(c.candidateDistance(d1, lrsvCand(1, 4500, true, 1, 5500, false, 0, true)), 1000);
    EXPECT_EQ(c.candidateDistance(d1, lrsvCand(0, 5000, true, 0, 5000, false, 1000, true)), 1000);
    // Zero lengths and spans: NaN, never within the threshold.
    const SVCandidate z = lrsvCand(0, 5000, true, 0, 5000, false, 0, true);
    // The negated <= matters: NaN compares false with everything, so EXPECT_GT would fail here,
    // and code asking whether a distance is above the threshold would take the NaN for a near
    // pair.
    EXPECT_FALSE(c.candidateDistance(z, z) <= param.cluster_tree_max_dist);
}

// The scan joins through neighbours: lengths 100 and 180 are 5 x 80 / 180 = 2.22 apart, 180 and
// 300 are 2.0, so all three share a cluster although 100 and 300 are 3.33 apart.
TEST_F(LrsvClusterFixture, ScanChainsNeighboursAndTreeRefusesSharedReads) {
    SvCluster c = cluster();
    // A-B and B-C within the threshold, A-C not.
    std::deque<SVCandidate> in = {lrsvCand(0, 7000, true, 0, 7000, false, 100, true),
                                  lrsvCand(0, 7000, true, 0, 7000, false, 180, true),
                                  lrsvCand(0, 7000, true, 0, 7000, false, 300, true)};
    std::deque<SVCandidate> out;
    c.cluster_scan(in, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].cnt, 3);

    // By distance the first two would join, 5 x 5 / 105 = 0.24, but their equal read entries keep
    // them apart. The third may join either, so the roots count 2 and 1, and the common name r1
    // leaves one read in each.
    std::deque<SVCandidate> tree = {lrsvCand(0, 7000, true, 0, 7000, false, 100, true),
                                    lrsvCand(0, 7000, true, 0, 7000, false, 105, true),
                                    lrsvCand(0, 7010, true, 0, 7010, false, 100, true)};
    tree[0].reads["r1"] = {7000, 7000, 100, 100};
    tree[1].reads["r1"] = {7000, 7000, 100, 100};  // the same read entry: never joined
    tree[2].reads["r1"] = {7010, 7010, 100, 101};  // same name, other values: joins
    std::deque<SVCandidate> roots;
    c.cluster_tree(tree, roots);
    ASSERT_EQ(roots.size(), 2u);
    size_t total = 0;
    for (const SVCandidate& r : roots) total += (size_t)r.cnt;
    EXPECT_EQ(total, 3u);
    for (const SVCandidate& r : roots) EXPECT_EQ(r.reads.size(), 1u);
}

TEST_F(LrsvClusterFixture, Annotation) {
    coverage[0].assign(10, 0);
    // Bin k holds 100 + k, so an expected depth names its bin. The far bin lies five bins outward:
    // 3 + 5 = 8 at the '-' end, while 0 - 5 is raised to 0 at the '+' end.
    for (size_t k = 0; k < 10; ++k) coverage[0][k] = 100 + k;
    SvCluster c = cluster();
    SVCandidate a = lrsvCand(0, 0, true, 0, 250, false, 0, true, 3);
    c.annotateBnds(a);
    EXPECT_EQ(a.bnd_dp_near[0], 100);  // '+' at 0: bin 0 for both
    EXPECT_EQ(a.bnd_dp_far[0], 100);
    EXPECT_EQ(a.bnd_dp_near[1], 103);  // '-' at 250: bin 3, far bin 8
    EXPECT_EQ(a.bnd_dp_far[1], 108);
    EXPECT_EQ(a.mid_dp, 101);
    SVCandidate shortContig = lrsvCand(0, 450, true, 0, 950, false, 0, true, 30);
    // Position 950 asks for bin 10, but the row now ends at bin 5; without the lowering the lookup
    // would run past it.
    coverage[0].resize(6);
    c.annotateBnds(shortContig);
    EXPECT_EQ(shortContig.bnd_dp_near[1], 105);  // lowered to the last bin
    EXPECT_EQ(shortContig.bnd_dp_far[1], 105);

    std::fill(coverage[1].begin(), coverage[1].end(), 0);
    // Filter values are bits added up. Zero depth sets 2, and the support needed is 0 x 0.1 + 1.5
    // = 1.5, so a count of 1 also gets 4 while a count of 2 does not.
    struct Case {
        int cnt;
        int filter;
    } zero[] = {{1, 6}, {2, 2}};
    for (const Case& k : zero) {
        SVCandidate z = lrsvCand(1, 500, true, 1, 900, false, 0, true, k.cnt);
        c.annotateBnds(z);
        EXPECT_EQ(z.filter, k.filter) << k.cnt;
    }
    std::fill(coverage[1].begin(), coverage[1].end(), 600);
    // Depth 600 asks for 600 x 0.1 + 1.5 = 61.5 reads, which 100 meets, so the filter value 1
    // comes from the depth alone.
    SVCandidate deep = lrsvCand(1, 500, true, 1, 900, false, 0, true, 100);
    deep.reads["a"] = {100, 0, 0, 0};
    deep.reads["b"] = {110, 0, 0, 0};
    deep.var[2] = 42;
    c.annotateBnds(deep);
    EXPECT_EQ(deep.filter, 1);
    // Sample deviation of the reads' first positions: mean 105, (25 + 25) / (2 - 1) = 50, root
    // 7.07.
    EXPECT_NEAR(deep.var[0], 7.0710678, 1e-6);
    EXPECT_EQ(deep.var[1], 0);

    // An insertion of 1000 with reads of 9000 needs two thirds of mean x 0.1 + 1.5: (10 + 1.5) x 2/3 = 7.67.
    std::fill(coverage[1].begin(), coverage[1].end(), 100);
    SvCluster longReads(contigs, param, coverage, 9000, nullptr, 0);
    SVCandidate ins = lrsvCand(1, 500, true, 1, 500, false, 1000, true, 7);
    longReads.annotateBnds(ins);
    EXPECT_EQ(ins.filter, 4);
    // Annotating the same object again takes the filter from 4 to 0, so the value is rebuilt, not
    // added to.
    ins.cnt = 8;
    longReads.annotateBnds(ins);
    EXPECT_EQ(ins.filter, 0);
    SVCandidate ins6 = ins;
    ins6.cnt = 6;
    SvCluster shortReads(contigs, param, coverage, 3000, nullptr, 0);
    shortReads.annotateBnds(ins6);
    EXPECT_EQ(ins6.filter, 0);  // reads of 3000 or less need no support
    SVCandidate seg = lrsvCand(1, 500, false, 1, 900, true, 400, false);
    longReads.annotateBnds(seg);
    EXPECT_EQ(seg.bnd_dp_near[0], 0);
}

// Signatures lie 3 bases apart, except that the step after the gapAfter-th is gap. With gapAfter 0
// no such step occurs, as k + 1 starts at 1.
std::deque<SvEdgeSignature> lrsvSigs(size_t n, size_t gapAfter, uint32_t gap) {
    std::deque<SvEdgeSignature> sigs;
    uint32_t p = 1000;
    for (size_t k = 0; k < n; ++k) {
        SvEdgeSignature s;
        s.bnds[0] = {0, p, true};
        s.bnds[1] = {0, p + 500, (k % 2) == 0};
        s.len = 0;
        s.kind = true;
        s.name = "r" + std::to_string(k);
        sigs.push_back(s);
        p += k + 1 == gapAfter ? gap : 3;
    }
    return sigs;
}

// A cut needs a step above 10000 with enough signatures before it: 900 are too few, so all 2500
// stay in one group, while 1200 suffice. The pair's second value is one past the group's last
// index, 1200 for signatures 0 to 1199.
TEST_F(LrsvClusterFixture, GroupsCutAtGapsAfterTheMinimumSize) {
    SvCluster c = cluster();
    EXPECT_EQ(c.groups(lrsvSigs(2500, 0, 0)).size(), 1u);
    const auto two = c.groups(lrsvSigs(2500, 1200, 10001));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].second, 1200u);
    EXPECT_EQ(c.groups(lrsvSigs(2500, 900, 10001)).size(), 1u);
    EXPECT_EQ(c.groups(lrsvSigs(2500, 1200, 10000)).size(), 1u);
}

TEST_F(LrsvClusterFixture, FineClusteringChainsAndNormalisesIndels) {
    // At 1, an event backed by a single read is kept, as both indels below are.
    param.min_sv_cluster = 1;
    SvCluster c = cluster();
    std::deque<SvEdgeSignature> sigs;
    auto sig = [&](uint32_t p0, uint32_t p1, int32_t len, const char* name) {
        SvEdgeSignature s;
        s.bnds[0] = {0, p0, true};
        s.bnds[1] = {0, p1, false};
        s.len = len;
        s.kind = true;
        s.name = name;
        sigs.push_back(s);
    };
    sig(1000, 1000, 300, "a");
    sig(1500, 1500, 200, "a");
    sig(5000, 8000, 100, "b");
    std::deque<SVCandidate> out;
    c.cluster_fine(0, sigs, 0, sigs.size(), out);
    ASSERT_EQ(out.size(), 2u);
    // Read a has 300 + 500 + 200 = 1000 bases from 1000 to 1500, against 500 in the reference, so
    // the chain nets an insertion of 500 at the middle, 1250. The read entry keeps the raw 1000.
    const SVCandidate& ins = out[0];
    EXPECT_EQ(ins.len, 500);
    EXPECT_EQ(ins.bnds[0].pos, 1250u);
    EXPECT_EQ(ins.bnds[1].pos, 1250u);
    EXPECT_EQ(ins.bnd_pos_min[0], 1000u);
    EXPECT_EQ(ins.bnd_pos_max[1], 1500u);
    EXPECT_EQ(ins.reads.at("a").len, 1000);
    EXPECT_EQ(ins.reads.at("a").svlen, 500);
    // 3000 reference bases against 100 read bases net a deletion of 2900. The 100 is split over
    // both ends, 5000 + 50 and 8000 - 50, which leaves length 0; the read entry keeps the
    // unshifted 5000.
    const SVCandidate& del = out[1];
    EXPECT_EQ(del.bnds[0].pos, 5050u);
    EXPECT_EQ(del.bnds[1].pos, 7950u);
    EXPECT_EQ(del.len, 0);
    EXPECT_EQ(del.bnd_pos_min[0], 5000u);
    EXPECT_EQ(del.bnd_pos_max[0], 5100u);
    EXPECT_EQ(del.bnd_pos_min[1], 7900u);
    EXPECT_EQ(del.bnd_pos_max[1], 8000u);
    EXPECT_EQ(del.reads.at("b").svlen, 2900);
    EXPECT_EQ(del.reads.at("b").pos0, 5000u);

    // Segments: kept above merge_dist only.
    std::deque<SvEdgeSignature> segs;
    for (int32_t len : {1000, 1001}) {
        SvEdgeSignature s;
        s.bnds[0] = {0, 20000, false};
        s.bnds[1] = {0, 21000, true};
        s.len = len;
        s.kind = false;
        s.name = "s" + std::to_string(len);
        segs.push_back(s);
    }
    std::deque<SVCandidate> segOut;
    c.cluster_fine(0, segs, 0, segs.size(), segOut);
    ASSERT_EQ(segOut.size(), 1u);
    EXPECT_EQ(segOut[0].len, 1001);
}

// A segment candidate whose two ends meet breakends that lead to one place on another contig.
std::deque<SVCandidate> lrsvLinkCase() {
    // The segment's ends match the second ends of l and r in position and strand, while their
    // first ends, 10000 '+' and 10020 '-', face each other 20 bases apart.
    SVCandidate o = lrsvCand(1, 50000, false, 1, 52000, true, 2000, false, 3);
    for (const char* r : {"r1", "r2", "r3"}) o.reads[r] = {50000, 52000, 2000, 0};
    SVCandidate l = lrsvCand(0, 10000, true, 1, 50000, false, 0, true, 5);
    SVCandidate r = lrsvCand(0, 10020, false, 1, 52000, true, 0, true, 4);
    return {o, l, r};
}

// chr5 and MT can receive a linked insertion, ctg5 cannot, so the receiving contig's name decides.
// The new candidate goes behind the three inputs.
TEST_F(LrsvClusterFixture, LinkedInsertions) {
    contigs[0] = Contig("chr5", 0, 100000);
    struct Case {
        const char* farName;
        size_t expected;
    } cases[] = {{"chr5", 4}, {"MT", 4}, {"ctg5", 3}};
    for (const Case& k : cases) {
        contigs[0] = Contig(k.farName, 0, 100000);
        SvCluster c = cluster();
        std::deque<SVCandidate> cands = lrsvLinkCase();
        testing::internal::CaptureStderr();
        c.generate_sv(cands);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(cands.size(), k.expected) << k.farName;
        if (k.expected == 3) continue;
        const SVCandidate& n = cands[3];
        // The middle of 10000 and 10020. The length below is the segment's 2000 less the 20
        // reference bases it replaces.
        EXPECT_EQ(n.bnds[0].pos, 10010u);
        EXPECT_EQ(n.bnds[1].pos, 10010u);
        EXPECT_TRUE(n.bnds[0].strand);
        EXPECT_FALSE(n.bnds[1].strand);
        EXPECT_EQ(n.len, 2000 - 20);
        EXPECT_EQ(n.cnt, 3);
        EXPECT_EQ(n.bnd_pos_min[0], 10000u);
        EXPECT_EQ(n.bnd_pos_max[0], 10020u);
    }
    // Below min_sv_cluster the segment links nothing; a second segment linking the same insertion merges into it.
    contigs[0] = Contig("chr5", 0, 100000);
    SvCluster c = cluster();
    std::deque<SVCandidate> weak = lrsvLinkCase();
    // The three reads stay attached, so it is cnt that the minimum is tested against.
    weak[0].cnt = 2;
    testing::internal::CaptureStderr();
    c.generate_sv(weak);
    EXPECT_EQ(weak.size(), 3u);
    std::deque<SVCandidate> twice = lrsvLinkCase();
    SVCandidate o2 = twice[0];
    // cnt stays 3 on the copy while it now has four reads, so the final 7 is 3 + 4 distinct reads,
    // not 3 + 3. The log counts both links though one candidate is added.
    o2.reads.clear();
    for (const char* r : {"r4", "r5", "r6", "r7"}) o2.reads[r] = {50000, 52000, 2000, 0};
    twice.push_back(o2);
    c.generate_sv(twice);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Recovered sv : 2"), std::string::npos);
    ASSERT_EQ(twice.size(), 5u);
    EXPECT_EQ(twice[4].cnt, 7);
}

}  // namespace

// The algo object: coverage rows sized from the reference, piece bins, and the merge of piece results.
#include "readdata/genome/FAHandle.h"
#include "support/TestSupport.h"

namespace {

// A row has length / 100 + 2 bins: 2 for 99 bases, 3 for 100. A piece keeps bins start / 100
// through end / 100, so 150 to 1001 gives 1 to 10, and merge adds them at that first bin of the
// contig's row.
TEST(LongReadSVAlgo, CoverageRowsPieceBinsAndMerge) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("ref.fa"), ">a\n" + std::string(99, 'A') + "\n>b\n" + std::string(100, 'C') +
                                                   "\n>c\n" + std::string(1000000, 'G') + "\n");
    std::unique_ptr<FAHandle> fa(FAHandle::open(dir.file("ref.fa")));
    AlgoContext ctx;
    ctx.reference = fa.get();
    testsupport::Args args({"LongReadSV", "--stage", "1", "--signature", dir.file("s"), "--candidate", dir.file("c"),
                            "out.vcf"});
    // getopt keeps its position in this global, which an earlier parse in the same process may
    // have moved.
    optind = 1;
    LongReadSV sv(ctx, args.argc(), args.argv());
    ASSERT_EQ(sv.coverage.size(), 3u);
    EXPECT_EQ(sv.coverage[0].size(), 2u);
    EXPECT_EQ(sv.coverage[1].size(), 3u);
    EXPECT_EQ(sv.coverage[2].size(), 10002u);

    AlgoContext piece = ctx;
    piece.shard.contig = sv.contigs[2].name;
    piece.shard.start = 0;
    piece.shard.end = 1000000;
    std::unique_ptr<Algo::Engine> engine(sv.createEngine(piece));
    engine->init();
    EXPECT_EQ(static_cast<LongReadSV::Engine*>(engine.get())->coverage.size(), 10001u);
    piece.shard.start = 150;
    piece.shard.end = 1001;
    std::unique_ptr<Algo::Engine> cut(sv.createEngine(piece));
    cut->init();
    EXPECT_EQ(static_cast<LongReadSV::Engine*>(cut.get())->coverage.size(), 10u);  // bins 1 to 10

    // Two pieces of 10 reads of average 1,000 and 30 of average 2,000 give 40 reads of average 1,750; a piece
    // without reads changes nothing; bins are added from the piece's first bin on.
    auto result = [](uint64_t reads, uint64_t average, std::vector<uint64_t> bins) {
        auto* r = new LongReadSV::Result;
        r->parsed_reads = reads;
        r->read_len_sum = reads * average;
        r->avg_read_len = average;
        r->coverage = std::move(bins);
        return r;
    };
    Shard a;
    a.contig = sv.contigs[1].name;
    a.start = 0;
    a.end = 50;
    sv.merge(a, result(10, 1000, {1}));
    Shard b = a;
    b.start = 50;
    b.end = 100;
    sv.merge(b, result(30, 2000, {2, 5}));
    sv.merge(b, result(0, 0, {}));
    EXPECT_EQ(sv.parsed_reads, 40u);
    // Weighted by reads: (10 x 1000 + 30 x 2000) / 40 = 1750; a plain mean of the averages would
    // be 1500.
    EXPECT_EQ(sv.avg_read_len, 1750u);
    EXPECT_EQ(sv.coverage[1], (std::vector<uint64_t>{3, 5, 0}));
    testing::internal::CaptureStderr();
    Shard c = b;
    // Start 200 maps to bin 2, and 2 + 2 bins exceed the row of 3. Merge reports it and goes on:
    // bin 2 takes 7, the second value is dropped.
    c.start = 200;
    sv.merge(c, result(1, 1, {7, 7}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Assertion failed : shard b:200-100 coverage.size()3 >= shard_s_idx 2 + r->coverage.size() 2");
    EXPECT_EQ(sv.coverage[1], (std::vector<uint64_t>{3, 5, 7}));
}

}  // namespace
