/*
 * Turns the sequence list of one region into haplotypes by way of k-mer graphs and sequence
 * graphs. runLocalAssembly drives the stages: createGraphs collects the results of the k-mer
 * sizes, the reference check walks the accepted graphs, and findBestPaths aligns their paths to
 * the reference and fills the result set. A null result means that a size gave nothing and leaves
 * room for larger sizes, while a non-null one counts as an outcome whatever its status. The
 * results vector owns the graphs, and the later stages work on raw pointers into it.
 */
#include "algo/assembler/HCLocalAssembler.h"

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SeqKmerGraphDanglingChainMerger.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/SeqGraphPaths.h"
#include "base/Logger.h"
#include "base/Timer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

namespace {

Logger logger("HCAssembler");

using GRAPH::SeqKmerGraph;
using GRAPH::SeqStringGraph;

// fmt has to take the string first and the integer second; snprintf cuts the text at 4095
// characters.
std::string format(const char* fmt, const std::string& a, int k) {
    char buf[4096];
    snprintf(buf, sizeof buf, fmt, a.c_str(), k);
    return buf;
}

// Writes one graph dump; a file that cannot be written only costs the dump.
template <class Print>
void writeDump(const std::string& name, Print print) {
    std::ofstream out(name);
    if (!out) {
        logger.warn("Cannot open graph dump file %s: %s", name.c_str(), strerror(errno));
        return;
    }
    print(out);
}

void dumpKmerGraph(const SeqKmerGraph& g, const std::string& name) {
    writeDump(name, [&](std::ostream& out) { GRAPH::printKmerGraph(g, out); });
}

void dumpSeqGraph(const SeqStringGraph& g, const std::string& name, int pruneFactor) {
    writeDump(name, [&](std::ostream& out) { SeqStringGraph::printGraph(g, out, pruneFactor, true); });
}

// Removes every vertex whose colour is not black.
void removeUnmarked(SeqStringGraph& g) {
    // The iterator moves on before its vertex is removed, because removal may invalidate an
    // iterator that still points at that vertex.
    auto [it, end] = boost::vertices(g);
    while (it != end) {
        auto v = *it;
        ++it;
        if (g.color(v) != boost::black_color) g.removeVertex(v);
    }
}

bool hasSkipOp(const Cigar& c) {
    for (uint32_t op : c)
        if (Cigar::opCode(op) == Cigar::N) return true;
    return false;
}

// Reference bases covered by the operations M, D, N, = and X.
int64_t referenceSpan(const Cigar& c) {
    int64_t n = 0;
    for (uint32_t op : c) {
        uint32_t code = Cigar::opCode(op);
        if (code == Cigar::M || code == Cigar::D || code == Cigar::N || code == Cigar::EQ || code == Cigar::X)
            n += Cigar::opLength(op);
    }
    return n;
}

}  // namespace

AssemblyResult::AssemblyResult(AssemblyStatus s, std::unique_ptr<GRAPH::SeqStringGraph> g)
    : status(s), graph(std::move(g)) {
    // The check reads the member, since g is already moved from here. A FAILED result may still
    // carry a graph, as createGraph passes on the graph that the cleanup gave up on.
    assemblerCheck(status == FAILED || graph != nullptr, "status == FAILED || pGraph_ != __null");
}

void HCLocalAssembler::runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                        AssemblyResultSet& out) {
    // The reference goes in before anything can fail, so a region without an accepted graph still
    // yields it.
    out.add(&ref);
    std::vector<std::unique_ptr<AssemblyResult>> results;
    {
        static TimerStats* const namedTimer = getTimer("assemble");
        ScopedTimer timer(namedTimer);
        createGraphs(list, ref, results);
    }
    std::map<SeqStringGraph*, AssemblyResult*> byGraph;
    std::vector<SeqStringGraph*> accepted;
    {
        static TimerStats* const namedTimer = getTimer("checkGraph");
        ScopedTimer timer(namedTimer);
        for (auto& r : results) {
            // FAILED and NO_REF_ENDS results stay in the vector but go no further; the check below
            // requires both reference ends.
            if (r->status != AssemblyResult::ASSEMBLED) continue;
            sanityCheckReferenceGraph(*r->graph, ref);
            byGraph[r->graph.get()] = r.get();
            accepted.push_back(r->graph.get());
        }
    }
    static TimerStats* const namedTimer = getTimer("findHaplotype");
    ScopedTimer timer(namedTimer);
    findBestPaths(accepted, ref, byGraph, out);
}

void HCLocalAssembler::createGraphs(GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                    std::vector<std::unique_ptr<AssemblyResult>>& results) {
    for (int k : *kmerSizes)
        if (auto r = createGraph(list, ref, k, false, false, cycleCheckAfterPrune)) results.push_back(std::move(r));
    if (!results.empty() || kmerSizes->empty()) return;
    // No listed size worked: try larger ones; the last try also accepts a repetitive graph.
    int largest = *std::max_element(kmerSizes->begin(), kmerSizes->end());
    // The steps are ten apart: with 10 and 25 listed, the tries are 35, 45, 55, 65, 75 and 85, and
    // the first non-null result ends them. The last try skips the complexity check and sets
    // allowNonUnique, but a cycle still rejects it.
    for (int attempt = 1; attempt <= 6; attempt++) {
        bool last = attempt == 6;
        if (auto r = createGraph(list, ref, largest + 10 * attempt, last, last, cycleCheckAfterPrune)) {
            results.push_back(std::move(r));
            return;
        }
    }
}

std::unique_ptr<AssemblyResult> HCLocalAssembler::createGraph(GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                                              int k, bool skipComplexity, bool allowNonUnique,
                                                              bool cycleAfterPrune) {
    // No k-mer of this size fits into the reference. The result is FAILED and not null, which
    // keeps createGraphs from trying larger sizes, and those could not fit either.
    if (k > (int64_t)ref.length) return std::make_unique<AssemblyResult>(AssemblyResult::FAILED, nullptr);
    const std::string region = ref.loc.contigName ? ref.loc.toString() : std::string();
    const bool dump = dumping();

    GRAPH::KMerFactory factory((size_t)k);
    GRAPH::ReadSequenceKmerGraphBuilder builder(factory, list, k, allowNonUnique, !recoverDangling,
                                                (char)minBaseQuality, graphBuilderParam, false);
    std::unique_ptr<SeqKmerGraph> graph;
    {
        static TimerStats* const namedTimer = getTimer("assemble_kg_build_prepare");
        ScopedTimer timer(namedTimer);
        builder.prepareSequences();
    }
    {
        static TimerStats* const namedTimer = getTimer("assemble_buildGraph");
        ScopedTimer timer(namedTimer);
        graph = builder.buildGraph(kmerGraphIds, debugFlags);
    }
    if (!graph) return nullptr;
    if (dump) dumpKmerGraph(*graph, format("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", region, k));

    // A rejection is noted here as the message to log, with k as its one argument. The steps after
    // it test the pointer and are skipped, and the null return follows further down.
    const char* failure = nullptr;
    static const char* const kCycle = "Not using kmer size of %d in read threading assembler because it contains a cycle";
    static const char* const kComplexity =
        "Not using kmer size of %d in read threading assembler because it does not produce a graph with enough "
        "complexity";
    {
        static TimerStats* const namedTimer = getTimer("assemble_kg_op1");
        ScopedTimer timer(namedTimer);
        // The cycle test runs either here or after pruning, depending on cycleAfterPrune. Pruning
        // can remove the edges that close a cycle, so the late test may accept a graph that the
        // early one rejects.
        if (!cycleAfterPrune && SeqKmerGraph::hasCycle(*graph)) {
            failure = kCycle;
        } else if (!skipComplexity) {
            // Too many k-mers repeated within a sequence compared with the k-mers that made vertices: the graph
            // would fold repeats onto each other.
            int64_t repeated = std::count_if(builder.repeatCounts.begin(), builder.repeatCounts.end(),
                                             [](int c) { return c > 0; });
            int64_t placed = std::count_if(builder.uniqueVertices.begin(), builder.uniqueVertices.end(),
                                           [](SeqKmerGraph::Vertex v) { return v != SeqKmerGraph::null_vertex(); });
            // At least four placed k-mers are needed for one repeated k-mer: with 10 repeated, 40
            // placed pass and 39 fail. With none repeated the test passes whatever the number
            // placed.
            if (placed < 4 * repeated) failure = kComplexity;
        }
        if (!failure) {
            if (adaptivePrune)
                graph->pruneChainsAdaptively(adaptiveMaxBranches, adaptiveErrorRate, adaptiveKeepThreshold,
                                             adaptiveBranchThreshold);
            else
                graph->pruneLowWeightChains(pruneFactor);
            if (dump) dumpKmerGraph(*graph, format("%s-sequenceGraph.%d.0.0.pruneLowWeightChains.dot", region, k));
            if (cycleAfterPrune && SeqKmerGraph::hasCycle(*graph)) failure = kCycle;
        }
        if (failure && dumpGraphs) logger.info(failure, k);
    }
    {
        static TimerStats* const namedTimer = getTimer("assemble_kg_op2");
        ScopedTimer timer(namedTimer);
        if (!failure && recoverDangling) {
            GRAPH::SeqKmerGraphDanglingChainMerger merger(-1, factory, *graph);
            merger.recoverDanglingTails(pruneFactor, danglingParam);
            if (dump) dumpKmerGraph(*graph, format("%s-sequenceGraph.%d.0.0.recoverDanglingTails.dot", region, k));
            merger.recoverDanglingHeads(pruneFactor, danglingParam);
            if (dump) dumpKmerGraph(*graph, format("%s-sequenceGraph.%d.0.0.recoverDanglingHeads.dot", region, k));
        }
    }
    {
        static TimerStats* const namedTimer = getTimer("assemble_kg_op3");
        ScopedTimer timer(namedTimer);
        if (failure) return nullptr;
        // A graph without both reference ends (a reference without a usable k-mer) has nothing to assemble.
        if (graph->get_ref_source() == graph->null_vertex() || graph->get_ref_sink() == graph->null_vertex())
            return nullptr;
        GRAPH::SeqBaseGraphUtil::removePathsNotConnectedToRef(*graph);
        if (dump) dumpKmerGraph(*graph, format("%s-sequenceGraph.%d.0.1.cleaned_readthreading_graph.dot", region, k));
    }
    std::unique_ptr<SeqStringGraph> seq;
    {
        static TimerStats* const namedTimer = getTimer("assemble_sg_create");
        ScopedTimer timer(namedTimer);
        seq = SeqKmerGraph::convertToSeqStringGraph(*graph, seqGraphIds);
        if (dump) dumpSeqGraph(*seq, format("%s-sequenceGraph.%d.0.1.initial_seqgraph.dot", region, k), pruneFactor);
    }
    static TimerStats* const namedTimer = getTimer("assemble_sg_clean");
    ScopedTimer timer(namedTimer);
    if (dumpGraphs) logger.info("Using kmer size of %d in read threading assembler", graph->kmerSize);
    if (dump) dumpSeqGraph(*seq, format("%s-sequenceGraph.%d.0.2.initial_seqgraph.dot", region, k), pruneFactor);
    removeNonRefEdgesBeyondRefEnds(*seq);
    // A FAILED or NO_REF_ENDS status still gives a non-null result, so this size counts as an
    // outcome in createGraphs and no larger size is tried on its account.
    AssemblyResult::AssemblyStatus status = cleanupSeqGraph(*seq);
    return std::make_unique<AssemblyResult>(status, std::move(seq));
}

// Simplification and removal alternate: chains are zipped and stray vertices dropped, then what is
// not reachable from the reference source goes, then the graph is simplified, cut back to paths
// connected to the reference and simplified again, because the removal can leave new chains to
// merge. The graph is changed in place, also when the status is not ASSEMBLED.
AssemblyResult::AssemblyStatus HCLocalAssembler::cleanupSeqGraph(SeqStringGraph& g) {
    const std::string prefix = "sequenceGraph." + std::to_string(g.kmerSize) + ".";
    const bool dump = dumping();
    auto dumpAs = [&](const char* suffix) {
        if (dump) dumpSeqGraph(g, prefix + suffix, pruneFactor);
    };
    dumpAs("1.dot");
    SeqStringGraph::simplifyChains(g);
    dumpAs("2.zipped.dot");
    GRAPH::removeSingletonOrphanVertices(g);
    dumpAs("3.removeSingletonOrphanVertices.dot");

    auto source = g.get_ref_source();
    // Without a reference source nothing can be reached from it, so the graph is emptied. The loop
    // asks for the first vertex anew in each round, so no iterator has to outlive a removal.
    if (source == g.null_vertex()) {
        while (g.vertexCount() > 0) g.removeVertex(*boost::vertices(g).first);
    } else {
        SeqStringGraph::markReachable(g, source, true, true);
        removeUnmarked(g);
    }
    dumpAs("3.pruned.dot");

    if (!SeqStringGraph::simplifyGraph(debugFlags & 4, g, prefix + "1_", INT_MAX)) return AssemblyResult::FAILED;
    dumpAs("4.merged.dot");

    // The ends are looked up again rather than taken from source above, since simplifying may have
    // replaced vertices. An emptied graph that gets this far leaves here with NO_REF_ENDS.
    if (g.get_ref_source() == g.null_vertex() || g.get_ref_sink() == g.null_vertex())
        return AssemblyResult::NO_REF_ENDS;
    GRAPH::SeqBaseGraphUtil::removePathsNotConnectedToRef(g);

    if (!SeqStringGraph::simplifyGraph(debugFlags & 4, g, prefix + "2_", INT_MAX)) return AssemblyResult::FAILED;
    if (g.vertexCount() == 1) {
        // A single vertex is both reference ends; an empty sink gives the path search an edge to follow.
        auto only = *boost::vertices(g).first;
        auto sink = g.addVertex("");
        g.addEdge(only, sink, 0, true);
    }
    dumpAs("5.final.dot");
    return AssemblyResult::ASSEMBLED;
}

void HCLocalAssembler::removeNonRefEdgesBeyondRefEnds(SeqStringGraph& g) {
    g.clearEdgeColors();
    // Walks depth first from one end, backwards along in-edges or forwards along out-edges, and
    // marks non-reference edges. With X->Y->S and S the reference source, the backward walk marks
    // Y->S and then X->Y, while another edge out of X stays. Vertices stay too and are left to the
    // cleanup that follows.
    auto walk = [&](SeqStringGraph::Vertex start, bool backwards) {
        std::vector<SeqStringGraph::Edge> todo;
        auto pushEdges = [&](SeqStringGraph::Vertex v) {
            if (backwards)
                for (auto [it, end] = boost::in_edges(v, g); it != end; ++it) todo.push_back(*it);
            else
                for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) todo.push_back(*it);
        };
        pushEdges(start);
        while (!todo.empty()) {
            SeqStringGraph::Edge e = todo.back();
            todo.pop_back();
            // A reference edge ends its branch of the walk, and a marked edge is not expanded
            // twice, which makes the walk finish on cycles as well.
            if (g.edgeData(e).isRef || g.edgeColor(e) == boost::black_color) continue;
            g.edgeColor(e) = boost::black_color;
            pushEdges(backwards ? g.source(e) : g.target(e));
        }
    };
    auto source = g.get_ref_source();
    auto sink = g.get_ref_sink();
    if (source != g.null_vertex()) walk(source, true);
    if (sink != g.null_vertex()) walk(sink, false);
    // Removal waits until both walks are done, because the stack holds edge descriptors and the
    // walks need the edges to find what lies behind them.
    g.removeMarkedEdges();
}

// Spells the path along the reference edges and compares it with the haplotype. A missing end
// fails the check, while a different spelling is only logged and the graph stays in use.
void AssemblerBase::sanityCheckReferenceGraph(const SeqStringGraph& g, const Haplotype& ref) {
    auto source = g.get_ref_source();
    auto sink = g.get_ref_sink();
    assemblerCheck(source != g.null_vertex(), "graph.get_ref_source() != graph.null_vertex()");
    assemblerCheck(sink != g.null_vertex(), "graph.get_ref_sink() != graph.null_vertex()");
    std::string path = g.vertexData(source).sequence;
    auto v = source;
    // A path without repeats over n vertices takes at most n - 1 steps, so the bound stops the
    // walk on a loop of reference edges that misses the sink.
    for (size_t steps = 0; v != sink && steps < g.vertexCount(); steps++) {
        bool moved = false;
        for (auto [it, end] = boost::out_edges(v, g); it != end; ++it)
            if (g.edgeData(*it).isRef) {
                v = g.target(*it);
                path += g.vertexData(v).sequence;
                moved = true;
                break;
            }
        if (!moved) break;
    }
    std::string refBases(ref.bases ? ref.bases : "", ref.length);
    // The path may be longer than the haplotype but has to begin with it: for ACGT the path ACGTA
    // passes, while ACG is reported.
    if (path.size() >= refBases.size() && path.compare(0, refBases.size(), refBases) == 0) return;
    std::string name = "SeqBaseGraph_kmerSize=" + std::to_string(g.kmerSize) + "_";
    logger.warn("Mismatch between the reference haplotype and the reference path. for graph %s graph = %s "
                "haplotype = %s",
                name.c_str(), path.c_str(), refBases.c_str());
}

void HCLocalAssembler::findBestPaths(const std::vector<SeqStringGraph*>& graphs, const Haplotype& ref,
                                     const std::map<SeqStringGraph*, AssemblyResult*>& /*results*/,
                                     AssemblyResultSet& out) {
    if (ref.length == 0) {
        logger.warn("Warning in Smith-Waterman: zero ref length");
        return;
    }
    for (SeqStringGraph* g : graphs) {
        std::vector<HaplotypeInfo> paths;
        findBestSeqGraphPaths(*g, maxPathsPerGraph, paths, false);
        // Anchors are handled before the loop below, which takes pointers into paths and their
        // strings; a later change to paths could leave those dangling.
        if (anchorPad != 0) handleAnchor(ref, paths);

        static TimerStats* const namedTimer = getTimer("assemble_computecigar");
        ScopedTimer timer(namedTimer);
        std::vector<std::pair<const char*, size_t>> altSeqs;
        std::vector<const HaplotypeInfo*> alts;
        for (const HaplotypeInfo& hi : paths) {
            if (!hi.is_ref) {
                altSeqs.emplace_back(hi.bases.data(), hi.bases.size());
                alts.push_back(&hi);
                continue;
            }
            // A reference path that does not spell the reference was already reported by the sanity check.
            if (hi.bases.size() != ref.length) continue;
            Haplotype h;
            h.bases = hi.bases.data();
            h.length = hi.bases.size();
            h.loc = ref.loc;
            h.isRef = true;
            h.score = hi.score;
            // M stands for match or mismatch, so equal lengths are enough for a single operation
            // and no alignment is needed.
            h.cigar.push_back(Cigar::make((uint32_t)h.length, Cigar::M));
            out.add(&h);
        }
        if (altSeqs.empty()) continue;
        std::vector<Cigar> cigars = CigarUtils::calculateCigars(ref.bases, ref.length, altSeqs);
        assemblerCheck(altSeqs.size() == cigars.size(), "altSeqs.size() == cigars.size()");
        for (size_t i = 0; i < alts.size(); i++) {
            const Cigar& c = cigars[i];
            int64_t span = referenceSpan(c);
            // An alternative has to cover the whole reference: with 200 reference bases, 100M5D95M
            // spans 200 and stays, while 10S190M spans 190 and is dropped. The limit of 30 also
            // means that a shorter reference yields no alternative haplotypes. Dropped paths leave
            // no warning.
            if (c.empty() || hasSkipOp(c) || span < 30 || span != (int64_t)ref.length) continue;
            Haplotype h;
            h.bases = alts[i]->bases.data();
            h.length = alts[i]->bases.size();
            h.loc = ref.loc;
            h.isRef = false;
            h.score = alts[i]->score;
            h.cigar = c;
            if (dumpGraphs || (debugFlags & 4))
                logger.info("Adding haplotype %s from graph with kmer %d", c.toString().c_str(), g->kmerSize);
            out.add(&h);
        }
    }
}
