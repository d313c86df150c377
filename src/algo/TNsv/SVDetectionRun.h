// The state of one SV detection run shared by its stages (SV detection's own; not for other callers).
//
// Threading: the stages run one after another on the detection thread; only the partner search and the read-pair
// windows run as pool tasks, which read this state and write only what their routines lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/Coverage.h"
#include "algo/TNsv/HitGroups.h"
#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/SVCoreRecords.h"
#include "algo/TNsv/SVDetection.h"
#include "algo/TNsv/SVOutput.h"
#include "algo/TNsv/SVSeqUtil.h"
#include "algo/TNsv/TNsv.h"

class VCFCache;

struct SVDetectionRun {
    std::string algo;
    thread_coop* pool = nullptr;
    TNsv::OncoSVAlgoParam param;
    TNsv::OncoSVAlgoParam walkParam;
    SVDetectionSettings settings;
    bool debug = false;
    FAHandle* reference = nullptr;
    const ReadCache* reads = nullptr;
    int tumorIndex = -1;
    std::vector<Contig> regionContigs;          // the regions, as contigs [start, length)
    std::vector<std::string> coveragePrefixes;
    std::vector<CoverageFileMap> coverage;

    SVRunContext ctx;
    WordPool words;
    HitMap table;                               // contig -> breakpoint records, by position
    std::vector<PMUGroup> groups;
    std::map<std::string, int> contigIndex;
    std::vector<const Contig*> contigs;         // contig index -> region
    VCFCache* mates = nullptr;
    FILE* out = nullptr;
    std::string outPath;

    int minReadSupport = 3;                     // K
    uint64_t strongRecords = 0;                 // rct > 3
    std::vector<JunctionSeq> usedSequences;
    std::vector<RealignCandidate> IS, ID, DS, DD;
    unsigned typedCounter = 0;
    uint32_t bndCounter = 0;
    int insCounter = 0;
    unsigned maxWidth = 0;
    QualScore qs = QualScore::standard();
    ConnectedBNDCounts called = ConnectedBNDCounts(2);
    BndMap bndCandidates;
    InsMap insCandidates;
    RPRangeIndex intervals = makeRPRangeIndex();
    double lastTime = 0;

    // A view of the table as pointer lists.
    HitPtrMap pointers() const;
    bool enabled(uint32_t type) const { return (settings.svTypes & type) != 0; }
    void memoryLine(const char* prefix) const;
};

void RunInversionStage(SVDetectionRun& r);
void RunDelDupStage(SVDetectionRun& r);
void RunBreakendStage(SVDetectionRun& r);
void RunInsertionStage(SVDetectionRun& r);
void ClusterPairs(SVDetectionRun& r);
void RunRealignStage(SVDetectionRun& r, const char* command, const char* referencePath, const std::string& scratch);

// The k-mer size of the breakend partner search: minMatchLen rounded up to a multiple of 4 up to 20, else 20.
unsigned BreakendKmerSize(unsigned minMatchLen);
// The seed size of the read-pair stage: min(2 x half, minMatchLen) cut to a multiple of 4, at most 32.
unsigned ClusterSeedSize(unsigned half, unsigned minMatchLen);
// The insertion score of a candidate (ends a and b, read-pair supports s1, s2, further counts c1, c2).
double InsertionScore(const QualScore& qs, const PointMtStruct& a, const PointMtStruct& b, uint32_t s1, uint32_t s2,
                      uint32_t c1, uint32_t c2);
// REF base of an insertion candidate: the reference base at pos, else from the first record's packed bases.
char InsertionRefBase(FAHandle* reference, const char* contig, uint32_t pos, const PointMtStruct& first,
                      bool secondRound);
// Runs fn(0..n-1) as pool tasks (or in order without a pool), waits for all, rethrows the first failure in task
// order.
void RunSVTasks(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn);
