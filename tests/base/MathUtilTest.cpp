#include "base/MathUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Read from a static initialiser: the tables must be usable before main.
const double kEarlyLog10 = log10Int(100);
const double kEarlyPhred = phredErrorTable[20];
const double kEarlyMatch = matchToMatchProbTable[matchToMatchIndex(30, 40)];

constexpr double kInf = INFINITY;

// Computed at run time like the table (the compiler would fold a constant expression with its own rounding).
double tableEntry(int k) {
    volatile int kk = k;
    return log10(1.0 + pow(10.0, -kk / 10000.0));
}

}  // namespace

TEST(MathUtil, TablesUsableFromStaticInitialisers) {
    EXPECT_EQ(kEarlyLog10, 2.0);
    EXPECT_DOUBLE_EQ(kEarlyPhred, 0.01);
    EXPECT_NEAR(kEarlyMatch, 1 - 1e-3 - 1e-4, 1e-15);
}

TEST(MathUtil, Log10IntAndFactorial) {
    EXPECT_GE(log10Cache().size, 201);
    EXPECT_GE(log10CacheF().size, 201);
    EXPECT_EQ(log10Int(0), -kInf);
    EXPECT_TRUE(std::isnan(log10Int(-1)));
    EXPECT_TRUE(std::isnan(log10Factorial(-1)));
    EXPECT_TRUE(std::isnan(log10IntF(-1)));
    EXPECT_TRUE(std::isnan(log10FactorialF(-3)));
    EXPECT_EQ(log10Factorial(0), 0.0);
    EXPECT_EQ(log10Factorial(1), 0.0);
    EXPECT_EQ(log10Int(1000), 3.0);
    EXPECT_EQ(log10Int(123456), log10(123456.0));  // beyond the table
    EXPECT_NEAR(log10Factorial(10), log10(3628800.0), 1e-12);
    // The table's running sums and lgamma beyond it agree across the boundary.
    int size = log10Cache().size;
    EXPECT_NEAR(log10Factorial(size) - log10Factorial(size - 1), log10(static_cast<double>(size)), 1e-9);
    EXPECT_NEAR(log10Factorial(100000), lgamma(100001.0) / log(10.0), 1e-6);
    EXPECT_NEAR(log10FactorialF(20), static_cast<float>(log10Factorial(20)), 1e-4);
    EXPECT_EQ(log10IntF(0), -INFINITY);
}

TEST(MathUtil, GrowingKeepsOldTablesAndExtendsSums) {
    const Log10Cache<double>& before = log10Cache();
    const int oldSize = before.size;
    const double* oldFactorials = before.log10Factorial;
    setLog10CacheSize(oldSize + 300);
    EXPECT_GE(log10Cache().size, oldSize + 300);
    EXPECT_GE(log10CacheF().size, oldSize + 300);
    // The replaced table is still readable (ASan would flag a freed one).
    EXPECT_EQ(oldFactorials[oldSize - 1], log10Factorial(oldSize - 1));
    // Growth continues the running sums exactly as one build would.
    double sum = 0;
    for (int i = 1; i < oldSize + 300; ++i) sum += log10(static_cast<double>(i));
    EXPECT_EQ(log10Factorial(oldSize + 299), sum);
    // Never shrinks.
    setLog10CacheSize(10);
    EXPECT_GE(log10Cache().size, oldSize + 300);
}

TEST(MathUtil, ConcurrentReadersDuringGrowth) {
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const Log10Cache<double>& c = log10Cache();
                for (int i = 1; i < c.size; i += 7)
                    if (c.log10[i] != log10(static_cast<double>(i))) ++bad;
                if (log10Int(150) != log10(150.0)) ++bad;
            }
        });
    for (int n = 1000; n <= 20000; n += 1000) growLog10Tables(n);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(MathUtil, BinomialHelpers) {
    EXPECT_NEAR(log10BinomialCoefficient(10, 3), log10(120.0), 1e-12);
    EXPECT_EQ(log10BinomialCoefficient(5, 0), 0.0);
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(5, -1)));
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(5, 6)));

    double p = 0.2;
    EXPECT_NEAR(log10BinomialProbability(10, 3, log10(p)), log10(120 * pow(p, 3) * pow(1 - p, 7)), 1e-12);
    // The (n - k) term is 0 for 0 < lp <= 1e-18; above that the result is NaN.
    EXPECT_EQ(log10BinomialProbability(4, 2, 1e-18), log10BinomialCoefficient(4, 2) + 2 * 1e-18);
    EXPECT_TRUE(std::isnan(log10BinomialProbability(4, 2, 1e-17)));
    EXPECT_TRUE(std::isnan(log10BinomialProbability(4, 5, -0.3)));
    // 0 * log10(0) terms.
    EXPECT_TRUE(std::isnan(log10BinomialProbability(4, 0, -kInf)));
    EXPECT_TRUE(std::isnan(log10BinomialProbability(4, 4, 0.0)));
    EXPECT_EQ(log10BinomialProbability(4, 0, 0.0), -kInf);
}

TEST(MathUtil, Log10Sums) {
    std::vector<double> v{log10(1.0), log10(2.0), log10(3.0)};
    EXPECT_NEAR(log10SumLog10(v), log10(6.0), 1e-15);
    EXPECT_EQ(log10SumLog10(std::vector<double>{-kInf, -kInf}), -kInf);
    EXPECT_EQ(log10SumLog10(std::vector<double>{-kInf, 0.5}), 0.5);

    // Rounding half away from zero: 0.03125 * 10000 is exactly 312.5.
    EXPECT_EQ(approxSumLog10(0.03125, 0.0), 0.03125 + tableEntry(313));
    EXPECT_EQ(approxSumLog10(0.0, 0.03125), approxSumLog10(0.03125, 0.0));
    EXPECT_EQ(approxSumLog10(-3, -kInf), -3);
    EXPECT_EQ(approxSumLog10(-kInf, -kInf), -kInf);
    EXPECT_EQ(approxSumLog10(10, 2), 10);  // difference of 8: the larger value
    EXPECT_EQ(approxSumLog10(10, 2.0000001), 10 + tableEntry(80000));
    EXPECT_TRUE(std::isnan(approxSumLog10(NAN, 1)));
    for (double a = -5; a < 1; a += 0.37)
        for (double b = -12; b < 1; b += 0.61) {
            double exact = log10(pow(10.0, a) + pow(10.0, b));
            EXPECT_NEAR(approxSumLog10(a, b), exact, 2e-5) << a << " " << b;
            EXPECT_NEAR(approxSumLog10F(static_cast<float>(a), static_cast<float>(b)), exact, 1e-4);
        }
    EXPECT_EQ(approxSumLog10F(-2.0f, -INFINITY), -2.0f);
}

// The sum table's entries are made as they are first read: threads reading all of them in different orders,
// at the same time, each get the table's values (among them the float entries that are exactly 0), and so does
// a second reading.
TEST(MathUtil, SumTableEntriesMadeOnFirstReadAreTheTable) {
    auto floatEntry = [](float diff) {
        volatile long k = std::lround(diff * 10000.0f);
        return log10f(1.0f + powf(10.0f, -static_cast<float>(k) / 10000.0f));
    };
    std::atomic<int> wrong{0};
    auto readAll = [&](int stride) {
        // Differences 0 to 7.9999 (8 gives the larger value without the table).
        constexpr int kCount = kApproxSumLog10TableSize - 1;
        for (int n = 0; n < kCount; ++n) {
            const int k = (int)((long)n * stride % kCount);
            const double a = k / 10000.0;
            if (approxSumLog10(a, 0.0) != a + tableEntry(k)) ++wrong;
            const float f = static_cast<float>(k) / 10000.0f;
            if (approxSumLog10F(0.0f, -f) != floatEntry(f)) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int stride : {1, 7919, 40009, 65537}) threads.emplace_back(readAll, stride);
    for (std::thread& t : threads) t.join();
    readAll(3);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(approxSumLog10F(0.0f, -7.9999f), 0.0f);  // 1 + 10^-7.9999 rounds to 1 in float
}

TEST(MathUtil, NormalizeFromLog10) {
    std::vector<double> v{-1, -2, -3};
    normalizeFromLog10(v.data(), v.data() + v.size(), false, true);
    EXPECT_EQ(v, (std::vector<double>{0, -1, -2}));

    v = {-1, -2, -3};
    normalizeFromLog10(v.data(), v.data() + v.size(), false, false);
    EXPECT_NEAR(v[0] + v[1] + v[2], 1.0, 1e-15);
    EXPECT_NEAR(v[0] / v[1], 10.0, 1e-12);

    v = {-1, -2, -3};
    normalizeFromLog10(v.data(), v.data() + v.size(), true, false);
    EXPECT_NEAR(pow(10, v[0]) + pow(10, v[1]) + pow(10, v[2]), 1.0, 1e-15);

    normalizeFromLog10(v.data(), v.data(), false, false);  // empty: nothing happens
}

TEST(MathUtil, QualityTables) {
    EXPECT_EQ(qualToErrorProbTable.size(), 128);
    EXPECT_EQ(qualToErrorProbTable[0], 1.0);
    EXPECT_EQ(qualToErrorProbTable[10], pow(10.0, -1.0));
    EXPECT_EQ(qualToErrorProbTable[127], pow(10.0, -12.7));
    EXPECT_EQ(qualToErrorProbTableF[30], powf(10.0f, -3.0f));
    EXPECT_EQ(phredErrorTable.data(), qualToErrorProbTable.data());
    for (int q = 0; q < 128; ++q) EXPECT_NEAR(qualToErrorProbTableF[q], qualToErrorProbTable[q], 1e-6 * qualToErrorProbTable[q]);
}

TEST(MathUtil, MatchToMatchTable) {
    EXPECT_EQ(matchToMatchProbTable.size(), 32640);
    EXPECT_EQ(matchToMatchIndex(254, 254), 32639);
    struct Case {
        int minQual, maxQual;
        double expected;
    } cases[] = {
        {0, 0, 0.0},                         // d = 2
        {0, 200, 0.0},                       // max - min > 80: d = 1 exactly
        {3, 3, 0.0},                         // d just above 1
        {10, 10, 0.8},                       // 1 - 0.1 - 0.1
        {30, 40, 1 - 1e-3 - 1e-4},
        {40, 120, 1 - 1e-4 - 1e-12},         // difference 80: both terms
        {40, 121, 1 - 1e-4},                 // difference 81: the larger quality dropped
        {254, 254, 1 - 2 * pow(10.0, -25.4)},
    };
    for (const Case& c : cases) {
        int i = matchToMatchIndex(c.minQual, c.maxQual);
        EXPECT_NEAR(matchToMatchProbTable[i], c.expected, 1e-15) << c.minQual << "," << c.maxQual;
        EXPECT_NEAR(matchToMatchProbTableF[i], c.expected, 1e-6) << c.minQual << "," << c.maxQual;
        if (c.expected == 0) {
            EXPECT_EQ(matchToMatchProbTable[i], 0.0);
            EXPECT_EQ(matchToMatchProbTableF[i], 0.0f);
        }
    }
    for (int i = 0; i < matchToMatchProbTable.size(); ++i) {
        ASSERT_GE(matchToMatchProbTable[i], 0.0);
        ASSERT_LE(matchToMatchProbTable[i], 1.0);
    }
}
