// Sample keys and names, accumulator addition, and the values the coverage summary tables print from a binned
// histogram (granular quartiles, percentages above thresholds with the 1e-12 nudge, suffix sums).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "algo/metrics/CoverageAccumulator.h"
#include "algo/metrics/CoverageSummary.h"
#include "algo/metrics/SampleKey.h"

using namespace coverage_summary;

namespace {

DepthBinning unitBins() {
    DepthBinning b;
    b.build("CoverageMetrics");
    return b;
}

// A histogram with count loci at each given depth.
DepthHistogram histogram(const DepthBinning& b, std::initializer_list<std::pair<int, int>> depths) {
    DepthHistogram h;
    h.reset(&b);
    for (auto [d, n] : depths) {
        h.counts[static_cast<size_t>(b.binOf(d))] += n;
        h.observations += n;
    }
    return h;
}

std::string printed(const char* format, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

TEST(SampleKey, NamesAndOrder) {
    EXPECT_EQ(partitionName(1), "sample");
    EXPECT_EQ(partitionName(5), "sample_library");
    EXPECT_EQ(partitionName(24), "platform_center");
    EXPECT_EQ(partitionName(2), "readgroup");
    EXPECT_EQ(partitionName(0), "");

    AttributeValues values;
    values[0] = {"NA1", "NA2"};
    values[1] = {"rg7", "rg8"};
    values[2] = {"libA"};
    ReadGroupAttributes a, b, noSample;
    a.index = {0, 0, 0, -1, -1};
    b.index = {1, 1, 0, -1, -1};
    noSample.index = {-1, 1, -1, -1, -1};
    EXPECT_EQ(sampleName({&a, 5}, values), "NA1_lb_libA");
    EXPECT_EQ(sampleName({&a, 2}, values), "NA1_rg_rg7");
    EXPECT_EQ(sampleName({&noSample, 1}, values), "null");
    EXPECT_EQ(sampleName({&noSample, 4}, values), "null_lb_null");

    SampleKeyLess less;
    EXPECT_TRUE(less({&a, 1}, {&b, 1}));
    EXPECT_FALSE(less({&a, 4}, {&b, 4}));   // one library: the same sample
    EXPECT_FALSE(less({&b, 4}, {&a, 4}));
    EXPECT_TRUE(less({&noSample, 1}, {&a, 1}));   // a missing value (-1) sorts first
}

TEST(CoverageSummary, QuantilesAndPercentages) {
    const DepthBinning b = unitBins();
    const DepthHistogram flat30 = histogram(b, {{30, 1000}});
    EXPECT_EQ(quantileText(flat30, 0.25), "31");
    EXPECT_EQ(quantileText(flat30, 0.5), "31");
    EXPECT_EQ(quantileText(flat30, 0.75), "31");
    EXPECT_EQ(printed("%.1f", percentAbove(flat30, 15)), "100.0");
    EXPECT_EQ(printed("%.1f", percentAbove(flat30, 31)), "0.0");
    EXPECT_EQ(quantileText(histogram(b, {{700, 3}}), 0.5), ">500");   // last bin
    EXPECT_EQ(quantileText(histogram(b, {{499, 3}}), 0.5), "500");
    // Quartiles of 1, 2, 3, 4 loci at depths 1..4: Q1 at the third locus (depth 2).
    const DepthHistogram mixed = histogram(b, {{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    EXPECT_EQ(quantileText(mixed, 0.25), "3");
    EXPECT_EQ(quantileText(mixed, 0.5), "4");
    EXPECT_EQ(quantileText(mixed, 0.75), "5");
    EXPECT_EQ(intervalMedian(mixed), 3);
    // Never counted: no binning.
    DepthHistogram none;
    EXPECT_EQ(quantileText(none, 0.5), "1");
    EXPECT_EQ(printed("%.1f", percentAbove(none, 15)), "0.0");
    // The nudge: exact halves print with the higher digit.
    EXPECT_EQ(printed("%.2f", 2.125 + kEpsilon), "2.13");
    EXPECT_EQ(printed("%.1f", percentAbove(histogram(b, {{20, 49}, {10, 351}}), 15)), "12.3");   // 12.25 exactly
    EXPECT_EQ(suffixSums({1, 2, 3, 4}), (std::vector<int64_t>{10, 9, 7, 4}));
}

TEST(CoverageAccumulator, AddCreatesAndMerges) {
    const DepthBinning b = unitBins();
    ReadGroupAttributes a, c;
    a.index = {0, 0, -1, -1, -1};
    c.index = {1, 1, -1, -1, -1};
    CoverageAccumulator piece;
    piece.locusCount = 3;
    piece.totalDepth = 12;
    SampleDepthStat s;
    static_cast<DepthHistogram&>(s) = histogram(b, {{4, 3}});
    s.totalDepth = 12;
    piece.samples[1][{&a, 1}] = s;
    piece.samples[1][{&c, 1}] = SampleDepthStat();   // a sample that never counted
    piece.rankHistograms[1] = {histogram(b, {{4, 3}}), histogram(b, {{0, 3}})};

    CoverageAccumulator run;
    run.add(piece);
    run.add(piece);
    EXPECT_EQ(run.locusCount, 6);
    EXPECT_EQ(run.totalDepth, 24);
    const SampleDepthStat& got = run.samples[1][{&a, 1}];
    EXPECT_EQ(got.observations, 6);
    EXPECT_EQ(got.counts[4], 6);
    EXPECT_EQ(got.totalDepth, 24);
    const SampleDepthStat& empty = run.samples[1][{&c, 1}];
    EXPECT_EQ(empty.binning, nullptr);
    EXPECT_TRUE(empty.counts.empty());
    ASSERT_EQ(run.rankHistograms[1].size(), 2u);
    EXPECT_EQ(run.rankHistograms[1][1].counts[0], 6);
}

}  // namespace
