// Statistics shared by the annotators and the callers: the Mann-Whitney rank-sum z, the hypergeometric
// probability of a 2x2 table, and the digamma function.
//
// All are pure functions of their arguments (no process-wide state) and may be called from any thread. They
// never throw; undefined results are NaN.
#pragma once

#include <utility>
#include <vector>

// The Mann-Whitney rank-sum z of sample 1 against sample 2 (negative when sample 1 ranks low).
// `groups` lists the distinct values in increasing order, each as (count in sample 1, count in sample 2); tied
// values get their mid-rank. NaN when a size is 0 or the sizes disagree with the group counts.
// - Both sizes at most 9: exact. The null distribution of the rank sum of sample 1 is counted over every way of
//   drawing size1 of the N values (mid-ranks kept), and z = Phi^-1(P(S < s) + P(S = s) / 2) for the observed
//   rank sum s (the mid-p value; Phi is the standard normal distribution). The mode is not used.
// - Otherwise the normal approximation with tie correction: with U the rank sum of sample 1 minus
//   size1 (size1 + 1) / 2, N = size1 + size2 and T = sum over groups of t (t^2 - 1) (t the group size): 0 when
//   every value ties, else z = (U - size1 size2 / 2 + c) / sqrt(size1 size2 (N + 1) / 12 * (1 - T / (N (N^2 - 1)))),
//   where c is +0.5 for a negative *mode, -0.5 for a positive one, and for mode 0 (or a null mode) moves
//   U - size1 size2 / 2 half a unit towards 0.
double rankSumZ(const int* mode, int size1, int size2, const std::vector<std::pair<int, int>>& groups);

// A 2x2 table of counts with rows (a, b) and (c, d).
struct Table2x2 {
    int a = 0, b = 0, c = 0, d = 0;

    // The hypergeometric probability of the table given its margins, C(a+b, a) C(c+d, c) / C(n, a+c), computed
    // as the product of the two row binomial probabilities at the pooled proportion (a+c)/n divided by the
    // binomial probability of the column total, in log10 form. 1 (0 in log10 form) when a row or a column total
    // is 0; NaN when a count is negative. With log10 set the result is the log10 of the probability.
    double probability(bool log10) const;
};

// psi(x), the derivative of ln Gamma(x). x = 0 prints "X is 0.0" and a negative integer "X is a negative
// integer" on the standard error stream; both return 0 (the function has poles there).
double digamma(double x);
