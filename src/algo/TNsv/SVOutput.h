// The SV lines of the structural-variant core (insertion, breakend pair, imprecise interval), the QUAL/FILTER
// rule, breakend-pair scoring, connected breakend pairs, the SV type selection and the FASTQ exchange with the
// external aligner.
//
// Every writer appends to a FILE stream and advances a counter that its caller owns, on the caller's thread.
// The run's switches (the normal-sample column) come from the per-run SVRunContext, so that two runs in one
// process do not disturb each other. Errors: a failed write raises RuntimeError "Failed to write to file %s: %s";
// an unrecognized SV type name is reported on the standard error stream and adds nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/TNsv/SVCoreRecords.h"

class FAHandle;
struct Contig;

// Process-wide state of one SV run: output switch, stage mutexes and progress counters.
struct SVRunContext {
    SVRunContext();
    const uint64_t id;             // unique in the process: thread-local copies made for a run are keyed by it
    bool TwoSampleOutput = false;  // the output names a normal column after the tumor column
    std::mutex outputMutex;
    std::mutex progressMutex;
    std::mutex bndMutex;       // the third stage's breakend candidates
    std::mutex insMutex;       // the third stage's insertion candidates
    uint64_t progressDone = 0;
    int progressPercent = -1;
    // The sample tail of insertion and breakend lines, and of imprecise lines.
    const char* pairTail() const { return TwoSampleOutput ? "\t./.:." : ""; }
    const char* impreciseTail() const { return TwoSampleOutput ? "\t./." : ""; }
};

enum : uint32_t { SV_DEL = 1, SV_INV = 2, SV_DUP = 4, SV_FUS = 8, SV_ALL = 0xffffffffu };

extern const char* const kSvSideR;
extern const char* const kSvSideL;
extern const char* const kSvTypeBND;
extern const char* const kSvTypeINS;
extern const char* const kSvTypeFUS;
extern const char* const kSvTypeDUP;
extern const char* const kSvTypeDEL;
extern const char* const kSvTypeINV;

int QualOf(double score);
// "PASS" when the score's QUAL reaches the threshold's, else "q<threshold>".
std::string FilterOf(double score, double threshold);

int WriteInsLine(const SVRunContext& run, FILE* out, const char* contig, int pos, unsigned* counter, char ref,
                 double score, double threshold, int refCount, int altCount);
int WriteBndPair(const SVRunContext& run, FILE* out, bool firstBefore, bool secondAfter, const char* ins1,
                 const char* ins2, const char* contig1, double score, double threshold, const char* contig2,
                 unsigned pos1, int pos2, char ref1, char ref2, int alt1, int depth1, int alt2, int depth2,
                 unsigned* counter);
int WriteImpreciseSV(const SVRunContext& run, FILE* out, const char* svType, const char* contig, unsigned p1,
                     unsigned p2, unsigned* counter, char ref, bool reportOther, const char* mateContig);
void WriteImpreciseCandidates(const SVRunContext& run, const std::vector<RealignCandidate>& candidates, FILE* out,
                              const char* svType, unsigned* counter, unsigned minSize, unsigned maxSize,
                              bool reportOther);
void WriteDelDupCandidates(const SVRunContext& run, const std::vector<RealignCandidate>& candidates, FILE* out,
                           unsigned* counter, unsigned minSize, unsigned maxSize);
double ScoreBnd(const BNDIndex& b, unsigned distance, const QualScore& qs, bool fullOffset);
void WriteScoredBnd(const SVRunContext& run, const BNDIndex& b, FILE* out, unsigned distance,
                    std::vector<PMUGroup>& groups, const QualScore& qs, bool fullOffset, double threshold,
                    FAHandle* ref, const std::vector<const Contig*>& contigs, unsigned* counter);
void WriteConnectedBnds(const SVRunContext& run, const BndMap& bnds, const ConnectedBNDCounts& counts, FILE* out,
                        unsigned maxDistance, std::vector<PMUGroup>& groups, const QualScore& qs, double threshold,
                        bool fullOffset, FAHandle* ref, const std::vector<const Contig*>& contigs, unsigned* counter);

uint32_t ParseSvType(const char* name, int length);
uint32_t ParseSvTypeList(char* list);

void DumpCandidateFastq(const std::vector<RealignCandidate>& candidates, FILE* out, const std::string& prefix);
void DumpCandidatePairFastq(const std::vector<RealignCandidate>& candidates, FILE* out, const std::string& prefix);

struct RealignMateRecord {
    std::vector<float> cov;  // per-sample coverage means
    uint32_t position = 2147483647;
};
void UpdateBestRealignPair(RealignCandidate& candidate,
                           const std::map<std::string, std::vector<RealignMateRecord>>& mates, float& best,
                           const RealignMateRecord& own, unsigned position, unsigned mateIndex,
                           const std::string& contig);

// Raises the write error of a stream when rc reports a failure (rc < 0 or the stream's error flag).
void CheckSvWrite(FILE* out, int rc);
