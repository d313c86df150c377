/*
 * Computes base likelihoods, genotype likelihoods and detection powers for somatic SNV calling,
 * all from base qualities, allele fractions and depths. initLikelihoodTables has to run before a
 * genotype model is built, because the models translate genotype letters through kBaseIndex, which
 * is all zeros until then. On the power side, findMinAltCount finds the smallest count that
 * reaches a LOD threshold and tailWithBoundary sums the binomial probability from that count up;
 * the tables keep results per depth and recompute them beyond their size.
 */
#include "algo/onco/SomaticPower.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/MathUtil.h"

namespace onco {

const char kBaseLetters[4] = {'A', 'C', 'G', 'T'};
uint8_t kBaseIndex[256];
const char kGenotypeAlleles[10][2] = {{'A', 'A'}, {'A', 'C'}, {'C', 'C'}, {'A', 'G'}, {'C', 'G'},
                                      {'G', 'G'}, {'A', 'T'}, {'C', 'T'}, {'G', 'T'}, {'T', 'T'}};
double errorProbByQual[257];
double otherBaseLogLikByQual[257];
int passesMinBaseQual[257];
int isQ20[257];
double nullLogLikTable[4][4][4][257];

namespace {
constexpr double kLog10Half = -0.30102999566398120;
constexpr double kLog10Three = 0.47712125471966244;
}  // namespace

void initLikelihoodTables(int minBaseQual) {
    // Sets every byte to 4 first, so lower-case letters and N stay at 4 after the four capitals
    // are overwritten.
    memset(kBaseIndex, 4, sizeof kBaseIndex);
    kBaseIndex[(uint8_t)'A'] = 0;
    kBaseIndex[(uint8_t)'C'] = 1;
    kBaseIndex[(uint8_t)'G'] = 2;
    kBaseIndex[(uint8_t)'T'] = 3;
    for (int q = 0; q <= 256; ++q) {
        const double e = pow(10.0, q / -10.0);
        errorProbByQual[q] = e;
        otherBaseLogLikByQual[q] = log10(2.0 * e / 3.0);
        passesMinBaseQual[q] = q >= minBaseQual ? 1 : 0;
        isQ20[q] = q > 19 ? 1 : 0;
    }
    for (int r = 0; r < 4; ++r)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q <= 256; ++q) {
                    const double e = errorProbByQual[q];
                    // The bases that are neither r nor a share one pooled entry of 2e/3. At
                    // quality 20 (e = 0.01) the three cases give -0.0044, -2.477 and -2.176; at
                    // quality 0 the b == r entry is minus infinity.
                    nullLogLikTable[r][a][b][q] = b == r   ? log10(1.0 - e)
                                                  : b == a ? log10(e / 3.0)
                                                           : otherBaseLogLikByQual[q];
                }
}

// Sums over the bases k that the true base t may have turned into before sequencing: the chance of
// t becoming k times the chance of reading baseIndex from k. A baseIndex of 4 matches no k, so
// above quality 0 all four outputs come to log10(e / 3) and favour no genotype.
void computeBaseLikelihoods(uint8_t baseIndex, uint8_t qual, double out[4], double substitutionRate) {
    const double lt = log10(1.0 - substitutionRate);
    const double lo = log10(substitutionRate / 3.0);
    for (int t = 0; t < 4; ++t) {
        double sum = 0;
        // At quality 0 the read base is left out and the sum is 1; the other branch would rule out
        // the very base that was read.
        if (qual == 0) {
            for (int k = 0; k < 4; ++k) sum += pow(10.0, k == t ? lt : lo);
        } else {
            const double le = qual / -10.0;
            for (int k = 0; k < 4; ++k)
                sum += pow(10.0, (k == t ? lt : lo) + (k == baseIndex ? log10(1.0 - pow(10.0, le)) : le - kLog10Three));
        }
        out[t] = log10(sum);
    }
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double f) : VarAlleleDiploidModel(f, 0.0) {}

VarAlleleDiploidModel::VarAlleleDiploidModel(double f, double x) : substitutionRate(x) {
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < 10; ++g) {
            const int g1 = kBaseIndex[(uint8_t)kGenotypeAlleles[g][0]];
            const int g2 = kBaseIndex[(uint8_t)kGenotypeAlleles[g][1]];
            double w1 = kLog10Half, w2 = kLog10Half;
            // Only heterozygotes containing the reference base r are skewed, whichever position it
            // has. With f = 0.1, AC gets 0.9 and 0.1 for reference A but 0.1 and 0.9 for reference
            // C; all other genotypes keep one half each.
            if (g1 != g2 && g1 == r) {
                w1 = log10(1.0 - f);
                w2 = log10(f);
            } else if (g1 != g2 && g2 == r) {
                w1 = log10(f);
                w2 = log10(1.0 - f);
            }
            firstAlleleWeight[r][g] = w1;
            secondAlleleWeight[r][g] = w2;
        }
}

void VarAlleleDiploidModel::updateLikelihoods(uint8_t refIndex, uint8_t baseIndex, uint8_t qual,
                                              double genotypeLogLik[10]) {
    double out[4];
    computeBaseLikelihoods(baseIndex, qual, out, substitutionRate);
    for (int g = 0; g < 10; ++g) {
        const int g1 = kBaseIndex[(uint8_t)kGenotypeAlleles[g][0]];
        const int g2 = kBaseIndex[(uint8_t)kGenotypeAlleles[g][1]];
        genotypeLogLik[g] += log10(pow(10.0, out[g1] + firstAlleleWeight[refIndex][g]) +
                                   pow(10.0, out[g2] + secondAlleleWeight[refIndex][g]));
    }
}

void VarAlleleDiploidModelWithCache::init(double f, double x) {
    // updateLikelihoods adds to what is there, so the cache must be zeroed or a second init would
    // pile up on the first.
    memset(cache, 0, sizeof cache);
    VarAlleleDiploidModel model(f, x);
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 4; ++b)
            for (int q = 0; q <= 256; ++q) model.updateLikelihoods((uint8_t)r, (uint8_t)b, (uint8_t)q, cache[r][b][q]);
}

// While k/n is at most nullFraction, both fractions are equal and the LOD is 0. If no count
// qualifies, *weight is left untouched, so callers start it at 0. Depth 0 makes k/n NaN, no
// comparison holds and *minAlt stays -1.
void findMinAltCount(uint64_t n, int* minAlt, double* weight, double e, double nullFraction, double threshold) {
    *minAlt = -1;
    double prevLod = 0;
    const double dn = (double)n;
    auto L = [&](double phi, double k) {
        return (dn - k) * log10(phi * e + (1 - phi) * (1 - e)) + k * log10(phi * (1 - e) + (1 - phi) * e);
    };
    for (uint64_t k = 0; k <= n; ++k) {
        const double f = (double)k / dn;
        const double phi0 = f > nullFraction ? nullFraction : f;
        const double lod = L(f, (double)k) - L(phi0, (double)k);
        // The weight places the threshold between the LODs of k - 1 and k: for 4.0 and 8.0 around
        // a threshold of 6.3 it is 1 - 2.3 / 4.0 = 0.425.
        if (lod >= threshold) {
            *minAlt = (int)k;
            *weight = 1 - (threshold - prevLod) / (lod - prevLod);
            return;
        }
        prevLod = lod;
    }
}

double log10BinomialPmf(int n, int k, double lp) {
    if (lp > 1e-18) return std::numeric_limits<double>::quiet_NaN();
    const double rest = lp > 0 ? 0.0 : log10(1.0 - pow(10.0, lp));
    return log10BinomialCoefficient(n, k) + (k ? k * lp : 0.0) + (n - k ? (n - k) * rest : 0.0);
}

namespace {

// P(count >= k) + w * P(count = k - 1) under Binomial(n, 10^lp).
double tailWithBoundary(int n, int k, double w, double lp) {
    double power = 0;
    for (int j = k; j <= n; ++j) power += pow(10.0, log10BinomialPmf(n, j, lp));
    // At k = 0 there is no lower count and the weight may not be finite, so it must stay out of
    // the sum.
    if (k > 0) power += w * pow(10.0, log10BinomialPmf(n, k - 1, lp));
    return power;
}

}  // namespace

void LodPowerTable::init(int maxDepth, double e, double f0, double threshold, double ew) {
    errorRate = e;
    nullFraction = f0;
    lodThreshold = threshold;
    errorWeight = ew;
    const size_t size = maxDepth > 0 ? (size_t)maxDepth : 0;
    minAltCount.assign(size, 0);
    boundaryWeight.assign(size, 0.0);
    // The boundary does not depend on the allele fraction, so it is stored per depth and power()
    // does the binomial sum for the fraction asked for.
    for (size_t n = 0; n < size; ++n)
        findMinAltCount(n, &minAltCount[n], &boundaryWeight[n], errorRate, nullFraction, lodThreshold);
}

double LodPowerTable::power(int depth, double f) const {
    int k = -1;
    double w = 0;
    if (depth >= 0 && (size_t)depth < minAltCount.size()) {
        k = minAltCount[(size_t)depth];
        w = boundaryWeight[(size_t)depth];
    } else {
        findMinAltCount((uint64_t)std::max(depth, 0), &k, &w, errorRate, nullFraction, lodThreshold);
    }
    if (k < 0) return 0;
    // The chance that one read shows the alternate allele. For f = 0.1, an error rate of 0.001 and
    // an error weight of 1/3 it is 0.0999 + 0.0003 = 0.1002.
    const double lp = log10(f * (1 - errorRate) + (1 - f) * errorRate * errorWeight);
    return tailWithBoundary(depth, k, w, lp);
}

double computeNormalPower(uint64_t depth, double e, double threshold) {
    const double dn = (double)depth;
    // i counts the reads that show the reference. At an error rate of 0.001 each adds 0.3006 and
    // each other read takes off 2.699, so for a threshold of 2.2 seven reference reads (2.10) are
    // too few and eight (2.40) suffice.
    auto lod = [&](double i) { return i * log10(1 - e) + (dn - i) * log10(e) - dn * kLog10Half; };
    double prevLod = 0;
    int64_t found = -1;
    double atFound = 0;
    for (uint64_t i = 0; i <= depth; ++i) {
        const double l = lod((double)i);
        if (l >= threshold) {
            found = (int64_t)i;
            atFound = l;
            break;
        }
        prevLod = l;
    }
    if (found < 0) return 0;
    const int n = (int)depth, i = (int)found;
    const double le = log10(e);
    double power = 0;
    // j reference reads mean n - j errors, hence the pmf of n - j events of probability e.
    for (int j = i; j <= n; ++j) power += pow(10.0, log10BinomialPmf(n, n - j, le));
    if (i > 0) power += (1 - (threshold - prevLod) / (atFound - prevLod)) * pow(10.0, log10BinomialPmf(n, n - i + 1, le));
    return power;
}

void NormalPowerTable::init(int maxDepth, double e, double threshold) {
    errorRate = e;
    lodThreshold = threshold;
    power.assign(maxDepth > 0 ? (size_t)maxDepth : 0, 0.0);
    for (size_t n = 0; n < power.size(); ++n) power[n] = computeNormalPower(n, errorRate, lodThreshold);
}

double NormalPowerTable::get(int depth) const {
    if (depth >= 0 && (size_t)depth < power.size()) return power[(size_t)depth];
    return computeNormalPower((uint64_t)std::max(depth, 0), errorRate, lodThreshold);
}

void TumorPowerTable::init(int maxDepth, double e, double f0, double threshold, double af, double withError) {
    errorRate = e;
    nullFraction = f0;
    lodThreshold = threshold;
    alleleFraction = af;
    includeError = withError != 0;
    power.assign(maxDepth > 0 ? (size_t)maxDepth : 0, 0.0);
    // compute reads the fields set above, so this loop has to come last. The allele fraction is
    // fixed per table, which lets the finished power be stored.
    for (size_t n = 0; n < power.size(); ++n) power[n] = compute((int)n);
}

double TumorPowerTable::compute(int depth) const {
    int k = -1;
    double w = 0;
    findMinAltCount((uint64_t)std::max(depth, 0), &k, &w, errorRate, nullFraction, lodThreshold);
    if (k < 0) return 0;
    const double lp =
        log10((includeError ? 1.0 : 0.0) * (1 - alleleFraction) * errorRate + (1 - errorRate) * alleleFraction);
    return tailWithBoundary(depth, k, w, lp);
}

double TumorPowerTable::get(int depth) const {
    if (depth >= 0 && (size_t)depth < power.size()) return power[(size_t)depth];
    return compute(depth);
}

void computeMedianMAD(std::vector<uint64_t>& values, double& median, double& mad) {
    if (values.empty()) {
        median = mad = -1;
        return;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2)
        median = (double)values[n / 2];
    else
        median = (double)((float)(values[n / 2 - 1] + values[n / 2]) * 0.5f);
    std::vector<double> dev(n);
    for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(median - (double)values[i]);
    // The deviations need their own sort, as they do not follow the order of the values: 1, 2, 4,
    // 10 has median 3, deviations 2, 1, 1, 7 and MAD 1.5.
    std::sort(dev.begin(), dev.end());
    mad = n % 2 ? dev[n / 2] : (dev[n / 2 - 1] + dev[n / 2]) / 2;
}

}  // namespace onco
