// The numerical building blocks of the pileup somatic SNV caller TNsnv, shared with the other tumor/normal
// callers: the process-wide per-quality likelihood tables, the diploid genotype models with a variable
// alternate-allele fraction (plain and cached), the per-depth detection-power tables and the median / median
// absolute deviation of read offsets.
//
// All likelihoods are base-10 logarithms; base qualities are phred values 0..256, base indexes A 0, C 1, G 2,
// T 3, anything else 4; genotype arrays hold the ten diploid genotypes AA, AC, CC, AG, CG, GG, AT, CT, GT, TT.
//
// Ownership and threading: the process-wide tables are written by initLikelihoodTables while an algo is built,
// before any walker runs, and only read afterwards. Models and power tables are filled once by their init and
// are read-only after it: power lookups beyond a table's size are computed on the fly and stored nowhere, so
// every walker may share them without a lock. computeMedianMAD sorts the caller's vector in place.
// Errors: none; degenerate input gives defined numbers (power 0 at depth 0, median and MAD -1 of nothing).
#pragma once

#include <cstdint>
#include <vector>

namespace onco {

extern const char kBaseLetters[4];
extern uint8_t kBaseIndex[256];
extern const char kGenotypeAlleles[10][2];
extern double errorProbByQual[257];
extern double otherBaseLogLikByQual[257];
extern int passesMinBaseQual[257];
extern int isQ20[257];
extern double nullLogLikTable[4][4][4][257];

// Fills every table above; only passesMinBaseQual depends on the argument.
void initLikelihoodTables(int minBaseQual);

// out[t] = log10 P(read shows baseIndex | true base t), t = 0..3, with a substitution rate between the true
// base and the sequenced one. A quality-0 base gives 0 for every true base.
void computeBaseLikelihoods(uint8_t baseIndex, uint8_t qual, double out[4], double substitutionRate);

class DiploidLikelihoodModel {
public:
    virtual void updateLikelihoods(uint8_t refIndex, uint8_t baseIndex, uint8_t qual, double genotypeLogLik[10]) = 0;
    virtual ~DiploidLikelihoodModel() = default;
};

// A diploid model whose heterozygous reference/alternate genotypes carry the alternate allele at fraction f.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    explicit VarAlleleDiploidModel(double alleleFraction);
    VarAlleleDiploidModel(double alleleFraction, double substitutionRate);
    void updateLikelihoods(uint8_t refIndex, uint8_t baseIndex, uint8_t qual, double genotypeLogLik[10]) override;

    double firstAlleleWeight[4][10];
    double secondAlleleWeight[4][10];
    double substitutionRate = 0;
};

// The same contributions precomputed for every (reference, read base, quality); both indexes must be 0..3.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    void init(double alleleFraction, double substitutionRate);
    void updateLikelihoods(uint8_t refIndex, uint8_t baseIndex, uint8_t qual, double genotypeLogLik[10]) override {
        const double* c = cache[refIndex][baseIndex][qual];
        for (int g = 0; g < 10; ++g) genotypeLogLik[g] += c[g];
    }

    double cache[4][4][257][10] = {};
};

// The smallest alternate count k of depth n whose LOD of fraction k/n against the null fraction reaches the
// threshold (*minAlt = -1 when none), with the interpolation weight at that boundary.
void findMinAltCount(uint64_t depth, int* minAlt, double* weight, double errorRate, double nullFraction,
                     double lodThreshold);

// log10 of the binomial probability of k of n with success probability 10^lp, where a 0 * log10(0) term counts
// as 0 (so probability 0 gives exactly 1 at k = 0 and 0 elsewhere).
double log10BinomialPmf(int n, int k, double lp);

struct LodPowerTable {
    double errorRate = 0;
    double nullFraction = 0;
    double lodThreshold = 0;
    double errorWeight = 0;
    std::vector<int> minAltCount;
    std::vector<double> boundaryWeight;

    void init(int maxDepth, double errorRate, double nullFraction, double lodThreshold, double errorWeight);
    // P(alt count >= k) plus the interpolated share of P(alt count = k - 1) under Binomial(depth, p).
    double power(int depth, double alleleFraction) const;
};

// The power of a truly reference sample at depth n to reach the normal LOD threshold.
double computeNormalPower(uint64_t depth, double errorRate, double lodThreshold);

struct NormalPowerTable {
    std::vector<double> power;
    double errorRate = 0;
    double lodThreshold = 0;

    void init(int maxDepth, double errorRate, double lodThreshold);
    double get(int depth) const;
};

struct TumorPowerTable {
    double errorRate = 0;
    double nullFraction = 0;
    double lodThreshold = 0;
    double alleleFraction = 0;
    bool includeError = false;
    std::vector<double> power;

    void init(int maxDepth, double errorRate, double nullFraction, double lodThreshold, double alleleFraction,
              double includeError);
    double get(int depth) const;

private:
    double compute(int depth) const;
};

// Sorts values ascending in place; median (the single-precision mean of the middle pair for an even count)
// and the median of the absolute deviations from it (no scale factor). Both -1 for an empty vector.
void computeMedianMAD(std::vector<uint64_t>& values, double& median, double& mad);

}  // namespace onco
