// AssemblerBase: what every local haplotype assembler shares. A caller builds one assembler per active region,
// sets its fields, downsamples the region's read clips, builds the region's sequence list with
// getReadSequenceList and calls runLocalAssembly, which fills the caller's AssemblyResultSet with the reference
// haplotype and every assembled haplotype with its CIGAR.
//
// Ownership: the sequence list returned by getReadSequenceList belongs to the caller and points into the
// reference haplotype, the forced alleles and the reads (without pads) or into the assembler's seqBuffer (with
// pads); all of these must outlive the list, and the list must be deleted before the assembler.
// Threading: one assembler is used by one thread for one region; the static operations keep no state between
// calls (their random generators live for one call, so equal input gives equal choices).
// Errors: broken internal invariants raise RuntimeError with the checked condition as its text.
#pragma once

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/GenomeLoc.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeInfo.h"
#include "readdata/reads/ReadClip.h"

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace GRAPH {
class ReadSequenceList;
class SeqKmerGraph;
class SeqStringGraph;
}  // namespace GRAPH

class AssemblerBase {
public:
    // One candidate of the read-coverage ranking (evaluateHaps), sequence weights summed.
    struct HapCoverInfo {
        int32_t iH;           // index of the candidate in the input list
        int32_t supportCnt;   // weight of the sequences that occur in the candidate
        int32_t initUniqCnt;  // weight of the sequences that occur in this candidate only, before any removal
        int32_t uniqCnt;      // weight this candidate alone still explained when it was removed
        int32_t cumUniqCnt;   // running sum of uniqCnt over the ranking up to this entry
    };

    bool dumpGraphs = false;       // write every intermediate graph (.dot) and log the graph-building messages
    int32_t debugFlags = 0;        // 4: verbose lines on stderr
    int32_t minBaseQuality = 10;   // bases below this quality split a read into separate sequences
    int32_t pruneFactor = 2;       // edges with fewer supporting reads are pruned
    int32_t maxPruneFactor = 15;
    int32_t anchorPad = 0;         // number of "Z" pads around the reference, forced alleles and padded clips
    std::vector<char> seqBuffer;   // the padded sequences the list points into; sized once per list

    AssemblerBase() = default;
    AssemblerBase(const AssemblerBase&) = delete;
    AssemblerBase& operator=(const AssemblerBase&) = delete;
    virtual ~AssemblerBase() = default;

    // Adds ref and every assembled haplotype (with its CIGAR) to out; a failed assembly leaves only ref.
    virtual void runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& out) = 0;

    // Removes the "Z" pads from assembled paths and flags the paths that reached a padded end (no-op when
    // anchorPad is 0).
    void handleAnchor(const Haplotype& ref, std::vector<HaplotypeInfo>& haps) const;

    // The region's sequence list: "ref", one "activeAllele" per forced allele (weight 1000) and the usable
    // segments of every clip no shorter than minSeqLen. Padded copies when anchorPad > 0. debug may be null.
    GRAPH::ReadSequenceList* getReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                 const std::vector<const Haplotype*>& forced, FILE* debug,
                                                 int minSeqLen);

    // Keeps at most about maxCoverage clips over every position of region: flags[i] tells whether clip i is
    // kept. With keepMates the two clips of a read name are kept together.
    static void downSample2(const std::vector<ReadClip>& clips, std::vector<bool>& flags, const GenomeLoc& region,
                            int maxCoverage, bool keepMates);
    // downSample2, appending the kept clips to out in input order.
    static void downSample(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, const GenomeLoc& region,
                           int maxCoverage, bool keepMates);
    // Keeps about clips/factor clips spread evenly over the read starts, and stores in *median the median
    // coverage of the kept clips over medianLoc (left alone when nothing was dropped).
    static void downSampleEvenly(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out,
                                 const GenomeLoc& region, int factor, int* median, const GenomeLoc& medianLoc,
                                 bool keepMates);

    // Debug output of a graph: with dumpGraphs, its complete Graphviz text (printed with pruneFactor) replaces
    // the file name; when verbose (debug bit 4), "C <name>" and the text go to the standard error stream. A
    // file that cannot be written only costs the dump.
    void writeGraphFile(const GRAPH::SeqKmerGraph& graph, const std::string& name) const;
    void writeGraphFile(const GRAPH::SeqStringGraph& graph, const std::string& name) const;

    // Ranks the candidates (NUL-terminated bases) by the weight of the list's sequences (their used windows)
    // that only they contain: the candidate explaining the least alone is removed first, its shared sequences
    // credited to the remaining ones; out (cleared first) receives every candidate, last removed first. The
    // caller keeps candidates x sequences within a signed 32-bit count (a dense candidate x sequence table is
    // what the ranking is defined on; memory is proportional to the number of containments here).
    static void evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haps,
                             std::vector<HapCoverInfo>& out);

    // Inserts into out the hash of every k-mer of seq[0, n) (n >= k): the polynomial sum of the bytes (signed)
    // times powers of 33, the first byte highest, in wrap-around 64-bit arithmetic, rolled along the sequence.
    static void getKmerHashs(const char* seq, int n, int k, std::set<unsigned long>& out);

    // Warns on the logger "HCAssembler" when the graph's reference path does not spell the reference.
    static void sanityCheckReferenceGraph(const GRAPH::SeqStringGraph& graph, const Haplotype& ref);

protected:
    // Shared by the list builders: the qualities of a clip's window, and the segment adding of a clip.
    void addClipUnpadded(GRAPH::ReadSequenceList& list, const ReadClip& clip, const uint8_t* quals) const;
};

// A broken internal invariant raises RuntimeError with the checked condition (see assemblerCheck).
#define ASM_CHECK(cond) assemblerCheck((cond), #cond)
