// QualityYield: one row of read and base counts, PF counts, bases of quality 20 and 30 or more, and the
// quality-20 equivalent yield (the sum of base qualities divided by 20, truncated once at the end).
//
// Every read counts (unmapped, duplicate and QC-failed ones too) except secondary and supplementary reads,
// which the options let in. A base stored without quality (255) counts as a base but adds no Q20 or Q30 base
// and nothing to the yields.
// Ownership and threading follow ReadMetrics.h; the metrics refer to their builder's flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct QualityYieldFlags {
    bool includeSecondary = false;
    bool includeSupplementary = false;
};

class QualityYieldMetrics : public ReadMetrics {
public:
    explicit QualityYieldMetrics(const QualityYieldFlags& flags) : flags(flags) {}

    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override;
    void merge(const ReadMetrics& other) override;
    bool wantsReference() const override { return false; }
    void reset() override;
    void finalize() override;
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    long readCount() const override { return totalReads; }
    size_t memoryEstimate() const override { return sizeof(*this); }

    const QualityYieldFlags& flags;
    int64_t totalReads = 0, pfReads = 0, readLength = 0, totalBases = 0, pfBases = 0, q20Bases = 0,
            pfQ20Bases = 0, q30Bases = 0, pfQ30Bases = 0, q20EquivalentYield = 0, pfQ20EquivalentYield = 0;
};

class QualityYieldMetricsBuilder : public ReadMetricsFactory {
public:
    explicit QualityYieldMetricsBuilder(QualityYieldFlags flags) : flags(flags) {}
    ReadMetrics* create() override { return new QualityYieldMetrics(flags); }
    QualityYieldFlags flags;
};

class QualityYield : public ReadMetricsAlgo {
public:
    QualityYield(const AlgoContext& ctx, int argc, char** argv);
};
