#include "base/Stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

namespace {

// Inverse of the standard normal distribution by bisection on erfc, independent of the library under test.
double normalQuantile(double p) {
    double lo = -40, hi = 40;
    for (int i = 0; i < 200; ++i) {
        double mid = (lo + hi) / 2;
        if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

// Exact mid-p z by enumerating every subset of positions that sample 1 could take.
double bruteForceExactZ(const std::vector<std::pair<int, int>>& groups) {
    std::vector<double> ranks;
    double observed = 0;
    int n1 = 0, start = 0;
    for (const auto& g : groups) {
        int t = g.first + g.second;
        double mid = start + (t + 1) / 2.0;
        for (int i = 0; i < t; ++i) ranks.push_back(mid);
        observed += g.first * mid;
        n1 += g.first;
        start += t;
    }
    int n = static_cast<int>(ranks.size());
    double below = 0, equal = 0, all = 0;
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        if (__builtin_popcount(mask) != n1) continue;
        double s = 0;
        for (int i = 0; i < n; ++i)
            if (mask & (1u << i)) s += ranks[i];
        all += 1;
        if (s < observed - 1e-9) below += 1;
        else if (s < observed + 1e-9) equal += 1;
    }
    return normalQuantile((below + equal / 2) / all);
}

}  // namespace

TEST(Stats, RankSumZUndefined) {
    int mode = 0;
    EXPECT_TRUE(std::isnan(rankSumZ(&mode, 0, 3, {{0, 3}})));
    EXPECT_TRUE(std::isnan(rankSumZ(&mode, 2, 0, {{2, 0}})));
    EXPECT_TRUE(std::isnan(rankSumZ(&mode, 2, 2, {{1, 2}})));  // sizes disagree with the groups
}

TEST(Stats, RankSumZExactSmallSamples) {
    int mode = -1;
    EXPECT_NEAR(rankSumZ(&mode, 1, 1, {{1, 0}, {0, 1}}), normalQuantile(0.25), 1e-9);
    EXPECT_NEAR(rankSumZ(&mode, 1, 1, {{0, 1}, {1, 0}}), normalQuantile(0.75), 1e-9);
    EXPECT_EQ(rankSumZ(&mode, 4, 5, {{4, 5}}), 0.0);  // all values tie
    // Sample 1 holds the three lowest of six: P(S < 6) = 0, P(S = 6) = 1/20.
    EXPECT_NEAR(rankSumZ(&mode, 3, 3, {{1, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}, {0, 1}}), normalQuantile(1 / 40.0),
                1e-9);

    // Random tied samples up to 9 + 9 against full enumeration.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        int n1 = 1 + rng() % 9, n2 = 1 + rng() % (round < 30 ? 9 : 4);
        int values = 1 + rng() % 6;
        std::vector<std::pair<int, int>> groups(values);
        for (int i = 0; i < n1; ++i) groups[rng() % values].first++;
        for (int i = 0; i < n2; ++i) groups[rng() % values].second++;
        if (n1 + n2 > 14) continue;  // keep the enumeration small
        double z = rankSumZ(&mode, n1, n2, groups);
        EXPECT_NEAR(z, bruteForceExactZ(groups), 1e-9) << round;
    }
}

TEST(Stats, RankSumZNormalApproximation) {
    // Sample 1 takes ranks 1..10 of 20: U = 0, mean 50, variance 175.
    std::vector<std::pair<int, int>> low;
    for (int i = 0; i < 10; ++i) low.push_back({1, 0});
    for (int i = 0; i < 10; ++i) low.push_back({0, 1});
    int neg = -1, zero = 0, pos = 1;
    EXPECT_DOUBLE_EQ(rankSumZ(&neg, 10, 10, low), -49.5 / std::sqrt(175.0));
    EXPECT_DOUBLE_EQ(rankSumZ(&zero, 10, 10, low), -49.5 / std::sqrt(175.0));
    EXPECT_DOUBLE_EQ(rankSumZ(nullptr, 10, 10, low), -49.5 / std::sqrt(175.0));
    EXPECT_DOUBLE_EQ(rankSumZ(&pos, 10, 10, low), -50.5 / std::sqrt(175.0));
    std::reverse(low.begin(), low.end());  // sample 1 now ranks high: mode 0 moves towards zero from above
    EXPECT_DOUBLE_EQ(rankSumZ(&zero, 10, 10, low), 49.5 / std::sqrt(175.0));
    EXPECT_DOUBLE_EQ(rankSumZ(&neg, 10, 10, low), 50.5 / std::sqrt(175.0));

    // Ties: groups of 5, 10 and 5 values; U = 42.5, T = 1230.
    std::vector<std::pair<int, int>> tied{{3, 2}, {5, 5}, {2, 3}};
    EXPECT_NEAR(rankSumZ(&zero, 10, 10, tied), -0.5753453069437712, 1e-12);
    // Centred at 0 with mode 0: no correction.
    EXPECT_EQ(rankSumZ(&zero, 10, 10, {{5, 5}, {5, 5}}), 0.0);
    EXPECT_EQ(rankSumZ(&neg, 12, 3, {{12, 3}}), 0.0);  // every value ties
}

TEST(Stats, Table2x2Probability) {
    struct Case {
        Table2x2 t;
        double expected;
    } cases[] = {
        {{1, 2, 3, 4}, 0.5},                      // C(3,1) C(7,3) / C(10,4)
        {{5, 0, 0, 5}, 1.0 / 252},                // C(5,5) C(5,0) / C(10,5)
        {{10, 3, 2, 15}, 286.0 * 136 / 86493225}, // C(13,10) C(17,2) / C(30,12)
        {{0, 0, 3, 4}, 1.0},                      // empty row
        {{0, 3, 0, 4}, 1.0},                      // empty column
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.t.probability(false), c.expected, 1e-12 * std::max(1.0, c.expected) + 1e-14);
        EXPECT_NEAR(c.t.probability(true), std::log10(c.expected), 1e-10);
    }
    EXPECT_TRUE(std::isnan(Table2x2{-1, 2, 3, 4}.probability(false)));
}

TEST(Stats, Digamma) {
    EXPECT_NEAR(digamma(1.0), -0.5772156649015329, 1e-15);
    EXPECT_NEAR(digamma(0.5), -1.9635100260214235, 1e-14);
    EXPECT_NEAR(digamma(-0.5), 0.03648997397857652, 1e-14);
    for (double x : {49.0, 1000.0}) {
        double series = std::log(x) - 1 / (2 * x) - 1 / (12 * x * x) + 1 / (120 * std::pow(x, 4)) - 1 / (252 * std::pow(x, 6));
        EXPECT_NEAR(digamma(x), series, 1e-12);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(digamma(0.0), 0.0);
    EXPECT_EQ(digamma(-3.0), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "X is 0.0\nX is a negative integer\n");

    // No shared state: concurrent callers get the same values.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 1; i < 2000; ++i)
                if (digamma(i * 0.37) != digamma(i * 0.37)) wrong[t]++;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}
