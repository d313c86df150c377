// ActivityProfile (against a numpy convolution), DepthWindow and PosDeque.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "algo/vcall/ActivityProfile.h"
#include "algo/vcall/DepthWindow.h"
#include "support/TestSupport.h"

namespace {

// The kernel stores the centre and one side of a symmetric curve, so half width 50 gives 51
// entries and kernel[0] is the peak.
TEST(ActivityProfile, DefaultKernelAndSingleValue) {
    ActivityProfile p(50, 17.0, 1e-5);
    ASSERT_EQ(p.kernel.size(), 51u);
    EXPECT_EQ(p.propagationWidth(), 100);
    EXPECT_NEAR(p.kernel[0], 0.023537, 1e-6);
    EXPECT_NEAR(p.kernel[50], 0.000311, 1e-6);
    p.reset(0);
    // One value reaches 50 positions each way, 950 to 1050. After reset(980) nothing is stored
    // before 980, so the left tail is cut there.
    p.addOne(1000, 1.0);
    EXPECT_EQ(p.probs.begin()->first, 950u);
    EXPECT_EQ(p.probs.rbegin()->first, 1050u);
    p.reset(980);
    p.addOne(1000, 1.0);
    EXPECT_EQ(p.probs.begin()->first, 980u);
    // An extent spreads the value over the event (each position smoothed); 500 is capped at 100.
    p.reset(0);
    std::vector<double> v = {1.0};
    std::vector<int> e = {5};
    // Extent and kernel add up: 1000 - 5 - 50 = 945 and 1000 + 5 + 50 = 1055. The capped extent
    // gives 1000 - 100 - 50 = 850.
    p.add(1000, 1001, v.data(), e.data());
    EXPECT_EQ(p.probs.begin()->first, 945u);
    EXPECT_EQ(p.probs.rbegin()->first, 1055u);
    e[0] = 500;
    p.reset(0);
    p.add(1000, 1001, v.data(), e.data());
    EXPECT_EQ(p.probs.begin()->first, 850u);
    ActivityProfile capped(50, 17.0, 1e-5, 0);
    capped.add(1000, 1001, v.data(), e.data());
    // With 0 as the fourth argument the extent of 500 still counts for 50: 1000 - 50 - 50 = 900.
    EXPECT_EQ(capped.probs.begin()->first, 900u);
}

TEST(ActivityProfile, MatchesNumpyConvolution) {
    if (!testsupport::haveTool("/usr/bin/python3") ||
        testsupport::runCommand("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-numpy is not installed";
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> values(400);
    for (double& x : values) x = u(rng) < 0.1 ? u(rng) : 0.0;
    ActivityProfile p(50, 17.0, 1e-5);
    p.reset(0);
    p.addRange(200, 600, values.data());
    std::ostringstream py;
    // 17 significant digits let each double survive the trip through text, which the 1e-12
    // tolerance below relies on.
    py.precision(17);
    // The script sits inside shell single quotes, so the Python code may use only double quotes.
    py << "/usr/bin/python3 -c 'import numpy as np\n"
          "w=np.arange(-50,51); k=np.exp(-w*w/(2*17.0**2))/(17.0*2.5066282746310002); k/=k.sum()\n"
          "v=np.array([";
    for (double x : values) py << x << ",";
    py << "])\nc=np.convolve(v,k)\nprint(\" \".join(\"%.17g\"%x for x in c))'";
    std::string out;
    ASSERT_EQ(testsupport::runCommand(py.str(), &out), 0);
    std::istringstream in(out);
    double x;
    uint32_t pos = 150;  // the full convolution starts 50 before the first value
    int checked = 0;
    while (in >> x) {
        auto it = p.probs.find(pos);
        // A position with no stored entry counts as 0, so gaps in the map compare equal to zeros
        // in the full convolution.
        double got = it == p.probs.end() ? 0.0 : it->second;
        EXPECT_NEAR(got, x, 1e-12) << pos;
        ++pos;
        ++checked;
    }
    // 400 values and 101 weights give 400 + 101 - 1 = 500 results. Without this check, empty
    // output would pass the loop unnoticed.
    EXPECT_EQ(checked, 500);
}

TEST(ActivityProfile, PopRegionsAtBoundsMinimaAndFlush) {
    ActivityProfile p(0, 17.0, 1e-5);  // no smoothing: values stay where they are added
    p.reset(0);
    std::vector<double> v(1000, 0.0);
    for (int i = 100; i < 400; ++i) v[(size_t)i] = 0.5;
    v[250] = 0.1;  // a strict dip 150 after the start
    p.addRange(0, 1000, v.data());
    // Even with a zero-width kernel the final bound stays 50 behind the end of the added values:
    // 1000 - 50.
    EXPECT_EQ(p.finalBound, 950u);
    uint32_t s, e;
    // Regions are half open. The run [100, 400) comes out in two calls, the second starting where
    // the first ended.
    ASSERT_TRUE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(e, 251u) << "cut just after the dip";
    ASSERT_TRUE(p.popRegion(s, e, 50, 300));
    EXPECT_EQ(s, 251u);
    EXPECT_EQ(e, 400u);
    EXPECT_FALSE(p.popRegion(s, e, 50, 300));
    ActivityProfile q(0, 17.0, 1e-5);
    q.reset(0);
    std::vector<double> small(500, 0.002);
    q.addRange(0, 500, small.data());
    q.flush(500);
    EXPECT_FALSE(q.popRegion(s, e, 50, 300));
    EXPECT_TRUE(q.probs.empty());
}

TEST(DepthWindow, Queries) {
    DepthWindow w;
    w.reset(10, 100);
    EXPECT_EQ(w.start, 0u);
    w.reset(1000, 100);
    EXPECT_EQ(w.start, 950u);
    w.reset(2, 4);  // start 0
    // The query looks 2 positions beyond [2, 4) on both sides. Each window of 4 sums to 12 here,
    // mean 3; with d2 the sums are 12, 8 and 4, so the minimum is 1.
    int d1[] = {5, 5, 1, 1, 5, 5};
    w.setDepth(0, 6, d1);
    EXPECT_EQ(w.minWindowDepth(2, 4), 3);
    int d2[] = {5, 5, 1, 1, 1, 1};
    w.setDepth(0, 6, d2);
    EXPECT_EQ(w.minWindowDepth(2, 4), 1);
    int d3[] = {3, 1, 2, 4};
    w.setDepth(0, 4, d3);
    EXPECT_EQ(w.minWindowDepth(0, 4), 0) << "no more depths than the window size";
    // Sorted, the depths are 1, 2, 3, 4, and the upper of the two middle values is returned.
    EXPECT_EQ(w.orderStat(0, 4), 3);
    DepthWindow x;
    x.reset(0, 0);
    std::vector<int> fifty(50, 1);
    x.setDepth(0, 50, fifty.data());
    // Writing [20, 30) also drops what was stored from 30 on, so 50 depths shrink to 30.
    x.setDepth(20, 30, fifty.data());
    EXPECT_EQ(x.depths.size(), 30u);
    int dd[] = {10, 10}, ee[] = {25, 10};
    x.setDepth(0, 2, dd);
    x.setExtra(0, 2, ee);
    // The result is truncated: 35 extras over a total depth of 20 is 1.75, reported as 1.
    EXPECT_EQ(x.meanExtra(0, 2), 1u);
    PosDeque q;
    q.reset(100);
    double v = 0.25;
    q.set(102, 103, &v);
    std::vector<double> out;
    q.getRange(101, 104, out);
    // getRange returns the stored values negated, and 0 for positions that were not set.
    EXPECT_EQ(out, (std::vector<double>{0.0, -0.25, 0.0}));
    q.discardBefore(102);
    EXPECT_EQ(q.values.size(), 1u);
}

}  // namespace
