// Depth bins of the coverage histograms: the worked examples of both scales, the depth lookup at the ends, and
// the option combinations that give no sound bins.
#include <gtest/gtest.h>

#include <vector>

#include "algo/metrics/DepthBinning.h"
#include "support/TestSupport.h"

namespace {

DepthBinning make(int low, int high, int count, int scale) {
    DepthBinning b;
    b.low = low;
    b.high = high;
    b.binCount = count;
    b.scale = scale;
    b.build("CoverageMetrics");
    return b;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(DepthBinning, EdgesOfTheExamples) {
    struct Case {
        int low, high, count, scale;
        std::vector<int> edges;
    } cases[] = {
        {1, 500, 499, 1, range(0, 500)},
        {1, 500, 499, 0, range(0, 500)},
        {0, 100, 10, 0, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {1, 10, 20, 0, range(0, 10)},
        {1, 1000, 10, 1, {0, 1, 2, 3, 4, 8, 16, 32, 64, 126, 251, 1000}},
        {0, 5, 4, 1, {0, 1, 2, 3, 4, 5}},   // low 0 on the log scale is raised to 1
        {0, 4, 4, 0, {0, 1, 2, 3, 4}},      // low 0 on the linear scale adds no second 0
    };
    for (const Case& c : cases) {
        DepthBinning b = make(c.low, c.high, c.count, c.scale);
        EXPECT_EQ(b.edges, c.edges) << c.low << "/" << c.high << "/" << c.count << " scale " << c.scale;
    }
    DepthBinning b = make(1, 500, 200, 0);
    ASSERT_EQ(b.edgeCount(), 202);
    EXPECT_EQ(std::vector<int>(b.edges.begin(), b.edges.begin() + 8), (std::vector<int>{0, 1, 3, 6, 8, 11, 13, 16}));
    EXPECT_EQ(make(1, 10, 20, 0).binCount, 9);
}

TEST(DepthBinning, DepthLookup) {
    DepthBinning b = make(0, 100, 10, 0);
    EXPECT_EQ(b.binOf(-3), 0);
    EXPECT_EQ(b.binOf(0), 0);
    EXPECT_EQ(b.binOf(9), 0);
    EXPECT_EQ(b.binOf(10), 1);
    EXPECT_EQ(b.binOf(99), 9);
    EXPECT_EQ(b.binOf(100), 10);
    EXPECT_EQ(b.binOf(1000000), 10);
    EXPECT_EQ(b.edgeAt(10), 100);
    EXPECT_EQ(b.edgeAt(11), 100);   // past the last edge: high
    // A range too wide for the depth table still finds its bins.
    DepthBinning wide = make(0, 2000000000, 10, 0);
    EXPECT_EQ(wide.binOf(1999999999), 9);
    EXPECT_EQ(wide.binOf(200000000), 1);
    EXPECT_EQ(wide.binOf(199999999), 0);
}

TEST(DepthBinning, RefusesBinsItCannotBuild) {
    struct Case {
        int low, high, count, scale;
        const char* message;
    } cases[] = {
        {1, 500, 0, 1, "CoverageMetrics: histogram_bin_count value 0 is not an integer >= 1."},
        {-1, 500, 10, 0, "CoverageMetrics: histogram_low value -1 is not an integer >= 0."},
        {10, 10, 5, 0, "CoverageMetrics: histogram_high value 10 is not above histogram_low 10."},
        {0, 100000, 40000, 0, "CoverageMetrics: histogram_bin_count value 40000 gives more than 32767 bins."},
        {1, 10, 20, 1, "CoverageMetrics: histogram_bin_count value 20 gives more log bins than depths between "
                       "histogram_low and histogram_high."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(testsupport::errorOf([&] { make(c.low, c.high, c.count, c.scale); }), c.message);
}

}  // namespace
