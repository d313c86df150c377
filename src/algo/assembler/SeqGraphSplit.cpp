/*
 * Rewrites small patterns of parallel vertices so that bases they share are held in common
 * vertices. MergeDiamonds and MergeTails find a pattern, measure the shared ends with
 * commonPrefixAndSuffix, then call buildSplitGraph and update, in that order, because update reads
 * the small graph and the measured strings. SplitCommonSuffix and MergeCommonSuffix edit the graph
 * directly: the first cuts a shared ending off the predecessors of a vertex, the second joins
 * equal predecessors to it. A successful edit removes vertices, so the scanning loops restart from
 * the first vertex after each one.
 */
#include "algo/assembler/SeqGraphSimplify.h"

#include <algorithm>
#include <map>

namespace GRAPH {

using Vertex = SeqStringGraph::Vertex;
using Edge = SeqStringGraph::Edge;

namespace {

std::vector<Edge> outEdgesOf(const SeqStringGraph& g, Vertex v) {
    auto [it, end] = boost::out_edges(v, g);
    return std::vector<Edge>(it, end);
}

std::vector<Edge> inEdgesOf(const SeqStringGraph& g, Vertex v) {
    auto [it, end] = boost::in_edges(v, g);
    return std::vector<Edge>(it, end);
}

}  // namespace

// The vector is held by reference, so it must outlive this object, and update leaves it full of
// handles to removed vertices.
SplitSharedSequence::SplitSharedSequence(SeqStringGraph& graphArg, std::vector<Vertex>& toSplitsArg)
    : graph(graphArg), toSplits(toSplitsArg) {
    if (toSplitsArg.size() < 2) contractViolation("toSplitsArg.size() >= 2");
}

// The list must not be empty, as the first sequence serves as the pattern for the others. For
// ACGTA and ACTA the prefix is AC and the suffix TA, which leaves G and an empty remainder.
void SplitSharedSequence::commonPrefixAndSuffix(SeqStringGraph& graph, const std::vector<Vertex>& vertices,
                                                std::string& prefix, std::string& suffix) {
    std::vector<const std::string*> seqs;
    int shortest = 0;
    for (Vertex v : vertices) {
        seqs.push_back(&graph.vertexData(v).sequence);
        int len = (int)seqs.back()->size();
        if (seqs.size() == 1 || len < shortest) shortest = len;
    }
    const std::string& first = *seqs.front();
    int p = 0;
    while (p < shortest) {
        char c = first[p];
        bool same = true;
        for (const std::string* s : seqs)
            if ((*s)[p] != c) {
                same = false;
                break;
            }
        if (!same) break;
        p++;
    }
    int s = 0;
    // The limit stops the suffix from reusing prefix bases of the shortest sequence. AAA and AAAAA
    // share the prefix AAA, so the suffix stays empty and the remainders are empty and AA; without
    // the limit both ends would claim the same three bases.
    while (s < shortest - p) {
        char c = first[first.size() - 1 - s];
        bool same = true;
        for (const std::string* q : seqs)
            if ((*q)[q->size() - 1 - s] != c) {
                same = false;
                break;
            }
        if (!same) break;
        s++;
    }
    prefix = first.substr(0, p);
    suffix = first.substr(first.size() - s);
}

// Ids are drawn for the prefix, then the suffix, then the remainders in toSplits order, even when
// the prefix or suffix is empty. toSplits must still be in the graph, because sequences and edge
// counts are read from it.
void SplitSharedSequence::buildSplitGraph() {
    splitGraph = std::make_unique<SeqStringGraph>(graph.kmerSize, graph.idFactory);
    middleVertices.clear();
    SeqStringGraph& sg = *splitGraph;
    prefixVertex = sg.addVertex(commonPrefix);
    suffixVertex = sg.addVertex(commonSuffix);
    size_t trimmed = commonPrefix.size() + commonSuffix.size();
    for (Vertex m : toSplits) {
        const SeqStringVertex& rec = graph.vertexData(m);
        // A side without exactly one edge, such as the open end of a tail, contributes count 0 and
        // takes its reference flag from the vertex.
        int entryCount = 0, exitCount = 0;
        bool entryRef = rec.isRef, exitRef = rec.isRef;
        if (graph.inDegree(m) == 1) {
            const SimpleEdge& e = graph.edgeData(*boost::in_edges(m, graph).first);
            entryCount = e.multiplicity;
            entryRef = e.isRef;
        }
        if (graph.outDegree(m) == 1) {
            const SimpleEdge& e = graph.edgeData(*boost::out_edges(m, graph).first);
            exitCount = e.multiplicity;
            exitRef = e.isRef;
        }
        // Nothing is left between prefix and suffix, so the branch becomes a direct edge that
        // carries both counts: entered with 3 and left with 2 gives 5.
        if (rec.sequence.size() <= trimmed) {
            sg.addEdge(prefixVertex, suffixVertex, entryCount + exitCount, entryRef || exitRef);
        } else {
            Vertex middle = sg.addVertex(
                rec.sequence.substr(commonPrefix.size(), rec.sequence.size() - trimmed));
            middleVertices.push_back(middle);
            sg.addEdge(prefixVertex, middle, entryCount, entryRef);
            sg.addEdge(middle, suffixVertex, exitCount, exitRef);
        }
    }
}

void SplitSharedSequence::update(Vertex top, Vertex bottom) {
    if (!splitGraph) contractViolation("splitGraph != __null");
    SeqStringGraph& sg = *splitGraph;
    const Vertex none = SeqStringGraph::null_vertex();
    for (Vertex v : toSplits) graph.removeVertex(v);

    std::map<Vertex, Vertex> copies;
    for (Vertex m : middleVertices) copies.emplace(m, graph.copyVertex(sg.vertexData(m)));

    Edge direct;
    // True when every branch was nothing but prefix plus suffix, so there are no middles to
    // attach.
    bool onlyDirect = sg.findEdge(prefixVertex, suffixVertex, direct) && sg.outDegree(prefixVertex) == 1;

    Vertex prefixImage = top;
    // An empty prefix needs no vertex when top exists, since the middles can hang from top itself.
    // Without a top, middles still need a common start, so an empty vertex is copied in.
    if (!commonPrefix.empty() || (top == none && !onlyDirect)) {
        prefixImage = graph.copyVertex(sg.vertexData(prefixVertex));
        if (top != none) graph.addEdge(top, prefixImage, 1, sg.hasRefOutEdge(prefixVertex));
    }
    Vertex suffixImage = bottom;
    // Mirrors the prefix case. Tails have no bottom, so with middles present they end in a shared
    // suffix vertex even if its sequence is empty; if all tails are equal, the prefix vertex alone
    // remains.
    if (!commonSuffix.empty() || (bottom == none && !onlyDirect)) {
        suffixImage = graph.copyVertex(sg.vertexData(suffixVertex));
        if (bottom != none) graph.addEdge(suffixImage, bottom, 1, sg.hasRefInEdge(suffixVertex));
    }

    if (prefixImage != none) {
        for (auto [it, end] = boost::out_edges(prefixVertex, sg); it != end; ++it) {
            const SimpleEdge& e = sg.edgeData(*it);
            Vertex t = sg.target(*it);
            if (t == suffixVertex) {
                if (suffixImage != none) graph.addEdge(prefixImage, suffixImage, e.multiplicity, e.isRef);
            } else {
                graph.addEdge(prefixImage, copies.at(t), e.multiplicity, e.isRef);
            }
        }
    }
    if (suffixImage != none) {
        for (auto [it, end] = boost::in_edges(suffixVertex, sg); it != end; ++it) {
            Vertex s = sg.source(*it);
            // The direct edge was already added from the prefix side, and adding it again would
            // count it twice.
            if (s == prefixVertex) continue;
            const SimpleEdge& e = sg.edgeData(*it);
            graph.addEdge(copies.at(s), suffixImage, e.multiplicity, e.isRef);
        }
    }
}

// A diamond is a top with at least two branches, each entered only from top and leading only to
// one common bottom.
bool MergeDiamonds::merge(SeqStringGraph& graph) {
    bool changed = false;
    for (bool restart = true; restart;) {
        restart = false;
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
            Vertex top = *it;
            if (graph.outDegree(top) < 2) continue;
            std::vector<Vertex> middles;
            for (auto [e, eEnd] = boost::out_edges(top, graph); e != eEnd; ++e) middles.push_back(graph.target(*e));
            Vertex bottom = SeqStringGraph::null_vertex();
            bool diamond = true;
            for (Vertex m : middles) {
                if (graph.outDegree(m) == 0 || graph.inDegree(m) != 1) {
                    diamond = false;
                    break;
                }
                for (auto [e, eEnd] = boost::out_edges(m, graph); e != eEnd && diamond; ++e) {
                    if (bottom == SeqStringGraph::null_vertex()) bottom = graph.target(*e);
                    if (graph.target(*e) != bottom) diamond = false;
                }
                if (!diamond) break;
            }
            // The bottom may have no entry besides these branches, since update would put the
            // shared suffix between the branches and the bottom.
            if (!diamond || graph.inDegree(bottom) != middles.size()) continue;
            SplitSharedSequence split(graph, middles);
            SplitSharedSequence::commonPrefixAndSuffix(graph, middles, split.commonPrefix, split.commonSuffix);
            // Without a shared base the split would only swap the branches for equal copies,
            // report a change and restart forever.
            if (split.commonPrefix.empty() && split.commonSuffix.empty()) {
                // The measured split would draw the ids of its prefix and suffix vertices.
                graph.idFactory.nextId();
                graph.idFactory.nextId();
                continue;
            }
            split.buildSplitGraph();
            split.update(top, bottom);
            changed = restart = true;
            break;
        }
    }
    return changed;
}

// Accepts a top only if each of its out-edges leads to a dead end with no other way in; one branch
// that goes on rules out the whole fan.
bool MergeTails::merge(SeqStringGraph& graph) {
    bool changed = false;
    for (bool restart = true; restart;) {
        restart = false;
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
            Vertex top = *it;
            if (graph.outDegree(top) < 2) continue;
            std::vector<Vertex> tails;
            bool fan = true;
            for (auto [e, eEnd] = boost::out_edges(top, graph); e != eEnd; ++e) {
                Vertex t = graph.target(*e);
                if (graph.outDegree(t) != 0 || graph.inDegree(t) > 1) fan = false;
                tails.push_back(t);
            }
            if (!fan) continue;
            SplitSharedSequence split(graph, tails);
            SplitSharedSequence::commonPrefixAndSuffix(graph, tails, split.commonPrefix, split.commonSuffix);
            // One end alone must share 10 bases: a prefix of 6 and a suffix of 7 are not enough.
            // Unlike a refused diamond, a refused fan draws no ids.
            if (split.commonPrefix.size() < 10 && split.commonSuffix.size() < 10) continue;
            split.buildSplitGraph();
            split.update(top, SeqStringGraph::null_vertex());
            changed = restart = true;
            break;
        }
    }
    return changed;
}

// Gives each predecessor its own vertex for the shared ending. With AACG and TCG leading to v, the
// suffix is CG and the result is AA->CG->v and T->CG->v, after which MergeCommonSuffix can fold
// both CG vertices into v.
bool SplitCommonSuffix::split(SeqStringGraph& graph, Vertex v) {
    if (v == graph.null_vertex()) contractViolation("v != graph.null_vertex()");
    if (graph.inDegree(v) < 2) return false;
    std::vector<Vertex> preds;
    for (auto [it, end] = boost::in_edges(v, graph); it != end; ++it) preds.push_back(graph.source(*it));
    std::vector<Vertex> succs;
    for (auto [it, end] = boost::out_edges(v, graph); it != end; ++it) succs.push_back(graph.target(*it));
    // Each predecessor must lead to v alone, or cutting it would alter other paths; v itself and
    // predecessors that v leads back to are refused because they form loops.
    for (Vertex p : preds) {
        if (p == v || graph.outDegree(p) != 1 || graph.target(*boost::out_edges(p, graph).first) != v ||
            std::find(succs.begin(), succs.end(), p) != succs.end())
            return false;
    }

    size_t shortest = graph.vertexData(preds.front()).sequence.size();
    for (Vertex p : preds) shortest = std::min(shortest, graph.vertexData(p).sequence.size());
    const std::string& first = graph.vertexData(preds.front()).sequence;
    size_t s = 0;
    for (; s < shortest; s++) {
        char c = first[first.size() - 1 - s];
        bool same = true;
        for (Vertex p : preds) {
            const std::string& q = graph.vertexData(p).sequence;
            if (q[q.size() - 1 - s] != c) {
                same = false;
                break;
            }
        }
        if (!same) break;
    }
    std::string suffix = first.substr(first.size() - s);
    // The measured suffix takes an id of its own whatever happens next.
    graph.idFactory.nextId();
    if (suffix.empty()) return false;

    // A reference source made up entirely of the suffix would be replaced by a bare suffix vertex,
    // so the split is refused.
    for (Vertex p : preds)
        if (graph.isRefSource(p)) {
            if (graph.vertexData(p).sequence.size() == suffix.size()) return false;
            break;
        }
    // If every predecessor equals the suffix, there is nothing to cut off and a split would only
    // make copies.
    bool allSuffix = true;
    for (Vertex p : preds)
        if (graph.vertexData(p).sequence.size() != suffix.size()) allSuffix = false;
    if (allSuffix) return false;

    for (Vertex p : preds) {
        Edge out = *boost::out_edges(p, graph).first;
        int outCount = graph.edgeData(out).multiplicity;
        bool outRef = graph.edgeData(out).isRef;
        Vertex suffixVertex = graph.addVertex(suffix);
        Vertex replacement = suffixVertex;
        const std::string& seq = graph.vertexData(p).sequence;
        if (seq.size() > suffix.size()) {
            replacement = graph.addVertex(seq.substr(0, seq.size() - suffix.size()));
            graph.addEdge(replacement, suffixVertex, 1, outRef);
        }
        // The old out-edge's count stays on the edge into v, while the new inner edge gets 1.
        graph.addEdge(suffixVertex, v, outCount, outRef);
        for (Edge e : inEdgesOf(graph, p)) {
            const SimpleEdge& rec = graph.edgeData(e);
            graph.addEdge(graph.source(e), replacement, rec.multiplicity, rec.isRef);
        }
    }
    // Removal waits until all in-edges are moved. Those edges start outside preds, because each
    // predecessor leads only to v.
    for (Vertex p : preds) graph.removeVertex(p);
    return true;
}

// A single predecessor qualifies too. One without in-edges is refused, as it has no entry that
// could be moved to the merged vertex and a path starting there would be lost.
bool MergeCommonSuffix::canMerge(SeqStringGraph& graph, Vertex v, const std::vector<Vertex>& predecessors) {
    if (predecessors.empty()) return false;
    const std::string& first = graph.vertexData(predecessors.front()).sequence;
    for (Vertex p : predecessors) {
        if (graph.vertexData(p).sequence != first) return false;
        if (graph.outDegree(p) != 1 || graph.target(*boost::out_edges(p, graph).first) != v) return false;
        if (graph.inDegree(p) == 0) return false;
    }
    return true;
}

bool MergeCommonSuffix::merge(SeqStringGraph& graph, Vertex v) {
    std::vector<Vertex> preds;
    for (auto [it, end] = boost::in_edges(v, graph); it != end; ++it) preds.push_back(graph.source(*it));
    if (!canMerge(graph, v, preds)) return false;
    Vertex merged = graph.addVertex(graph.vertexData(preds.front()).sequence + graph.vertexData(v).sequence);
    for (Vertex p : preds)
        for (Edge e : inEdgesOf(graph, p)) {
            const SimpleEdge& rec = graph.edgeData(e);
            graph.addEdge(graph.source(e), merged, rec.multiplicity, rec.isRef);
        }
    // Read after the predecessors' edges were moved: if v leads back to a predecessor, that loop
    // above added v->merged, which turns into a self-loop here and so keeps the cycle.
    for (Edge e : outEdgesOf(graph, v)) {
        const SimpleEdge& rec = graph.edgeData(e);
        graph.addEdge(merged, graph.target(e), rec.multiplicity, rec.isRef);
    }
    // A vertex whose only out-edge is a self-loop is its own predecessor: remove it once.
    for (Vertex p : preds)
        if (p != v) graph.removeVertex(p);
    graph.removeVertex(v);
    return true;
}

}  // namespace GRAPH
