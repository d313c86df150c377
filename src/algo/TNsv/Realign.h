// Realignment of clipped sequences: the FASTQ dump of the hits, the SAM read-back of the external aligner's
// output (hits' realigned positions, candidates' refined positions) and the lines of the realigned hits.
//
// Read names are "<prefix>_<middle>_<index>": split at the first '_' and the last '_', so that contig names
// holding '_' survive. Threading: the detection driver's thread only. Errors: a malformed SAM line ends the
// read-back with -1 after a message on the standard error stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/Coverage.h"
#include "algo/TNsv/HitGroups.h"
#include "algo/TNsv/SVOutput.h"
#include "algo/TNsv/SVSeqUtil.h"

struct RealignedHit {
    std::string contig;
    int pos = 2147483647;
    int mapq = 0;
    int support = 0;
    double meanMapq = 0;
};
using RealignedHits = std::map<std::string, std::vector<RealignedHit>>;

// Prefix -> type: RS 0, DS 1, IS 2, DD 3, ID 4, FS 5, FD 6.
const std::map<std::string, int>& SVPrefixTable();

void DumpHitsForRealign(const std::vector<PointMtStruct*>& hits, const std::string& contig,
                        const std::vector<PMUGroup>& groups, const HitMap& hitMap, std::vector<RealignedHit>& results,
                        FILE* out, unsigned minClip, unsigned minSupport, unsigned minClip2, unsigned minSupport2);
// Splits a realigned read name; false when it has fewer than two '_'.
bool SplitRealignName(const std::string& name, std::string& prefix, std::string& middle, std::string& index);
int ReadRealignedSam(const std::string& samPath, const HitPtrMap& hits, std::vector<CoverageFileMap>& coverage,
                     const std::vector<std::string>& prefixes, RealignedHits& results,
                     std::vector<RealignCandidate>& invSingles, std::vector<RealignCandidate>& invPairs,
                     std::vector<RealignCandidate>& clipSingles, std::vector<RealignCandidate>& clipPairs, int maxSize);
using MatePositions = std::map<std::string, std::vector<std::vector<unsigned>>>;
void RefineBreakpointByCoverage(RealignCandidate& c, const MatePositions& table, int v, bool forward,
                                std::vector<CoverageFileMap>& coverage, const std::vector<std::string>& prefixes,
                                const std::string& rname);
void WriteRealignedHits(const SVRunContext& run, const HitPtrMap& hits, const RealignedHits& results, FILE* out,
                        unsigned* idCounter, std::vector<PMUGroup>& groups, std::vector<JunctionSeq>& seqs,
                        bool writeOtherContig, unsigned minSize, unsigned maxSize);
