// The Gaussian components (densities and variational terms against scipy/numpy values, regularisation, random
// draws), the parallel M-step and part runner, and the mixture's training and scoring rules.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/VarCal.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/JavaUtil.h"
#include "base/thread_coop.h"
#include "support/TestSupport.h"

namespace {

Matrix matrix(int d, std::vector<double> values) {
    Matrix m(d, d);
    m.data = std::move(values);
    return m;
}

VariantDatum datum(std::vector<double> x) {
    VariantDatum d;
    d.x = std::move(x);
    d.missingBits.assign(d.x.size(), false);
    return d;
}

void expectRelative(double actual, double expected, double tolerance) {
    EXPECT_LE(std::fabs(actual - expected), tolerance * std::fabs(expected)) << actual << " vs " << expected;
}

const std::vector<double> kSigma = {2.0, 0.3, 0.1, 0.3, 1.0, -0.2, 0.1, -0.2, 0.5};

}  // namespace

TEST(MultivariateGaussian, DensityAndVariationalTermsMatchScipy) {
    MultivariateGaussian g(3);
    g.mu = {0.5, -1.0, 0.25};
    g.sigma = matrix(3, kSigma);
    g.precomputeDenominator();
    // scipy.stats.multivariate_normal(mu, sigma).logpdf(x) / ln 10
    expectRelative(g.evaluateLog10(datum({1.2, 0.4, -0.3})), -1.639138125900358, 1e-12);
    expectRelative(g.evaluateLog10(datum({-2.0, 0.0, 1.0})), -2.9534771704879867, 1e-12);
    EXPECT_EQ(g.evaluateLog10(datum(g.mu)), g.cachedDenomLog10);

    // Variational term with scipy.special.digamma and numpy's log-determinant.
    g.hp_a = 25.5, g.hp_b = 6.5, g.hp_lambda = 5.501;
    g.precomputeDenominatorVB(12.25);
    expectRelative(g.cachedDenomLog10, 1.6203156381294936, 1e-12);
    expectRelative(g.evaluateLog10(datum({1.2, 0.4, -0.3})), -10.527726460245821, 1e-12);

    // Packed rows, two at a time and an odd one last, give evaluateLog10's bits (out at a stride of 2).
    const std::vector<double> rows = {1.2, 0.4, -0.3, -2.0, 0.0, 1.0, 0.5, -1.0, 0.25, 1e-3, 7.5, -3.25, 0.1, 0.2, 0.3};
    std::vector<double> out(10, NAN);
    g.evaluateLog10Rows(rows.data(), 5, out.data(), 2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[(size_t)(2 * i)], g.evaluateLog10(rows.data() + 3 * i)) << i;
        EXPECT_TRUE(std::isnan(out[(size_t)(2 * i + 1)]));
    }

    MultivariateGaussian one(1);
    one.sigma = matrix(1, {2.5});
    one.precomputeDenominator();
    EXPECT_DOUBLE_EQ(one.cachedDenomLog10, -0.5 * 0.798179868358115 - 0.5 * log10(2.5));
}

TEST(MultivariateGaussian, RegularizeAndSingularMatrix) {
    MultivariateGaussian empty(2);
    empty.probSum = 0;
    EXPECT_TRUE(empty.regularize(1e-4));
    EXPECT_EQ(empty.probSum, 1e-10);
    EXPECT_EQ(empty.sigma.data, (std::vector<double>{1e-4, 0, 0, 1e-4}));

    // [[1, 1], [1, 1]] is singular; one addition of c on the diagonal makes it positive definite.
    MultivariateGaussian g(2);
    g.probSum = 1;
    g.sigma = matrix(2, {1, 1, 1, 1});
    EXPECT_TRUE(g.regularize(0.5));
    EXPECT_EQ(g.sigma.data, (std::vector<double>{1.5, 1, 1, 1.5}));

    // Positive pivots at rounding level (a direction in which all data share one value leaves only the residue of
    // the mean's last bits) count as singular: c is added as for an exact zero, or the density would be ~1e15.
    MultivariateGaussian flat(2);
    flat.probSum = 1;
    flat.sigma = matrix(2, {1, 1e-17, 1e-17, 1e-31});
    EXPECT_TRUE(flat.regularize(1e-4));
    EXPECT_EQ(flat.sigma.data, (std::vector<double>{1 + 1e-4, 1e-17, 1e-17, 1e-31 + 1e-4}));

    // A strongly indefinite matrix stays so after d additions: false, then the inverse fails.
    MultivariateGaussian bad(2);
    bad.probSum = 1;
    bad.sigma = matrix(2, {-5, 0, 0, -5});
    EXPECT_THROW(bad.regularize(1e-4), std::domain_error);
    EXPECT_DOUBLE_EQ(bad.sigma(0, 0), -5 + 2e-4);
    try {
        bad.precomputeInverse();
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Singular matrix");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(choleskyLogDeterminant(bad.sigma, log10), log10(2.2250738585072014e-308));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cholesky factorization failed (info = 1)\n");
}

TEST(MultivariateGaussian, RandomDrawsAndDump) {
    JavaUtil::Random r(42), reference(42);
    MultivariateGaussian g(3);
    g.randomizeMu(r);
    g.randomizeSigma(r);
    for (int i = 0; i < 2 * 3 + 3 * 3 * 4 / 2; ++i) reference.next(32);
    EXPECT_EQ(r.seed, reference.seed);
    for (double m : g.mu) EXPECT_TRUE(m >= -4 && m < 4);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(g.sigma(i, j), g.sigma(j, i));
    g.precomputeInverse();  // positive definite

    MultivariateGaussian two(2);
    two.mu = {0.1, -1.25};
    two.sigma = matrix(2, {1, 0, 0, 2});
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    two.print(f, "");
    fclose(f);
    const std::string dump(text, size);
    free(text);
    EXPECT_NE(dump.find("\nmu = [ 0.100000\t-1.250000 ]\nsigma = 1.000000\t0.000000\n        0.000000\t2.000000\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("det = 2\n"), std::string::npos) << dump;
}

TEST(MStep, PartsGiveTheSameBitsWithAnyPoolAndMaximumLikelihoodIsTheSampleMoments) {
    std::vector<VariantDatum> data;
    JavaUtil::Random r(7);
    for (int i = 0; i < 7; ++i) data.push_back(datum({r.nextGaussian(), 2 * r.nextGaussian() + 1}));
    std::vector<Datum*> list;
    for (auto& d : data) list.push_back(&d);
    ResponsibilityRows resp(2, std::vector<double>(7));
    for (int i = 0; i < 7; ++i) resp[0][(size_t)i] = 0.1 * i, resp[1][(size_t)i] = 1 - 0.1 * i;
    const Vector priorMu = {0.5, 0};
    const Matrix priorSigma = matrix(2, {0.005, 0, 0, 0.005});
    auto step = [&](thread_coop* pool, int partsize) {
        std::vector<BayesianMultivariateGaussian*> g = {new BayesianMultivariateGaussian(2, 1, 0.001, 20),
                                                        new BayesianMultivariateGaussian(2, 1, 0.001, 20)};
        mStepAll(list, resp, g, priorMu, priorSigma, pool, 1, 0.001, 20, partsize, false);
        EXPECT_EQ(g[0]->partProbSum.size(), (size_t)((7 - 1) / partsize + 1));
        std::vector<double> out = g[0]->mu;
        for (auto* c : g) {
            out.insert(out.end(), c->sigma.data.begin(), c->sigma.data.end());
            out.push_back(c->hp_a - 20), out.push_back(c->hp_b - 1), out.push_back(c->hp_lambda - 0.001);
            EXPECT_EQ(c->sigmaScatter(0, 1), c->sigmaScatter(1, 0));
            delete c;
        }
        return out;
    };
    thread_coop one, many;
    one.start(1);
    many.start(4);
    const std::vector<double> inline3 = step(nullptr, 3);
    EXPECT_EQ(step(&one, 3), inline3);
    EXPECT_EQ(step(&many, 3), inline3);
    // hp_a, hp_b, hp_lambda all grew by the same probSum: 1e-10 plus the responsibility sum 2.1.
    EXPECT_DOUBLE_EQ(inline3[2 + 4], 2.1 + 1e-10);
    EXPECT_DOUBLE_EQ(inline3[2 + 4], inline3[2 + 5]);

    // Maximum likelihood with every responsibility 1: the plain mean and the covariance with divisor n.
    ResponsibilityRows ones(1, std::vector<double>(7, 1.0));
    BayesianMultivariateGaussian c(2, 0, 0, 0);
    std::vector<BayesianMultivariateGaussian*> g = {&c};
    mStepAll(list, ones, g, {0, 0}, Matrix(2, 2), &many, 0, 0, 0, 2, true);
    double mean[2] = {0, 0}, cov[2][2] = {{0, 0}, {0, 0}};
    for (auto& d : data) mean[0] += d.x[0] / 7, mean[1] += d.x[1] / 7;
    for (auto& d : data)
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) cov[a][b] += (d.x[(size_t)a] - mean[a]) * (d.x[(size_t)b] - mean[b]) / 7;
    for (int a = 0; a < 2; ++a) {
        EXPECT_NEAR(c.mu[(size_t)a], mean[a], 1e-12);
        for (int b = 0; b < 2; ++b) EXPECT_NEAR(c.sigma(a, b), cov[a][b], 1e-12);
    }
    EXPECT_EQ(c.sigma(0, 1), c.sigma(1, 0));

    // No data: one empty part, probSum 1e-10, the mean pulled to the prior.
    BayesianMultivariateGaussian e(2, 1, 0.001, 20);
    std::vector<BayesianMultivariateGaussian*> eg = {&e};
    mStepAll({}, ResponsibilityRows(1), eg, priorMu, priorSigma, nullptr, 1, 0.001, 20, 4, false);
    EXPECT_EQ(e.probSum, 1e-10);
    EXPECT_EQ(e.partProbSum.size(), 1u);
    EXPECT_DOUBLE_EQ(e.mu[0], e.priorMuWeight * 0.5);
}

TEST(MStep, PartExceptionsArriveAfterEveryPartEnded) {
    thread_coop pool;
    pool.start(3);
    std::atomic<int> ended{0};
    std::string message;
    try {
        runParts(&pool, 20, 4, [&](int p, int begin, int end) {
            EXPECT_EQ(begin, 4 * p);
            EXPECT_EQ(end, std::min(20, 4 * p + 4));
            ++ended;
            if (p == 1 || p == 3) throw std::runtime_error("part " + std::to_string(p));
        });
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "part 1");
    EXPECT_EQ(ended.load(), 5);
    int parts = 0;
    runParts(nullptr, 0, 1, [&](int, int, int) { ++parts; });
    EXPECT_EQ(parts, 0);
}

TEST(GaussianMixture, TrainingRecoversSeparatedClusters) {
    const double centres[3][2] = {{-3, 0}, {3, 3}, {0, -4}};
    JavaUtil::Random source(3);
    std::vector<VariantDatum> data;
    for (int i = 0; i < 3000; ++i) {
        const double* c = centres[i % 3];
        data.push_back(datum({c[0] + 0.5 * source.nextGaussian(), c[1] + 0.5 * source.nextGaussian()}));
    }
    VarCalParam params;
    params.partsize = 700;
    // Training and scoring give the same bits with and without a pool (the pool's tasks need not follow the parts);
    // the second scoring integrates out a missing value of every seventh datum with the parts' generators.
    auto train = [&](thread_coop* pool) {
        std::vector<VariantDatum> copy = data;
        std::vector<Datum*> list;
        for (auto& d : copy) list.push_back(&d);
        JavaUtil::Random r(47382911);
        GaussianMixtureModel m(3, 2, params, &r);
        m.pool = pool;
        m.runVBEM(list);
        std::vector<double> out;
        for (auto* g : m.gaussians) out.insert(out.end(), g->mu.begin(), g->mu.end());
        out.insert(out.end(), m.mixtureWeightLog10.begin(), m.mixtureWeightLog10.end());
        m.evaluateData(list, false);
        for (auto& d : copy) out.push_back(d.lod);
        for (size_t i = 0; i < copy.size(); i += 7) copy[i].missingBits[i % 2] = true;
        m.evaluateData(list, true);
        for (size_t i = 0; i < copy.size(); ++i) out.push_back(copy[i].lod);
        return out;
    };
    thread_coop pool;
    pool.start(4);
    const std::vector<double> a = train(nullptr);
    EXPECT_EQ(train(&pool), a);
    for (const auto& c : centres) {
        bool found = false;
        for (int k = 0; k < 3; ++k) found |= std::fabs(a[2 * k] - c[0]) < 0.05 && std::fabs(a[2 * k + 1] - c[1]) < 0.05;
        EXPECT_TRUE(found) << c[0] << "," << c[1];
    }
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[(size_t)(6 + k)], log10(1.0 / 3), 0.01);
}

// Data whose second annotation is one value (a spike such as MQ 60 everywhere): the final maximum-likelihood
// covariance has only rounding residue in that direction, and the regularisation gives it c instead.
TEST(GaussianMixture, ConstantAnnotationGetsTheRegularisedVariance) {
    JavaUtil::Random source(5);
    std::vector<VariantDatum> data;
    for (int i = 0; i < 1000; ++i) data.push_back(datum({source.nextGaussian(), 0.1}));
    std::vector<Datum*> list;
    for (auto& d : data) list.push_back(&d);
    VarCalParam params;
    JavaUtil::Random r(47382911);
    GaussianMixtureModel m(1, 2, params, &r);
    m.runVBEM(list);
    const auto* g = m.gaussians[0];
    EXPECT_GE(g->sigma(1, 1), 1e-4);
    EXPECT_LT(g->sigma(1, 1), 2e-4);
    m.evaluateData(list, false);
    // The log10 density on the spike: the first annotation's N(0, ~1) term plus -0.5 log10(2 pi 1e-4), about 1.6.
    for (const auto& d : data) EXPECT_LT(d.lod, 2.0);
}

TEST(GaussianMixture, ScoringRules) {
    VarCalParam params;
    params.partsize = 2;
    params.max_iter = 5;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(1, 2, params, &r);
    std::vector<VariantDatum> data = {datum({0, 0}), datum({1, 0.5}), datum({-1, 2}), datum({0.3, -0.2})};
    std::vector<Datum*> list;
    for (auto& d : data) list.push_back(&d);
    m.runVBEM(list);
    EXPECT_EQ(m.mixtureWeightLog10[0], 0);  // K = 1: the delta is 0 and the loop stops after min_iter

    // A datum without missing values draws nothing; a missing one is integrated out with draws.
    data[1].missingBits[1] = true;
    data[3].lod = -INFINITY;
    m.evaluateData(list, false);
    EXPECT_TRUE(m.readyForEvaluation);
    EXPECT_TRUE(std::isfinite(data[1].lod));
    data[3].lod = -INFINITY;
    data[0].prior = 1.5;
    const double before = data[0].lod;
    m.params.min_accept_lod = -2000;
    m.evaluateData(list, true);
    EXPECT_GT(data[3].lod, -4000);
    EXPECT_LE(data[3].lod, -2000);
    EXPECT_DOUBLE_EQ(data[0].lod, 1.5 - before + before);

    // A NaN likelihood fails the model; later scorings change nothing.
    data[2].x[0] = NAN;
    m.evaluateData(list, false);
    EXPECT_FALSE(m.modelOk);
    const double kept = data[3].lod;
    data[2].x[0] = 0;
    m.evaluateData(list, false);
    EXPECT_EQ(data[3].lod, kept);

    EXPECT_EQ(GaussianMixtureModel::partSeed(0, 0), -1640531527);
    EXPECT_EQ(GaussianMixtureModel::partSeed(0, 1), -1640531526);
}

TEST(GaussianMixture, CulpritAndDump) {
    VarCalParam params;
    JavaUtil::Random r(1);
    GaussianMixtureModel good(1, 2, params, &r), bad(1, 2, params, &r);
    for (auto* g : {good.gaussians[0], bad.gaussians[0]}) g->sigma = matrix(2, {1, 0, 0, 1});
    bad.gaussians[0]->mu = {3, 0};
    std::vector<VariantDatum> data = {datum({3, 0}), datum({0, 0}), datum({0, 0})};
    data[2].missingBits = {true, true};
    std::vector<Datum*> list;
    for (auto& d : data) list.push_back(&d);
    findCulprit(list, &good, &bad);
    EXPECT_EQ(data[0].culprit, 0);  // annotation 0 favours the bad model
    EXPECT_EQ(data[1].culprit, 1);  // annotation 0 favours the good one; 1 is a tie at 0, below it
    EXPECT_EQ(data[2].culprit, -1);

    GaussianMixtureModel three(3, 1, params, &r);
    three.mixtureWeightLog10 = {-0.3, -0.3, -1.0};
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    three.print(f);
    fclose(f);
    const std::string dump(text, size);
    free(text);
    const size_t g1 = dump.find("Gaussians[1]"), g0 = dump.find("Gaussians[0]"), g2 = dump.find("Gaussians[2]");
    EXPECT_EQ(dump.rfind("GaussianMixtureModel: \n", 0), 0u);
    EXPECT_LT(g1, g0);
    EXPECT_LT(g0, g2);
}

// The generator's normal deviates need the Java platform's StrictMath.log: these arguments are among those where
// the C library's log differs from it in the last place (pairs of bit patterns from StrictMath.log).
TEST(JavaStrictLog, MatchesTheJavaPlatform) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0x3fe2f0450c415d68ULL, 0xbfe0c9001c9f3102ULL}, {0x3fd7fef8cb8e0a9cULL, 0xbfef6452ffb12b90ULL},
        {0x3fd88cc45c237434ULL, 0xbfeea961b5fa4484ULL}, {0x3fd69e409c042bceULL, 0xbff0a45eb183046eULL},
        {0x3fe9a28fa4299e9fULL, 0xbfcc6331687ec128ULL}, {0x3fe454097cac4ebaULL, 0xbfdd09cdd09b1708ULL},
    };
    for (const auto& [in, out] : cases) {
        double x, y;
        memcpy(&x, &in, sizeof x);
        memcpy(&y, &out, sizeof y);
        EXPECT_EQ(JavaUtil::strictLog(x), y) << std::hexfloat << x;
    }
    EXPECT_EQ(JavaUtil::strictLog(1.0), 0.0);
    EXPECT_EQ(JavaUtil::strictLog(0.0), -HUGE_VAL);
}
