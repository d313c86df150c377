/*
 * Drives the assembly of one region: it chooses k and the pruning factor, builds a path graph, and
 * turns the graph's paths into haplotypes with CIGARs. runLocalAssembly repeats the first two
 * steps while a limited attempt fails, then passes the surviving result to findHaplotype. The
 * settings live in the object and change along the way, so setPruneParam has to come before the
 * run.
 */
#include "algo/assembler/MultiKmerAssembler.h"

#include "algo/assembler/HapCigar.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Timer.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

Logger logger("HCAssembler");

// Haplotype selection builds a candidates x sequences table; above this many cells it is skipped.
constexpr uint64_t kMaxSelectionCells = 99999999;

}  // namespace

void MultiKmerAssembler::runLocalAssemblyByTrace(GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) {
    throw InvalidArgument("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
}

void MultiKmerAssembler::setPruneParam(const PruneParam& param, int32_t depth, int32_t maxPaths) {
    // The model is copied, so the loosening of the missing rate during a run does not reach the
    // caller's model.
    pruneParam = param;
    dp = depth;
    maxInitHapCnt = maxPaths;
}

void MultiKmerAssembler::runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                          AssemblyResultSet& out) {
    static TimerStats* estimateTimer = getTimer("estimateParameter");
    static TimerStats* assembleTimer = getTimer("assemble");
    static TimerStats* findTimer = getTimer("findHaplotype");

    // Reads only: the reference and the forced alleles do not count.
    const int avgReadLen = list.segmentCount > 0 ? (int)(list.totalSegmentBases / list.segmentCount) : 0;
    const int regionLen = ref.loc.end - ref.loc.start;
    // The parameter estimation may change pruneFactor, so each attempt starts again from this
    // value. minKmerSize is not restored: a retry goes on from the size already reached.
    const int32_t callerPruneFactor = pruneFactor;

    std::unique_ptr<KmerPathAssembly> result;
    while (true) {
        pruneFactor = callerPruneFactor;
        {
            ScopedTimer timer(estimateTimer);
            if (estimateMode > 0) {
                estimateParameter(dp, avgReadLen, std::min(regionLen, avgReadLen), minKmerSize, pruneFactor, list);
                maxKmerSize = regionLen;
            } else {
                if (dp >= pruneParam.depth && pruneFactor < dp) adjustKmerSize(avgReadLen);
                maxKmerSize = std::min(regionLen, list.longestSegment);
            }
        }
        if (debugFlags & 4)
            fprintf(stderr,
                    "MultiKmerAssembler::runLocalAssembly_ dp=%d af=%f avgReadLen=%d minKmerSize=%d pruneFactor=%d "
                    "maxHapCnt=%d\n",
                    dp, pruneParam.af, avgReadLen, minKmerSize, pruneFactor, maxHapCnt);
        // The limit applies only while nothing is pruned beyond a factor of 1 and the missing rate
        // is small; -1 means no limit.
        const int limit =
            maxInitHapCnt > 0 && pruneFactor == 1 && pruneParam.missingRate < 0.05 ? maxInitHapCnt : -1;
        {
            ScopedTimer timer(assembleTimer, true);
            result = buildKmerPathGraph(list, ref, limit);
        }
        // Without a limit the result is final, even a failed one. Starting at a rate of 1e-9 with
        // the factor staying 1, eight attempts run under the limit (1e-9 to 1e-2), and the ninth,
        // at 0.1, runs without it.
        if (limit < 0 || result->status != KmerPathAssembly::FAILED) break;
        // A failed attempt under the path-count limit: retry with a looser model (ends once the missing rate
        // reaches 0.05, where the limit no longer applies).
        GRAPH::KmerPathGraph::giveBack(std::move(result->graph));
        result.reset();
        pruneParam.missingRate *= 10;
        // The logarithm is stored separately and must follow each change of the rate.
        pruneParam.log10MissingRate = std::log10(pruneParam.missingRate);
    }

    // Added before the status is looked at, so the reference is in the output even when assembly
    // failed.
    out.add(&ref);
    if (result->status == KmerPathAssembly::ASSEMBLED && result->graph) {
        {
            ScopedTimer timer(findTimer, true);
            findHaplotype(*result, ref, out, list);
        }
        if (debugFlags != 0) {
            // The count is 64 bits wide and is capped at INT_MAX below to fit the printed int.
            const uint64_t paths = result->graph->countPaths();
            fprintf(stderr,
                    "#%s regionSize %d dp %d af %f avgReadLen %d minKmerSize %d pruneFactor %d maxHapCnt %d "
                    "initHapCnt %d finalK %d graphHapCnt %d finalHapCnt %d\n",
                    ref.loc.contigName ? ref.loc.toString().c_str() : "", regionLen, dp, pruneParam.af, avgReadLen,
                    minKmerSize, pruneFactor, maxHapCnt, result->initHapCnt, result->graph->k,
                    (int)std::min<uint64_t>(paths, INT_MAX), (int)out.haplotypes.size());
        }
    }
    // Last use of the graph: both findHaplotype and the debug line above still read it.
    GRAPH::KmerPathGraph::giveBack(std::move(result->graph));
}

void MultiKmerAssembler::findHaplotype(KmerPathAssembly& result, const Haplotype& ref, AssemblyResultSet& out,
                                       GRAPH::ReadSequenceList& list) {
    static TimerStats* selectTimer = getTimer("selectHaplotype");
    static TimerStats* cigarTimer = getTimer("assemble_computecigar");
    if (ref.length == 0) {
        logger.warn("Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> haps;
    result.graph->findBestPaths(haps, debugFlags & 4);
    if (result.extraHaps) haps.insert(haps.end(), result.extraHaps->begin(), result.extraHaps->end());

    // Ranking against the reads is done only when there are too many haplotypes; otherwise they
    // all keep the order in which they were found.
    if ((int64_t)haps.size() > (int64_t)maxHapCnt) {
        const uint64_t nSeq = list.sequences.size();
        // The product is taken in 64 bits. For example, 1000 haplotypes and 100000 sequences make
        // 100000000 cells, one too many, and then every haplotype goes on to the CIGAR step
        // despite maxHapCnt.
        if ((uint64_t)haps.size() * nSeq > kMaxSelectionCells) {
            logger.warn("skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                        ref.loc.contigName ? ref.loc.toString().c_str() : "", (unsigned long)nSeq,
                        (unsigned long)haps.size());
        } else {
            ScopedTimer timer(selectTimer, true);
            std::vector<const char*> bases;
            bases.reserve(haps.size());
            // These pointers lead into the strings of haps, which must stay unchanged until
            // evaluateHaps has returned.
            for (const HaplotypeInfo& h : haps) bases.push_back(h.bases.c_str());
            std::vector<HapCoverInfo> ranking;
            evaluateHaps(list, bases, ranking);
            std::vector<HaplotypeInfo> kept;
            // Moves the best ones out in ranking order, which relies on each iH appearing once.
            // The ranking may be shorter than maxHapCnt.
            for (int i = 0; i < maxHapCnt && i < (int)ranking.size(); i++) kept.push_back(std::move(haps[ranking[i].iH]));
            haps = std::move(kept);
        }
    }
    // Comes after the selection, so the haplotypes are ranked with their pads, and before the
    // CIGARs, which are computed on the result.
    if (anchorPad != 0) handleAnchor(ref, haps);

    ScopedTimer timer(cigarTimer, true);
    if (iterativeCigar)
        computeCigarIterative(haps, out, ref, debugFlags);
    else
        computeCigar(list, haps, out, ref, minKmerSize, cigarFlag, cigarParam, pruneFactor, debugFlags);
}
