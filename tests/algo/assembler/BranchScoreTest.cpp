/*
 * Checks digamma and branchEvidenceScore against closed forms and stored values, and checks that a
 * zero or negative argument to the first and a negative count to the second throw RuntimeError.
 */
#include "algo/assembler/BranchScore.h"

#include "base/Exception.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace GRAPH;

namespace {
// Asymptotic expansion of digamma, usable as a reference only for large x: at 49 the next term,
// 1/(240 x^8), is about 1e-16, below the 1e-14 tolerance.
double series(double x) {
    return std::log(x) - 1 / (2 * x) - 1 / (12 * x * x) + 1 / (120 * std::pow(x, 4)) - 1 / (252 * std::pow(x, 6));
}
}  // namespace

TEST(BranchScore, Digamma) {
    EXPECT_NEAR(digamma(1), -0.5772156649015329, 1e-12);
    // Exact equality pins the two-term form -gamma - 1/x for tiny arguments; adding the next term,
    // about 1.6e-6 here, would fail.
    EXPECT_EQ(digamma(1e-6), -0.5772156649015329 - 1e6);
    EXPECT_NEAR(digamma(49), series(49), 1e-14);
    EXPECT_NEAR(digamma(1000), series(1000), 1e-14);
    // Reference values (mpmath).
    struct {
        double x, want;
    } cases[] = {{0.3, -3.502524222200133}, {2.5, 0.7031566406452432}, {10.3, 2.282815446439123},
                 {48.999, 3.8815608921236886}};
    for (auto& c : cases) EXPECT_NEAR(digamma(c.x), c.want, 1e-11) << c.x;
    EXPECT_THROW(digamma(0), RuntimeError);
    EXPECT_THROW(digamma(-1), RuntimeError);
}

TEST(BranchScore, EvidenceScore) {
    for (double x : {0.001, 0.1, 0.5}) EXPECT_NEAR(branchEvidenceScore(0, 0, x), 0, 1e-14) << x;
    for (int a : {1, 9, 99}) EXPECT_NEAR(branchEvidenceScore(a, 0, 0.01), -std::log10(a + 1.0), 1e-12) << a;
    struct {
        int a, b;
        double x, want;
    } cases[] = {{10, 2, 0.01, 1.045456385207747},
                 {3, 3, 0.001, 6.850678860046837},
                 {50, 1, 0.1, -2.9942232728843448},
                 {0, 5, 0.02, 7.679676305288556}};
    for (auto& c : cases) EXPECT_NEAR(branchEvidenceScore(c.a, c.b, c.x), c.want, 1e-10) << c.a << " " << c.b;
    EXPECT_THROW(branchEvidenceScore(-1, 2, 0.01), RuntimeError);
}
