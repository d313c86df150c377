/*
 * Measures fastlog::log against the long double logarithm and checks that its two-lane form agrees
 * with the scalar one bit for bit. ulpsOff gives the error, and expectCloseAndSameOnLanes applies
 * the bound and tries the argument in either lane. Edge values and random draws go through these
 * checks, while zeros, infinities, negatives and NaN are compared with what the library gives.
 */
#include "base/FastLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// The error of got against ln x, in units in the last place of ln x (the exact value from long double).
double ulpsOff(double got, double x)
{
    const long double exact = std::log(static_cast<long double>(x));
    const double rounded = static_cast<double>(exact);
    // At x = 1 the logarithm is 0 and this gap is the smallest subnormal, so there only an exact 0
    // keeps within the bound.
    const double ulp = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
    return static_cast<double>(std::fabs((static_cast<long double>(got) - exact) / ulp));
}

void expectCloseAndSameOnLanes(double x)
{
    const double got = fastlog::log(x);
    EXPECT_LE(ulpsOff(got, x), 0.53) << std::hexfloat << x;
    // Allows a difference from the library of at most one step towards zero; where got is 0 the
    // step is 0 and both must agree.
    EXPECT_LE(std::fabs(got - std::log(x)), std::fabs(std::nextafter(got, 0.0) - got)) << std::hexfloat << x;
    for (double other : {1.0, 0x1.8p-3, 3e20}) {
        const fastlog::Pair both = fastlog::log(fastlog::Pair{x, other});
        const fastlog::Pair swapped = fastlog::log(fastlog::Pair{other, x});
        EXPECT_EQ(both[0], got) << std::hexfloat << x;
        EXPECT_EQ(swapped[1], got) << std::hexfloat << x;
        EXPECT_EQ(both[1], fastlog::log(other));
    }
}

} // namespace

TEST(FastLog, EdgeArgumentsWithinHalfAnUlp)
{
    std::vector<double> xs = {1.0, 2.0, 0.5, 10.0, M_E, 1e-28, 1e28, 0x1p-1022, std::numeric_limits<double>::max()};
    // Around 1 and the ends of the grid cells next to it, where ln x is smallest; the ends of the reduced range.
    for (double edge : {1.0, 1 + 0x1p-8, 1 - 0x1p-9, 1 + 0x1p-7, 1 - 0x1p-8, 0.70703125, 1.4140625, 2.0, 0x1p-1022})
        for (double x = edge, below = edge; xs.size() < 1000 && x < edge * (1 + 1e-15); ) {
            x = std::nextafter(x, INFINITY);
            below = std::nextafter(below, 0.0);
            xs.push_back(x);
            // Stepping down from 0x1p-1022 gives subnormals, which are kept out of the accuracy
            // check.
            if (below >= 0x1p-1022)
                xs.push_back(below);
        }
    for (double x : xs)
        expectCloseAndSameOnLanes(x);
    EXPECT_EQ(fastlog::log(1.0), 0.0);
    // The expected value is exactly the double just below 0x1p-52; the next term, u^3 / 3, is far
    // too small to change it.
    EXPECT_EQ(fastlog::log(std::nextafter(1.0, 2.0)), 0x1p-52 - 0x1p-105);  // ln(1 + u) = u - u^2 / 2 ...
}

TEST(FastLog, RandomArgumentsWithinHalfAnUlp)
{
    std::mt19937_64 rng(11);
    double worst = 0;
    for (int i = 0; i < 300000; ++i) {
        double x;
        if (i % 3 == 0) {
            // Any positive normal number.
            const uint64_t bits = (rng() & 0x000fffffffffffffull) | ((1 + rng() % 2046) << 52);
            // The exponent field runs from 1 to 2046, leaving out 0 (zero and subnormals) and 2047
            // (infinity and NaN), and the sign bit stays clear.
            std::memcpy(&x, &bits, sizeof x);
        } else if (i % 3 == 1) {
            // Near 1, where the result is small.
            x = 1 + std::ldexp(static_cast<double>(static_cast<int64_t>(rng() >> 11) - (int64_t(1) << 52)),
                               -52 - static_cast<int>(rng() % 30));
        } else {
            // Quotients of shapes as a gradient step sees them.
            x = std::exp((static_cast<double>(rng() >> 11) * 0x1p-53 - 0.5) * 130);
        }
        const double got = fastlog::log(x);
        worst = std::max(worst, ulpsOff(got, x));
        // For x above 0x1p1022 the reciprocal is subnormal, so the second lane is compared with
        // the scalar result only, not with the bound.
        const fastlog::Pair both = fastlog::log(fastlog::Pair{x, 1 / x});
        ASSERT_EQ(both[0], got) << std::hexfloat << x;
        ASSERT_EQ(both[1], fastlog::log(1 / x)) << std::hexfloat << x;
    }
    EXPECT_LE(worst, 0.53);
}

TEST(FastLog, ArgumentsOutsideTheNormalRangeAsTheLibrary)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {0.0, -0.0, 0x1p-1074, 0x1.fffffffffffffp-1023, 0x1p-1030, inf}) {
        EXPECT_EQ(fastlog::log(x), std::log(x)) << x;
        EXPECT_EQ(fastlog::log(fastlog::Pair{x, 2.0})[0], std::log(x)) << x;
        EXPECT_EQ(fastlog::log(fastlog::Pair{x, 2.0})[1], fastlog::log(2.0)) << x;
    }
    for (double x : {-1.0, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        // NaN compares unequal even to itself, so equality with the library's result could not be
        // used here.
        EXPECT_TRUE(std::isnan(fastlog::log(x))) << x;
        EXPECT_TRUE(std::isnan(fastlog::log(fastlog::Pair{3.0, x})[1])) << x;
    }
}
