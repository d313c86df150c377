// One assembly attempt of the multi-k path-graph assembler, and the graph files both assemblers write.
#include "algo/assembler/MultiKmerAssembler.h"

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/SeqGraph.h"
#include "base/Logger.h"
#include "base/Timer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>

namespace {

Logger logger("HCAssembler");

std::string graphFileName(const char* fmt, const std::string& region, int a, int b = 0, int c = 0) {
    char buf[4096];
    snprintf(buf, sizeof buf, fmt, region.c_str(), a, b, c);
    return buf;
}

// The size at which raising k can next change the graph's shape: now, when some node joins two in-paths to
// two out-paths; otherwise once k outgrows the shortest path between a node with two in-paths and a node with
// two out-paths (up to maxKmerSize).
int nextTopologyChange(const GRAPH::KmerPathGraph& g, int maxKmerSize) {
    for (const GRAPH::KmerNode& n : g.kmers)
        if (!n.not_valid && n.in_paths.size() >= 2 && n.out_paths.size() >= 2) return g.k;
    int size = maxKmerSize;
    for (const GRAPH::KmerPath& p : g.paths) {
        if (p.not_valid) continue;
        if (g.kmers[p.start_kmer_id].in_paths.size() >= 2 && g.kmers[p.end_kmer_id].out_paths.size() >= 2)
            size = std::min(size, (int)p.seq.size());
    }
    return size;
}

}  // namespace

std::ostream& GRAPH::SeqKmerGraph::printGraph(const SeqKmerGraph& graph, std::ostream& out, int pruneFactor,
                                             bool complete) {
    if (complete) out << "digraph assemblyGraphs {\n";
    for (auto [it, end] = boost::edges(graph); it != end; ++it) {
        const MultiSampleEdge& e = graph.edgeData(*it);
        std::string s = vertexName(graph.vertexData(graph.source(*it)));
        std::string t = vertexName(graph.vertexData(graph.target(*it)));
        out << '\t' << s << " -> " << t << " [";
        if (e.multiplicity > 0 && e.multiplicity < pruneFactor) out << "style=dotted,color=grey,";
        out << "label=\"" << e.dotLabel() << "\"];\n";
        if (e.isRef) out << '\t' << s << " -> " << t << " [color=red];\n";
    }
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        const MultiSampleKmerVertex& v = graph.vertexData(*it);
        std::string bases = vertexLabelBases(v);
        out << '\t' << vertexName(v) << " [label=\"";
        if (graph.inDegree(*it) > 0 && !bases.empty())
            out << bases.back();
        else
            out << bases;
        if (v.info != 0) out << v.info;
        out << "\",shape=box]\n";
    }
    if (complete) out << "}\n";
    return out;
}

namespace {

template <class Print>
void writeGraph(bool toFile, bool verbose, const std::string& name, Print print) {
    if (toFile) {
        std::ofstream out(name, std::ios::trunc);
        if (out)
            print(out);
        else
            logger.warn("Cannot open graph dump file %s: %s", name.c_str(), strerror(errno));
    }
    if (verbose) {
        std::cerr << "C " << name << '\n';
        print(std::cerr);
    }
}

}  // namespace

void AssemblerBase::writeGraphFile(const GRAPH::SeqKmerGraph& graph, const std::string& name) const {
    writeGraph(dumpGraphs, (debugFlags & 4) != 0, name,
               [&](std::ostream& out) { GRAPH::SeqKmerGraph::printGraph(graph, out, pruneFactor, true); });
}

void AssemblerBase::writeGraphFile(const GRAPH::SeqStringGraph& graph, const std::string& name) const {
    writeGraph(dumpGraphs, (debugFlags & 4) != 0, name,
               [&](std::ostream& out) { GRAPH::SeqStringGraph::printGraph(graph, out, pruneFactor, true); });
}

namespace {

// The first path graph of an attempt: threads list at k, prunes the k-mer graph and compresses it into P.
// False when the k-mer graph is rejected (too many branching k-mers: with a warning).
bool firstPathGraph(const MultiKmerAssembler& a, const GRAPH::ReadSequenceList& list, const std::string& region,
                    int k, bool graphOut, GRAPH::KmerPathGraph& P) {
    GRAPH::KMerFactory factory((size_t)k);
    GRAPH::IdFactory ids;
    GRAPH::ReadSequenceKmerGraphBuilder builder(factory, list, k, true, false, (char)a.minBaseQuality, 1);
    std::unique_ptr<GRAPH::SeqKmerGraph> G;
    {
        static TimerStats* const stats = getTimer("assemble_kg_build_prepare");
        ScopedTimer timer(stats);
        builder.prepareSequences();
    }
    {
        static TimerStats* const stats = getTimer("assemble_buildGraph");
        ScopedTimer timer(stats);
        G = builder.threadSequences(ids, a.debugFlags);
    }
    if (graphOut) a.writeGraphFile(*G, graphFileName("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", region, k));
    {
        static TimerStats* const stats = getTimer("assemble_kg_op1");
        ScopedTimer timer(stats);
        if (a.pruneFactor > 0) {
            G->clearEdgeColors();
            G->markSupportedChains(a.pruneFactor);
            G->removeUnmarkedEdges();
            G->removeSingletonOrphanVertices();
        }
    }
    const int nodes = countKmerPathNodes(*G);
    if (graphOut)
        a.writeGraphFile(*G, graphFileName("%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", region, k,
                                           a.pruneFactor, nodes));
    if (nodes > a.maxNonPathVertexNum) {
        logger.warn("failed to assemble %s due to big non_path_vertex_num %d\n", region.c_str(), nodes);
        return false;
    }
    // Nothing to compress, or a reference window without a usable k-mer (shorter than k, or split everywhere
    // by unusable bases): no path graph can be anchored.
    if (nodes == 0 || G->refSourceKmerIndex < 0 || G->refSinkKmerIndex < 0) return false;
    static TimerStats* const stats = getTimer("assemble_convert_kmergarph");
    ScopedTimer timer(stats);
    convertKmerGraphToKmerPathGraph(factory, *G, P, builder);
    if (graphOut) {
        fputs("Converted ", stderr);
        P.dump(stderr);
    }
    return true;
}

}  // namespace

std::unique_ptr<KmerPathAssembly> MultiKmerAssembler::buildKmerPathGraph(const GRAPH::ReadSequenceList& list,
                                                                         const Haplotype& ref, int pathLimit) const {
    using GRAPH::KmerPathGraph;
    const bool verbose = (debugFlags & 4) != 0;
    const bool graphOut = dumpGraphs || verbose;
    const std::string region = ref.loc.contigName ? ref.loc.toString() : std::string();
    const int refLen = (int)ref.length;
    auto result = std::make_unique<KmerPathAssembly>();

    // The graph not handed on goes back to the thread's spares when the attempt ends.
    struct Graphs {
        std::unique_ptr<KmerPathGraph> cur = KmerPathGraph::take(), spare = KmerPathGraph::take();
        ~Graphs() {
            KmerPathGraph::giveBack(std::move(spare));
            KmerPathGraph::giveBack(std::move(cur));
        }
    } graphs;
    std::unique_ptr<KmerPathGraph>& cur = graphs.cur;
    std::unique_ptr<KmerPathGraph>& spare = graphs.spare;
    int k = minKmerSize;
    assemblerCheck(k >= 1, "kmerSize >= 1");
    // The k-mer graph, its factory and builder are released here; the occurrence lists point into list.
    if (!firstPathGraph(*this, list, region, k, graphOut, *cur)) return result;
    result->extraHaps = std::make_unique<std::vector<HaplotypeInfo>>();
    std::vector<HaplotypeInfo>& extraHaps = *result->extraHaps;
    const uint64_t n = cur->countPaths();
    result->initHapCnt = (int32_t)std::min<uint64_t>(n, INT32_MAX);

    auto finish = [&](std::unique_ptr<KmerPathGraph>& g, int32_t status) {
        result->status = status;
        result->graph = std::move(g);
        return std::move(result);
    };
    // An accepted graph is enumerated next, which keeps every path in memory.
    auto accept = [&](std::unique_ptr<KmerPathGraph>& g) {
        const uint64_t m = g->countPaths();
        if (m > kMaxEnumeratedPaths) {
            logger.warn("failed to assemble %s due to big path number %" PRIu64 "\n", region.c_str(), m);
            return finish(g, KmerPathAssembly::FAILED);
        }
        return finish(g, KmerPathAssembly::ASSEMBLED);
    };
    const char* failedCheck = nullptr;
    auto step = [&](bool complexity, bool loop) {
        ++k;
        static TimerStats* const stats = getTimer("assemble_kp_fixup");
        ScopedTimer timer(stats, true);
        failedCheck = fixupKmerPathGraph(*cur, *spare, extraHaps, maxKmerSize / 3 <= k, graphOut, complexity,
                                         pruneParam, fixupFlag, loop);
        if (failedCheck)
            logger.warn("failed to assemble %s due to failed check %s at kmer size %d\n", region.c_str(), failedCheck,
                        k);
        return failedCheck == nullptr;
    };
    auto dropAttempt = [&]() {
        result->extraHaps.reset();
        return std::move(result);
    };

    if (pathLimit > 0 && n > (uint64_t)pathLimit) return finish(cur, KmerPathAssembly::FAILED);

    bool loopWarned = false;
    int longestRead = 0;
    for (const GRAPH::ReadSequence& rs : list.sequences)
        if (!rs.isRef) longestRead = std::max(longestRead, rs.stop - rs.start);
    while (cur->hasLoop()) {
        if (verbose) fputs("Graph has loop\n", stderr);
        // No read spans a k-mer longer than itself: from here on only the reference links paths, so a cycle in a
        // tandem repeat lasts until k outgrows the repeat, one step per base.
        if (!loopWarned && k > longestRead && k < refLen) {
            logger.warn("%s still has a loop at kmer size %d, beyond the longest read (%d bases); raising k up to %d\n",
                        region.c_str(), k, longestRead, refLen);
            loopWarned = true;
        }
        if (k >= refLen) {
            if (verbose) fputs("Failed to assemble, still has loop!\n", stderr);
            return finish(cur, KmerPathAssembly::FAILED);
        }
        if (!step(false, true)) return dropAttempt();
        std::swap(cur, spare);
    }
    while (cur->hasLongIndel(maxIndelLen)) {
        if (verbose) fputs("Graph has long indel\n", stderr);
        if (k >= refLen) return accept(cur);
        if (!step(false, false)) return dropAttempt();
        std::swap(cur, spare);
    }
    int nextChange = 0;
    for (;;) {
        if (k >= refLen) return accept(cur);
        if (estimateMode > 0) {
            const uint64_t m = cur->countPaths();
            // A negative limit, widened with its sign, accepts every count.
            if (m <= (uint64_t)(int64_t)maxHapCnt) return accept(cur);
            if (verbose) fprintf(stderr, "Graph has %" PRIu64 " haps, too complex\n", m);
        }
        if (!step(true, false)) return dropAttempt();
        if (maxKmerSize > 0) {
            if (k > maxKmerSize) return accept(spare);
            if (nextChange < k) {
                nextChange = nextTopologyChange(*spare, maxKmerSize);
                if (verbose) fprintf(stderr, "next_kmersize_top_change is %d\n", nextChange);
                if (nextChange >= maxKmerSize) return accept(spare);
            }
        }
        std::swap(cur, spare);
    }
}
