/*
 * Rank-sum z values, table probabilities and digamma are computed from the arguments alone. The
 * rank-sum code checks the group counts first, then sends small samples to an exact count of the
 * possible draws and larger ones to a tie-corrected normal approximation. The table probability
 * adds and subtracts logarithms, so the binomial factors are never multiplied out.
 */
#include "base/Stats.h"

#include <boost/math/distributions/normal.hpp>
#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/digamma.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/MathUtil.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// With both sizes at most 9 there are at most C(18, 9) = 48620 draws and doubled rank sums up to
// 342, so the tables stay small and the counts exact in a double.
constexpr int kExactMaxSize = 9;

// Report domain problems as values, never as exceptions or errno changes.
using QuietPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>>;

// Mid-p value of the observed rank sum under the exact null distribution. Ranks are doubled so that mid-ranks
// are integers: a group of t values after `start` smaller ones has doubled mid-rank 2 start + t + 1.
double exactRankSumZ(int n1, int n2, const std::vector<std::pair<int, int>>& groups) {
    const int total = n1 + n2;
    const int maxSum = total * (total + 1);  // doubled sum of all ranks
    // ways[k][s]: number of ways to draw k values whose doubled rank sum is s.
    std::vector<std::vector<double>> ways(n1 + 1, std::vector<double>(maxSum + 1, 0.0));
    ways[0][0] = 1;
    int start = 0;
    long observed = 0;
    for (const auto& g : groups) {
        int t = g.first + g.second;
        if (t == 0) continue;
        // After 2 smaller values, a tie of 3 covers ranks 3, 4 and 5: 2 * 2 + 3 + 1 = 8, twice the
        // mid-rank 4.
        int score = 2 * start + t + 1;
        observed += static_cast<long>(g.first) * score;
        // A fresh table per group keeps the group from being drawn from twice.
        std::vector<std::vector<double>> next(n1 + 1, std::vector<double>(maxSum + 1, 0.0));
        for (int k = 0; k <= n1; ++k) {
            double choose = 1;  // C(t, j)
            for (int j = 0; j <= t && k + j <= n1; ++j) {
                if (j > 0) choose = choose * (t - j + 1) / j;
                for (int s = 0; s + j * score <= maxSum; ++s)
                    if (ways[k][s] != 0) next[k + j][s + j * score] += ways[k][s] * choose;
            }
        }
        ways.swap(next);
        start += t;
    }
    double below = 0, equal = 0, all = 0;
    for (int s = 0; s <= maxSum; ++s) {
        all += ways[n1][s];
        if (s < observed) below += ways[n1][s];
        if (s == observed) equal += ways[n1][s];
    }
    // The observed split is itself one of the draws, so equal is at least 1 and p lies strictly
    // between 0 and 1, which keeps the quantile finite. Groups (1,0), (1,0), (0,1) give the sums
    // 6, 8 and 10 once each; 6 is observed, so p = 1/6 and z is about -0.97.
    double p = (below + equal / 2) / all;
    return boost::math::quantile(boost::math::normal_distribution<double, QuietPolicy>(), p);
}

}  // namespace

double rankSumZ(const int* mode, int size1, int size2, const std::vector<std::pair<int, int>>& groups) {
    if (size1 <= 0 || size2 <= 0) return kNaN;
    long sum1 = 0, sum2 = 0;
    for (const auto& g : groups) {
        if (g.first < 0 || g.second < 0) return kNaN;
        sum1 += g.first;
        sum2 += g.second;
    }
    if (sum1 != size1 || sum2 != size2) return kNaN;
    if (size1 <= kExactMaxSize && size2 <= kExactMaxSize) return exactRankSumZ(size1, size2, groups);

    const double n1 = size1, n2 = size2, n = n1 + n2;
    double rankSum = 0, ties = 0, start = 0;
    for (const auto& g : groups) {
        double t = static_cast<double>(g.first) + g.second;
        rankSum += g.first * (start + (t + 1) / 2);
        ties += t * (t * t - 1);
        start += t;
    }
    const double all = n * (n * n - 1);
    // A single group holding every value makes the variance below 0. Its t equals n, so both sides
    // come from the same arithmetic and compare equal exactly.
    if (ties == all) return 0;
    const double u = rankSum - n1 * (n1 + 1) / 2;
    const double centred = u - n1 * n2 / 2;
    const int m = mode ? *mode : 0;
    // centred moves in steps of 0.5, so half a unit towards 0 can reach 0 but never change the
    // sign.
    double c;
    if (m < 0)
        c = 0.5;
    else if (m > 0)
        c = -0.5;
    else
        c = centred > 0 ? -0.5 : centred < 0 ? 0.5 : 0.0;
    return (centred + c) / std::sqrt(n1 * n2 * (n + 1) / 12 * (1 - ties / all));
}

double Table2x2::probability(bool log10) const {
    if (a < 0 || b < 0 || c < 0 || d < 0) return kNaN;
    const int row1 = a + b, row2 = c + d, col1 = a + c, col2 = b + d;
    // An empty margin leaves only one possible table. Returning here also keeps n above 0 and the
    // pooled proportion strictly between 0 and 1 for the logarithms.
    if (row1 == 0 || row2 == 0 || col1 == 0 || col2 == 0) return log10 ? 0.0 : 1.0;
    const int n = row1 + row2;
    const double lp = std::log10(static_cast<double>(col1) / n);
    const double v = log10BinomialProbability(row1, a, lp) + log10BinomialProbability(row2, c, lp) -
                     log10BinomialProbability(n, col1, lp);
    return log10 ? v : std::pow(10.0, v);
}

double digamma(double x) {
    if (x == 0) {
        fputs("X is 0.0\n", stderr);
        return 0;
    }
    if (x < 0 && x == std::floor(x)) {
        fputs("X is a negative integer\n", stderr);
        return 0;
    }
    return boost::math::digamma(x, QuietPolicy());
}
