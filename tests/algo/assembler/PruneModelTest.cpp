// The multi-k pruning model: the init worked example, the values init refuses or survives without an endless
// search, the binomial tails and Poisson thresholds against scipy.stats, the k / pruning-factor estimation rules,
// the local support test and the debugging table.
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/Exception.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using PruneParam = MultiKmerAssembler::PruneParam;

struct Assembler : MultiKmerAssembler {
    void runLocalAssembly(GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

std::string num(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Answers of prune_oracle.py (scipy.stats) to the given queries, or an empty vector when scipy is missing.
std::vector<double> askScipy(const std::vector<std::string>& queries) {
    if (testsupport::runCommand("/usr/bin/python3 -c 'import scipy.stats' 2>/dev/null") != 0) return {};
    testsupport::TempDir dir;
    const std::string in = dir.file("queries.txt");
    {
        std::ofstream f(in);
        for (const auto& q : queries) f << q << "\n";
    }
    std::string out;
    EXPECT_EQ(testsupport::runCommand("/usr/bin/python3 " + std::string(TESSARIN_SOURCE_DIR) +
                                          "/tests/algo/assembler/prune_oracle.py < " + in,
                                      &out),
              0);
    std::vector<double> answers;
    std::istringstream s(out);
    for (double v; s >> v;) answers.push_back(v);
    EXPECT_EQ(answers.size(), queries.size());
    return answers;
}

#define REQUIRE_SCIPY(answers) \
    if ((answers).empty()) GTEST_SKIP() << "python3-scipy is not installed"

}  // namespace

TEST(PruneModel, InitWorkedExample) {
    PruneParam defaults;
    EXPECT_EQ(defaults.avgBaseQuality, 25);
    EXPECT_EQ(defaults.depth, 200);
    EXPECT_DOUBLE_EQ(defaults.z, 3.0);

    PruneParam m;
    PruneParam::init(10, 2, m, 30, 0.2, 1e-9, 80.0);
    EXPECT_EQ(m.depth, 125);  // p = 0.175: fewer than 2 carriers of 125 reads has probability 10^-9.004
    EXPECT_NEAR(m.z, 6.0, 1e-9);
    EXPECT_EQ(m.avgBaseQuality, 30);
    EXPECT_DOUBLE_EQ(m.af, 0.2);
    EXPECT_DOUBLE_EQ(m.missingRate, 1e-9);
    EXPECT_NEAR(m.log10MissingRate, -9.0, 1e-12);
    EXPECT_NEAR(m.log10ErrorRate, -3.0, 1e-12);
    EXPECT_NEAR(m.errorRate, 0.001, 1e-15);
    // Fields init does not own keep their values.
    EXPECT_FALSE(m.localPrune);
    EXPECT_DOUBLE_EQ(m.localPruneZ, 2.0);
    EXPECT_EQ(m.kmerSize, 25);

    // A pruning factor above 10 starts the search at itself.
    PruneParam big;
    PruneParam::init(10, 40, big, 30, 0.2, 0.5, 80.0);
    EXPECT_GE(big.depth, 40);
    EXPECT_EQ((big.depth - 40) % 5, 0);
}

// Values whose searches could not end: a missing rate outside (0, 1) is refused; a read length that leaves no
// k0-mer in a read skips the depth search; a missing rate below the double resolution of 1 still ends.
TEST(PruneModel, InitRejectsOrBoundsEndlessInputs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int k0, c;
        double af, missingRate, L;
        bool throws;
        int depth;  // when not thrown
    } cases[] = {
        {10, 2, 0.2, 0.0, 80, true, 0},    {10, 2, 0.2, 1.0, 80, true, 0},   {10, 2, 0.2, -1e-9, 80, true, 0},
        {10, 2, 0.2, 2.0, 80, true, 0},    {10, 2, 0.2, nan, 80, true, 0},   {10, 2, 0.2, 1e-9, 0, false, 10},
        {10, 2, 0.2, 1e-9, -5, false, 10}, {10, 2, 0.2, 1e-9, 10, false, 10}, {30, 12, 0.2, 1e-9, 20, false, 12},
        {10, 2, 0.0, 1e-9, 80, false, 10}, {10, 2, 0.2, 1e-300, 80, false, -1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "k0 " << t.k0 << " c " << t.c << " af " << t.af << " rate " << t.missingRate
                                        << " L " << t.L);
        PruneParam m;
        if (t.throws) {
            EXPECT_THROW(PruneParam::init(t.k0, t.c, m, 30, t.af, t.missingRate, t.L), InvalidArgument);
            continue;
        }
        PruneParam::init(t.k0, t.c, m, 30, t.af, t.missingRate, t.L);
        if (t.depth >= 0) EXPECT_EQ(m.depth, t.depth);
        EXPECT_TRUE(std::isfinite(m.z));
    }
    PruneParam tiny;
    PruneParam::init(10, 2, tiny, 30, 0.2, 1e-300, 80);
    EXPECT_GT(tiny.z, 30.0);
    EXPECT_LT(tiny.z, 40.0);
    EXPECT_GT(tiny.depth, 125);
}

// kmerMissLogProb with estimateMode 2, no error and an empty list is log10 P(X < c) for X ~ Bin(dp, af).
TEST(PruneModel, BinomialTailsMatchScipy) {
    struct Q {
        int n, c;
        double p;
    } qs[] = {{125, 2, 0.175}, {120, 2, 0.175}, {10, 1, 0.3},  {50, 7, 0.05},   {200, 15, 0.2},
              {1000, 3, 0.01}, {37, 20, 0.6},   {500, 15, 0.1}, {80, 10, 0.001}, {1, 1, 0.5}};
    std::vector<std::string> queries;
    for (const auto& q : qs) queries.push_back("tail " + std::to_string(q.n) + " " + std::to_string(q.c) + " " +
                                               num(q.p));
    const auto want = askScipy(queries);
    REQUIRE_SCIPY(want);
    Assembler a;
    a.estimateMode = 2;
    a.pruneParam.errorRate = 0;
    GRAPH::ReadSequenceList empty(1, 0);
    for (size_t i = 0; i < std::size(qs); ++i) {
        a.pruneParam.af = qs[i].p;
        const double got = a.kmerMissLogProb(qs[i].n, 100, qs[i].c, 25, empty);
        EXPECT_NEAR(got, want[i], 1e-3 + 1e-4 * std::fabs(want[i])) << queries[i];
    }
}

TEST(PruneModel, KmerMissLogProbFactors) {
    Assembler a;
    GRAPH::ReadSequenceList empty(1, 0);
    a.pruneParam.af = 0.2;
    a.pruneParam.errorRate = 0.001;
    // The read-length factor: mode 2 leaves it out, so only then is the result independent of the read length.
    a.estimateMode = 2;
    EXPECT_DOUBLE_EQ(a.kmerMissLogProb(200, 80, 3, 30, empty), a.kmerMissLogProb(200, 150, 3, 30, empty));
    a.estimateMode = 1;
    const double withLen = a.kmerMissLogProb(200, 80, 3, 30, empty);
    EXPECT_GT(withLen, a.kmerMissLogProb(200, 150, 3, 30, empty));  // shorter reads carry fewer 30-mers
    // k at or beyond the read length leaves 1e-10 of the carrier probability: a miss is nearly certain.
    EXPECT_NEAR(a.kmerMissLogProb(200, 80, 3, 80, empty), 0.0, 1e-6);
    // c above the effective depth: certain miss.
    EXPECT_EQ(a.kmerMissLogProb(5, 80, 6, 20, empty), 0.0);

    // Reads no longer than k take their share of the depth away: half the bases in 20-base reads leave 100 of
    // 200, so a count of 150 or 101 is a certain miss and depth 200 counts as 100.
    GRAPH::ReadSequenceList list(1, 0);
    const std::string shortRead(20, 'A'), longRead(60, 'C');
    for (int i = 0; i < 3; ++i) list.addSequence("s", "x", shortRead.c_str(), 0, 20, 1, false, 0, 20);
    list.addSequence("l", "x", longRead.c_str(), 0, 60, 1, false, 0, 60);
    EXPECT_EQ(a.kmerMissLogProb(200, 100, 150, 25, list), 0.0);
    EXPECT_EQ(a.kmerMissLogProb(200, 100, 101, 25, list), 0.0);
    EXPECT_DOUBLE_EQ(a.kmerMissLogProb(200, 100, 8, 25, list), a.kmerMissLogProb(100, 100, 8, 25, empty));
    EXPECT_LT(a.kmerMissLogProb(200, 100, 8, 25, list), -1.0);
    EXPECT_LT(a.kmerMissLogProb(200, 100, 8, 25, empty), a.kmerMissLogProb(200, 100, 8, 25, list));
}

TEST(PruneModel, EstimateParameterLowersFactorAndRaisesK) {
    Assembler a;
    GRAPH::ReadSequenceList empty(1, 0);
    a.estimateMode = 1;
    struct Case {
        int dp, L, kMax, k, c;
        int wantK, wantC;
    } cases[] = {
        // Low depth: no read at all is too likely, so the threshold is 1; 1 read keeps no longer k either.
        {30, 100, 100, 10, 15, 10, 1},
        // High depth: the caller's factor 2 stays (never raised) and k climbs while 2 carriers stay likely.
        {400, 100, 100, 10, 2, 0, 2},
        // kMax bounds the climb.
        {400, 100, 22, 10, 2, 20, 2},
        // dp below the factor leaves k alone.
        {0, 100, 100, 10, 2, 10, 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "dp " << t.dp << " kMax " << t.kMax << " c " << t.c);
        int k = t.k, c = t.c;
        a.estimateParameter(t.dp, t.L, t.kMax, k, c, empty);
        EXPECT_EQ(c, t.wantC);
        EXPECT_LE(c, t.c);
        if (t.wantK) EXPECT_EQ(k, t.wantK);
        EXPECT_EQ((k - t.k) % 5, 0);
        EXPECT_LE(k, std::max(t.k, t.kMax));
        // The k reached is the last one whose miss probability is acceptable, and the next is not.
        if (k > t.k) EXPECT_LE(a.kmerMissLogProb(t.dp, t.L, c, k, empty), a.pruneParam.log10MissingRate);
        if (k + 5 <= t.kMax && t.dp >= c)
            EXPECT_GT(a.kmerMissLogProb(t.dp, t.L, c, k + 5, empty), a.pruneParam.log10MissingRate);
    }

    // Intermediate depth: the threshold is the smallest i with P(X <= i) >= the missing rate, from scipy.
    int k = 10, c = 15;
    a.estimateParameter(200, 100, 10, k, c, empty);
    const double p = 0.2 * std::pow(0.999, 10) * 0.9;
    std::vector<std::string> queries;
    for (int i = 1; i <= 15; ++i) queries.push_back("tail 200 " + std::to_string(i + 1) + " " + num(p));
    const auto tails = askScipy(queries);
    REQUIRE_SCIPY(tails);
    int want = 15;
    for (int i = 1; i <= 15; ++i)
        if (tails[i - 1] >= -9.0) {
            want = i;
            break;
        }
    EXPECT_GT(want, 1);
    EXPECT_LT(want, 15);
    EXPECT_EQ(c, want);
}

TEST(PruneModel, AdjustKmerSize) {
    Assembler a;
    a.pruneParam.af = 0.25;
    a.maxPruneFactor = 100;
    // Too shallow to keep 15-mers with 2 carriers: nothing changes.
    a.dp = 10, a.minKmerSize = 10, a.pruneFactor = 2;
    a.adjustKmerSize(100);
    EXPECT_EQ(a.minKmerSize, 10);
    EXPECT_EQ(a.pruneFactor, 2);

    // Deep: k reaches 0.6 of the read length, then lambda = dp * 0.25 * 0.4. At lambda 100 the normal
    // approximation (z 3: 100 - 3 * sqrt(90) = 71.5), just below it the Poisson quantile.
    a.dp = 1000, a.minKmerSize = 10, a.pruneFactor = 2;
    a.adjustKmerSize(100);
    EXPECT_EQ(a.minKmerSize, 60);
    EXPECT_EQ(a.pruneFactor, 71);

    const auto q = askScipy({"pois 99.9 1e-09", "pois 50 1e-09"});
    if (!q.empty()) {
        a.dp = 999, a.minKmerSize = 10, a.pruneFactor = 2;
        a.adjustKmerSize(100);
        EXPECT_EQ(a.pruneFactor, static_cast<int>(q[0]));
        // k already at 0.6 of the read length skips the k search: lambda = 500 * 0.25 * 0.4 = 50.
        a.dp = 500, a.minKmerSize = 60, a.pruneFactor = 2;
        a.adjustKmerSize(100);
        EXPECT_EQ(a.minKmerSize, 60);
        EXPECT_EQ(a.pruneFactor, static_cast<int>(q[1]));
    }

    // The factor is capped by maxPruneFactor and never lowered.
    a.maxPruneFactor = 15, a.dp = 1000, a.minKmerSize = 10, a.pruneFactor = 2;
    a.adjustKmerSize(100);
    EXPECT_EQ(a.pruneFactor, 15);
    a.maxPruneFactor = 100, a.dp = 1000, a.minKmerSize = 10, a.pruneFactor = 90;
    a.adjustKmerSize(100);
    EXPECT_EQ(a.pruneFactor, 90);

    // Degenerate read lengths and depths end and change nothing.
    for (int L : {0, -10, 5}) {
        a.dp = 1000, a.minKmerSize = 10, a.pruneFactor = 2;
        a.adjustKmerSize(L);
        EXPECT_EQ(a.pruneFactor, 2) << L;
    }
    a.dp = 0, a.minKmerSize = 10, a.pruneFactor = 2;
    a.adjustKmerSize(100);
    EXPECT_EQ(a.minKmerSize, 10);
    EXPECT_EQ(a.pruneFactor, 2);
}

TEST(PruneModel, IsLowSupport) {
    PruneParam m;  // af 0.2, localPruneZ 2
    struct Case {
        int64_t t, x;
        int m;
        bool low;
    } cases[] = {
        {0, 0, 0, false},     // nothing seen
        {100, 20, 5, false},  // exactly at af
        {100, 50, 0, false},  // above af
        {100, 3, 0, true},    // (20 - 3) / 4 = 4.25
        {100, 15, 0, false},  // (20 - 15) / 4 = 1.25
        {100, 19, 3, true},   // N 400: (80 - 19) / 8 = 7.6, though the share is just below af
        {100, 12, 0, false},  // (20 - 12) / 4 = 2.0: not above the threshold
        {100, 11, 0, true},   // 2.25
    };
    for (const auto& c : cases) EXPECT_EQ(m.isLowSupport(c.t, c.x, c.m), c.low) << c.t << " " << c.x << " " << c.m;
    m.af = 0;
    EXPECT_FALSE(m.isLowSupport(100, 0, 0));
}

TEST(PruneModel, PrintPruneTable) {
    Assembler a;
    a.estimateMode = 1;
    a.pruneParam.avgBaseQuality = 30;
    testsupport::TempDir dir;
    const std::string path = dir.file("table.txt");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    a.printPruneTable(10, 400, 10, 100, 3, f);
    fclose(f);
    std::istringstream text(testsupport::readFile(path));
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line, "Af 0.200000 AvgBQ 30 MissingRate 0.000000");
    std::getline(text, line);
    EXPECT_EQ(line, "Dp\tPf=1\tPf=2\tPf=3\tpf,K");
    int rows = 0;
    GRAPH::ReadSequenceList empty(1, 0);
    for (int d = 10; std::getline(text, line); ++d, ++rows) {
        int k = 10, c = 3;
        a.estimateParameter(d, 100, 100, k, c, empty);
        char tail[32];
        snprintf(tail, sizeof tail, "\t%d,%d", c, k);
        ASSERT_EQ(line.substr(0, line.find('\t')), std::to_string(d));
        ASSERT_EQ(line.substr(line.rfind('\t')), tail) << line;
    }
    EXPECT_EQ(rows, 391);
}
