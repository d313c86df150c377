// From the k-mer graph to the k-mer path graph: the chain cleaning that keeps supported chains, the removal of
// vertices left without edges, and the compression of the cleaned graph into a path graph.
#include "algo/assembler/MultiKmerAssembler.h"

#include "algo/assembler/Cigar.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/SeqGraph.h"

#include <deque>
#include <vector>

namespace GRAPH {

void SeqKmerGraph::markSupportedChains(int pruneFactor) {
    std::vector<Vertex> starts;
    for (auto [it, end] = boost::vertices(*this); it != end; ++it) {
        Vertex v = *it;
        size_t in = inDegree(v), out = outDegree(v);
        if (in >= 2 || out >= 2 || isRefSource(v) || (in == 0 && out == 1)) starts.push_back(v);
    }
    auto supported = [&](Edge e) {
        const MultiSampleEdge& d = edgeData(e);
        return d.isRef || d.pruningMultiplicity() >= pruneFactor;
    };
    Chain chain;
    for (Vertex s : starts)
        for (auto [it, end] = boost::out_edges(s, *this); it != end; ++it) {
            chain.assign(1, *it);
            bool keep = supported(*it);
            // A chain start has two edges on one side, no in-edge, or is the reference source, so the walk
            // stops at the latest when it comes back to its start.
            for (Vertex w = target(*it); outDegree(w) == 1 && inDegree(w) <= 1 && !isRefSource(w);) {
                Edge next = *boost::out_edges(w, *this).first;
                chain.push_back(next);
                keep = keep || supported(next);
                w = target(next);
            }
            if (keep)
                for (Edge e : chain) edgeColor(e) = boost::black_color;
        }
}

void SeqKmerGraph::removeUnmarkedEdges() {
    auto [it, end] = boost::edges(*this);
    while (it != end) {
        Edge e = *it;
        ++it;
        if (edgeColor(e) != boost::black_color) boost::remove_edge(e, *this);
    }
}

void SeqKmerGraph::removeSingletonOrphanVertices() { GRAPH::removeSingletonOrphanVertices(*this); }

}  // namespace GRAPH

namespace {

using GRAPH::SeqKmerGraph;

// A vertex inside an unbranched run: one edge in, one out, and not an end of the reference window.
bool isLinear(const SeqKmerGraph& g, SeqKmerGraph::Vertex v) {
    if (g.inDegree(v) != 1 || g.outDegree(v) != 1) return false;
    int x = g.vertexData(v).kmerIndex;
    return x != g.refSourceKmerIndex && x != g.refSinkKmerIndex;
}

}  // namespace

int countKmerPathNodes(const GRAPH::SeqKmerGraph& G) {
    int n = 0;
    for (auto [it, end] = boost::vertices(G); it != end; ++it) n += !isLinear(G, *it);
    return n;
}

void convertKmerGraphToKmerPathGraph(const GRAPH::KMerFactory& factory, const GRAPH::SeqKmerGraph& G,
                                     GRAPH::KmerPathGraph& P, const GRAPH::ReadSequenceKmerGraphBuilder& builder) {
    std::vector<int> nodeOf((size_t)factory.size(), -1);
    std::vector<bool> isRef;
    for (auto [it, end] = boost::vertices(G); it != end; ++it) {
        if (isLinear(G, *it)) continue;
        nodeOf[(size_t)G.vertexData(*it).kmerIndex] = (int)isRef.size();
        isRef.push_back(G.vertexData(*it).isRef);
    }
    const int N = (int)isRef.size();
    assemblerCheck(N > 0, "non_path_vertex_num > 0");

    P.k = G.kmerSize;
    P.kmers.clear();
    P.paths.clear();
    P.kmers.resize((size_t)N);
    // Node i's reference occurrences are collected into list i and its read occurrences into list N + i, then
    // moved into the lists the graph hands out (recycled ones when the graph was used before).
    std::deque<GRAPH::KmerThreadingInfo> collected((size_t)(2 * N));
    builder.collectThreadingInfo(nodeOf, collected, N);
    std::vector<int32_t> list((size_t)(2 * N));
    for (int j = 0; j < 2 * N; j++) {
        list[(size_t)j] = P.takeOccurrenceList();
        P.occurrences[(size_t)list[(size_t)j]].occurrences.swap(collected[(size_t)j].occurrences);
    }
    for (int i = 0; i < N; i++) {
        GRAPH::KmerNode& n = P.kmers[(size_t)i];
        n.is_ref = isRef[(size_t)i];
        n.ref_occ = n.is_ref ? list[(size_t)i] : -1;
        n.read_occ = list[(size_t)(N + i)];
    }

    auto nodeOfKmer = [&](int x) { return x >= 0 && (size_t)x < nodeOf.size() ? nodeOf[(size_t)x] : -1; };
    P.ref_source = nodeOfKmer(G.refSourceKmerIndex);
    P.ref_sink = nodeOfKmer(G.refSinkKmerIndex);
    assemblerCheck(P.ref_source >= 0, "kmerPathGraph.ref_source>=0");
    assemblerCheck(P.ref_sink >= 0, "kmerPathGraph.ref_sink>=0");

    std::string seq;
    for (auto [it, end] = boost::vertices(G); it != end; ++it) {
        SeqKmerGraph::Vertex v = *it;
        if (isLinear(G, v)) continue;
        const KMerKey& key = *G.vertexData(v).kmer;
        for (auto [e, eEnd] = boost::out_edges(v, G); e != eEnd; ++e) {
            seq.assign(key.bases, key.length);
            SeqKmerGraph::Vertex w = G.target(*e);
            for (;;) {
                const KMerKey& wk = *G.vertexData(w).kmer;
                seq += wk.bases[wk.length - 1];
                if (!isLinear(G, w)) break;
                w = G.target(*boost::out_edges(w, G).first);
            }
            P.addPath(nodeOf[(size_t)G.vertexData(v).kmerIndex], nodeOf[(size_t)G.vertexData(w).kmerIndex], seq,
                      G.edgeData(*e).isRef);
        }
    }
    P.set_refidx_start_end();
}
