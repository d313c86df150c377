/*
 * Judges one edit candidate from the read counts of a treated and a mock sample. geneEditFilter
 * turns the counts into filter bits, calling geneEditFisherPValue when the mock sample can be
 * tested, and geneEditClass reduces the bits to a class. The p-value comes from walking the 2x2
 * tables outward from the observed one in both directions.
 */
#include "algo/genoediting/GeneEditTests.h"

#include <algorithm>

#include "base/Stats.h"

namespace {

double tableProbability(int a, int b, int c, int d) {
    Table2x2 t;
    t.a = a;
    t.b = b;
    t.c = c;
    t.d = d;
    return t.probability(false);
}

}  // namespace

double geneEditFisherPValue(int a, int b, int c, int d) {
    const double p0 = tableProbability(a, b, c, d);
    const double limit = p0 + 1e-10 * p0;
    double sum1 = 0, sum2 = 0;
    bool flag1 = true, flag2 = true;
    // The probabilities along a walk rise to the mode at most once and then fall (the distribution is
    // log-concave): once one is 0 after a positive one, every later one is 0 and adds nothing.
    bool positive = p0 > 0;
    // Shifting k reads this way leaves the row and column sums unchanged; the walk ends before a
    // cell would go negative.
    for (int k = 1; a - k >= 0 && b + k >= 0 && c + k >= 0 && d - k >= 0; ++k) {
        const double p = tableProbability(a - k, b + k, c + k, d - k);
        if (p == 0 && positive) break;
        positive = positive || p > 0;
        // A more probable table shows that this walk crosses the mode, so its side is not the
        // tail.
        if (p <= limit)
            sum1 += p;
        else
            flag1 = false;
    }
    positive = p0 > 0;
    for (int k = 1; a + k >= 0 && b - k >= 0 && c - k >= 0 && d + k >= 0; ++k) {
        const double p = tableProbability(a + k, b - k, c - k, d + k);
        if (p == 0 && positive) break;
        positive = positive || p > 0;
        if (p <= limit)
            sum2 += p;
        else
            flag2 = false;
    }
    double p;
    // For (3, 0, 0, 3), p0 is 0.05; the first walk meets 0.45 and clears flag1, the second has no
    // tables, so the result is 0.05.
    if (flag1 && flag2)
        p = p0 + std::min(sum1, sum2);
    else if (flag1)
        p = p0 + sum1;
    else
        p = p0 + sum2;
    return std::min(1.0, p);
}

int geneEditFilter(const int alt[2], const int depth[2], bool hasMock, const GeneEditThresholds& t, double* pvalue) {
    int filter = 0;
    double pv = 0;
    const double afT = (double)alt[0] / std::max(depth[0], 1);
    const double afM = (double)alt[1] / std::max(depth[1], 1);
    if (depth[0] < t.min_treat_depth) filter |= GE_LOW_TREAT_DEPTH;
    if (t.min_af > afT && t.min_af > afM) filter |= GE_LOW_AF;
    if (std::max(alt[0], alt[1]) < t.min_alt_cnt) filter |= GE_LOW_ALT_CNT;
    if (hasMock && depth[1] >= t.min_mock_depth && afM != 0.0) {
        if (afM >= 0.15 && afM <= 0.85) filter |= GE_MOCK_HET_AF;
        const double r = t.min_af_diff_ratio, dd = t.min_af_diff_abs;
        // With the default thresholds, a mock fraction of 0.02 asks for a treated one of at least
        // 0.04, and 0.9 for at most 0.8.
        if (afM < 0.5) {
            if (afT < std::max((1 + r) * afM, afM + dd)) filter |= GE_SMALL_AF_DIFF;
        } else if (afT > std::min(1 - (1 + r) * (1 - afM), afM - dd)) {
            filter |= GE_SMALL_AF_DIFF;
        }
        pv = geneEditFisherPValue(alt[0], alt[1], depth[0] - alt[0], depth[1] - alt[1]);
        if (pv > t.max_fisher_pv) filter |= alt[1] > 0 ? GE_FISHER_PV : GE_FISHER_NO_MOCK_ALT;
    }
    if (pvalue) *pvalue = pv;
    return filter;
}

int geneEditClass(int filter) {
    if ((filter & ~GE_FISHER_NO_MOCK_ALT) == 0) return 2;
    if (filter & (GE_MOCK_HET_AF | GE_SMALL_AF_DIFF | GE_FISHER_PV)) return 0;
    return 1;
}
