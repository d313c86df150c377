// QualDistribution: how many bases carry each base quality, over all counted reads.
//
// QC-failed, secondary and supplementary reads are skipped; no-call bases ('N', 'n', '.') and bases stored
// without quality (255) add nothing, while their read still counts. Rows are the qualities 0 to 127 that some
// base carries, in increasing order. The second section (original qualities) stays empty.
// Ownership and threading follow ReadMetrics.h; the metrics refer to their builder's flags.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/MeanQualityByCycle.h"
#include "algo/metrics/ReadMetrics.h"

class QualityDistributionMetric : public ReadMetrics {
public:
    explicit QualityDistributionMetric(const QualityMetricFlags& flags) : flags(flags) { reset(); }

    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override;
    void merge(const ReadMetrics& other) override;
    bool wantsReference() const override { return false; }
    void reset() override;
    void finalize() override {}
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    long readCount() const override { return count; }
    size_t memoryEstimate() const override { return sizeof(*this); }

    const QualityMetricFlags& flags;
    // Indexed by the raw quality byte; only 0 to 127 are written out. Counts folded in so far (see lanes).
    std::array<int64_t, 256> histogram;
    int64_t count = 0;

    // handleRead counts into eight tables, base i of a read into table i % 8, so that runs of one quality do
    // not wait on one counter; the bases that add nothing go to entry 255, which is never read. The tables are
    // folded into histogram before a count could overflow; at(), merge() and the rows add what they still hold.
    std::array<std::array<uint32_t, 256>, 8> lanes;
    int64_t laneBases = 0;  // bases counted into the lanes since they were folded
    // The count of quality q (below 255), the lanes included.
    int64_t at(int q) const {
        int64_t n = histogram[q];
        for (const auto& lane : lanes) n += lane[q];
        return n;
    }

private:
    void fold();
};

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
public:
    explicit QualityDistributionMetricBuilder(QualityMetricFlags flags) : flags(flags) {}
    ReadMetrics* create() override { return new QualityDistributionMetric(flags); }
    QualityMetricFlags flags;
};

class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(const AlgoContext& ctx, int argc, char** argv);
};
