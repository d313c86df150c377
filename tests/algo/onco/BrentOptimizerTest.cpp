/*
 * Runs a bounded one-dimensional optimizer on functions with known extremes and checks the
 * returned pair of position and value. A call counter captured by reference tracks how often the
 * callback is evaluated, so it is reset before each new count. The last test hands a built probe
 * binary to an external script and is skipped where Python or scipy is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "algo/onco/BrentOptimizer.h"
#include "support/TestSupport.h"

namespace {

TEST(BrentOptimizer, GoldenFactorAndNearEquality)
{
    EXPECT_EQ(BrentOptimizer::kGolden, double(0.381966f));
    EXPECT_TRUE(BrentOptimizer::nearEqual(0.0, -0.0));
    EXPECT_TRUE(BrentOptimizer::nearEqual(1.0, std::nextafter(1.0, 2.0)));
    // Equality reaches one representable step: 1.0 matches its neighbour but not the double after
    // that.
    EXPECT_FALSE(BrentOptimizer::nearEqual(1.0, std::nextafter(std::nextafter(1.0, 2.0), 2.0)));
    const double tiny = std::nextafter(0.0, 1.0);
    EXPECT_TRUE(BrentOptimizer::nearEqual(tiny, -0.0));
    EXPECT_TRUE(BrentOptimizer::nearEqual(tiny, 0.0));
    // The smallest positive double is one step from either zero, but two steps from its own
    // negative.
    EXPECT_FALSE(BrentOptimizer::nearEqual(tiny, -tiny));
}

TEST(BrentOptimizer, MaximisesAndMinimisesReturningTheFunctionsOwnValue)
{
    BrentOptimizer brent(100, 1e-8, 1e-8);
    auto f = [](double x) { return -(x - 0.3) * (x - 0.3) + 5; };
    auto [x, value] = brent.optimize(f, false, 0, 1, 0.9);
    EXPECT_NEAR(x, 0.3, 1e-6);
    // Compared exactly, so a maximum must come back with the callback's sign and bits, here close
    // to 5 and not -5.
    EXPECT_EQ(value, f(x));
    EXPECT_GT(value, 4.99);
    auto [y, low] = brent.optimize([](double t) { return std::cos(t); }, true, 2, 4, 2.5);
    EXPECT_NEAR(y, M_PI, 1e-6);
    EXPECT_NEAR(low, -1.0, 1e-12);
    // Bounds given the other way round give the same search.
    auto swapped = brent.optimize(f, false, 1, 0, 0.9);
    EXPECT_EQ(swapped.first, x);
    EXPECT_EQ(swapped.second, value);
}

TEST(BrentOptimizer, EvaluationCountsAndTies)
{
    int calls = 0;
    auto counted = [&calls](double x) {
        ++calls;
        return x * (1 - x);
    };
    // Interval already within tolerance: only the start point is evaluated.
    BrentOptimizer loose(10, 0.0, 1.0);
    // The interval is only 0.2 wide against a tolerance of 1.0.
    auto r = loose.optimize(counted, false, 0.4, 0.6, 0.45);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.first, 0.45);
    // One step: two evaluations, the better point returned.
    calls = 0;
    BrentOptimizer one(1, 1e-6, 1e-6);
    r = one.optimize(counted, false, 0, 1, 0.05);
    EXPECT_EQ(calls, 2);
    EXPECT_GT(r.first, 0.05);
    EXPECT_EQ(r.second, r.first * (1 - r.first));
    // Never more than maxIterations + 1 evaluations.
    for (int maxIt : {2, 5, 20}) {
        calls = 0;
        BrentOptimizer b(maxIt, 1e-15, 1e-15);
        b.optimize(counted, false, 0, 1, 0.01);
        // The start point costs one call and each iteration at most one more, so a limit of 5
        // allows 6.
        EXPECT_LE(calls, maxIt + 1);
    }
    // A constant function keeps the start point: later equal values never replace it.
    auto c = BrentOptimizer(50, 1e-6, 1e-6).optimize([](double) { return 2.0; }, false, 0, 1, 0.7);
    EXPECT_EQ(c.first, 0.7);
    EXPECT_EQ(c.second, 2.0);
}

TEST(BrentOptimizer, Errors)
{
    BrentOptimizer brent(10, 0.01, 0.01);
    std::function<double(double)> empty;
    EXPECT_THROW(brent.optimize(empty, false, 0, 1, 0.5), std::bad_function_call);
    // An exception from the callback must reach the caller with its type intact.
    EXPECT_THROW(brent.optimize([](double) -> double { throw std::domain_error("mine"); }, false, 0, 1, 0.5),
                 std::domain_error);
    BrentOptimizer none(0, 0.01, 0.01);
    // A limit of zero iterations must raise an error, not return the start point.
    EXPECT_ANY_THROW(none.optimize([](double x) { return x; }, false, 0, 1, 0.5));
}

// The probe against scipy's bounded Brent on twenty functions (scripts/check-brent).
TEST(BrentOptimizer, ProbeAgreesWithScipy)
{
    if (!testsupport::haveTool("/usr/bin/python3"))
        GTEST_SKIP() << "python3 missing";
    std::string out;
    int rc = testsupport::runCommand(std::string(TESSARIN_SOURCE_DIR) + "/scripts/check-brent " +
                                         TESSARIN_BINARY_DIR + "/tools/onco_probe 2>&1",
                                     &out);
    // Exit status 77 means skip; other nonzero statuses fail and print the captured output.
    if (rc == 77)
        GTEST_SKIP() << "scipy missing";
    EXPECT_EQ(rc, 0) << out;
}

} // namespace
