/*
 * Holds the arithmetic of a single Gaussian component, the M-step over all components and the
 * helper that spreads work over a pool. A component's covariance must be turned into a cached
 * inverse and denominator by one of the precompute methods before it can be evaluated. mStepAll
 * resets the components, sums weights and means per part, finishes the means, sums the scatter
 * around them and finishes the covariances. Tasks write to per-part slots, which the calling
 * thread then merges in part order.
 */
#include "algo/vqsr/MultivariateGaussian.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "algo/vqsr/VariantDatum.h"
#include "base/JavaUtil.h"
#include "base/Lapack.h"
#include "base/Stats.h"
#include "base/Timer.h"
#include "base/thread_coop.h"

// LAPACK counts by columns while Matrix keeps its rows contiguous, so the triangle LAPACK calls
// "L" is the upper one here. accumSigma fills the upper triangle as well, and both rely on this
// mirroring.
void copyUpperToLower(Matrix& m) {
    for (int i = 1; i < m.size1(); ++i)
        for (int j = 0; j < i && j < m.size2(); ++j) m(i, j) = m(j, i);
}

// The determinant is the squared product of the factor's diagonal: diag(4, 9) has the factor
// diagonal 2, 3, and 2 * (log 2 + log 3) = log 36. logFunction chooses the base, log10 for scoring
// and the natural logarithm for the E-step. A failed factorisation does not throw but yields the
// logarithm of a tiny positive number.
double choleskyLogDeterminant(const Matrix& m, double (*logFunction)(double)) {
    // dpotrf overwrites its input, so it works on a copy and the covariance stays intact.
    std::vector<double> a = m.data;
    const int n = m.size1();
    if (n <= 0) return 0;
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    if (info != 0) {
        fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
        return logFunction(2.2250738585072014e-308);
    }
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += logFunction(a[(size_t)i * (size_t)(m.size2() + 1)]);
    return 2 * sum;
}

// The factorisation accepts any positive pivot, however small. A covariance whose data all share one value in some
// direction leaves only rounding residue there (the weighted mean differs from that value in its last bits), so its
// pivot is ~1e-30 of the others instead of exactly 0: numerically it is as singular as an exact zero. Returns the
// 1-based index of the first pivot whose square is within rounding of 0 (d x epsilon x the largest diagonal), as
// dpotrf reports a non-positive one, or 0.
static int numericallySingularPivot(const Matrix& m, const std::vector<double>& factor) {
    const int n = m.size1();
    double largest = 0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, fabs(m(i, i)));
    // For d = 8 and a largest diagonal of 1 the tolerance is about 1.8e-15, so a squared pivot of
    // 1e-30 counts as zero. The factor holds square roots of the pivots, hence p * p.
    const double tol = n * DBL_EPSILON * largest;
    for (int i = 0; i < n; ++i) {
        const double p = factor[(size_t)i * (size_t)(n + 1)];
        if (p * p <= tol) return i + 1;
    }
    return 0;
}

// The row pointers stay null until refreshRows runs, so a new component cannot be evaluated before
// one of the denominator methods has been called.
MultivariateGaussian::MultivariateGaussian(int d)
    : dimension(d), mu((size_t)d, 0.0), sigma(d, d), sigmaInverse(d, d), sigmaInverseRows((size_t)d, nullptr) {}

void MultivariateGaussian::randomizeMu(JavaUtil::Random& random) {
    // nextDouble lies in [0, 1), so each coordinate lies in [-4, 4).
    for (int i = 0; i < dimension; ++i) mu[(size_t)i] = 8 * random.nextDouble() - 4;
}

void MultivariateGaussian::randomizeSigma(JavaUtil::Random& random) {
    const int d = dimension;
    Matrix r(d, d);
    for (int i = 0; i < d; ++i)
        for (int j = i; j < d; ++j) {
            // Each entry has a magnitude in [0.55, 1.8) and a random sign. As no diagonal entry of
            // the triangular r can be 0, r times its transpose is positive definite and the first
            // E-step can invert it. Each entry takes two draws, so changing the loop order changes
            // the model a seed gives.
            double v = 1.25 * random.nextDouble() + 0.55;
            if (random.nextBoolean()) v = -v;
            r(j, i) = v;
            if (j > i) r(i, j) = 0;
        }
    Matrix s(d, d);
    for (int a = 0; a < d; ++a)
        for (int b = 0; b < d; ++b) {
            double sum = 0;
            for (int k = 0; k < d; ++k) sum += r(a, k) * r(b, k);
            s(a, b) = sum;
        }
    sigma = std::move(s);
}

// Plain Euclidean distance for k-means; the covariance is not used, as it is not drawn until the
// clustering is done.
double MultivariateGaussian::squaredDistance(const double* x) const {
    double sum = 0;
    for (int i = 0; i < dimension; ++i) {
        const double diff = mu[(size_t)i] - x[i];
        sum += diff * diff;
    }
    return sum;
}

// dpotri needs the factor that dpotrf left in the same array. It fills one triangle, and the
// mirroring is needed because evaluation reads whole rows. sigmaInverse is replaced only after
// both steps succeed, so an exception leaves the old one in place. Replacing it makes the pointers
// in sigmaInverseRows stale until refreshRows is called.
void MultivariateGaussian::precomputeInverse() {
    std::vector<double> a = sigma.data;
    const int n = sigma.size1();
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    if (info != 0) throw std::domain_error("Singular matrix");
    dpotri_("L", &n, a.data(), &n, &info);
    if (info != 0) throw std::domain_error("Failed matrix inverse");
    Matrix inverse;
    inverse.r = sigma.size1();
    inverse.c = sigma.size2();
    inverse.data = std::move(a);
    copyUpperToLower(inverse);
    sigmaInverse = std::move(inverse);
}

// Makes the covariance invertible by adding c to its diagonal until a check passes, at most d
// times. The addition of the last round is not checked again, so false means that no check passed,
// not that the inverse failed; an inverse that fails throws from precomputeInverse.
bool MultivariateGaussian::regularize(double c) {
    const int d = sigma.size1();
    if (probSum < 1e-10) {
        // A component with practically no weight has no usable covariance and gets c times the
        // identity; the lifted probSum keeps the logarithm of its weight finite.
        probSum = 1e-10;
        sigma.zero();
        for (int i = 0; i < d; ++i) sigma(i, i) = c;
    }
    bool ok = false;
    for (int attempt = 0; attempt < d; ++attempt) {
        std::vector<double> a = sigma.data;
        int info = 0;
        dpotrf_("L", &d, a.data(), &d, &info);
        // Checked only when the factorisation succeeded, since otherwise the factor is incomplete.
        if (info == 0) info = numericallySingularPivot(sigma, a);
        if (info == 0) {
            ok = true;
            break;
        }
        // A negative info reports a bad argument, which a larger diagonal cannot cure.
        if (info < 0) break;
        for (int i = 0; i < d; ++i) sigma(i, i) += c;
    }
    precomputeInverse();
    return ok;
}

// The pointers lead into the storage of sigmaInverse, so this has to follow each precomputeInverse
// before the next evaluation.
void MultivariateGaussian::refreshRows() {
    sigmaInverseRows.assign((size_t)dimension, nullptr);
    for (int i = 0; i < dimension && i < sigmaInverse.size1(); ++i) sigmaInverseRows[(size_t)i] = sigmaInverse.row(i);
}

// Prepares the ordinary normal density in log10 for scoring. The mixture weight is not part of it;
// fullLog10 adds that.
void MultivariateGaussian::precomputeDenominator() {
    precomputeInverse();
    refreshRows();
    cachedDenomLog10 = -(dimension / 2.0) * 0.798179868358115 - 0.5 * choleskyLogDeterminant(sigma, log10);
}

// Prepares the expected log density under the current hyperparameters for the E-step. The digamma
// arguments run from hp_a / 2 down to (hp_a - d + 1) / 2, so hp_a should exceed d - 1 to keep them
// positive: 10, 9.5 and 9 for hp_a = 20 and d = 3.
void MultivariateGaussian::precomputeDenominatorVB(double sumHpLambda) {
    precomputeInverse();
    // After a Bayesian M-step sigma is an undivided scatter sum, so multiplying its inverse by
    // hp_a gives the expected precision. The inverse is computed afresh above, otherwise the
    // factor would pile up from one iteration to the next.
    for (double& v : sigmaInverse.data) v *= hp_a;
    refreshRows();
    const int d = dimension;
    double digammaSum = 0;
    for (int k = 0; k < d; ++k) digammaSum += digamma((hp_a - k) * 0.5);
    const double logDet = choleskyLogDeterminant(sigma, log);
    const double lambdaTerm = 0.5 * (d * 0.6931471805599453 + (digammaSum - logDet));
    const double piTerm = digamma(hp_lambda) - digamma(sumHpLambda);
    const double betaTerm = -d / (2 * hp_b);
    // The terms are natural logarithms; the division brings them to log10, the unit evaluateLog10
    // works in.
    cachedDenomLog10 = (betaTerm + (piTerm + lambdaTerm)) / 2.302585092994046;
}

double MultivariateGaussian::evaluateLog10(const Datum& datum) const { return evaluateLog10(datum.x.data()); }

// Computes the quadratic form of x - mu with the cached inverse, one row at a time. It serves both
// the E-step and scoring; which density comes out depends on the precompute method that ran last.
double MultivariateGaussian::evaluateLog10(const double* x) const {
    const int d = dimension;
    if (d < 1) return cachedDenomLog10;
    double diff[d];
    for (int j = 0; j < d; ++j) diff[j] = x[j] - mu[(size_t)j];
    double q = 0;
    for (int i = 0; i < d; ++i) {
        const double* row = sigmaInverseRows[(size_t)i];
        double s = 0;
        for (int j = 0; j < d; ++j) s += row[j] * diff[j];
        q += s * diff[i];
    }
    return cachedDenomLog10 - q * 0.21714724095162588;
}

// The stride lets several components interleave their results in one table, as EStep does with one
// column per component. With count 5 and stride 3 the rows go to out[0], 3, 6, 9 and 12.
void MultivariateGaussian::evaluateLog10Rows(const double* rows, int count, double* out, int stride) const {
    const int d = dimension;
    if (d < 1) {
        for (int i = 0; i < count; ++i) out[(size_t)i * (size_t)stride] = cachedDenomLog10;
        return;
    }
    // Two rows at a time, one per lane: each lane does the operations of evaluateLog10 in its order, so the values
    // are the same to the bit.
    typedef double Pair __attribute__((vector_size(16)));
    Pair diff[d];
    int i = 0;
    for (; i + 1 < count; i += 2) {
        const double* a = rows + (size_t)i * (size_t)d;
        const double* b = a + d;
        for (int j = 0; j < d; ++j) diff[j] = Pair{a[j] - mu[(size_t)j], b[j] - mu[(size_t)j]};
        Pair q = {0, 0};
        for (int r = 0; r < d; ++r) {
            const double* row = sigmaInverseRows[(size_t)r];
            Pair s = {0, 0};
            for (int j = 0; j < d; ++j) s += Pair{row[j], row[j]} * diff[j];
            q += s * diff[r];
        }
        const Pair v = Pair{cachedDenomLog10, cachedDenomLog10} - q * 0.21714724095162588;
        out[(size_t)i * (size_t)stride] = v[0];
        out[(size_t)(i + 1) * (size_t)stride] = v[1];
    }
    // An odd count leaves one last row without a partner.
    if (i < count) out[(size_t)i * (size_t)stride] = evaluateLog10(rows + (size_t)i * (size_t)d);
}

void MultivariateGaussian::print(FILE* out, const char* prefix) const {
    const int n = sigma.size1();
    double det = 1;
    if (n > 0) {
        std::vector<double> a = sigma.data;
        std::vector<int> pivots((size_t)n);
        int info = 0;
        // The LU factorisation also gives a determinant for a matrix that is not positive
        // definite, where Cholesky would fail. The determinant is the product of the diagonal, and
        // each row exchange, seen as a pivot that differs from its own 1-based position, flips the
        // sign.
        dgetrf_(&n, &n, a.data(), &n, pivots.data(), &info);
        for (int i = 0; i < n; ++i) {
            det *= a[(size_t)i * (size_t)(n + 1)];
            if (pivots[(size_t)i] != i + 1) det = -det;
        }
    }
    fprintf(out, "%shp_a = %g, hp_b = %g, hp_lambda = %g, probSum = %g, cachedDenomLog10 = %g, det = %g\n", prefix,
            hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
    char buf[64];
    std::string line = std::string(prefix) + "mu = [ ";
    for (double v : mu) {
        snprintf(buf, sizeof buf, "%5.6f\t", v);
        line += buf;
    }
    // Drops the tab left after the last number.
    if (!mu.empty()) line.pop_back();
    line += " ]";
    fprintf(out, "%s\n", line.c_str());
    for (int i = 0; i < dimension; ++i) {
        line = i == 0 ? std::string(prefix) + "sigma = " : std::string("        ") + prefix;
        for (int j = 0; j < sigma.size2(); ++j) {
            snprintf(buf, sizeof buf, "%5.6f\t", sigma(i, j));
            line += buf;
        }
        if (sigma.size2() > 0) line.pop_back();
        fprintf(out, "%s\n", line.c_str());
    }
}

// ---- Bayesian component and the M-step ----------------------------------------------------------------------

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int d, double shrinkage, double dirichlet,
                                                           double priorCounts)
    : MultivariateGaussian(d), sigmaShift(d, d), sigmaScatter(d, d) {
    // The hyperparameters start at their prior values, because the first E-step reads them before
    // any M-step has updated them.
    hp_a = priorCounts;
    hp_b = shrinkage;
    hp_lambda = dirichlet;
    cachedDenomLog10 = 0;
}

// Must run on the calling thread before the tasks, which index the part slots without resizing
// them. Matrices of the right size are zeroed and reused, which saves allocations in each
// iteration.
void BayesianMultivariateGaussian::resetAccumulators(int parts, bool maximumLikelihood) {
    probSum = maximumLikelihood ? 0 : 1e-10;
    std::fill(mu.begin(), mu.end(), 0.0);
    sigma.zero();
    sigmaShift.zero();
    sigmaScatter.zero();
    const int d = dimension;
    partProbSum.resize((size_t)parts);
    partMuSum.resize((size_t)parts);
    partSigmaSum.resize((size_t)parts);
    for (int p = 0; p < parts; ++p) {
        partProbSum[(size_t)p] = 0;
        partMuSum[(size_t)p].assign((size_t)d, 0.0);
        if (partSigmaSum[(size_t)p].size1() != d)
            partSigmaSum[(size_t)p].resize(d, d);
        else
            partSigmaSum[(size_t)p].zero();
    }
}

// Leaves mu as the plain weighted mean, since accumSigma must measure the scatter around it; the
// pull towards the prior mean waits for finishSigma. With probSum 99 and shrinkage 1, muWeight is
// 0.99.
void BayesianMultivariateGaussian::finishMu(int parts, const Vector& priorMu, double shrinkage) {
    const int d = dimension;
    for (int p = 0; p < parts; ++p) {
        probSum += partProbSum[(size_t)p];
        for (int j = 0; j < d; ++j) mu[(size_t)j] += partMuSum[(size_t)p][(size_t)j];
    }
    // Keeps the divisions defined for a component without data, also when shrinkage is 0: muWeight
    // is then 1 instead of 0/0.
    if (probSum < 1e-10) probSum = 1e-10;
    for (double& v : mu) v /= probSum;
    muWeight = probSum / (shrinkage + probSum);
    priorMuWeight = 1 - muWeight;
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) {
            const double di = mu[(size_t)i] - priorMu[(size_t)i], dj = mu[(size_t)j] - priorMu[(size_t)j];
            // Accounts for the distance between the data mean and the prior mean, and has to be
            // taken before finishSigma blends the two.
            sigmaShift(i, j) = dj * (di * (muWeight * shrinkage));
        }
}

void BayesianMultivariateGaussian::finishSigma(int parts, const Vector& priorMu, const Matrix& priorSigma,
                                               bool maximumLikelihood, double shrinkage, double dirichlet,
                                               double priorCounts) {
    const size_t n = sigma.data.size();
    for (int p = 0; p < parts; ++p)
        for (size_t e = 0; e < n; ++e) sigmaScatter.data[e] += partSigmaSum[(size_t)p].data[e];
    // The parts hold just the upper triangle, so the mirroring comes before the full matrices are
    // added.
    copyUpperToLower(sigmaScatter);
    for (size_t e = 0; e < n; ++e) sigma.data[e] += sigmaScatter.data[e];
    for (size_t e = 0; e < n; ++e) sigma.data[e] += priorSigma.data[e];
    for (size_t e = 0; e < n; ++e) sigma.data[e] += sigmaShift.data[e];
    // With muWeight 0.99, a data mean of 2 and a prior mean of 0 give 1.98.
    for (int i = 0; i < dimension; ++i) mu[(size_t)i] = priorMuWeight * priorMu[(size_t)i] + mu[(size_t)i] * muWeight;
    if (maximumLikelihood) {
        // Division by the weight turns the sum into a covariance for scoring. The other branch
        // leaves the sum undivided and records the weight in hp_a, which precomputeDenominatorVB
        // applies to the inverse.
        for (double& v : sigma.data) v /= probSum;
    } else {
        hp_a = priorCounts + probSum;
        hp_b = shrinkage + probSum;
        hp_lambda = probSum + dirichlet;
    }
}

// Calls body(part, begin, end) for consecutive ranges: n = 10 and partsize 4 give [0, 4), [4, 8)
// and [8, 10). For n = 0 the integer division still yields one empty part unless partsize is 1, so
// a body must accept begin == end. Without a pool an exception leaves at once and the later parts
// are not run.
void runParts(thread_coop* pool, int n, int partsize, const std::function<void(int, int, int)>& body) {
    const int parts = (n - 1) / partsize + 1;
    const int workers = pool ? std::min(parts, pool->thread_count()) : 0;
    if (workers < 1) {
        for (int p = 0; p < parts; ++p) body(p, p * partsize, std::min(n, (p + 1) * partsize));
        return;
    }
    // One task per pool thread; the tasks take the parts in turn from a shared counter, so a slow part holds up
    // no other and a step queues as many tasks as there are threads.
    std::atomic<int> next{0};
    std::vector<std::exception_ptr> errors((size_t)parts);
    auto work = [&] {
        // Relaxed order is enough: the counter just hands out distinct part numbers, and the
        // results become visible to the caller through the futures.
        for (int p; (p = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
            try {
                body(p, p * partsize, std::min(n, (p + 1) * partsize));
            } catch (...) {
                errors[(size_t)p] = std::current_exception();
            }
        }
    };
    std::vector<std::future<void>> futures;
    futures.reserve((size_t)workers);
    for (int w = 0; w < workers; ++w) futures.push_back(pool->submit(work));
    thread_coop::run(pool, 0);
    // Waits for each task before returning or throwing, since the tasks hold references to this
    // function's locals. Their exceptions were stored by part, so the choice of which to rethrow
    // does not depend on timing.
    for (auto& f : futures) f.get();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// The size depends on the thread count, so it suits passes whose data do not influence each other,
// not floating-point sums. With 8 threads there are up to 128 tasks: a million rows give 7813
// each, while 10000 rows fall to the minimum of 512. The lower bound of 1 avoids a division by
// zero in runParts.
int taskRows(thread_coop* pool, int n) {
    if (!pool || pool->thread_count() <= 1) return std::max(n, 1);
    const int tasks = 16 * pool->thread_count();
    return std::max(512, (n + tasks - 1) / tasks);
}

// Row i starts at i * d, and each datum must hold at least d values.
void packRows(const std::vector<Datum*>& data, int d, std::vector<double>& rows, thread_coop* pool) {
    const int n = (int)data.size();
    rows.resize((size_t)n * (size_t)d);
    runParts(pool, n, taskRows(pool, n), [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i)
            std::copy_n(data[(size_t)i]->x.data(), d, rows.data() + (size_t)i * (size_t)d);
    });
}

void accumMu(const double* rows, int d, const double* resp, int begin, int end, double* muSum, double* probSum) {
    static TimerStats* timer = getTimer("accumMu_compute");
    ScopedTimer t(timer);
    double w = 0;
    // Summed locally and added once at the end, so threads working on neighbouring parts do not
    // write to adjacent partProbSum entries for each row.
    double sum[d > 0 ? d : 1];
    std::fill(sum, sum + d, 0.0);
    for (int i = begin; i < end; ++i) {
        const double* x = rows + (size_t)i * (size_t)d;
        const double r = resp[i];
        w += r;
        for (int j = 0; j < d; ++j) sum[j] += x[j] * r;
    }
    *probSum += w;
    for (int j = 0; j < d; ++j) muSum[j] += sum[j];
}

// mu must be the finished mean of this M-step. Only entries with l >= j are computed, as the
// scatter is symmetric and finishSigma mirrors it.
void accumSigma(const double* rows, int d, const double* resp, const double* mu, int begin, int end,
                Matrix& scatter) {
    static TimerStats* timer = getTimer("accumSigma_compute");
    ScopedTimer t(timer);
    double sum[d > 0 ? d * d : 1];
    std::fill(sum, sum + d * d, 0.0);
    double diff[d > 0 ? d : 1];
    for (int i = begin; i < end; ++i) {
        const double* x = rows + (size_t)i * (size_t)d;
        const double r = resp[i];
        for (int j = 0; j < d; ++j) diff[j] = x[j] - mu[j];
        for (int j = 0; j < d; ++j) {
            double* row = sum + j * d;
            const double dr = diff[j] * r;
            for (int l = j; l < d; ++l) row[l] += diff[l] * dr;
        }
    }
    for (int j = 0; j < d; ++j)
        for (int l = j; l < d; ++l) scatter(j, l) += sum[j * d + l];
}

void mStepAll(const double* rows, int n, const ResponsibilityRows& resp,
              const std::vector<BayesianMultivariateGaussian*>& components, const Vector& priorMu,
              const Matrix& priorSigma, thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
              int partsize, bool maximumLikelihood) {
    const int parts = std::max((n - 1) / partsize + 1, 0);
    for (BayesianMultivariateGaussian* g : components) g->resetAccumulators(parts, maximumLikelihood);
    const int k = (int)components.size();
    // Returns before components[0] is read.
    if (k == 0) return;
    const int d = components[0]->dimension;
    // One step per part and component: a component's sums over a part run in row order whichever thread runs it.
    auto forEachPart = [&](const std::function<void(int, BayesianMultivariateGaussian&, const double*, int, int)>& f) {
        runParts(pool, parts * k, 1, [&](int task, int, int) {
            // Tasks are numbered part by part: with k = 3, task 7 is part 2, component 1. Each
            // part and component pair has its own slot, so no two tasks write to the same sums.
            const int p = task / k, c = task % k;
            const int begin = p * partsize, end = std::min(n, begin + partsize);
            f(p, *components[(size_t)c], resp[(size_t)c].data(), begin, end);
        });
    };
    forEachPart([&](int p, BayesianMultivariateGaussian& g, const double* r, int begin, int end) {
        accumMu(rows, d, r, begin, end, g.partMuSum[(size_t)p].data(), &g.partProbSum[(size_t)p]);
    });
    // runParts has returned, so all part sums are complete; the means must be finished here
    // because the next pass measures from them.
    for (BayesianMultivariateGaussian* g : components) g->finishMu(parts, priorMu, shrinkage);
    forEachPart([&](int p, BayesianMultivariateGaussian& g, const double* r, int begin, int end) {
        accumSigma(rows, d, r, g.mu.data(), begin, end, g.partSigmaSum[(size_t)p]);
    });
    for (BayesianMultivariateGaussian* g : components)
        g->finishSigma(parts, priorMu, priorSigma, maximumLikelihood, shrinkage, dirichlet, priorCounts);
}

// Takes unpacked data and packs them on each call; a caller that makes several passes over one
// list saves that by keeping the rows itself.
void mStepAll(const std::vector<Datum*>& data, const ResponsibilityRows& resp,
              const std::vector<BayesianMultivariateGaussian*>& components, const Vector& priorMu,
              const Matrix& priorSigma, thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
              int partsize, bool maximumLikelihood) {
    std::vector<double> rows;
    const int d = components.empty() ? 0 : components[0]->dimension;
    packRows(data, d, rows, pool);
    mStepAll(rows.data(), (int)data.size(), resp, components, priorMu, priorSigma, pool, shrinkage, dirichlet,
             priorCounts, partsize, maximumLikelihood);
}
