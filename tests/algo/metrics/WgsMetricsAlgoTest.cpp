// The whole-genome summary arithmetic: median and MAD of a depth histogram, the seeded generator and the
// rejection sampling of the sensitivity, and the summary of the run totals at its edges (no reads, no
// territory, a depth above the cap).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/metrics/WgsMetricsAlgo.h"

namespace {

// A histogram with one position at each listed depth.
std::vector<int64_t> depths(std::initializer_list<int> values) {
    std::vector<int64_t> h;
    for (int d : values) {
        if (h.size() <= static_cast<size_t>(d)) h.resize(static_cast<size_t>(d) + 1, 0);
        h[static_cast<size_t>(d)] += 1;
    }
    return h;
}

std::string g5(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.5g", v);
    return buf;
}

TEST(WgsMetricsAlgo, MedianAndMad) {
    struct Case {
        std::vector<int64_t> hist;
        double median, mad;
    } cases[] = {
        {depths({2, 2, 3, 10}), 2.5, 0.5},
        {depths({7}), 7, 0},
        {depths({1, 2, 3, 4, 100}), 3, 1},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        const double m = histogramMedian(c.hist);
        EXPECT_EQ(m, c.median);
        EXPECT_EQ(histogramMad(c.hist, m), c.mad);
    }
}

TEST(WgsMetricsAlgo, SeededGeneratorAndSampling) {
    Lcg48 g;
    EXPECT_EQ(g.uniform(), 0.7296240607935824);
    EXPECT_EQ(g.uniform(), 0.7837023678833833);
    EXPECT_EQ(g.uniform(), 0.19187875415120714);
    Lcg48 s;
    const std::vector<double> onlyOne = {0, 0, 1, 0};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sampleIndex(onlyOne, s), 2);
    const std::vector<double> none = {0, 0};
    EXPECT_EQ(sampleIndex(none, s), 0);   // 600 rejections
    // Quality 30 everywhere and depth 10 everywhere: at depth 10 the alternate allele needs a quality sum of
    // (10 log10 2 + 3) * 10 = 60.1, so 3 reads, and the sensitivity is 1 - P(k <= 2) for k ~ Binomial(10, 1/2),
    // a little less as a draw rejected 600 times gives quality 0.
    std::vector<double> q(127, 0.0), u(11, 0.0);
    q[30] = 1;
    u[10] = 1;
    EXPECT_NEAR(theoreticalHetSensitivity(q, u, 200, 3.0), 1 - 56.0 / 1024, 0.005);
    EXPECT_EQ(theoreticalHetSensitivity(q, u, 0, 3.0), 0.0);
    EXPECT_EQ(theoreticalHetSensitivity(q, {}, 200, 3.0), 0.0);
}

TEST(WgsMetricsAlgo, SummaryEdges) {
    WgsMetricsAlgo::Param param;
    // Territory but no read: depth statistics 0, exclusion fractions 0/0.
    WgsMetricsAlgo::Stats empty;
    empty.territory = 100;
    empty.depthHist.assign(251, 0);
    empty.depthHist[0] = 100;
    empty.summarize(param);
    EXPECT_EQ(empty.mean, 0);
    EXPECT_EQ(empty.median, 0);
    EXPECT_TRUE(std::isnan(empty.excluded[WgsMetricsAlgo::kExcMapq]));
    EXPECT_TRUE(std::isnan(empty.excludedTotal));
    EXPECT_EQ(empty.atLeast[0], 0);
    EXPECT_EQ(g5(empty.hetSnpSensitivity), "0");
    // No territory: only the exclusions become fractions (of the excluded bases, as there is no depth).
    WgsMetricsAlgo::Stats none;
    none.excluded[WgsMetricsAlgo::kExcDupe] = 30;
    none.excluded[WgsMetricsAlgo::kExcMapq] = 10;
    none.summarize(param);
    EXPECT_EQ(none.excluded[WgsMetricsAlgo::kExcDupe], 0.75);
    EXPECT_EQ(none.excludedTotal, 1);
    // Values print with five significant digits; a sensitivity of 0 gives -0.
    EXPECT_EQ(g5(30.123456), "30.123");
    EXPECT_EQ(g5(0.000123456), "0.00012346");
    EXPECT_EQ(g5(1234567), "1.2346e+06");
    EXPECT_EQ(g5(std::round(std::log10(1 - 0.0) * -10)), "-0");
    EXPECT_EQ(g5(std::round(std::log10(1 - 1.0) * -10)), "inf");
}

}  // namespace
