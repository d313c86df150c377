// The multi-k assembler's pruning model. A true allele at allele fraction af in a region of depth dp is carried by a
// binomial number of reads that contain a given k-mer of it; the model keeps the probability of losing such a k-mer
// (fewer supporting reads than the pruning factor) below the missing rate while choosing k and the pruning factor
// as large as that allows. Every search here is bounded: by the depth, by the largest k or by maxPruneFactor.
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"

#include "base/Exception.h"
#include "base/MathUtil.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// log10 P(X < c) for X ~ Bin(n, 10^lp): the terms i = 0 .. c - 1 summed in log10 space, the first one always.
// Fewer than c successes are certain when c exceeds n (and when the carrier probability is 0), which also keeps
// the terms inside [0, n].
double log10LowerTail(int n, int c, double lp) {
    if (n < 0 || c > n || lp == -INFINITY) return 0.0;
    double sum = log10BinomialProbability(n, 0, lp);
    for (int i = 1; i < c; ++i) sum = approxSumLog10(sum, log10BinomialProbability(n, i, lp));
    return sum;
}

// A double's integer part as an int, with NaN read as 0 and values beyond the int range clamped to it.
int truncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

void MultiKmerAssembler::PruneParam::init(int k0, int c, PruneParam& model, int q, double af, double missingRate,
                                          double L) {
    if (!(missingRate > 0.0 && missingRate < 1.0))
        throw InvalidArgument(
            formatError("The missing rate must lie between 0 and 1 (exclusive), got %g", missingRate));
    model.af = af;
    model.missingRate = missingRate;
    model.log10MissingRate = std::log10(missingRate);
    model.avgBaseQuality = q;
    model.log10ErrorRate = -q / 10.0;
    model.errorRate = std::pow(10.0, model.log10ErrorRate);

    model.depth = std::max(c, 10);
    const double p = af * (L - k0) / L;
    // With no positive carrier probability no depth keeps a true k-mer: the search would never end.
    if (L > 0 && L > k0 && p > 0.0 && p <= 1.0) {
        const double lp = std::log10(p);
        while (!(log10LowerTail(model.depth, c, lp) < model.log10MissingRate) && model.depth <= INT_MAX - 5)
            model.depth += 5;
    }

    // Phi(z) > 1 - missingRate, taken as the upper tail 0.5 * erfc(z / sqrt 2) < missingRate so that missing
    // rates below the double resolution of 1 still end the search (the tail reaches 0 near z = 38).
    model.z = 3.0;
    while (!(0.5 * std::erfc(model.z / std::sqrt(2.0)) < missingRate)) model.z += 0.2;
}

bool MultiKmerAssembler::PruneParam::isLowSupport(int64_t t, int64_t x, int m) const {
    if (t == 0) return false;
    if (static_cast<double>(x) / static_cast<double>(t) >= af) return false;
    const double n = static_cast<double>(t) * (m + 1);
    return (af * n - static_cast<double>(x)) / std::sqrt(af * (1.0 - af) * n) > localPruneZ;
}

double MultiKmerAssembler::kmerMissLogProb(int dp, int readLen, int c, int k, GRAPH::ReadSequenceList& list) const {
    double lp = std::log10(pruneParam.af) + k * std::log10(1.0 - pruneParam.errorRate);
    if (estimateMode != 2)
        lp += k < readLen ? std::log10(static_cast<double>(readLen - k) / readLen) : std::log10(1e-10);
    const double nEff = (1.0 - list.lengthFraction(static_cast<size_t>(std::max(k, 0)))) * dp;
    if (c > nEff) return 0.0;
    return log10LowerTail(truncToInt(nEff), c, lp);
}

double MultiKmerAssembler::estimateParameter(int dp, int readLen, int kMax, int& k, int& c,
                                             GRAPH::ReadSequenceList& list) {
    const int callerC = c;
    double lp = std::log10(pruneParam.af) + k * std::log10(1.0 - pruneParam.errorRate);
    if (estimateMode != 2)
        lp += k < readLen ? std::log10(static_cast<double>(readLen - k) / readLen) : std::log10(1e-10);
    const int n = truncToInt(dp * (1.0 - list.lengthFraction(static_cast<size_t>(std::max(k, 0)))));

    // Support threshold: the smallest i at which P(X <= i) reaches the missing rate. Past the caller's factor
    // (or maxPruneFactor) it cannot lower c, so the search stops there.
    double last = 0.0;
    int s = 1;
    if (n > 0) {
        double cum = log10BinomialProbability(n, 0, lp);
        last = cum;
        if (cum < pruneParam.log10MissingRate) {
            const int limit = std::min(n, std::max(callerC, maxPruneFactor));
            s = limit;
            for (int i = 1; i <= limit; ++i) {
                cum = approxSumLog10(cum, log10BinomialProbability(n, i, lp));
                last = cum;
                if (cum >= pruneParam.log10MissingRate) {
                    s = i;
                    break;
                }
            }
        }
    }
    c = std::min(callerC, s);

    if (dp >= c) {
        for (int64_t cand = int64_t{k} + 5; cand <= kMax; cand += 5) {
            last = kmerMissLogProb(dp, readLen, c, static_cast<int>(cand), list);
            if (last > pruneParam.log10MissingRate) break;
            k = static_cast<int>(cand);
        }
    }
    return last;
}

void MultiKmerAssembler::adjustKmerSize(int readLen) {
    const double L = readLen;
    const double af = pruneParam.af;
    while (0.6 * L > minKmerSize) {
        const double p = af * (L - (minKmerSize + 5)) / L;
        if (log10LowerTail(dp, pruneFactor, p > 0.0 ? std::log10(p) : -INFINITY) > pruneParam.log10MissingRate)
            return;
        minKmerSize += 5;
    }

    const double p = af * (L - minKmerSize) / L;
    const double lambda = dp * p;
    int s = 0;  // no read length or no expected carrier: nothing to raise the factor to
    if (L > 0 && p > 0.0 && lambda > 0.0 && std::isfinite(lambda)) {
        if (lambda < 100.0) {
            // Poisson: the smallest i with sum_{j<=i} lambda^j / j! >= missingRate * e^lambda. Beyond
            // maxPruneFactor the result is capped anyway, so the sum stops there.
            const double target = pruneParam.missingRate * std::exp(lambda);
            if (target > 1.0) {
                double term = 1.0, sum = 1.0;
                for (s = 1; s < maxPruneFactor; ++s) {
                    term *= lambda / s;
                    sum += term;
                    if (sum >= target) break;
                }
            }
        } else {
            s = truncToInt(lambda - pruneParam.z * std::sqrt(lambda * (1.0 - p)));
        }
    }
    pruneFactor = std::max(pruneFactor, std::min(s, maxPruneFactor));
}

void MultiKmerAssembler::printPruneTable(int firstDp, int lastDp, int startK, int readLen, int maxPf, FILE* out) {
    GRAPH::ReadSequenceList empty(1, 0);
    fprintf(out, "Af %f AvgBQ %d MissingRate %f\n", pruneParam.af, pruneParam.avgBaseQuality, pruneParam.missingRate);
    fprintf(out, "Dp");
    for (int c = 1; c <= maxPf; ++c) fprintf(out, "\tPf=%d", c);
    fprintf(out, "\tpf,K\n");
    for (int d = firstDp; d <= lastDp; ++d) {
        fprintf(out, "%d", d);
        for (int c = 1; c <= maxPf; ++c) {
            int k = startK;
            if (d >= c) {
                for (int64_t cand = int64_t{startK} + 5; cand <= readLen; cand += 5) {
                    if (kmerMissLogProb(d, readLen, c, static_cast<int>(cand), empty) > pruneParam.log10MissingRate)
                        break;
                    k = static_cast<int>(cand);
                }
            }
            fprintf(out, "\t%d", k);
        }
        int k = startK, c = maxPf;
        estimateParameter(d, readLen, readLen, k, c, empty);
        fprintf(out, "\t%d,%d\n", c, k);
    }
}
