// Breakpoint pairing of the SV core: clip pairs into deletions and tandem duplications, two breakpoints into an
// inversion, and the insertion candidates of the clustering stage. A pairing with both sides well mapped is
// written at once as an imprecise line; one with a poorly mapped side (mean mapping quality below 5) becomes a
// realignment candidate. Every routine consumes the hits it uses.
//
// Threading: the pairing routines and WriteInsCandidates run on the driver's thread; AddPairCandidate inside a
// third-stage task on a candidate map that task owns. No locks.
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

class FAHandle;

bool PairClipHits(const SVRunContext& run, PointMtStruct& r, PointMtStruct& l, const std::string& contig,
                  const std::string& mateContig, FILE* out, std::vector<JunctionSeq>& seqs,
                  std::vector<PMUGroup>& groups, const HitMap& hits, unsigned* idCounter,
                  std::vector<RealignCandidate>& singles, std::vector<RealignCandidate>& pairs, unsigned minSize,
                  unsigned maxSize);
bool PairInversionHits(const SVRunContext& run, std::vector<PointMtStruct>& hits, unsigned i, unsigned j,
                       const std::string& contig, FILE* out, const char* svType, std::vector<JunctionSeq>& seqs,
                       std::vector<PMUGroup>& groups, const HitMap& hitMap, unsigned* idCounter,
                       std::vector<CoverageFileMap>& coverage, const std::vector<std::string>& prefixes,
                       bool singleFirst, bool singleSecond, std::vector<RealignCandidate>& singles,
                       std::vector<RealignCandidate>& pairs, unsigned minSize, unsigned maxSize, bool reportOther,
                       int maxGap);
void InsFlankDistances(const ConnectedBNDCounts& connected, const BNDIndex& cand,
                       const std::vector<const Contig*>& contigs, unsigned& back, unsigned& forward);
void WriteInsCandidate(const SVRunContext& run, const BNDIndex& cand, FILE* out, unsigned back, unsigned forward,
                       std::vector<PMUGroup>& groups, const QualScore& qs, double minQual, int& insCounter,
                       FAHandle* reference, const std::vector<const Contig*>& contigs);
void WriteInsCandidates(const SVRunContext& run, const InsMap& candidates, const ConnectedBNDCounts& connected,
                        FILE* out, unsigned maxFlank, std::vector<PMUGroup>& groups, const QualScore& qs,
                        double minQual, int& insCounter, unsigned minSupport, FAHandle* reference,
                        const std::vector<const Contig*>& contigs);
bool AddPairCandidate(const BNDIndex& a, const BNDIndex& b, unsigned contigIndex, unsigned maxDistance,
                      unsigned minSupport, std::map<unsigned, std::vector<BNDIndex>>& candidates, bool flip);
