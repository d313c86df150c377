// The k-mer path graph's storage: a new graph and new elements, positions beyond 16 bits, and the reset that
// recycles the occurrence lists of the previous build.
#include "algo/assembler/KmerPathGraph.h"

#include <gtest/gtest.h>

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
