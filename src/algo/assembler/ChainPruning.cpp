// Chain pruning of the k-mer graph: the graph is cut into maximal non-branching paths (chains) and whole chains
// that look like sequencing errors are removed, either by a fixed per-sample support threshold or by a branch
// evidence test against an error rate estimated from the graph itself.
#include "algo/assembler/BranchScore.h"
#include "algo/assembler/SeqGraph.h"

#include <cfloat>
#include <cmath>
#include <deque>
#include <map>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace GRAPH {

namespace {

using Vertex = SeqKmerGraph::Vertex;
using Chain = SeqKmerGraph::Chain;

std::string kmerText(const SeqKmerGraph& g, Vertex v) {
    // A vertex with no k-mer yields an empty string, which sorts before any real k-mer in the
    // tie-breaks below.
    const KMerKey* k = g.vertexData(v).kmer;
    return k ? std::string(k->bases, k->length) : std::string();
}

void removeChains(SeqKmerGraph& g, const std::vector<const Chain*>& chains) {
    // Colours left over from earlier use could mark the wrong edges, so they are cleared first.
    // Marking everything before one sweep means no chain's edges are looked up after removal has
    // begun, and orphans are dropped last because losing edges is what creates them.
    g.clearEdgeColors();
    for (const Chain* c : chains)
        for (auto e : *c) g.edgeColor(e) = boost::black_color;
    g.removeMarkedEdges();
    removeSingletonOrphanVertices(g);
}

bool hasRefEdge(const SeqKmerGraph& g, const Chain& c) {
    for (auto e : c)
        if (g.edgeData(e).isRef) return true;
    return false;
}

}  // namespace

// Works breadth first from the vertices without incoming edges, so whatever they don't lead to,
// such as an isolated cycle, yields no chain and is not pruned. For A-B-C with C branching to D
// and E, the chains are ABC, CD and CE.
std::vector<SeqKmerGraph::Chain> SeqKmerGraph::collectChains(SeqKmerGraph& graph) {
    std::vector<Chain> chains;
    std::deque<Vertex> queue;
    std::unordered_set<Vertex> queuedAsEnd;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it)
        if (graph.inDegree(*it) == 0) queue.push_back(*it);
    while (!queue.empty()) {
        Vertex s = queue.front();
        queue.pop_front();
        for (auto [it, end] = boost::out_edges(s, graph); it != end; ++it) {
            Chain chain{*it};
            Vertex w = graph.target(*it);
            while (graph.inDegree(w) <= 1 && graph.outDegree(w) == 1 && w != s) {
                Edge next = *boost::out_edges(w, graph).first;
                chain.push_back(next);
                w = graph.target(next);
            }
            chains.push_back(std::move(chain));
            // Several chains may end at one vertex, but it is expanded once; otherwise its
            // outgoing chains would be collected again for each of them.
            if (queuedAsEnd.insert(w).second) queue.push_back(w);
        }
    }
    return chains;
}

void SeqKmerGraph::pruneLowWeightChains(int pruneFactor) {
    std::vector<Chain> chains = collectChains(*this);
    std::vector<const Chain*> weak;
    for (const Chain& c : chains) {
        bool keep = false;
        // One qualifying edge saves the whole chain: with pruneFactor 2 and no reference edge,
        // pruning multiplicities 1, 1, 3 stay and 1, 1, 1 go.
        for (Edge e : c) {
            const MultiSampleEdge& d = edgeData(e);
            if (d.isRef || d.pruningMultiplicity() >= pruneFactor) {
                keep = true;
                break;
            }
        }
        if (!keep) weak.push_back(&c);
    }
    removeChains(*this, weak);
}

std::vector<SeqKmerGraph::Chain> SeqKmerGraph::selectErrorChains(const std::vector<Chain>& chains,
                                                                 double errorRate, int maxVariants, double minLod,
                                                                 double minSeedLod) {
    if (chains.empty()) return {};
    // The error rate counts in whole phred steps.
    double e = 0;
    if (errorRate > 0) {
        // For instance, 0.0015 gives 28.7, floored to 28, and e becomes about 0.00158. A rate of 0
        // leaves e at 0, where the score of a branch with observations is infinite and passes any
        // finite threshold.
        int q = (int)std::floor(0.5 - 10 * std::log10(errorRate));
        e = std::exp(-q * std::log(10.0) * 0.1);
    }

    struct Entry {
        size_t chain;
        double score;
    };
    std::unordered_map<Vertex, std::vector<Entry>> goodOut, goodIn;
    std::map<int, std::pair<Vertex, int>> seeds;   // by ascending vertex id
    auto sumMultiplicity = [&](auto range) {
        int64_t t = 0;
        for (auto [it, end] = range; it != end; ++it) t += edgeData(*it).multiplicity;
        return t;
    };
    for (size_t i = 0; i < chains.size(); i++) {
        const Chain& c = chains[i];
        Vertex f = source(c.front()), l = target(c.back());
        int m1 = edgeData(c.front()).multiplicity, mn = edgeData(c.back()).multiplicity;
        double left = 0, right = 0;
        // Each end is weighed against the branches beside it: of outgoing multiplicities 90 and
        // 10, the lighter chain is scored with a = 90 and b = 10. An end at a graph source or sink
        // keeps 0, which fails a positive threshold.
        if (inDegree(f) > 0) left = branchEvidenceScore((int)(sumMultiplicity(boost::out_edges(f, *this)) - m1), m1, e);
        if (outDegree(l) > 0) right = branchEvidenceScore((int)(sumMultiplicity(boost::in_edges(l, *this)) - mn), mn, e);
        if (left >= minLod) goodOut[f].push_back({i, left});
        if (right >= minLod) goodIn[l].push_back({i, right});
        if (left >= minSeedLod && right >= minSeedLod) {
            auto& sf = seeds[vertexData(f).id];
            sf.first = f;
            sf.second++;
            auto& sl = seeds[vertexData(l).id];
            sl.first = l;
            sl.second++;
        }
    }

    // The heaviest chain: largest edge multiplicity, then more edges, then the larger first k-mer.
    size_t heaviest = 0;
    int bestWeight = 0;
    for (size_t i = 0; i < chains.size(); i++) {
        int w = 0;
        for (Edge x : chains[i]) w = std::max(w, edgeData(x).multiplicity);
        if (i == 0) {
            bestWeight = w;
            continue;
        }
        const Chain& best = chains[heaviest];
        bool better = w > bestWeight ||
                      (w == bestWeight && (chains[i].size() > best.size() ||
                                           (chains[i].size() == best.size() &&
                                            kmerText(*this, source(chains[i].front())) >
                                                kmerText(*this, source(best.front())))));
        if (better) {
            heaviest = i;
            bestWeight = w;
        }
    }

    // Highest score first; equal scores: the chain whose first k-mer sorts first.
    Entry top{heaviest, DBL_MAX};
    auto worse = [&](const Entry* a, const Entry* b) {
        if (a->score != b->score) return a->score < b->score;
        return kmerText(*this, source(chains[a->chain].front())) > kmerText(*this, source(chains[b->chain].front()));
    };
    // The queue holds addresses into the goodOut and goodIn vectors, which are complete by now;
    // growing one later would leave dangling pointers.
    std::priority_queue<const Entry*, std::vector<const Entry*>, decltype(worse)> queue(worse);
    // DBL_MAX puts the heaviest chain ahead of all finite scores, and the search has a starting
    // point even without seeds.
    queue.push(&top);
    std::unordered_set<Vertex> processed, chainStarts;
    auto enqueue = [&](Vertex v) {
        if (auto it = goodOut.find(v); it != goodOut.end())
            for (const Entry& x : it->second) queue.push(&x);
        if (auto it = goodIn.find(v); it != goodIn.end())
            for (const Entry& x : it->second) queue.push(&x);
        processed.insert(v);
    };
    // A vertex opens the search when at least three ends of doubly strong chains meet there, for
    // example one chain entering and two leaving.
    for (auto& [id, seed] : seeds)
        if (seed.second > 2) enqueue(seed.first);

    std::vector<bool> good(chains.size(), false);
    // A negative maxVariants skips the search, and all chains are returned as errors.
    if (maxVariants >= 0) {
        int variants = 0;
        // The limit is tested before a chain is taken, so the one that lifts the count past
        // maxVariants is still kept.
        while (!queue.empty() && variants <= maxVariants) {
            const Entry* best = queue.top();
            queue.pop();
            size_t c = best->chain;
            // A chain can be queued from both of its ends with different scores; the later entry
            // is dropped here.
            if (good[c]) continue;
            good[c] = true;
            Vertex f = source(chains[c].front()), l = target(chains[c].back());
            // The first kept chain leaving a vertex is free and each further one counts as a
            // variant, so three from one vertex make two.
            if (!chainStarts.insert(f).second) variants++;
            if (!processed.count(f)) enqueue(f);
            if (!processed.count(l)) enqueue(l);
        }
    }
    // A chain that passed minLod but was not reached before the search stopped counts as an error
    // too.
    std::vector<Chain> errors;
    for (size_t i = 0; i < chains.size(); i++)
        if (!good[i]) errors.push_back(chains[i]);
    return errors;
}

void SeqKmerGraph::pruneChainsAdaptively(int maxVariants, double initErrorRate, double minLod,
                                         double minSeedLod) {
    std::vector<Chain> chains = collectChains(*this);
    std::vector<Chain> first = selectErrorChains(chains, initErrorRate, maxVariants, minLod, minSeedLod);
    // The first pass only calibrates: the error rate is the share of edge weight that ends error chains.
    double rate = 0;
    if (!chains.empty() && !first.empty()) {
        int64_t errors = 0, total = 0;
        // Error chains ending in multiplicities 1 and 2 within a total edge weight of 3000 give a
        // rate of 0.001. The graph is still unchanged, so the second pass can use the same chains.
        for (const Chain& c : first) errors += edgeData(c.back()).multiplicity;
        for (const Chain& c : chains)
            for (Edge e : c) total += edgeData(e).multiplicity;
        rate = (double)errors / (double)(total < 1 ? 1 : total);
    }
    std::vector<Chain> second = selectErrorChains(chains, rate, maxVariants, minLod, minSeedLod);
    // Reference edges have no say in the selection, so chains containing one are spared here.
    std::vector<const Chain*> remove;
    for (const Chain& c : second)
        if (!hasRefEdge(*this, c)) remove.push_back(&c);
    removeChains(*this, remove);
}

}  // namespace GRAPH
