// Connected breakend intervals and the read-pair services of the third stage: the windows around the two ends
// of every active breakend pair (read-pair mode) or the scored breakend lines (scoring mode), look-ups in the hit
// position index, range support counting and the classification of one read against its pair evidence.
//
// Threading: GenerateIntervalsFromConnectedBNDs runs on the stage thread that owns the breakend map;
// CountRangeSupport is called from several chunk tasks at once and raises the counters with atomic adds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/TNsv/SVOutput.h"
#include "readdata/genome/Locus.h"

class FAHandle;
class Read;
struct Contig;

RPRangeIndex GenerateIntervalsFromConnectedBNDs(const SVRunContext& run, const BndMap& bnds,
                                                std::vector<PMUGroup>& groups, int pairMode, int rExtra,
                                                bool countEnabled, int fullOffset, const QualScore& qs,
                                                double countThreshold, ConnectedBNDCounts& counts, FILE* out,
                                                FAHandle* ref, double filterThreshold, Locus& bndCounter,
                                                const std::vector<const Contig*>& contigs, unsigned& maxWidth);

using HitPosMap = std::map<uint32_t, std::pair<uint32_t, uint16_t>>;
bool FindNearbyHits(const HitPosMap& map, HitPosMap::const_iterator& last, HitPosMap::const_iterator& first,
                    unsigned pos, unsigned lower, unsigned upper, unsigned pad);
bool HasHitsInRange(const HitPosIndex& index, unsigned winStart, unsigned winEnd, unsigned lower, unsigned upper,
                    const unsigned pads[2], int sideClass, unsigned contigIndex);

// The window starts of one row and column of the range table that a read may fall in.
struct NotedRange {
    using Inner = std::map<uint32_t, std::vector<RPRangeStruct>>;
    bool valid = false;
    Inner::const_iterator first, last;
};
void CountRangeSupport(const std::vector<std::vector<NotedRange>>& noted, int mateContig, unsigned readPos,
                       unsigned row, bool sampleFlag, int column, unsigned matePos);

// One mate evidence line (a record of the mate evidence file) of a read's mate.
struct PairEvidence {
    std::string contig;  // CHROM: the read's own contig
    uint32_t pos = 0;    // POS - 1: the read's position
    int flag = 0;        // QUAL: the mate's flag
    std::string info;
};
using PairEvidenceByName = std::unordered_map<std::string, std::vector<PairEvidence>>;

const char* ClassifyReadPair(const Read& r, unsigned lo1, unsigned lo2, unsigned hi, std::string& mateContig,
                             const char* contig, const std::unordered_set<std::string>& filtered, unsigned& pairMode,
                             unsigned& sampleFlag, unsigned& forward, unsigned& pos, unsigned& end, unsigned& matePos,
                             int& mateEnd, const PairEvidenceByName& evidence, int sampleIndex, uint8_t minMapq);
