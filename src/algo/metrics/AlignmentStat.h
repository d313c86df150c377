// AlignmentStat: the alignment summary table (read counts, PF and aligned fractions, aligned bases and their
// quality, mismatch/error/indel rates, pairing, strand balance, chimeras, adapter content and bad cycles) per
// read category (MultiLevelMetrics.h).
//
// A forward-strand read showing T where the reference has C counts as an aligned base but not as a mismatch:
// such a difference is taken for a C-to-T conversion, and neither mismatch-rate denominator grows.
// Adapter detection tests unmapped PF reads of more than 15 bases: their first 16 bases against every 16-base
// window (and its reverse complement) of the adapter list, at most one position differing.
// Ownership and threading follow ReadMetrics.h; the metrics share their builder's settings by pointer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/MultiLevelMetrics.h"
#include "algo/metrics/ReadMetrics.h"

struct AlignmentSummaryParams {
    const std::vector<std::string>* adapterKmers = nullptr;  // each exactly 16 bases
    int maxInsertSize = 100000;                              // a larger absolute insert size is chimeric
};

class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummaryParams* params) : params(params) {}

    // Every counter is a sum over the counted reads (MultiLevelMetrics.h).
    static constexpr bool kSumOverReads = true;

    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    long readCount() const override { return TOTAL_READS; }
    size_t memoryEstimate() const override;

    // The formatted row of the 21 columns.
    std::string row() const;

    const AlignmentSummaryParams* params;
    int64_t adapterReads = 0, forwardAlignedReads = 0, chimeraCandidates = 0, chimericReads = 0,
            totalReadLength = 0, indelCount = 0, mismatchCount = 0, mismatchRateBases = 0, hqErrorRateBases = 0;
    // Indexed by the 1-based cycle: no-call (or mismatching) bases; as long as the highest cycle counted + 1.
    std::vector<long> noCallsByCycle;
    // Indexed by the high-quality mismatches of a read: reads; as long as the highest count seen + 1.
    std::vector<long> mismatchHistogram;

    long TOTAL_READS = 0, PF_READS = 0;
    double PCT_PF_READS = 0;
    long PF_NOISE_READS = 0, PF_READS_ALIGNED = 0;
    double PCT_PF_READS_ALIGNED = 0;
    long PF_ALIGNED_BASES = 0, PF_HQ_ALIGNED_READS = 0, PF_HQ_ALIGNED_BASES = 0, PF_HQ_ALIGNED_Q20_BASES = 0;
    double PF_HQ_MEDIAN_MISMATCHES = 0, PF_MISMATCH_RATE = 0, PF_HQ_ERROR_RATE = 0, PF_INDEL_RATE = 0,
           MEAN_READ_LENGTH = 0;
    long READS_ALIGNED_IN_PAIRS = 0;
    double PCT_READS_ALIGNED_IN_PAIRS = 0;
    long BAD_CYCLES = 0;
    double STRAND_BALANCE = 0, PCT_CHIMERAS = 0, PCT_ADAPTER = 0;

private:
    void countNoCalls(const char* bases, int len, bool forward);
    // cycle is 1 to the read's length, for which handleRead made room.
    void countNoCall(int cycle) { ++noCallsByCycle[(size_t)cycle]; }
};

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, int maxInsertSize);
    AlignmentSummaryMetricBuilder(const AlignmentSummaryMetricBuilder&) = delete;
    AlignmentSummaryMetricBuilder& operator=(const AlignmentSummaryMetricBuilder&) = delete;
    ReadMetrics* create() override { return new AlignmentSummaryMetric(&params); }

    // The distinct 16-base windows (with at most one 'N') of the adapters of 16 bases or more, and their
    // reverse complements.
    static std::vector<std::string> adapterKmers(const std::vector<std::string>& adapters);

    std::vector<std::string> kmers;
    AlignmentSummaryParams params;
};

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, int maxInsertSize)
        : builder(adapters, maxInsertSize) {}
    ReadMetrics* create() override;

    AlignmentSummaryMetricBuilder builder;
};

class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(const AlgoContext& ctx, int argc, char** argv);

    // The six default adapters (three of them the same sequence).
    static std::vector<std::string> defaultAdapters();
};
