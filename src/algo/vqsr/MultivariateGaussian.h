// One component of the recalibration mixtures: a multivariate Gaussian over the normalised annotation values of
// the data (MultivariateGaussian), and the variational-Bayes component the mixtures actually hold
// (BayesianMultivariateGaussian) with the M-step that updates all components of a mixture from the data.
//
// Matrices are dense row-major d x d blocks of double; inversion and determinants go through LAPACK's Cholesky
// routines. A component is written by one thread (randomisation, M-step finish steps, precomputes) while no task
// reads it; evaluateLog10 and squaredDistance only read and may be called from many pool tasks at once.
// Errors: a covariance that cannot be factored throws std::domain_error ("Singular matrix", "Failed matrix
// inverse"); nothing here catches it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <vector>

namespace JavaUtil {
class Random;
}
class Datum;
class thread_coop;

// Dense row-major matrix of double: element (i, j) at i * size2() + j.
struct Matrix {
    Matrix() = default;
    Matrix(int rows, int cols) { resize(rows, cols); }
    void resize(int rows, int cols) {
        r = rows, c = cols;
        data.assign((size_t)rows * (size_t)cols, 0.0);
    }
    void zero() { std::fill(data.begin(), data.end(), 0.0); }
    int size1() const { return r; }
    int size2() const { return c; }
    double& operator()(int i, int j) { return data[(size_t)i * (size_t)c + (size_t)j]; }
    double operator()(int i, int j) const { return data[(size_t)i * (size_t)c + (size_t)j]; }
    double* row(int i) { return data.data() + (size_t)i * (size_t)c; }

    int r = 0, c = 0;
    std::vector<double> data;
};
using Vector = std::vector<double>;

// m(i, j) = m(j, i) for every j < i: the upper triangle made into the whole symmetric matrix.
void copyUpperToLower(Matrix& m);
// log|m| through a Cholesky factor, with logFunction natural or base 10. A failed factorisation is reported on the
// standard error stream and gives logFunction of the smallest normal double.
double choleskyLogDeterminant(const Matrix& m, double (*logFunction)(double));

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int d);
    virtual ~MultivariateGaussian() = default;

    void randomizeMu(JavaUtil::Random& random);
    void randomizeSigma(JavaUtil::Random& random);
    double squaredDistance(const double* x) const;
    void precomputeInverse();
    // Adds c to the diagonal until the covariance factors (at most d times); a component without data becomes c
    // times the identity first. Ends with precomputeInverse. True when a factorisation succeeded.
    bool regularize(double c);
    void precomputeDenominator();
    void precomputeDenominatorVB(double sumHpLambda);
    // log10 density (after precomputeDenominator) or variational log10 weight (after precomputeDenominatorVB).
    double evaluateLog10(const Datum& datum) const;
    double evaluateLog10(const double* x) const;  // x: dimension values
    // evaluateLog10 of count packed rows, the i-th result at out[i * stride].
    void evaluateLog10Rows(const double* rows, int count, double* out, int stride) const;
    void print(FILE* out, const char* prefix) const;

    int32_t dimension;
    Vector mu;
    Matrix sigma;
    Matrix sigmaInverse;
    std::vector<const double*> sigmaInverseRows;
    double probSum = 0.0;
    double hp_a = 0.0;
    double hp_b = 0.0;
    double hp_lambda = 0.0;
    double cachedDenomLog10 = 0.0;

private:
    void refreshRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    BayesianMultivariateGaussian(int d, double shrinkage, double dirichlet, double priorCounts);

    void resetAccumulators(int parts, bool maximumLikelihood);
    void finishMu(int parts, const Vector& priorMu, double shrinkage);
    void finishSigma(int parts, const Vector& priorMu, const Matrix& priorSigma, bool maximumLikelihood,
                     double shrinkage, double dirichlet, double priorCounts);

    Matrix sigmaShift;
    Matrix sigmaScatter;
    double muWeight = 0.0;
    double priorMuWeight = 0.0;
    std::vector<double> partProbSum;
    std::vector<Vector> partMuSum;
    std::vector<Matrix> partSigmaSum;
};

// Runs body(part, begin, end) for the parts of n data of partsize each (P = (n - 1) / partsize + 1, so no data
// give one empty part when partsize > 1): on the pool's threads, which take the parts in turn, or inline in part
// order without a pool. Every part runs before the first stored exception (lowest part) is rethrown.
void runParts(thread_coop* pool, int n, int partsize, const std::function<void(int, int, int)>& body);

// Rows per part for a pass whose data do not depend on each other (its result does not depend on the choice): about
// sixteen parts per pool thread and at least 512 rows; every row in one part without a pool.
int taskRows(thread_coop* pool, int n);
// The annotation values of the data packed row after row (n x d), filled in tasks of taskRows.
void packRows(const std::vector<Datum*>& data, int d, std::vector<double>& rows, thread_coop* pool);

using ResponsibilityRows = std::vector<std::vector<double>>;

// One component's sums over rows [begin, end): probSum += the responsibilities, muSum[j] += the weighted values.
void accumMu(const double* rows, int d, const double* resp, int begin, int end, double* muSum, double* probSum);
// One component's weighted scatter about mu over rows [begin, end), upper triangle, added to scatter.
void accumSigma(const double* rows, int d, const double* resp, const double* mu, int begin, int end,
                Matrix& scatter);
// The M-step of all components (variational, or maximum likelihood with zero priors and parameters) over n packed
// rows. The sums are kept per part of partsize rows and per component, each one task, and added in part order.
void mStepAll(const double* rows, int n, const ResponsibilityRows& resp,
              const std::vector<BayesianMultivariateGaussian*>& components, const Vector& priorMu,
              const Matrix& priorSigma, thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
              int partsize, bool maximumLikelihood);
// The same over the data's values.
void mStepAll(const std::vector<Datum*>& data, const ResponsibilityRows& resp,
              const std::vector<BayesianMultivariateGaussian*>& components, const Vector& priorMu,
              const Matrix& priorSigma, thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
              int partsize, bool maximumLikelihood);
