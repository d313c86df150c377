// The statistical kernel of the segmentation: best arc searches, tail probability, permutation tests and the
// stopping boundary table.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "algo/cnv/MTRandom.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/MathUtil.h"

// Triangular table shared by all Segments objects. The row for at most c rejections starts at
// c(c+1)/2 and has c+1 entries; entry r is the number of permutations after which r rejections are
// few enough to stop. Building it for other parameters replaces it for everyone.
std::vector<int> stoppingBoundary;

namespace {

// The parameters the table was built for.
int boundaryNperm = -1;
double boundaryAlpha = 0, boundaryEta = 0;

// S[i] includes x[i], so the values i+1 to j add up to S[j] - S[i]. For 1, -1, 2, -2 the result is
// 1, 0, 2, 0; centred data ends at zero apart from rounding.
std::vector<double> partialSums(const std::vector<double>& x, int n) {
    std::vector<double> S((size_t)n);
    double s = 0;
    for (int i = 0; i < n; ++i) {
        s += x[(size_t)i];
        S[(size_t)i] = s;
    }
    return S;
}

// Score of an arc of m values with sum v among n centred values. It is the same for m and n - m,
// so an arc and its complement score alike: v = 6, n = 10 gives 22.5 for m = 2 and for m = 8. m
// must lie strictly between 0 and n.
double arcB(double v, int n, int m) { return v * v * n / ((double)m * (double)(n - m)); }

// A run of partial sums from s to e, both included.
struct Block {
    int s = 0, e = 0;
    double min = 0, max = 0;
    int minAt = 0, maxAt = 0;
};

// Blocks ending at round(q n / nb) - 1, with the smallest and largest partial sums and their first positions.
std::vector<Block> makeBlocks(const std::vector<double>& S, int n, int nb) {
    std::vector<Block> blocks((size_t)nb);
    int prevEnd = -1;
    for (int q = 1; q <= nb; ++q) {
        Block& b = blocks[(size_t)q - 1];
        b.s = prevEnd + 1;
        // For n = 10 and nb = 3 the blocks end at 2, 6 and 9. The last one ends at n - 1, and nb
        // must not exceed n or a block would be empty.
        b.e = (int)std::lround((double)q * n / nb) - 1;
        prevEnd = b.e;
        b.min = b.max = S[(size_t)b.s];
        b.minAt = b.maxAt = b.s;
        for (int i = b.s + 1; i <= b.e; ++i) {
            const double v = S[(size_t)i];
            if (v < b.min) {
                b.min = v;
                b.minAt = i;
            }
            if (v > b.max) {
                b.max = v;
                b.maxAt = i;
            }
        }
    }
    return blocks;
}

// Ratio of the arc score to the residual variance: B = 22.5, tss = 62.5, n = 10 gives 22.5 / (40 /
// 8) = 4.5. When almost nothing is left as residual, its sum is taken as 1 to avoid dividing by
// about zero. The two search kinds differ only when tss equals the limit exactly.
double statisticOf(double B, double tss, int n, bool fullSearch) {
    const bool small = fullSearch ? tss <= B + 1e-4 : tss < B + 1e-4;
    return small ? B * (n - 2) : B / ((tss - B) / (n - 2));
}

// Standard normal distribution function; erfc keeps precision in the far lower tail.
double Phi(double z) {
    if (std::isinf(z)) return z > 0 ? 1.0 : 0.0;
    return std::erfc(-z / std::sqrt(2.0)) / 2;
}

// Sums a series in batches of 2, 4, 8 and so on terms, until a whole batch changes the logarithm
// by no more than the relative tolerance tol. The series converges slowly for small x, where the
// exponential approximation is used instead.
double nu(double x, double tol) {
    if (x <= 0.01) return std::exp(-0.583 * x);
    double lambda = 0.6931471805599453 - 2 * std::log(x);
    double before = lambda;
    int j = 1;
    int batch = 2;
    for (;;) {
        before = lambda;
        for (int t = 0; t < batch; ++t, ++j) lambda += -(2.0 / j) * Phi(-x * std::sqrt((double)j) / 2);
        if (!(std::fabs((lambda - before) / lambda) > tol)) break;
        batch *= 2;
    }
    return std::exp(lambda);
}

// Antiderivative of 1 / (t(1 - t))^2 with t = y + 0.5, so tailProbability can integrate that
// factor exactly over a grid step. Needs |y| < 0.5.
double F(double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); }

// log(a!) for a = 0 .. N, as std::lgamma(a + 1.0) gives it (the same bits); built for the table being made, and
// grown on demand for other callers. The boundary table needs some 10^6 hypergeometric terms, each of six log
// factorials: looked up, the table takes a third of the time it took with lgamma computed for every term.
std::vector<double> logFactorials;

// Needs a >= 0. A miss extends the shared table up to a, leaving earlier entries as they are.
double logFactorial(int a) {
    if ((size_t)a >= logFactorials.size()) {
        const size_t from = logFactorials.size();
        logFactorials.resize((size_t)a + 1);
        for (size_t i = from; i < logFactorials.size(); ++i) logFactorials[i] = lnGamma((double)i + 1.0);
    }
    return logFactorials[(size_t)a];
}

// Whether P(X <= k), clamped to [0, 1], is at most e, for X hypergeometric: k marked among n drawn from N of which
// K are marked. The first term of the support from log binomial coefficients, the others by the ratio of
// neighbouring terms (the general library routine made the boundary table take minutes). The boundary search asks
// only this, so the sum is left as soon as it passes e: its terms are positive, a partial sum above e stays above.
bool hypergeometricCdfAtMost(int k, int K, int n, int N, double e) {
    // Drawing more than the N - K unmarked items forces some marked ones: N = 10, K = 4, n = 8
    // gives at least 2.
    const int lo = std::max(0, n + K - N);
    if (k < lo) return 0 <= e;
    if (k >= std::min(K, n)) return 1 <= e;
    if (e >= 1) return true;
    auto lbin = [](int a, int b) { return logFactorial(a) - logFactorial(b) - logFactorial(a - b); };
    double term = std::exp(lbin(K, lo) + lbin(N - K, n - lo) - lbin(N, n));
    double sum = term;
    if (sum > e) return false;
    for (int i = lo; i < k; ++i) {
        // Ratio of term i + 1 to term i. With N = 10, K = 4, n = 3 the first term is 20/120 and
        // the factor 4 * 3 / (1 * 4) = 3 gives 0.5, which is 60/120.
        term *= (double)(K - i) * (double)(n - i) / ((double)(i + 1) * (double)(N - K - n + i + 1));
        sum += term;
        if (sum > e) return false;
    }
    return std::min(1.0, std::max(0.0, sum)) <= e;
}

// Natural logarithm of a choose b. An impossible choice gives a huge negative value, so its exp
// adds 0 to the sums in boundaryExceedProbability.
double lc(int a, int b) {
    if (a < b) return -DBL_MAX;
    return log10BinomialCoefficient(a, b) * 2.302585092994046;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Centring and the best arc

void Segment::center() {
    // The arc search relies on zero-mean values, and tss is the total sum of squares that
    // statisticOf needs. Shuffling keeps both, so permutations need no new centring.
    double total = 0;
    for (int i = 0; i < count; ++i) total += values[(size_t)i];
    tss = 0;
    if (count > 0) {
        const double m = total / count;
        for (int i = 0; i < count; ++i) {
            values[(size_t)i] -= m;
            tss += values[(size_t)i] * values[(size_t)i];
        }
    }
    if (pMethod == "hybrid" && nmin < count) {
        hybrid = true;
        // Share of the segment just above the short-arc limit: kmax = 25 and count = 1000 give
        // 0.026. Permutations cover widths up to kmax, tailProbability the longer ones.
        delta = (double)(kmax + 1) / count;
    } else {
        hybrid = false;
    }
}

// Branch and bound over pairs of blocks: each pair gets an upper bound on its score, and pairs or
// widths that cannot beat the best so far are left out. On return the arc covers values bi + 1 to
// bj.
double Segment::bestArc(const std::vector<double>& S, int& bi, int& bj) const {
    const int n = count;
    const int nb = n >= 50 ? (int)std::lround((double)std::sqrt((float)n)) : 1;
    const std::vector<Block> blocks = makeBlocks(S, n, nb);
    // The extremes start at 0 and position n - 1, where the partial sum of centred data ends.
    double gmin = 0, gmax = 0;
    int gminAt = n - 1, gmaxAt = n - 1;
    for (const Block& b : blocks) {
        if (b.min < gmin) {
            gmin = b.min;
            gminAt = b.minAt;
        }
        if (b.max > gmax) {
            gmax = b.max;
            gmaxAt = b.maxAt;
        }
    }
    // All partial sums are zero, so there is no arc; equal indices tell the caller it is empty.
    if (gmax - gmin <= 0) {
        bi = bj = n - 1;
        return 0;
    }
    bi = std::min(gminAt, gmaxAt);
    bj = std::max(gminAt, gmaxAt);
    double best = arcB(gmax - gmin, n, bj - bi);

    struct Candidate {
        int k, l, Lmin, Lmax, d;
        double bound, key;
    };
    std::vector<Candidate> candidates;
    for (int k = 0; k < nb; ++k)
        for (int l = k; l < nb; ++l) {
            const Block& bk = blocks[(size_t)k];
            const Block& bl = blocks[(size_t)l];
            const int Lmax = std::min(n - minWidth, bl.e - bk.s);
            int Lmin = k == l ? 1 : bl.s - bk.e;
            if (Lmin < minWidth) Lmin = minWidth;
            // The largest difference between a sum in one block and a sum in the other is reached
            // at opposite extremes, so D limits every arc of the pair.
            const double D1 = std::fabs(bk.max - bl.min), D2 = std::fabs(bl.max - bk.min);
            const double D = std::max(D1, D2);
            // m(n - m) rises and then falls, so over a width range its smallest value is at one
            // end. Using it with D makes bound an upper limit.
            const double denominator =
                std::min((double)Lmin * (double)(n - Lmin), (double)Lmax * (double)(n - Lmax));
            const double bound = n * D * D / denominator;
            if (!(bound >= best)) continue;
            // Distance between the extremes that give the larger difference; key is the score of
            // that arc.
            const int d = D2 <= D1 ? std::abs(bk.maxAt - bl.minAt) : std::abs(bl.maxAt - bk.minAt);
            const double Dk = D2 <= D1 ? D1 : D2;
            candidates.push_back({k, l, Lmin, Lmax, d, bound, Dk * Dk * n / ((double)d * (double)(n - d))});
        }
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    // Candidates are taken from the end, highest key first, so the best grows early and more of
    // the rest can be dropped. Among equal scores the first one tried wins, so a sort that is not
    // stable could move breakpoints.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return candidates[a].key < candidates[b].key; });
    auto tryWidth = [&](const Candidate& c, int m) {
        const Block& bk = blocks[(size_t)c.k];
        const Block& bl = blocks[(size_t)c.l];
        // Keeps i in block k and i + m in block l. For blocks 0..9 and 10..19 and m = 4, i runs
        // from 6 to 9. An empty range leaves at at -1.
        const int from = bk.s + std::max(0, bl.s - bk.s - m);
        const int to = bk.e - std::max(0, bk.e - bl.e + m);
        double v = -1;
        int at = -1;
        for (int i = from; i <= to; ++i) {
            const double diff = std::fabs(S[(size_t)i + (size_t)m] - S[(size_t)i]);
            if (diff > v) {
                v = diff;
                at = i;
            }
        }
        if (at < 0) return;
        const double B = arcB(v, n, m);
        if (B > best) {
            best = B;
            bi = at;
            bj = at + m;
        }
    };
    for (size_t r = order.size(); r-- > 0;) {
        const Candidate& c = candidates[order[r]];
        if (c.bound < best) continue;
        // For widths strictly between dp and n - dp the product m(n - m) is at least d(n - d)
        // while the difference is at most that of the extremes, so none beats the arc of width d.
        // With n = 100 and d = 30, widths 31 to 69 are skipped.
        const int dp = std::min(c.d, n - c.d);
        if (c.Lmin <= n / 2 && c.Lmin <= dp)
            for (int m = c.Lmin; m <= dp; ++m) tryWidth(c, m);
        if (n / 2 <= c.Lmax && n - dp <= c.Lmax)
            for (int m = c.Lmax; m >= n - dp; --m) tryWidth(c, m);
    }
    return best;
}

// The caller owns the returned Segment. Its end is exclusive: partial-sum indices i and j become
// start + i + 1 and start + j + 1.
Segment* Segment::maxArc() const {
    const std::vector<double> S = partialSums(values, count);
    int i = 0, j = 0;
    const double B = count > 0 ? bestArc(S, i, j) : 0;
    auto* arc = new Segment(owner, contig, start + i + 1, start + j + 1, values.data() + i + 1);
    arc->statistic = statisticOf(B, tss, count, true);
    return arc;
}

// Gives the statistic of maxArc without creating a Segment, since isSignificant asks for it on
// each brute-force permutation. The segment must not be empty.
double Segment::maxArcStatistic() const {
    const std::vector<double> S = partialSums(values, count);
    int i = 0, j = 0;
    return statisticOf(bestArc(S, i, j), tss, count, true);
}

// Looks at arcs of minWidth to kmax values, including those wrapping from the end to the start.
// Blocks are at least kmax long, so such an arc touches at most two neighbouring blocks. Needs
// count >= kmax, otherwise there would be no block.
double Segment::maxShortArcStatistic(int kmax) const {
    const int n = count;
    const std::vector<double> S = partialSums(values, n);
    const int nb = n / kmax;
    const std::vector<Block> blocks = makeBlocks(S, n, nb);
    double best = 0;
    for (const Block& b : blocks) {
        // Extremes inside one block give a starting value when their distance is an allowed width,
        // which lets groups stop sooner.
        const int f = std::abs(b.maxAt - b.minAt);
        if (minWidth <= f && f <= kmax) best = std::max(best, arcB(b.max - b.min, n, f));
    }
    if (minWidth <= kmax) {
        // Each bound holds for every width; once below the best it stays below (the best only grows and the
        // width factor falls), so a group is stopped for good.
        const int groups = 2 * nb + 1;
        std::vector<bool> stopped((size_t)groups, false);
        // diff is the largest difference the group can have, so its score at width w limits all
        // arcs of the group. Groups 2q and 2q + 1 hold the arcs inside block q and those crossing
        // into it from block q - 1.
        auto scan = [&](int group, double diff, int w, int from, int to, int shift) {
            if (stopped[(size_t)group]) return;
            if (arcB(diff, n, w) < best) {
                stopped[(size_t)group] = true;
                return;
            }
            for (int l = from; l <= to; ++l) {
                const double v = std::fabs(S[(size_t)(l + shift)] - S[(size_t)l]);
                const double B = arcB(v, n, w);
                if (B > best) best = B;
            }
        };
        const Block& first = blocks.front();
        const Block& last = blocks.back();
        for (int w = minWidth; w <= kmax; ++w) {
            // arcs ending in the first block: |S[i] - S[i - w]|, i = w .. e_1
            scan(0, first.max - first.min, w, 0, first.e - w, w);
            // wrap-around arcs: |S[n - w + l] - S[l]|, l = 0 .. w - 1
            const double a = first.max - last.min, b = last.max - first.min;
            // A wrapped arc of width w is the complement of one of width n - w, and both score
            // alike. For n = 100 and w = 3 the pairs are (97, 0), (98, 1) and (99, 2). The sign of
            // diff is irrelevant because arcB squares it.
            scan(1, std::fabs(a) >= std::fabs(b) ? a : b, w, 0, w - 1, n - w);
            for (int q = 1; q < nb; ++q) {
                const Block& bq = blocks[(size_t)q];
                const Block& bp = blocks[(size_t)q - 1];
                scan(2 * q, bq.max - bq.min, w, bp.e + 1, bq.e - w, w);
                const double c = bq.max - bp.min, d = bp.max - bq.min;
                scan(2 * q + 1, std::fabs(c) >= std::fabs(d) ? c : d, w, bp.e + 1 - w, bp.e, w);
            }
        }
    }
    return statisticOf(best, tss, n, false);
}

// ---------------------------------------------------------------------------------------------------------------
// Permutations

void Segment::shuffle(const double* from) {
    // With a null source the present order is shuffled further; otherwise each call starts from
    // the given values.
    if (from && from != values.data()) std::copy_n(from, (size_t)count, values.begin());
    for (int i = count - 1; i >= 0; --i) {
        // One number is drawn per position, even for i = 0 where no swap is possible. Skipping
        // that draw would shift the shared random stream and change later results.
        const double u = segmentationRandom.nextUniform();
        const int j = (int)((i + 1) * u);
        if (j < i) std::swap(values[(size_t)j], values[(size_t)i]);
    }
}

// Permutation test for different means of two adjacent runs, with the nA values first in the
// input. A run of a single value is never called different.
double Segment::permutationPValue(int nA, int nB, const double* in) const {
    if (nA == 1 || nB == 1) return 1;
    const int N = nA + nB;
    std::vector<double> v(in, in + N);
    double sA = 0, sB = 0, ss = 0;
    for (int i = 0; i < nA; ++i) sA += v[(size_t)i];
    for (int i = nA; i < N; ++i) sB += v[(size_t)i];
    for (int i = 0; i < N; ++i) ss += v[(size_t)i] * v[(size_t)i];
    const double xbar = (sA + sB) / N;
    // The smaller run is enough, because its mean fixes the other one through the overall mean,
    // and it needs fewer draws.
    const int m = nB < nA ? nB : nA;
    const double sm = nB < nA ? sB : sA;
    // The slight reduction lets permutations that equal the observed difference count as hits
    // despite rounding.
    const double o = 0.99999 * std::fabs(sm / m - xbar);
    const double t = o * o * m * N / (N - m);
    // Squared t statistic. For runs 1, 3 and 5, 7 the between-group sum is about 16 and the
    // residual 4 / 2, giving about 8. Above 25 with 10 or more values in the smaller run the
    // answer is 0 and no random number is drawn.
    const double tstat = t / ((ss - xbar * xbar * N - t) / (N - 2));
    if (tstat > 25 && m >= 10) return 0;
    int hits = 0;
    for (int p = 0; p < nperm; ++p) {
        double sum = 0;
        // A partial shuffle: only the m drawn positions at the end are filled. The order carries
        // over to the next round, which does not bias it.
        for (int i = N - 1; i >= N - m; --i) {
            const double u = segmentationRandom.nextUniform();
            const int j = (int)((i + 1) * u);
            std::swap(v[(size_t)i], v[(size_t)j]);
            sum += v[(size_t)i];
        }
        if (o <= std::fabs(sum / m - xbar)) ++hits;
    }
    return (double)hits / nperm;
}

// Approximates the chance that the best arc longer than kmax reaches b without any change point.
// It integrates width fractions from 0.5 to 1 - delta; t(1 - t) is symmetric, so one half
// suffices. delta must be above 0 to keep F finite.
double Segment::tailProbability(double b) const {
    const int n = count;
    const double Delta = (0.5 - delta) / ngrid;
    const double bn = b / std::sqrt((double)n);
    // Half a step before the first midpoint, as the loop adds Delta first. With delta = 0.1 and
    // ngrid = 4 the midpoints are 0.55, 0.65, 0.75 and 0.85.
    double t = 0.5 - 0.5 * Delta;
    double l = (0.5 - Delta) + Delta;
    double sum = 0;
    for (int g = 1; g <= ngrid; ++g) {
        t += Delta;
        const double x = bn / std::sqrt(t * (1 - t));
        const double v = nu(x, tol);
        sum += v * v * (F(l + Delta - 0.5) - F(l - 0.5));
        l += Delta;
    }
    return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

// Decides whether arc a is a real change within s, trying cheap answers before permutations. It
// needs a stopping boundary built for the same nperm, alpha and eta, see ensureStoppingBoundary.
// Unless b is at most 0.1, it also lowers a.statistic slightly, so ties in the permutations count
// as rejections.
bool Segments::isSignificant(const Segment& s, Segment& a) const {
    const double T = a.statistic;
    const double b = std::sqrt(T);
    if (b <= 0.1) return false;
    const double Tp = 0.99999 * T;
    a.statistic = Tp;
    const int n = s.count, L = a.count;
    if (b >= 7 && std::min(L, n - L) >= 10) return true;
    int c;
    const char* label;
    if (s.hybrid) {
        const double p = s.tailProbability(b);
        if (p > s.alpha) return false;
        // Long arcs have used up p of alpha, and the rest is left for short arcs: alpha = 0.01, p
        // = 0.00395 and nperm = 10000 allow 60 rejections.
        c = (int)((s.alpha - p) * s.nperm);
        label = "Hybrid";
    } else {
        c = (int)(s.nperm * s.alpha);
        label = "Brute-force";
    }
    // Start of the row for c; every rejection moves one entry on. For c = 2 the entries are 3, 4
    // and 5.
    size_t k = (size_t)c * (size_t)(c + 1) / 2;
    Segment scratch(s);
    int nrej = 0;
    for (int np = 0; np < s.nperm; ++np) {
        scratch.shuffle(s.values.data());
        const double stat = s.hybrid ? scratch.maxShortArcStatistic(s.kmax) : scratch.maxArcStatistic();
        if (stat >= Tp) {
            ++nrej;
            ++k;
        }
        // Must come before the table lookup: after c + 1 rejections k points past the row, and for
        // the largest c past the table.
        if (nrej > c) {
            if (cnvDebugLevel == 2) fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", c, np, label);
            return false;
        }
        if (np + 1 >= stoppingBoundary[k]) {
            if (cnvDebugLevel == 2)
                fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", stoppingBoundary[k], np, label);
            return true;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Stopping boundary

int findBoundaryCount(int lo, int hi, int z, int N, int k, double e) {
    // Bisection for the smallest number of draws at which k or fewer marked ones has probability
    // at most e. lo is taken as too small and hi as sufficient without testing, so hi comes back
    // when nothing below it qualifies.
    for (;;) {
        if (hi - lo < 2) return hi;
        const int mid = (hi + lo) / 2;
        // So many draws must contain more than k marked items, so the probability is 0.
        if (k < z + mid - N) {
            hi = mid;
            continue;
        }
        if (hypergeometricCdfAtMost(k, z, mid, N, e))
            hi = mid;
        else
            lo = mid;
    }
}

// Fills row with the limits for z rejections at level e and returns the probability that z
// rejections, randomly placed among N permutations, still meet a limit and stop early. Each term
// counts placements that first stop with k rejections. Logarithms keep the huge binomials within
// range.
double boundaryExceedProbability(int N, int z, int* row, double e) {
    int first = 1;
    for (int k = 0; k < z; ++k) {
        row[k] = findBoundaryCount(first, N, z, N, k, e);
        first = row[k] + 1;
    }
    const double Lz = lc(N, z);
    auto R = [&](int k) { return lc(N - row[k], z - k) - Lz; };
    double p = std::exp(R(0));
    const double s0 = row[0];
    if (z > 1) p += std::exp(std::log(s0) + R(1));
    if (z > 2)
        p += std::exp(std::log(s0) + std::log(s0 - 1) - std::log(2.0) + R(2)) +
             std::exp(std::log(s0) + std::log((double)row[1] - s0) + R(2));
    // From k = 3 on, the placements are checked against the three preceding limits and not against
    // earlier ones. Its four parts split the k rejections by how many fall before row[k - 3] and
    // where the others lie.
    for (int k = 3; k < z; ++k) {
        const int a = row[k - 3];
        const double Rk = R(k);
        const double da = a;
        p += std::exp(lc(a, k) + Rk) + std::exp(lc(a, k - 1) + std::log(row[k - 1] - da) + Rk) +
             std::exp(lc(a, k - 2) + std::log(row[k - 2] - da) + std::log((double)row[k - 1] - row[k - 2]) + Rk) +
             std::exp(lc(a, k - 2) + std::log(row[k - 2] - da) + std::log(row[k - 2] - da - 1) - std::log(2.0) + Rk);
    }
    return p;
}

std::vector<int> computeStoppingBoundary(int nperm, double alpha, double eta) {
    const int N = nperm;
    // One row for each allowed count from 0 to floor(N * alpha): N = 10000 and alpha = 0.01 give
    // 101 rows and 5151 entries.
    const int M = (int)std::floor(N * alpha) + 1;
    logFactorial(N);
    std::vector<int> table((size_t)M * (size_t)(M + 1) / 2, 0);
    // A single rejection is equally likely at any position, so for N = 10000 and eta = 0.05 it
    // comes after 9500 with probability 0.05.
    table[0] = N - (int)(N * eta);
    double e0 = eta;
    for (int r = 2; r <= M; ++r) {
        // Row r has r entries and serves c = r - 1, the layout isSignificant indexes.
        int* row = table.data() + (size_t)r * (size_t)(r - 1) / 2;
        double hi = 1.1 * e0;
        double pHi = boundaryExceedProbability(N, r, row, hi);
        double lo = 0.25 * e0;
        double pLo = boundaryExceedProbability(N, r, row, lo);
        while ((hi - lo) / lo > 0.01) {
            // Interpolates between the bracket ends for the level whose stopping probability is
            // eta. Every trial overwrites row, so the table keeps the limits of the last trial,
            // and e0 seeds the bracket of the next row.
            e0 = lo + (hi - lo) * (eta - pLo) / (pHi - pLo);
            const double p = boundaryExceedProbability(N, r, row, e0);
            if (p > eta) {
                hi = e0;
                pHi = p;
            } else {
                lo = e0;
                pLo = p;
            }
        }
    }
    return table;
}

void Segments::buildStoppingBoundary() {
    // The default settings' table is stored: building it took 40% of a whole calling run's close step.
    if (nperm == kDefaultBoundaryNperm && alpha == kDefaultBoundaryAlpha && eta == kDefaultBoundaryEta)
        stoppingBoundary.assign(kDefaultStoppingBoundary, kDefaultStoppingBoundary + kDefaultStoppingBoundarySize);
    else
        stoppingBoundary = computeStoppingBoundary(nperm, alpha, eta);
    boundaryNperm = nperm;
    boundaryAlpha = alpha;
    boundaryEta = eta;
}

// Call before isSignificant. The table is reused while the three parameters match exactly.
void Segments::ensureStoppingBoundary() {
    if (stoppingBoundary.empty() || boundaryNperm != nperm || boundaryAlpha != alpha || boundaryEta != eta)
        buildStoppingBoundary();
}
