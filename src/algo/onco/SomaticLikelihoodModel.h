// SomaticLikelihoodModel: the allele-fraction model of the somatic callers. The reads of one sample at one site
// are draws from a mixture of the site's alleles; a Dirichlet prior sits on the mixture fractions, a
// variational fixed point fits the posterior, and the log10 evidence of the reads under the model gives the
// per-allele log odds (evidence with every allele minus evidence without the allele).
//
// Likelihood matrices are row-major by read: nRead x nAllele values, column 0 the reference allele. They come
// in two scales, log10 and linear, element by element corresponding.
//
// A read whose linear likelihoods all underflow to 0 would make its responsibilities 0/0: such a row is taken
// as 10^(x - row max) instead, and a row without any finite value is left out. The fixed point gives up after
// 10,000 iterations (one warning per run).
//
// Threading: static functions without shared state (but for the warning flag). Errors: size mismatches and a
// non-positive digamma argument are assertions.
#pragma once

#include <cstddef>
#include <vector>

class SomaticLikelihoodModel {
public:
    static constexpr int kMaxIterations = 10000;

    static double digamma(double x);
    static void getAlleleFractionsPosterior(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                            const std::vector<double>& priorPseudocounts, std::vector<double>& alpha);
    static double log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts);
    static void alleleLog10Odds(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                std::vector<double>& out);

    static void getEffectiveFractions(const std::vector<double>& alpha, std::vector<double>& out);
    static void getEffectiveCounts(size_t nRead, size_t nAllele, const std::vector<double>& likelihoods,
                                   const std::vector<double>& alpha, std::vector<double>& counts);
    static double log10DirichletNormalization(const std::vector<double>& alpha);
    // The linear row of log10 values: 10^x, or 10^(x - max) when every 10^x underflows to 0. False when the row
    // holds no finite value (the row is then left out).
    static bool linearRow(const double* log10Row, size_t n, double* out);
};
