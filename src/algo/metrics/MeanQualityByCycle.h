// MeanQualityByCycle: the mean base quality at each sequencing cycle, for first-end (and unpaired) reads, then
// for second-end reads, whose cycles continue the numbering after the first end's.
//
// A cycle is a position in the stored sequence, counted from the end for reverse-strand reads. QC-failed,
// secondary and supplementary reads are skipped; bases stored without quality (255) are left out of the means
// while their read still counts. Both ends print every cycle up to the longest read; a cycle no base of that end
// reached prints "-nan". The second section (original qualities) stays empty: it has no source of qualities.
// Ownership and threading follow ReadMetrics.h; the metrics refer to their builder's flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

// Which reads a quality metric counts, and whether it would count original qualities.
struct QualityMetricFlags {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = true;
    bool oq = false;
    // Whether the read passes the flags: secondary and supplementary reads never do.
    bool accepts(uint16_t flag) const {
        return !((pfReadsOnly && (flag & 0x200)) || (alignedReadsOnly && (flag & 0x4)) || (flag & 0x900));
    }
};

class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const QualityMetricFlags& flags) : flags(flags) {}

    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override;
    void merge(const ReadMetrics& other) override;
    bool wantsReference() const override { return false; }
    void reset() override;
    void finalize() override {}
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    long readCount() const override { return count; }
    size_t memoryEstimate() const override { return sizeof(*this) + 48 * firstSums.size(); }

    const QualityMetricFlags& flags;
    // Per cycle, the quality sums and base counts folded in so far (see packed).
    std::vector<double> firstSums, secondSums;
    std::vector<int64_t> firstCounts, secondCounts;
    int64_t count = 0;

    // The counting is done in one 32-bit word per cycle and end: the quality sum in the low kSumBits bits, the
    // base count above them, so that a base costs one addition (and sixteen bases a few vector additions). The
    // words are folded into the sums and counts before they could overflow; sumAt(), countAt() and merge() add
    // what they still hold.
    static constexpr int kSumBits = 20;
    std::vector<uint32_t> packed[2];
    int64_t packedReads = 0;
    // The sum and count of a cycle (0-based) of an end (0 first, 1 second), the packed words included.
    double sumAt(int end, size_t cycle) const;
    int64_t countAt(int end, size_t cycle) const;

private:
    void grow(size_t n);
    void fold();
};

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
public:
    explicit MeanQualityByCycleMetricBuilder(QualityMetricFlags flags) : flags(flags) {}
    ReadMetrics* create() override { return new MeanQualityByCycleMetric(flags); }
    QualityMetricFlags flags;
};

class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv);
};
