// HCLocalAssembler: the sequence-graph local assembler. For each k-mer size of a fixed list it threads the
// region's sequence list into a k-mer graph, checks and prunes it, recovers dangling branches, turns it into a
// sequence graph and cleans that; the best source-to-sink paths of every accepted graph become haplotypes with
// CIGARs against the reference. When no listed size gives a graph, larger sizes are tried (at most six).
//
// Ownership: kmerSizes points at the caller's list, which must outlive the assembler. The graphs, factories and
// builders live within runLocalAssembly. Threading: one assembler per region and thread; only the named timers
// and the logger are shared. Failures of one k-mer size only drop that size; a region without any assembled
// graph yields just the reference haplotype. With dumpGraphs (or debug bit 4) every intermediate graph is
// written as Graphviz text to the current directory; a file that cannot be opened is a warning.
#pragma once

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/SeqGraph.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The outcome of one k-mer size: a status and, unless FAILED, the cleaned sequence graph.
struct AssemblyResult {
    enum AssemblyStatus : int32_t { FAILED = 0, NO_REF_ENDS = 1, ASSEMBLED = 2 };
    AssemblyStatus status;
    std::unique_ptr<GRAPH::SeqStringGraph> graph;

    AssemblyResult(AssemblyStatus s, std::unique_ptr<GRAPH::SeqStringGraph> g);
};

class HCLocalAssembler : public AssemblerBase {
public:
    int32_t maxPathsPerGraph = 128;
    bool recoverDangling = true;
    int32_t danglingParam = 4;                       // shortest dangling branch the recovery examines
    const std::vector<int32_t>* kmerSizes = nullptr; // the caller's; never empty
    int32_t graphBuilderParam = 1;                   // per-sample count capacity of the k-mer graph edges
    bool cycleCheckAfterPrune = false;
    GRAPH::IdFactory kmerGraphIds;                   // vertex ids of the k-mer graphs of this region
    GRAPH::IdFactory seqGraphIds;                    // vertex ids of its sequence graphs
    bool adaptivePrune = false;
    double adaptiveErrorRate = 0.001;
    double adaptiveKeepThreshold = 1.0;
    double adaptiveBranchThreshold = 4.0;
    int32_t adaptiveMaxBranches = 100;

    void runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& out) override;

    void createGraphs(GRAPH::ReadSequenceList& list, const Haplotype& ref,
                      std::vector<std::unique_ptr<AssemblyResult>>& results);
    // One k-mer size; null when no graph could be used at all.
    std::unique_ptr<AssemblyResult> createGraph(GRAPH::ReadSequenceList& list, const Haplotype& ref, int k,
                                                bool skipComplexity, bool allowNonUnique, bool cycleAfterPrune);
    AssemblyResult::AssemblyStatus cleanupSeqGraph(GRAPH::SeqStringGraph& graph);
    // Removes the non-reference edges that lead into the reference source or out of the reference sink, and
    // the non-reference branches behind them.
    static void removeNonRefEdgesBeyondRefEnds(GRAPH::SeqStringGraph& graph);
    void findBestPaths(const std::vector<GRAPH::SeqStringGraph*>& graphs, const Haplotype& ref,
                       const std::map<GRAPH::SeqStringGraph*, AssemblyResult*>& results, AssemblyResultSet& out);

private:
    bool dumping() const { return dumpGraphs || (debugFlags & 4); }
};
