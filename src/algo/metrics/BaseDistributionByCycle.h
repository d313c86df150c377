// BaseDistributionByCycle: per cycle of each read end, the percentages of A, C, G, T and other bases read there.
//
// Cycles and ends are those of MeanQualityByCycle: a reverse-strand read adds its stored letters (not their
// complements) at reversed cycles; second-end cycles continue after the first end's. Secondary and
// supplementary reads are never counted; the options leave out QC-failed and unmapped reads. A cycle that no
// base of an end reached prints "-nan" in its five columns.
// Ownership and threading follow ReadMetrics.h; the metrics refer to their builder's flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct BaseDistributionFlags {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = false;
};

class BaseDistributionByCycleMetrics : public ReadMetrics {
public:
    explicit BaseDistributionByCycleMetrics(const BaseDistributionFlags& flags) : flags(flags) {}

    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override;
    void merge(const ReadMetrics& other) override;
    bool wantsReference() const override { return false; }
    void reset() override;
    void finalize() override {}
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    long readCount() const override { return count; }
    size_t memoryEstimate() const override { return sizeof(*this) + 96 * totals[0].size(); }

    // Base class of a stored letter: 0-3 for A, C, G, T in either case, 4 for every other byte.
    static int baseClass(char c);

    const BaseDistributionFlags& flags;
    // The counts folded in so far (see packed).
    std::vector<double> counts[2][5];    // [end][A, C, G, T, N] per cycle
    std::vector<int64_t> totals[2];      // [end] per cycle
    int64_t count = 0;

    // The counting is done in one word per cycle and end holding four 16-bit counts (A, C, G, T), and in the
    // number of reads of each length per end, from which the cycle totals (and with them the other letters)
    // follow; a base costs one addition. The words are folded in before a count could overflow; merge() and
    // getTextOutputs() add what they still hold.
    std::vector<uint64_t> packed[2];
    std::vector<int64_t> lengths[2];     // [end][read length] reads not folded in yet
    int64_t packedReads = 0;
    // What the packed words and lengths of one end hold, as totals and letter counts per cycle (n cycles).
    void pending(int end, std::vector<int64_t>& total, std::vector<int64_t> (&letters)[5]) const;

private:
    void grow(size_t n);
    void fold();
};

class BaseDistributionByCycleMetricsBuilder : public ReadMetricsFactory {
public:
    explicit BaseDistributionByCycleMetricsBuilder(BaseDistributionFlags flags) : flags(flags) {}
    ReadMetrics* create() override { return new BaseDistributionByCycleMetrics(flags); }
    BaseDistributionFlags flags;
};

class BaseDistributionByCycle : public ReadMetricsAlgo {
public:
    BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv);
};
