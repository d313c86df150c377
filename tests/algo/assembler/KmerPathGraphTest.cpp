// The k-mer path graph: its storage and reset, the structural operations (adding paths, anchoring, the cycle
// and long-indel searches, chain merging), the text dump with its consistency check, and path counting and
// enumeration against brute force and networkx.
#include "algo/assembler/KmerPathGraph.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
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
    for (const Case& c : cases) {
        Built g;
        int s = g.node(true, 0), m = g.node(true, 200), e = g.node(true, 400);
        g.path(s, m, 200 + 3, true);
        g.path(m, e, 200 + 3, true);
        g.path(s, e, (size_t)c.detourSteps + 3, false);
        g.ref_source = s, g.ref_sink = e;
        EXPECT_EQ(g.hasLongIndel(100), c.longIndel) << c.detourSteps;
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
