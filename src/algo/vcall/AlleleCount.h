// Genotype enumeration and allele-count models: the step from per-sample genotype likelihoods to the evidence
// for a site (likelihood and posterior that no sample carries an alternative allele, the maximum-likelihood
// allele count of each alternative allele, and each allele's probability of being absent).
//
// All likelihoods, priors and posteriors are log10 values. Genotypes are numbered in the VCF order: for two
// alleles and ploidy 2, 0/0 0/1 1/1; for three alleles 0/0 0/1 1/1 0/2 1/2 2/2 (`GenotypeIndex`).
//
// Everything here is a pure function of its arguments, apart from reading the shared log10 tables of
// base/MathUtil.h (the diploid model grows them itself when they are too short). Calls run concurrently on
// any thread; the diploid models keep their working storage per thread (room kept from call to call). Broken preconditions (a prior vector shorter than
// the total ploidy + 1, a likelihood vector of the wrong length, a biallelic entry point given more than one
// alternative allele) raise RuntimeError with the failed condition; nothing else is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A genotype as allele copy counts, allele 0 (the reference) first, with its position in the genotype order.
struct GenotypeIndex {
    int32_t index = -1;           // position in the genotype order; -1 when it must be recomputed
    int32_t ploidy = 0;           // number of allele copies
    std::vector<int32_t> counts;  // copies of each allele; its size is the number of alleles

    GenotypeIndex() = default;
    explicit GenotypeIndex(int numAlleles) : counts(numAlleles, 0) {}

    // Sets one allele's copy count and marks the index for recomputation. A negative count is an error.
    void set(size_t allele, int count);
    // Sets `ploidy` to the sum of the counts and recomputes `index`.
    void recalc();
    // The first genotype of the ploidy (every copy on allele 0): index 0, or -1 for ploidy 0.
    void first(int ploidy);
    // Steps to the successor in the genotype order; false (index -1) when the enumeration has ended.
    bool next();

    // C(n, k) in 64-bit integers (0 when k < 0 or k > n).
    static uint64_t binomial(int n, int k);
    // Number of genotypes of the ploidy over numAlleles alleles: C(ploidy + numAlleles - 1, numAlleles - 1).
    static uint64_t genotypeCount(int ploidy, int numAlleles) { return binomial(ploidy + numAlleles - 1, numAlleles - 1); }
};

// One sample's genotype likelihoods.
struct GenotypeLikelihoods {
    int32_t sample = 0;                    // not read by the models
    int32_t ploidy = 2;
    std::vector<double> log10Likelihoods;  // by genotype index; empty when the sample has no data
};

struct AlleleCountResult {
    double log10LikelihoodZero = 0;      // the total alternative allele count is 0
    double log10LikelihoodNonZero = 0;   // it is above 0 (the pair is normalised in log10 space)
    double log10PriorZero = 0;
    double log10PriorNonZero = 0;
    double log10PosteriorZero = 0;       // normalised pair
    double log10PosteriorNonZero = 0;
    std::vector<int32_t> mleCounts;              // per alternative allele: maximum-likelihood allele count
    std::vector<double> log10AbsentByAllele;     // per alternative allele: log10 P(allele absent)
};

// The value the models use for "no likelihood of a non-zero count" before normalisation.
constexpr double kLog10Impossible = -1000000.0;

// Log10 genotype posteriors of one sample under log10 allele frequencies (one per allele, reference first):
// likelihood times the multinomial probability of each genotype, normalised. `out` has room for
// C(ploidy + n, n) values, n + 1 being the number of frequencies; `work` is scratch (its counts are resized).
void genotypePosteriors(double* out, const std::vector<double>& log10Freqs, const std::vector<double>& log10Likelihoods,
                        int ploidy, GenotypeIndex& work);

// PL rounding: with M the largest value, each value becomes -0.1 * round(-10 * (v - M)); the best gets 0.
void roundPL(double* values, size_t n);
inline void roundPL(std::vector<double>& values) { roundPL(values.data(), values.size()); }

// Exact biallelic models. Samples with empty likelihoods are left out; so are uninformative ones (likelihood
// sum >= -0.1), always in the any-ploidy model and in the diploid one when skipUninformative is set.
// `log10Priors[c]` is the prior of a total alternative allele count c and must have more entries than the
// total ploidy of the used samples. The computation stops once a count's likelihood falls 6 units below the
// best one. `result` is overwritten; its two vectors get one entry each.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipUninformative);
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result);
// The same computations, also handing back the log10 likelihood of every total alternative allele count that
// was computed (index = count).
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipUninformative, std::vector<double>* log10Lk);
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, std::vector<double>* log10Lk);

// Entry points for exactly one alternative allele (alts must be 1).
struct BiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
struct BiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// Multiallelic models over n alternative alleles.
// Frequency-prior model: allele frequencies estimated by iterating effective allele counts with the given
// pseudocounts (n + 1 values, reference first, not logarithms); at most 1,000 passes (a warning is logged once
// per process when the cap cuts the iteration short).
void multiallelic_prior_compute(int n, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& pseudocounts,
                                AlleleCountResult& result);
// Independent-allele models: one biallelic problem per alternative allele, priors adjusted by rank, and one
// "any alternative against the reference" problem for the site values. With n = 1 they are the biallelic models.
void multiallelic_diploid_compute(int n, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                  AlleleCountResult& result);
void multiallelic_omniploid_compute(int n, const std::vector<GenotypeLikelihoods>& gls,
                                    const std::vector<double>& log10Priors, AlleleCountResult& result);
