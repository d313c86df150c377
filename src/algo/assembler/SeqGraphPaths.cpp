/*
 * Finds the highest-scoring base strings from the reference source to the reference sink of a
 * sequence graph. Vertices are numbered through their scratch word, then a depth-first walk from
 * the source finishes successors before the vertices that lead to them. Each finished vertex holds
 * its best continuations to the sink in falling score order, built by a heap merge of its
 * successors' lists. A score is the sum of log10 edge shares along the path, and the source's list
 * is the result.
 */
#include "algo/assembler/SeqGraphPaths.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

using GRAPH::SeqStringGraph;
using Vertex = SeqStringGraph::Vertex;

namespace {

struct SeqVertexPaths {
    bool done = false;
    // Set when the vertex is pushed and cleared only after its list is built.
    bool active = false;  // on the current descent; a successor met in this state closes a cycle
    std::vector<HaplotypeInfo> paths;
};

struct PathCandidate {
    bool is_ref;
    double logWeight;
    // Points into another vertex's finished list, which must neither move nor change during the
    // merge.
    const std::vector<HaplotypeInfo>* list;
    int position;
    double key;
};

// The heap compares keys scaled by 1e8 and rounded to int64, so keys within rounding tie and the sift rules
// below (move only past strictly smaller keys; the left child on equal children) settle their order.
int64_t heapKey(const PathCandidate& c) { return std::llround(c.key * 1e8); }

// An equal parent stops the climb, so a newcomer stays below an equal key it meets.
void heapPush(std::vector<PathCandidate>& heap, const PathCandidate& c) {
    heap.push_back(c);
    size_t i = heap.size() - 1;
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (heapKey(heap[parent]) >= heapKey(heap[i])) break;
        std::swap(heap[parent], heap[i]);
        i = parent;
    }
}

// The heap must not be empty. The last element fills the root and sinks towards the larger child.
PathCandidate heapPop(std::vector<PathCandidate>& heap) {
    PathCandidate top = heap.front();
    heap.front() = heap.back();
    heap.pop_back();
    size_t i = 0, n = heap.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && heapKey(heap[child + 1]) > heapKey(heap[child])) child++;
        if (heapKey(heap[child]) <= heapKey(heap[i])) break;
        std::swap(heap[child], heap[i]);
        i = child;
    }
    return top;
}

struct SeqGraphPathSearch {
    SeqStringGraph& graph;
    int maxPaths;
    bool verbose;
    Vertex source;
    Vertex sink;
    std::vector<SeqVertexPaths> vertexPaths;
    // Scratch words as they were before the search renumbered the vertices; used only for the
    // trace.
    std::vector<int> previousIndex;

    SeqVertexPaths& of(Vertex v) { return vertexPaths[graph.index1(v)]; }

    // Merges v's list from its successors' finished lists.
    void expand(Vertex v) {
        SeqVertexPaths& mine = of(v);
        const std::string& sequence = graph.vertexData(v).sequence;
        if (graph.outDegree(v) == 0) {
            // A dead end other than the sink keeps an empty list, which makes its predecessors
            // leave it out.
            if (v == sink) {
                HaplotypeInfo only;
                only.score = 0;
                only.bases = sequence;
                only.is_ref = true;
                mine.paths.push_back(std::move(only));
            }
        } else {
            std::vector<PathCandidate> heap;
            size_t total = 0;
            double weightSum = 0;
            for (auto [it, end] = boost::out_edges(v, graph); it != end; ++it) {
                const SeqVertexPaths& next = of(graph.target(*it));
                // Successors that cannot reach the sink, or are still on the descent, add nothing
                // to weightSum, so the shares are taken among usable edges only.
                if (!next.done || next.paths.empty()) continue;
                total += next.paths.size();
                const GRAPH::SimpleEdge& e = graph.edgeData(*it);
                // A count of 0 would give a log10 of minus infinity; 0.5 keeps such an edge usable
                // but below an edge seen once.
                double m = e.multiplicity > 0 ? e.multiplicity : 0.5;
                weightSum += m;
                double logWeight = std::log10(m);
                heapPush(heap, {e.isRef, logWeight, &next.paths, 0, logWeight + next.paths.front().score});
            }
            double norm = weightSum > 0 ? std::log10(weightSum) : 0;
            // Turns weights into shares: counts 3 and 1 sum to 4, giving log10 scores of about
            // -0.125 and -0.602, that is 0.75 and 0.25. The same amount leaves every key, so the
            // heap is not rebuilt.
            for (PathCandidate& c : heap) {
                c.logWeight -= norm;
                c.key -= norm;
            }
            // Capping each vertex is enough: a prefix adds the same score to all continuations of
            // a vertex, so those past the first maxPaths are not needed. A negative maxPaths
            // counts as 0 instead of wrapping to a huge size.
            size_t size = std::min(total, (size_t)std::max(maxPaths, 0));
            mine.paths.resize(size);
            for (size_t i = 0; i < size && !heap.empty(); i++) {
                PathCandidate c = heapPop(heap);
                const HaplotypeInfo& from = (*c.list)[c.position];
                HaplotypeInfo& entry = mine.paths[i];
                entry.score = c.logWeight + from.score;
                entry.bases = sequence + from.bases;
                // A path is reference only if each of its edges is.
                entry.is_ref = c.is_ref && from.is_ref;
                if ((size_t)c.position + 1 < c.list->size()) {
                    int next = c.position + 1;
                    // Only the next entry of the list just used enters the heap. As each list
                    // falls in score, the top is then the best path left, up to the key rounding.
                    heapPush(heap, {c.is_ref, c.logWeight, c.list, next, c.logWeight + (*c.list)[next].score});
                }
            }
        }
        mine.done = true;
        if (verbose) trace(v, mine);
    }

    void trace(Vertex v, const SeqVertexPaths& mine) {
        fprintf(stderr, "id v%d\n", previousIndex[graph.index1(v)]);
        for (size_t j = 0; j < mine.paths.size(); j++) {
            const HaplotypeInfo& h = mine.paths[j];
            char buffer[1024];
            snprintf(buffer, sizeof buffer, "bases=%s,%s%s%s,score=%lld*.00000001", h.bases.c_str(),
                     h.is_ref ? "R" : "", h.is_start ? "S" : "", h.is_end ? "E" : "",
                     (long long)std::llround(h.score * 1e8));
            fprintf(stderr, "%zu %s\n", j, buffer);
        }
    }

    // Depth-first over out-edges with an explicit stack, so long graphs cannot exhaust the call stack; a
    // successor still on the descent (a cycle) carries no paths for the vertex that reaches it.
    void collect(Vertex start) {
        if (of(start).done) return;
        std::vector<std::pair<Vertex, size_t>> stack;
        stack.emplace_back(start, 0);
        of(start).active = true;
        while (!stack.empty()) {
            auto& [v, next] = stack.back();
            if (next < graph.outDegree(v)) {
                Vertex w = graph.target(*std::next(boost::out_edges(v, graph).first, next));
                // Must come before the push below, which may reallocate the stack and leave v and
                // next dangling.
                next++;
                SeqVertexPaths& wp = of(w);
                if (!wp.done && !wp.active) {
                    wp.active = true;
                    stack.emplace_back(w, 0);
                }
                continue;
            }
            // v refers into the stack, so the handle is copied before its entry is popped.
            Vertex done = v;
            stack.pop_back();
            expand(done);
            of(done).active = false;
        }
    }
};

}  // namespace

void findBestSeqGraphPaths(SeqStringGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& paths, bool verbose) {
    SeqGraphPathSearch search{graph, maxPaths, verbose, graph.null_vertex(), graph.null_vertex(), {}, {}};
    uint64_t number = 0;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        search.previousIndex.push_back((int)graph.index1(*it));
        // The search indexes its table by this number, so the scratch word must not change until
        // the search ends; its old value is not put back.
        graph.index1(*it) = number++;
    }
    // Sized once before the walk, since references and list pointers into the table are held while
    // lists are merged.
    search.vertexPaths.resize(number);
    search.source = graph.get_ref_source();
    search.sink = graph.get_ref_sink();
    paths.clear();
    // Without a reference source the result is empty; without a sink no vertex starts a path, so
    // it ends up empty as well.
    if (search.source == graph.null_vertex()) return;
    search.collect(search.source);
    paths = std::move(search.of(search.source).paths);
}
