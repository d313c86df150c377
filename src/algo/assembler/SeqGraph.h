// The two directed graphs of the local assemblers, both instances of one class template in namespace GRAPH:
//   SeqKmerGraph   - one vertex per k-mer, one edge per observed succession, per-sample support counts;
//   SeqStringGraph - vertices carry base strings, edges plain counts; made from a k-mer graph and simplified.
//
// Storage is a boost adjacency_list whose container choices are part of the behaviour: vertices sit in a linked
// list (a Vertex handle is a stable pointer, vertices iterate in insertion order), out-edges of a vertex in a
// vector in insertion order, in-edges likewise (bidirectional), and all edges in one linked list in global
// insertion order. The graph owns its vertex and edge records; removing a vertex takes its edges with it and
// invalidates only the handles of that vertex and its edges.
//
// Every vertex carries a colour (boost default_color_type: 0 white, 1 gray, 4 black), used as the traversal
// mark, and a free 64-bit scratch word (vertex_index1); every edge carries a colour used to mark edges for bulk
// removal (4). Traversals reset the marks they use; no caller may rely on them between operations.
//
// Vertex ids come from an IdFactory shared by all graphs of one assembler object (never shared between region
// tasks): ids are unique and grow in creation order, and name the vertices in Graphviz output.
//
// No locks: a graph and its IdFactory belong to one assembly task at a time. Broken calling contracts (a k-mer
// size below 1, an edge capacity of 0, an inconsistent edge) abort the process with the checked condition.
#pragma once

#include "algo/assembler/KMerKey.h"

#include <boost/graph/adjacency_list.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace GRAPH {

// Writes "contract violated: <condition>" to the standard error stream and aborts.
[[noreturn]] void contractViolation(const char* condition);

// The shared vertex-id counter: a new vertex takes the current value, then the counter grows by one.
struct IdFactory {
    int counter = 0;
    int nextId() { return counter++; }
};

struct vertex_data_t {
    using kind = boost::vertex_property_tag;
};
struct edge_data_t {
    using kind = boost::edge_property_tag;
};

// Vertex of a sequence graph: the bases it contributes to a path.
struct SeqStringVertex {
    std::string sequence;
    char info = 0;       // one annotation character appended to the Graphviz label; 0 for none
    bool isRef = false;  // an end of at least one reference edge
    int id = -1;
};

// Vertex of a k-mer graph. The key belongs to the k-mer factory and lives as long as it.
struct MultiSampleKmerVertex {
    KMerKey* kmer = nullptr;
    char info = 0;
    bool isRef = false;
    int id = -1;
    int kmerIndex = -1;  // index of the k-mer in the factory's table; -1 when unset
};

class SimpleEdge {
public:
    int multiplicity = 0;  // number of observations of this succession
    bool isRef = false;    // the edge lies on the reference path

    SimpleEdge() = default;
    SimpleEdge(int multiplicityArg, bool isRefArg) : multiplicity(multiplicityArg), isRef(isRefArg) {}
    virtual ~SimpleEdge() = default;
    SimpleEdge(const SimpleEdge&) = default;
    SimpleEdge& operator=(const SimpleEdge&) = default;

    // The decimal multiplicity.
    virtual std::string dotLabel() const;
};

// Edge of a k-mer graph: besides the total it keeps the largest per-sample counts seen so far (at most
// singleSampleCapacity of them once a sample is closed) in a min-heap whose top is the pruning multiplicity.
class MultiSampleEdge : public SimpleEdge {
public:
    size_t sampleMultiplicity = 0;     // count added since the current sample began
    size_t singleSampleCapacity = 1;   // how many per-sample counts are retained
    std::vector<size_t> sampleMultiplicities;  // min-heap

    MultiSampleEdge() = default;
    // Sets the flags and counts; the heap holds just `multiplicity`. A capacity of 0 is a contract violation.
    void init(bool isRefArg, size_t multiplicityArg, size_t singleSampleCapacityArg);
    void addCounts(int n);
    // Closes the current sample: its count joins the heap, the smallest is dropped past the capacity.
    void endSample();
    // The smallest kept per-sample count (0 for an edge never initialised).
    int pruningMultiplicity() const;
    // "<multiplicity>/<pruningMultiplicity>".
    std::string dotLabel() const override;
};

// Graphviz vertex names: "SV_<id>_<sequence>" and "MV_<id>_<k-mer bases>".
std::string vertexName(const SeqStringVertex& v);
std::string vertexName(const MultiSampleKmerVertex& v);
// The bases a vertex shows in its Graphviz label.
inline const std::string& vertexLabelBases(const SeqStringVertex& v) { return v.sequence; }
std::string vertexLabelBases(const MultiSampleKmerVertex& v);

template <class V, class E>
using GraphStorage = boost::adjacency_list<
    boost::vecS, boost::listS, boost::bidirectionalS,
    boost::property<boost::vertex_color_t, boost::default_color_type,
                    boost::property<boost::vertex_index1_t, uint64_t, boost::property<vertex_data_t, V>>>,
    boost::property<boost::edge_color_t, boost::default_color_type, boost::property<edge_data_t, E>>,
    boost::no_property, boost::listS>;

template <class V, class E>
class DirectedGraph : public GraphStorage<V, E> {
public:
    using Storage = GraphStorage<V, E>;
    using Vertex = typename boost::graph_traits<Storage>::vertex_descriptor;
    using Edge = typename boost::graph_traits<Storage>::edge_descriptor;

    DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph() = default;

    static Vertex null_vertex() { return boost::graph_traits<Storage>::null_vertex(); }

    // Removes every edge entering v (in in-edge order), then every edge leaving it, then v itself. A self-loop
    // is removed once. A null handle changes nothing and returns false.
    virtual bool removeVertex(Vertex v) {
        if (v == null_vertex()) return false;
        Storage& g = *this;
        while (boost::in_degree(v, g) > 0) boost::remove_edge(*boost::in_edges(v, g).first, g);
        while (boost::out_degree(v, g) > 0) boost::remove_edge(*boost::out_edges(v, g).first, g);
        boost::remove_vertex(v, g);
        return true;
    }

    // Record and mark access.
    V& vertexData(Vertex v) { return boost::get(vertex_data_t(), *this, v); }
    const V& vertexData(Vertex v) const { return boost::get(vertex_data_t(), *this, v); }
    E& edgeData(Edge e) { return boost::get(edge_data_t(), *this, e); }
    const E& edgeData(Edge e) const { return boost::get(edge_data_t(), *this, e); }
    boost::default_color_type& color(Vertex v) { return boost::get(boost::vertex_color, *this, v); }
    uint64_t& index1(Vertex v) { return boost::get(boost::vertex_index1, *this, v); }
    boost::default_color_type& edgeColor(Edge e) { return boost::get(boost::edge_color, *this, e); }

    size_t inDegree(Vertex v) const { return boost::in_degree(v, *this); }
    size_t outDegree(Vertex v) const { return boost::out_degree(v, *this); }
    size_t vertexCount() const { return boost::num_vertices(*this); }
    size_t edgeCount() const { return boost::num_edges(*this); }
    Vertex source(Edge e) const { return boost::source(e, *this); }
    Vertex target(Edge e) const { return boost::target(e, *this); }

    // Appends a vertex holding `record` (colour white, scratch word 0, no edges).
    Vertex addVertexRecord(V record) {
        Vertex v = boost::add_vertex(*this);
        color(v) = boost::white_color;
        index1(v) = 0;
        vertexData(v) = std::move(record);
        return v;
    }
    // Appends an edge u -> w holding `record` to the edge list, u's out-edges and w's in-edges.
    Edge addEdgeRecord(Vertex u, Vertex w, E record) {
        return boost::add_edge(u, w,
                               typename Storage::edge_property_type(
                                   boost::white_color, boost::property<edge_data_t, E>(std::move(record))),
                               *this)
            .first;
    }
    // The first out-edge of u that leads to w, if any.
    bool findEdge(Vertex u, Vertex w, Edge& found) const {
        for (auto [it, end] = boost::out_edges(u, *this); it != end; ++it)
            if (boost::target(*it, *this) == w) {
                found = *it;
                return true;
            }
        return false;
    }

    // Bulk removal: every edge coloured 4 is removed, in edge-list order. Callers colour all edges 0 first
    // (clearEdgeColors), then mark the ones to remove.
    void clearEdgeColors() {
        for (auto [it, end] = boost::edges(*this); it != end; ++it) edgeColor(*it) = boost::white_color;
    }
    void removeMarkedEdges() {
        auto [it, end] = boost::edges(*this);
        while (it != end) {
            Edge e = *it;
            ++it;
            if (edgeColor(e) == boost::black_color) boost::remove_edge(e, *this);
        }
    }
};

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    using Base = DirectedGraph<V, E>;
    using typename Base::Edge;
    using typename Base::Vertex;
    using Base::null_vertex;

    int kmerSize;
    Vertex refSourceVertex = null_vertex();
    Vertex refSinkVertex = null_vertex();
    IdFactory& idFactory;  // not owned

    SeqBaseGraph(int kmerSizeArg, IdFactory& factory) : kmerSize(kmerSizeArg), idFactory(factory) {
        if (kmerSize < 1) contractViolation("kmerSize >= 1");
    }

    // As the base removal; an explicit reference source or sink that is removed is unset, so that the
    // structural rules answer from then on instead of a dangling handle.
    bool removeVertex(Vertex v) override {
        if (v != null_vertex()) {
            if (v == refSourceVertex) refSourceVertex = null_vertex();
            if (v == refSinkVertex) refSinkVertex = null_vertex();
        }
        return Base::removeVertex(v);
    }

    bool hasRefInEdge(Vertex v) const {
        for (auto [it, end] = boost::in_edges(v, *this); it != end; ++it)
            if (this->edgeData(*it).isRef) return true;
        return false;
    }
    bool hasRefOutEdge(Vertex v) const {
        for (auto [it, end] = boost::out_edges(v, *this); it != end; ++it)
            if (this->edgeData(*it).isRef) return true;
        return false;
    }
    // The structural rules: no reference edge enters (leaves) v, and one leaves (enters) it or v is the
    // graph's only vertex.
    bool isRefSourceByRule(Vertex v) const {
        return !hasRefInEdge(v) && (hasRefOutEdge(v) || this->vertexCount() == 1);
    }
    bool isRefSinkByRule(Vertex v) const {
        return !hasRefOutEdge(v) && (hasRefInEdge(v) || this->vertexCount() == 1);
    }
    bool isRefSource(Vertex v) const {
        if (refSourceVertex != null_vertex()) return v == refSourceVertex;
        return isRefSourceByRule(v);
    }
    bool isRefSink(Vertex v) const {
        if (refSinkVertex != null_vertex()) return v == refSinkVertex;
        return isRefSinkByRule(v);
    }
    Vertex get_ref_source() const {
        if (refSourceVertex != null_vertex()) return refSourceVertex;
        for (auto [it, end] = boost::vertices(*this); it != end; ++it)
            if (isRefSourceByRule(*it)) return *it;
        return null_vertex();
    }
    Vertex get_ref_sink() const {
        if (refSinkVertex != null_vertex()) return refSinkVertex;
        for (auto [it, end] = boost::vertices(*this); it != end; ++it)
            if (isRefSinkByRule(*it)) return *it;
        return null_vertex();
    }

    // Graphviz text of the graph: edges in edge-list order (an edge with 0 < multiplicity < pruneFactor drawn
    // dotted grey; a reference edge repeated in red), then vertices in list order. With writeHeader false the
    // output is a fragment without the "digraph" wrapper. Stream errors are left to the stream.
    static std::ostream& printGraph(const SeqBaseGraph& graph, std::ostream& out, int pruneFactor,
                                    bool writeHeader) {
        if (writeHeader) out << "digraph assemblyGraphs {\n";
        for (auto [it, end] = boost::edges(graph); it != end; ++it) {
            const E& e = graph.edgeData(*it);
            std::string s = vertexName(graph.vertexData(graph.source(*it)));
            std::string t = vertexName(graph.vertexData(graph.target(*it)));
            out << '\t' << s << " -> " << t << " [";
            if (e.multiplicity > 0 && e.multiplicity < pruneFactor) out << "style=dotted,color=grey,";
            out << "label=\"" << e.dotLabel() << "\"];\n";
            if (e.isRef) out << '\t' << s << " -> " << t << " [color=red];\n";
        }
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
            const V& v = graph.vertexData(*it);
            out << '\t' << vertexName(v) << " [label=\"" << vertexLabelBases(v);
            if (v.info != 0) out << v.info;
            out << "\",shape=box]\n";
        }
        if (writeHeader) out << "}\n";
        return out;
    }

    // Colours black exactly the vertices reachable from start along the chosen directions, all others white.
    static void markReachable(SeqBaseGraph& graph, Vertex start, bool followIncoming, bool followOutgoing) {
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) graph.color(*it) = boost::white_color;
        std::vector<Vertex> stack;
        stack.reserve(graph.vertexCount() > 3 ? graph.vertexCount() / 2 : 1);
        stack.push_back(start);
        graph.color(start) = boost::gray_color;
        while (!stack.empty()) {
            Vertex v = stack.back();
            stack.pop_back();
            if (followOutgoing)
                for (auto [it, end] = boost::out_edges(v, graph); it != end; ++it) {
                    Vertex w = graph.target(*it);
                    if (graph.color(w) == boost::white_color) stack.push_back(w);
                }
            if (followIncoming)
                for (auto [it, end] = boost::in_edges(v, graph); it != end; ++it) {
                    Vertex w = graph.source(*it);
                    if (graph.color(w) == boost::white_color) stack.push_back(w);
                }
            graph.color(v) = boost::black_color;
        }
    }

    // Depth-first search from every unvisited vertex along out-edges (explicit stack); true when an edge to a
    // vertex on the current path (a self-loop included) exists.
    static bool hasCycle(SeqBaseGraph& graph) {
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) graph.color(*it) = boost::white_color;
        bool cycle = false;
        std::vector<std::pair<Vertex, size_t>> stack;
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
            if (graph.color(*it) != boost::white_color) continue;
            graph.color(*it) = boost::gray_color;
            stack.emplace_back(*it, 0);
            while (!stack.empty()) {
                auto& [v, next] = stack.back();
                if (next < graph.outDegree(v)) {
                    Vertex w = graph.target(*std::next(boost::out_edges(v, graph).first, next));
                    ++next;
                    if (graph.color(w) == boost::white_color) {
                        graph.color(w) = boost::gray_color;
                        stack.emplace_back(w, 0);
                    } else if (graph.color(w) == boost::gray_color) {
                        cycle = true;
                    }
                } else {
                    graph.color(v) = boost::black_color;
                    stack.pop_back();
                }
            }
        }
        return cycle;
    }
};

class SeqStringGraph;

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    int singleSampleCapacity;     // capacity of every edge the graph creates; positive
    int refSourceKmerIndex = -1;  // factory index of the reference source k-mer; -1 until threaded
    int refSinkKmerIndex = -1;

    SeqKmerGraph(int kmerSize, int singleSampleCapacityArg, IdFactory& factory);

    // A new edge record initialised with the flag, the count and the graph's per-sample capacity; the caller
    // adds it to the graph.
    virtual MultiSampleEdge createEdge(bool isRef, int multiplicity);

    // A new sequence graph (owned by the caller) with one vertex per k-mer vertex, in vertex-list order: the
    // whole k-mer for a vertex without in-edges, else its last base; edges merged by (source, target). Ids come
    // from `factory`; both reference handles of the result are null.
    static std::unique_ptr<SeqStringGraph> convertToSeqStringGraph(SeqKmerGraph& graph, IdFactory& factory);

    static bool hasCycle(SeqKmerGraph& graph) { return SeqBaseGraph::hasCycle(graph); }

    // Chain pruning of the k-mer graph (defined with the pruning code). A chain is the list of its edges.
    using Chain = std::vector<Edge>;
    static std::vector<Chain> collectChains(SeqKmerGraph& graph);
    void pruneLowWeightChains(int pruneFactor);
    void pruneChainsAdaptively(int maxVariants, double initErrorRate, double minLod, double minSeedLod);
    std::vector<Chain> selectErrorChains(const std::vector<Chain>& chains, double errorRate, int maxVariants,
                                         double minLod, double minSeedLod);

    // The path-graph assembler's chain cleaning, in two calls: the caller clears every edge colour, then
    // markSupportedChains colours 4 (black) every edge of each unbranched chain that has a reference edge or an
    // edge whose pruning multiplicity reaches pruneFactor; the caller removes every edge not coloured 4
    // (removeUnmarkedEdges). Edges of cycles made only of linear vertices belong to no chain and stay unmarked.
    void markSupportedChains(int pruneFactor);
    void removeUnmarkedEdges();
    // Removes the vertices left without edges, except the reference source.
    void removeSingletonOrphanVertices();

    // Graphviz text of a k-mer graph: edges in edge-list order (0 < multiplicity < pruneFactor drawn dotted
    // grey; label "multiplicity/pruning multiplicity"; a reference edge repeated in red), then vertices labelled
    // with their k-mer's last base (the whole k-mer without in-edges) and info character. complete adds the
    // "digraph" wrapper.
    static std::ostream& printGraph(const SeqKmerGraph& graph, std::ostream& out, int pruneFactor, bool complete);
};

// The sequence graph. Simplification steps create vertices and add edges only through addVertex (rule 1) and
// addEdge (rule 2), so how many ids a step draws is fixed.
class SeqStringGraph : public SeqBaseGraph<SeqStringVertex, SimpleEdge> {
public:
    SeqStringGraph(int kmerSize, IdFactory& factory) : SeqBaseGraph(kmerSize, factory) {}

    // Rule 1: a vertex with `sequence`, info 0, not reference, and the factory's next id.
    Vertex addVertex(std::string sequence);
    // A vertex with the same sequence, info and id as `record` (no id drawn), not reference.
    Vertex copyVertex(const SeqStringVertex& record);
    // Rule 2: when u already leads to w, the first such edge gains the count and the flag (a true flag stays
    // true; vertex flags untouched). Otherwise a new edge is appended, and a reference edge marks u and w.
    Edge addEdge(Vertex u, Vertex w, int multiplicity, bool isRef);

    // Simplification. simplifyGraph zips chains once, then runs passes until one changes nothing (true), or
    // stops after 101 passes that all reported a change (false; with debug the graph goes to
    // prefix + "debugMeMark.dot"). From the eighth pass on, a pass that reports a change but leaves the ids,
    // edges and counts as the previous pass left them also ends the loop with true. A passLimit of 0 or less
    // runs only the chain zip.
    static bool simplifyGraph(bool debug, SeqStringGraph& graph, const std::string& prefix, int passLimit);
    // One pass: diamonds, tails, suffix splits, suffix merges, chain zip; without debug the first step that
    // changes the graph ends the pass. With debug every step runs and the graph is dumped after each.
    static bool simplifyPass(SeqStringGraph& graph, int pass, const std::string& prefix, bool debug);
    // Zips every linear chain whose start is found in one walk before any change.
    static bool simplifyChains(SeqStringGraph& graph);
    static void collectChain(SeqStringGraph& graph, Vertex start, std::vector<Vertex>& chain);
    // Replaces a chain of two or more vertices by one vertex holding their concatenated sequences.
    static bool zipChain(SeqStringGraph& graph, const std::vector<Vertex>& chain);
    // With debug: the name and the Graphviz text of the graph on the standard error stream.
    static void dumpGraph(SeqStringGraph& graph, const std::string& name, bool debug);
};

// Removal of isolated vertices: walking the vertex list, every vertex without edges that is not the reference
// source (judged against the vertices still present) is removed.
template <class G>
void removeSingletonOrphanVertices(G& graph) {
    auto [it, end] = boost::vertices(graph);
    while (it != end) {
        auto v = *it;
        ++it;
        if (graph.inDegree(v) == 0 && graph.outDegree(v) == 0 && !graph.isRefSource(v)) graph.removeVertex(v);
    }
}

struct SeqBaseGraphUtil {
    // Keeps only the vertices on some path from the reference source to the reference sink; both must exist.
    template <class G>
    static void removePathsNotConnectedToRef(G& graph) {
        auto source = graph.get_ref_source();
        if (source == graph.null_vertex()) contractViolation("refSourceVertex != graph.null_vertex()");
        auto sink = graph.get_ref_sink();
        if (sink == graph.null_vertex()) contractViolation("refSinkVertex != graph.null_vertex()");
        G::markReachable(graph, source, false, true);
        for (auto [it, end] = boost::vertices(graph); it != end; ++it)
            graph.index1(*it) = graph.color(*it) == boost::black_color ? 1 : 0;
        G::markReachable(graph, sink, true, false);
        auto [it, end] = boost::vertices(graph);
        while (it != end) {
            auto v = *it;
            ++it;
            if (graph.index1(v) != 0 && graph.color(v) == boost::black_color) continue;
            graph.removeVertex(v);
        }
    }
};

}  // namespace GRAPH
