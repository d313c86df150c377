// The k-mer path graph: its storage and reset, the structural operations (adding paths, anchoring, the cycle
// and long-indel searches, chain merging), the text dump with its consistency check, and path counting and
// enumeration against brute force and networkx.
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include "GraphFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace GRAPH;

TEST(KmerPathGraph, NewGraphAndElements) {
    KmerPathGraph g;
    EXPECT_EQ(g.k, 0);
    EXPECT_EQ(g.ref_source, -1);
    EXPECT_EQ(g.ref_sink, -1);
    EXPECT_EQ(g.occ_reuse, -1);
    EXPECT_TRUE(g.kmers.empty() && g.paths.empty() && g.occurrences.empty());

    KmerNode& n = g.kmers.emplace_back();
    EXPECT_EQ(n.ref_occ, -1);
    EXPECT_EQ(n.read_occ, -1);
    EXPECT_EQ(n.refidx, -1);
    EXPECT_EQ(n.coverage, 0u);
    EXPECT_EQ(n.is_ref | n.not_valid | n.is_ref_start | n.is_ref_end | n.visit, 0u);
    // Reference positions of long windows are kept whole, and the flags beside them stay independent.
    n.visit = 2;
    n.refidx = 40000;
    n.is_ref = 1;
    EXPECT_EQ(n.refidx, 40000);
    EXPECT_EQ(n.visit, 2u);
    EXPECT_EQ(n.not_valid, 0u);
    n.refidx = -70000;
    EXPECT_EQ(n.refidx, -70000);
    EXPECT_EQ(n.is_ref, 1u);

    const KmerPath& p = g.paths.emplace_back();
    EXPECT_EQ(p.start_kmer_id, -1);
    EXPECT_EQ(p.out_support, 0);
    EXPECT_EQ(p.in_support, 0);
    EXPECT_EQ(p.is_ref | p.not_valid | p.in_loop, 0);
}

TEST(KmerPathGraph, ResetRecyclesOccurrenceLists) {
    KmerPathGraph g;
    g.reset(10);
    EXPECT_EQ(g.occ_reuse, -1);  // nothing to recycle yet
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.takeOccurrenceList(), i);
    for (auto& info : g.occurrences) info.occurrences.push_back({nullptr, 7});
    g.kmers.resize(3);
    g.paths.resize(2);
    g.ref_source = 0, g.ref_sink = 2;

    g.reset(11);
    EXPECT_EQ(g.k, 11);
    EXPECT_TRUE(g.kmers.empty());
    EXPECT_TRUE(g.paths.empty());
    EXPECT_EQ(g.occurrences.size(), 5u);
    EXPECT_EQ(g.occ_reuse, 4);
    EXPECT_EQ(g.ref_source, 0);  // left for the build to set
    EXPECT_EQ(g.ref_sink, 2);

    // Lists are taken from the last one downwards, emptied and resized to k; new ones follow once none is left.
    const KmerThreadingInfo* last = &g.occurrences[4];
    EXPECT_EQ(g.takeOccurrenceList(), 4);
    EXPECT_EQ(&g.occurrences[4], last);
    EXPECT_TRUE(g.occurrences[4].occurrences.empty());
    EXPECT_EQ(g.occurrences[4].kmerSize, 11);
    EXPECT_EQ(g.occurrences[3].occurrences.size(), 1u);  // untouched until taken
    for (int i = 3; i >= 0; --i) EXPECT_EQ(g.takeOccurrenceList(), i);
    EXPECT_EQ(g.takeOccurrenceList(), 5);
    EXPECT_EQ(g.occurrences[5].kmerSize, 11);
    EXPECT_EQ(g.occurrences.size(), 6u);
}

// Nodes and paths appended after a reset reuse the emptied elements: every field must be back at its initial
// value (a stale flag or id would leak into the next k step), and addresses of elements stay put as more are
// appended. A graph given back and taken again is as new.
TEST(KmerPathGraph, ReusedElementsStartFresh) {
    KmerPathGraph g;
    g.reset(3);
    for (int i = 0; i < 300; ++i) {  // more than one storage block
        KmerNode& n = g.kmers.emplace_back();
        n.in_paths = {1, 2};
        n.out_paths = {3};
        n.ref_occ = n.read_occ = n.refidx = 7;
        n.coverage = 9;
        n.is_ref = n.not_valid = n.is_ref_start = n.is_ref_end = 1;
        n.visit = 2;
        KmerPath& p = g.paths.emplace_back();
        p.seq = "ACGTACGT";
        p.start_kmer_id = p.end_kmer_id = 5;
        p.out_support = p.in_support = 4;
        p.is_ref = p.not_valid = p.in_loop = 1;
    }
    const KmerNode* first = &g.kmers[0];
    g.reset(4);
    g.kmers.resize(2);
    g.paths.emplace_back();
    for (int i = 0; i < 400; ++i) g.kmers.emplace_back();
    EXPECT_EQ(&g.kmers[0], first);
    EXPECT_EQ(g.kmers.size(), 402u);
    EXPECT_EQ(g.paths.size(), 1u);
    for (size_t i = 0; i < g.kmers.size(); ++i) {
        const KmerNode& n = g.kmers[i];
        ASSERT_TRUE(n.in_paths.empty() && n.out_paths.empty()) << i;
        ASSERT_EQ(n.ref_occ, -1) << i;
        ASSERT_EQ(n.read_occ, -1) << i;
        ASSERT_EQ(n.refidx, -1) << i;
        ASSERT_EQ(n.coverage, 0u) << i;
        ASSERT_EQ(n.is_ref | n.not_valid | n.is_ref_start | n.is_ref_end | n.visit, 0u) << i;
    }
    const KmerPath& p = g.paths[0];
    EXPECT_TRUE(p.seq.empty());
    EXPECT_EQ(p.start_kmer_id, -1);
    EXPECT_EQ(p.end_kmer_id, -1);
    EXPECT_EQ(p.out_support + p.in_support, 0);
    EXPECT_EQ(p.is_ref | p.not_valid | p.in_loop, 0);
    int visited = 0;
    for (const KmerNode& n : g.kmers) visited += n.ref_occ == -1;
    EXPECT_EQ(visited, 402);

    std::unique_ptr<KmerPathGraph> a = KmerPathGraph::take();
    a->reset(9);
    a->ref_source = 1;
    a->takeOccurrenceList();
    a->kmers.resize(3);
    a->paths.emplace_back().seq = "ACGT";
    KmerPathGraph::giveBack(std::move(a));
    std::unique_ptr<KmerPathGraph> b = KmerPathGraph::take();
    EXPECT_EQ(b->k, 0);
    EXPECT_EQ(b->ref_source, -1);
    EXPECT_EQ(b->ref_sink, -1);
    EXPECT_EQ(b->occ_reuse, -1);
    EXPECT_TRUE(b->kmers.empty() && b->paths.empty() && b->occurrences.empty());
    EXPECT_TRUE(b->paths.emplace_back().seq.empty());
}

// ---- Structure: adding paths, anchoring, cycles, long indels, chain merging, the dump, path counting ----

namespace {

// A hand-made path graph at k 3. Paths carry placeholder bases of the wanted length unless spelled out.
struct Built : KmerPathGraph {
    Built() { k = 3; }
    int node(bool isRef = false, int refidx = -1) {
        KmerNode& n = kmers.emplace_back();
        n.is_ref = isRef;
        n.refidx = refidx;
        return (int)kmers.size() - 1;
    }
    int path(int s, int e, size_t length, bool isRef = false) {
        std::string seq(length, 'A');
        addPath(s, e, seq, isRef);
        return (int)paths.size() - 1;
    }
    int path(int s, int e, const std::string& bases, bool isRef = false) {
        std::string seq = bases;
        addPath(s, e, seq, isRef);
        return (int)paths.size() - 1;
    }
};

// The consistency lines the dump writes to the error stream ("" for a consistent graph).
std::string consistencyErrors(const KmerPathGraph& g) {
    FILE* sink = fopen("/dev/null", "w");
    testing::internal::CaptureStderr();
    g.dump(sink);
    fclose(sink);
    return testing::internal::GetCapturedStderr();
}

std::string dumpText(const KmerPathGraph& g) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    testing::internal::CaptureStderr();
    g.dump(out);
    fclose(out);
    std::string errors = testing::internal::GetCapturedStderr();
    std::string text(buf, len);
    free(buf);
    return text + errors;
}

}  // namespace

TEST(KmerPathGraph, AddPathMovesBasesAndChecksItsArguments) {
    Built g;
    int a = g.node(), b = g.node();
    std::string seq = "ACGTA";
    g.addPath(a, b, seq, true);
    EXPECT_TRUE(seq.empty());
    EXPECT_EQ(g.paths[0].seq, "ACGTA");
    EXPECT_EQ(g.paths[0].is_ref, 1);
    EXPECT_EQ(g.kmers[a].out_paths, std::vector<int32_t>{0});
    EXPECT_EQ(g.kmers[b].in_paths, std::vector<int32_t>{0});

    struct Bad {
        int s, e;
        const char* seq;
        const char* error;
    } bad[] = {
        {a, b, "ACG", "(int)curr.seq.size()>k"},
        {-1, b, "ACGT", "start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()"},
        {a, 2, "ACGT", "end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()"},
    };
    for (const Bad& c : bad) {
        std::string s = c.seq;
        EXPECT_EQ(testsupport::errorOf([&] { g.addPath(c.s, c.e, s, false); }), c.error);
    }
}

TEST(KmerPathGraph, AnchorsReferenceNodes) {
    ReadSequence refSeq{"", "ref", "ACGTACGTTT", 0, 10, 0, 10, 1, true};
    Built g;
    int s = g.node(true), m = g.node(true), e = g.node(true), off = g.node(false);
    auto list = [&](std::vector<int> positions) {
        int i = g.takeOccurrenceList();
        for (int p : positions) g.occurrences[i].occurrences.push_back({&refSeq, p});
        return i;
    };
    g.kmers[s].ref_occ = list({0});
    g.kmers[m].ref_occ = list({40000, 2});  // first entry wins, beyond 16 bits
    g.kmers[e].ref_occ = list({5, 7});      // twice in the window: not a unique end
    g.kmers[off].ref_occ = list({3});       // not a reference node: untouched
    g.path(s, m, 4, true);
    g.path(m, e, 4, true);
    g.ref_source = s, g.ref_sink = e;
    g.set_refidx_start_end();
    EXPECT_EQ(g.kmers[s].refidx, 0);
    EXPECT_EQ(g.kmers[m].refidx, 40000);
    EXPECT_EQ(g.kmers[e].refidx, 5);
    EXPECT_EQ(g.kmers[off].refidx, -1);
    EXPECT_EQ(g.kmers[s].is_ref_start, 1u);
    EXPECT_EQ(g.kmers[e].is_ref_end, 0u);
    g.ref_source = e, g.ref_sink = s;  // swapped: the unique one is now the end
    g.kmers[s].is_ref_start = 0;
    g.set_refidx_start_end();
    EXPECT_EQ(g.kmers[e].is_ref_start, 0u);
    EXPECT_EQ(g.kmers[s].is_ref_end, 1u);

    // The preconditions, in their order.
    g.ref_source = -1;
    EXPECT_EQ(testsupport::errorOf([&] { g.set_refidx_start_end(); }), "ref_source >= 0");
    g.ref_source = s, g.ref_sink = -1;
    EXPECT_EQ(testsupport::errorOf([&] { g.set_refidx_start_end(); }), "ref_sink >= 0");
    g.ref_sink = e;
    g.kmers[e].not_valid = 1;
    EXPECT_EQ(testsupport::errorOf([&] { g.set_refidx_start_end(); }), "!kmers[ref_sink].not_valid");
    g.kmers[s].not_valid = 1;
    EXPECT_EQ(testsupport::errorOf([&] { g.set_refidx_start_end(); }), "!kmers[ref_source].not_valid");
}

TEST(KmerPathGraph, HasLoopMarksEveryClosingPath) {
    Built empty;
    EXPECT_FALSE(empty.hasLoop());

    // Two separate cycles, one of them a self-loop, reached from one source; a retired node is not a root.
    Built g;
    int s = g.node(), a = g.node(), b = g.node(), c = g.node(), d = g.node(), t = g.node();
    int sa = g.path(s, a, 4), ab = g.path(a, b, 4), ba = g.path(b, a, 4), bt = g.path(b, t, 4);
    int sc = g.path(s, c, 4), cc = g.path(c, c, 4), cd = g.path(c, d, 4), dt = g.path(d, t, 4);
    EXPECT_TRUE(g.hasLoop());
    std::vector<int> marked;
    for (size_t i = 0; i < g.paths.size(); i++)
        if (g.paths[i].in_loop) marked.push_back((int)i);
    EXPECT_EQ(marked, (std::vector<int>{ba, cc}));
    (void)sa, (void)ab, (void)bt, (void)sc, (void)cd, (void)dt;
    // A node entered twice closes no cycle (d is reached again through a second path).
    int sd = g.path(s, d, 4);
    (void)sd;
    EXPECT_TRUE(g.hasLoop());
    EXPECT_FALSE(g.paths[sd].in_loop);

    // Without the cycles nothing stays marked.
    Built dag;
    int x = dag.node(), y = dag.node(), z = dag.node();
    dag.path(x, y, 4), dag.path(y, z, 4), dag.path(x, z, 4);
    dag.paths[0].in_loop = 1;  // stale mark from an earlier search
    EXPECT_FALSE(dag.hasLoop());
    for (const KmerPath& p : dag.paths) EXPECT_FALSE(p.in_loop);
    EXPECT_EQ(consistencyErrors(g), "");
}

TEST(KmerPathGraph, HasLongIndelMeasuresDetoursAgainstTheReference) {
    // Reference s(0) -> m(200) -> e(400) and a detour from s to e whose base steps make the indel.
    struct Case {
        int detourSteps;  // steps of the non-reference path s -> e; the reference spans 400
        bool longIndel;
    } cases[] = {
        {400 - 120, true},   // 120-base deletion
        {400 - 90, false},   // 90-base deletion
        {400 - 100, false},  // exactly the limit
        {400 - 101, true},
        {400 + 100, false},  // insertion of exactly the limit
        {400 + 101, true},
    };
    // The same across position 32,767 of a long window.
    for (int offset : {0, 32600})
        for (const Case& c : cases) {
            Built g;
            int s = g.node(true, offset), m = g.node(true, offset + 200), e = g.node(true, offset + 400);
            g.path(s, m, 200 + 3, true);
            g.path(m, e, 200 + 3, true);
            g.path(s, e, (size_t)c.detourSteps + 3, false);
            g.ref_source = s, g.ref_sink = e;
            EXPECT_EQ(g.hasLongIndel(100), c.longIndel) << c.detourSteps << ' ' << offset;
        }

    // A reference path is never measured, even when it skips reference positions.
    Built r;
    int s = r.node(true, 0), e = r.node(true, 1000);
    r.path(s, e, 4, true);
    r.ref_source = s, r.ref_sink = e;
    EXPECT_FALSE(r.hasLongIndel(100));

    // A detour through off-reference nodes: positions are propagated (x at 50, y at 50 + 30) and the last leg
    // is measured against e; a second branch returning to the finished y is measured against y's position.
    Built d;
    int s2 = d.node(true, 0), e2 = d.node(true, 300), x = d.node(), y = d.node();
    d.path(s2, e2, 303, true);
    d.path(s2, x, 53);
    d.path(x, y, 33);
    d.path(y, e2, 103);  // reaches e at 180 instead of 300: a 120-base deletion
    d.ref_source = s2, d.ref_sink = e2;
    EXPECT_TRUE(d.hasLongIndel(100));
    EXPECT_EQ(d.kmers[x].refidx, 50);
    EXPECT_EQ(d.kmers[y].refidx, 80);
    EXPECT_FALSE(d.hasLongIndel(120));
    d.path(s2, y, 204);  // 201 steps to y, which sits at 80: 121 too many
    EXPECT_TRUE(d.hasLongIndel(120));
    EXPECT_EQ(consistencyErrors(d), "");
}

TEST(KmerPathGraph, MergeLinearChains) {
    KmerPathGraph empty;
    empty.mergeLinearChains();
    EXPECT_EQ(dumpText(empty), "PathGraph_K0_KC0_EC0_RS-1_RE-1{\n}\n");

    // s -> a -> b -> c -> t, path ids laid out so that both merge directions occur; s and t are the reference
    // ends and stay even with one path in and one out (an extra path into s and out of t).
    Built g;
    int s = g.node(true), a = g.node(true), b = g.node(true), c = g.node(), t = g.node(true);
    int pre = g.node(), post = g.node();
    int p_bc = g.path(b, c, "AGGT");
    int p_sa = g.path(s, a, "ACGTA", true);
    int p_ab = g.path(a, b, "GTAGG", true);
    int p_ct = g.path(c, t, "GGTCC");
    g.path(pre, s, "TTACG");
    g.path(t, post, "TCCAA");
    g.ref_source = s, g.ref_sink = t;
    g.mergeLinearChains();
    EXPECT_EQ(consistencyErrors(g), "");
    int survivor = std::min({p_bc, p_sa, p_ab, p_ct});
    EXPECT_EQ(g.paths[survivor].seq, "ACGTAGGTCC");
    EXPECT_EQ(g.paths[survivor].start_kmer_id, s);
    EXPECT_EQ(g.paths[survivor].end_kmer_id, t);
    EXPECT_EQ(g.paths[survivor].is_ref, 0);  // one leg is off the reference
    for (int p : {p_sa, p_ab, p_ct}) EXPECT_TRUE(g.paths[p].not_valid) << p;
    for (int n : {a, b, c}) EXPECT_TRUE(g.kmers[n].not_valid) << n;
    for (int n : {s, t, pre, post}) EXPECT_FALSE(g.kmers[n].not_valid) << n;
    EXPECT_EQ(g.kmers[s].out_paths, std::vector<int32_t>{survivor});
    EXPECT_EQ(g.kmers[t].in_paths, std::vector<int32_t>{survivor});

    // A node whose only in-path is its only out-path goes with that path.
    Built loop;
    int r0 = loop.node(), r1 = loop.node(), x = loop.node();
    loop.path(r0, r1, 4);
    int self = loop.path(x, x, 5);
    loop.ref_source = r0, loop.ref_sink = r1;
    loop.mergeLinearChains();
    EXPECT_TRUE(loop.kmers[x].not_valid);
    EXPECT_TRUE(loop.paths[self].not_valid);
    EXPECT_EQ(consistencyErrors(loop), "");
}

TEST(KmerPathGraph, DumpFormatAndConsistencyErrors) {
    Built g;
    int s = g.node(true, 0), t = g.node(true, 2), x = g.node();
    g.kmers[s].is_ref_start = 1;
    g.kmers[s].ref_occ = 4;
    g.kmers[t].read_occ = 1;
    g.path(s, t, "ACGTA", true);
    g.path(s, x, "ACGC");
    g.paths[1].in_loop = 1;
    g.ref_source = s, g.ref_sink = t;
    EXPECT_EQ(dumpText(g),
              "PathGraph_K3_KC3_EC2_RS0_RE1{\n"
              "P0[0(0) ACGTA 1(2)]R \n"
              "P1[0(0) ACGC 2(-1)] L\n"
              "> V0(0)[4,-1]RS > 0 1\n"
              "0 > V1(2)[-1,1]R >\n"
              "1 > V2(-1)[-1,-1] >\n"
              "}\n");
    // A retired path disappears from the dump but is still listed by its nodes; a path listed by the wrong node.
    g.paths[1].not_valid = 1;
    g.kmers[t].in_paths.push_back(0);
    g.kmers[t].out_paths.push_back(0);
    g.kmers[x].in_paths.push_back(0);
    std::string text = dumpText(g);
    EXPECT_EQ(text.find("P1["), std::string::npos);
    EXPECT_NE(text.find("PathGraph_K3_KC3_EC1_RS0_RE1{\n"), std::string::npos);
    EXPECT_EQ(consistencyErrors(g),
              "error : in edge 1 of kmer 0 is not valid\n"
              "error : in edge 0 of kmer 1 , start kmer id is 0\n"
              "error : in edge 1 of kmer 2 is not valid\n"
              "error : in edge 0 of kmer 2 , end kmer id is 1\n");
}

TEST(KmerPathGraph, CountAndEnumerateSmallCases) {
    // Only the reference source, without paths: one path without bases.
    Built one;
    int r = one.node(true);
    one.kmers[r].is_ref_start = 1;
    one.ref_source = one.ref_sink = r;
    EXPECT_EQ(one.countPaths(), 1u);
    std::vector<HaplotypeInfo> haps(3);
    one.findBestPaths(haps, false);
    ASSERT_EQ(haps.size(), 1u);
    EXPECT_EQ(haps[0].bases, "");
    EXPECT_TRUE(haps[0].is_ref && haps[0].is_start);
    EXPECT_FALSE(haps[0].is_end);

    // A diamond: two entries in the order of the source's out-paths; is_ref only for the all-reference walk
    // that ends on a reference node. The verbose trace lists each node's walks when they are complete.
    Built d;
    int s = d.node(true), a = d.node(), b = d.node(true), t = d.node(true);
    d.kmers[s].is_ref_start = 1, d.kmers[t].is_ref_end = 1;
    d.path(s, a, "ACGTT");
    d.path(s, b, "ACGAA", true);
    d.path(a, t, "GTTCC");
    d.path(b, t, "GAACC", true);
    d.ref_source = s, d.ref_sink = t;
    EXPECT_EQ(d.countPaths(), 2u);
    testing::internal::CaptureStderr();
    d.findBestPaths(haps, true);
    std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(haps.size(), 2u);
    EXPECT_EQ(haps[0].bases, "ACGTTCC");
    EXPECT_EQ(haps[1].bases, "ACGAACC");
    EXPECT_FALSE(haps[0].is_ref);
    EXPECT_TRUE(haps[1].is_ref && haps[1].is_start && haps[1].is_end);
    EXPECT_EQ(haps[0].score, 0);
    EXPECT_EQ(trace,
              "kmer 3\n0 bases=,RE,score=0*.00000001\n"
              "kmer 1\n0 bases=GTTCC,E,score=0*.00000001\n"
              "kmer 2\n0 bases=GAACC,RE,score=0*.00000001\n"
              "kmer 0*\n0 bases=ACGTTCC,SE,score=0*.00000001\n1 bases=ACGAACC,RSE,score=0*.00000001\n");

    // The reference end on a non-reference node is no reference walk.
    d.kmers[t].is_ref = 0;
    d.findBestPaths(haps, false);
    EXPECT_FALSE(haps[1].is_ref);

    // A reference source with an in-path from another source is also a root of its own.
    Built twice;
    int p = twice.node(), rs = twice.node(true), e = twice.node(true);
    twice.path(p, rs, 4), twice.path(rs, e, 4, true), twice.path(rs, e, 5);
    twice.ref_source = rs, twice.ref_sink = e;
    EXPECT_EQ(twice.countPaths(), 4u);
    twice.findBestPaths(haps, false);
    EXPECT_EQ(haps.size(), 2u);

    // A cycle ends the count: the path back into a node still being counted adds 1.
    Built cyc;
    int c0 = cyc.node(), c1 = cyc.node(), c2 = cyc.node();
    cyc.path(c0, c1, 4), cyc.path(c1, c2, 4), cyc.path(c1, c1, 4), cyc.path(c2, c0, 4);
    cyc.ref_source = c0, cyc.ref_sink = c2;
    // c2 -> c0 adds 1; c1's self-loop adds c1's count so far (1, through c2).
    EXPECT_EQ(cyc.countPaths(), 2u);
}

TEST(KmerPathGraph, CountSaturatesOnDiamondLadders) {
    // n diamonds in a row have 2^n paths.
    for (int n : {63, 64, 70}) {
        Built g;
        int prev = g.node(true);
        g.ref_source = prev;
        for (int i = 0; i < n; i++) {
            int up = g.node(), down = g.node(), next = g.node();
            g.path(prev, up, 4), g.path(prev, down, 4), g.path(up, next, 4), g.path(down, next, 4);
            prev = next;
        }
        g.ref_sink = prev;
        EXPECT_EQ(g.countPaths(), n < 64 ? uint64_t(1) << n : UINT64_MAX) << n;
    }
}

namespace {

// A random acyclic graph at k 3: nodes with random k-mers and flags, paths from lower to higher ids (parallel
// ones included) spelling start k-mer + 0-3 bases + end k-mer. Some nodes are retired without paths, and the
// reference source is sometimes a node with in-paths.
void randomDag(Built& g, std::mt19937& rng) {
    const char* acgt = "ACGT";
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    int n = 2 + pick(9);
    std::vector<std::string> kmer(n);
    for (int i = 0; i < n; i++) {
        g.node(pick(2) == 0);
        for (int j = 0; j < 3; j++) kmer[i] += acgt[pick(4)];
        g.kmers[i].is_ref_start = pick(2), g.kmers[i].is_ref_end = pick(2);
    }
    std::vector<bool> retired(n, false);
    for (int i = 1; i < n; i++) retired[i] = pick(8) == 0;
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            if (retired[i] || retired[j]) continue;
            int copies = pick(10) < 3 ? 1 + pick(2) : 0;
            for (int c = 0; c < copies; c++) {
                std::string seq = kmer[i];
                for (int x = pick(4); x > 0; x--) seq += acgt[pick(4)];
                g.path(i, j, seq + kmer[j], pick(2) == 0);
            }
        }
    for (int i = 0; i < n; i++) g.kmers[i].not_valid = retired[i];
    g.ref_source = pick(3) == 0 ? pick(n) : 0;
    if (retired[g.ref_source]) g.ref_source = 0;
    g.ref_sink = n - 1;
}

// Every walk from every source (nodes without in-paths) to a sink, spelled and flagged, depth first in
// out-path order, without any memo.
void bruteForce(const KmerPathGraph& g, int n, const std::string& bases, bool allRef, bool isStart,
                std::vector<HaplotypeInfo>& out) {
    const KmerNode& node = g.kmers[n];
    if (node.out_paths.empty()) {
        HaplotypeInfo h;
        h.bases = bases;
        h.is_ref = allRef && node.is_ref;
        h.is_start = isStart;
        h.is_end = node.is_ref && node.is_ref_end;
        out.push_back(h);
        return;
    }
    for (int pid : node.out_paths) {
        const KmerPath& p = g.paths[pid];
        std::string next = bases.empty() ? p.seq : bases + p.seq.substr(3);
        bruteForce(g, p.end_kmer_id, next, allRef && p.is_ref, isStart, out);
    }
}

}  // namespace

TEST(KmerPathGraph, CountAndEnumerationMatchBruteForceAndNetworkx) {
    std::mt19937 rng(20261217);
    testsupport::TempDir dir;
    std::string files, expected;
    for (int round = 0; round < 200; round++) {
        Built g;
        randomDag(g, rng);
        std::vector<HaplotypeInfo> brute;
        uint64_t walks = 0;
        for (int i = 0; i < (int)g.kmers.size(); i++) {
            const KmerNode& n = g.kmers[i];
            if (n.not_valid) continue;
            std::vector<HaplotypeInfo> from;
            bruteForce(g, i, "", true, n.is_ref && n.is_ref_start, from);
            if (n.in_paths.empty()) brute.insert(brute.end(), from.begin(), from.end());
            if (n.in_paths.empty() || i == g.ref_source) walks += from.size();
        }
        EXPECT_EQ(g.countPaths(), walks) << round;
        std::vector<HaplotypeInfo> haps;
        g.findBestPaths(haps, false);
        ASSERT_EQ(haps.size(), brute.size()) << round;
        for (size_t i = 0; i < haps.size(); i++) {
            EXPECT_EQ(haps[i].bases, brute[i].bases) << round << ' ' << i;
            EXPECT_EQ(haps[i].is_ref, brute[i].is_ref) << round << ' ' << i;
            EXPECT_EQ(haps[i].is_start, brute[i].is_start) << round << ' ' << i;
            EXPECT_EQ(haps[i].is_end, brute[i].is_end) << round << ' ' << i;
        }
        EXPECT_FALSE(g.hasLoop());
        EXPECT_EQ(consistencyErrors(g), "") << round;
        if (round % 5 == 0) {
            std::string name = dir.file("g" + std::to_string(round) + ".txt");
            FILE* f = fopen(name.c_str(), "w");
            g.dump(f);
            fclose(f);
            files += " " + name;
            expected += name + " " + std::to_string(walks) + "\n";
        }
    }
    if (testsupport::runCommand("/usr/bin/python3 -c 'import networkx' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-networkx is not installed";
    std::string out;
    ASSERT_EQ(testsupport::runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                                          "/tests/algo/assembler/kmerpath_oracle.py" + files + " 2>&1",
                                      &out),
              0)
        << out;
    EXPECT_EQ(out, expected);
}

// ---- From the k-mer graph to the path graph ----

namespace {

// A region's sequences with their bases kept alive, threaded into a k-mer graph by the merging build.
struct Region {
    std::deque<std::string> store;  // a deque never moves its strings
    ReadSequenceList list{1, 0};
    IdFactory ids;
    std::unique_ptr<KMerFactory> factory;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;

    void add(const std::string& s, bool isRef, int start = 0) {
        store.push_back(s);
        list.addSequence(isRef ? "ref" : "r", isRef ? kUnnamedSample : "S", store.back().c_str(), start,
                         (int)s.size(), 1, isRef, 0, (int)s.size());
    }
    SeqKmerGraph& thread(int k) {
        factory = std::make_unique<KMerFactory>(k);
        builder = std::make_unique<ReadSequenceKmerGraphBuilder>(*factory, list, k, true, false, 0, 1);
        builder->prepareSequences();
        graph = builder->threadSequences(ids, 0);
        return *graph;
    }
    void convert(KmerPathGraph& p) { convertKmerGraphToKmerPathGraph(*factory, *graph, p, *builder); }
};

std::string kmerOf(const SeqKmerGraph& g, SeqKmerGraph::Vertex v) {
    const KMerKey* key = g.vertexData(v).kmer;
    return std::string(key->bases, key->length);
}

// Every walk of the k-mer graph from a vertex without in-edges to one without out-edges, spelled; false when
// there are more than cap.
bool spellAll(const SeqKmerGraph& g, std::vector<std::string>& out, size_t cap) {
    struct Frame {
        SeqKmerGraph::Vertex v;
        size_t next, length;
    };
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        if (g.inDegree(*it) != 0) continue;
        std::string text = kmerOf(g, *it);
        std::vector<Frame> stack{{*it, 0, text.size()}};
        while (!stack.empty()) {
            Frame& f = stack.back();
            text.resize(f.length);
            if (g.outDegree(f.v) == 0) {
                out.push_back(text);
                if (out.size() > cap) return false;
                stack.pop_back();
                continue;
            }
            if (f.next == g.outDegree(f.v)) {
                stack.pop_back();
                continue;
            }
            auto w = g.target(*std::next(boost::out_edges(f.v, g).first, (long)f.next++));
            text += kmerOf(g, w).back();
            stack.push_back({w, 0, text.size()});
        }
    }
    return true;
}

// The k-mer a path-graph node stands for: the first k bases of an out-path or the last k of an in-path.
std::string nodeKmer(const KmerPathGraph& p, int n) {
    const KmerNode& node = p.kmers[n];
    if (!node.out_paths.empty()) return p.paths[node.out_paths[0]].seq.substr(0, p.k);
    const std::string& s = p.paths[node.in_paths.at(0)].seq;
    return s.substr(s.size() - p.k);
}

}  // namespace

TEST(KmerPathConversion, ChainCleaningKeepsSupportedChainsWhole) {
    graphtest::KmerGraphFixture f(3);
    SeqKmerGraph& g = f.g;
    auto v = [&](const char* kmer, bool isRef = false) { return f.vertexOf(kmer, isRef); };
    auto edge = [&](const char* a, const char* b, int pruning, bool isRef = false) {
        return g.addEdgeRecord(v(a), v(b), g.createEdge(isRef, pruning));
    };
    // Reference R0 .. R3; from R1 two detours back to R3 whose edges have pruning multiplicities 1, 1, 3 and
    // 1, 1, 2; a cycle of linear vertices; a lone weak edge from a source; a strong edge from a source.
    edge("RAA", "RCC", 1, true), edge("RCC", "RGG", 1, true), edge("RGG", "RTT", 1, true);
    edge("RCC", "XAA", 1), edge("XAA", "XCC", 1), edge("XCC", "RTT", 3);
    edge("RCC", "YAA", 1), edge("YAA", "YCC", 1), edge("YCC", "RTT", 2);
    edge("CAA", "CCC", 5), edge("CCC", "CGG", 5), edge("CGG", "CAA", 5);
    edge("SAA", "SCC", 2);
    edge("TAA", "TCC", 3);
    g.clearEdgeColors();
    g.markSupportedChains(3);
    std::set<std::string> kept;
    for (auto [it, end] = boost::edges(g); it != end; ++it)
        if (g.edgeColor(*it) == boost::black_color)
            kept.insert(kmerOf(g, g.source(*it)) + ">" + kmerOf(g, g.target(*it)));
    EXPECT_EQ(kept, (std::set<std::string>{"RAA>RCC", "RCC>RGG", "RGG>RTT", "RCC>XAA", "XAA>XCC", "XCC>RTT",
                                           "TAA>TCC"}));
    g.removeUnmarkedEdges();
    g.removeSingletonOrphanVertices();
    EXPECT_EQ(g.edgeCount(), kept.size());
    std::set<std::string> left;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) left.insert(kmerOf(g, *it));
    EXPECT_EQ(left, (std::set<std::string>{"RAA", "RCC", "RGG", "RTT", "XAA", "XCC", "TAA", "TCC"}));

    // A graph of one vertex keeps it.
    graphtest::KmerGraphFixture one(3);
    one.vertexOf("ACG", true);
    one.g.removeSingletonOrphanVertices();
    EXPECT_EQ(one.g.vertexCount(), 1u);
}

TEST(KmerPathConversion, SmallGraphs) {
    // One unbranched run: two nodes and one path holding the whole reference window.
    {
        Region r;
        r.add("ACGTTGCATGA", true);
        r.thread(4);
        EXPECT_EQ(countKmerPathNodes(*r.graph), 2);
        KmerPathGraph p;
        r.convert(p);
        EXPECT_EQ(p.k, 4);
        ASSERT_EQ(p.kmers.size(), 2u);
        ASSERT_EQ(p.paths.size(), 1u);
        EXPECT_EQ(p.paths[0].seq, "ACGTTGCATGA");
        EXPECT_TRUE(p.paths[0].is_ref);
        EXPECT_EQ(p.ref_source, 0);
        EXPECT_EQ(p.ref_sink, 1);
        EXPECT_EQ(p.kmers[0].refidx, 0);
        EXPECT_EQ(p.kmers[1].refidx, 7);
        EXPECT_TRUE(p.kmers[0].is_ref_start && p.kmers[1].is_ref_end);
        EXPECT_EQ(consistencyErrors(p), "");
    }
    // A read that starts one base before the reference: the reference source has one edge in and one out and
    // is still a node, and the edge into it from the read's first k-mer is a path of k+1 bases.
    {
        Region r;
        r.add("ACGTTGCATGA", true);
        r.add("TACGTTGC", false);
        r.thread(4);
        KmerPathGraph p;
        r.convert(p);
        ASSERT_EQ(p.paths.size(), 2u);
        EXPECT_EQ(p.paths[0].seq, "ACGTTGCATGA");  // the reference source comes first in the vertex list
        EXPECT_EQ(p.paths[1].seq, "TACGT");
        EXPECT_FALSE(p.paths[1].is_ref);
        EXPECT_EQ(p.paths[1].end_kmer_id, p.ref_source);
        // Occurrences: the reference source is at 0 in the reference and at 1 in the read.
        const KmerNode& src = p.kmers[p.ref_source];
        ASSERT_EQ(p.occurrences[src.ref_occ].occurrences.size(), 1u);
        EXPECT_EQ(p.occurrences[src.ref_occ].occurrences[0].position, 0);
        ASSERT_EQ(p.occurrences[src.read_occ].occurrences.size(), 1u);
        EXPECT_EQ(p.occurrences[src.read_occ].occurrences[0].position, 1);
        EXPECT_EQ(p.occurrences[src.read_occ].kmerSize, 4);
        EXPECT_EQ(p.countPaths(), 2u);  // from the read's first k-mer, and from the reference source as a root
        EXPECT_EQ(consistencyErrors(p), "");
    }
}

TEST(KmerPathConversion, KeepsTheSpelledSequencesOfRandomAssemblies) {
    // Random references with 1-3 haplotypes (SNPs, short indels) and tiling reads, some with an error: the
    // conversion keeps the source-to-sink sequences of the k-mer graph, and every node's occurrence lists
    // point at its k-mer.
    std::mt19937 rng(918);
    int checked = 0;
    for (int round = 0; round < 40; round++) {
        const int k = 9 + (int)(rng() % 8);
        std::string ref((size_t)(80 + rng() % 121), 'A');
        for (char& c : ref) c = "ACGT"[rng() % 4];
        Region r;
        r.add(ref, true);
        int haps = 1 + (int)(rng() % 3);
        for (int h = 0; h < haps; h++) {
            std::string hap = ref;
            for (int e = 0; e < 2; e++) {
                size_t at = 15 + rng() % (hap.size() - 30);
                switch (rng() % 3) {
                    case 0: hap[at] = "ACGT"[(std::string("ACGT").find(hap[at]) + 1 + rng() % 3) % 4]; break;
                    case 1: hap.erase(at, 1 + rng() % 4); break;
                    default: hap.insert(at, std::string(1 + rng() % 4, "ACGT"[rng() % 4])); break;
                }
            }
            for (size_t s = 0; s + 40 <= hap.size(); s += 6) {
                std::string read = hap.substr(s, 40);
                if (rng() % 5 == 0) read[rng() % 40] = 'T';
                r.add(read, false);
            }
        }
        SeqKmerGraph& g = r.thread(k);
        std::vector<std::string> expected;
        if (SeqKmerGraph::hasCycle(g) || !spellAll(g, expected, 5000)) continue;
        checked++;
        KmerPathGraph p;
        r.convert(p);
        EXPECT_EQ(consistencyErrors(p), "") << round;
        EXPECT_FALSE(p.hasLoop());
        std::vector<HaplotypeInfo> found;
        p.findBestPaths(found, false);
        std::vector<std::string> spelled;
        for (const HaplotypeInfo& h : found) spelled.push_back(h.bases);
        std::sort(spelled.begin(), spelled.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(spelled, expected) << round;
        EXPECT_EQ(std::count_if(found.begin(), found.end(), [&](const HaplotypeInfo& h) { return h.is_ref; }),
                  1)
            << round;
        for (size_t i = 0; i < p.kmers.size(); i++) {
            std::string kmer = nodeKmer(p, (int)i);
            for (int list : {p.kmers[i].ref_occ, p.kmers[i].read_occ}) {
                if (list < 0) continue;
                for (const auto& o : p.occurrences[list].occurrences)
                    EXPECT_EQ(std::string(o.sequence->bases + o.position, (size_t)k), kmer) << round;
            }
        }
        // Compressing again changes no walk.
        p.mergeLinearChains();
        EXPECT_EQ(consistencyErrors(p), "") << round;
        std::vector<HaplotypeInfo> merged;
        p.findBestPaths(merged, false);
        EXPECT_EQ(merged.size(), found.size()) << round;
    }
    EXPECT_GE(checked, 20);
}

// ---- Raising k on the path graph ----

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A SNP bubble at position snp of a 60-base reference at k 7: `refReads` and `altReads` reads over the whole
// window (alternative reads begin at `altStart`), converted into a path graph.
struct Bubble {
    Region region;
    std::string ref, alt;
    KmerPathGraph prev, next;
    std::vector<HaplotypeInfo> extra;
    MultiKmerAssembler::PruneParam model;
    static constexpr int k = 7;

    Bubble(int snpAt, int refReads, int altReads, int altStart = 0) : snp(snpAt) {
        std::mt19937 rng(77);
        do ref = randomBases(rng, 60);
        while (!uniqueKmers(ref));
        alt = ref;
        alt[snp] = ref[snp] == 'A' ? 'C' : 'A';
        region.add(ref, true);
        for (int i = 0; i < refReads; i++) region.add(ref, false);
        for (int i = 0; i < altReads; i++) region.add(alt, false, altStart);
        region.thread(k);
        region.convert(prev);
        model.localPrune = true;
    }
    static bool uniqueKmers(const std::string& s) {
        std::set<std::string> seen;
        for (size_t i = 0; i + k + 1 <= s.size(); i++)
            if (!seen.insert(s.substr(i, k + 1)).second) return false;
        return true;
    }
    const char* fixup(bool complexity = false, bool loop = false, bool removeIso = false, bool nearMax = false) {
        return fixupKmerPathGraph(prev, next, extra, nearMax, false, complexity, model, removeIso, loop);
    }
    // next's walks from its sources.
    std::vector<HaplotypeInfo> walks() const {
        std::vector<HaplotypeInfo> haps;
        next.findBestPaths(haps, false);
        return haps;
    }
    // Whether the alternative base is reached from the reference start: the junction before the SNP was
    // linked to the alternative branch.
    bool altLinked() const {
        for (const HaplotypeInfo& h : walks())
            if (h.bases.compare(0, (size_t)snp + 1, alt, 0, (size_t)snp + 1) == 0) return true;
        return false;
    }
    int snp;
};

}  // namespace

TEST(KmerPathFixup, LocalPruningAtAJunction) {
    // At the old k-mer before the SNP the reads split 100 / 3 (total 103): the weak pair is pruned (share 0.029,
    // z about 4.34). 88 / 15 keeps both (z about 1.38), unless the in-path is a tip, which doubles the trials
    // (z about 4.56). The reference pair is always linked, with a reference link path; a read-only link is not
    // a reference path.
    struct Case {
        int snp, refReads, altReads;
        bool loop, localPrune, altLinked;
    } cases[] = {
        {30, 100, 3, false, true, false},
        {30, 88, 15, false, true, true},
        {12, 88, 15, false, true, false},  // the path from the reference start to the junction is a tip
        {30, 100, 3, true, true, true},    // no pruning in the cycle check
        {30, 100, 3, false, false, true},  // nor with local pruning off
    };
    for (const Case& c : cases) {
        Bubble b(c.snp, c.refReads, c.altReads);
        b.model.localPrune = c.localPrune;
        ASSERT_EQ(b.fixup(false, c.loop), nullptr);
        EXPECT_EQ(b.next.k, 8);
        EXPECT_EQ(b.altLinked(), c.altLinked) << c.snp << ' ' << c.altReads << ' ' << c.loop;
        for (const HaplotypeInfo& h : b.walks()) {
            EXPECT_EQ(h.is_ref, h.bases == b.ref) << h.bases;
            if (h.bases == b.alt) EXPECT_TRUE(h.is_start && h.is_end);
        }
        EXPECT_EQ(b.walks().front().bases, b.ref);  // the reference link comes first
        EXPECT_EQ(consistencyErrors(b.next), "");
        // The reference window's ends: the new source starts the reference, the new sink ends it.
        EXPECT_EQ(nodeKmer(b.next, b.next.ref_source), b.ref.substr(0, 8));
        EXPECT_EQ(nodeKmer(b.next, b.next.ref_sink), b.ref.substr(52));
        EXPECT_TRUE(b.next.kmers[b.next.ref_source].is_ref_start && b.next.kmers[b.next.ref_sink].is_ref_end);
    }
    // The model's own numbers for the three cases.
    MultiKmerAssembler::PruneParam m;
    EXPECT_TRUE(m.isLowSupport(103, 3, 0));
    EXPECT_FALSE(m.isLowSupport(103, 15, 0));
    EXPECT_TRUE(m.isLowSupport(103, 15, 1));
}

TEST(KmerPathFixup, ForcedLinksIsolatedPathsAndOccurrences) {
    // Alternative reads that begin at the junction's k-mer give no read count through it: the alternative
    // out-path is linked only in the complexity stage, where a junction with a single in-path links everything.
    for (bool complexity : {false, true}) {
        Bubble b(30, 20, 20, 30 - 7);
        ASSERT_EQ(b.fixup(complexity), nullptr);
        EXPECT_EQ(b.altLinked(), complexity);
        EXPECT_EQ(consistencyErrors(b.next), "");
    }

    // A pruned bubble leaves the alternative branch as an isolated path, split off as an extra haplotype with
    // removeIsoPaths and kept (unreachable) without.
    for (bool removeIso : {false, true}) {
        Bubble b(30, 100, 3);
        ASSERT_EQ(b.fixup(false, false, removeIso), nullptr);
        if (removeIso) {
            ASSERT_EQ(b.extra.size(), 1u);
            EXPECT_EQ(b.extra[0].bases, b.alt.substr(30 - 7, 7 + 1 + 7));
            EXPECT_FALSE(b.extra[0].is_ref || b.extra[0].is_start || b.extra[0].is_end);
        } else {
            EXPECT_TRUE(b.extra.empty());
        }
        std::vector<HaplotypeInfo> haps;
        b.next.findBestPaths(haps, false);
        ASSERT_EQ(haps.size(), removeIso ? 1u : 2u);
        EXPECT_EQ(haps[0].bases, b.ref);
        EXPECT_TRUE(haps[0].is_ref && haps[0].is_start && haps[0].is_end);
        EXPECT_EQ(consistencyErrors(b.next), "");
    }

    // Occurrence lists move one base earlier for new end nodes and stay for new start nodes, and keep pointing
    // at the k+1 bases each node stands for; raising k again works from them.
    Bubble b(30, 10, 10);
    ASSERT_EQ(b.fixup(), nullptr);
    auto check = [&](const KmerPathGraph& g) {
        int occurrences = 0;
        for (size_t i = 0; i < g.kmers.size(); i++) {
            if (g.kmers[i].not_valid) continue;
            std::string kmer = nodeKmer(g, (int)i);
            for (int list : {g.kmers[i].ref_occ, g.kmers[i].read_occ}) {
                if (list < 0) continue;
                EXPECT_EQ(g.occurrences[list].kmerSize, g.k);
                for (const auto& o : g.occurrences[list].occurrences) {
                    EXPECT_EQ(std::string(o.sequence->bases + o.position, (size_t)g.k), kmer);
                    occurrences++;
                }
            }
        }
        EXPECT_GT(occurrences, 0);
        std::vector<HaplotypeInfo> haps;
        g.findBestPaths(haps, false);
        std::set<std::string> spelled;
        for (const HaplotypeInfo& h : haps) spelled.insert(h.bases);
        EXPECT_EQ(spelled, (std::set<std::string>{b.ref, b.alt})) << g.k;
    };
    check(b.next);
    // The old graph gives its bases to the new one, so each graph is checked before the next step.
    KmerPathGraph third;
    ASSERT_EQ(fixupKmerPathGraph(b.next, third, b.extra, false, false, false, b.model, false, false), nullptr);
    check(third);
    EXPECT_EQ(third.k, 9);
}

TEST(KmerPathFixup, LowerPathsTipsAndIsolatedNodes) {
    // k 3, K 4. pre -> s leads into the reference start s; s -> t is the reference; s -> a has exactly K bases
    // (one new node, which nothing links: an isolated node); s -> c has K + 1 bases (two nodes and a path of
    // K + 1); s -> d is 2K - 2 bases long and ends in a sink (a tip); s -> e is 2K - 1 bases long (not a tip).
    for (bool nearMax : {false, true}) {
        Built g;
        int pre = g.node(), s = g.node(true), t = g.node(true), a = g.node(), c = g.node(), d = g.node(),
            e = g.node();
        g.path(pre, s, "TTACG");
        g.path(s, t, "ACGTTGCA", true);
        g.path(s, a, "ACGG");
        g.path(s, c, "ACGAA");
        g.path(s, d, "ACGCCC");
        g.path(s, e, "ACGTCCC");
        g.ref_source = s, g.ref_sink = t;
        KmerPathGraph next;
        std::vector<HaplotypeInfo> extra;
        MultiKmerAssembler::PruneParam model;
        testing::internal::CaptureStderr();
        const char* failed = fixupKmerPathGraph(g, next, extra, nearMax, true, false, model, false, false);
        std::string debug = testing::internal::GetCapturedStderr();
        ASSERT_EQ(failed, nullptr);
        for (const char* tip : {"prevPath 0 is a tip, len=5.\n", "prevPath 2 is a tip, len=4.\n",
                                "prevPath 3 is a tip, len=5.\n", "prevPath 4 is a tip, len=6.\n"})
            EXPECT_NE(debug.find(tip), std::string::npos) << tip;
        EXPECT_EQ(debug.find("prevPath 1 is a tip"), std::string::npos);
        EXPECT_EQ(debug.find("prevPath 5 is a tip"), std::string::npos);
        EXPECT_NE(debug.find("remove iso kmer : ACGG\n"), std::string::npos);
        // New nodes in old path order: P0 and P1 two each, P2 one, P3 to P5 two each.
        ASSERT_EQ(next.kmers.size(), 11u);
        EXPECT_TRUE(next.kmers[4].not_valid);  // the isolated node of P2
        EXPECT_EQ(next.paths[2].seq, "ACGAA");
        EXPECT_EQ(next.paths[2].start_kmer_id, 5);
        EXPECT_EQ(next.ref_source, 2);
        EXPECT_EQ(next.ref_sink, 3);
        EXPECT_TRUE(g.paths[1].seq.empty());  // moved into next
        EXPECT_EQ(g.paths[2].seq, "ACGG");    // a single node keeps its bases in the old graph
        if (nearMax) {
            ASSERT_EQ(extra.size(), 1u);
            EXPECT_EQ(extra[0].bases, "ACGG");
            EXPECT_FALSE(extra[0].is_ref || extra[0].is_start || extra[0].is_end);
        } else {
            EXPECT_TRUE(extra.empty());
        }
        EXPECT_EQ(consistencyErrors(next), "");
    }
}

TEST(KmerPathFixup, IsolatedPathsAndReferenceEndsThatCannotGoOn) {
    // Two side-by-side non-reference pieces without links are both split off, in path id order; the
    // reference path stays.
    Built g;
    int s = g.node(true), t = g.node(true), x = g.node(), y = g.node(), z = g.node(), w = g.node();
    g.path(s, t, "ACGTTGCA", true);
    g.path(x, y, "GGGCCCC");
    g.path(z, w, "TTTAAAA");
    g.ref_source = s, g.ref_sink = t;
    KmerPathGraph next;
    std::vector<HaplotypeInfo> extra;
    MultiKmerAssembler::PruneParam model;
    ASSERT_EQ(fixupKmerPathGraph(g, next, extra, false, false, false, model, true, false), nullptr);
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(extra[0].bases, "GGGCCCC");
    EXPECT_EQ(extra[1].bases, "TTTAAAA");
    EXPECT_EQ(next.countPaths(), 1u);

    // The reference's first k-mer whose next reference base matches no out-path, or its last k-mer whose
    // previous base matches no in-path: the step reports the failed check instead of stopping the process.
    struct Case {
        const char* refBases;
        const char* error;
    } cases[] = {{"ACGATGCA", "out_idx >= 0"}, {"ACGTAGCA", "in_idx >= 0"}};
    for (const Case& c : cases) {
        ReadSequence other{"", "ref", c.refBases, 0, 8, 0, 8, 1, true};
        Built h;
        int hs = h.node(true), ht = h.node(true);
        h.path(hs, ht, "ACGTTGCA", true);
        h.ref_source = hs, h.ref_sink = ht;
        for (int n : {hs, ht}) {
            h.kmers[n].ref_occ = h.takeOccurrenceList();
            h.occurrences[h.kmers[n].ref_occ].occurrences.push_back({&other, n == hs ? 0 : 5});
        }
        KmerPathGraph out;
        EXPECT_STREQ(fixupKmerPathGraph(h, out, extra, false, false, false, model, false, false), c.error);
    }
}

// ---- One multi-k attempt ----

namespace {

struct TestAssembler : MultiKmerAssembler {
    void runLocalAssembly(ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

// A region of chr1 starting at 0 with its reference haplotype and the reads of some haplotypes tiled at a
// step of 3 (read length 60, shorter haplotypes are read whole).
struct AttemptRegion {
    Region region;
    std::string refBases;
    Haplotype ref;
    TestAssembler assembler;

    explicit AttemptRegion(const std::string& bases) : refBases(bases) {
        region.add(refBases, true);
        ref.bases = refBases.data();
        ref.length = refBases.size();
        ref.loc = GenomeLoc{0, (int32_t)refBases.size(), "chr1"};
        ref.isRef = true;
        assembler.minKmerSize = 11;
        assembler.pruneFactor = 2;
        assembler.estimateMode = 1;
        assembler.maxHapCnt = 16;
    }
    void reads(const std::string& hap, int copies = 1) {
        for (int c = 0; c < copies; c++) {
            if (hap.size() <= 60) {
                region.add(hap, false);
                continue;
            }
            for (size_t s = 0;; s += 3) {
                region.add(hap.substr(std::min(s, hap.size() - 60), 60), false);
                if (s + 60 >= hap.size()) break;
            }
        }
    }
    std::unique_ptr<KmerPathAssembly> run(int pathLimit = -1) {
        return assembler.buildKmerPathGraph(region.list, ref, pathLimit);
    }
    static std::set<std::string> spelled(const KmerPathAssembly& a) {
        std::vector<HaplotypeInfo> haps;
        a.graph->findBestPaths(haps, false);
        std::set<std::string> out;
        for (const HaplotypeInfo& h : haps) out.insert(h.bases);
        return out;
    }
};

std::string uniqueReference(std::mt19937& rng, size_t n, int k) {
    for (;;) {
        std::string s = randomBases(rng, n);
        std::set<std::string> seen;
        bool unique = true;
        for (size_t i = 0; i + k <= s.size() && unique; i++) unique = seen.insert(s.substr(i, k)).second;
        if (unique) return s;
    }
}

std::string withSnp(std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
}

}  // namespace

TEST(MultiKmerAttempt, RaisesKUntilTheChecksPass) {
    std::mt19937 rng(3);
    const std::string ref = uniqueReference(rng, 100, 8), alt = withSnp(ref, 50);
    struct Case {
        int estimateMode, maxKmerSize;
        int finalK;
    } cases[] = {
        {1, -1, 11},   // no cycle, no long indel, few paths: the first graph
        {0, 60, 12},   // no path-count test: one step, then no topology change is left below maxKmerSize
        {0, -1, 100},  // no path-count test and no largest k: up to the reference length
    };
    for (const Case& c : cases) {
        AttemptRegion r(ref);
        r.reads(ref, 10);
        r.reads(alt, 10);
        r.assembler.estimateMode = c.estimateMode;
        r.assembler.maxKmerSize = c.maxKmerSize;
        auto a = r.run();
        ASSERT_EQ(a->status, KmerPathAssembly::ASSEMBLED);
        EXPECT_EQ(a->initHapCnt, 2);
        EXPECT_EQ(a->graph->k, c.finalK);
        ASSERT_NE(a->extraHaps, nullptr);
        if (c.finalK < 100) {
            EXPECT_TRUE(a->extraHaps->empty());
            EXPECT_EQ(AttemptRegion::spelled(*a), (std::set<std::string>{ref, alt}));
        }
        EXPECT_EQ(consistencyErrors(*a->graph), "");
    }

    // The path limit of the first graph: 2 paths pass a limit of 2; a limit of 1 fails with the first graph
    // and its count; 0 and -1 are no limit.
    for (int limit : {-1, 0, 1, 2}) {
        AttemptRegion r(ref);
        r.reads(ref, 10);
        r.reads(alt, 10);
        auto a = r.run(limit);
        EXPECT_EQ(a->status, limit == 1 ? KmerPathAssembly::FAILED : KmerPathAssembly::ASSEMBLED) << limit;
        ASSERT_NE(a->graph, nullptr);
        EXPECT_EQ(a->initHapCnt, 2);
        EXPECT_EQ(a->graph->k, 11);
    }
}

TEST(MultiKmerAttempt, PruningAndTheVertexLimit) {
    std::mt19937 rng(4);
    const std::string ref = uniqueReference(rng, 100, 8), alt = withSnp(ref, 50);
    // One read of the alternative: pruned as a whole chain with prune factor 2, kept with 0.
    for (int pf : {0, 2}) {
        AttemptRegion r(ref);
        r.reads(ref, 5);
        r.region.add(alt.substr(20, 60), false);
        r.assembler.pruneFactor = pf;
        auto a = r.run();
        ASSERT_EQ(a->status, KmerPathAssembly::ASSEMBLED);
        EXPECT_EQ(a->initHapCnt, pf == 0 ? 2 : 1) << pf;
    }
    // The bubble has four branching k-mers (reference ends, fork, join): a limit of 4 passes, 3 fails.
    for (int limit : {3, 4}) {
        AttemptRegion r(ref);
        r.reads(ref, 5);
        r.reads(alt, 5);
        r.assembler.maxNonPathVertexNum = limit;
        testing::internal::CaptureStderr();
        auto a = r.run();
        std::string log = testing::internal::GetCapturedStderr();
        if (limit == 3) {
            EXPECT_EQ(a->status, KmerPathAssembly::FAILED);
            EXPECT_EQ(a->graph, nullptr);
            EXPECT_EQ(a->extraHaps, nullptr);
            EXPECT_EQ(a->initHapCnt, 0);
            EXPECT_NE(log.find("WARN :failed to assemble chr1:1-100 due to big non_path_vertex_num 4"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(a->status, KmerPathAssembly::ASSEMBLED);
            EXPECT_EQ(log, "");
        }
    }
    // A reference shorter than k leaves nothing to anchor: a failed attempt, not a stopped process.
    AttemptRegion shortRef(ref.substr(0, 8));
    shortRef.reads(ref.substr(0, 40));
    auto a = shortRef.run();
    EXPECT_EQ(a->status, KmerPathAssembly::FAILED);
    EXPECT_EQ(a->graph, nullptr);
}

TEST(MultiKmerAttempt, CyclesLongIndelsAndThePathCap) {
    std::mt19937 rng(5);
    // A tandem repeat makes a cycle at k 11: the cycle check raises k until it is gone.
    {
        const std::string unit = "ACGTTGCA";
        std::string ref = uniqueReference(rng, 40, 8) + unit + unit + unit + unit + uniqueReference(rng, 40, 8);
        AttemptRegion r(ref);
        r.reads(ref, 5);
        auto a = r.run();
        ASSERT_EQ(a->status, KmerPathAssembly::ASSEMBLED);
        EXPECT_GT(a->graph->k, 11);
        EXPECT_FALSE(a->graph->hasLoop());
        EXPECT_EQ(AttemptRegion::spelled(*a).count(ref), 1u);
    }
    // A 2-base repeat longer than the reads: no read links paths once k passes the 60-base reads, so the loop
    // lasts until k outgrows the repeat; that is reported once, and the attempt still ends.
    {
        std::mt19937 own(17);
        std::string unit;
        for (int i = 0; i < 50; i++) unit += "AC";
        const std::string ref = uniqueReference(own, 40, 8) + unit + uniqueReference(own, 40, 8);
        AttemptRegion r(ref);
        r.reads(ref, 3);
        testing::internal::CaptureStderr();
        auto a = r.run();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(a->graph, nullptr) << log;
        EXPECT_GT(a->graph->k, 60);
        EXPECT_NE(log.find("WARN :chr1:1-180 still has a loop at kmer size 61, beyond the longest read (60 bases); "
                           "raising k up to 180"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("still has a loop", log.find("still has a loop") + 1), std::string::npos) << log;
    }
    {
        // Reads longer than the repeat resolve the loop without the report.
        std::mt19937 own(18);
        const std::string unit = "ACGTTGCA";
        std::string ref = uniqueReference(own, 40, 8) + unit + unit + unit + unit + uniqueReference(own, 40, 8);
        AttemptRegion r(ref);
        r.reads(ref, 5);
        testing::internal::CaptureStderr();
        auto a = r.run();
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("still has a loop"), std::string::npos);
    }
    // Deletions of 90 and 120 bases with a limit of 100: the first graph holds the 90-base one; the 120-base
    // one makes the long-indel check raise k until no read spans it any more.
    const std::string ref = uniqueReference(rng, 300, 10);
    for (int del : {90, 120}) {
        std::string hap = ref.substr(0, 100) + ref.substr(100 + (size_t)del);
        AttemptRegion r(ref);
        r.reads(ref, 3);
        r.reads(hap, 3);
        auto a = r.run();
        ASSERT_EQ(a->status, KmerPathAssembly::ASSEMBLED) << del;
        EXPECT_FALSE(a->graph->hasLongIndel(100)) << del;
        if (del == 90) {
            EXPECT_EQ(a->graph->k, 11);
            EXPECT_EQ(AttemptRegion::spelled(*a), (std::set<std::string>{ref, hap}));
        } else {
            EXPECT_GT(a->graph->k, 11);
            EXPECT_EQ(AttemptRegion::spelled(*a).count(hap), 0u);
        }
    }
    // Seventeen separate SNPs carried by one haplotype: 2^17 paths, over the enumeration cap even with no
    // haplotype limit.
    std::string many = uniqueReference(rng, 400, 12), alt = many;
    for (int i = 0; i < 17; i++) alt = withSnp(alt, (size_t)(30 + 20 * i));
    AttemptRegion r(many);
    r.reads(many, 3);
    r.reads(alt, 3);
    r.assembler.maxHapCnt = -1;
    testing::internal::CaptureStderr();
    auto a = r.run();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a->status, KmerPathAssembly::FAILED);
    ASSERT_NE(a->graph, nullptr);
    EXPECT_EQ(a->graph->countPaths(), 131072u);
    EXPECT_NE(log.find("failed to assemble chr1:1-400 due to big path number 131072"), std::string::npos) << log;
}

TEST(MultiKmerAttempt, GraphFiles) {
    std::mt19937 rng(6);
    const std::string ref = uniqueReference(rng, 60, 8), alt = withSnp(ref, 30);
    AttemptRegion r(ref);
    r.reads(ref, 3);
    r.reads(alt, 1);
    r.assembler.dumpGraphs = true;
    r.assembler.pruneFactor = 3;
    testsupport::TempDir dir;
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    testing::internal::CaptureStderr();
    auto a = r.run();
    std::string err = testing::internal::GetCapturedStderr();
    std::filesystem::current_path(cwd);
    ASSERT_EQ(a->status, KmerPathAssembly::ASSEMBLED);
    EXPECT_EQ(err.find("Converted PathGraph_K11_KC2_EC1_RS0_RE1{\n"), 0u) << err;
    std::string raw = testsupport::readFile(dir.file("chr1:1-60-sequenceGraph.11.0.0.raw_readthreading_graph.dot"));
    std::string pruned =
        testsupport::readFile(dir.file("chr1:1-60-sequenceGraph.11.0.0.pruneLowWeightChains_3_2.dot"));
    EXPECT_EQ(raw.rfind("digraph assemblyGraphs {\n", 0), 0u);
    EXPECT_NE(raw.find("[style=dotted,color=grey,label=\"1/1\"];\n"), std::string::npos);  // the weak branch
    EXPECT_EQ(pruned.find("style=dotted"), std::string::npos);
    // The first vertex is labelled with its whole k-mer, the others with their last base, each followed by
    // the builder's mark of a k-mer met once; reference edges are repeated in red.
    EXPECT_NE(raw.find("_" + ref.substr(0, 11) + " [label=\"" + ref.substr(0, 11) + "+\",shape=box]\n"),
              std::string::npos)
        << raw;
    EXPECT_NE(raw.find("_" + ref.substr(1, 11) + " [label=\"" + ref.substr(11, 1) + "+\",shape=box]\n"),
              std::string::npos);
    EXPECT_NE(raw.find(" [color=red];\n"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 2), "}\n");
}
