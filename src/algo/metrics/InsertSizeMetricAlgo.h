// InsertSizeMetricAlgo: the distribution of insert sizes (absolute template lengths) of read pairs, per pair
// orientation (FR, TANDEM, RF): a summary row (median, median absolute deviation, extremes, mean and standard
// deviation of the trimmed histogram, pair count, widths of the central windows holding 10% to 99% of the pairs)
// and one column of a shared histogram, for each orientation holding more than min_read_ratio of the pairs.
//
// Each pair counts once, through its read that is not first of pair; duplicates, secondary, supplementary and
// unpaired reads, reads with an unmapped mate and a template length of 0 add nothing (QC-failed pairs count).
// The histogram above median + deviation x MAD (or hist_width when set) is trimmed in place by finalize.
// Ownership and threading follow ReadMetrics.h; each metric copies its builder's settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

enum PairOrientation { FR = 0, TANDEM = 1, RF = 2 };

struct InsertSizeStats {
    int64_t readPairs = 0;
    int32_t maxInsertSize = 0;
    int32_t minInsertSize = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    int64_t width[10] = {};  // 10%, 20%, ..., 90%, 99%
};

class InsertSizeMetric : public ReadMetrics {
public:
    InsertSizeMetric(double deviation, double minReadRatio, int32_t histWidth)
        : deviation(deviation), minReadRatio(minReadRatio), histWidth(histWidth) {}

    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override;
    void merge(const ReadMetrics& other) override;
    bool wantsReference() const override { return false; }
    void reset() override;
    void finalize() override;
    int nType() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    long readCount() const override { return total; }
    size_t memoryEstimate() const override;

    // The statistics of one histogram of insert size -> pairs, trimmed in place (see the header).
    static InsertSizeStats computeStats(std::map<int32_t, int64_t>& histogram, double deviation, int32_t histWidth);
    // The median of a weighted distribution: the mean of the lower and upper middle values.
    template <class Key>
    static void middles(const std::map<Key, int64_t>& histogram, int64_t n, Key& low, Key& high);

    std::map<int32_t, int64_t> histograms[3];
    // Counts of the insert sizes below kFlatSizes not yet in histograms (finalize moves them there).
    static constexpr int32_t kFlatSizes = 4096;
    std::vector<int64_t> flat[3];
    int64_t pairs[3] = {0, 0, 0};
    int64_t total = 0;
    InsertSizeStats stats[3];
    bool included[3] = {false, false, false};
    double deviation;
    double minReadRatio;
    int32_t histWidth;
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    InsertSizeMetricBuilder(double deviation, double minReadRatio, int32_t histWidth)
        : deviation(deviation), minReadRatio(minReadRatio), histWidth(histWidth) {}
    ReadMetrics* create() override { return new InsertSizeMetric(deviation, minReadRatio, histWidth); }
    double deviation;
    double minReadRatio;
    int32_t histWidth;
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv);
};
