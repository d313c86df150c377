#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <future>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include <boost/math/special_functions/digamma.hpp>

#include "algo/onco/SomaticClustering.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/FastLog.h"
#include "base/MathUtil.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/genome/Contig.h"
#include "support/TestSupport.h"

namespace {

constexpr double kLn10 = 2.302585092994046;

// Two fits gave the same model, bit for bit: the clusters' shapes and weights, the priors and the fraction.
void expectSameModel(const SomaticClustering& a, const SomaticClustering& b)
{
    ASSERT_EQ(a.clusters.size(), b.clusters.size());
    EXPECT_GT(a.clusters.size(), 2u);
    for (size_t c = 0; c < a.clusters.size(); ++c) {
        EXPECT_EQ(a.clusters[c].alpha, b.clusters[c].alpha) << c;
        EXPECT_EQ(a.clusters[c].beta, b.clusters[c].beta) << c;
        EXPECT_EQ(a.clusters[c].logWeight, b.clusters[c].logWeight) << c;
    }
    EXPECT_EQ(a.logPriors, b.logPriors);
    EXPECT_EQ(a.logSomaticFraction, b.logSomaticFraction);
}

// TLOD of k alt reads of n: log10 likelihood ratio of fraction k/n against an error rate of 0.001.
double tlodOf(int k, int n)
{
    const double f = double(k) / n;
    return k * std::log10(f / 0.001) + (n - k) * std::log10((1 - f) / 0.999);
}

TEST(SomaticClustering, ConstructionAndPriors)
{
    SomaticClustering m(1000);
    EXPECT_EQ(m.logPriors.size(), 21u);
    EXPECT_EQ(m.logPriors[0], -13.815510557964275);
    EXPECT_EQ(m.logPriors[-10], -16.11809565095832);
    EXPECT_EQ(m.logSomaticFraction, -2.302585092994046);
    ASSERT_EQ(m.clusters.size(), 2u);
    EXPECT_DOUBLE_EQ(std::exp(m.clusters[0].logWeight), 1.01);
    EXPECT_EQ(m.clusters[1].alpha, 10.0);
    // SNV prior minus ln 3; the stored value stays raw.
    EXPECT_DOUBLE_EQ(m.logVariantPrior(0), -13.815510557964275 - 1.0986122886681098);
    EXPECT_EQ(m.logPriors[0], -13.815510557964275);
    // A 15-base deletion gets the smallest prior and keeps it.
    m.logPriors[-3] = -20;
    EXPECT_EQ(m.logVariantPriorNoInsert(-15), -20);
    EXPECT_EQ(m.logPriors.count(-15), 0u);
    EXPECT_EQ(m.logVariantPrior(-15), -20);
    m.logPriors[-3] = -1;
    EXPECT_EQ(m.logVariantPrior(-15), -20);

    auto binomial = SomaticClustering::Cluster::binomial(0.995, 0);
    EXPECT_EQ(binomial.mean, 0.99);
    EXPECT_EQ(binomial.alpha, 99.01000000000009);
    EXPECT_EQ(binomial.beta, 1.0001010101010053);

    EXPECT_NEAR(posteriorErrorProbability(2.0, std::log(0.01)), 0.99 / (std::exp(2.0) * 0.01 + 0.99), 1e-15);
    EXPECT_EQ(posteriorErrorProbability(5.0, 0.0), 0.0);
    // logLikelihood is ln of the weighted sum of the clusters' beta-binomial probabilities: with the flat
    // background Beta(1,1) the probability of any k of n is 1 / (n + 1).
    SomaticClustering flat(1000);
    flat.clusters.resize(1);
    flat.clusters[0].logWeight = 0;
    EXPECT_NEAR(flat.logLikelihood(3, 9), -std::log(10.0), 1e-12);
}

TEST(SomaticClustering, AccumulateAndMerge)
{
    SomaticClustering m(1000);
    const std::string symbolic(1, '\x01');
    // Symbolic allele: nothing counted, its AD left out of the depth.
    m.accumulateValues("chr1", 10, 1, {symbolic}, {20, 5}, {3.0}, {0.0}, {0.0});
    EXPECT_TRUE(m.data.empty());
    m.accumulateValues("chr1", 11, 1, {"T", symbolic}, {20, 5, 7}, {3.0, 4.0}, {0.9, 0.0}, {0.9, 0.0});
    ASSERT_EQ(m.data["chr1"][11].size(), 1u);
    const SomaticClustering::Datum d = m.data["chr1"][11][0];
    EXPECT_EQ(d.depth, 25);
    EXPECT_EQ(d.altCount, 5);
    EXPECT_DOUBLE_EQ(d.tumorLogOdds, 3.0 * kLn10);
    EXPECT_DOUBLE_EQ(d.nonSomaticProbability, 1 - 0.1 * 0.1);
    // Artifacts are counted, non-somatic alleles skipped, lengths kept.
    m.accumulateValues("chr1", 12, 3, {"A", "AGGG"}, {10, 4, 4}, {3.0, 4.0}, {0.95, 0.1}, {0.0, 0.2});
    EXPECT_EQ(m.artifactCount, 1);
    EXPECT_EQ(m.data["chr1"][12][0].lengthDiff, 1);
    m.accumulateValues("chr1", 13, 1, {"G"}, {10, 4}, {3.0}, {0.0}, {0.95});
    EXPECT_EQ(m.data["chr1"].count(13), 0u);
    // AD without TLOD is ignored; a count mismatch is an error.
    m.accumulateValues("chr1", 14, 1, {"G"}, {10, 4}, {}, {0.0}, {0.0});
    EXPECT_EQ(testsupport::errorOf([&] {
                  m.accumulateValues("chr2", 99, 1, {"G", "T"}, {10, 4}, {3.0, 4.0}, {0, 0}, {0, 0});
              }),
              "Invalid VCF format with inconsistent number of fields at chr2:99");

    SomaticClustering other(1000);
    other.accumulateValues("chr1", 11, 1, {"C"}, {20, 5}, {3.0}, {0.0}, {0.0});
    other.logVariantPrior(-15);
    other.artifactCount = 2;
    m.merge(other);
    EXPECT_EQ(m.data["chr1"][11].size(), 2u);
    EXPECT_EQ(m.artifactCount, 3);
    EXPECT_EQ(m.logPriors.count(-15), 1u);
}

// One VCF record through the record view, as the tumor/normal filter passes it.
TEST(SomaticClustering, AccumulateReadsTheRecord)
{
    struct Case {
        std::string line;
        size_t data;
        std::string error;
    } cases[] = {
        {"chr1\t100\t.\tAC\tA,<NON_REF>\t.\t.\tTLOD=6.5,1\tGT:AD\t0/1:30,10,5", 1, ""},
        {"chr1\t100\t.\tA\tG,T\t.\t.\tTLOD=6.5\tGT:AD\t0/1:30,10,4", 0,
         "Invalid VCF format with inconsistent number of fields at chr1:99"},
        {"chr1\t100\t.\tA\tG\t.\t.\t.\tGT:AD\t0/1:30,10", 0, ""},           // no TLOD: ignored
        {"chr1\t100\t.\tA\tG\t.\t.\tTLOD=x\tGT:AD\t0/1:30,10", 0, "stod"},
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.line.begin(), c.line.end());
        text.push_back(0);
        VCFCache::Event event;
        ASSERT_EQ(VCFCache::Event::parse(event, text.data()), 0);
        VCFHeader header;
        header.samples = {"T"};
        VariantContext ctx;
        VariantGetter v(event, header, ctx);
        SomaticClustering m(100);
        const size_t alts = v.alts().size();
        std::string error;
        try {
            m.accumulate(v, "T", std::vector<double>(alts, 0.0), std::vector<double>(alts, 0.0));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.line;
        EXPECT_EQ(m.data.empty() ? 0u : m.data["chr1"][99].size(), c.data) << c.line;
        if (c.data) {
            // The symbolic allele's depth is left out: 30 + 10.
            EXPECT_EQ(m.data["chr1"][99][0].depth, 40);
            EXPECT_EQ(m.data["chr1"][99][0].lengthDiff, -1);
        }
    }
}

TEST(SomaticClustering, QuantilesAndPeaks)
{
    SomaticClustering m(0);
    // A valley ends a piece; a flat valley floor is a piece of its own; the last index ends the last piece.
    auto peaks = m.identify_peaks({0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {1, 3, 1, 1, 4, 2});
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_EQ(peaks[0].first, 0.2);
    EXPECT_DOUBLE_EQ(peaks[0].second, 0.05 + 0.2 + 0.2);
    EXPECT_EQ(peaks[1].first, 0.3);
    EXPECT_DOUBLE_EQ(peaks[1].second, 0.1);
    EXPECT_EQ(peaks[2].first, 0.5);
    EXPECT_DOUBLE_EQ(peaks[2].second, 0.25 + 0.3);
    // Inside a flat valley floor nothing is cut: the floor 1, 1, 1 is one piece.
    peaks = m.identify_peaks({0.1, 0.2, 0.3, 0.4, 0.5}, {3, 1, 1, 1, 3});
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_DOUBLE_EQ(peaks[1].second, 0.2);
    EXPECT_TRUE(m.identify_peaks({0.3}, {2}).empty());
    EXPECT_THROW(m.identify_peaks({0.3, 0.4}, {2}), RuntimeError);

    // All data at fraction 1: the last quantile becomes 0.9999999999.
    for (int i = 0; i < 5; ++i)
        m.accumulateValues("c", i, 1, {"T"}, {0, 30}, {40.0}, {0.0}, {0.0});
    m.contigNames = {"c"};
    auto q = m.alleleFractionQuantiles(50);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0], 0.9999999999);
}

TEST(SomaticClustering, FitReadsEveryDatumWhateverTheLayout)
{
    // The same data in the same order, on one contig of 10,000 positions (its data gathered in several ranges)
    // and on ten contigs of 1,000 (one range each), some positions with two ALTs: the same model, bit for bit.
    auto fill = [](SomaticClustering& m, bool oneContig) {
        std::mt19937 rng(3);
        for (unsigned long pos = 0; pos < 10000; ++pos) {
            const int n = 30 + static_cast<int>(rng() % 90);
            const int k = std::max(1, static_cast<int>(std::binomial_distribution<int>(n, pos % 2 ? 0.3 : 0.1)(rng)));
            const std::string contig = oneContig ? "one" : "p" + std::to_string(pos / 1000);
            const unsigned long at = oneContig ? pos : pos % 1000;
            if (pos % 7 == 3)
                m.accumulateValues(contig, at, 1, {"T", "G"}, {n - k, k, 2}, {tlodOf(k, n), 1.5}, {0.0, 0.1},
                                   {0.0, 0.2});
            else
                m.accumulateValues(contig, at, 1, {"T"}, {n - k, k}, {tlodOf(k, n)}, {0.05}, {0.0});
        }
    };
    SomaticClustering one(1e6), ten(1e6);
    fill(one, true);
    fill(ten, false);
    one.fit({Contig("one", 0, 10000)});
    std::vector<Contig> contigs;
    for (int c = 0; c < 10; ++c)
        contigs.emplace_back(("p" + std::to_string(c)).c_str(), 0, 1000);
    ten.fit(contigs);
    expectSameModel(one, ten);
}

TEST(SomaticClustering, DigammaOfTheFit)
{
    // Own arithmetic from 0.5 up: within a few units in the last place of boost's long-double value, across the
    // climbing recurrence (below 10), its end, the series and the root near 1.4616.
    std::vector<double> xs = {0.5, 0.5000001, 0.75, 1, 1.4616321449683622, 2, 3.25, 9.999999, 10, 10.5, 57.3, 150.5,
                              1e3, 1e6, 1e14};
    for (double x = 0.5; x < 400; x = x * 1.013 + 0.0071)
        xs.push_back(x);
    for (double x : xs) {
        const double want = boost::math::digamma(x);
        EXPECT_NEAR(SomaticClustering::digamma(x), want, 8e-15 + 4e-16 * std::fabs(want)) << x;
    }
    EXPECT_NEAR(SomaticClustering::digamma(1), -0.5772156649015329, 1e-15);
    // Below 0.5 and at poles or overflow the library answers, errors included.
    EXPECT_EQ(SomaticClustering::digamma(0.25), boost::math::digamma(0.25));
    EXPECT_EQ(SomaticClustering::digamma(-2.5), boost::math::digamma(-2.5));
    EXPECT_THROW(SomaticClustering::digamma(0.0), std::domain_error);
    EXPECT_THROW(SomaticClustering::digamma(-3.0), std::domain_error);
    EXPECT_THROW(SomaticClustering::digamma(std::numeric_limits<double>::infinity()), std::overflow_error);
}

TEST(SomaticClustering, BetaBinomialStepsOfNegligibleWeight)
{
    // Data whose responsibilities are far too small to move the shape, mixed with data that do move it: the
    // cluster follows the plain gradient steps (boost's digamma in long double) step by step, so a step that
    // should count is never passed over and a negligible one changes nothing.
    SomaticClustering::DataMap data;
    std::vector<double> r;
    std::mt19937 rng(3);
    for (unsigned long pos = 0; pos < 400; ++pos) {
        SomaticClustering::Datum d;
        d.depth = 20 + static_cast<int>(rng() % 300);
        d.altCount = static_cast<int>(rng() % (d.depth + 1));
        data["chr1"][pos].push_back(d);
        const int kind = static_cast<int>(rng() % 4);
        r.push_back(kind == 0 ? 1e-30 : kind == 1 ? 1e-17 : kind == 2 ? 1e-13 : 0.3);
    }
    auto cluster = SomaticClustering::Cluster::betaBinomial(3.2, 12.4, 0);
    cluster.passes = 3;
    cluster.learnBetaBinomial({"chr1"}, data, r);
    using boost::math::digamma;
    long double alpha = 3.2, beta = 12.4;
    for (int pass = 0; pass < 3; ++pass) {
        size_t i = 0;
        for (const auto& [pos, list] : data["chr1"]) {
            const long double k = list[0].altCount, n = list[0].depth;
            const long double common = digamma(alpha + beta) - digamma(n + alpha + beta);
            const long double dAlpha = digamma(k + alpha) - digamma(alpha) + common;
            const long double dBeta = digamma(n - k + beta) - digamma(beta) + common;
            alpha = std::max(1.0L, alpha + 0.01L * r[i] * dAlpha);
            beta = std::max(0.5L, beta + 0.01L * r[i] * dBeta);
            ++i;
        }
    }
    EXPECT_NEAR(cluster.alpha, (double)alpha, 1e-12 * (double)alpha);
    EXPECT_NEAR(cluster.beta, (double)beta, 1e-12 * (double)beta);
    EXPECT_NE(cluster.alpha, 3.2);

    // Only negligible steps: the shape keeps its bits.
    for (double& x : r)
        x = x > 1e-16 ? 1e-19 : x;
    auto still = SomaticClustering::Cluster::betaBinomial(3.2, 12.4, 0);
    still.learnBetaBinomial({"chr1"}, data, r);
    EXPECT_EQ(still.alpha, 3.2);
    EXPECT_EQ(still.beta, 12.4);
}

// One gradient step in plain scalar operations: psi(x) = ln X + rest, X the argument climbed past 8, the series
// from 1/X, the four logarithms of a gradient taken as one (fastlog's reduction and table, the series on
// (z - c) / c to its fifth power). The fit's steps must keep these bits: the output files depend on them.
void scalarStep(double& alpha, double& beta, int k, int n, double r)
{
    struct Parts {
        double X, rest;
    };
    auto series = [](double X) {
        const double y = 1 / X;
        const double z = y * y;
        const double z2 = z * z;
        return -(0.5 * y + z * (((1.0 / 12 - z * (1.0 / 120)) + z2 * (1.0 / 252 - z * (1.0 / 240))) +
                                (z2 * z2) * ((1.0 / 132 - z * (691.0 / 32760)) + z2 * (1.0 / 12))));
    };
    auto parts = [&](double x) -> Parts {
        if (x >= 8)
            return {x, series(x)};
        double p = 1, q = x, X = x + 1;
        for (; X < 8; X += 1) {
            p = p * X + q;
            q = q * X;
        }
        return {X, series(X) - p / q};
    };
    auto log = [](double x) {
        const fastlog::Reduced d = fastlog::reduce(x);
        const double rr0 = (d.z - d.c) * (d.row->invCShort + d.row->invCRest);
        const double rr = rr0 * rr0;
        const double s = rr * ((-0.5 + rr0 * (1.0 / 3)) + rr * (-0.25 + rr0 * 0.2));
        return (d.e * 0x1.62e42fefa39efp-1 + d.row->logCHi) + (rr0 + s);
    };
    const Parts ka = parts(k + alpha), a = parts(alpha), nab = parts(n + alpha + beta), ab = parts(alpha + beta);
    const Parts kb = parts(n - k + beta), b = parts(beta);
    const double dAlpha = log((ka.X * ab.X) / (a.X * nab.X)) + (ka.rest - a.rest - nab.rest + ab.rest);
    const double dBeta = log((kb.X * ab.X) / (b.X * nab.X)) + (kb.rest - b.rest - nab.rest + ab.rest);
    alpha = std::max(1.0, alpha + 0.01 * r * dAlpha);
    beta = std::max(0.5, beta + 0.01 * r * dBeta);
}

TEST(SomaticClustering, BetaBinomialStepsKeepTheirBits)
{
    // Shapes below and above 10 and counts whose arguments climb or not, from each start: the same bits as the
    // scalar steps. The last starts set the low bits that rounding at each power of two a climb crosses can
    // change (in shapes of each binade below 8).
    SomaticClustering::DataMap data;
    std::vector<double> r;
    std::mt19937 rng(5);
    for (unsigned long pos = 0; pos < 300; ++pos) {
        SomaticClustering::Datum d;
        d.depth = static_cast<int>(rng() % 40);
        d.altCount = static_cast<int>(rng() % (d.depth + 1));
        data["chr1"][pos].push_back(d);
        r.push_back((rng() % 1000) / 999.0);
    }
    // On the baseline instructions and on the wider ones where the processor has them.
    const bool wide = SomaticClustering::Cluster::wideSteps(false);
    for (bool onWide : {false, true}) {
        SomaticClustering::Cluster::wideSteps(onWide);
        for (const auto& [alpha0, beta0] : std::vector<std::pair<double, double>>{
                 {1, 1}, {3.2, 12.4}, {9.97, 1.12}, {14.5, 0.5}, {40, 300}, {1 + 0x5p-52, 0.5 + 0x5p-53},
                 {2 + 0x5p-51, 4 + 0x5p-50}, {1 + 0x3p-52, 0.5 + 0xbp-53}}) {
            auto cluster = SomaticClustering::Cluster::betaBinomial(alpha0, beta0, 0);
            cluster.passes = 2;
            cluster.learnBetaBinomial({"chr1"}, data, r);
            double alpha = alpha0, beta = beta0;
            for (int pass = 0; pass < 2; ++pass) {
                size_t i = 0;
                for (const auto& [pos, list] : data["chr1"])
                    scalarStep(alpha, beta, list[0].altCount, list[0].depth, r[i++]);
            }
            EXPECT_EQ(cluster.alpha, alpha) << alpha0 << " " << beta0 << " " << onWide;
            EXPECT_EQ(cluster.beta, beta) << alpha0 << " " << beta0 << " " << onWide;
        }
    }
    SomaticClustering::Cluster::wideSteps(wide);

    // Two shapes learning in one walk, each with its own responsibilities and passes: as each alone.
    std::vector<double> r2(r.rbegin(), r.rend());
    auto one = SomaticClustering::Cluster::betaBinomial(3.2, 12.4, 0);
    auto two = SomaticClustering::Cluster::betaBinomial(9.97, 1.12, 0);
    two.passes = 3;
    auto oneAlone = one, twoAlone = two;
    SomaticClustering::Cluster::learnBetaBinomials({"chr1"}, data, &one, r, &two, r2);
    oneAlone.learnBetaBinomial({"chr1"}, data, r);
    twoAlone.learnBetaBinomial({"chr1"}, data, r2);
    EXPECT_EQ(one.alpha, oneAlone.alpha);
    EXPECT_EQ(one.beta, oneAlone.beta);
    EXPECT_EQ(two.alpha, twoAlone.alpha);
    EXPECT_EQ(two.beta, twoAlone.beta);
    EXPECT_EQ(two.logNorm, twoAlone.logNorm);
    EXPECT_NE(one.alpha, two.alpha);
}

TEST(SomaticClustering, BetaBinomialStepsOfEveryInstructionSet)
{
    // The baseline, AVX and AVX-512 builds of the steps (those the processor has) give the same bits, alone and
    // in the paired walk, on counts whose arguments climb or not and on counts no read set gives.
    SomaticClustering::DataMap data;
    std::vector<double> r, r2;
    std::mt19937 rng(17);
    for (unsigned long pos = 0; pos < 500; ++pos) {
        SomaticClustering::Datum d;
        d.depth = static_cast<int>(rng() % 200);
        d.altCount = pos % 97 == 5 ? d.depth + 2 : static_cast<int>(rng() % (d.depth + 1));
        data["chr1"][pos].push_back(d);
        r.push_back(pos % 7 == 0 ? 0.0 : (rng() % 1000) / 999.0);
        r2.push_back((rng() % 1000) / 999.0 * 1e-3);
    }
    struct Shapes {
        double alpha, beta, alpha2, beta2;
    };
    auto walk = [&](double alpha0, double beta0) {
        auto one = SomaticClustering::Cluster::betaBinomial(alpha0, beta0, 0);
        one.learnBetaBinomial({"chr1"}, data, r);
        auto first = SomaticClustering::Cluster::betaBinomial(alpha0, beta0, 0);
        auto second = SomaticClustering::Cluster::betaBinomial(9.97, 1.12, 0);
        SomaticClustering::Cluster::learnBetaBinomials({"chr1"}, data, &first, r, &second, r2);
        EXPECT_EQ(first.alpha, one.alpha);
        EXPECT_EQ(first.beta, one.beta);
        return Shapes{one.alpha, one.beta, second.alpha, second.beta};
    };
    const int before = SomaticClustering::Cluster::stepSet(0);
    const std::vector<std::pair<double, double>> starts{{1, 1}, {2.6, 8.3}, {0.7, 0.6}, {1 + 0x5p-52, 12.4}};
    std::vector<Shapes> baseline;
    for (const auto& [alpha0, beta0] : starts)
        baseline.push_back(walk(alpha0, beta0));
    for (int set : {1, 2}) {
        const int ran = SomaticClustering::Cluster::stepSet(set);
        EXPECT_LE(ran, set);
        for (size_t s = 0; s < starts.size(); ++s) {
            const Shapes shapes = walk(starts[s].first, starts[s].second);
            EXPECT_EQ(shapes.alpha, baseline[s].alpha) << set << " " << s;
            EXPECT_EQ(shapes.beta, baseline[s].beta) << set << " " << s;
            EXPECT_EQ(shapes.alpha2, baseline[s].alpha2) << set << " " << s;
            EXPECT_EQ(shapes.beta2, baseline[s].beta2) << set << " " << s;
            EXPECT_NE(shapes.alpha, starts[s].first);
        }
    }
    SomaticClustering::Cluster::stepSet(before);
}

// One gradient step as the model takes it on any datum: counts no read set gives and shapes out of range through
// the digamma terms one by one, a responsibility of 0 through the floors alone, the rest as scalarStep.
void referenceStep(double& alpha, double& beta, int k, int n, double r)
{
    if (k < 0 || n < k || !(alpha < 1e15 && beta < 1e15)) {
        using D = SomaticClustering;
        const double common = -D::digamma(n + alpha + beta) + D::digamma(alpha + beta);
        const double dAlpha = D::digamma(k + alpha) - D::digamma(alpha) + common;
        const double dBeta = D::digamma(n - k + beta) - D::digamma(beta) + common;
        alpha = std::max(1.0, alpha + 0.01 * r * dAlpha);
        beta = std::max(0.5, beta + 0.01 * r * dBeta);
    } else if (r == 0) {
        alpha = std::max(1.0, alpha);
        beta = std::max(0.5, beta);
    } else {
        scalarStep(alpha, beta, k, n, r);
    }
}

TEST(SomaticClustering, BetaBinomialStepsOnOddData)
{
    // Responsibilities of 0, missing ones, counts with more alt reads than reads or fewer than none, and shapes
    // past the range of the fast digamma, alone and in the paired walk: the bits of the reference steps.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> counts;  // (k, n)
        std::vector<double> r;                    // may be shorter than the counts
        double alpha, beta;
    };
    const std::vector<Case> cases{
        {"zero responsibility", {{3, 20}, {0, 5}, {7, 9}, {2, 30}}, {0.4, 0.0, 0.9, 0.0}, 3.2, 12.4},
        {"missing responsibility", {{3, 20}, {1, 5}, {7, 9}, {2, 30}}, {0.4, 0.8}, 9.97, 1.12},
        {"more alt than reads", {{3, 20}, {25, 20}, {1, 4}}, {0.5, 0.7, 0.2}, 2.5, 6.0},
        {"negative alt count", {{3, 20}, {-1, 20}, {4, 8}}, {0.5, 0.7, 0.2}, 2.5, 6.0},
        {"huge shapes", {{3, 20}, {5, 9}}, {0.5, 0.7}, 2e15, 3.0},
    };
    for (const Case& c : cases) {
        SomaticClustering::DataMap data;
        for (size_t i = 0; i < c.counts.size(); ++i) {
            SomaticClustering::Datum d;
            d.altCount = c.counts[i].first;
            d.depth = c.counts[i].second;
            data["chr1"][i].push_back(d);
        }
        auto cluster = SomaticClustering::Cluster::betaBinomial(c.alpha, c.beta, 0);
        cluster.passes = 3;
        auto partner = SomaticClustering::Cluster::betaBinomial(1.5, 40, 0);
        auto paired = cluster;
        cluster.learnBetaBinomial({"chr1"}, data, c.r);
        SomaticClustering::Cluster::learnBetaBinomials({"chr1"}, data, &partner, std::vector<double>(9, 0.3),
                                                       &paired, c.r);
        double alpha = c.alpha, beta = c.beta;
        for (int pass = 0; pass < 3; ++pass)
            for (size_t i = 0; i < c.counts.size(); ++i)
                referenceStep(alpha, beta, c.counts[i].first, c.counts[i].second, i < c.r.size() ? c.r[i] : 0.0);
        EXPECT_EQ(cluster.alpha, alpha) << c.name;
        EXPECT_EQ(cluster.beta, beta) << c.name;
        EXPECT_EQ(paired.alpha, alpha) << c.name;
        EXPECT_EQ(paired.beta, beta) << c.name;
    }

    // A step that fails (a digamma pole: k + alpha = 0, alpha held at its floor by the steps before) leaves the
    // shapes where those steps put them.
    SomaticClustering::DataMap data;
    unsigned long at = 0;
    for (const auto& [k, n] : std::vector<std::pair<int, int>>{{3, 20}, {1, 11}, {-1, 20}}) {
        SomaticClustering::Datum d;
        d.altCount = k;
        d.depth = n;
        data["chr1"][at++].push_back(d);
    }
    const std::vector<double> r{0.5, 0.9, 0.5};
    auto failing = SomaticClustering::Cluster::betaBinomial(1, 1, 0);
    EXPECT_THROW(failing.learnBetaBinomial({"chr1"}, data, r), std::domain_error);
    double alpha = 1, beta = 1;
    referenceStep(alpha, beta, 3, 20, 0.5);
    referenceStep(alpha, beta, 1, 11, 0.9);
    EXPECT_EQ(alpha, 1.0);
    EXPECT_NE(beta, 1.0);
    EXPECT_EQ(failing.alpha, alpha);
    EXPECT_EQ(failing.beta, beta);
}

TEST(SomaticClustering, ProbabilitiesKeepTheirBits)
{
    // The model's sums and normalisations of log10 terms against the shared ones, on a fitted model and on
    // priors and likelihoods at their edges (a prior of 1, infinite and huge likelihoods).
    SomaticClustering m(1e6);
    std::mt19937 rng(11);
    unsigned long pos = 0;
    for (double af : {0.1, 0.35})
        for (int i = 0; i < 120; ++i) {
            const int n = 40 + static_cast<int>(rng() % 120);
            const int k = std::max(1, static_cast<int>(std::binomial_distribution<int>(n, af)(rng)));
            m.accumulateValues("chr1", pos++, 1, {"T"}, {n - k, k}, {tlodOf(k, n)}, {0.0}, {0.0});
        }
    m.fit({Contig("chr1", 0, 1000)});
    ASSERT_GT(m.clusters.size(), 2u);
    auto reference = [](double L, double prior) {
        double v[2] = {(L + prior) * 0.4342944819032518, std::log10(1 - std::exp(prior))};
        normalizeFromLog10(v, v + 2, false, false);
        return v[1];
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [L, prior] : std::vector<std::pair<double, double>>{
             {3.5, -13.8}, {-2, -0.1}, {0, 0}, {40, -1e-300}, {-inf, -5}, {inf, -5}, {1e300, -16.1}, {-800, -2}})
        EXPECT_EQ(posteriorErrorProbability(L, prior), reference(L, prior)) << L << " " << prior;
    // Deep counts put most clusters' terms many powers of ten below the largest one, ahead of it and after it.
    for (const auto& [k, n] : std::vector<std::pair<int, int>>{
             {0, 0}, {1, 50}, {12, 40}, {70, 80}, {3, 400}, {1, 2000}, {200, 2000}, {700, 2000}, {1990, 2000}}) {
        std::vector<double> terms = m.clusterLogLikelihoods(k, n, false, true);
        EXPECT_EQ(m.logLikelihood(k, n), log10SumLog10(terms) / 0.4342944819032518) << k << " " << n;
        normalizeFromLog10(terms.data(), terms.data() + terms.size(), false, false);
        EXPECT_EQ(m.clusterPosteriors(k, n), terms) << k << " " << n;
        for (int length : {0, -3, 4}) {
            SomaticClustering::Datum d;
            d.altCount = k;
            d.depth = n;
            d.tumorLogOdds = tlodOf(std::max(k, 1), std::max(n, 2)) * kLn10;
            d.lengthDiff = length;
            std::vector<double> t(m.clusters.size());
            m.countTermsOf(k, n, t.data());
            for (size_t c = 0; c < t.size(); ++c)
                t[c] = (t[c] + d.tumorLogOdds + m.clusters[c].logWeight) * 0.4342944819032518;
            const double L = log10SumLog10(t) / 0.4342944819032518;
            EXPECT_EQ(m.errorProbabilityNoInsert(d), reference(L, m.logVariantPriorNoInsert(length)))
                << k << " " << n << " " << length;
        }
    }
}

TEST(SomaticClustering, SharedShapeWalksKeepTheirBits)
{
    // Two shapes learning with a pool: the second taken by a free thread, stepped by the caller beside the first
    // while every thread is busy, or handed to a thread that comes free mid-way; with passes of their own. The
    // shapes of the one-thread walk in every case.
    std::mt19937 rng(9);
    std::vector<int> ks, ns;
    std::vector<double> r, r2;
    for (int i = 0; i < 3000; ++i) {
        ns.push_back(static_cast<int>(rng() % 60));
        ks.push_back(static_cast<int>(rng() % (ns.back() + 1)));
        r.push_back((rng() % 1000) / 999.0);
        r2.push_back(i % 7 == 0 ? 0.0 : (rng() % 1000) / 999.0);
    }
    r2.resize(2500);  // the rest count 0
    for (const auto& [passes, passes2] : std::vector<std::pair<uint64_t, uint64_t>>{{10, 10}, {3, 6}, {6, 2}}) {
        // The pool's one thread free at once, after a few passes, or only after the walks.
        for (const int busyMs : {0, 4, 300}) {
            const bool busy = busyMs > 0;
            auto one = SomaticClustering::Cluster::betaBinomial(1, 1, 0);
            auto two = SomaticClustering::Cluster::betaBinomial(10, 1, 0);
            one.passes = passes;
            two.passes = passes2;
            auto oneAlone = one, twoAlone = two;
            SomaticClustering::Cluster::learnBetaBinomials(ks.data(), ns.data(), ks.size(), &oneAlone, r,
                                                           &twoAlone, r2);
            thread_coop pool;
            pool.start(busy ? 1 : 3);
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            std::vector<std::future<void>> blockers;
            if (busy)
                blockers.push_back(pool.submit([released]() { released.wait(); }));
            std::thread releaser([&release, busyMs]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(busyMs));
                release.set_value();
            });
            SomaticClustering::Cluster::learnBetaBinomialsShared(&pool, ks.data(), ns.data(), ks.size(), &one, r,
                                                                 &two, r2);
            releaser.join();
            thread_coop::wait_all(&pool, blockers);
            pool.stop();
            EXPECT_EQ(one.alpha, oneAlone.alpha) << passes << " " << busyMs;
            EXPECT_EQ(one.beta, oneAlone.beta) << passes << " " << busyMs;
            EXPECT_EQ(two.alpha, twoAlone.alpha) << passes << " " << busyMs;
            EXPECT_EQ(two.beta, twoAlone.beta) << passes << " " << busyMs;
            EXPECT_EQ(two.logNorm, twoAlone.logNorm) << passes << " " << busyMs;
            EXPECT_NE(one.alpha, 1.0);
        }
    }

    // Responsibilities worked out in a feed's chunks while the walks start (slowly, so that the first passes wait
    // for them), on a pool with threads free or all busy: the same shapes. A failed chunk's error ends the call.
    for (const int threads : {3, 1}) {
        SCOPED_TRACE(threads);
        auto one = SomaticClustering::Cluster::betaBinomial(1, 1, 0);
        auto two = SomaticClustering::Cluster::betaBinomial(10, 1, 0);
        auto oneAlone = one, twoAlone = two;
        SomaticClustering::Cluster::learnBetaBinomials(ks.data(), ns.data(), ks.size(), &oneAlone, r, &twoAlone,
                                                       r2);
        std::vector<double> fed(r.size(), -1.0), fed2(r2.size(), -1.0);
        SomaticClustering::ChunkFeed feed(ks.size(), 12, [&](size_t begin, size_t end) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            for (size_t i = begin; i < end; ++i) {
                fed[i] = r[i];
                if (i < fed2.size())
                    fed2[i] = r2[i];
            }
        });
        thread_coop pool;
        pool.start(threads);
        std::promise<void> release, blocking;
        std::vector<std::future<void>> blockers;
        std::thread releaser;
        if (threads == 1) {
            // The pool's only thread is held before the call starts and freed some time later: meanwhile the
            // caller walks alone, and the call's queued tasks end on that thread (this caller, outside the pool,
            // cannot run them).
            std::future<void> blocked = blocking.get_future();
            blockers.push_back(pool.submit([done = release.get_future().share(), &blocking]() {
                blocking.set_value();
                done.wait();
            }));
            blocked.wait();
            releaser = std::thread([&release]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                release.set_value();
            });
        }
        SomaticClustering::Cluster::learnBetaBinomialsShared(&pool, ks.data(), ns.data(), ks.size(), &one, fed,
                                                             &two, fed2, &feed);
        if (releaser.joinable())
            releaser.join();
        thread_coop::wait_all(&pool, blockers);
        EXPECT_EQ(one.alpha, oneAlone.alpha);
        EXPECT_EQ(one.beta, oneAlone.beta);
        EXPECT_EQ(two.alpha, twoAlone.alpha);
        EXPECT_EQ(two.beta, twoAlone.beta);

        SomaticClustering::ChunkFeed failing(ks.size(), 12, [](size_t begin, size_t) {
            if (begin > 0)
                throw std::runtime_error("chunk");
        });
        EXPECT_THROW(SomaticClustering::Cluster::learnBetaBinomialsShared(&pool, ks.data(), ns.data(), ks.size(),
                                                                          &one, r, &two, r2, &failing),
                     std::runtime_error);
        pool.stop();
    }

    // A failing step (a digamma pole, k + alpha = 0 with alpha at its floor) on either walk ends the call with
    // the library's error once the pool's walk has ended, on whichever thread it failed.
    std::vector<int> poleKs(ks.size(), 0), poleNs(ns);
    poleKs[2000] = -1;
    for (const bool firstFails : {true, false}) {
        thread_coop pool;
        pool.start(2);
        auto one = SomaticClustering::Cluster::betaBinomial(firstFails ? 1 : 20, 30, 0);
        auto two = SomaticClustering::Cluster::betaBinomial(firstFails ? 20 : 1, 30, 0);
        const std::vector<double> low(ks.size(), 1e-3);
        EXPECT_THROW(SomaticClustering::Cluster::learnBetaBinomialsShared(&pool, poleKs.data(), poleNs.data(),
                                                                          ks.size(), &one, low, &two, low),
                     std::domain_error)
            << firstFails;
        pool.stop();
    }
}

TEST(SomaticClustering, FeedLeadsComeBeforeTheirChunks)
{
    // Chunks of uneven lengths, the second without leads, the last led by one range: on a pool of three threads
    // and the caller, every chunk's body finds every lead job before it ended, and every index is done once. A
    // failing lead is the failure of the chunk it leads, whose body does not run; the other chunks run.
    const std::vector<size_t> ends{100, 300, 700, 1000}, leadEnds{2, 2, 5, 6};
    for (const long failing : {-1L, 3L}) {
        SCOPED_TRACE(failing);
        std::vector<std::atomic<bool>> leadDone(6);
        std::vector<int> done(1000, 0);
        std::atomic<int> early{0};
        SomaticClustering::ChunkFeed feed(
            ends,
            [&](size_t begin, size_t end) {
                const size_t c = std::find(ends.begin(), ends.end(), end) - ends.begin();
                for (size_t j = 0; j < leadEnds[c]; ++j)
                    if (!leadDone[j])
                        ++early;
                for (size_t i = begin; i < end; ++i)
                    ++done[i];
            },
            leadEnds,
            [&](size_t j) {
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (j % 3)));
                leadDone[j] = true;
                if (long(j) == failing)
                    throw std::runtime_error("lead");
            });
        thread_coop pool;
        pool.start(3);
        std::vector<std::future<void>> takers;
        for (int t = 0; t < 3; ++t)
            takers.push_back(pool.submit([&feed]() {
                while (feed.takeOne()) {
                }
            }));
        feed.waitAll();
        thread_coop::wait_all(&pool, takers);
        pool.stop();
        EXPECT_EQ(early, 0);
        for (size_t i = 0; i < done.size(); ++i)
            ASSERT_EQ(done[i], failing >= 0 && i >= 300 && i < 700 ? 0 : 1) << i;
        EXPECT_EQ(feed.begin(2), 300u);
        EXPECT_EQ(feed.firstFailure() != nullptr, failing >= 0);
        if (failing >= 0) {
            EXPECT_TRUE(feed.failures[2] != nullptr);
            EXPECT_THROW(std::rethrow_exception(feed.firstFailure()), std::runtime_error);
        }
    }
}

TEST(SomaticClustering, FitFindsTwoClonalClusters)
{
    SomaticClustering m(1e7);
    std::mt19937 rng(7);
    unsigned long pos = 0;
    for (double af : {0.15, 0.4})
        for (int i = 0; i < 150; ++i) {
            const int n = 100;
            const int k = std::max(2, static_cast<int>(std::binomial_distribution<int>(n, af)(rng)));
            m.accumulateValues("chr1", pos++, 1, {"T"}, {n - k, k}, {tlodOf(k, n)}, {0.0}, {0.0});
        }
    m.fit({Contig("chr1", 0, 1000)});
    EXPECT_TRUE(m.data.empty());
    EXPECT_TRUE(m.fitted);
    std::vector<double> means;
    for (size_t c = 2; c < m.clusters.size(); ++c)
        means.push_back(m.clusters[c].mean);
    auto near = [&](double target) {
        for (double x : means)
            if (std::fabs(x - target) < 0.03)
                return true;
        return false;
    };
    EXPECT_TRUE(near(0.15) && near(0.4)) << ::testing::PrintToString(means);
    // 300 calls of 1e7 callable sites.
    EXPECT_NEAR(m.logPriors[0], std::log(300 / 1e7), 0.1);
    EXPECT_EQ(m.logPriors[4], std::log(1e-9));

    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    m.writeMetadata(f);
    fclose(f);
    const std::string meta(text, size);
    free(text);
    EXPECT_NE(meta.find("#<METADATA>Ln prior of deletion of length -3=-20.72326584\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("#<METADATA>Background beta-binomial cluster=weight = "), std::string::npos);
    EXPECT_NE(meta.find("#<METADATA>Binomial cluster=weight = "), std::string::npos);
}

TEST(SomaticClustering, FitOnAPoolGivesTheSameModel)
{
    // Enough data for the per-datum work to be cut into chunks; indels longer than the prior table, and data of
    // weight 0, take the paths that store priors and skip steps.
    auto fill = [](SomaticClustering& m) {
        std::mt19937 rng(5);
        unsigned long pos = 0;
        for (double af : {0.08, 0.2, 0.45})
            for (int i = 0; i < 900; ++i) {
                const int n = 40 + static_cast<int>(rng() % 80);
                const int k = std::max(2, static_cast<int>(std::binomial_distribution<int>(n, af)(rng)));
                const std::string alt = i % 97 == 0 ? std::string(14, 'A') : std::string("T");
                m.accumulateValues(i % 2 ? "chr2" : "chr1", pos++, 1, {alt}, {n - k, k}, {tlodOf(k, n)}, {0.0},
                                   {i % 50 == 0 ? 0.9 : 0.0});
            }
    };
    auto metadata = [](SomaticClustering& m) {
        char* text = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&text, &size);
        m.writeMetadata(f);
        fclose(f);
        std::string out(text, size);
        free(text);
        return out;
    };
    const std::vector<Contig> contigs{Contig("chr1", 0, 5000), Contig("chr2", 0, 5000)};
    SomaticClustering serial(1e6);
    fill(serial);
    serial.fit(contigs);
    // Pools of 3 and 8 threads, and one whose threads are all busy for the first 50 ms of the fit: the caller
    // then takes every chunk of the sweeps (and both shape walks) itself.
    struct Case {
        int threads;
        int busyMs;
    };
    for (const Case& tc : {Case{3, 0}, Case{8, 0}, Case{3, 50}}) {
        SCOPED_TRACE(testing::Message() << tc.threads << " threads, busy " << tc.busyMs << " ms");
        thread_coop pool;
        pool.start(tc.threads);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::vector<std::future<void>> blockers;
        for (int t = 0; tc.busyMs > 0 && t < tc.threads; ++t)
            blockers.push_back(pool.submit([released]() { released.wait(); }));
        std::thread releaser([&release, &tc]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(tc.busyMs));
            release.set_value();
        });
        SomaticClustering threaded(1e6);
        fill(threaded);
        threaded.fit(contigs, &pool);
        releaser.join();
        thread_coop::wait_all(&pool, blockers);
        pool.stop();
        expectSameModel(serial, threaded);
        EXPECT_EQ(metadata(serial), metadata(threaded));
    }
}

TEST(SomaticClustering, FitOfMergedPiecesReadsTheirData)
{
    // Pieces of two contigs, a datum in ten with two ALTs, and pieces that meet at one position: a model that
    // merges them, in the data order or not, fits as one that read their records itself in the same order, bit
    // for bit (also when it reads a record itself, is copied, or merges again after a fit).
    struct Record {
        std::string contig;
        unsigned long pos;
        int n, k;
    };
    std::vector<std::vector<Record>> pieces;
    std::mt19937 rng(9);
    for (const std::string contig : {"chr1", "chr2"})
        for (unsigned long from = 0; from < 4000; from += 500) {
            std::vector<Record>& piece = pieces.emplace_back();
            // Each piece starts at the position where the last one ended.
            for (unsigned long pos = from; pos <= from + 500; pos += 1 + rng() % 3) {
                const int n = 30 + static_cast<int>(rng() % 90);
                const double af = pos % 3 ? 0.1 : 0.35;
                piece.push_back({contig, pos, n, std::max(1, std::binomial_distribution<int>(n, af)(rng))});
            }
        }
    auto add = [](SomaticClustering& m, const Record& r) {
        if (r.pos % 10 == 4)
            m.accumulateValues(r.contig, r.pos, 1, {"T", "GA"}, {r.n - r.k, r.k, 3}, {tlodOf(r.k, r.n), 2.0},
                               {0.0, 0.1}, {0.05, 0.0});
        else
            m.accumulateValues(r.contig, r.pos, 1, {"T"}, {r.n - r.k, r.k}, {tlodOf(r.k, r.n)}, {0.02}, {0.0});
    };
    // m merges the pieces in order, each read by a copy of m (as the learning's pieces are); read reads them.
    auto both = [&](SomaticClustering& m, SomaticClustering& read, const std::vector<size_t>& order) {
        for (size_t p : order) {
            SomaticClustering piece(m);
            piece.data.clear();
            piece.artifactCount = 0;
            for (const Record& r : pieces[p]) {
                add(piece, r);
                add(read, r);
            }
            m.merge(piece);
        }
    };
    const std::vector<Contig> contigs{Contig("chr1", 0, 5000), Contig("chr2", 0, 5000)};
    // Pieces 0-7 are of chr1, 8-15 of chr2.
    std::vector<size_t> inOrder(pieces.size()), backwards, swapped, firstHalf, secondHalf;
    for (size_t p = 0; p < pieces.size(); ++p) {
        inOrder[p] = p;
        backwards.push_back(p < 8 ? 7 - p : 23 - p);
        swapped.push_back((p + 8) % 16);
    }
    firstHalf.assign(inOrder.begin(), inOrder.begin() + 5);
    secondHalf.assign(inOrder.begin() + 5, inOrder.end());
    thread_coop pool;
    pool.start(4);
    for (const std::string how : {"in order", "in order, on a pool", "each contig backwards", "contigs swapped",
                                  "second half first", "then a record of its own", "copied", "then merged again"}) {
        SCOPED_TRACE(how);
        SomaticClustering m(1e6), read(1e6);
        if (how == "each contig backwards") {
            both(m, read, backwards);
        } else if (how == "contigs swapped") {
            both(m, read, swapped);
        } else if (how == "second half first") {
            both(m, read, secondHalf);
            both(m, read, firstHalf);
        } else if (how == "then merged again") {
            // Half the pieces, a fit, then the rest and a fit.
            both(m, read, firstHalf);
            m.fit(contigs, &pool);
            read.fit(contigs);
            expectSameModel(read, m);
            both(m, read, secondHalf);
        } else {
            both(m, read, inOrder);
        }
        if (how == "then a record of its own") {
            m.accumulateValues("chr2", 4999, 1, {"T"}, {30, 10}, {tlodOf(10, 40)}, {0.0}, {0.0});
            read.accumulateValues("chr2", 4999, 1, {"T"}, {30, 10}, {tlodOf(10, 40)}, {0.0}, {0.0});
        }
        read.fit(contigs);
        if (how == "copied") {
            SomaticClustering copy(m);
            copy.fit(contigs);
            expectSameModel(read, copy);
        }
        m.fit(contigs, how.find("pool") != std::string::npos || how == "then merged again" ? &pool : nullptr);
        expectSameModel(read, m);
    }
    pool.stop();
}

TEST(SomaticClustering, FitEdgeCases)
{
    // No data: only the contig list changes.
    SomaticClustering m(100);
    m.fit({Contig("chrA", 0, 10)});
    EXPECT_EQ(m.contigNames, std::vector<std::string>{"chrA"});
    EXPECT_FALSE(m.fitted);
    // Every datum weighs 0: background only, priors stay within [0, 1].
    m.accumulateValues("chrA", 1, 1, {"T"}, {10, 10}, {30.0}, {0.0}, {0.9});
    m.data["chrA"][1][0].nonSomaticProbability = 1.0;
    m.fit({Contig("chrA", 0, 10)});
    EXPECT_TRUE(m.fitted);
    EXPECT_EQ(m.clusters.size(), 2u);
    // More weighted calls than callable sites: the prior is capped at ln 1.
    SomaticClustering few(1);
    for (int i = 0; i < 5; ++i)
        few.accumulateValues("chrA", i, 1, {"T"}, {10, 10}, {40.0}, {0.0}, {0.0});
    few.fit({Contig("chrA", 0, 10)});
    EXPECT_EQ(few.logPriors[0], 0.0);
    SomaticClustering::Datum d;
    d.altCount = 10;
    d.depth = 20;
    d.tumorLogOdds = 1;
    const double e = few.errorProbability(d);
    EXPECT_TRUE(e >= 0 && e <= 1) << e;
}

TEST(SomaticClustering, ProbeClusters)
{
    std::mt19937 rng(11);
    std::string rows;
    for (double af : {0.15, 0.4})
        for (int i = 0; i < 200; ++i) {
            const int n = 150;
            const int k = std::max(2, static_cast<int>(std::binomial_distribution<int>(n, af)(rng)));
            rows += std::to_string(k) + " " + std::to_string(n) + " " + std::to_string(tlodOf(k, n)) + "\n";
        }
    const std::string input = ::testing::TempDir() + "/onco_cluster_" + std::to_string(getpid());
    testsupport::writeFile(input, rows);
    std::string out;
    ASSERT_EQ(testsupport::runCommand(std::string(TESSARIN_BINARY_DIR) + "/tools/onco_probe cluster < " + input, &out),
              0);
    std::remove(input.c_str());
    int found = 0;
    std::istringstream lines(out);
    std::string kind;
    double weight, mean;
    while (lines >> kind && kind != "#<METADATA>Ln") {
        lines >> weight >> mean;
        if (kind == "binomial" && (std::fabs(mean - 0.15) < 0.03 || std::fabs(mean - 0.4) < 0.03))
            ++found;
    }
    EXPECT_GE(found, 2) << out;
}

} // namespace
