/*
 * Trains a Gaussian mixture and scores data with it. Training alternates EStep, which fills the
 * responsibilities from the components' cached inverses and denominators, with MStep, which
 * rebuilds the components from those responsibilities; evaluateModelParam then replaces the
 * prior-weighted estimates with plain weighted ones. Scoring combines the component densities with
 * mixtureWeightLog10, so it has to follow training. A contrastive pass reads the lod left by an
 * earlier plain pass, and findCulprit compares two trained models one annotation at a time.
 */
#include "algo/vqsr/GaussianMixtureModel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <utility>

#include "algo/vqsr/VariantDatum.h"
#include "base/JavaUtil.h"
#include "base/Timer.h"

namespace {

// Subtracting the maximum makes the largest term 1, so the sum cannot underflow to 0 however small
// the inputs are. For {-1000, -1001} the terms become 1 and 0.1 and the results 0.909 and 0.091;
// taken directly, both powers would be 0 and the division 0/0.
void normalizeLog10(double* v, int n, bool keepLog10) {
    if (n <= 0) return;
    double m = v[0];
    for (int k = 1; k < n; ++k) m = std::max(m, v[k]);
    double sum = 0;
    for (int k = 0; k < n; ++k) {
        v[k] = pow(10.0, v[k] - m);
        sum += v[k];
    }
    for (int k = 0; k < n; ++k) v[k] /= sum;
    if (keepLog10)
        for (int k = 0; k < n; ++k) v[k] = log10(v[k]);
}

// Needs n >= 1, since v[0] is read unconditionally. With returnLog10 the maximum is added back
// after the logarithm, so {-400, -400} gives about -399.7, while the linear result for the same
// input underflows to 0.
double sumPow10(const double* v, int n, bool returnLog10) {
    double m = v[0];
    for (int k = 1; k < n; ++k) m = std::max(m, v[k]);
    double s = 0;
    for (int k = 0; k < n; ++k) s += pow(10.0, v[k] - m);
    return returnLog10 ? log10(s) + m : pow(10.0, m) * s;
}

// The bits take precedence over the value: marginalDatumLog10 writes draws into x, and a NaN test
// would no longer find those positions after the first draw.
bool isMissing(const Datum& d, size_t j) {
    return d.missingBits.empty() ? std::isnan(d.x[j]) : (bool)d.missingBits[j];
}

}  // namespace

// The length of priorMu serves as the number of annotations throughout the class. The weights
// start equal, for example log10(0.25) = -0.602 each for four components, and the first
// updateMixtureWeights measures its change against them.
GaussianMixtureModel::GaussianMixtureModel(int k, int d, const VarCalParam& p, JavaUtil::Random* random)
    : numGaussians(k), params(p), priorMu((size_t)d, 0.0), priorSigma(d, d), random(random) {
    for (int i = 0; i < d; ++i) priorSigma(i, i) = 1.0 / 200.0;
    for (int i = 0; i < k; ++i)
        gaussians.push_back(new BayesianMultivariateGaussian(d, params.shrinkage, params.dirichlet, params.prior_counts));
    mixtureWeightLog10.assign((size_t)k, log10(1.0 / k));
    responsibilities.assign((size_t)k, {});
}

// kmeansIteration leaves pointers to these components in the data's assignment fields; they must
// not be followed once the model is gone.
GaussianMixtureModel::~GaussianMixtureModel() {
    for (BayesianMultivariateGaussian* g : gaussians) delete g;
}

void GaussianMixtureModel::normalizeLog10InPlace(std::vector<double>& values, bool keepLog10) {
    normalizeLog10(values.data(), (int)values.size(), keepLog10);
}

double GaussianMixtureModel::sumPow10(const std::vector<double>& values, bool returnLog10) {
    return ::sumPow10(values.data(), (int)values.size(), returnLog10);
}

// The sum is unsigned so that it wraps around, while base >> 2 shifts the signed value and carries
// its sign. For base 1 and part 0 the sum is 64 + 0 + 0x9E3779B9 = 0x9E3779F9, and the xor with 1
// gives 0x9E3779F8, a negative seed after sign extension; part 1 gives 0x9E3779FB.
int64_t GaussianMixtureModel::partSeed(int32_t base, int part) {
    const uint32_t b = (uint32_t)base;
    const uint32_t mixed = ((b << 6) + (uint32_t)(base >> 2) + 0x9E3779B9u + (uint32_t)part) ^ b;
    return (int64_t)(int32_t)mixed;
}

// ---- training -----------------------------------------------------------------------------------------------

const double* GaussianMixtureModel::packedRows(const std::vector<Datum*>& data) {
    // The list is recognised by its storage address and length alone. Values changed behind the
    // same pointers go unnoticed, which is why runVBEM releases the rows before it packs them.
    if (packedFrom != data.data() || packedCount != data.size()) {
        packRows(data, (int)priorMu.size(), rows, pool);
        packedFrom = data.data();
        packedCount = data.size();
    }
    return rows.data();
}

void GaussianMixtureModel::releaseRows() {
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    std::vector<double>().swap(rows);
    std::vector<int>().swap(nearest);
    packedFrom = nullptr;
    packedCount = 0;
}

void GaussianMixtureModel::runVBEM(std::vector<Datum*>& data) {
    // The values are packed once for the whole training: every pass below reads them row after row.
    releaseRows();
    packedRows(data);
    initRandomModel(data, params.kmeans_iter);
    if (params.debug) {
        fprintf(stderr, "Model after random init\n");
        print(stderr);
    }
    for (int i = 0; i < params.max_iter; ++i) {
        EStep(data);
        MStep(data);
        const double delta = updateMixtureWeights();
        if (params.debug) fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        // With min_iter = 5 the earliest stop is at i = 4, after five full iterations. A NaN delta
        // fails the comparison, so the loop then runs on to max_iter.
        if (i >= params.min_iter - 1 && params.prob_tol > delta) break;
    }
    // Works from the responsibilities of the last EStep and still reads the packed rows, so it
    // comes before their release.
    evaluateModelParam(data);
    releaseRows();
    if (params.debug) {
        fprintf(stderr, "Model after EM\n");
        print(stderr);
    }
}

// The order of the draws is part of the result for a given seed: first the means, then the
// replacements for empty clusters inside k-means, then the covariances. The covariances must be
// set before the first EStep, which inverts them.
void GaussianMixtureModel::initRandomModel(std::vector<Datum*>& data, int kmeansIterations) {
    static TimerStats* timer = getTimer("VBEM::initRandomModel");
    ScopedTimer t(timer);
    for (BayesianMultivariateGaussian* g : gaussians) g->randomizeMu(*random);
    for (int i = 0; i < kmeansIterations; ++i) kmeansIteration(data);
    for (BayesianMultivariateGaussian* g : gaussians) {
        g->probSum = 1.0 / numGaussians;
        g->randomizeSigma(*random);
    }
}

void GaussianMixtureModel::kmeansIteration(std::vector<Datum*>& data) {
    const size_t k = gaussians.size(), d = priorMu.size();
    const int n = (int)data.size();
    // Must match the count runParts derives from the same n and partsize, since its part number
    // indexes sums and partCounts. Ten data with partsize 4 give 9 / 4 + 1 = 3 parts of 4, 4 and
    // 2.
    const int parts = std::max((n - 1) / params.partsize + 1, 0);
    const double* x = packedRows(data);
    // Each datum's nearest mean (any task layout: the data do not depend on each other), then the cluster sums of
    // each part in data order.
    nearest.resize((size_t)n);
    runParts(pool, n, taskRows(pool, n), [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            Datum* datum = data[(size_t)i];
            double best = DBL_MAX;
            size_t g = k;
            for (size_t c = 0; c < k; ++c) {
                const double dist = gaussians[c]->squaredDistance(x + (size_t)i * d);
                // The strict comparison gives a tie to the lower index. A NaN distance never
                // compares as less, so such a datum can end with g == k, gets no assignment and is
                // left out of the sums below.
                if (dist < best) {
                    best = dist;
                    g = c;
                }
            }
            datum->assignment = g == k ? nullptr : gaussians[g];
            nearest[(size_t)i] = g == k ? -1 : (int)g;
        }
    });
    std::vector<std::vector<Vector>> sums((size_t)parts);
    std::vector<std::vector<int>> partCounts((size_t)parts, std::vector<int>(k, 0));
    runParts(pool, n, params.partsize, [&](int p, int begin, int end) {
        std::vector<Vector> local(k, Vector(d, 0.0));
        std::vector<int>& c = partCounts[(size_t)p];
        for (int i = begin; i < end; ++i) {
            const int g = nearest[(size_t)i];
            if (g < 0) continue;
            ++c[(size_t)g];
            const double* row = x + (size_t)i * d;
            double* sum = local[(size_t)g].data();
            for (size_t j = 0; j < d; ++j) sum[j] += row[j];
        }
        sums[(size_t)p] = std::move(local);
    });
    // Every assignment above read the old means; the new ones are the part sums added in part order.
    std::vector<int> counts(k, 0);
    for (BayesianMultivariateGaussian* g : gaussians) std::fill(g->mu.begin(), g->mu.end(), 0.0);
    for (int p = 0; p < parts; ++p)
        for (size_t g = 0; g < k; ++g) {
            for (size_t j = 0; j < d; ++j) gaussians[g]->mu[j] += sums[(size_t)p][g][j];
            counts[g] += partCounts[(size_t)p][g];
        }
    // Runs on the calling thread in component order, so the draws for empty clusters come in the
    // same sequence with or without a pool.
    for (size_t g = 0; g < k; ++g) {
        if (counts[g] != 0)
            for (double& v : gaussians[g]->mu) v /= counts[g];
        else
            gaussians[g]->randomizeMu(*random);
    }
}

void GaussianMixtureModel::EStep(std::vector<Datum*>& data) {
    static TimerStats* timer = getTimer("VBEM::EStep");
    static TimerStats* computeTimer = getTimer("EStep_compute");
    ScopedTimer t(timer);
    double sumHpLambda = 0;
    // The total has to be complete before any component is prepared, because each one relates its
    // own hp_lambda to it.
    for (BayesianMultivariateGaussian* g : gaussians) sumHpLambda += g->hp_lambda;
    const size_t n = data.size();
    for (size_t k = 0; k < gaussians.size(); ++k) gaussians[k]->precomputeDenominatorVB(sumHpLambda);
    // Sized before scoring because the tasks below write by index. Old entries need no clearing:
    // each one is overwritten.
    runParts(pool, (int)gaussians.size(), 1, [&](int c, int, int) { responsibilities[(size_t)c].resize(n, 0.0); });
    const int k = numGaussians;
    const size_t d = priorMu.size();
    // Fetched before the tasks start, since packedRows may rebuild the shared buffer and so must
    // not run inside them.
    const double* x = packedRows(data);
    // Every datum's responsibilities stand alone: the tasks need not follow the parts.
    runParts(pool, (int)n, taskRows(pool, (int)n), [&](int, int begin, int end) {
        ScopedTimer ct(computeTimer);
        // Blocks of rows: each component scores the block, then each row's weights are normalised.
        constexpr int kBlock = 64;
        // Laid out as one row of k weights per datum, so v[r * k + c] belongs to row r and
        // component c. A range of 150 rows is handled as blocks of 64, 64 and 22.
        double v[kBlock * (k > 0 ? k : 1)];
        for (int first = begin; first < end; first += kBlock) {
            const int m = std::min(kBlock, end - first);
            // No mixture weight is added here: the denominator from precomputeDenominatorVB
            // already holds the expected log weight through hp_lambda. fullLog10, which works with
            // the plain denominator, has to add it.
            for (int c = 0; c < k; ++c) gaussians[(size_t)c]->evaluateLog10Rows(x + (size_t)first * d, m, v + c, k);
            for (int r = 0; r < m; ++r) {
                double* w = v + (size_t)r * (size_t)k;
                normalizeLog10(w, k, false);
                for (int c = 0; c < k; ++c) responsibilities[(size_t)c][(size_t)(first + r)] = w[c];
            }
        }
    });
}

void GaussianMixtureModel::MStep(std::vector<Datum*>& data) {
    static TimerStats* timer = getTimer("VBEM::MStep");
    ScopedTimer t(timer);
    mStepAll(packedRows(data), (int)data.size(), responsibilities, gaussians, priorMu, priorSigma, pool,
             params.shrinkage, params.dirichlet, params.prior_counts, params.partsize, false);
}

// The returned change is the sum of absolute differences in log10, which runVBEM compares with
// prob_tol. Moving from weights 0.5 and 0.5 to 0.6 and 0.4 gives 0.079 + 0.097 = 0.176. The M-step
// keeps probSum at 1e-10 or more, so an empty component still has a finite logarithm.
double GaussianMixtureModel::updateMixtureWeights() {
    double s = 0;
    for (BayesianMultivariateGaussian* g : gaussians) s += g->probSum;
    std::vector<double> w;
    for (BayesianMultivariateGaussian* g : gaussians) w.push_back(log10(g->probSum / s));
    normalizeLog10InPlace(w, true);
    double delta = 0;
    for (size_t k = 0; k < w.size(); ++k) delta += fabs(mixtureWeightLog10[k] - w[k]);
    mixtureWeightLog10 = w;
    return delta;
}

void GaussianMixtureModel::evaluateModelParam(std::vector<Datum*>& data) {
    static TimerStats* timer = getTimer("VBEM::evaluateModelParam");
    ScopedTimer t(timer);
    const int d = (int)priorMu.size();
    const Vector zeros((size_t)d, 0.0);
    const Matrix zero(d, d);
    // With zero priors and zero shrinkage, muWeight becomes 1 and sigmaShift 0, which leaves the
    // weighted mean and the weighted covariance of the data.
    mStepAll(packedRows(data), (int)data.size(), responsibilities, gaussians, zeros, zero, pool, 0, 0, 0,
             params.partsize, true);
    // Without the prior's diagonal a covariance can be singular, and scoring needs its inverse.
    for (BayesianMultivariateGaussian* g : gaussians) g->regularize(1e-4);
    updateMixtureWeights();
}

void GaussianMixtureModel::print(FILE* out) const {
    std::vector<std::pair<double, int>> order;
    for (size_t k = 0; k < mixtureWeightLog10.size(); ++k) order.emplace_back(mixtureWeightLog10[k], (int)k);
    // Sorted ascending and walked backwards, so the heaviest component is printed first.
    std::sort(order.begin(), order.end());
    fprintf(out, "GaussianMixtureModel: \n");
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        fprintf(out, "Gaussians[%d]:\n", it->second);
        fprintf(out, "    mixtureWeightLog10 = %f\n", it->first);
        gaussians[(size_t)it->second]->print(out, "    ");
    }
}

// ---- scoring ------------------------------------------------------------------------------------------------

void GaussianMixtureModel::evaluateData(std::vector<Datum*>& data, bool contrastive) {
    static TimerStats* timer = getTimer("VBEM::evaluateData");
    ScopedTimer t(timer);
    // Training leaves denominators and row pointers made for the E-step; scoring needs those of
    // the final covariances. They are prepared once, before any task reads them.
    if (!readyForEvaluation) {
        for (BayesianMultivariateGaussian* g : gaussians) g->precomputeDenominator();
        readyForEvaluation = true;
    }
    const int n = (int)data.size();
    if (params.debug) fprintf(stderr, "evaluating %lu variants\n", (unsigned long)n);
    // The likelihood of a datum without missing values draws nothing: those are computed first in any task
    // layout; the parts then score their data in order with their generators (draws for the missing values and
    // for the contrastive rule).
    std::vector<double> complete((size_t)n);
    // A datum with missing values keeps the placeholder 0 here; evaluatePart applies the same test
    // and does not read that entry.
    runParts(pool, n, taskRows(pool, n), [&](int, int begin, int end) {
        for (int i = begin; i < end && modelOk.load(std::memory_order_relaxed); ++i) {
            const Datum* d = data[(size_t)i];
            if (std::find(d->missingBits.begin(), d->missingBits.end(), true) == d->missingBits.end())
                complete[(size_t)i] = fullLog10(d->x.data());
        }
    });
    if (params.consistent) {
        // A null pool runs the parts inline and in order, so all draws come from the model's own
        // generator in data order.
        runParts(nullptr, n, params.partsize, [&](int, int begin, int end) {
            evaluatePart(data, begin, end, contrastive, random, complete.data());
        });
        return;
    }
    // The shared generator is used just once, on this thread; each part then draws from its own
    // generator, whichever thread runs it.
    const int32_t base = (int32_t)random->nextLong();
    const int parts = std::max((n - 1) / params.partsize + 1, 0);
    std::vector<std::unique_ptr<JavaUtil::Random>> generators;
    for (int j = 0; j < parts; ++j) generators.emplace_back(new JavaUtil::Random(partSeed(base, j)));
    runParts(pool, n, params.partsize, [&](int p, int begin, int end) {
        evaluatePart(data, begin, end, contrastive, generators[(size_t)p].get(), complete.data());
    });
}

void GaussianMixtureModel::evaluatePart(std::vector<Datum*>& data, int begin, int end, bool contrastive,
                                        JavaUtil::Random* generator, const double* complete) {
    for (int i = begin; i < end; ++i) {
        if (!modelOk.load(std::memory_order_relaxed)) return;
        Datum* d = data[(size_t)i];
        const bool whole =
            complete && std::find(d->missingBits.begin(), d->missingBits.end(), true) == d->missingBits.end();
        const double l = whole ? complete[i] : datumLog10(d, generator);
        // A NaN likelihood marks the whole model as failed. Other parts see the flag at their next
        // datum and stop, so data not yet reached keep their former lod.
        if (std::isnan(l)) {
            modelOk.store(false, std::memory_order_relaxed);
            return;
        }
        if (!contrastive)
            d->lod = l;
        else if (fabs(d->lod) > DBL_MAX)
            d->lod = params.min_accept_lod * (1 + generator->nextDouble());
        else
            d->lod = (d->prior - l) + d->lod;
    }
}

double GaussianMixtureModel::fullLog10(const double* x) const {
    const int k = numGaussians;
    double v[k > 0 ? k : 1];
    for (int c = 0; c < k; ++c) v[c] = mixtureWeightLog10[(size_t)c] + gaussians[(size_t)c]->evaluateLog10(x);
    return ::sumPow10(v, k, true);
}

double GaussianMixtureModel::datumLog10(Datum* datum, JavaUtil::Random* generator) const {
    for (bool b : datum->missingBits)
        if (b) return marginalDatumLog10(datum, generator);
    return fullLog10(datum->x.data());
}

// Averages linear likelihoods over random fillings of the missing values and takes the logarithm
// last. The draws overwrite datum->x and stay there, so one datum must not be scored by two
// threads at once. iter_for_marginal must be positive: with no evaluation the result is 0/0, a
// NaN.
double GaussianMixtureModel::marginalDatumLog10(Datum* datum, JavaUtil::Random* generator) const {
    const int t = params.iter_for_marginal;
    const int k = numGaussians;
    double v[k > 0 ? k : 1];
    double sum = 0;
    long count = 0;
    auto evaluate = [&] {
        for (int c = 0; c < k; ++c) v[c] = mixtureWeightLog10[(size_t)c] + gaussians[(size_t)c]->evaluateLog10(*datum);
        sum += ::sumPow10(v, k, false);
        ++count;
    };
    const size_t n = datum->x.size();
    if (params.iter_for_marginal_mode == 0) {
        // This mode draws one missing annotation at a time, t times each, and an annotation
        // already treated keeps its last draw. The other mode redraws all of them together. Both
        // make t times m evaluations, 20 for t = 10 and two missing values.
        for (size_t j = 0; j < n; ++j) {
            if (!isMissing(*datum, j)) continue;
            for (int i = 0; i < t; ++i) {
                datum->x[j] = generator->nextGaussian();
                evaluate();
            }
        }
    } else {
        int m = 0;
        for (bool b : datum->missingBits) m += b;
        for (long i = 0; i < (long)t * m; ++i) {
            for (size_t j = 0; j < n; ++j)
                if (isMissing(*datum, j)) datum->x[j] = generator->nextGaussian();
            evaluate();
        }
    }
    return log10(sum / count);
}

// Uses just the j-th mean and diagonal entry of each component, so correlations with other
// annotations play no part. The NaN for a missing value makes findCulprit pass over it.
double GaussianMixtureModel::annotationLog10(const Datum* datum, int j) const {
    if (isMissing(*datum, (size_t)j)) return NAN;
    const int k = numGaussians;
    double v[k > 0 ? k : 1];
    for (int c = 0; c < k; ++c) {
        const BayesianMultivariateGaussian* g = gaussians[(size_t)c];
        const double s = g->sigma(j, j), m = g->mu[(size_t)j];
        const double z = (datum->x[(size_t)j] - m) / s;
        v[c] = mixtureWeightLog10[(size_t)c] + (-0.21714724095162588 * (z * z) - log10(s * 2.5066282746310002));
    }
    return ::sumPow10(v, k, true);
}

void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad) {
    static TimerStats* timer = getTimer("findCulprit");
    ScopedTimer t(timer);
    const int n = (int)data.size();
    runParts(good->pool, n, taskRows(good->pool, n), [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            Datum* d = data[(size_t)i];
            d->culprit = -1;
            double best = DBL_MAX;
            for (size_t j = 0; j < d->x.size(); ++j) {
                const double g = good->annotationLog10(d, (int)j), b = bad->annotationLog10(d, (int)j);
                // Differences of 1.5, -2 and 0.3 make annotation 1 the culprit. Ties go to the
                // lower index, and culprit stays -1 when no annotation can be compared.
                if (!std::isnan(g) && !std::isnan(b) && g - b < best) {
                    best = g - b;
                    d->culprit = (int)j;
                }
            }
        }
    });
}
