// Split-read breakend matching: two clipped-read hits are the two ends of one junction when the clipped bases of
// one are the anchored bases of the other. Matched pairs become BNDIndex records (new, owned by the caller's
// breakend map). Exhaustive shift scan (read-pair stage), seed look-up (second stage), the neighbour test of the
// detection driver and the release of the breakend map.
//
// Re-entrant: the hits are only read; filing records into shared maps is the caller's business.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/SVCoreRecords.h"

using SeedSet = std::unordered_set<uint64_t>;

// *out receives a new record when the two hits match; it is left as it was otherwise.
void MatchClipPair(PointMtStruct& hit1, PointMtStruct& hit2, const SeedSet& seeds, const BASE_BIN_TYPE* bins,
                   size_t len1, size_t off1, unsigned contig1, unsigned contig2, const std::vector<PMUGroup>& groups,
                   unsigned minDist, unsigned maxDist, BNDIndex** out, unsigned minLen, unsigned minAnchor,
                   int maxShift, unsigned k, uint64_t kmerMask);
bool LacksSharedSeed(const SeedSet& seeds, int offset, const PointMtStruct& hit1, const PointMtStruct& hit2,
                     unsigned k, size_t len2, uint64_t kmerMask);
bool MatchClipPairScan(PointMtStruct& hit1, PointMtStruct& hit2, const BASE_BIN_TYPE* bins, size_t len1, size_t off1,
                       unsigned contig1, unsigned contig2, BNDIndex** out, unsigned minLen, unsigned minAnchor,
                       int maxShift);
bool MatchClipPairShifted(const BASE_BIN_TYPE* bins, size_t len1, size_t off1, const BASE_BIN_TYPE* bases2,
                          size_t len2, int base, int j, unsigned minLen, PointMtStruct& hit1, PointMtStruct& hit2,
                          unsigned clip1, unsigned clip2, unsigned minAnchor, BNDIndex** out, bool rc1, bool rc2,
                          unsigned contig1, unsigned contig2);
// 0 when a seed occurrence extends to a valid match (outputs set), 1 otherwise.
int MatchBySeed(const BASE_BIN_TYPE* bins1, size_t len1, const BASE_BIN_TYPE* seq2, size_t len2, uint64_t seedKey,
                const KmerIndex& seedIndex, unsigned seedPos2, unsigned k, unsigned minTotal, int junction1,
                unsigned minSide, unsigned& start1, unsigned& start2, unsigned& total, unsigned& leftExt,
                unsigned& rightExt, int& offset, int64_t& position, char side);
bool IsOppositeSideNeighbour(const std::vector<PointMtStruct>& hits, unsigned i, const std::vector<PMUGroup>& groups,
                             unsigned maxDist);
void FreeBndIndexMap(BndMap& map);
// The k bases (1..32) of a packed sequence from base index s.
uint64_t PackedKmerAt(const BASE_BIN_TYPE* bases, size_t s, unsigned k);
