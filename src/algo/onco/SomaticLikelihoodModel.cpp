/*
 * Scores alleles by log10 odds: the evidence for a model with all alleles minus the evidence for a
 * model lacking the allele in question. For each model the read matrix is filtered and given
 * linear values, then a Dirichlet over allele fractions is fitted by alternating between read
 * assignments and pseudocounts, and the evidence is computed from that fit. Matrices are flat, one
 * row per read and one column per allele, and the log10 and linear copies must stay aligned.
 */
#include "algo/onco/SomaticLikelihoodModel.h"

#include <atomic>
#include <cassert>
#include <cmath>

#include "base/Logger.h"
#include "base/MathUtil.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr double kEuler = 0.5772156649015329;

Logger logger("SomaticLikelihoodModel");
std::atomic<bool> warnedIterations{false};

// A row that cannot carry weight: every linear value is 0 or not a number.
bool deadRow(const double* row, size_t n) {
    for (size_t a = 0; a < n; ++a)
        if (row[a] > 0) return false;
    return true;
}

}  // namespace

double SomaticLikelihoodModel::digamma(double x) {
    assert(x > 0. && "x > 0.");
    if (x <= 1e-5) return -kEuler - 1 / x;
    // psi(x) = psi(x + 1) - 1/x, climbed to 49 and unwound in the same order as the recursion.
    double steps[50];
    // An x just above 1e-5 takes 49 steps to reach 49, so 50 slots suffice; a higher limit would
    // need a larger array.
    int n = 0;
    while (x < 49) {
        steps[n++] = x;
        x += 1;
    }
    const double d = 1 / (x * x);
    // This asymptotic series is accurate only for large x, which is why x is climbed first.
    double v = std::log(x) - 0.5 / x - d / 12 + d * d / 120 - d * d * d / 252;
    while (n > 0) v -= 1 / steps[--n];
    return v;
}

// Takes log10 of Gamma(sum) over the product of Gamma(a), in logs so that large counts do not
// overflow. For {2, 1} it is log10(2), about 0.301.
double SomaticLikelihoodModel::log10DirichletNormalization(const std::vector<double>& alpha) {
    double sum = 0, lg = 0;
    for (double a : alpha) {
        sum += a;
        lg += lnGamma(a);
    }
    return (lnGamma(sum) - lg) * kLog10E;
}

// Exponentials of the expected log fractions, so they sum to less than 1: alpha {1, 1} gives
// exp(-0.577 - 0.423), about 0.368, for both. Entries must be positive for digamma.
void SomaticLikelihoodModel::getEffectiveFractions(const std::vector<double>& alpha, std::vector<double>& out) {
    double sum = 0;
    for (double a : alpha) sum += a;
    const double psiSum = digamma(sum);
    out.resize(alpha.size());
    for (size_t i = 0; i < alpha.size(); ++i) out[i] = std::exp(digamma(alpha[i]) - psiSum);
}

bool SomaticLikelihoodModel::linearRow(const double* log10Row, size_t n, double* out) {
    double mx = -INFINITY;
    for (size_t a = 0; a < n; ++a) {
        out[a] = std::pow(10.0, log10Row[a]);
        if (std::isfinite(log10Row[a]) && log10Row[a] > mx) mx = log10Row[a];
    }
    if (!deadRow(out, n)) return true;
    if (!std::isfinite(mx)) return false;
    // Every value underflowed, so the row is scaled by its largest entry: {-400, -402} becomes {1,
    // 0.01}. The scale cancels when a read's weights are normalised.
    for (size_t a = 0; a < n; ++a) out[a] = std::pow(10.0, log10Row[a] - mx);
    return true;
}

void SomaticLikelihoodModel::getEffectiveCounts(size_t nRead, size_t nAllele, const std::vector<double>& L,
                                                const std::vector<double>& alpha, std::vector<double>& counts) {
    counts.assign(nAllele, 0.0);
    std::vector<double> f, q(nAllele);
    getEffectiveFractions(alpha, f);
    for (size_t r = 0; r < nRead; ++r) {
        const double* row = L.data() + r * nAllele;
        if (deadRow(row, nAllele)) continue;
        double s = 0;
        for (size_t a = 0; a < nAllele; ++a) s += (q[a] = f[a] * row[a]);
        if (!(s > 0)) continue;
        // A read adds 1 in total, split by weight: with equal fractions, the row {0.9, 0.1} adds
        // 0.9 and 0.1.
        for (size_t a = 0; a < nAllele; ++a) counts[a] += q[a] / s;
    }
}

void SomaticLikelihoodModel::getAlleleFractionsPosterior(size_t nRead, size_t nAllele, const std::vector<double>& L,
                                                         const std::vector<double>& prior, std::vector<double>& alpha) {
    assert(L.size() == nRead * nAllele && "likelihoods.size() == nRead * nAllele");
    assert(prior.size() == nAllele && "priorPseudocounts.size() == nAllele");
    // The flat start overwrites alpha before prior is read, so the two must not be the same
    // vector.
    alpha.assign(nAllele, 1.0);
    std::vector<double> counts, next(nAllele);
    for (int it = 0;; ++it) {
        getEffectiveCounts(nRead, nAllele, L, alpha, counts);
        double S = 0, D = 0;
        for (size_t a = 0; a < nAllele; ++a) {
            next[a] = counts[a] + prior[a];
            S += next[a];
            D += std::fabs(next[a] - alpha[a]);
        }
        alpha.swap(next);
        if (D < 0.001 * S) return;
        if (it + 1 >= kMaxIterations) {
            // The exchange lets a single caller log, even across threads; the last alpha is still
            // used.
            if (!warnedIterations.exchange(true))
                logger.warn("allele fraction fit stopped after %d iterations", kMaxIterations);
            return;
        }
    }
}

// Variational evidence: the change in Dirichlet normalization from prior to posterior, plus each
// read's expected log10 likelihood and assignment entropy. Likelihoods come from the log10 rows,
// so rescaled linear rows keep their true magnitude here.
double SomaticLikelihoodModel::log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10L,
                                             const std::vector<double>& L, const std::vector<double>& prior) {
    assert(log10L.size() == nRead * nAllele && "log10Likelihoods.size() == nRead*nAllele");
    assert(L.size() == log10L.size() && "likelihoods.size() == log10Likelihoods.size()");
    assert(prior.size() == nAllele && "priorPseudocounts.size() == nAllele");
    std::vector<double> alpha, f, q(nAllele);
    getAlleleFractionsPosterior(nRead, nAllele, L, prior, alpha);
    double total = log10DirichletNormalization(prior) - log10DirichletNormalization(alpha);
    getEffectiveFractions(alpha, f);
    for (size_t r = 0; r < nRead; ++r) {
        const double* row = L.data() + r * nAllele;
        const double* lrow = log10L.data() + r * nAllele;
        if (deadRow(row, nAllele)) continue;
        double t = 0;
        for (size_t a = 0; a < nAllele; ++a) t += (q[a] = row[a] * f[a]);
        if (!(t > 0)) continue;
        const double inv = 1 / t;
        double term = 0;
        for (size_t a = 0; a < nAllele; ++a) {
            const double rho = q[a] * inv;
            // An allele without weight adds nothing, also when its log10 likelihood is -inf.
            if (rho > 0) term += rho * lrow[a];
            // rho * log10(rho) tends to 0, so tiny weights are skipped; at rho = 0 the product
            // would be NaN.
            if (rho >= 1e-8) term -= rho * std::log10(rho);
        }
        total += term;
    }
    return total;
}

namespace {

// The rows of a log10 matrix without column `skip` (none when skip >= n), with their linear values; rows
// without a finite value are left out. Returns the number of rows kept.
size_t modelRows(size_t nRead, size_t n, const std::vector<double>& log10L, size_t skip, std::vector<double>& lg,
                 std::vector<double>& L) {
    const size_t m = skip < n ? n - 1 : n;
    lg.clear();
    L.clear();
    std::vector<double> row(m), lin(m);
    size_t rows = 0;
    for (size_t r = 0; r < nRead; ++r) {
        const double* src = log10L.data() + r * n;
        for (size_t a = 0, k = 0; a < n; ++a)
            if (a != skip) row[k++] = src[a];
        // Conversion must follow the column removal, because underflow and scaling depend on the
        // columns left. A row {-inf, -3} is dropped when column 1 is skipped.
        if (!SomaticLikelihoodModel::linearRow(row.data(), m, lin.data())) continue;
        lg.insert(lg.end(), row.begin(), row.end());
        L.insert(L.end(), lin.begin(), lin.end());
        ++rows;
    }
    return rows;
}

}  // namespace

void SomaticLikelihoodModel::alleleLog10Odds(size_t nRead, size_t nAllele, const std::vector<double>& log10L,
                                             std::vector<double>& out) {
    out.assign(nAllele > 0 ? nAllele - 1 : 0, 0.0);
    if (nAllele == 0) return;
    std::vector<double> lg, L;
    size_t rows = modelRows(nRead, nAllele, log10L, nAllele, lg, L);
    const double full = log10Evidence(rows, nAllele, lg, L, std::vector<double>(nAllele, 1.0));
    const std::vector<double> prior(nAllele - 1, 1.0);
    for (size_t i = 1; i < nAllele; ++i) {
        rows = modelRows(nRead, nAllele, log10L, i, lg, L);
        // Allele 0 stays in every model, so slot i - 1 belongs to allele i. Positive odds favour
        // keeping the allele. One read with log10 likelihoods {0, 0} gives about -0.105 - 0, a
        // small cost for an allele that explains nothing extra.
        out[i - 1] = full - log10Evidence(rows, nAllele - 1, lg, L, prior);
    }
}
