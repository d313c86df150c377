// GaussianMixtureModel: the mixture of BayesianMultivariateGaussian components that VarCal trains twice (good
// and bad variants) by variational Bayes EM, and the scoring of data with a trained mixture (log10 likelihood,
// contrastive log-odds, Monte-Carlo marginalisation of missing annotations) with the culprit annotation.
//
// Every pass that sums over the data is cut into parts of `partsize` data run on the pool (inline without one)
// and combined on the calling thread in part order; passes whose data stand alone (responsibilities, k-means
// assignment, complete-data scores) use parts of their own size. So results depend on the seed and `partsize` but
// never on the thread count. The model owns its components, not the data nor the generator (the owner's). It is used by
// one thread; only the task bodies run on pool threads, each writing data of its own part.
// Errors: exceptions of tasks (matrix errors such as std::domain_error "Singular matrix") reach the caller after
// every task of the step has finished, the lowest part's first.
#pragma once

#include <atomic>
#include <cstdio>
#include <vector>

#include "algo/vqsr/MultivariateGaussian.h"
#include "algo/vqsr/VarCalParam.h"

class GaussianMixtureModel {
public:
    GaussianMixtureModel(int numGaussians, int numAnnotations, const VarCalParam& params, JavaUtil::Random* random);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    // Training.
    void runVBEM(std::vector<Datum*>& data);
    void initRandomModel(std::vector<Datum*>& data, int kmeansIterations);
    // One k-means iteration: every datum is assigned to its nearest mean and, in the same pass, added to that
    // cluster's part sums; then the means are replaced by the cluster averages (a fresh random mean when empty).
    void kmeansIteration(std::vector<Datum*>& data);
    void EStep(std::vector<Datum*>& data);
    void MStep(std::vector<Datum*>& data);
    double updateMixtureWeights();
    void evaluateModelParam(std::vector<Datum*>& data);
    void print(FILE* out) const;

    // Scoring.
    void evaluateData(std::vector<Datum*>& data, bool contrastive);
    // Scores data [begin, end) in order; complete (may be null), indexed like data, holds the log10 likelihood of
    // every datum without missing values.
    void evaluatePart(std::vector<Datum*>& data, int begin, int end, bool contrastive, JavaUtil::Random* generator,
                      const double* complete = nullptr);
    double datumLog10(Datum* datum, JavaUtil::Random* generator) const;
    // The log10 mixture likelihood of dimension values.
    double fullLog10(const double* x) const;
    double marginalDatumLog10(Datum* datum, JavaUtil::Random* generator) const;
    double annotationLog10(const Datum* datum, int annotation) const;

    static void normalizeLog10InPlace(std::vector<double>& values, bool keepLog10);
    static double sumPow10(const std::vector<double>& values, bool returnLog10);
    // The seed of part j's scoring generator from the base draw (32-bit mix, sign-extended).
    static int64_t partSeed(int32_t base, int part);

    int32_t numGaussians;
    VarCalParam params;
    Vector priorMu;
    Matrix priorSigma;
    std::vector<BayesianMultivariateGaussian*> gaussians;
    std::vector<double> mixtureWeightLog10;
    ResponsibilityRows responsibilities;
    bool readyForEvaluation = false;
    std::atomic<bool> modelOk{true};
    JavaUtil::Random* random;
    thread_coop* pool = nullptr;

private:
    // The data's values packed row after row (kept from one pass to the next while the same list is trained).
    const double* packedRows(const std::vector<Datum*>& data);
    void releaseRows();

    std::vector<double> rows;
    std::vector<int> nearest;  // k-means: each datum's nearest mean, -1 for none
    Datum* const* packedFrom = nullptr;
    size_t packedCount = 0;
};

// Sets every datum's culprit: the annotation with the lowest good-minus-bad one-dimensional log10 likelihood.
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad);
