/*
 * Repeats a fixed series of merging steps on a sequence graph until a pass changes nothing, two
 * late passes leave the same graph or a pass limit is reached. simplifyGraph zips linear chains
 * once and then drives simplifyPass, which tries diamonds, tails, suffix splitting, suffix merging
 * and chains in that order. Splitting precedes merging because it leaves equal suffix vertices
 * that the merge folds into their successor. Handles and iterators taken before a successful step
 * must not be reused.
 */
#include "algo/assembler/SeqGraphSimplify.h"

#include "base/Logger.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

namespace GRAPH {

namespace {

Logger logger("SeqGraphUtil");

using Vertex = SeqStringGraph::Vertex;
using Edge = SeqStringGraph::Edge;

// The graph as a pass left it: vertex ids in list order and the edges in edge-list order, parallel edges
// merged into the first one as the graph's edge insertion would. Draws no ids.
struct Snapshot {
    struct SnapEdge {
        int multiplicity;
        bool isRef;
        size_t source;
        size_t target;
    };
    int kmerSize = 0;
    std::vector<int> ids;
    std::vector<SnapEdge> edges;

    explicit Snapshot(SeqStringGraph& graph) : kmerSize(graph.kmerSize) {
        std::map<Vertex, size_t> index;
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
            index.emplace(*it, ids.size());
            ids.push_back(graph.vertexData(*it).id);
        }
        // Keyed by the list positions of both ends: an edge 0->1 with count 2 and a later 0->1
        // with count 3 are stored once with count 5.
        std::map<std::pair<size_t, size_t>, size_t> byEnds;
        for (auto [it, end] = boost::edges(graph); it != end; ++it) {
            const SimpleEdge& e = graph.edgeData(*it);
            std::pair<size_t, size_t> ends(index.at(graph.source(*it)), index.at(graph.target(*it)));
            auto [pos, fresh] = byEnds.emplace(ends, edges.size());
            if (fresh) {
                edges.push_back({e.multiplicity, e.isRef, ends.first, ends.second});
            } else {
                edges[pos->second].multiplicity += e.multiplicity;
                if (e.isRef) edges[pos->second].isRef = true;
            }
        }
    }

    // Ids are compared as well as shape, so replacing a vertex by an identical one under a new id
    // counts as a change. The size checks come first to keep ids[i] and edges[i] in range.
    bool equals(SeqStringGraph& graph) const {
        if (graph.kmerSize != kmerSize || graph.vertexCount() != ids.size() || graph.edgeCount() != edges.size())
            return false;
        std::map<Vertex, size_t> index;
        size_t i = 0;
        for (auto [it, end] = boost::vertices(graph); it != end; ++it, ++i) {
            if (graph.vertexData(*it).id != ids[i]) return false;
            index.emplace(*it, i);
        }
        i = 0;
        for (auto [it, end] = boost::edges(graph); it != end; ++it, ++i) {
            const SimpleEdge& e = graph.edgeData(*it);
            const SnapEdge& s = edges[i];
            if (e.multiplicity != s.multiplicity || e.isRef != s.isRef || index.at(graph.source(*it)) != s.source ||
                index.at(graph.target(*it)) != s.target)
                return false;
        }
        return true;
    }
};

std::string dumpName(const char* format, const std::string& prefix, int pass) {
    char buffer[1024];
    snprintf(buffer, sizeof buffer, format, prefix.c_str(), pass);
    return buffer;
}

// Ids are remembered across restarts because even a refused split can draw an id. Each vertex is
// tried once per call, and vertices created by a split get their turn after the restart.
bool splitSuffixStep(SeqStringGraph& graph) {
    bool changed = false;
    std::set<int> tried;
    for (bool restart = true; restart;) {
        restart = false;
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
            if (!tried.insert(graph.vertexData(*it).id).second) continue;
            if (SplitCommonSuffix::split(graph, *it)) {
                changed = restart = true;
                break;
            }
        }
    }
    return changed;
}

// Keeps no record of tried vertices, since a refused merge leaves the graph and the id sequence
// untouched.
bool mergeSuffixStep(SeqStringGraph& graph) {
    bool changed = false;
    for (bool restart = true; restart;) {
        restart = false;
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
            if (MergeCommonSuffix::merge(graph, *it)) {
                changed = restart = true;
                break;
            }
        }
    }
    return changed;
}

}  // namespace

// Walks on while the current vertex has one way out, the next has one way in and both agree on
// isRef. The starts chosen by simplifyChains rule out an endless walk: returning to the start
// would need it to have a single in-edge from a vertex with a single out-edge, which no start has.
void SeqStringGraph::collectChain(SeqStringGraph& graph, Vertex start, std::vector<Vertex>& chain) {
    chain.push_back(start);
    Vertex current = start;
    while (graph.outDegree(current) == 1) {
        Vertex next = graph.target(*boost::out_edges(current, graph).first);
        if (graph.inDegree(next) != 1 || next == current ||
            graph.vertexData(next).isRef != graph.vertexData(current).isRef)
            break;
        chain.push_back(next);
        current = next;
    }
}

bool SeqStringGraph::zipChain(SeqStringGraph& graph, const std::vector<Vertex>& chain) {
    if (chain.empty() || chain.front() == chain.back()) return false;
    std::string sequence;
    for (Vertex v : chain) sequence += graph.vertexData(v).sequence;
    Vertex zipped = graph.addVertex(std::move(sequence));
    std::vector<Edge> outs(boost::out_edges(chain.back(), graph).first, boost::out_edges(chain.back(), graph).second);
    for (Edge e : outs) {
        const SimpleEdge& rec = graph.edgeData(e);
        graph.addEdge(zipped, graph.target(e), rec.multiplicity, rec.isRef);
    }
    // Collected after the out-edges were added, which matters when the chain leads back to its own
    // front: for A->B->A the loop above added zipped->A, which is found here and becomes the
    // self-loop zipped->zipped before A and B are removed.
    std::vector<Edge> ins(boost::in_edges(chain.front(), graph).first, boost::in_edges(chain.front(), graph).second);
    for (Edge e : ins) {
        const SimpleEdge& rec = graph.edgeData(e);
        graph.addEdge(graph.source(e), zipped, rec.multiplicity, rec.isRef);
    }
    for (Vertex v : chain) graph.removeVertex(v);
    return true;
}

bool SeqStringGraph::simplifyChains(SeqStringGraph& graph) {
    // No start is swallowed by another start's chain, because a chain only enters vertices whose
    // single predecessor has one out-edge. The stored handles therefore stay valid while chains
    // are zipped.
    std::vector<Vertex> starts;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        Vertex v = *it;
        if (graph.outDegree(v) != 1) continue;
        if (graph.inDegree(v) != 1 || graph.outDegree(graph.source(*boost::in_edges(v, graph).first)) >= 2)
            starts.push_back(v);
    }
    bool zipped = false;
    for (Vertex start : starts) {
        std::vector<Vertex> chain;
        collectChain(graph, start, chain);
        if (zipChain(graph, chain)) zipped = true;
    }
    return zipped;
}

void SeqStringGraph::dumpGraph(SeqStringGraph& graph, const std::string& name, bool debug) {
    if (!debug) return;
    std::cerr << name << std::endl;
    printGraph(graph, std::cerr, 0, true);
}

// Without debug a pass stops at the first step that changes the graph, and the next pass starts
// again with diamonds. With debug every step runs, as |= does not skip its right-hand call, so the
// number of passes can differ between the modes.
bool SeqStringGraph::simplifyPass(SeqStringGraph& graph, int pass, const std::string& prefix, bool debug) {
    if (!debug) {
        if (MergeDiamonds::merge(graph)) return true;
        if (MergeTails::merge(graph)) return true;
        if (splitSuffixStep(graph)) return true;
        if (mergeSuffixStep(graph)) return true;
        return simplifyChains(graph);
    }
    bool changed = false;
    dumpGraph(graph, dumpName("%ssimplifyGraph.%d.1.dot", prefix, pass), true);
    changed |= MergeDiamonds::merge(graph);
    dumpGraph(graph, dumpName("%ssimplifyGraph.%d.2.diamonds.dot", prefix, pass), true);
    changed |= MergeTails::merge(graph);
    dumpGraph(graph, dumpName("%ssimplifyGraph.%d.2.tails.dot", prefix, pass), true);
    changed |= splitSuffixStep(graph);
    dumpGraph(graph, dumpName("%ssimplifyGraph.%d.3.split_suffix.dot", prefix, pass), true);
    changed |= mergeSuffixStep(graph);
    dumpGraph(graph, dumpName("%ssimplifyGraph.%d.4.merge_suffix.dot", prefix, pass), true);
    changed |= simplifyChains(graph);
    return changed;
}

// False means that 101 passes ran without settling. Reaching passLimit counts as success and is
// tested first, so a limit of 101 still gives true.
bool SeqStringGraph::simplifyGraph(bool debug, SeqStringGraph& graph, const std::string& prefix, int passLimit) {
    simplifyChains(graph);
    if (passLimit <= 0) return true;
    std::unique_ptr<Snapshot> snapshot;
    for (int pass = 0;;) {
        if (!simplifyPass(graph, pass, prefix, debug)) return true;
        // The first snapshot is taken after pass index 6 and first compared after index 7; from
        // then on each pass is compared with the one before it.
        if (pass > 5) {
            if (snapshot && snapshot->equals(graph)) return true;
            snapshot = std::make_unique<Snapshot>(graph);
        }
        pass++;
        if (pass == passLimit) return true;
        if (pass == 101) {
            if (debug) {
                logger.warn("Infinite loop detected in simpliciation routines.  Writing current graph to "
                            "debugMeMark.dot");
                std::ofstream out(prefix + "debugMeMark.dot", std::ios::out | std::ios::trunc);
                if (out) printGraph(graph, out, 0, true);
            }
            return false;
        }
    }
}

}  // namespace GRAPH
