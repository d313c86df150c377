// TargetMetric: the read-level accounting of the hybrid-selection metrics. Given merged target and bait
// intervals it counts reads and bases, splits aligned bases into on-bait, near-bait (within 250 bases) and
// off-bait bases, keeps a high-quality depth for every target base, tallies the excluded bases (duplicates,
// mapping quality, base quality, mate overlap, off target) and a base-quality histogram, and at finalize derives
// the fractions, target-coverage statistics, fold-80 penalty, zero-coverage targets, depth histogram and GC/AT
// dropout. HsMetric (HsMetricAlgo.h) adds the hybrid-selection values and the output.
//
// Reads must come in ascending start order on one contig per metric (one metric per piece): the interval
// cursors only move forward. Per-target depths are 32-bit counters, added exactly by merge. A base stored
// without quality (255) fails the base-quality test.
// Ownership: the settings, bait-set information and interval maps belong to the builder and are shared
// read-only; the addresses of the map's targets are the keys of the per-target depths.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/genome/IntervalList.h"

using TargetMap = std::map<std::string, std::vector<IntervalList::Target>>;

struct HsMetricParams {
    int32_t nearDistance = 250;
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    bool clipOverlappingReads = true;
    int32_t coverageCap = 200;  // 0 to 32767
};

struct BaitSetInfo {
    std::string baitSetName;
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    std::map<std::string, std::vector<double>> targetGc;  // per contig, per target in list order
};

class TargetMetric : public ReadMetrics {
public:
    TargetMetric(const HsMetricParams* params, const BaitSetInfo* info, const TargetMap* targets, int64_t targetCount,
                 const TargetMap* baits);

    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override;
    void handleRead(const BAMRead* read, const BAMRead* mate, const std::string& reference,
                    Locus referenceStart) override;
    void merge(const ReadMetrics& other) override;
    bool wantsReference() const override { return false; }
    void reset() override;
    void finalize() override;
    size_t memoryEstimate() const override;

    // The bases of the read that its mate, starting later (or at the same position, the read not being first of
    // pair), also covers; 0 for unpaired reads, unmapped mates and mates on another contig.
    static int64_t countMateOverlap(const Read* read);
    // Intervals of list overlapping [start, end) when widened by d on both sides, from cursor on (moved past
    // the intervals that end before start).
    static void collectOverlapping(int32_t start, int32_t end, const std::vector<IntervalList::Target>& list,
                                   int32_t& cursor, int32_t d, std::vector<const IntervalList::Target*>& out);

    const HsMetricParams* params;
    const BaitSetInfo* info;
    const TargetMap* targets;
    int64_t targetCount;
    const TargetMap* baits;

    int64_t totalReads = 0, pfReads = 0, pfBases = 0, pfUniqueReads = 0, selectedPairs = 0, selectedUniquePairs = 0,
            pfUqReadsAligned = 0, pfUqBasesAligned = 0, onBaitBases = 0, nearBaitBases = 0, offBaitBases = 0,
            onTargetBases = 0, onTargetFromPairBases = 0;
    std::map<const IntervalList::Target*, std::vector<int32_t>> hqCoverage;
    std::vector<int64_t> baseQualityHistogram;  // indexed by quality: max(256, coverageCap + 1) entries
    std::vector<int64_t> depthHistogram;        // coverageCap + 1 entries, filled by finalize
    double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0, PCT_SELECTED_BASES = 0,
           PCT_OFF_BAIT = 0, ON_BAIT_VS_SELECTED = 0, MEAN_BAIT_COVERAGE = 0, FOLD_ENRICHMENT = 0,
           MEAN_TARGET_COVERAGE = 0, ZERO_CVG_TARGETS_PCT = 0;
    int64_t pfBasesAligned = 0;
    double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;
    double FOLD_80_BASE_PENALTY = 0, PCT_TARGET_BASES[8] = {}, AT_DROPOUT = 0, GC_DROPOUT = 0;
    int32_t targetCursor = 0, baitCursor = 0;

private:
    void targetCoverageStats();
    void gcDropout();

    // The interval lists of the contig of the last read (reads of one metric share a contig).
    int lastTid = -2;
    const std::vector<IntervalList::Target>* contigTargets = nullptr;
    const std::vector<IntervalList::Target>* contigBaits = nullptr;
    std::vector<const IntervalList::Target*> t, b;  // scratch
};
