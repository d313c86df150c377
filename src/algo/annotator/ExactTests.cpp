/*
 * Computes p-values by enumerating the tables or genotype configurations that share the observed
 * totals, plus one logarithmic ratio. The Fisher test takes each probability from log10 factorials
 * and walks away from the observed table in both directions. The heterozygosity test needs no
 * factorials: it builds relative weights by recurrence and divides by their sum at the end.
 */
#include "algo/annotator/ExactTests.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/MathUtil.h"

namespace {

// Adds logarithms because the factorials themselves overflow a double for larger tables.
double tableProbability(int a, int b, int c, int d) {
    double l = log10Factorial(a + b) + log10Factorial(c + d) + log10Factorial(a + c) + log10Factorial(b + d) -
               log10Factorial(a) - log10Factorial(b) - log10Factorial(c) - log10Factorial(d) -
               log10Factorial(a + b + c + d);
    return exp(M_LN10 * l);
}

}  // namespace

double fisherExactTest(int cap, int t[4], bool oneSided) {
    double n = (double)t[0] + t[1] + t[2] + t[3];
    if (2.0 * cap < n) {
        double f = cap / n;
        for (int i = 0; i < 4; ++i) t[i] = (int)(t[i] * f);
    }
    double pObs = tableProbability(t[0], t[1], t[2], t[3]);
    // The tolerance lets equally probable tables count despite rounding. For {3,0,0,3} pObs is
    // 0.05; the first walk meets 0.45, 0.45 and 0.05, so s1 = 0.05 and all1 is false. The second
    // walk is empty: two-sided 0.1, one-sided 0.05.
    double limit = pObs * (1 + 1e-10);

    double s1 = 0, s2 = 0;
    bool all1 = true, all2 = true;
    {
        int a = t[0], b = t[1], c = t[2], d = t[3];
        while (a > 0 && d > 0) {
            // This step keeps row and column sums unchanged; the second walk does the reverse.
            --a, ++b, ++c, --d;
            double p = tableProbability(a, b, c, d);
            if (p <= limit)
                s1 += p;
            else
                all1 = false;
        }
    }
    {
        int a = t[0], b = t[1], c = t[2], d = t[3];
        while (b > 0 && c > 0) {
            ++a, --b, --c, ++d;
            double p = tableProbability(a, b, c, d);
            if (p <= limit)
                s2 += p;
            else
                all2 = false;
        }
    }
    double p;
    // A direction without a more probable table is a tail. If both qualify, the smaller tail is
    // taken.
    if (!oneSided)
        p = pObs + s1 + s2;
    else if (all1)
        p = all2 ? pObs + std::min(s1, s2) : pObs + s1;
    else
        p = pObs + s2;
    return std::min(p, 1.0);
}

double symmetricOddsRatio(const int t[4]) {
    double a = t[0] + 1.0, b = t[1] + 1.0, c = t[2] + 1.0, d = t[3] + 1.0;
    double r = a * d / (b * c) + b * c / (a * d);
    double refRatio = std::min(a, b) / std::max(a, b);
    double altRatio = std::min(c, d) / std::max(c, d);
    return log(r * refRatio / altRatio);
}

double excessHetPValue(int counts[3]) {
    if (counts[0] > counts[2]) std::swap(counts[0], counts[2]);
    long x = counts[0], h = counts[1], y = counts[2];
    long rare = 2 * x + h;
    long common = 2 * y + h;
    long n = x + h + y;
    if (rare < 2) return 0.5;
    // Starts near the most likely heterozygote count, so the weights built from it stay in range.
    // {1,2,1} gives mid = 2 and weights 0.125, 1 and 0.333 for 0, 2 and 4 heterozygotes.
    long mid = (long)floor((double)rare * (double)common / (2.0 * n - 1));
    if ((mid & 1) != (rare & 1)) ++mid;
    // probs[k / 2 or (k-1)/2]: heterozygote counts of rare's parity from (rare & 1) to rare
    long lowest = rare & 1;
    // On the stack for cohorts up to a few hundred samples.
    const size_t count = (size_t)(rare / 2 + 1);
    double local[256];
    std::vector<double> large;
    double* probs = local;
    if (count > sizeof local / sizeof local[0]) {
        large.resize(count);
        probs = large.data();
    }
    std::fill(probs, probs + count, 0.0);
    auto slot = [&](long k) { return (size_t)((k - lowest) / 2); };
    if (mid > rare) mid = rare;
    probs[slot(mid)] = 1.0;
    for (long k = mid; k + 2 <= rare; k += 2)
        probs[slot(k + 2)] = probs[slot(k)] * (double)(rare - k) * (double)(common - k) / ((double)(k + 2) * (k + 1));
    for (long k = mid; k - 2 >= 0; k -= 2)
        probs[slot(k - 2)] = probs[slot(k)] * (double)k * (k - 1) / ((double)(rare - k + 2) * (common - k + 2));
    double total = 0;
    for (size_t k = 0; k < count; ++k) total += probs[k];
    // The observed count enters with half its weight: {1,2,1} gives (0.5 + 0.333) / 1.458 = 0.571.
    double p = 0.5 * probs[slot(h)];
    if (x > 0)
        for (long k = h + 2; k <= rare; k += 2) p += probs[slot(k)];
    return p / total;
}
