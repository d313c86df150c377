// The steps of sequence-graph simplification that move bases shared by parallel branches into one vertex:
// diamonds (MergeDiamonds), fans of dead-end tails (MergeTails), common suffixes of converging branches split
// off (SplitCommonSuffix) and folded back into the vertex they lead to (MergeCommonSuffix).
//
// Every step edits the graph in place through the graph's two editing rules and draws vertex ids from its
// IdFactory in a fixed order (ids drawn for vertices that never enter the graph stay drawn), so the resulting
// ids are reproducible. Handles of removed vertices become invalid. No locks: one task owns the graph.
#pragma once

#include "algo/assembler/SeqGraph.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace GRAPH {

// One split attempt over two or more vertices: measure their shared prefix and suffix, build the replacement
// (prefix vertex, one middle per non-empty remainder, suffix vertex) in a small graph of its own that draws ids
// from the same factory, then transplant it into the graph between top and bottom.
class SplitSharedSequence {
public:
    using Vertex = SeqStringGraph::Vertex;

    SeqStringGraph& graph;
    std::string commonPrefix;
    std::string commonSuffix;
    Vertex prefixVertex = SeqStringGraph::null_vertex();
    Vertex suffixVertex = SeqStringGraph::null_vertex();
    std::vector<Vertex>& toSplits;
    std::unique_ptr<SeqStringGraph> splitGraph;
    std::list<Vertex> middleVertices;

    SplitSharedSequence(SeqStringGraph& graphArg, std::vector<Vertex>& toSplitsArg);
    virtual ~SplitSharedSequence() = default;

    // The longest prefix shared by all sequences, then the longest suffix of what the shortest one has left.
    static void commonPrefixAndSuffix(SeqStringGraph& graph, const std::vector<Vertex>& vertices,
                                      std::string& prefix, std::string& suffix);
    void buildSplitGraph();
    // Replaces toSplits in the graph by the split structure; top and bottom may be null.
    void update(Vertex top, Vertex bottom);
};

struct MergeDiamonds {
    static bool merge(SeqStringGraph& graph);
};

struct MergeTails {
    static bool merge(SeqStringGraph& graph);
};

struct SplitCommonSuffix {
    static bool split(SeqStringGraph& graph, SeqStringGraph::Vertex v);
};

struct MergeCommonSuffix {
    static bool canMerge(SeqStringGraph& graph, SeqStringGraph::Vertex v,
                         const std::vector<SeqStringGraph::Vertex>& predecessors);
    static bool merge(SeqStringGraph& graph, SeqStringGraph::Vertex v);
};

}  // namespace GRAPH
