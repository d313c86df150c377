/*
 * Checks genotype enumeration, genotype posteriors, PL rounding and the allele count models
 * against results obtained in another way. Small helpers build samples as log10 likelihoods, and
 * the biallelic models are compared with an exhaustive sum over them. The models for several
 * alternative alleles are then checked by reducing them to biallelic problems, so they rest on the
 * earlier comparisons. The enumeration is also compared with bcftools where that is installed, and
 * two tests run the lk_probe binary, which must be built before them.
 */
#include "algo/vcall/AlleleCount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/Exception.h"
#include "base/MathUtil.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <sstream>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Likelihoods must be in genotype order, so a biallelic sample of ploidy P has P + 1 values,
// indexed by alternative copies. An empty vector makes a sample without data.
GenotypeLikelihoods gl(int ploidy, std::vector<double> v) {
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    g.log10Likelihoods = std::move(v);
    return g;
}

// One entry for each count from 0 to numChr, each with probability 1 / (numChr + 1); numChr = 4
// gives five entries of log10(0.2).
std::vector<double> flatPriors(int numChr) { return std::vector<double>(numChr + 1, -std::log10(numChr + 1.0)); }

double log10Sum(const std::vector<double>& v) { return log10SumLog10(v); }

// Brute force over every assignment of alternative copies to samples: the likelihood of a total count m is the
// sum of the samples' likelihoods weighted by the hypergeometric probability of the assignment given m.
std::vector<double> bruteForceLk(const std::vector<GenotypeLikelihoods>& gls) {
    int T = 0;
    for (auto& g : gls) T += g.ploidy;
    std::vector<double> lk(T + 1, 0.0);
    // a[s] is the number of alternative copies in sample s. The vector works as an odometer, so
    // the loop visits (ploidy + 1)^samples assignments, 256 for four triploid samples.
    std::vector<int> a(gls.size(), 0);
    while (true) {
        int m = 0;
        double p = 1;
        for (size_t s = 0; s < gls.size(); ++s) {
            m += a[s];
            // The binomial counts the ways to choose which of the sample's chromosomes carry the
            // a[s] copies.
            p *= std::pow(10.0, gls[s].log10Likelihoods[a[s]]) * (double)GenotypeIndex::binomial(gls[s].ploidy, a[s]);
        }
        // Dividing by C(T, m) completes the hypergeometric weight. For two diploid samples with
        // one copy each that is 2 * 2 / C(4, 2) = 4/6; the assignments (0, 2) and (2, 0) get 1/6
        // each, so the weights for m = 2 sum to 1.
        lk[m] += p / (double)GenotypeIndex::binomial(T, m);
        // Advance the odometer: a sample past its ploidy goes back to 0 and carries into the next
        // one. When the carry runs off the end, every assignment has been counted.
        size_t s = 0;
        while (s < gls.size() && ++a[s] > gls[s].ploidy) a[s++] = 0;
        if (s == gls.size()) break;
    }
    for (double& v : lk) v = std::log10(v);
    return lk;
}

// Values are drawn evenly on the log10 scale and left unnormalised. The caller owns the generator,
// so successive calls give different samples while a fixed seed keeps the sequence repeatable.
std::vector<GenotypeLikelihoods> randomSamples(std::mt19937& rng, int numSamples, int ploidy) {
    std::uniform_real_distribution<double> u(-4.0, 0.0);
    std::vector<GenotypeLikelihoods> gls;
    for (int s = 0; s < numSamples; ++s) {
        std::vector<double> v(ploidy + 1);
        for (double& x : v) x = u(rng);
        gls.push_back(gl(ploidy, v));
    }
    return gls;
}

}  // namespace

TEST(GenotypeIndexTest, EnumerationFollowsTheVcfOrderAndTheIndexFormula) {
    // Diploid: genotype j/i (j <= i) sits at i(i+1)/2 + j, the order of VCF PL fields.
    for (int A = 1; A <= 5; ++A) {
        GenotypeIndex g(A);
        g.first(2);
        std::vector<std::pair<int, int>> seen;
        do {
            std::vector<int> alleles;
            for (int a = 0; a < A; ++a)
                for (int c = 0; c < g.counts[a]; ++c) alleles.push_back(a);
            ASSERT_EQ(alleles.size(), 2u);
            // The alleles were collected in ascending order, so alleles[1] is the larger one.
            // Genotype 1/2 gives 2 * 3 / 2 + 1 = 4.
            EXPECT_EQ(g.index, alleles[1] * (alleles[1] + 1) / 2 + alleles[0]);
        } while (g.next());
    }
    // Any ploidy: every genotype is reached once, recalc() finds the enumeration's index, and the count is
    // C(P + n, n).
    for (int P = 1; P <= 5; ++P)
        for (int A = 1; A <= 5; ++A) {
            GenotypeIndex g(A);
            g.first(P);
            int n = 0;
            do {
                GenotypeIndex h(A);
                for (int a = 0; a < A; ++a) h.set(a, g.counts[a]);
                // set() does not maintain the index: it stays -1 until recalc() derives it, along
                // with the ploidy, from the counts.
                EXPECT_EQ(h.index, -1);
                h.recalc();
                EXPECT_EQ(h.ploidy, P);
                EXPECT_EQ(h.index, n) << "P=" << P << " A=" << A;
                ++n;
            } while (g.next());
            EXPECT_EQ((uint64_t)n, GenotypeIndex::genotypeCount(P, A));
            // The next() call that returns false also leaves the index at -1, so it must not be
            // used after the loop.
            EXPECT_EQ(g.index, -1);
        }
    GenotypeIndex g(3);
    g.set(0, 1), g.set(1, 1), g.set(2, 1);
    g.recalc();
    // The triploid order begins 0/0/0, 0/0/1, 0/1/1, 1/1/1, 0/0/2, 0/1/2, which puts one copy of
    // each allele at 5.
    EXPECT_EQ(g.index, 5);
    EXPECT_EQ(GenotypeIndex::genotypeCount(3, 3), 10u);
    // This value fits in 64 bits but is above 2^53, so a result that passed through a double could
    // lose its last digits.
    EXPECT_EQ(GenotypeIndex::binomial(60, 30), 118264581564861424ull);
    EXPECT_THROW(g.set(1, -1), RuntimeError);
}

TEST(GenotypePosteriorsTest, MultinomialWeightsThenNormalised) {
    std::vector<double> f = {std::log10(0.5), std::log10(0.3), std::log10(0.2)};
    std::vector<double> lik(GenotypeIndex::genotypeCount(3, 3));
    // Every genotype gets a different likelihood, so a mix-up in the order would change the
    // result.
    for (size_t i = 0; i < lik.size(); ++i) lik[i] = -0.37 * (double)i;
    std::vector<double> out(lik.size());
    GenotypeIndex work;
    genotypePosteriors(out.data(), f, lik, 3, work);
    std::vector<double> expect;
    GenotypeIndex g(3);
    g.first(3);
    do {
        double p = 6;  // 3!
        // tgamma(n + 1) is n!, which makes this the multinomial probability of the genotype. For
        // 0/1/2 it is 6 * 0.5 * 0.3 * 0.2 = 0.18.
        for (int a = 0; a < 3; ++a) p *= std::pow(std::pow(10.0, f[a]), g.counts[a]) / std::tgamma(g.counts[a] + 1);
        expect.push_back(lik[g.index] + std::log10(p));
    } while (g.next());
    double s = log10Sum(expect);
    // The posteriors are scaled to sum to 1, so the expected values need the same shift by their
    // log10 sum.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expect[i] - s, 1e-12);
}

TEST(AlleleCountTest, PlRounding) {
    std::vector<double> v = {-3.0, -1.25, -1.0, -kInf, -1.04};
    // Values become relative to the largest, -1.0, and are rounded to tenths, which are whole PL
    // units. So -3.0 becomes -2.0, and -1.04 is 0.4 units away and rounds to 0. Minus infinity
    // stays as it is.
    roundPL(v);
    EXPECT_DOUBLE_EQ(v[0], -2.0);
    EXPECT_DOUBLE_EQ(v[1], -0.3);  // 2.5 rounds away from zero
    EXPECT_EQ(v[2], 0.0);
    EXPECT_EQ(v[3], -kInf);
    EXPECT_DOUBLE_EQ(v[4], -0.0);
}

TEST(AlleleCountTest, BiallelicModelsMatchBruteForce) {
    std::mt19937 rng(7);
    for (int ploidy = 1; ploidy <= 3; ++ploidy)
        for (int numSamples = 1; numSamples <= 4; ++numSamples)
            for (int rep = 0; rep < 6; ++rep) {
                auto gls = randomSamples(rng, numSamples, ploidy);
                std::vector<double> expect = bruteForceLk(gls);
                int T = ploidy * numSamples;
                std::vector<double> priors = flatPriors(T);
                AlleleCountResult r;
                std::vector<double> lk;
                biallelic_omniploid_compute(gls, priors, r, &lk);
                ASSERT_GE(lk.size(), 1u);
                // The computation may stop early, but only once a count is 6 units below the best.
                double best = *std::max_element(expect.begin(), expect.end());
                for (size_t m = 0; m < lk.size(); ++m) EXPECT_NEAR(lk[m], expect[m], 1e-3);
                // The bound is 5.99 instead of 6 to leave room for the small numeric error of the
                // model's own values.
                for (size_t m = lk.size(); m < expect.size(); ++m) EXPECT_LT(expect[m], best - 5.99);
                int mle = (int)(std::max_element(expect.begin(), expect.end()) - expect.begin());
                EXPECT_EQ(r.mleCounts, std::vector<int32_t>{mle});
                // The sum ends at lk.size(), not at T, because the model adds up only the counts
                // it reached before stopping.
                double nonZero = log10SumLog10(expect.data() + 1, expect.data() + lk.size());
                double norm = log10Sum({expect[0], nonZero});
                EXPECT_NEAR(r.log10LikelihoodZero, expect[0] - norm, 1e-3);
                // Posteriors under a flat prior: count 0 against the T others.
                double pz = expect[0], pnz = nonZero + std::log10((double)T);
                // The common prior 1 / (T + 1) cancels. What remains is the factor T for the
                // non-zero counts, a shift of log10(4) = 0.602 for two diploid samples.
                double pn = log10Sum({pz, pnz});
                EXPECT_NEAR(r.log10PosteriorZero, pz - pn, 1e-3);
                EXPECT_NEAR(r.log10PosteriorNonZero, pnz - pn, 1e-3);
                if (ploidy == 2) {
                    AlleleCountResult d;
                    std::vector<double> dlk;
                    biallelic_diploid_compute(gls, priors, d, true, &dlk);
                    // Equal sizes mean that the diploid model also has to stop at the same count
                    // as the any-ploidy one.
                    ASSERT_EQ(dlk.size(), lk.size());
                    for (size_t m = 0; m < lk.size(); ++m) EXPECT_NEAR(dlk[m], lk[m], 1e-4);  // table sums in another order
                    EXPECT_EQ(d.mleCounts, r.mleCounts);
                    EXPECT_NEAR(d.log10PosteriorZero, r.log10PosteriorZero, 1e-4);
                }
            }
}

TEST(AlleleCountTest, BiallelicEdgeCases) {
    AlleleCountResult r;
    std::vector<double> lk;
    // No used sample.
    biallelic_omniploid_compute({gl(2, {})}, {0.0}, r, &lk);
    EXPECT_EQ(lk, std::vector<double>{0.0});
    EXPECT_EQ(r.log10LikelihoodZero, 0.0);
    // The biallelic models report an impossible outcome as -1000000 and not as minus infinity,
    // which the frequency prior model below uses.
    EXPECT_EQ(r.log10LikelihoodNonZero, -1000000.0);
    EXPECT_EQ(r.mleCounts, std::vector<int32_t>{0});
    EXPECT_EQ(r.log10AbsentByAllele, std::vector<double>{0.0});
    // One sample (0, -10, -10): count 1 is 6 below the best, so count 2 is never reached.
    biallelic_diploid_compute({gl(2, {0, -10, -10})}, flatPriors(2), r, true, &lk);
    ASSERT_EQ(lk.size(), 2u);
    // Two chromosomes can carry the single copy, but dividing by C(2, 1) cancels that factor 2, so
    // the sample's own -10 comes back.
    EXPECT_NEAR(lk[1], -10.0, 1e-9);
    EXPECT_NEAR(r.log10LikelihoodNonZero, -10.0, 1e-9);
    // A strong alternative call: maximum-posterior count above 0 marks the allele present.
    biallelic_diploid_compute({gl(2, {-20, -10, 0})}, flatPriors(2), r, true, &lk);
    EXPECT_EQ(r.mleCounts, std::vector<int32_t>{2});
    EXPECT_EQ(r.log10AbsentByAllele, std::vector<double>{-1000000.0});
    // An uninformative sample (sum -0.05) is skipped unless the diploid model is told to keep it.
    std::vector<GenotypeLikelihoods> two = {gl(2, {-0.05, 0, 0}), gl(2, {-1, -0.5, -3})};
    biallelic_omniploid_compute(two, flatPriors(2), r, &lk);
    // One diploid sample is left, so the counts are 0 to 2 and three priors are enough. With false
    // below, both samples stay, and four chromosomes need five priors.
    EXPECT_EQ(lk.size(), 3u);
    biallelic_diploid_compute(two, flatPriors(2), r, true, &lk);
    EXPECT_EQ(lk.size(), 3u);
    biallelic_diploid_compute(two, flatPriors(4), r, false, &lk);
    EXPECT_EQ(lk.size(), 5u);
    // Broken preconditions.
    EXPECT_THROW(biallelic_omniploid_compute({gl(3, {-1, -2, -3})}, flatPriors(3), r), RuntimeError);
    // The sample above has three likelihoods where ploidy 3 needs four. Here both samples are
    // kept, so five priors are needed and only three are passed.
    EXPECT_THROW(biallelic_diploid_compute(two, flatPriors(2), r, false), RuntimeError);
    EXPECT_THROW(BiAllelicACModel::compute(2, two, flatPriors(4), r), RuntimeError);
    // EXPECT_THROW cannot look at the message, and this case also requires that it names the
    // broken condition.
    try {
        BiAllelicDiploidACModel::compute(2, two, flatPriors(4), r);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("alts == 1"), std::string::npos) << e.what();
    }
}

TEST(AlleleCountTest, DiploidModelGrowsTheLog10Table) {
    int N = 150;  // 2N + 1 entries is beyond the table's start size
    std::vector<GenotypeLikelihoods> gls(N, gl(2, {-0.3, -1.0, -3.0}));
    AlleleCountResult r;
    biallelic_diploid_compute(gls, flatPriors(2 * N), r, true);
    // Two chromosomes for each of 150 samples give counts 0 to 300, hence at least 301 entries.
    // The any-ploidy model then confirms that the results agree at this size.
    EXPECT_GE(log10Cache().size, 2 * N + 1);
    AlleleCountResult o;
    biallelic_omniploid_compute(gls, flatPriors(2 * N), o);
    EXPECT_EQ(r.mleCounts, o.mleCounts);
    EXPECT_NEAR(r.log10PosteriorZero, o.log10PosteriorZero, 1e-3);
}

TEST(AlleleCountTest, FrequencyPriorModel) {
    AlleleCountResult r;
    // No sample data: one pass, nothing present.
    multiallelic_prior_compute(2, {gl(2, {})}, {1, 1, 1}, r);
    EXPECT_EQ(r.mleCounts, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(r.log10AbsentByAllele, (std::vector<double>{0, 0}));
    EXPECT_EQ(r.log10LikelihoodZero, 0.0);
    EXPECT_EQ(r.log10LikelihoodNonZero, -kInf);
    // A sample certain to carry allele 2 (genotype 2/2), another certain to be 0/1.
    std::vector<double> hom2 = {-400, -400, -400, -400, -400, 0};
    // The genotype order is 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, so index 5 above is 2/2 and index 1 here
    // is 0/1. 10^-400 is too small for a double and becomes 0 on the linear scale, in line with
    // the absences of exactly minus infinity below.
    std::vector<double> het1 = {-400, 0, -400, -400, -400, -400};
    multiallelic_prior_compute(2, {gl(2, hom2), gl(2, het1)}, {1, 1, 1}, r);
    // Entry k belongs to allele k + 1: one copy of allele 1 from the 0/1 sample and two of allele
    // 2 from the 2/2 sample.
    EXPECT_EQ(r.mleCounts, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(r.log10AbsentByAllele[1], -kInf);
    EXPECT_EQ(r.log10AbsentByAllele[0], -kInf);
    EXPECT_LT(r.log10LikelihoodZero, -100);
}

TEST(AlleleCountTest, IndependentAlleleModels) {
    std::mt19937 rng(11);
    // With one alternative allele both models are the biallelic ones.
    for (int rep = 0; rep < 5; ++rep) {
        auto gls = randomSamples(rng, 3, 2);
        // The fourth sample is uninformative, so the delegation is also checked where the diploid
        // and any-ploidy models treat samples differently.
        gls.push_back(gl(2, {-0.05, 0, 0}));
        AlleleCountResult a, b;
        multiallelic_diploid_compute(1, gls, flatPriors(8), a);
        BiAllelicDiploidACModel::compute(1, gls, flatPriors(8), b);
        // Compared exactly, without a tolerance: for one alternative allele the results have to be
        // identical, not just close.
        EXPECT_EQ(a.log10PosteriorZero, b.log10PosteriorZero);
        EXPECT_EQ(a.mleCounts, b.mleCounts);
        // The any-ploidy model skips the flat sample and needs only seven priors for three
        // samples; the nine passed here are accepted.
        multiallelic_omniploid_compute(1, gls, flatPriors(8), a);
        BiAllelicACModel::compute(1, gls, flatPriors(8), b);
        EXPECT_EQ(a.log10PosteriorZero, b.log10PosteriorZero);
    }
    // n = 2, allele 2 strongly present, allele 1 weakly: the stronger allele's absence uses the prior L, the
    // weaker one's 2L.
    std::vector<GenotypeLikelihoods> gls = {gl(2, {-30, -20, -25, -2, -1.5, 0}), gl(2, {-3, -0.2, -2, -4, -4, -6}),
                                            gl(2, {0, -2, -4, -3, -5, -6})};
    // Nine entries cover four diploid samples, so the same priors also serve the run with an extra
    // sample further down.
    std::vector<double> priors = {std::log10(0.998), std::log10(0.001), std::log10(0.001), -12, -12, -12, -12, -12, -12};
    // L is the log10 prior of any non-zero count, here about log10(0.002) = -2.7.
    double L = log10SumLog10(priors.data() + 1, priors.data() + priors.size());
    AlleleCountResult r;
    multiallelic_diploid_compute(2, gls, priors, r);
    ASSERT_EQ(r.log10AbsentByAllele.size(), 2u);
    ASSERT_EQ(r.mleCounts.size(), 2u);
    // Recompute allele 2 (rank 0) and allele 1 (rank 1) from their own biallelic problems.
    auto perAllele = [&](int k) {
        std::vector<GenotypeLikelihoods> bi;
        for (auto& g : gls) {
            // Sum the six diploid genotypes into three classes by their copies of allele k. For k
            // = 2, class 0 takes 0/0, 0/1 and 1/1, class 1 takes 0/2 and 1/2, and class 2 takes
            // 2/2.
            double v[3] = {-kInf, -kInf, -kInf};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j <= i; ++j) {
                    int c = (j == k) + (i == k);
                    double x = g.log10Likelihoods[i * (i + 1) / 2 + j];
                    // Minus infinity marks a class that is still empty, so its first member is
                    // copied and not summed.
                    v[c] = v[c] == -kInf ? x : log10Sum({v[c], x});
                }
            std::vector<double> w(v, v + 3);
            // The rounding to PL units has to be repeated here; without it the results could not
            // agree to 1e-12.
            roundPL(w);
            bi.push_back(gl(2, w));
        }
        AlleleCountResult s;
        biallelic_diploid_compute(bi, priors, s, false);
        return s;
    };
    auto expectAbsent = [&](const AlleleCountResult& s, int rank) {
        // The prior for presence is 10^L raised to the power rank + 1: about 0.002 for the
        // strongest allele and 0.000004 for the next. The rest goes to absence, and the return
        // value normalises the two.
        double pz = std::log10(1 - std::pow(10.0, (rank + 1) * L)), pnz = (rank + 1) * L;
        double a = s.log10LikelihoodZero + pz, b = s.log10LikelihoodNonZero + pnz;
        return a - log10Sum({a, b});
    };
    // Results are indexed by allele, not by strength: allele 2 has rank 0 but is stored at
    // position 1.
    EXPECT_NEAR(r.log10AbsentByAllele[1], expectAbsent(perAllele(2), 0), 1e-12);
    EXPECT_NEAR(r.log10AbsentByAllele[0], expectAbsent(perAllele(1), 1), 1e-12);
    EXPECT_EQ(r.mleCounts[1], perAllele(2).mleCounts[0]);

    // An uninformative sample: no part in the per-allele problems, flat in the diploid site problem, absent
    // from the any-ploidy site problem.
    std::vector<GenotypeLikelihoods> withFlat = gls;
    withFlat.push_back(gl(2, {-0.01, -0.01, -0.01, -0.01, -0.01, 0}));
    AlleleCountResult d, o, d0, o0;
    multiallelic_diploid_compute(2, withFlat, priors, d);
    multiallelic_diploid_compute(2, gls, priors, d0);
    EXPECT_EQ(d.log10AbsentByAllele, d0.log10AbsentByAllele);
    // The flat sample still adds two chromosomes to the diploid site problem, so the site
    // posterior moves although the per-allele results stay the same.
    EXPECT_NE(d.log10PosteriorZero, d0.log10PosteriorZero);
    multiallelic_omniploid_compute(2, withFlat, priors, o);
    multiallelic_omniploid_compute(2, gls, priors, o0);
    EXPECT_EQ(o.log10AbsentByAllele, o0.log10AbsentByAllele);
    // The any-ploidy model drops the sample altogether, so exact equality is expected here.
    EXPECT_EQ(o.log10PosteriorZero, o0.log10PosteriorZero);
    // Both independent models agree on diploid samples with informative data.
    EXPECT_NEAR(o0.log10PosteriorZero, d0.log10PosteriorZero, 1e-3);
    EXPECT_EQ(o0.mleCounts, d0.mleCounts);
}

// lk_probe gtindex against bcftools: trimming alleles from a record whose PL values are their own indices
// (0, 1, 2, ...) makes bcftools print, for every genotype of the trimmed record in its VCF order, the index of
// that genotype in the original record.
TEST(GenotypeIndexTest, ProbeMatchesBcftoolsOrder) {
    if (!testsupport::haveTool("bcftools")) GTEST_SKIP() << "bcftools is not installed";
    testsupport::TempDir dir;
    // Five alleles make 15 diploid genotypes, so each record needs PL values 0 to 14.
    std::string vcf =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"p\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    // Each genotype decides which alleles survive the trimming. With 1/3 the alleles A, C and T
    // remain, and the PL field shrinks to 0,1,2,6,7,9, the original indices of the genotypes built
    // from alleles 0, 1 and 3.
    for (const char* gt : {"1/2", "1/3", "2/3", "0/2", "3/3", "1/4", "2/4", "3/4"})
        vcf += std::string("chr1\t10\t.\tA\tC,G,T,AC\t.\t.\t.\tGT:PL\t") + gt + ":0,1,2,3,4,5,6,7,8,9,10,11,12,13,14\n";
    testsupport::writeFile(dir.file("a.vcf"), vcf);
    std::string out;
    ASSERT_EQ(testsupport::runCommand("bcftools view -a " + dir.file("a.vcf") + " | bcftools query -f '%ALT\\t[%PL]\\n'",
                                      &out),
              0);
    const std::vector<std::string> alleles = {"A", "C", "G", "T", "AC"};
    std::istringstream lines(out);
    std::string line, genotypes, expect;
    int records = 0;
    while (std::getline(lines, line)) {
        ++records;
        std::string alt = line.substr(0, line.find('\t')), pl = line.substr(line.find('\t') + 1);
        // The reference is never trimmed and is not listed in ALT, so it is entered first by hand.
        std::vector<int> original = {0};  // trimmed allele index -> original index
        std::stringstream as(alt);
        for (std::string a; std::getline(as, a, ',');)
            original.push_back((int)(std::find(alleles.begin(), alleles.end(), a) - alleles.begin()));
        GenotypeIndex g((int)original.size());
        g.first(2);
        std::stringstream ps(pl);
        do {
            std::vector<int> copies;
            for (size_t a = 0; a < original.size(); ++a)
                for (int c = 0; c < g.counts[a]; ++c) copies.push_back(original[a]);
            // The genotype is written with original allele numbers, because the probe has to
            // return its place in the untrimmed order.
            genotypes += std::to_string(copies[0]) + "/" + std::to_string(copies[1]) + "\n";
            std::string v;
            // Fails if the PL field has fewer values than the trimmed record has genotypes, which
            // would shift all later pairs.
            ASSERT_TRUE(std::getline(ps, v, ','));
            expect += v + "\n";
        } while (g.next());
    }
    // One record for each genotype in the list; without this, empty bcftools output would compare
    // equal to an empty expectation.
    EXPECT_EQ(records, 8);
    testsupport::writeFile(dir.file("gt.txt"), genotypes);
    ASSERT_EQ(testsupport::runCommand(std::string(TESSARIN_BINARY_DIR) + "/tools/lk_probe gtindex 2 5 < " +
                                          dir.file("gt.txt"),
                                      &out),
              0);
    // The probe prints one index per line in input order, so the whole text can be compared at
    // once.
    EXPECT_EQ(out, expect);
}

// lk_probe ac: the probe prints what the any-ploidy model computes.
TEST(AlleleCountTest, ProbeAlleleCounts) {
    std::string out;
    // The input line is the ploidy followed by the sample's log10 likelihoods, the same sample as
    // in BiallelicEdgeCases.
    ASSERT_EQ(testsupport::runCommand("echo '2 0 -10 -10' | " + std::string(TESSARIN_BINARY_DIR) + "/tools/lk_probe ac",
                                      &out),
              0);
    // Only counts 0 and 1 are printed before the first bar, because the model stops before it
    // reaches count 2.
    EXPECT_EQ(out.substr(0, out.find("\t|")), "0\t-10");
    EXPECT_NE(out.find("|\t0\t|"), std::string::npos) << out;
}
