// MultiKmerAssembler: the multi-k path-graph assembler's settings, its pruning model record and its sequence-list
// builder with mismatch masking by activity, and the pruning model that picks k and the pruning factor from the
// region's depth (PruneModel.cpp), and the assembly driver runLocalAssembly.
//
// Ownership and threading as AssemblerBase: one object per region, one thread. Errors: runLocalAssemblyByTrace is
// disabled and always raises InvalidArgument.
#pragma once

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/KmerPathGraph.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace GRAPH {
class KMerFactory;
class ReadSequenceKmerGraphBuilder;
class SeqKmerGraph;
}  // namespace GRAPH

// The result of one path-graph assembly attempt; the caller owns it and what it holds.
struct KmerPathAssembly {
    enum Status : int32_t { FAILED = 0, ASSEMBLED = 2 };
    int32_t status = FAILED;
    // The final graph; null when the k-mer graph was rejected before conversion or raising k failed.
    std::unique_ptr<GRAPH::KmerPathGraph> graph;
    // Haplotypes split off as isolated pieces while k was raised, in the order found; null with graph.
    std::unique_ptr<std::vector<HaplotypeInfo>> extraHaps;
    int32_t initHapCnt = 0;  // source-to-sink paths of the first converted graph; 0 with a null graph
};

class MultiKmerAssembler : public AssemblerBase {
public:
    // The statistical pruning model: how many reads a true allele's k-mer needs, at a given depth, so that it
    // is lost with at most missingRate probability. Filled by the caller, copied into each assembler.
    struct PruneParam {
        double af = 0.2;                 // allele fraction of the weakest allele to keep
        double missingRate = 1e-9;       // accepted probability of losing a true k-mer
        double log10MissingRate = -9.0;  // kept in step with missingRate
        double z = 3.0;                  // normal quantile of the large-depth approximation
        double errorRate = 0.001;        // per-base sequencing error rate
        double log10ErrorRate = -3.0;
        int32_t depth = 200;             // smallest depth at which the pruning factor keeps true k-mers
        int32_t avgBaseQuality = 25;     // the base quality errorRate derives from
        bool localPrune = false;         // local support test of the path-graph fix-up
        double localPruneZ = 2.0;        // threshold of that test
        int32_t kmerSize = 25;           // first k-mer size of the callers that read it from the model

        // Fills model for minimum k-mer size k0, pruning factor c, base quality q, allele fraction af, missing
        // rate and read length L: the error rate from q, then depth = the smallest of max(c, 10), +5, +10, ...
        // at which fewer than c of depth reads carry a k0-mer of the allele with probability below the missing
        // rate, and z = 3.0 + 0.2 steps until the normal upper tail is below the missing rate. Raises
        // InvalidArgument for a missing rate outside (0, 1). With L <= k0 (no read can carry a k0-mer) the
        // depth search is skipped and depth stays max(c, 10).
        static void init(int k0, int c, PruneParam& model, int q, double af, double missingRate, double L);

        // The local support test of the path-graph fix-up: true when count x of total t is below the allele
        // fraction by more than localPruneZ standard deviations of a binomial over t * (m + 1) trials. False for
        // t 0 and for any x at or above af * t.
        bool isLowSupport(int64_t t, int64_t x, int m) const;
    };

    int32_t minKmerSize = 0;             // set by the caller
    int32_t maxIndelLen = 100;           // graphs implying a longer indel are rejected
    int32_t maxHapCnt = 16;              // most haplotypes handed on to CIGAR computation
    int32_t maxNonPathVertexNum = 500;   // larger k-mer graphs are not assembled
    int32_t dp = 10;                     // region depth used by the parameter estimation
    PruneParam pruneParam;
    double maskThreshold = 100000.0;     // activity at or above which read mismatches are masked
    bool maskMismatches = true;
    bool cigarFlag = false;              // re-align dangling paths that keep a soft clip instead of cutting it
    int32_t cigarParam = 0;              // longest dangling end examined by the CIGAR screening (<= 0: none)
    bool iterativeCigar = false;         // set by the caller
    bool fixupFlag = false;              // the path-graph fix-up removes isolated paths
    int32_t estimateMode = 0;            // > 0: estimate k and the pruning factor; 2: without the read-length factor
    int32_t maxInitHapCnt = -1;          // > 0: more initial paths than this fail the attempt
    int32_t maxKmerSize = -1;            // set before each attempt

    // Estimates k and the pruning factor (estimateMode), runs path-graph attempts (retrying with a ten times
    // looser missing rate while a path-count limit fails them), and adds ref and the assembled haplotypes with
    // their CIGARs to out. A region that cannot be assembled leaves only ref. Changes minKmerSize, pruneFactor,
    // maxKmerSize and the model's missing rate, so an assembler serves one region.
    void runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& out) override;
    // From an assembled attempt to haplotypes: enumerates the graph's paths (plus the attempt's extra ones),
    // keeps the maxHapCnt best by read support, removes pads and computes the CIGARs into out.
    void findHaplotype(KmerPathAssembly& result, const Haplotype& ref, AssemblyResultSet& out,
                       GRAPH::ReadSequenceList& list);

    // Disabled: always raises InvalidArgument("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!").
    virtual void runLocalAssemblyByTrace(GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                         AssemblyResultSet& out);

    // Copies the pruning model and sets dp and maxInitHapCnt.
    void setPruneParam(const PruneParam& param, int32_t depth, int32_t maxPaths);

    // Picks the pruning factor c (never raised, only lowered to the support threshold the depth dp allows) and
    // raises k in steps of 5 up to kMax while a k-mer of a true allele is still kept with the missing rate.
    // Returns the last log10 support probability computed.
    double estimateParameter(int dp, int readLen, int kMax, int& k, int& c, GRAPH::ReadSequenceList& list);
    // log10 probability that fewer than c of the reads at depth dp carry a given k-mer of a true allele; 0 when
    // c exceeds the depth left after the reads no longer than k.
    double kmerMissLogProb(int dp, int readLen, int c, int k, GRAPH::ReadSequenceList& list) const;
    // Raises minKmerSize in steps of 5 towards 0.6 of the read length while a true k-mer is kept, and once there
    // raises pruneFactor (up to maxPruneFactor) to what the depth dp supports.
    void adjustKmerSize(int readLen);
    // Debugging table of the k and pruning factor the model picks per depth (to out; stderr by default).
    void printPruneTable(int firstDp, int lastDp, int startK, int readLen, int maxPf, FILE* out = stderr);

    // Enumerating a graph keeps every path in memory, so an attempt whose final graph has more source-to-sink
    // paths than this fails instead of handing the graph on.
    static constexpr uint64_t kMaxEnumeratedPaths = 100000;

    // One assembly attempt: threads list once at minKmerSize, prunes and compresses the k-mer graph, then
    // raises k on the path graph until it has no cycle, no indel longer than maxIndelLen and (estimateMode > 0)
    // at most maxHapCnt paths. pathLimit > 0 fails the attempt when the first path graph has more paths.
    // Failures are status FAILED (warnings on logger "HCAssembler" for a graph too large to assemble or to
    // enumerate, or a reference end that cannot be continued); the returned graph of an assembled attempt has
    // at most kMaxEnumeratedPaths paths. list (and the bases it points to) must outlive the returned graph.
    std::unique_ptr<KmerPathAssembly> buildKmerPathGraph(const GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                                         int pathLimit) const;

    using AssemblerBase::getReadSequenceList;
    // As AssemblerBase::getReadSequenceList without pads; with maskMismatches, read bases that differ from the
    // reference where the region's activity (one value per reference position from ref's start) is at or above
    // maskThreshold get quality 0 and so split their read.
    GRAPH::ReadSequenceList* getReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                 const std::vector<const Haplotype*>& forced, FILE* debug,
                                                 int minSeqLen, const std::vector<double>& activity);
};

using AssemblyPruneParam = MultiKmerAssembler::PruneParam;

// The number of vertices of G that become path-graph nodes: every vertex but those with exactly one edge in and
// one out that are not the reference window's first or last k-mer.
int countKmerPathNodes(const GRAPH::SeqKmerGraph& G);

// Compresses the cleaned k-mer graph G (built by builder from factory's k-mers) into the freshly constructed
// path graph P: one node per branching vertex (and the reference's first and last k-mer), one path per
// unbranched run, the nodes' reference and read occurrence lists filled. RuntimeError when G has no branching
// vertex or lacks the reference's first or last k-mer. P's nodes and paths are replaced.
void convertKmerGraphToKmerPathGraph(const GRAPH::KMerFactory& factory, const GRAPH::SeqKmerGraph& G,
                                     GRAPH::KmerPathGraph& P, const GRAPH::ReadSequenceKmerGraphBuilder& builder);

// Builds next, the path graph at k+1, from prev at k without the reads: the ends of every old path become
// nodes, joined at each old node where the reference passes, where reads pass (and survive the model's local
// support test unless loop is set), or, with complexity, unconditionally at a junction with one side. Isolated
// nodes (collected into extraHaps when nearMax) and, with removeIsoPaths, isolated paths (always collected)
// are retired. Old path bases are moved into next; next's occurrence lists point to the same sequences as
// prev's. Returns null, or the failed check ("in_idx >= 0", "out_idx >= 0") when the reference's first or last
// k-mer cannot be continued along any path; next is then incomplete and the caller drops the attempt.
[[nodiscard]] const char* fixupKmerPathGraph(GRAPH::KmerPathGraph& prev, GRAPH::KmerPathGraph& next,
                                             std::vector<HaplotypeInfo>& extraHaps, bool nearMax, bool debug,
                                             bool complexity, const MultiKmerAssembler::PruneParam& model,
                                             bool removeIsoPaths, bool loop);
