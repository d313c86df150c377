#include "algo/assembler/SeqGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace GRAPH;

namespace {

using SV = SeqStringGraph::Vertex;

std::vector<std::string> sequences(const SeqStringGraph& g) {
    std::vector<std::string> out;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) out.push_back(g.vertexData(*it).sequence);
    return out;
}

TEST(SeqGraph, RemoveVertexTakesItsEdgesOnce) {
    IdFactory ids;
    SeqStringGraph g(3, ids);
    EXPECT_FALSE(g.removeVertex(g.null_vertex()));
    SV a = g.addVertex("A"), b = g.addVertex("C"), c = g.addVertex("G"), lone = g.addVertex("T");
    g.addEdge(a, b, 1, false);
    g.addEdge(b, b, 2, false);  // self-loop
    g.addEdge(b, c, 3, false);
    g.addEdge(a, c, 4, false);
    EXPECT_EQ(ids.counter, 4);

    EXPECT_TRUE(g.removeVertex(lone));
    EXPECT_EQ(g.vertexCount(), 3u);
    EXPECT_EQ(g.edgeCount(), 4u);

    EXPECT_TRUE(g.removeVertex(b));
    EXPECT_EQ(sequences(g), (std::vector<std::string>{"A", "G"}));
    ASSERT_EQ(g.edgeCount(), 1u);
    auto e = *boost::edges(g).first;
    EXPECT_EQ(g.source(e), a);
    EXPECT_EQ(g.target(e), c);
    EXPECT_EQ(g.edgeData(e).multiplicity, 4);
    EXPECT_EQ(g.outDegree(a), 1u);
    EXPECT_EQ(g.inDegree(c), 1u);
}

TEST(SeqGraph, ReferenceSourceAndSinkRules) {
    IdFactory ids;
    SeqStringGraph one(3, ids);
    SV only = one.addVertex("ACG");
    EXPECT_EQ(one.get_ref_source(), only);
    EXPECT_EQ(one.get_ref_sink(), only);
    EXPECT_TRUE(one.isRefSource(only));

    // Reference path r1 -> r2 -> r3, created after a non-reference vertex and out of list order.
    SeqStringGraph g(3, ids);
    SV x = g.addVertex("X");
    SV r3 = g.addVertex("C"), r1 = g.addVertex("A"), r2 = g.addVertex("B");
    g.addEdge(x, r2, 5, false);
    g.addEdge(r2, r3, 1, true);
    g.addEdge(r1, r2, 1, true);
    EXPECT_EQ(g.get_ref_source(), r1);
    EXPECT_EQ(g.get_ref_sink(), r3);
    EXPECT_FALSE(g.isRefSource(x));
    EXPECT_TRUE(g.vertexData(r1).isRef && g.vertexData(r2).isRef && g.vertexData(r3).isRef);
    EXPECT_FALSE(g.vertexData(x).isRef);

    // Explicit handles win over the rules.
    g.refSourceVertex = x;
    EXPECT_EQ(g.get_ref_source(), x);
    EXPECT_TRUE(g.isRefSource(x));
    EXPECT_FALSE(g.isRefSource(r1));

    SeqStringGraph empty(3, ids);
    EXPECT_EQ(empty.get_ref_source(), empty.null_vertex());
    EXPECT_EQ(empty.get_ref_sink(), empty.null_vertex());
}

TEST(SeqGraph, EdgeInsertionMergesIntoTheFirstParallelEdge) {
    IdFactory ids;
    SeqStringGraph g(3, ids);
    SV u = g.addVertex("A"), w = g.addVertex("C");
    g.addEdge(u, w, 2, false);
    EXPECT_FALSE(g.vertexData(u).isRef);
    g.addEdge(u, w, 3, true);  // merged: the vertex flags stay as they were
    ASSERT_EQ(g.edgeCount(), 1u);
    auto e = *boost::edges(g).first;
    EXPECT_EQ(g.edgeData(e).multiplicity, 5);
    EXPECT_TRUE(g.edgeData(e).isRef);
    EXPECT_FALSE(g.vertexData(u).isRef);
    g.addEdge(u, w, 1, false);
    EXPECT_TRUE(g.edgeData(e).isRef);
    EXPECT_EQ(g.edgeData(e).multiplicity, 6);
    SV v = g.addVertex("G");
    g.addEdge(w, v, 0, true);
    EXPECT_TRUE(g.vertexData(w).isRef);
    EXPECT_TRUE(g.vertexData(v).isRef);
    EXPECT_EQ(g.vertexData(v).id, 2);
}

TEST(SeqGraph, MultiSampleEdgeKeepsTheLargestSampleCounts) {
    struct Case {
        size_t capacity;
        std::vector<size_t> heap;
        int pruning;
    };
    for (const Case& c : {Case{1, {7}, 7}, Case{2, {3, 7}, 3}}) {
        MultiSampleEdge e;
        e.init(false, 3, c.capacity);
        EXPECT_EQ(e.sampleMultiplicities, (std::vector<size_t>{3}));
        e.addCounts(4);
        EXPECT_EQ(e.multiplicity, 7);
        EXPECT_EQ(e.sampleMultiplicity, 7u);
        e.endSample();
        std::vector<size_t> heap = e.sampleMultiplicities;
        std::sort(heap.begin(), heap.end());
        EXPECT_EQ(heap, c.heap) << "capacity " << c.capacity;
        EXPECT_EQ(e.sampleMultiplicity, 0u);
        EXPECT_EQ(e.pruningMultiplicity(), c.pruning);
    }
    MultiSampleEdge m;
    m.init(true, 12, 1);
    m.endSample();  // a closed empty sample pushes 0 and drops it again... the smallest goes
    EXPECT_EQ(m.pruningMultiplicity(), 12);
    MultiSampleEdge five;
    five.init(false, 5, 1);
    five.addCounts(7);
    EXPECT_EQ(five.dotLabel(), "12/5");
    MultiSampleEdge zero;
    zero.init(false, 0, 1);
    EXPECT_EQ(zero.dotLabel(), "0/0");
    EXPECT_EQ(SimpleEdge(0, false).dotLabel(), "0");
    EXPECT_EQ(SimpleEdge(12, true).dotLabel(), "12");
}

TEST(SeqGraph, KmerGraphCreatesEdgesWithItsCapacity) {
    IdFactory ids;
    SeqKmerGraph g(4, 2, ids);
    EXPECT_EQ(g.refSourceKmerIndex, -1);
    EXPECT_EQ(g.refSinkKmerIndex, -1);
    MultiSampleEdge e = g.createEdge(true, 3);
    EXPECT_TRUE(e.isRef);
    EXPECT_EQ(e.multiplicity, 3);
    EXPECT_EQ(e.singleSampleCapacity, 2u);
    EXPECT_EQ(e.pruningMultiplicity(), 3);

    KMerKey k{4, "ACGT", 0};
    MultiSampleKmerVertex rec;
    rec.kmer = &k;
    rec.id = ids.nextId();
    auto v = g.addVertexRecord(rec);
    EXPECT_EQ(vertexName(g.vertexData(v)), "MV_0_ACGT");
    EXPECT_EQ(g.color(v), boost::white_color);
    EXPECT_EQ(g.index1(v), 0u);
}

TEST(SeqGraphDeathTest, ContractChecks) {
    IdFactory ids;
    EXPECT_DEATH(SeqStringGraph(0, ids), "kmerSize >= 1");
    MultiSampleEdge e;
    EXPECT_DEATH(e.init(false, 1, 0), "singleSampleCapacity > 0");
}

}  // namespace
