/*
 * Checks the assembly graphs on small hand-built inputs: vertex and edge bookkeeping, the choice
 * of reference source and sink, merging of parallel edges, multi-sample counts, text output,
 * conversion from k-mer to sequence graph, and the cleaning passes. The earlier tests build graphs
 * through addVertex and addEdge; the later ones use the NamedGraph and KmerGraphFixture helpers,
 * whose compact text lists vertices as id:sequence and edges as from>to:multiplicity, with * and R
 * marking the reference. Vertex ids come from an IdFactory handed to each graph, so graphs that
 * share a factory also share one run of numbers.
 */
#include "algo/assembler/SeqGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace GRAPH;

namespace {

using SV = SeqStringGraph::Vertex;

// Keeps the graph's own iteration order instead of sorting, so a comparison against the result
// also pins the order of the vertices that survive a removal.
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
    // A self-loop is both an incoming and an outgoing edge of b. A removal that walks both lists
    // would meet it twice, which the edge count after the removal would show.
    g.addEdge(b, b, 2, false);  // self-loop
    g.addEdge(b, c, 3, false);
    g.addEdge(a, c, 4, false);
    // Four vertices took the ids 0 to 3; adding edges draws nothing from the factory.
    EXPECT_EQ(ids.counter, 4);

    EXPECT_TRUE(g.removeVertex(lone));
    EXPECT_EQ(g.vertexCount(), 3u);
    EXPECT_EQ(g.edgeCount(), 4u);

    // b holds three of the four edges (a to b, b to b, b to c), so a to c with multiplicity 4 must
    // be the one left. The handles a and c are compared again below, so they have to stay valid
    // while other vertices go.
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
    // With a single vertex there is no reference edge to go by, and that vertex answers as both
    // source and sink.
    EXPECT_EQ(one.get_ref_source(), only);
    EXPECT_EQ(one.get_ref_sink(), only);
    EXPECT_TRUE(one.isRefSource(only));

    // Reference path r1 -> r2 -> r3, created after a non-reference vertex and out of list order.
    SeqStringGraph g(3, ids);
    SV x = g.addVertex("X");
    SV r3 = g.addVertex("C"), r1 = g.addVertex("A"), r2 = g.addVertex("B");
    // x has no incoming edge, just like r1, so that alone cannot make a vertex the source. What
    // sets r1 apart is that its outgoing edge is a reference edge.
    g.addEdge(x, r2, 5, false);
    g.addEdge(r2, r3, 1, true);
    g.addEdge(r1, r2, 1, true);
    EXPECT_EQ(g.get_ref_source(), r1);
    EXPECT_EQ(g.get_ref_sink(), r3);
    EXPECT_FALSE(g.isRefSource(x));
    // Creating a reference edge flags both of its ends, so three vertices are marked by two edges.
    // x only has a plain edge and stays unmarked.
    EXPECT_TRUE(g.vertexData(r1).isRef && g.vertexData(r2).isRef && g.vertexData(r3).isRef);
    EXPECT_FALSE(g.vertexData(x).isRef);

    // Explicit handles win over the rules.
    g.refSourceVertex = x;
    EXPECT_EQ(g.get_ref_source(), x);
    EXPECT_TRUE(g.isRefSource(x));
    // r1 still satisfies the edge rule, but the explicit handle replaces the rule instead of
    // adding a second source.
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
    // The second insertion adds to the first edge, 2 + 3 = 5, and creates no new one.
    EXPECT_EQ(g.edgeData(e).multiplicity, 5);
    EXPECT_TRUE(g.edgeData(e).isRef);
    EXPECT_FALSE(g.vertexData(u).isRef);
    g.addEdge(u, w, 1, false);
    // The reference flag of an edge only gets switched on by merging: a later plain insertion
    // raises the count to 6 and leaves the flag set.
    EXPECT_TRUE(g.edgeData(e).isRef);
    EXPECT_EQ(g.edgeData(e).multiplicity, 6);
    SV v = g.addVertex("G");
    // No edge w to v exists yet, so this one is created, even with multiplicity 0. Creation flags
    // both ends as reference, which the merge above did not do.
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
    // init seeds the kept counts with 3 and also starts the open sample at 3, so addCounts(4)
    // makes it 7. Closing the sample adds 7 to the kept counts: capacity 1 then drops the 3 and
    // keeps {7}, capacity 2 keeps both. The pruning multiplicity is the smallest count kept, 7 or
    // 3.
    for (const Case& c : {Case{1, {7}, 7}, Case{2, {3, 7}, 3}}) {
        MultiSampleEdge e;
        e.init(false, 3, c.capacity);
        EXPECT_EQ(e.sampleMultiplicities, (std::vector<size_t>{3}));
        e.addCounts(4);
        EXPECT_EQ(e.multiplicity, 7);
        EXPECT_EQ(e.sampleMultiplicity, 7u);
        e.endSample();
        // The order inside the heap is not part of the contract, so a sorted copy is compared and
        // the edge itself is left alone.
        std::vector<size_t> heap = e.sampleMultiplicities;
        std::sort(heap.begin(), heap.end());
        EXPECT_EQ(heap, c.heap) << "capacity " << c.capacity;
        EXPECT_EQ(e.sampleMultiplicity, 0u);
        EXPECT_EQ(e.pruningMultiplicity(), c.pruning);
    }
    MultiSampleEdge m;
    m.init(true, 12, 1);
    m.endSample();  // a closed empty sample pushes 0 and drops it again... the smallest goes
    // Capacity 1 keeps a single count and the largest one wins, so closing a sample right after
    // init cannot push the pruning multiplicity below 12.
    EXPECT_EQ(m.pruningMultiplicity(), 12);
    MultiSampleEdge five;
    five.init(false, 5, 1);
    five.addCounts(7);
    // The label is total/pruning. The total is 5 + 7 = 12, but the sample is still open, so the
    // seeded 5 is the only count kept so far.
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
    // The edge comes back without being attached to any vertex. The graph supplies its own
    // capacity of 2, and the initial count of 3 is also the pruning multiplicity until a sample is
    // closed.
    MultiSampleEdge e = g.createEdge(true, 3);
    EXPECT_TRUE(e.isRef);
    EXPECT_EQ(e.multiplicity, 3);
    EXPECT_EQ(e.singleSampleCapacity, 2u);
    EXPECT_EQ(e.pruningMultiplicity(), 3);

    // The vertex record stores a pointer to this key, so the key must stay alive for as long as
    // the vertex name is read through it.
    KMerKey k{4, "ACGT", 0};
    MultiSampleKmerVertex rec;
    rec.kmer = &k;
    rec.id = ids.nextId();
    auto v = g.addVertexRecord(rec);
    EXPECT_EQ(vertexName(g.vertexData(v)), "MV_0_ACGT");
    EXPECT_EQ(g.color(v), boost::white_color);
    EXPECT_EQ(g.index1(v), 0u);
}

// Broken contracts end the process instead of throwing, so each one needs a death test, whose
// pattern is matched against what the dying process writes to stderr. GoogleTest runs suites named
// *DeathTest before the others.
TEST(SeqGraphDeathTest, ContractChecks) {
    IdFactory ids;
    EXPECT_DEATH(SeqStringGraph(0, ids), "kmerSize >= 1");
    MultiSampleEdge e;
    EXPECT_DEATH(e.init(false, 1, 0), "singleSampleCapacity > 0");
}

}  // namespace

#include "GraphFixture.h"

namespace {

using graphtest::KmerGraphFixture;
using graphtest::NamedGraph;

TEST(SeqGraphUtil, PrintGraphText) {
    IdFactory ids;
    SeqStringGraph empty(3, ids);
    std::ostringstream a, b;
    // The last argument switches the enclosing digraph lines on or off; without them an empty
    // graph prints nothing at all.
    SeqStringGraph::printGraph(empty, a, 2, true);
    SeqStringGraph::printGraph(empty, b, 2, false);
    EXPECT_EQ(a.str(), "digraph assemblyGraphs {\n}\n");
    EXPECT_EQ(b.str(), "");

    NamedGraph n;
    n.add("a", "ACG");
    n.add("b", "T");
    n.add("c", "");
    n.edge("a", "b", 3, true);
    n.edge("b", "c", 0);
    // The info character is appended to the vertex label, giving T+, but not to the vertex name
    // used in the edge lines.
    n.g.vertexData(n.v["b"]).info = '+';
    std::ostringstream out;
    SeqStringGraph::printGraph(n.g, out, 4, true);
    // A reference edge gives two lines, its labelled one and a red one. Multiplicity 3 lies below
    // the prune factor 4 and is drawn dotted, while the edge with 0 keeps the plain style.
    EXPECT_EQ(out.str(),
              "digraph assemblyGraphs {\n"
              "\tSV_0_ACG -> SV_1_T [style=dotted,color=grey,label=\"3\"];\n"
              "\tSV_0_ACG -> SV_1_T [color=red];\n"
              "\tSV_1_T -> SV_2_ [label=\"0\"];\n"
              "\tSV_0_ACG [label=\"ACG\",shape=box]\n"
              "\tSV_1_T [label=\"T+\",shape=box]\n"
              "\tSV_2_ [label=\"\",shape=box]\n"
              "}\n");
    // Styling only below the prune factor: multiplicity 3 is not dotted with factor 3, 0 never is.
    for (int factor : {3, 0, 1}) {
        std::ostringstream o;
        SeqStringGraph::printGraph(n.g, o, factor, false);
        EXPECT_EQ(o.str().find("dotted"), std::string::npos) << factor;
    }
}

TEST(SeqGraphUtil, ConversionKeepsKmersAndCounts) {
    KmerGraphFixture k(3);
    k.thread("ACGTA", true, 2);
    k.thread("ACGTA", false, 3);
    k.thread("TTAG", false);  // a separate head keeps its whole k-mer
    k.g.vertexData(k.byKmer["CGT"]).info = '+';
    IdFactory ids;
    ids.counter = 100;
    // The k-mers ACG, CGT, GTA become ACG, T, A: a vertex with a predecessor keeps only its last
    // base, so a walk spells ACGTA again. The two threadings add up to 2 + 3 = 5 on each edge. The
    // five vertices take new ids 100 to 104 from the factory passed in, not those of the k-mer
    // graph.
    auto s = SeqKmerGraph::convertToSeqStringGraph(k.g, ids);
    EXPECT_EQ(graphtest::describe(*s),
              "V 100:ACG* 101:T* 102:A* 103:TTA 104:G | E 100>101:5R 101>102:5R 103>104:1");
    EXPECT_EQ(s->vertexData(*std::next(boost::vertices(*s).first)).info, '+');
    EXPECT_EQ(s->refSourceVertex, s->null_vertex());
    EXPECT_EQ(s->kmerSize, 3);
    EXPECT_EQ(ids.counter, 105);
}

TEST(SeqGraphUtil, RemovePathsNotConnectedToRef) {
    // Reference r0..r3; a bubble r1 -> b -> r2 stays; a branch r1 -> d1 -> d2 that never returns goes, as do
    // a head h -> r2 fed from outside and an unconnected pair.
    NamedGraph n;
    for (const char* r : {"r0", "r1", "r2", "r3"}) n.add(r, "A");
    n.add("b", "C");
    n.add("d1", "G");
    n.add("d2", "G");
    n.add("h", "T");
    n.add("x", "T");
    n.add("y", "T");
    n.edge("r0", "r1", 1, true);
    n.edge("r1", "r2", 1, true);
    n.edge("r2", "r3", 1, true);
    n.edge("r1", "b", 1);
    n.edge("b", "r2", 1);
    n.edge("r1", "d1", 1);
    n.edge("d1", "d2", 1);
    n.edge("h", "r2", 1);
    n.edge("x", "y", 1);
    // A vertex stays only if it is reachable from the reference source and can itself reach the
    // reference sink. d1 and d2 fail the second test, h fails the first, x and y fail both, and b
    // passes both.
    SeqBaseGraphUtil::removePathsNotConnectedToRef(n.g);
    EXPECT_EQ(n.str(), "V 0:A* 1:A* 2:A* 3:A* 4:C | E 0>1:1R 1>2:1R 2>3:1R 1>4:1 4>2:1");

    IdFactory ids;
    SeqStringGraph none(3, ids);
    // Two vertices are needed here: a single one would count as its own source and sink, and the
    // check would not fire.
    none.addVertex("A");
    none.addVertex("C");
    EXPECT_DEATH(SeqBaseGraphUtil::removePathsNotConnectedToRef(none), "refSourceVertex != graph.null_vertex");
}

TEST(SeqGraphUtil, RemoveSingletonOrphanVertices) {
    NamedGraph n;
    n.add("a", "A");
    n.add("src", "C");
    n.add("b", "G");
    n.add("c", "T");
    n.add("d", "T");
    n.edge("c", "d", 1);
    n.g.refSourceVertex = n.v["src"];
    // a and b have no edges and go. src has none either but is kept as the explicit source, and c
    // and d are kept by the edge between them.
    removeSingletonOrphanVertices(n.g);
    EXPECT_EQ(n.str(), "V 1:C 3:T 4:T | E 3>4:1");

    // Only isolated vertices and no explicit source: the last one is by then the only vertex.
    NamedGraph m;
    m.add("a", "A");
    m.add("b", "C");
    m.add("c", "G");
    removeSingletonOrphanVertices(m.g);
    EXPECT_EQ(m.str(), "V 2:G | E");
}

TEST(SeqGraphUtil, MarkReachableAndCycles) {
    KmerGraphFixture diamond(3);
    // Both threads start at AAC and then part, so there is a fork but no way back to an earlier
    // vertex.
    diamond.thread("AACCG", true);
    diamond.thread("AACTG", false);
    EXPECT_FALSE(SeqKmerGraph::hasCycle(diamond.g));

    KmerGraphFixture loop(3);
    loop.thread("AAAA", true);  // AAA -> AAA
    EXPECT_TRUE(SeqKmerGraph::hasCycle(loop.g));

    KmerGraphFixture ring(3);
    ring.thread("ACGTTACGT", false);  // a repeat closes a longer cycle found from a later vertex too
    EXPECT_TRUE(SeqKmerGraph::hasCycle(ring.g));

    // The k-mer graph takes the same cleaning: a branch that leaves the reference for good goes, then an
    // isolated k-mer.
    KmerGraphFixture branch(3);
    branch.thread("AACCGTT", true);
    branch.thread("AACCAAA", false);
    branch.vertexOf("GGG", false);
    SeqBaseGraphUtil::removePathsNotConnectedToRef(branch.g);
    // AACCGTT gives five 3-mers joined by four edges. CCA, CAA and AAA leave the reference and
    // never return, and GGG touches no edge, so all four are removed.
    EXPECT_EQ(branch.g.vertexCount(), 5u);
    EXPECT_EQ(branch.g.edgeCount(), 4u);
    branch.byKmer.clear();  // handles of removed k-mers are gone
    branch.vertexOf("TTT", false);
    EXPECT_EQ(branch.g.vertexCount(), 6u);
    removeSingletonOrphanVertices(branch.g);
    EXPECT_EQ(branch.g.vertexCount(), 5u);

    auto s = SeqKmerGraph::convertToSeqStringGraph(diamond.g, diamond.ids);
    SeqStringGraph::Vertex first = *boost::vertices(*s).first;
    SeqStringGraph::markReachable(*s, first, false, true);
    int black = 0;
    for (auto [it, end] = boost::vertices(*s); it != end; ++it) black += s->color(*it) == boost::black_color;
    EXPECT_EQ(black, (int)s->vertexCount());
    // The other vertices were all black after the call above and must end white, so each call has
    // to reset the colours first. The first vertex has no incoming edge, so the walk with the two
    // flags swapped gets no further than itself.
    SeqStringGraph::markReachable(*s, first, true, false);
    for (auto [it, end] = boost::vertices(*s); it != end; ++it)
        EXPECT_EQ(s->color(*it), *it == first ? boost::black_color : boost::white_color);
}

}  // namespace
