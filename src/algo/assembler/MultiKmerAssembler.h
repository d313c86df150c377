// MultiKmerAssembler: the multi-k path-graph assembler's settings, its pruning model record and its sequence-list
// builder with mismatch masking by activity. The assembly itself (runLocalAssembly) is provided by the path-graph
// assembler that derives from this class; until then the class is abstract.
//
// Ownership and threading as AssemblerBase: one object per region, one thread. Errors: runLocalAssemblyByTrace is
// disabled and always raises InvalidArgument.
#pragma once

#include "algo/assembler/AssemblerBase.h"

#include <cstdint>
#include <vector>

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

    // Disabled: always raises InvalidArgument("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!").
    virtual void runLocalAssemblyByTrace(GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                         AssemblyResultSet& out);

    // Copies the pruning model and sets dp and maxInitHapCnt.
    void setPruneParam(const PruneParam& param, int32_t depth, int32_t maxPaths);

    using AssemblerBase::getReadSequenceList;
    // As AssemblerBase::getReadSequenceList without pads; with maskMismatches, read bases that differ from the
    // reference where the region's activity (one value per reference position from ref's start) is at or above
    // maskThreshold get quality 0 and so split their read.
    GRAPH::ReadSequenceList* getReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                 const std::vector<const Haplotype*>& forced, FILE* debug,
                                                 int minSeqLen, const std::vector<double>& activity);
};

using AssemblyPruneParam = MultiKmerAssembler::PruneParam;
