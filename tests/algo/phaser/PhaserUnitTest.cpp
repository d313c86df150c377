// The phasing building blocks: region lists, block extension ranges, the tracker window, the feature graph with
// its pruning, splitting and diploid paths, the k-modes steps and the per-event allele call.
#include <gtest/gtest.h>

#include <cmath>

#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/PhaserRecords.h"
#include "algo/phaser/ReadClustering.h"

using namespace PHASER;

namespace {

const char* kChr1 = "chr1";
const char* kChr2 = "chr2";

PhaseBlock block(const char* chr, uint32_t s, uint32_t e, uint32_t ext_s, uint32_t ext_e,
                 std::vector<int> positions)
{
    PhaseBlock b;
    b.chr = chr;
    b.s = s;
    b.e = e;
    b.rs = ext_s;
    b.re = ext_e;
    b.ext_s = ext_s;
    b.ext_e = ext_e;
    b.haps.assign(2, {});
    for (int p : positions) {
        SNPEvent ev;
        ev.pos = p;
        b.variants.push_back(ev);
        b.variant_tags.push_back(0);
        b.haps[0].push_back(0);
        b.haps[1].push_back(1);
    }
    return b;
}

}  // namespace

TEST(PhaserRecords, AppendPhaseRegionCoalescesTouchingAndDropsContained)
{
    struct Case {
        PhaseRegion next;
        size_t size;
        uint32_t lastStart, lastEnd;
    } cases[] = {
        {{kChr1, 12, 15, 1}, 1, 10, 20},   // contained: dropped
        {{kChr1, 20, 25, 1}, 1, 10, 25},   // touching, equal flags: extends
        {{kChr1, 15, 25, 3}, 2, 20, 25},   // overlapping, other flags: start moved to the previous end
        {{kChr2, 15, 25, 1}, 2, 15, 25},   // other contig: appended as it is
        {{kChr1, 30, 35, 1}, 2, 30, 35},   // gap: appended
    };
    for (const Case& c : cases) {
        std::deque<PhaseRegion> list{{kChr1, 10, 20, 1}};
        appendPhaseRegion(list, c.next);
        ASSERT_EQ(list.size(), c.size);
        EXPECT_EQ(list.back().start, c.lastStart);
        EXPECT_EQ(list.back().end, c.lastEnd);
    }
}

TEST(PhaserRecords, FixPhaseBlockExtMakesRangesDisjoint)
{
    PhaseBlock a = block(kChr1, 100, 200, 50, 260, {100, 150, 199, 240});
    PhaseBlock b = block(kChr1, 230, 300, 180, 350, {230, 299});
    fixPhaseBlockExt(a, b);
    EXPECT_EQ(a.ext_e, 230u);  // cut back to the next block's s
    EXPECT_EQ(b.ext_s, 230u);  // starts where the first ends
    ASSERT_EQ(a.variants.size(), 3u);  // 240 left the first block's range
    EXPECT_EQ(a.haps[1].size(), 3u);
    EXPECT_EQ(b.variants.size(), 2u);

    PhaseBlock c = block(kChr1, 100, 200, 50, 260, {100, 199});
    PhaseBlock d = block(kChr2, 10, 20, 0, 30, {10});
    fixPhaseBlockExt(c, d);
    EXPECT_EQ(c.ext_e, 260u);
    EXPECT_EQ(d.ext_s, 0u);
}

TEST(PhaserRecords, TrimPhaseRegionsSeparatesNeighbours)
{
    PhaseBlock a = block(kChr1, 100, 200, 100, 200, {100});
    PhaseBlock b = block(kChr1, 300, 400, 300, 400, {300});
    a.re = 320;
    b.rs = 250;
    std::deque<PhaseRegion> ra{{kChr1, 100, 240, 1}, {kChr1, 240, 300, 3}, {kChr1, 260, 330, 1}};
    std::deque<PhaseRegion> rb{{kChr1, 250, 310, 1}, {kChr1, 310, 400, 1}};
    trimPhaseRegions(a, b, ra, rb);
    ASSERT_EQ(ra.size(), 2u);  // the region starting at or after the next block's read start goes
    EXPECT_EQ(ra.back().end, 250u);
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(rb.front().start, 320u);
}

TEST(PhaserRecords, TrackerTrim)
{
    ReadVariantTracker t;
    t.start = 100;
    t.depth.assign(50, 1);
    for (int p : {105, 120, 140}) {
        SNPEvent e;
        e.pos = p;
        t.events.push_back(e);
    }
    t.reads.push_back(new ReadSpan{100, 110});
    t.reads.push_back(new ReadSpan{101, 130});
    t.reads.push_back(new ReadSpan{102, 111});
    t.trim(90);  // at or before the start: nothing
    EXPECT_EQ(t.getStart(), 100u);
    t.trim(115);
    EXPECT_EQ(t.getStart(), 115u);
    EXPECT_EQ(t.depth.size(), 35u);
    EXPECT_EQ(t.events.size(), 2u);
    ASSERT_EQ(t.reads.size(), 2u);  // stops at the first span that ends later
    EXPECT_EQ(t.reads.front()->end, 130u);
    t.trim(1000);  // beyond the end: emptied
    EXPECT_TRUE(t.depth.empty());
    EXPECT_TRUE(t.events.empty());
    EXPECT_TRUE(t.reads.empty());
    EXPECT_EQ(t.getStart(), 1000u);
}

TEST(PhaserRecords, Tables)
{
    EXPECT_EQ(base_code[(uint8_t)'A'], 0);
    EXPECT_EQ(base_code[(uint8_t)'T'], 3);
    EXPECT_EQ(base_code[(uint8_t)'a'], 4);
    EXPECT_EQ(base_code[(uint8_t)'N'], 4);
    EXPECT_DOUBLE_EQ(phred_weight[0], 1.0);
    EXPECT_NEAR(phred_weight[30], 1000.0, 1e-9);
    EXPECT_NEAR(phred_weight[60], 10000.0, 1e-9);
    EXPECT_EQ(phred_weight[255], 0.0);
}

TEST(FeatureGraph, PruneKeepsEdgesByCountOrSourceTotals)
{
    struct Case {
        int outTotal, inTotal;
        bool kept;
    } cases[] = {{20, 10, true}, {20, 15, false}};
    for (const Case& c : cases) {
        FeatureThreadGraph g;
        const auto u = g.addNode({0, 0}), v = g.addNode({10, 0}), w = g.addNode({10, 1}), x = g.addNode({0, 1});
        g.addEdge(u, v, 2);
        g.addEdge(u, w, c.outTotal - 2);
        g.addEdge(x, u, c.inTotal);  // the in total of the source u
        FeatureThreadGraph h;
        g.prune(3, 0.15, h);
        EXPECT_EQ(h.numVertices(), 4u);  // every vertex stays
        EXPECT_EQ(h.hasEdge(u, v), c.kept) << c.inTotal;
    }
}

TEST(FeatureGraph, ThreadsBuildWeightedEdgesAndSkipGaps)
{
    std::vector<Feature> features{{0, 0}, {0, 1}, {10, 0}, {10, 1}, {20, 0}};
    std::vector<FeatureThread> threads(4);
    threads[0].features = {{0, 0}, {10, 0}};
    threads[1].features = {{0, 0}, {10, 0}};
    threads[2].features = {{0, 1}, {10, -1}, {20, 0}};  // no edge across the gap
    threads[3].features = {{10, 1}};                    // one feature: no edge
    FeatureThreadGraphSplit split;
    split.features = &features;
    split.threads = &threads;
    split.initFtGraph();
    const FeatureThreadGraph& g = *split.graph;
    size_t alive = 0;
    for (const auto& e : g.edges)
        alive += e.alive;
    ASSERT_EQ(alive, 1u);
    EXPECT_EQ(g.edges[0].weight, 2);
    EXPECT_EQ(g.out_weight[0], 2);
    EXPECT_EQ(g.in_weight[2], 2);
    split.indexFeatureThreads();
    EXPECT_EQ(split.feature_threads[0].size(), 2u);
    EXPECT_EQ(split.feature_threads[4].size(), 1u);
}

// Two haplotypes A (allele 0 everywhere) and B (allele 1) that share the middle locus's single vertex: the
// threads crossing the shared vertex tell which side continues where, so the split gives each its own copy.
TEST(FeatureGraph, SplitUntanglesAnXShapeAndDpFindsBothPaths)
{
    std::vector<Feature> features{{0, 0}, {0, 1}, {10, 0}, {20, 0}, {20, 1}};
    std::vector<FeatureThread> threads;
    for (int k = 0; k < 6; ++k) {
        threads.push_back({{{0, 0}, {10, 0}, {20, 0}}, "a"});
        threads.push_back({{{0, 1}, {10, 0}, {20, 1}}, "b"});
    }
    FeatureThreadGraphSplit split;
    split.features = &features;
    split.threads = &threads;
    split.initFtGraph();
    split.indexFeatureThreads();
    split.pruneGraph();
    FeatureThreadGraphSplit::XShape xs;
    ASSERT_TRUE(split.findXShape(2, xs));  // a merge vertex that also branches is a one-vertex chain
    EXPECT_EQ(xs.vs.size(), 1u);
    split.splitByReadThread();
    const FeatureThreadGraph& g = *split.graph;
    ASSERT_EQ(g.numVertices(), 6u);  // one copy of the chain
    EXPECT_EQ(g.v2features[5], (Feature{10, 0}));
    EXPECT_TRUE(g.hasEdge(0, 2) != g.hasEdge(0, 5));
    EXPECT_FALSE(split.findXShape(2, xs));

    std::vector<std::vector<Feature>> haps;
    std::vector<unsigned char> same;
    ASSERT_TRUE(split.callDipoldyByDP(haps, same));
    ASSERT_EQ(haps.size(), 2u);
    ASSERT_EQ(haps[0].size(), 3u);
    EXPECT_NE(haps[0][0].allele, haps[1][0].allele);
    EXPECT_EQ(haps[0][0].allele, haps[0][2].allele);  // each path keeps its side across the shared locus
    EXPECT_EQ(haps[1][0].allele, haps[1][2].allele);
    EXPECT_EQ(same, (std::vector<unsigned char>{0, 0, 0}));
}

TEST(FeatureGraph, DpFailsWithoutSupportOnOneHaplotypeOnly)
{
    // Every thread on one side: the pair that puts both haplotypes on that side scores as well and comes
    // first, so no thread is on one haplotype only and the balance test fails; no features fail at once.
    std::vector<Feature> features{{0, 0}, {0, 1}, {10, 0}, {10, 1}};
    std::vector<FeatureThread> threads;
    for (int k = 0; k < 10; ++k)
        threads.push_back({{{0, 0}, {10, 0}}, "a"});
    FeatureThreadGraphSplit split;
    split.features = &features;
    split.threads = &threads;
    split.initFtGraph();
    std::vector<std::vector<Feature>> haps;
    std::vector<unsigned char> same;
    EXPECT_FALSE(split.callDipoldyByDP(haps, same));
    EXPECT_TRUE(haps.empty());

    std::vector<Feature> none;
    std::vector<FeatureThread> noThreads;
    FeatureThreadGraphSplit empty;
    empty.features = &none;
    empty.threads = &noThreads;
    empty.initFtGraph();
    EXPECT_FALSE(empty.callDipoldyByDP(haps, same));
}

TEST(ReadClustering, NearestCenterTiesAndDistances)
{
    const AlleleRows centers{{0, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    int assign = 0, dist = 0;
    nearestCenter({0, -1, 1}, {centers[0], centers[1]}, assign, dist);
    EXPECT_EQ(assign, -1);  // equally near to both
    nearestCenter({0, -1, 1}, centers, assign, dist);
    EXPECT_EQ(assign, -1);  // a third at the same distance keeps the tie
    EXPECT_EQ(dist, 0);
    nearestCenter({1, 1, -1}, centers, assign, dist);
    EXPECT_EQ(assign, 2);  // a nearer third centre takes it
    nearestCenter({-1, -1, -1}, centers, assign, dist);
    EXPECT_EQ(assign, -1);
    EXPECT_EQ(dist, 0);

    AlleleRows cs{{1, 1}, {1, 1}};
    updateCenters({{2, 1}, {1, 1}, {2, 0}}, cs, {0, 0, 0});
    EXPECT_EQ(cs[0], (std::vector<int>{2, 1}));
    EXPECT_EQ(cs[1], (std::vector<int>{0, 0}));  // no member: reference everywhere
}

TEST(ReadClustering, TwoHaplotypesGiveTwoCenters)
{
    AlleleRows reads;
    for (int k = 0; k < 10; ++k) {
        reads.push_back({0, 1, 0});
        reads.push_back({1, 0, 1});
    }
    reads.push_back({1, 1, -1});
    AlleleRows centers;
    std::vector<int> assign, dist;
    clusterReads(4, 10, reads, centers, assign, dist);
    ASSERT_EQ(centers.size(), 2u);
    EXPECT_NE(assign[0], assign[1]);
    EXPECT_EQ(assign[0], assign[2]);
}

TEST(EvtPhaseBlock, CallEventAllelesFlags)
{
    SNPEvent ev;
    ev.ref = 'A';
    ev.alts = {'C', 'G'};
    struct Case {
        std::vector<double> h0, h1;
        int a0, a1, flags;
    } cases[] = {
        {{10, 0, 0, 0, 0}, {0, 10, 0, 0, 0}, 0, 1, 0},
        {{10, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0, 0, 0x10},    // all evidence on one haplotype: BIAS
        {{8, 0, 0, 0, 2}, {0, 0, 10, 0, 0}, 0, 2, 0x08},    // a fifth off the best base: POOR
        {{0, 0, 0, 5, 0}, {0, 5, 5, 0, 0}, 1, 1, 0x08},      // T is no allele: takes the other side's C (tie won)
    };
    for (const Case& c : cases) {
        std::vector<double> tot{0, 0};
        for (int k = 0; k < 5; ++k) {
            tot[0] += c.h0[k];
            tot[1] += c.h1[k];
        }
        int a0 = -2, a1 = -2;
        const int flags = EvtPhaseBlock::callEvtAlleles(ev, {c.h0, c.h1}, tot, a0, a1);
        EXPECT_EQ(a0, c.a0);
        EXPECT_EQ(a1, c.a1);
        EXPECT_EQ(flags, c.flags);
    }
}
