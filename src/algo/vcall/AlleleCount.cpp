/*
 * Estimates how many copies of each alternate allele a set of samples carries, and the log10
 * likelihoods and posteriors of no copies against some. The biallelic functions run a recursion
 * over the total count, one column per count, while CountTracker records the best count and ends
 * the run early. The multiallelic diploid and omniploid functions collapse genotypes to copies of
 * one allele, run the biallelic recursion per allele, then once more for all alternates pooled.
 * multiallelic_prior_compute iterates allele frequencies instead. Genotype likelihoods must be in
 * the order in which GenotypeIndex steps through genotypes.
 */
#include "algo/vcall/AlleleCount.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/Exception.h"
#include "base/Logger.h"
#include "base/MathUtil.h"

namespace {

Logger logger("AlleleCount");

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// A sample whose likelihoods sum to at least this says nothing about its genotype.
constexpr double kUninformativeSum = -0.1;
// The allele-count recursion stops once a count's likelihood is this far below the best one.
constexpr double kStopBelowBest = 6.0;
constexpr int kMaxPriorPasses = 1000;

[[noreturn]] void assertionFailed(const char* condition) {
    throw RuntimeError(formatError("Assertion failed: %s\n", condition));
}
// Unlike assert, this does not depend on NDEBUG: a failed check throws in every build, with the
// text of the condition in the message.
#define AC_CHECK(cond) \
    do {                 \
        if (!(cond)) assertionFailed(#cond); \
    } while (0)

double sumOf(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// Exact log10(10^a + 10^b).
double log10Add(double a, double b) {
    double hi = std::max(a, b), lo = std::min(a, b);
    // Two minus infinities would give NaN in the subtraction below. Factoring out hi also keeps
    // very small values from underflowing: -400 and -400 give about -399.7.
    if (lo == kNegInf) return hi;
    return hi + std::log10(1.0 + std::pow(10.0, lo - hi));
}

// log10(1 - 10^p): -inf once p reaches 0.
double log10OneMinus(double p) { return p >= 0 ? kNegInf : std::log10(1.0 - std::pow(10.0, p)); }

void normalizePair(double& a, double& b) {
    double v[2] = {a, b};
    normalizeFromLog10(v, v + 2, true, false);
    a = v[0];
    b = v[1];
}

// Tracks the best likelihood and posterior over the counts computed so far and decides when to stop.
struct CountTracker {
    // Both vectors belong to the caller and must outlive the tracker. add appends, so lk[m]
    // belongs to count m only when the counts arrive as 0, 1, 2 and so on without gaps.
    std::vector<double>& lk;
    const std::vector<double>& priors;
    double bestLk = kNegInf, bestPost = kNegInf;
    // The counts with the highest likelihood and the highest posterior. Ties keep the smaller
    // count, and -1 stays if no value rose above minus infinity.
    int mle = -1, map = -1;

    // Records Lk[m]; true when the computation should stop after it.
    bool add(int m, double value, int lastCount) {
        lk.push_back(value);
        if (value > bestLk) {
            bestLk = value;
            mle = m;
        }
        double post = priors[m] + value;
        if (post > bestPost) {
            bestPost = post;
            map = m;
        }
        // With a best value of -2, a count at -8.5 ends the run because it lies below -8. The
        // value has already been stored by then.
        return value < bestLk - kStopBelowBest || m == lastCount;
    }

    // Needs at least count 0 to have been added. The posteriors are formed from the raw
    // likelihoods, so both pairs are normalised only afterwards. The nonzero posterior combines
    // the summed likelihood with the summed prior, and that prior sum covers the whole vector even
    // when the recursion stopped early.
    void fill(AlleleCountResult& r) const {
        r.mleCounts.clear();
        r.log10AbsentByAllele.clear();
        r.log10LikelihoodZero = lk[0];
        r.log10LikelihoodNonZero = lk.size() > 1 ? log10SumLog10(lk.data() + 1, lk.data() + lk.size()) : kLog10Impossible;
        r.log10PriorZero = priors[0];
        r.log10PriorNonZero = log10SumLog10(priors.data() + 1, priors.data() + priors.size());
        r.log10PosteriorZero = r.log10LikelihoodZero + r.log10PriorZero;
        r.log10PosteriorNonZero = r.log10LikelihoodNonZero + r.log10PriorNonZero;
        normalizePair(r.log10LikelihoodZero, r.log10LikelihoodNonZero);
        normalizePair(r.log10PosteriorZero, r.log10PosteriorNonZero);
        // A yes-or-no answer: log10 of 1 when the count with the best posterior is 0 or was never
        // set, otherwise the impossible value.
        r.log10AbsentByAllele.push_back(map <= 0 ? 0.0 : kLog10Impossible);
        r.mleCounts.push_back(mle);
    }
};

// The log10 sum over the genotypes of each diploid class, by the class of each genotype (alleles j <= i).
template <typename ClassOf>
void diploidClasses(const std::vector<double>& lik, int numAlleles, ClassOf classOf, double out[3]) {
    out[0] = out[1] = out[2] = kNegInf;
    for (int i = 0; i < numAlleles; ++i)
        for (int j = 0; j <= i; ++j) {
            int c = classOf(j, i);
            // Genotype (j, i) sits at i(i + 1)/2 + j, so alleles 1 and 2 are entry 4. This is the
            // order GenotypeIndex::next produces for ploidy 2. classOf must return 0, 1 or 2.
            out[c] = log10Add(out[c], lik[i * (i + 1) / 2 + j]);
        }
}

// The rank-adjusted absence values of the independent-allele models (steps 2 and 3) from the per-allele sort
// keys already in result.log10AbsentByAllele and the kept likelihood pairs.
void rankAlleles(const std::vector<std::pair<double, double>>& pairs, const std::vector<double>& log10Priors,
                 AlleleCountResult& result) {
    // The smallest key, meaning the strongest evidence for presence, gets rank 0. L is the log10
    // prior of any nonzero count, and rank r uses (r + 1) * L, so with L = -3 the first allele has
    // a prior of -3 and the second -6: each further allele needs more evidence. The keys are
    // replaced by the absence posteriors only after sorting, and ties keep allele order.
    int n = (int)pairs.size();
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return result.log10AbsentByAllele[a] < result.log10AbsentByAllele[b]; });
    double L = log10SumLog10(log10Priors.data() + 1, log10Priors.data() + log10Priors.size());
    for (int r = 0; r < n; ++r) {
        int a = order[r];
        double priorZero = log10OneMinus((r + 1) * L), priorNonZero = (r + 1) * L;
        normalizePair(priorZero, priorNonZero);
        double postZero = pairs[a].first + priorZero, postNonZero = pairs[a].second + priorNonZero;
        normalizePair(postZero, postNonZero);
        result.log10AbsentByAllele[a] = postZero;
    }
}

// mleCounts and log10AbsentByAllele are left out on purpose: the target holds them per allele,
// while the source describes the pooled alternates.
void copyPairs(const AlleleCountResult& from, AlleleCountResult& to) {
    to.log10LikelihoodZero = from.log10LikelihoodZero;
    to.log10LikelihoodNonZero = from.log10LikelihoodNonZero;
    to.log10PriorZero = from.log10PriorZero;
    to.log10PriorNonZero = from.log10PriorNonZero;
    to.log10PosteriorZero = from.log10PosteriorZero;
    to.log10PosteriorNonZero = from.log10PosteriorNonZero;
}

}  // namespace

// ---- GenotypeIndex -----------------------------------------------------------------------------------------

void GenotypeIndex::set(size_t allele, int c) {
    AC_CHECK(c >= 0);
    counts[allele] = c;
    // The index is stale until recalc runs, and next refuses to step from -1. ploidy is not
    // updated here either.
    index = -1;
}

uint64_t GenotypeIndex::binomial(int n, int k) {
    if (k < 0 || k > n) return 0;
    // The smaller of the two equivalent k values needs fewer steps: 5 over 3 becomes 5 over 2,
    // with partial results 4 and 10.
    k = std::min(k, n - k);
    uint64_t r = 1;
    // Each partial product r * (n - k + i) / i is itself a binomial coefficient, so the division is exact.
    for (int i = 1; i <= k; ++i) r = r * (uint64_t)(n - k + i) / (uint64_t)i;
    return r;
}

void GenotypeIndex::recalc() {
    int n = (int)counts.size() - 1;
    ploidy = std::accumulate(counts.begin(), counts.end(), 0);
    if (n < 0) {
        index = -1;
        return;
    }
    // Starts from the number of genotypes and subtracts those that come after this one, from the
    // highest allele down. For counts {0, 1, 1} it starts at 6, R is 1 and one genotype is
    // subtracted, leaving 5 and so index 4, the same place diploidClasses uses for alleles 1 and
    // 2.
    int64_t value = (int64_t)binomial(ploidy + n, n);
    int R = ploidy - counts[n];
    int a = n;
    while (R > 0) {
        value -= (int64_t)binomial(R - 1 + a, a);
        if (a == 0) break;
        R -= counts[a - 1];
        a -= 1;
    }
    if (value - 1 < 0) assertionFailed("index >= 0");
    index = (int32_t)(value - 1);
}

void GenotypeIndex::first(int p) {
    std::fill(counts.begin(), counts.end(), 0);
    ploidy = p;
    if (!counts.empty()) counts[0] = p;
    // With ploidy 0 or no alleles the index is -1, so a do-while walk visits its body once and
    // next then ends it.
    index = p == 0 || counts.empty() ? -1 : 0;
}

bool GenotypeIndex::next() {
    int n = (int)counts.size() - 1;
    if (index < 0 || n < 1) {
        index = -1;
        return false;
    }
    if (counts[0] > 0) {
        counts[0] -= 1;
        counts[1] += 1;
    } else {
        int a = 1;
        while (a < n && counts[a] == 0) ++a;
        if (a >= n) {
            index = -1;
            return false;
        }
        // Moves one copy from the lowest occupied allele to the next one and returns the rest to
        // allele 0. Ploidy 2 with three alleles runs {2,0,0}, {1,1,0}, {0,2,0}, {1,0,1}, {0,1,1},
        // {0,0,2}. counts[a] must be read before it is cleared.
        counts[0] = counts[a] - 1;
        counts[a] = 0;
        counts[a + 1] += 1;
    }
    ++index;
    return true;
}

// ---- posteriors and PL rounding ----------------------------------------------------------------------------

void genotypePosteriors(double* out, const std::vector<double>& f, const std::vector<double>& lik, int ploidy,
                        GenotypeIndex& work) {
    // f holds log10 allele frequencies, and out needs room for every genotype of this ploidy. Each
    // genotype gets its likelihood times its multinomial probability, so a diploid heterozygote
    // gains a factor of 2. work is reset here and left exhausted, so callers must call first
    // before walking it again.
    int numAlleles = (int)f.size();
    work.counts.assign(numAlleles, 0);
    double ploidyTerm = log10Factorial(ploidy);
    size_t g = 0;
    work.first(ploidy);
    do {
        double v = lik[g] + ploidyTerm;
        for (int a = 0; a < numAlleles; ++a) {
            int c = work.counts[a];
            // Skipping zero counts avoids 0 times minus infinity, which would be NaN for an allele
            // of frequency zero.
            if (c > 0) v += c * f[a] - log10Factorial(c);
        }
        out[g++] = v;
    } while (work.next());
    normalizeFromLog10(out, out + g, true, false);
}

void roundPL(double* v, size_t n) {
    if (n == 0) return;
    double best = *std::max_element(v, v + n);
    // Makes the best entry 0 and rounds the others to steps of 0.1: -1.23 and -4.56 become 0 and
    // -3.3.
    for (size_t i = 0; i < n; ++i) v[i] = -0.1 * std::round(-10.0 * (v[i] - best));
}

// ---- biallelic models --------------------------------------------------------------------------------------

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, std::vector<double>* lkOut) {
    std::vector<const GenotypeLikelihoods*> used;
    int T = 0, maxPloidy = 0;
    for (const GenotypeLikelihoods& g : gls) {
        if (g.log10Likelihoods.empty() || sumOf(g.log10Likelihoods) >= kUninformativeSum) continue;
        int ploidy = g.ploidy;
        const std::vector<double>& gl = g.log10Likelihoods;
        // One likelihood per number of alternate copies, 0 to ploidy.
        AC_CHECK((int)gl.size() == ploidy+1);
        used.push_back(&g);
        T += ploidy;
        maxPloidy = std::max(maxPloidy, ploidy);
    }
    int numChr = T;
    AC_CHECK((int)log10Priors.size() >= numChr+1);
    int N = (int)used.size();
    // A sample can take up to maxPloidy copies, so column m reads back as far as m - maxPloidy;
    // one more slot holds the column being written.
    int ncols = maxPloidy + 1;
    // Column m of Y lives in slot m % ncols; entry s is the first s samples jointly carrying m copies.
    std::vector<double> Y((size_t)ncols * (N + 1));
    auto col = [&](int m) { return Y.data() + (size_t)(m % ncols) * (N + 1); };
    std::vector<double> lk;
    CountTracker track{lk, log10Priors};

    double* y0 = col(0);
    y0[0] = 0;
    for (int s = 1; s <= N; ++s) y0[s] = y0[s - 1] + used[s - 1]->log10Likelihoods[0];
    bool stop = track.add(0, y0[N], T);
    for (int m = 1; !stop; ++m) {
        double* ym = col(m);
        ym[0] = 0;
        int F = 0;
        for (int s = 1; s <= N; ++s) {
            const GenotypeLikelihoods& g = *used[s - 1];
            int G = g.ploidy, Fprev = F;
            F += G;
            // The earlier samples have only Fprev chromosomes, so this one must take at least m -
            // Fprev copies. An empty range means m exceeds the F chromosomes seen so far, which is
            // impossible.
            int lo = std::max(0, m - Fprev), hi = std::min(m, G);
            if (lo > hi) {
                ym[s] = kNegInf;
                continue;
            }
            double acc = kNegInf;
            for (int i = lo; i <= hi; ++i) {
                // Together with the division by C(F, G) below, the binomials give the chance that
                // this sample holds i of m copies placed at random on F chromosomes. For the
                // second of two diploid samples, m = 1 and i = 1 give 1 * 3 / 6, one half.
                double term = col(m - i)[s - 1] + g.log10Likelihoods[i] + log10BinomialCoefficient(m, i) +
                              log10BinomialCoefficient(F - m, G - i);
                acc = approxSumLog10(acc, term);
            }
            ym[s] = acc - log10BinomialCoefficient(F, G);
        }
        stop = track.add(m, ym[N], T);
    }
    track.fill(result);
    if (lkOut) *lkOut = lk;
}

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result) {
    biallelic_omniploid_compute(gls, log10Priors, result, nullptr);
}

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipUninformative, std::vector<double>* lkOut) {
    // Kept per thread to reuse their memory between calls. The pointers in used refer to this
    // call's gls and are cleared at the next call before being read.
    thread_local std::vector<const double*> used;
    thread_local std::vector<double> Y, lk;
    used.clear();
    for (const GenotypeLikelihoods& g : gls) {
        const std::vector<double>& gl = g.log10Likelihoods;
        if (gl.empty() || (skipUninformative && sumOf(gl) >= kUninformativeSum)) continue;
        // Three genotypes per diploid sample; anything else would be read past its end.
        AC_CHECK(gl.size() == 3);
        used.push_back(gl.data());
    }
    int N = (int)used.size();
    int numChr = 2 * N;
    AC_CHECK((int)log10Priors.size() >= numChr+1);
    // The recursion reads log10(i) for i up to 2N straight from the shared table.
    if (log10Cache().size < 2 * N + 1) setLog10CacheSize(2 * N + 1);
    const double* lg = log10Cache().log10;

    // Column k (the first j samples jointly carrying k alternate copies, for every j) lives in slot k % 4.
    Y.assign(4 * (size_t)(N + 1), 0.0);
    // Four slots are enough because columns k - 2 to k + 1 are the ones in use together.
    auto col = [&](int k) { return Y.data() + (size_t)(k & 3) * (N + 1); };
    lk.clear();
    CountTracker track{lk, log10Priors};
    // Entry j of column k from entry j - 1 of columns k, k - 1 and k - 2 (inline: two of them make the loop).
    // (The samples' rows through a local pointer: the thread-local vector would be looked up at every entry.)
    const double* const* const rows = used.data();
    auto entry = [&](int k, int j, const double* y, const double* y1, const double* y2) __attribute__((always_inline)) {
        const double* L = rows[j - 1];
        // The diploid case of the same weighting, as (2j-k)(2j-k-1), 2k(2j-k) and k(k-1) over
        // 2j(2j-1). For j = 2 and k = 1 these are 6, 6 and 0 over 12, one half each for the first
        // two. The conditions drop impossible cases and keep the table indexes at 1 or more.
        int twoJ = 2 * j;
        double homRef = k < twoJ - 1 ? y[j - 1] + L[0] + lg[twoJ - k] + lg[twoJ - k - 1] : kNegInf;
        double het = k < twoJ ? y1[j - 1] + L[1] + lg[2] + lg[k] + lg[twoJ - k] : kNegInf;
        double homAlt = k >= 2 ? y2[j - 1] + L[2] + lg[k] + lg[k - 1] : kNegInf;
        return approxSumLog10(homRef, approxSumLog10(het, homAlt)) - (lg[twoJ] + lg[twoJ - 1]);
    };

    double* y0 = col(0);
    y0[0] = 0;
    for (int j = 1; j <= N; ++j) y0[j] = y0[j - 1] + used[j - 1][0];
    bool stop = track.add(0, y0[N], numChr);
    for (int k = 1; !stop; k += 2) {
        // Columns k and k + 1 side by side: entry j of column k + 1 needs entry j - 1 of column k, so the two
        // chains of sums run at once, each waiting on its own table reads. Column k + 1 is left unread when the
        // count stops at k.
        double* y = col(k);
        double* z = col(k + 1);
        const double* y1 = col(k - 1);
        // For k = 1 this is column -1, which the mask maps to slot 3. It is not read then, because
        // entry uses y2 only from k = 2.
        const double* y2 = col(k - 2);
        // (The counts run to numChr, which is even: k + 1 never passes it.)
        y[0] = z[0] = kNegInf;
        // Column k starts one entry ahead so that the y values column k + 1 needs are ready. N is
        // at least 1 here, since with no samples the count 0 already ended the run.
        y[1] = entry(k, 1, y, y1, y2);
        for (int j = 2; j <= N; ++j) {
            y[j] = entry(k, j, y, y1, y2);
            z[j - 1] = entry(k + 1, j - 1, z, y, y1);
        }
        z[N] = entry(k + 1, N, z, y, y1);
        stop = track.add(k, y[N], numChr) || track.add(k + 1, z[N], numChr);
    }
    track.fill(result);
    if (lkOut) *lkOut = lk;
}

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipUninformative) {
    biallelic_diploid_compute(gls, log10Priors, result, skipUninformative, nullptr);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& log10Priors, AlleleCountResult& result) {
    // Zero alternates fail here too, including when a multiallelic function passes on n below 2.
    AC_CHECK(alts == 1);
    biallelic_diploid_compute(gls, log10Priors, result, true);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
    AC_CHECK(alts == 1);
    biallelic_omniploid_compute(gls, log10Priors, result);
}

// ---- multiallelic models -----------------------------------------------------------------------------------

void multiallelic_prior_compute(int n, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& pseudocounts,
                                AlleleCountResult& result) {
    std::vector<const GenotypeLikelihoods*> used;
    int maxPloidy = 0;
    for (const GenotypeLikelihoods& g : gls)
        if (!g.log10Likelihoods.empty()) {
            used.push_back(&g);
            maxPloidy = std::max(maxPloidy, g.ploidy);
        }
    int numAlleles = n + 1;
    // Starts from equal frequencies for all alleles, in log10. e holds the expected copies from
    // the previous pass, zero at first.
    std::vector<double> f(numAlleles, -std::log10((double)numAlleles)), e(numAlleles, 0.0), q(numAlleles);
    std::vector<double> post(GenotypeIndex::genotypeCount(maxPloidy, numAlleles));
    GenotypeIndex work(numAlleles);

    double d = 0;
    int passes = 0;
    do {
        std::fill(q.begin(), q.end(), kNegInf);
        for (const GenotypeLikelihoods* g : used) {
            // post follows the same genotype order as the walk below, so gi and work must advance
            // together. Each genotype adds its copies of a, weighted by its posterior, to the
            // expected count q[a].
            genotypePosteriors(post.data(), f, g->log10Likelihoods, g->ploidy, work);
            size_t gi = 0;
            work.first(g->ploidy);
            do {
                for (int a = 0; a < numAlleles; ++a)
                    if (work.counts[a] > 0) q[a] = approxSumLog10(q[a], log10Int(work.counts[a]) + post[gi]);
                ++gi;
            } while (work.next());
        }
        d = 0;
        for (int a = 0; a < numAlleles; ++a) {
            double ea = std::pow(10.0, q[a]);
            // The largest change in any expected count decides convergence, at 0.1 copies. Without
            // usable samples the counts stay 0 and one pass is enough.
            d = std::max(d, std::fabs(ea - e[a]));
            e[a] = ea;
        }
        double total = 0;
        for (int a = 0; a < numAlleles; ++a) total += e[a] + pseudocounts[a];
        double logTotal = std::log10(total);
        // Expected copies {3, 1} with pseudocounts {1, 1} give frequencies 4/6 and 2/6.
        // pseudocounts needs an entry for the reference as well as for each alternate.
        for (int a = 0; a < numAlleles; ++a) f[a] = std::log10(e[a] + pseudocounts[a]) - logTotal;
        ++passes;
    } while (d > 0.1 && passes < kMaxPriorPasses);
    if (d > 0.1) {
        static std::atomic<bool> warned{false};
        // The exchange lets a single thread log this, once per process. The calculation goes on
        // with the last frequencies.
        if (!warned.exchange(true))
            logger.warn("Allele frequency estimation stopped after %d passes without converging", kMaxPriorPasses);
    }

    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    for (int a = 1; a < numAlleles; ++a) result.mleCounts.push_back((int32_t)std::round(e[a]));

    std::vector<double> absent(numAlleles, 0.0), p(numAlleles);
    double noVariant = 0;
    for (const GenotypeLikelihoods* g : used) {
        genotypePosteriors(post.data(), f, g->log10Likelihoods, g->ploidy, work);
        // Entry 0 is the genotype with reference copies only. Adding logs multiplies over samples,
        // giving the probability that none carries a variant.
        noVariant += post[0];
        std::fill(p.begin(), p.end(), kNegInf);
        size_t gi = 0;
        work.first(g->ploidy);
        do {
            for (int a = 1; a < numAlleles; ++a)
                if (work.counts[a] > 0) p[a] = approxSumLog10(p[a], post[gi]);
            ++gi;
        } while (work.next());
        // p[a] is the chance that the sample carries a at least once, whatever the number of
        // copies. Two samples at 0.9 and 0.5 leave 0.1 * 0.5 = 0.05 for absence, about -1.3.
        for (int a = 1; a < numAlleles; ++a) absent[a] += log10OneMinus(p[a]);
    }
    for (int a = 1; a < numAlleles; ++a) result.log10AbsentByAllele.push_back(absent[a]);

    result.log10LikelihoodZero = noVariant;
    result.log10LikelihoodNonZero = log10OneMinus(noVariant);
    // The pseudocounts have already acted as the prior through f, so both sides get the same
    // constant and the balance between them does not move.
    result.log10PriorZero = result.log10PriorNonZero = -1e-10;
    result.log10PosteriorZero = noVariant - 1e-10;
    result.log10PosteriorNonZero = result.log10LikelihoodNonZero - 1e-10;
    normalizePair(result.log10LikelihoodZero, result.log10LikelihoodNonZero);
    normalizePair(result.log10PosteriorZero, result.log10PosteriorNonZero);
}

void multiallelic_diploid_compute(int n, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                  AlleleCountResult& result) {
    if (n < 2) {
        BiAllelicDiploidACModel::compute(n, gls, log10Priors, result);
        return;
    }
    int numAlleles = n + 1;
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    // Every entry's fields are set below before they are read.
    thread_local std::vector<GenotypeLikelihoods> bi;
    thread_local std::vector<std::pair<double, double>> pairs;
    thread_local AlleleCountResult scratch;
    bi.resize(gls.size());
    pairs.clear();
    for (int k = 1; k <= n; ++k) {
        for (size_t s = 0; s < gls.size(); ++s) {
            const std::vector<double>& lik = gls[s].log10Likelihoods;
            bi[s].sample = gls[s].sample;
            bi[s].ploidy = 2;
            bi[s].log10Likelihoods.clear();
            // The sample's entry stays empty, which makes the biallelic function drop it together
            // with its two chromosomes.
            if (lik.empty() || sumOf(lik) >= kUninformativeSum) continue;
            double v[3];
            // The class is the number of copies of allele k, with the reference and the other
            // alternates counted alike as not k.
            diploidClasses(lik, numAlleles, [k](int j, int i) { return (int)(j == k) + (int)(i == k); }, v);
            bi[s].log10Likelihoods.assign(v, v + 3);
            roundPL(bi[s].log10Likelihoods);
        }
        // The filter has already been applied to the full likelihoods, so it is off here: a sample
        // whose collapsed values come out nearly flat still counts.
        biallelic_diploid_compute(bi, log10Priors, scratch, false);
        result.mleCounts.push_back(scratch.mleCounts[0]);
        // A temporary sort key, smaller when presence is more certain; rankAlleles replaces it
        // with the real absence value.
        result.log10AbsentByAllele.push_back(-scratch.log10PosteriorNonZero);
        pairs.emplace_back(scratch.log10LikelihoodZero, scratch.log10LikelihoodNonZero);
    }
    rankAlleles(pairs, log10Priors, result);

    for (size_t s = 0; s < gls.size(); ++s) {
        const std::vector<double>& lik = gls[s].log10Likelihoods;
        bi[s].log10Likelihoods.clear();
        if (lik.empty()) continue;
        if (sumOf(lik) >= kUninformativeSum) {
            // In the pooled run an uninformative sample stays in as a flat one, so its two
            // chromosomes still count towards the total and log10Priors must be long enough for
            // them.
            bi[s].log10Likelihoods.assign(3, 0.0);
            continue;
        }
        double v[3];
        // Now any non-reference allele counts as a copy, so this run asks whether the site varies
        // at all.
        diploidClasses(lik, numAlleles, [](int j, int i) { return (int)(j >= 1) + (int)(i >= 1); }, v);
        bi[s].log10Likelihoods.assign(v, v + 3);
        roundPL(bi[s].log10Likelihoods);
    }
    biallelic_diploid_compute(bi, log10Priors, scratch, false);
    copyPairs(scratch, result);
}

void multiallelic_omniploid_compute(int n, const std::vector<GenotypeLikelihoods>& gls,
                                    const std::vector<double>& log10Priors, AlleleCountResult& result) {
    if (n < 2) {
        BiAllelicACModel::compute(n, gls, log10Priors, result);
        return;
    }
    int numAlleles = n + 1;
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    std::vector<GenotypeLikelihoods> bi(gls.size());
    GenotypeIndex work(numAlleles);
    // Collapses a sample's genotypes into P + 1 classes given by copiesOf(counts).
    auto collapse = [&](size_t s, auto copiesOf) {
        const GenotypeLikelihoods& g = gls[s];
        std::vector<double>& out = bi[s].log10Likelihoods;
        bi[s].sample = g.sample;
        bi[s].ploidy = g.ploidy;
        out.clear();
        if (g.log10Likelihoods.empty()) return;
        if (sumOf(g.log10Likelihoods) >= kUninformativeSum) {
            // The flat result sums to 0, so biallelic_omniploid_compute skips this sample in the
            // per-allele and pooled runs alike, unlike the pooled diploid run.
            out.assign(g.ploidy + 1, 0.0);
            return;
        }
        out.assign(g.ploidy + 1, kNegInf);
        size_t gi = 0;
        work.first(g.ploidy);
        do {
            // The class must lie between 0 and the ploidy. work is shared by successive calls,
            // which first makes possible by resetting it.
            int c = copiesOf(work.counts, g.ploidy);
            out[c] = log10Add(out[c], g.log10Likelihoods[gi++]);
        } while (work.next());
        roundPL(out);
    };

    std::vector<std::pair<double, double>> pairs;
    AlleleCountResult scratch;
    for (int k = 1; k <= n; ++k) {
        for (size_t s = 0; s < gls.size(); ++s)
            collapse(s, [k](const std::vector<int32_t>& c, int) { return c[k]; });
        biallelic_omniploid_compute(bi, log10Priors, scratch);
        result.mleCounts.push_back(scratch.mleCounts[0]);
        result.log10AbsentByAllele.push_back(-scratch.log10PosteriorNonZero);
        pairs.emplace_back(scratch.log10LikelihoodZero, scratch.log10LikelihoodNonZero);
    }
    rankAlleles(pairs, log10Priors, result);

    // The copies that are not reference pool all alternates. This overwrites bi and scratch, so
    // the per-allele results must have been saved before.
    for (size_t s = 0; s < gls.size(); ++s)
        collapse(s, [](const std::vector<int32_t>& c, int ploidy) { return ploidy - c[0]; });
    biallelic_omniploid_compute(bi, log10Priors, scratch);
    copyPairs(scratch, result);
}
