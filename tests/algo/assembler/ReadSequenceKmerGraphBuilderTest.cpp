#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace GRAPH;

namespace {

const char* const kSampleA = "A";
const char* const kSampleB = "B";

std::string text(const SeqKmerGraph& g, SeqKmerGraph::Vertex v) {
    const KMerKey* k = g.vertexData(v).kmer;
    return std::string(k->bases, k->length);
}

// Every edge as "SRC>DST:multiplicity/pruning" with R appended for reference edges, sorted.
std::vector<std::string> edges(const SeqKmerGraph& g) {
    std::vector<std::string> out;
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const MultiSampleEdge& e = g.edgeData(*it);
        out.push_back(text(g, g.source(*it)) + ">" + text(g, g.target(*it)) + ":" + e.dotLabel() +
                      (e.isRef ? "R" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

int verticesWith(const SeqKmerGraph& g, const std::string& kmer) {
    int n = 0;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) n += text(g, *it) == kmer;
    return n;
}

struct Fixture {
    std::vector<std::string> store;   // bases; reserved so pointers stay put
    ReadSequenceList list{1, 0};
    Fixture() { store.reserve(64); }
    void ref(const std::string& s) {
        store.push_back(s);
        list.addSequence("ref", kUnnamedSample, store.back().c_str(), 0, (int)s.size(), 1, true, 0, (int)s.size());
    }
    void allele(const std::string& s) {
        store.push_back(s);
        list.addSequence("activeAllele", kUnnamedSample, store.back().c_str(), 0, (int)s.size(), 1000, false, 0,
                         (int)s.size());
    }
    void read(const std::string& s, const char* sample = kSampleA, int start = 0) {
        store.push_back(s);
        list.addSequence("r", sample, store.back().c_str(), start, (int)s.size(), 1, false, 0, (int)s.size());
    }
};

// A graph with the factory its vertices' keys live in.
struct Built {
    std::unique_ptr<KMerFactory> factory;
    std::unique_ptr<SeqKmerGraph> graph;
    SeqKmerGraph* operator->() const { return graph.get(); }
    SeqKmerGraph& operator*() const { return *graph; }
    explicit operator bool() const { return graph != nullptr; }
};

Built build(Fixture& f, int k, IdFactory& ids, bool allowRepeats = false, int samples = 1, bool merging = false) {
    Built out;
    out.factory = std::make_unique<KMerFactory>((size_t)k);
    ReadSequenceKmerGraphBuilder b(*out.factory, f.list, k, allowRepeats, false, 0, samples);
    b.prepareSequences();
    out.graph = merging ? b.threadSequences(ids, 0) : b.buildGraph(ids, 0);
    return out;
}

}  // namespace

TEST(ReadSequenceKmerGraphBuilder, EmptyAndShortInputs) {
    IdFactory ids;
    Fixture empty;
    auto g = build(empty, 3, ids);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->vertexCount(), 0u);

    Fixture shortOnly;
    shortOnly.ref("AC");
    shortOnly.read("GT");
    g = build(shortOnly, 3, ids);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->vertexCount(), 0u);
    g = build(shortOnly, 3, ids, false, 1, true);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->vertexCount(), 0u);

    // A reference of exactly k bases: one vertex carrying both reference handles. A read of k bases is never
    // threaded (its only k-mer is its last).
    Fixture exact;
    exact.ref("ACG");
    exact.read("TTT");
    g = build(exact, 3, ids);
    ASSERT_EQ(g->vertexCount(), 1u);
    EXPECT_EQ(g->refSourceVertex, g->refSinkVertex);
    EXPECT_EQ(text(*g, g->refSourceVertex), "ACG");
    EXPECT_EQ(g->refSourceKmerIndex, 0);
    EXPECT_EQ(g->refSinkKmerIndex, 0);
}

TEST(ReadSequenceKmerGraphBuilder, ReferenceRepeatingAKmerIsRefused) {
    IdFactory ids;
    Fixture f;
    f.ref("ACGTACGA");   // ACG twice
    f.read("CGTACG");
    KMerFactory kf(3);
    ReadSequenceKmerGraphBuilder b(kf, f.list, 3, false, false, 0, 1);
    b.prepareSequences();
    ASSERT_EQ(b.pendingBySample.size(), 2u);
    EXPECT_EQ(b.buildGraph(ids, 0), nullptr);
    EXPECT_TRUE(b.pendingBySample.empty());   // released

    // The same list at a k that does not repeat, or with repeats allowed, builds.
    Fixture f2;
    f2.ref("ACGTACGA");
    f2.read("CGTACG");
    EXPECT_TRUE(build(f2, 4, ids));
    auto g = build(f2, 3, ids, true);
    ASSERT_TRUE(g);
    // The repeated k-mer is never merged: the reference runs through two ACG vertices.
    EXPECT_EQ(verticesWith(*g, "ACG"), 2);

    // A read that repeats a k-mer does not refuse the build (only the first sequence decides).
    Fixture f3;
    f3.ref("TTGCAAC");
    f3.read("ACGTACG");
    EXPECT_TRUE(build(f3, 3, ids));
}

TEST(ReadSequenceKmerGraphBuilder, CountsPerSampleAndWeights) {
    IdFactory ids;
    Fixture f;
    f.ref("ACGTCA");        // ACG CGT GTC TCA
    f.allele("ACGTCA");     // weight 1000 on every reference edge
    f.read("CGTCAG");       // two reads of sample A over the same bases
    f.read("CGTCAG");
    f.read("GTCAG", kSampleB);
    auto g = build(f, 3, ids, false, 1);
    ASSERT_TRUE(g);
    // Both reads of A and the read of B count back into the reference edges before their start; per sample the
    // read edge has 2 and 1, and capacity 1 keeps the larger.
    EXPECT_EQ(edges(*g), (std::vector<std::string>{"ACG>CGT:1004/1001R", "CGT>GTC:1004/1001R",
                                                   "GTC>TCA:1004/1001R", "TCA>CAG:3/2"}));
    for (auto [it, end] = boost::vertices(*g); it != end; ++it) EXPECT_EQ(g->vertexData(*it).info, '+');

    // Capacity 2 keeps both per-sample counts of the read edge: the smaller one prunes.
    Fixture f2;
    f2.ref("ACGTCA");
    f2.read("CGTCAG");
    f2.read("CGTCAG");
    f2.read("GTCAG", kSampleB);
    g = build(f2, 3, ids, false, 2);
    std::vector<std::string> e = edges(*g);
    EXPECT_NE(std::find(e.begin(), e.end(), "TCA>CAG:3/1"), e.end()) << ::testing::PrintToString(e);
}

TEST(ReadSequenceKmerGraphBuilder, CountsBackFromAReadStart) {
    IdFactory ids;
    Fixture f;
    f.ref("AACGTTGCA");
    // The read starts threading at GTT (its start field skips CGT). The edges into GTT whose bases the read
    // carries before its start get its count, k - 1 of them at most; the reference sample and the read's sample
    // each keep 1 as pruning multiplicity.
    f.read("CGTTGCA", kSampleA, 1);
    auto g = build(f, 3, ids);
    ASSERT_TRUE(g);
    EXPECT_EQ(edges(*g), (std::vector<std::string>{"AAC>ACG:1/1R", "ACG>CGT:2/1R", "CGT>GTT:2/1R", "GTT>TTG:2/1R",
                                                   "TGC>GCA:2/1R", "TTG>TGC:2/1R"}));
}

TEST(ReadSequenceKmerGraphBuilder, ReferenceSourceKmerMergesOnlyWhenThreadingMerges) {
    IdFactory ids;
    Fixture f;
    f.ref("ACGTCC");
    f.read("TTACGTC");   // meets ACG, the reference's first k-mer, after its own start
    auto g = build(f, 3, ids);
    EXPECT_EQ(verticesWith(*g, "ACG"), 2);
    EXPECT_EQ(text(*g, g->refSourceVertex), "ACG");
    EXPECT_EQ(g->inDegree(g->refSourceVertex), 0u);

    auto m = build(f, 3, ids, false, 1, true);
    EXPECT_EQ(verticesWith(*m, "ACG"), 1);
    EXPECT_EQ(m->inDegree(m->refSourceVertex), 1u);
    // The merging build counts nothing backwards.
    std::vector<std::string> e = edges(*m);
    EXPECT_NE(std::find(e.begin(), e.end(), "ACG>CGT:2/1R"), e.end()) << ::testing::PrintToString(e);
}

TEST(ReadSequenceKmerGraphBuilder, ReadOfRepeatedKmersAddsNothing) {
    IdFactory ids;
    Fixture f;
    f.ref("GGGCAT");
    f.read("ACACACAC");
    auto g = build(f, 3, ids);
    EXPECT_EQ(g->vertexCount(), 4u);
    EXPECT_EQ(g->edgeCount(), 3u);
}

TEST(ReadSequenceKmerGraphBuilder, DumpOnlyWithFlag) {
    IdFactory ids;
    Fixture f;
    f.ref("ACGT");
    f.read("CGTA");
    KMerFactory kf(3);
    ReadSequenceKmerGraphBuilder b(kf, f.list, 3, false, false, 0, 1);
    b.prepareSequences();
    testing::internal::CaptureStderr();
    auto g = b.buildGraph(ids, 0xDF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    IdFactory ids2;
    testing::internal::CaptureStderr();
    g = b.buildGraph(ids2, 0x20);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "threading_3.0.XXX_UNNAMED_XXX.ref_0_4.dot\n"
              "digraph assemblyGraphs {\n"
              "\tMV_0_ACG -> MV_1_CGT [label=\"1/1\"];\n"
              "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
              "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
              "\tMV_1_CGT [label=\"T\",shape=box]\n"
              "}\n"
              "threading_3.1.A.r_0_4.dot\n"
              "digraph assemblyGraphs {\n"
              "\tMV_0_ACG -> MV_1_CGT [label=\"2/1\"];\n"
              "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
              "\tMV_1_CGT -> MV_2_GTA [label=\"1/1\"];\n"
              "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
              "\tMV_1_CGT [label=\"T\",shape=box]\n"
              "\tMV_2_GTA [label=\"A\",shape=box]\n"
              "}\n");
    EXPECT_EQ(b.dumpCounter, 2);
}

TEST(ReadSequenceKmerGraphBuilder, ThreadingInfo) {
    IdFactory ids;
    Fixture f;
    f.ref("ACGTC");
    f.read("GGCGTC", kSampleA, 1);
    KMerFactory kf(3);
    ReadSequenceKmerGraphBuilder b(kf, f.list, 3, true, false, 0, 1);
    b.prepareSequences();
    auto g = b.threadSequences(ids, 0);
    // k-mers: ACG 0, CGT 1, GTC 2, GGC 3, GCG 4. Nodes: CGT -> 0, GTC -> 1, the rest none.
    std::vector<int> nodeOf = {-1, 0, 1, -1, -1};
    std::deque<KmerThreadingInfo> infos(4);
    b.collectThreadingInfo(nodeOf, infos, 2);
    ASSERT_EQ(infos[0].occurrences.size(), 1u);
    EXPECT_TRUE(infos[0].occurrences[0].sequence->isRef);
    EXPECT_EQ(infos[0].occurrences[0].position, 1);
    EXPECT_EQ(infos[1].occurrences[0].position, 2);
    ASSERT_EQ(infos[2].occurrences.size(), 1u);
    EXPECT_FALSE(infos[2].occurrences[0].sequence->isRef);
    EXPECT_EQ(infos[2].occurrences[0].position, 2);
    EXPECT_EQ(infos[3].occurrences[0].position, 3);

    KmerThreadingInfo inv;
    b.getInvEvidence({1}, inv);
    EXPECT_EQ(inv.kmerSize, 3);
    std::vector<int> pos;
    for (auto& o : inv.occurrences) pos.push_back(o.position);
    EXPECT_EQ(pos, (std::vector<int>{1, 3}));   // from the read's start; CGT (index 1) excluded
}
