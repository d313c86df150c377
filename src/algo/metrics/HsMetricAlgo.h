// HsMetricAlgo: hybrid-selection (bait capture) metrics: a 50-column summary row (reads, bait classes,
// enrichment, target coverage, fold-80 penalty, zero-coverage targets, library size, sequencing penalties,
// GC/AT dropout) and a depth histogram, from target and bait interval lists (BED or Picard-style).
//
// The interval lists are loaded and checked against the reference before the output is opened, so a bad list
// leaves no file behind. The bait-set name is the base name of the baits path cut at its last '.'.
// Ownership: the builder owns the settings, the bait-set information and both interval maps, which every
// HsMetric shares read-only; the algo owns the two loaded lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/TargetMetric.h"

class HsMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;

    void finalize() override;
    int nType() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    long readCount() const override { return totalReads; }

    // The sequencing needed, relative to the current, to reach a mean coverage goal with the library of size L;
    // -1 when the search fails, 0 without library.
    double coveragePenalty(int64_t librarySize, double goal) const;

    double BAIT_DESIGN_EFFICIENCY = 0, PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
    int64_t HS_LIBRARY_SIZE = 0;
    double HS_PENALTY[6] = {};
};

// The library size (distinct molecules) that n read pairs with c unique pairs imply: a 40-step bisection.
// 0 without duplicates; RuntimeError for values that admit no size.
int64_t librarySizeFromPairs(int64_t n, int64_t c);

class HsMetricBuilder : public ReadMetricsFactory {
public:
    ReadMetrics* create() override;

    HsMetricParams params;
    BaitSetInfo info;
    TargetMap targets;
    TargetMap baits;
    int64_t targetCount = 0;
};

class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~HsMetricAlgo() override;

    // "dir/b.interval_list" -> "b": the base name after the last '/', cut at its last '.'.
    static std::string baitSetName(const std::string& path);

    std::unique_ptr<IntervalList> targetList, baitList;
};
