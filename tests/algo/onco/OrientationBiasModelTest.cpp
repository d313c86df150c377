/*
 * Checks the orientation bias model from its lookup tables up to its prior table file. The model
 * keeps twelve states per context: 0-3 are F1R2 artifacts towards A, C, G, T, 4-7 the same for
 * F2R1, and 8-11 the genotype-like ones, with 8 as hom_ref. The tests first set up the state
 * distributions, with prepareLearning or initStateDistributions, and then ask for posteriors.
 * Priors come either from learn, fed with histograms and sites, or from a table that one model
 * writes and another loads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "algo/onco/OrientationBiasModel.h"
#include "support/TestSupport.h"

namespace {

using namespace OrientationContexts;

// The process id keeps test processes running at the same time off each other's files. The same
// name gives the same path within a process, so each test needs its own.
std::string tempPath(const std::string& name)
{
    return ::testing::TempDir() + "/onco_obm_" + std::to_string(getpid()) + "_" + name;
}

TEST(OrientationBiasModel, ContextTables)
{
    // The size is asserted, not just expected, because front() and back() on an empty list are
    // undefined.
    ASSERT_EQ(allContexts().size(), 64u);
    EXPECT_EQ(allContexts().front(), "AAA");
    EXPECT_EQ(allContexts()[1], "AAC");
    EXPECT_EQ(allContexts().back(), "TTT");
    ASSERT_EQ(canonicalContexts().size(), 32u);
    // A three-base context cannot be its own reverse complement, since its middle base would have
    // to pair with itself. So the 64 contexts form 32 pairs and the strict comparison can hold.
    for (const std::string& c : canonicalContexts())
        EXPECT_LT(c, reverseComplement(c));
    EXPECT_EQ(canonicalContextOf().at("TTT"), "AAA");
    // 64 contexts times 3 alternatives times 2 orientations. The orientation changes fastest, and
    // the middle base is left out as an alternative: AAA starts with C.
    ASSERT_EQ(allAltKeys().size(), 384u);
    EXPECT_EQ(allAltKeys()[0], "AAA_C_F1R2");
    EXPECT_EQ(allAltKeys()[1], "AAA_C_F2R1");
    EXPECT_EQ(allAltKeys()[2], "AAA_G_F1R2");
    EXPECT_EQ(canonicalAltKeys().size(), 192u);
    EXPECT_EQ(reverseComplement("ACGND"), "NNCGT");
    EXPECT_EQ(orientationBaseCode['g'], 2);
    EXPECT_EQ(orientationBaseCode['D'], 5);
    EXPECT_EQ(orientationBaseCode['X'], -1);
}

TEST(OrientationBiasModel, BetaBinomialAgainstScipy)
{
    // scipy.stats.betabinom.logpmf(k, n, alpha, beta)
    struct Case {
        // logProbability takes n before k, the reverse of the scipy call above.
        int n, k;
        double alpha, beta, expected;
    } cases[] = {
        {0, 0, 10, 10, 0},
        {10, 3, 1, 9, -2.6641370140122826},
        {50, 48, 10000, 3, -8.8497156542462605},
        {7, 7, 100, 1, -0.067658648473814864},
        {200, 1, 3, 10000, -2.8925173005344362},
        {25, 12, 5, 5, -2.49394729239933},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(BetaBinomialDistribution(c.alpha, c.beta).logProbability(c.n, c.k), c.expected, 1e-9)
            << c.n << " " << c.k;
    // A count outside 0..n gives NaN, not minus infinity.
    EXPECT_TRUE(std::isnan(BetaBinomialDistribution(1, 1).logProbability(3, 4)));
    EXPECT_TRUE(std::isnan(BetaBinomialDistribution(1, 1).logProbability(3, -1)));
}


// The tabled form gives the direct form's bits: counts in any order (tables grown on the way), more distributions
// than the tables keep (evicted ones come back), counts out of range and past the tables' reach.
TEST(OrientationBiasModel, TabledBetaBinomialGivesTheSameBits)
{
    std::vector<BetaBinomialDistribution> ds = {{1, 1},       {1, 1000},    {1, 5000},   {1, 50000},
                                                {1, 20},      {0.37, 7.25}, {12.5, 0.9}, {3, 3},
                                                {1e-3, 1e-3}, {250, 2},     {1, 20}};
    // NaN differs even from itself, so the out-of-range counts need the first test. Everything
    // else must match exactly, with no tolerance.
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (int round = 0; round < 2; ++round)
        for (const BetaBinomialDistribution& d : ds)
            for (int n : {0, 1, 5, 150, 3, 400, 77}) {
                for (int k = -1; k <= n + 1; ++k)
                    ASSERT_TRUE(same(tabledLogProbability(d, n, k), d.logProbability(n, k)))
                        << d.alpha << " " << d.beta << " " << n << " " << k;
            }
    const BetaBinomialDistribution d(2, 30);
    // The depths lie on both sides of 2^14 = 16384, with the largest asked for first.
    for (int n : {20000, 1 << 14, (1 << 14) - 1})
        for (int k : {0, 17, n / 2, n})
            EXPECT_TRUE(same(tabledLogProbability(d, n, k), d.logProbability(n, k))) << n << " " << k;
    const BetaBinomialDistribution undefined(std::nan(""), 1);
    EXPECT_TRUE(std::isnan(tabledLogProbability(undefined, 4, 2)));
}
TEST(OrientationBiasModel, StatesAndPosteriors)
{
    OrientationBiasModel model;
    // F2R1 states are offset by 4: T is 3 + 4 = 7. Lower case and N give 13, which lies past the
    // twelve states, so it must not be used as an index.
    EXPECT_EQ(model.f1r2State('G'), 2);
    EXPECT_EQ(model.f2r1State('T'), 7);
    EXPECT_EQ(model.f1r2State('a'), 13);
    EXPECT_EQ(model.f2r1State('N'), 13);
    model.prepareLearning();
    ASSERT_EQ(model.altGivenDepth.size(), 12u);
    EXPECT_EQ(model.altGivenDepth[11].alpha, 10000.0);
    EXPECT_EQ(model.f1r2GivenAlt[4].beta, 100.0);
    EXPECT_THROW(model.statePosteriors("NNN", 'A', 1, 1, 10, false), RuntimeError);

    // An alternative equal to the middle base: only the four genotype-like states.
    std::vector<double> p = model.statePosteriors("ACA", 'C', 0, 0, 30, false);
    double sum = 0;
    // Only the zero check depends on the if; the sum takes in all twelve states.
    for (int s = 0; s < 12; ++s) {
        if (s < 8)
            EXPECT_EQ(p[s], 0.0);
        sum += p[s];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_GT(p[8], 0.9);
    // Eight alt reads all F1R2 of 40: the F1R2 artifact of G dominates; the other artifact bases stay 0.
    p = model.statePosteriors("ACA", 'G', 8, 8, 40, false);
    // States 2, 6 and 10 are the F1R2 artifact of G, the F2R1 artifact of G, and a genotype-like
    // state.
    EXPECT_GT(p[2], p[6]);
    EXPECT_GT(p[2], p[10]);
    EXPECT_EQ(p[0], 0.0);
    EXPECT_EQ(p[5], 0.0);
    // Excluding hom_ref renormalises the rest.
    std::vector<double> q = model.statePosteriors("ACA", 'G', 1, 0, 40, true);
    std::vector<double> r = model.statePosteriors("ACA", 'G', 1, 0, 40, false);
    EXPECT_EQ(q[8], 0.0);
    // For example, with r[8] = 0.75 and r[6] = 0.05, q[6] would be 0.05 / 0.25 = 0.2.
    EXPECT_NEAR(q[6], r[6] / (1 - r[8]), 1e-12);
}

TEST(OrientationBiasModel, LearningWithoutEvidenceAndWithArtifacts)
{
    DepthBins bins(200);
    // In these cases the bin is depth - 1 held within 0..199, so depths 0 and 1 share the first
    // bin.
    EXPECT_EQ(bins.bin(0), 0);
    EXPECT_EQ(bins.bin(1), 0);
    EXPECT_EQ(bins.bin(57), 56);
    EXPECT_EQ(bins.bin(5000), 199);
    // Both sets are given a pointer to bins, which is declared first and so is destroyed after
    // them.
    DepthHistogramSet ref(canonicalContexts(), &bins), alt(canonicalAltKeys(), &bins);
    std::map<std::string, std::vector<OrientationSite>> table;
    for (const std::string& c : canonicalContexts())
        table[c];

    OrientationBiasModel idle;
    // With no iteration the starting priors stay at 0.1 even for impossible states, and all 32
    // contexts remain listed.
    idle.maxIterations = 0;
    idle.prepareLearning();
    idle.learn(ref, alt, table);
    EXPECT_EQ(idle.priors["ACA"][0], 0.1);
    EXPECT_EQ(idle.contexts.size(), 32u);

    // No evidence: one iteration, priors 0.1 and 0 for the impossible states.
    OrientationBiasModel empty;
    empty.prepareLearning();
    empty.learn(ref, alt, table);
    EXPECT_TRUE(empty.contexts.empty());
    // ACA has C in the middle, so states 1 and 5 are impossible and the other ten share the
    // weight: 1 / 10 = 0.1.
    EXPECT_DOUBLE_EQ(empty.priors["ACA"][2], 0.1);
    EXPECT_EQ(empty.priors["ACA"][1], 0.0);
    EXPECT_EQ(empty.priors["ACA"][5], 0.0);
    EXPECT_EQ(empty.logPriors["ACA"][1], -INFINITY);

    // Clean reference evidence plus F1R2-only G alternatives at ACA.
    for (const std::string& c : canonicalContexts())
        ref.histograms[c].add(40, 2000);
    for (int i = 0; i < 60; ++i) {
        OrientationSite s;
        s.context = "ACA";
        s.alt = 'G';
        s.altCount = 4;
        s.altF1R2 = 4;
        s.depth = 40;
        table["ACA"].push_back(s);
    }
    OrientationBiasModel model;
    model.prepareLearning();
    model.learn(ref, alt, table);
    EXPECT_GT(model.priors["ACA"][2], 0.01);
    // AAA has the same reference evidence but no alternative sites, so it serves as the control.
    EXPECT_GT(model.priors["ACA"][2], 20 * model.priors["AAA"][2]);
    // 2000 reference sites plus the 60 alternative ones.
    EXPECT_EQ(model.exampleCounts["ACA"], 2060);
    EXPECT_EQ(model.altExampleCounts["ACA"], 60);
}

TEST(OrientationBiasModel, PriorTableRoundTripAndFolding)
{
    OrientationBiasModel model;
    model.prepareLearning();
    // Give one canonical context distinct priors so that the swap shows.
    std::vector<double> p = {0.01, 0, 0.02, 0, 0.04, 0, 0.05, 0.06, 0.5, 0.1, 0.1, 0.09};
    model.priors["ACA"] = p;
    model.exampleCounts["ACA"] = 7;
    model.altExampleCounts["ACA"] = 3;
    const std::string path = tempPath("priors.tsv");
    model.writePriorTable(path.c_str(), "tumor", "OrientationBias");
    const std::string text = testsupport::readFile(path);
    EXPECT_EQ(text.substr(0, 24), "#<METADATA>SAMPLE=tumor\n");
    EXPECT_NE(text.find("\nACA\tTGT\t0.01\t0\t0.02\t0\t0.04\t0\t0.05\t0.06\t0.5\t0.1\t0.1\t0.09\t7\t3\n"),
              std::string::npos);
    // TGT: f1r2_b <- f2r1_complement(b), f2r1_b <- f1r2_complement(b).
    EXPECT_NE(text.find("\nTGT\tACA\t0.06\t0.05\t0\t0.04\t0\t0.02\t0\t0.01\t0.5\t0.1\t0.1\t0.09\t7\t3\n"),
              std::string::npos);
    // 64 context rows plus two other lines, the sample line among them.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 66);

    OrientationBiasModel filter;
    // The table holds priors only, so a model that loads one gets its state distributions
    // separately.
    filter.initStateDistributions();
    filter.loadPriorTable(path.c_str(), "tumor");
    EXPECT_EQ(filter.priors.size(), 64u);
    EXPECT_EQ(filter.priors["ACA"], p);
    EXPECT_EQ(filter.priors["TGT"][0], 0.06);
    EXPECT_EQ(filter.logPriors["ACA"][1], -INFINITY);
    // A state with prior 0 gets posterior 0.
    EXPECT_EQ(filter.statePosteriors("ACA", 'T', 3, 3, 30, false)[3], 0.0);
    EXPECT_GT(filter.statePosteriors("ACA", 'T', 3, 3, 30, false)[7], 0.0);
    std::filesystem::remove(path);
}

TEST(OrientationBiasModel, PriorTableErrors)
{
    const std::string path = tempPath("bad.tsv");
    // Holds eleven of the twelve priors and ends in a tab, so each case decides what the last
    // field is.
    const std::string row = "AAA\tTTT\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t";
    // A row in the first line's place does not count as data, hence the "Empty" message. A
    // trailing tab leaves an empty twelfth prior, on which std::stod fails; without that tab the
    // line is incomplete.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"#<METADATA>SAMPLE=other\n", "Sample name in orientation bias prior table file " + path +
                                          " does not match tumor sample name. "},
        {row + "0.1\t5\t1\n", "Empty orientation bias prior table file " + path},
        {"#<METADATA>SAMPLE=t\n" + row + "\n", "stod"},
        {"#<METADATA>SAMPLE=t\nAAA\tTTT\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\n",
         "Incomplete line in orientation bias prior table file " + path},
        {"#<METADATA>SAMPLE=t\nAAA\tTTT\n", "Incomplete line in orientation bias prior table file " + path},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(path, c.text);
        OrientationBiasModel m;
        // Stays empty if nothing is thrown, so a load that wrongly succeeds fails the comparison.
        std::string message;
        try {
            m.loadPriorTable(path.c_str(), "t");
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message) << c.text;
    }
    // A line without a tab is skipped.
    testsupport::writeFile(path, "#<METADATA>SAMPLE=t\nnotabs\n" + row + "0.2\t5\t1\n");
    OrientationBiasModel m;
    m.loadPriorTable(path.c_str(), "t");
    EXPECT_EQ(m.priors.size(), 1u);
    EXPECT_EQ(m.priors["AAA"][11], 0.2);
    std::filesystem::remove(path);
    // The file is gone by now: failing to open it raises a different exception type from the
    // RuntimeError of an unknown context.
    EXPECT_THROW(m.loadPriorTable(path.c_str(), "t"), InvalidArgument);
}

} // namespace
