/*
 * Scores alt and ref read counts under a mixture of three explanations per site, and builds both a
 * segmentation and a parameter fit on that score. Data flows from sortSitesByContig, which fills
 * the sites, through prepareSites, which derives the counts and first estimates, to segmentSnps,
 * which alternates segmentSites with fitParameters. Likelihood queries and fits end in
 * segmentLogLikelihood, which keeps its work in a mutable per-segment cache. mergeSegments sweeps
 * both segmentations into joint pieces, and it and mergeSmallSegments let compareNeighbours choose
 * the side a piece joins. Segments must exist before anything that scores, fits or joins them.
 */
#include "algo/cnv/AllelicFraction.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <boost/math/special_functions/beta.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/algo.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/ParallelFor.h"

namespace cnv {
BrentOptimizer modelOptimizer(1000, 0.001, 0.001);
JavaUtil::Random modelRandom;
}  // namespace cnv

using cnv::modelOptimizer;
using cnv::modelRandom;

namespace {

// ln(e^x + e^y + e^z) around the largest term (whose own term is e^0 = 1 exactly).
double logSumExp3(double x, double y, double z) {
    // Factoring out the maximum keeps very negative inputs from underflowing: three terms of -1000
    // give -1000 + ln 3, about -998.9, where exp(-1000) alone is 0 in a double.
    const double m = std::max(x, std::max(y, z));
    // The isfinite test leaves an infinite maximum to exp(v - m), so three terms of minus infinity
    // give NaN, not minus infinity.
    auto term = [m](double v) { return v == m && std::isfinite(m) ? 1.0 : std::exp(v - m); };
    return m + std::log(term(x) + term(y) + term(z));
}

// The allele fraction of a marginal query with the terms that do not depend on the site, computed once per query.
struct Fraction {
    explicit Fraction(double fraction) : f(fraction), q(1 - fraction), logF(std::log(f)), logQ(std::log(q)) {}
    // Members initialise in the order declared here, so f and q must stay ahead of the logarithms,
    // which are computed from them.
    double f, q, logF, logQ;
};

// logMarginalOverBias in two steps: the arithmetic of the site (Partial) and the library calls that finish it;
// computing the arithmetic of a batch of sites apart from the calls lets their long division and square-root chains
// overlap.
struct Partial {
    // lambda0 is the bias at the integrand's peak and u is q * lambda0 + f. rho and tau are the
    // shape and rate of the Gamma curve fitted to that peak. head holds the terms without lambda0,
    // coef multiplies ln lambda0, mid is added as it is, and n, the read count, multiplies ln u.
    double lambda0, u, rho, tau, head, coef, mid, n;
};

// The integral over the bias has no simple closed form, so the integrand lambda^(alpha+r-1)
// e^(-beta lambda) / (q lambda + f)^(a+r) is replaced by a Gamma kernel with the same peak
// position, height and curvature, whose integral is known.
inline void partial(int a, int r, double alpha, double beta, const Fraction& x, double constant, Partial& p) {
    const double f = x.f, q = x.q;
    // Setting the derivative of the log integrand to zero gives beta q L^2 + g L - f (alpha + r -
    // 1) = 0, and lambda0 is its positive root. With a = r = 10, alpha = beta = 10 and f = 0.5, g
    // is 5.5, D is 220.25 and lambda0 is about 0.934.
    const double g = (a - alpha + 1) * q + beta * f;
    const double D = g * g + 4 * beta * f * q * (alpha + r - 1);
    const double lambda0 = (std::sqrt(D) - g) / (2 * beta * q);
    const double w = q / (q * lambda0 + f);
    // kappa is the second derivative of the log integrand at lambda0, negative at a peak. A Gamma
    // kernel of shape rho and rate tau peaks at (rho - 1) / tau = lambda0 with curvature -(rho -
    // 1) / lambda0^2 = kappa, which fixes rho and tau.
    const double kappa = (a + r) * (w * w) - (alpha + r - 1) / (lambda0 * lambda0);
    const double rho = 1 - kappa * lambda0 * lambda0;
    const double tau = -kappa * lambda0;
    p.lambda0 = lambda0;
    p.u = q * lambda0 + f;
    p.rho = rho;
    p.tau = tau;
    p.head = constant + a * x.logF + r * x.logQ;
    p.coef = alpha + r - rho;
    p.mid = lambda0 * (tau - beta);
    p.n = a + r;
}

// partial() of one site for both orientations at once, one per lane: the same IEEE operations in the same order
// (no contraction), so each lane equals partial()'s value to the bit.
inline void partialPair(int a, int r, double alpha, double beta, const Fraction& x0, const Fraction& x1,
                        double constant, Partial& p0, Partial& p1) {
#ifdef __SSE2__
    // _mm_set_pd takes the high lane first, so x0 lands in lane 0 and x1 in lane 1; the unpacking
    // loop at the end relies on that.
    const __m128d f = _mm_set_pd(x1.f, x0.f), q = _mm_set_pd(x1.q, x0.q);
    const double ar = alpha + r, ar1 = ar - 1;
    const __m128d g = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(a - alpha + 1), q), _mm_mul_pd(_mm_set1_pd(beta), f));
    // The factors are multiplied left to right as in partial(). Regrouping them could change the
    // last bit, and cached and direct answers would no longer agree.
    const __m128d e = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_set1_pd(4 * beta), f), q), _mm_set1_pd(ar1));
    const __m128d D = _mm_add_pd(_mm_mul_pd(g, g), e);
    const __m128d lambda0 = _mm_div_pd(_mm_sub_pd(_mm_sqrt_pd(D), g), _mm_mul_pd(_mm_set1_pd(2 * beta), q));
    const __m128d u = _mm_add_pd(_mm_mul_pd(q, lambda0), f);
    const __m128d w = _mm_div_pd(q, u);
    const __m128d kappa = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd((double)(a + r)), _mm_mul_pd(w, w)),
                                     _mm_div_pd(_mm_set1_pd(ar1), _mm_mul_pd(lambda0, lambda0)));
    const __m128d rho = _mm_sub_pd(_mm_set1_pd(1.0), _mm_mul_pd(_mm_mul_pd(kappa, lambda0), lambda0));
    // The xor with -0.0 flips only the sign bit, which is exactly the unary minus of the scalar
    // code.
    const __m128d tau = _mm_mul_pd(_mm_xor_pd(kappa, _mm_set1_pd(-0.0)), lambda0);
    const __m128d head = _mm_add_pd(_mm_add_pd(_mm_set1_pd(constant), _mm_mul_pd(_mm_set1_pd((double)a),
                                                                                 _mm_set_pd(x1.logF, x0.logF))),
                                    _mm_mul_pd(_mm_set1_pd((double)r), _mm_set_pd(x1.logQ, x0.logQ)));
    const __m128d coef = _mm_sub_pd(_mm_set1_pd(ar), rho);
    const __m128d mid = _mm_mul_pd(lambda0, _mm_sub_pd(tau, _mm_set1_pd(beta)));
    double v[8][2];
    _mm_storeu_pd(v[0], lambda0);
    _mm_storeu_pd(v[1], u);
    _mm_storeu_pd(v[2], rho);
    _mm_storeu_pd(v[3], tau);
    _mm_storeu_pd(v[4], head);
    _mm_storeu_pd(v[5], coef);
    _mm_storeu_pd(v[6], mid);
    Partial* out[2] = {&p0, &p1};
    for (int k = 0; k < 2; ++k) {
        Partial& p = *out[k];
        p.lambda0 = v[0][k];
        p.u = v[1][k];
        p.rho = v[2][k];
        p.tau = v[3][k];
        p.head = v[4][k];
        p.coef = v[5][k];
        p.mid = v[6][k];
        p.n = a + r;
    }
#else
    partial(a, r, alpha, beta, x0, constant, p0);
    partial(a, r, alpha, beta, x1, constant, p1);
#endif
}

// The fitted kernel integrates to Gamma(rho) / tau^rho, which gives the last two terms; coef and
// mid already carry the division by the kernel's own height at the peak. Both paths finish here,
// so their logarithms and additions run in one order.
inline double finish(const Partial& p) {
    double m = p.head + p.coef * std::log(p.lambda0);
    m = m + p.mid;
    m = m - p.n * std::log(p.u);
    m = m + lnGamma(p.rho);
    return m - p.rho * std::log(p.tau);
}

// logMarginalOverBias with alpha ln beta - ln Gamma(alpha) (constant) and the fraction's logarithms given.
double marginal(int a, int r, double alpha, double beta, const Fraction& x, double constant) {
    Partial p;
    partial(a, r, alpha, beta, x, constant, p);
    return finish(p);
}

// The cache compares parameters by bit pattern: a NaN then matches itself, which == would deny,
// while 0.0 and -0.0 count as different.
uint64_t bitsOf(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// The log of the integral of x^a (1 - x)^r over x from 0 to 1, the likelihood of an outlier whose
// allele fraction could be anything. One read of each allele gives ln(1/6). The binomial
// coefficient is left out here as in the marginals, so the terms stay comparable.
double uniformTerm(int a, int r) { return lnGamma(a + 1.0) + lnGamma(r + 1.0) - lnGamma(a + r + 2.0); }

}  // namespace

double siteLogLikelihood(int alt, int ref, double bias, double f) {
    const double a = alt, r = ref;
    // t1 takes the ref allele as the minor one and t2 the alt allele. The bias multiplies the ref
    // share, and the last term normalises the two shares to sum to 1.
    const double t1 = r * (std::log(f) + std::log(bias)) + a * std::log(1 - f) - (a + r) * std::log(f * bias + 1 - f);
    const double t2 = r * (std::log(1 - f) + std::log(bias)) + a * std::log(f) - (a + r) * std::log(bias * (1 - f) + f);
    const double hi = std::max(t1, t2), lo = std::min(t1, t2);
    // Adds the two likelihoods with the larger factored out, so the exponent is never above 0 and
    // cannot overflow. One alt and one ref read at f = 0.5 and bias 1 give t1 = t2 = -1.386 and a
    // result of -0.693.
    return hi + std::log(1 + std::exp(lo - hi));
}

// Computes the per-query constants anew on each call; segmentLogLikelihood does that once for all
// sites of a segment.
double logMarginalOverBias(int alt, int ref, double shape, double rate, double fraction) {
    return marginal(alt, ref, shape, rate, Fraction(fraction), shape * std::log(rate) - lnGamma(shape));
}

double ksStatistic(std::vector<double>& A, std::vector<double>& B) {
    std::sort(A.begin(), A.end());
    std::sort(B.begin(), B.end());
    // A binary search on a sorted sample. When x is absent, lo ends as the number of smaller
    // values: 4 in {1, 3, 5} gives 2.
    auto countIn = [](const std::vector<double>& V, double x) -> double {
        long lo = 0, hi = (long)V.size() - 1;
        while (lo <= hi) {
            const long mid = (lo + hi) / 2;
            if (x > V[(size_t)mid]) lo = mid + 1;
            else if (x < V[(size_t)mid]) hi = mid - 1;
            else return (double)(mid + 1);
        }
        return (double)lo;
    };
    const double nA = (double)A.size(), nB = (double)B.size();
    double d = 0;
    // The gap between the two cumulative curves can only peak at a sample value, so visiting the
    // values of both samples is enough. {1, 2} against {3, 4} gives 1 at the value 2.
    for (size_t i = 0; i < A.size(); ++i) d = std::max(d, std::fabs((double)(i + 1) / nA - countIn(B, A[i]) / nB));
    for (size_t j = 0; j < B.size(); ++j) d = std::max(d, std::fabs(countIn(A, B[j]) / nA - (double)(j + 1) / nB));
    return d;
}

// Keys match only on identical text, so both sides must use the same coordinates: the start, and
// the end just past the last base.
std::string segmentKey(const std::string& contig, unsigned start, unsigned end) {
    return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

// Defined here and not in the header, where Segments is only declared: destroying a unique_ptr
// needs the complete type.
AllelicFraction::AllelicFraction() = default;
AllelicFraction::~AllelicFraction() = default;

double AllelicFraction::segmentLogLikelihood(int segment, double mb, double bv, double op, double f) const {
    const Segment* s = segments->segments[(size_t)segment];
    // An empty segment contributes a log-likelihood of 0, the neutral term of the sum over
    // segments.
    if (s->start < 0 || s->end <= s->start) return 0;
    // Turns mean and variance into Gamma shape and rate: the mean is alpha / beta and the variance
    // alpha / beta^2. A mean of 1 with variance 0.1 gives 10 and 10.
    const double alpha = mb * mb / bv, beta = mb / bv;
    const double constant = alpha * std::log(beta) - lnGamma(alpha);
    // What the outlier probability leaves is split evenly between the two orientations: 0.01 gives
    // each of them 0.495.
    const double logOut = std::log(op), logIn = std::log((1 - op) / 2);
    const Fraction altMinor(f), refMinor(1 - f);
    double total = 0;
    // The cached path needs counts_ to match sites one to one, as prepareSites leaves them;
    // otherwise the loop at the end computes the same sum directly from sites.
    if (counts_.size() == sites.size() && (size_t)s->end <= counts_.size()) {
        // Growing the vector moves its entries, which must not happen while other tasks use
        // theirs. Parallel callers size the cache beforehand, so this resize does nothing inside a
        // task.
        if (cache_.size() < segments->segments.size()) cache_.resize(segments->segments.size());
        SegmentCache& c = cache_[(size_t)segment];
        // A new segmentation can place a segment at a reused address, so the range is checked
        // along with the pointer.
        if (c.segment != s || c.start != s->start || c.end != s->end) {
            c.segment = s;
            c.start = s->start;
            c.end = s->end;
            c.haveMarginals = c.haveTotal = false;
        }
        const uint64_t kMb = bitsOf(mb), kBv = bitsOf(bv), kF = bitsOf(f), kOp = bitsOf(op);
        if (!c.haveMarginals || c.meanBias != kMb || c.biasVariance != kBv || c.fraction != kF) {
            // Both flags fall before the buffer is touched, so an exception halfway leaves an
            // entry that will not be reused.
            c.haveMarginals = c.haveTotal = false;
            c.marginals.resize(2 * (size_t)(s->end - s->start));
            double* m = c.marginals.data();
            constexpr int kBatch = 32;
            Partial batch[2 * kBatch];
            for (int i = s->start; i < s->end; i += kBatch) {
                // The last batch takes what is left: 70 sites run as 32, 32 and 6.
                const int n = std::min(kBatch, s->end - i);
                for (int k = 0; k < n; ++k) {
                    const SiteCounts& sc = counts_[(size_t)(i + k)];
                    partialPair(sc.alt, sc.ref, alpha, beta, altMinor, refMinor, constant, batch[2 * k],
                                batch[2 * k + 1]);
                }
                for (int k = 0; k < 2 * n; ++k) m[k] = finish(batch[k]);
                m += 2 * n;
            }
            c.meanBias = kMb;
            c.biasVariance = kBv;
            c.fraction = kF;
            c.haveMarginals = true;
        } else if (c.haveTotal && c.outlierProbability == kOp) {
            return c.total;
        }
        const double* m = c.marginals.data();
        for (int i = s->start; i < s->end; ++i, m += 2) {
            const double cOut = logOut + counts_[(size_t)i].uniform;
            total += logSumExp3(cOut, logIn + m[0], logIn + m[1]);
        }
        c.outlierProbability = kOp;
        c.total = total;
        c.haveTotal = true;
        return total;
    }
    for (int i = s->start; i < s->end; ++i) {
        const HetSite& site = sites[(size_t)i];
        const double cOut = logOut + uniformTerm(site.alt, site.ref);
        const double c1 = logIn + marginal(site.alt, site.ref, alpha, beta, altMinor, constant);
        const double c2 = logIn + marginal(site.alt, site.ref, alpha, beta, refMinor, constant);
        total += logSumExp3(cOut, c1, c2);
    }
    return total;
}

namespace {

// Runs fn(0..n-1): with a pool of several threads, as one task per run of consecutive indices, the runs of about
// equal weight (sites), no more of them than threads and none lighter than a few thousand sites (a query of a
// small segment is microseconds); each call writes only its own result.
void forEachSegment(thread_coop* coop, size_t n, const std::function<size_t(size_t)>& weight,
                    const std::function<void(size_t)>& fn) {
    constexpr size_t kMinWeight = 4000;
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += weight(i);
    const size_t threads = coop ? (size_t)std::max(1, coop->thread_count()) : 1;
    // Integer division sets the number of runs: 10000 sites on 8 threads give 2. Fewer than two
    // runs fall back to the serial loop.
    const size_t runs = std::min({threads, n, total / kMinWeight});
    if (runs < 2) {
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::vector<std::pair<size_t, size_t>> bounds;
    size_t begin = 0, seen = 0;
    for (size_t r = 1; r <= runs && begin < n; ++r) {
        // Targets are cumulative, so one heavy segment does not push the later cuts off. Weights
        // 6000, 3000 and 3000 in three runs have targets 4000, 8000 and 12000 and get one segment
        // each. The end == begin test makes each run take at least one segment.
        const size_t target = total * r / runs;
        size_t end = begin;
        while (end < n && (seen < target || end == begin)) seen += weight(end++);
        // Trailing segments of weight 0 come after the target is already met; without this line
        // they would never be run.
        if (r == runs) end = n;
        bounds.emplace_back(begin, end);
        begin = end;
    }
    forEachIndex(coop, bounds.size(), [&](size_t r) {
        for (size_t i = bounds[r].first; i < bounds[r].second; ++i) fn(i);
    });
}

}  // namespace

// The weight handed to forEachSegment. The overload without a parameter is unrelated: it builds
// the segmentation.
size_t AllelicFraction::segmentSites(size_t segment) const {
    const Segment* s = segments->segments[segment];
    return s->end > s->start ? (size_t)(s->end - s->start) : 0;
}

// Sums independent segments, each at its own entry of minorFractions, which must therefore hold
// one value per current segment. Without a segmentation the answer is 0.
double AllelicFraction::logLikelihood(double mb, double bv, double op) const {
    if (!segments) return 0;
    const size_t n = segments->segments.size();
    double total = 0;
    if (!coop || coop->thread_count() <= 1 || n < 2) {
        for (size_t s = 0; s < n; ++s) total += segmentLogLikelihood((int)s, mb, bv, op, minorFractions[s]);
        return total;
    }
    // Every segment has its own cache entry: sized before the tasks start.
    if (counts_.size() == sites.size() && cache_.size() < n) cache_.resize(n);
    std::vector<double> totals(n);
    forEachSegment(coop, n, [this](size_t s) { return segmentSites(s); },
                   [&](size_t s) { totals[s] = segmentLogLikelihood((int)s, mb, bv, op, minorFractions[s]); });
    for (size_t s = 0; s < n; ++s) total += totals[s];
    return total;
}

void AllelicFraction::sortSitesByContig() {
    // contigs gets an entry per run of equal names, so input ordered chr1, chr2, chr1 lists three,
    // while sortedContigs lists two. Names compare as text, which puts chr10 before chr2.
    contigs.clear();
    for (size_t i = 0; i < inputSites.size(); ++i)
        if (i == 0 || inputSites[i].contig != inputSites[i - 1].contig) contigs.push_back(inputSites[i].contig);
    std::set<std::string> unique(contigs.begin(), contigs.end());
    sortedContigs.assign(unique.begin(), unique.end());
    // A stable sort: a contig split over several runs becomes one group, its sites in input order.
    sites = inputSites;
    std::stable_sort(sites.begin(), sites.end(),
                     [](const HetSite& a, const HetSite& b) { return a.contig < b.contig; });
}

void AllelicFraction::prepareSites() {
    siteTargets.clear();
    counts_.clear();
    // Cache entries are matched by segment, range and parameters but not by the counts, so they
    // must not outlive a change of counts_.
    cache_.clear();
    for (const HetSite& s : sites) {
        auto t = std::make_unique<Target>();
        t->contig = s.contig.c_str();
        // Each site becomes a half-open interval of one base: position 100 spans 100 to 101.
        t->start = s.position;
        t->end = s.position + 1;
        t->strand = 0;
        t->name = s.contig + "_" + std::to_string(s.position);
        siteTargets.push_back(std::move(t));
        counts_.push_back({s.alt, s.ref, uniformTerm(s.alt, s.ref)});
    }
    modelOptimizer = BrentOptimizer(1000, 0.001, 0.001);
    siteFractions = estimateSiteFractions(siteFractionsBias);
    // Restarting the generator makes the tie breaks of the later merging repeatable for the same
    // input.
    modelRandom.setSeed(42);
}

std::vector<double> AllelicFraction::estimateSiteFractions(double bias) const {
    // A bias within 1e-8 of the one behind the stored estimates is answered from them. With the
    // default parameters both are 1, so the first segmentSites needs no new search.
    if (!siteFractions.empty() && std::fabs(bias - siteFractionsBias) < 1e-8) return siteFractions;
    std::vector<double> out;
    out.reserve(sites.size());
    for (const HetSite& s : sites) {
        double start = (double)s.alt / (s.alt + s.ref);
        // Folds the alt fraction into the lower half, the range being searched: 30 alt and 10 ref
        // reads give 0.75 and a start of 0.25.
        if (!(start < 0.5)) start = 1 - start;
        const int a = s.alt, r = s.ref;
        out.push_back(
            modelOptimizer.optimize([&](double x) { return siteLogLikelihood(a, r, bias, x); }, false, 0, 0.5, start)
                .first);
    }
    return out;
}

void AllelicFraction::segmentSites() {
    std::vector<double> estimates = estimateSiteFractions(meanBias);
    if (debug) dumpSignal(estimates);
    std::vector<const Target*> units;
    units.reserve(siteTargets.size());
    // Unit k must be site k, because the segments' start and end are later used as indices into
    // sites.
    for (const auto& t : siteTargets) units.push_back(t.get());
    // The previous segmentation goes away here, so joint segments built on it must not be used
    // afterwards. minorFractions still describes the old segments until initMinorFractions runs.
    segments = std::make_unique<Segments>(units, nullptr);
    // The log2 preparation keeps only positive values; raising the others keeps every site, so segment ranges
    // stay site indices.
    for (double& e : estimates)
        if (!(e > 0)) e = 1e-10;
    segments->values = std::move(estimates);
    segments->prepare(true, true);
    segments->segment();
    if (debug) dumpSegments();
}

// Either exit leaves a segmentation made after the last fit, or with no fit at all when
// maxIterations is 1. minorFractions may then have the wrong length, so fit again before asking
// for likelihoods.
void AllelicFraction::segmentSnps(int maxIterations) {
    std::vector<std::vector<int>> history;
    int r = 0;
    for (;;) {
        segmentSites();
        std::vector<int> breakpoints;
        for (size_t k = 0; k + 1 < segments->segments.size(); ++k) breakpoints.push_back(segments->segments[k]->end);
        // Comparing with the whole history, not just the previous round, also ends a cycle in
        // which two or more segmentations alternate.
        if (std::find(history.begin(), history.end(), breakpoints) != history.end()) {
            segmentSites();
            break;
        }
        history.push_back(std::move(breakpoints));
        if (++r == maxIterations) break;
        fitParameters();
    }
    if (debug) {
        fprintf(stderr, "SNP segmentation result:\n");
        for (size_t k = 0; k < segments->segments.size(); ++k) {
            const Segment* s = segments->segments[k];
            fprintf(stderr, "%zu: %s %u -> %u\n", k, s->contig.c_str(), sites[(size_t)s->start].position,
                    sites[(size_t)s->end - 1].position + 1);
        }
    }
}

void AllelicFraction::initMinorFractions() {
    minorFractions.clear();
    for (const Segment* s : segments->segments) {
        if (s->start < 0 || s->end <= s->start) {
            // A placeholder keeps the fractions aligned with the segment indices.
            minorFractions.push_back(0.5);
            continue;
        }
        double S = 0, N = 0;
        for (int i = s->start; i < s->end; ++i) {
            const HetSite& site = sites[(size_t)i];
            // The probability that the alt allele is the minor one, given its counts and a uniform
            // prior on its fraction. It weights the two counts into an expected minor count: 5 alt
            // and 15 ref reads give c of about 0.987 and add about 5.13 to S.
            const double c = boost::math::ibeta(site.alt + 1.0, site.ref + 1.0, 0.5);
            S += (1 - c) * site.ref + c * site.alt;
            N += site.alt + site.ref;
        }
        // The added 1 and 2 act as one read of each allele, so the start is never exactly 0, and
        // it is 0.5 for a segment without reads. The site above alone would give 6.13 / 22, about
        // 0.28.
        minorFractions.push_back((S + 1) / (N + 2));
    }
}

// Searches 0 to 5 from the current value with the other parameters held. Like its siblings it only
// returns the result; fitParameters does the storing.
double AllelicFraction::optimizeMeanBias() const {
    return modelOptimizer
        .optimize([&](double x) { return logLikelihood(x, biasVariance, outlierProbability); }, false, 0, 5, meanBias)
        .first;
}

double AllelicFraction::optimizeBiasVariance() const {
    return modelOptimizer
        .optimize([&](double x) { return logLikelihood(meanBias, x, outlierProbability); }, false, 0, 1, biasVariance)
        .first;
}

// Only the mixture weights change between these queries, so with prepared counts the marginals are
// computed at most once per segment and then reused.
double AllelicFraction::optimizeOutlierProbability() const {
    return modelOptimizer
        .optimize([&](double x) { return logLikelihood(meanBias, biasVariance, x); }, false, 0, 0.1,
                  outlierProbability)
        .first;
}

// With the global parameters held, the total is a sum with one fraction per term, so each segment
// can be maximised on its own and in any order.
std::vector<double> AllelicFraction::optimizeMinorFractions() const {
    const size_t n = segments->segments.size();
    if (counts_.size() == sites.size() && cache_.size() < n) cache_.resize(n);
    std::vector<double> out(n);
    // A fit asks for its segment's likelihood some twenty times: weighted so.
    forEachSegment(coop, n, [this](size_t s) { return 20 * segmentSites(s); }, [&](size_t s) {
        out[s] = modelOptimizer
                     .optimize([&](double x) {
                         return segmentLogLikelihood((int)s, meanBias, biasVariance, outlierProbability, x);
                     },
                               false, 0, 0.5, minorFractions[s])
                     .first;
    });
    return out;
}

void AllelicFraction::resetParameters() {
    siteFractionsBias = 1.0;
    meanBias = 1.0;
    biasVariance = 0.1;
    outlierProbability = 0.01;
}

// Starts from fixed values, so the result does not depend on an earlier fit, and runs at most 50
// rounds.
void AllelicFraction::fitParameters() {
    resetParameters();
    initMinorFractions();
    double previous = 0;
    for (int k = 0; k < 50; ++k) {
        const double m = optimizeMeanBias();
        const double v = optimizeBiasVariance();
        const double p = optimizeOutlierProbability();
        // Stored only after all three searches, so each search saw the previous round's values of
        // the other two. The minor fractions are then fitted to the new values.
        meanBias = m;
        biasVariance = v;
        outlierProbability = p;
        minorFractions = optimizeMinorFractions();
        double L = 0;
        for (size_t s = 0; s < segments->segments.size(); ++s)
            L += segmentLogLikelihood((int)s, meanBias, biasVariance, outlierProbability, minorFractions[s]);
        // The first round has no earlier total to compare with. Later, a change from -1000.0 to
        // -999.7 is small enough to stop.
        if (k > 0 && std::fabs(L - previous) < 0.5) break;
        previous = L;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Joint segments

namespace {

// One edge of a segment on the sweep line of mergeSegments. At a start, segment is the one that
// opens; at an end it is null, which closes that source.
struct SegmentBoundary {
    std::string contig;
    uint32_t position = 0;
    int source = 0;   // 0 copy ratio, 1 SNP
    bool start = false;
    const Segment* segment = nullptr;
};

}  // namespace

void AllelicFraction::printSegments(const char* title, const std::vector<ACNVSegment>& list) const {
    fputs(title, stderr);
    for (size_t k = 0; k < list.size(); ++k)
        fprintf(stderr, "%zu: %s %u -> %u\n", k + 1, list[k].contig.c_str(), list[k].start, list[k].end);
}

std::vector<ACNVSegment> AllelicFraction::mergeSegments(Segments& copyRatio) {
    std::vector<SegmentBoundary> bounds;
    std::set<std::string> keys;
    auto add = [&](const Segment* s, uint32_t b, uint32_t e, int source, const std::string& previous) {
        // When a segment begins where the one before it ended, that end edge becomes the start of
        // the new one, so touching segments share a single edge.
        if (s->contig == previous && !bounds.empty() && bounds.back().position == b) {
            bounds.back().start = true;
            bounds.back().segment = s;
        } else {
            bounds.push_back({s->contig, b, source, true, s});
        }
        bounds.push_back({s->contig, e, source, false, nullptr});
    };
    std::string previous;
    for (const Segment* s : copyRatio.segments) {
        if (s->end <= s->start) continue;
        const uint32_t b = copyRatio.targets[(size_t)s->start]->start;
        const uint32_t e = copyRatio.targets[(size_t)s->end - 1]->end;
        add(s, b, e, 0, previous);
        keys.insert(segmentKey(s->contig, b, e));
        previous = s->contig;
    }
    // Keeps the first SNP segment from being fused with the last copy-ratio edge.
    previous.clear();
    for (const Segment* s : segments->segments) {
        if (s->end <= s->start) continue;
        add(s, sites[(size_t)s->start].position, sites[(size_t)s->end - 1].position + 1, 1, previous);
        previous = s->contig;
    }
    // Stability matters at equal positions: copy-ratio edges were added first and stay ahead of
    // SNP edges.
    std::stable_sort(bounds.begin(), bounds.end(), [](const SegmentBoundary& a, const SegmentBoundary& b) {
        const int c = a.contig.compare(b.contig);
        return c != 0 ? c < 0 : a.position < b.position;
    });

    std::vector<ACNVSegment> joint;
    // C and S are the segments open at the current edge. They are updated before the skips below,
    // so zero-length steps and contig changes still open and close them.
    const Segment* C = nullptr;
    const Segment* S = nullptr;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const SegmentBoundary& A = bounds[k];
        const SegmentBoundary& B = bounds[k + 1];
        (A.source == 0 ? C : S) = A.segment;
        if (A.contig != B.contig || A.position == B.position || (!C && !S)) continue;
        ACNVSegment piece(A.contig, A.position, B.position, C, S);
        if (piece.nTargets == 0 && piece.nSnps == 0) continue;
        if (S) {
            joint.push_back(piece);
            continue;
        }
        // The tail of a copy-ratio segment after its SNP segment has closed goes back to the piece
        // before it. Copy ratio 100-500 with SNPs 200-400 first gives 100-400, then this branch
        // extends it to 500.
        if (A.source == 1 && B.source == 0 && !B.start && !joint.empty() && joint.back().contig == piece.contig) {
            joint.back() = ACNVSegment::merge(joint.back(), piece);
        } else if (A.source == 0 && B.source == 1 && k + 2 < bounds.size() &&
                   bounds[k + 2].position != B.position && bounds[k + 2].contig == B.contig && B.segment) {
            // The stretch of a copy-ratio segment before an SNP segment opens is joined to the
            // stretch after it. Copy ratio 100-500 and SNPs 300-700 give 100-500 and 500-700, not
            // a separate 100-300.
            const ACNVSegment second(B.contig, B.position, bounds[k + 2].position, C, B.segment);
            joint.push_back(ACNVSegment::merge(piece, second));
            // The extra step skips the edge that would have opened this SNP segment, so it is
            // opened by hand.
            S = B.segment;
            ++k;
        } else {
            joint.push_back(piece);
        }
    }
    if (debug) printSegments("Merged segments:", joint);
    removeSpuriousMiddles(joint, keys);
    if (debug) printSegments("Merged segments after removing spurious middles:", joint);
    return joint;
}

void AllelicFraction::removeSpuriousMiddles(std::vector<ACNVSegment>& joint, const std::set<std::string>& keys) {
    size_t i = 1;
    // The size test comes first because size() - 1 is unsigned and would wrap on an empty list.
    // The first and last pieces are never middles.
    while (joint.size() >= 2 && i < joint.size() - 1) {
        ACNVSegment& L = joint[i - 1];
        ACNVSegment& M = joint[i];
        ACNVSegment& R = joint[i + 1];
        if (L.contig == M.contig && M.contig == R.contig && M.nSnps == 0 &&
            !keys.count(segmentKey(M.contig, M.start, M.end))) {
            // The middle has no SNPs, so the allele fractions abstain here and copy ratio or
            // distance decides.
            const auto [toLeft, toRight] = compareNeighbours(L, M, R);
            if (toLeft > toRight || (toLeft == toRight && modelRandom.nextBoolean())) {
                L = ACNVSegment::merge(L, M);
                joint.erase(joint.begin() + (long)i);
                // Steps back because the grown left piece may now qualify as a middle itself.
                // Index 1 is the lowest that has a left neighbour.
                if (i > 1) --i;
            } else {
                R = ACNVSegment::merge(M, R);
                joint.erase(joint.begin() + (long)i);
            }
        } else {
            ++i;
        }
    }
}

std::vector<ACNVSegment> AllelicFraction::mergeSmallSegments(std::vector<ACNVSegment> list, int minWidth) {
    size_t i = 0;
    while (i < list.size()) {
        ACNVSegment& M = list[i];
        if (M.nTargets >= minWidth) {
            ++i;
            continue;
        }
        const bool hasLeft = i > 0 && list[i - 1].contig == M.contig;
        const bool hasRight = i + 1 < list.size() && list[i + 1].contig == M.contig;
        if (hasLeft) {
            ACNVSegment& L = list[i - 1];
            if (hasRight) {
                ACNVSegment& R = list[i + 1];
                const auto [toLeft, toRight] = compareNeighbours(L, M, R);
                if (toLeft > toRight || (toLeft == toRight && modelRandom.nextBoolean())) {
                    L = ACNVSegment::merge(L, M);
                    list.erase(list.begin() + (long)i);
                    --i;
                } else {
                    R = ACNVSegment::merge(M, R);
                    list.erase(list.begin() + (long)i);
                }
            } else {
                // No step back is needed: the left neighbour was already passed as wide enough,
                // and i now points past this contig's pieces.
                L = ACNVSegment::merge(L, M);
                list.erase(list.begin() + (long)i);
            }
        } else if (hasRight) {
            // i stays put, so the merged piece is measured against minWidth again.
            list[i + 1] = ACNVSegment::merge(M, list[i + 1]);
            list.erase(list.begin() + (long)i);
        } else {
            // A narrow piece alone on its contig has nothing to join and is kept.
            ++i;
        }
    }
    if (debug) printSegments("After merging small segments:", list);
    return list;
}

// Returns the pull towards the left and the right neighbour. The tests run in order and the first
// with a side above 0.55 decides, so an even 0.5 or the abstaining -1 passes on to the next.
std::pair<double, double> AllelicFraction::compareNeighbours(const ACNVSegment& L, const ACNVSegment& M,
                                                             const ACNVSegment& R) {
    auto w = compareAlleleFractions(L, M, R);
    if (std::max(w.first, w.second) > 0.55) return w;
    w = cnv::copyRatioNeighbourWeights(this, L, M, R);
    if (std::max(w.first, w.second) > 0.55) return w;
    // Distance is the last resort, and the nearer side wins because each side is weighted by the
    // gap of the other. Gaps of 11 on the left and 91 on the right give 0.89 and 0.11. The added 1
    // keeps the sum above 0 for touching pieces.
    const double gapRight = (double)R.start - (double)M.end + 1;
    const double gapLeft = (double)M.start - (double)L.end + 1;
    return {gapRight / (gapLeft + gapRight), gapLeft / (gapLeft + gapRight)};
}

std::pair<double, double> AllelicFraction::compareAlleleFractions(const ACNVSegment& L, const ACNVSegment& M,
                                                                  const ACNVSegment& R) const {
    if (L.nSnps <= 0 || M.nSnps <= 0 || R.nSnps <= 0) return {-1, -1};
    auto collect = [&](const ACNVSegment& s, std::vector<double>& fractions, std::vector<double>& reciprocals) {
        for (int i = s.snpFirst; i < s.snpEnd; ++i) {
            const HetSite& site = sites[(size_t)i];
            fractions.push_back(cnv::estimateAltFraction(site.ref, site.alt).first);
            reciprocals.push_back(1 / siteFractions[(size_t)i]);
        }
    };
    std::vector<double> fL, fM, fR, rL, rM, rR;
    collect(L, fL, rL);
    collect(M, fM, rM);
    collect(R, fR, rR);
    const double nL = (double)fL.size(), nM = (double)fM.size(), nR = (double)fR.size();
    if (nL >= 2 && nM >= 2 && nR >= 2) {
        std::vector<double> mCopy = fM;
        const double g = ksStatistic(fL, fM);
        const double h = ksStatistic(mCopy, fR);
        if (std::fabs(g) < 1e-8 && std::fabs(h) < 1e-8) return {0.5, 0.5};
        // Two distances near 1 both say completely different and cannot rank the neighbours, so
        // such cases, like near-equal ones, go on to the medians.
        if (std::fabs(g - h) > 0.05 && !(g >= 0.95 && h >= 0.95)) {
            // The factors scale each distance by its sample sizes, so one from few sites counts
            // less. With 10 sites in each piece, g = 0.2 and h = 0.6 give 0.75 to the left, the
            // more similar side.
            const double wL = std::sqrt(nL * nM / (nL + nM)), wR = std::sqrt(nM * nR / (nM + nR));
            return {h * wR / (g * wL + h * wR), g * wL / (g * wL + h * wR)};
        }
    }
    const double c = cnv::medianPairwiseDifference(rL, rM);
    const double b = cnv::medianPairwiseDifference(rM, rR);
    if (c == 0 && b == 0) return {0.5, 0.5};
    // Opposite signs put the middle above or below both neighbours, so the smaller shift takes all
    // the weight. The ratio below would not work here, since c + b could cancel to 0.
    if (c * b < 0) return std::fabs(b) > std::fabs(c) ? std::make_pair(1.0, 0.0) : std::make_pair(0.0, 1.0);
    // With the same sign the middle lies between its neighbours and the weight is shared: c = 0.2
    // and b = 0.6 give 0.75 to the left.
    return {std::fabs(b / (c + b)), std::fabs(c / (c + b))};
}

// ---------------------------------------------------------------------------------------------------------------
// Debug dumps

namespace {

FILE* openDump(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) throw RuntimeError(formatError("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    return f;
}

void closeDump(FILE* f, const std::string& path) {
    // Output is buffered, so a full disk may show up only at the flush inside fclose.
    if (fclose(f) != 0) throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
}

}  // namespace

void AllelicFraction::dumpSignal(const std::vector<double>& estimates) const {
    const std::string path = Algo::tempfile(dumpDir.empty() ? "/tmp" : dumpDir, "segmentation_signal", 0);
    FILE* f = openDump(path);
    for (size_t i = 0; i < sites.size() && i < estimates.size(); ++i)
        fprintf(f, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, estimates[i]);
    closeDump(f, path);
}

// Writes contig, first and last site position and count. The last position is the site itself,
// without the 1 that segmentSnps adds in its printout.
void AllelicFraction::dumpSegments() const {
    const std::string path = Algo::tempfile(dumpDir.empty() ? "/tmp" : dumpDir, "segments", 0);
    FILE* f = openDump(path);
    for (const Segment* s : segments->segments)
        fprintf(f, "%s\t%u\t%u\t%d\n", s->contig.c_str(), sites[(size_t)s->start].position,
                sites[(size_t)s->end - 1].position, s->count);
    closeDump(f, path);
}
