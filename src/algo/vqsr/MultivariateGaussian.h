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
// give one empty part when partsize > 1): as pool tasks joined in part order, or inline in part order without a
// pool. Every task finishes before the first stored exception (lowest part) is rethrown.
void runParts(thread_coop* pool, int n, int partsize, const std::function<void(int, int, int)>& body);

using ResponsibilityRows = std::vector<std::vector<double>>;

void accumMuAll(const std::vector<Datum*>& data, const ResponsibilityRows& resp,
                const std::vector<BayesianMultivariateGaussian*>& components, int begin, int end, int part);
void accumSigmaAll(const std::vector<Datum*>& data, const ResponsibilityRows& resp,
                   const std::vector<BayesianMultivariateGaussian*>& components, int begin, int end, int part);
// The M-step of all components (variational, or maximum likelihood with zero priors and parameters).
void mStepAll(const std::vector<Datum*>& data, const ResponsibilityRows& resp,
              const std::vector<BayesianMultivariateGaussian*>& components, const Vector& priorMu,
              const Matrix& priorSigma, thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
              int partsize, bool maximumLikelihood);
