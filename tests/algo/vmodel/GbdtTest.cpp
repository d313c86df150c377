/*
 * Checks gradient-boosted tree training, prediction and model text against small generated
 * problems whose answers are known in advance. Most tests follow one path: a generator fills a
 * Problem, dataset() copies the matrix, labels and weights into a GbdtDataset, train() runs a
 * fixed number of iterations, and the booster is then asked for metrics, predictions or text.
 * Calls on datasets and boosters return 0 on success, with the reason for a failure in
 * gbdtLastError(). The GbdtTrainer tests cover the layer above: early stopping on metric values,
 * rollback after a stop, and the split of weighted rows into train, validation and test lists.
 * Randomness comes from fixed seeds, so exact comparisons of doubles and of model text are
 * meaningful.
 */
#include "algo/vmodel/Gbdt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "algo/vmodel/GbdtTrainer.h"
#include "base/Exception.h"

namespace {

// Raw input of a dataset. x is row-major, so column j of row i is x[i * cols + j]; y and w hold
// one entry per row.
struct Problem {
    std::vector<double> x;
    std::vector<float> y, w;
    int rows = 0, cols = 0;
};

// Two features uniform on [0, 1); the class is a function of them, so the optimum classifies every row right.
Problem makeProblem(int rows, int classes, unsigned seed) {
    Problem p;
    p.rows = rows;
    p.cols = 3;  // the third column is noise
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < rows; ++i) {
        // All three values are drawn even though c never affects the label; dropping a draw would
        // shift the generator and change every later row.
        const double a = u(gen), b = u(gen), c = u(gen);
        p.x.insert(p.x.end(), {a, b, c});
        // Two classes are divided by the diagonal a + b = 1. Any other class count gives labels 0
        // to 3 by quadrant: a = 0.7, b = 0.2 gives 1 * 2 + 0 = 2.
        const int k = classes == 2 ? (a + b > 1) : (a > 0.5) * 2 + (b > 0.5);
        p.y.push_back((float)k);
        p.w.push_back(1.0f);
    }
    return p;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so only
// compile in void functions. Validation sets pass the training set as ref; training sets leave it
// null.
std::unique_ptr<GbdtDataset> dataset(const Problem& p, const GbdtDataset* ref = nullptr) {
    std::unique_ptr<GbdtDataset> d;
    EXPECT_EQ(GbdtDataset::createFromMat(p.x.data(), p.rows, p.cols, "header=false label_column=0 two_round=true",
                                         ref, &d),
              0)
        << gbdtLastError();
    EXPECT_EQ(d->setField("label", p.y.data(), p.rows), 0);
    EXPECT_EQ(d->setField("weight", p.w.data(), p.rows), 0);
    return d;
}

// The number of rounds comes from the n given to train(), not from num_trees or
// early_stopping_round here: 40 requested iterations leave exactly 40. Feature and row sampling
// are on, so the fixed seed is what makes repeated runs comparable.
const char* kBinary = "objective=binary metric=binary_logloss,binary_error learning_rate=0.3 num_leaves=15 "
                      "feature_fraction=0.9 bagging_freq=5 bagging_fraction=0.8 min_data_in_leaf=20 seed=7 "
                      "num_threads=2 verbosity=-1 num_trees=100 early_stopping_round=10";

// The validation set is added before the first iteration, and its metrics are later read with
// getEval(1, ...). Callers declare both datasets ahead of the booster, so the datasets outlive it.
std::unique_ptr<GbdtBooster> train(const GbdtDataset& t, const GbdtDataset& v, const std::string& params, int n) {
    std::unique_ptr<GbdtBooster> b;
    EXPECT_EQ(GbdtBooster::create(t, params, 1, &b), 0) << gbdtLastError();
    EXPECT_EQ(b->addValidData(v), 0);
    // Starts at 1 so the check after the loop proves that updateOneIter wrote 0, meaning the last
    // iteration could still add to the model. For that reason n must be at least 1.
    int finished = 1;
    for (int i = 0; i < n; ++i) EXPECT_EQ(b->updateOneIter(&finished), 0) << gbdtLastError();
    EXPECT_EQ(finished, 0);
    return b;
}

TEST(Gbdt, TwoClassProblemReachesItsOptimumAndTextRoundTripsBitForBit) {
    const Problem tp = makeProblem(1200, 2, 1), vp = makeProblem(400, 2, 2);
    auto t = dataset(tp), v = dataset(vp, t.get());
    auto b = train(*t, *v, kBinary, 40);
    EXPECT_EQ(b->currentIteration(), 40);

    int count = 0;
    std::vector<std::string> names;
    ASSERT_EQ(b->getEvalCounts(&count), 0);
    ASSERT_EQ(b->getEvalNames(&names), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(names, (std::vector<std::string>{"binary_logloss", "binary_error"}));
    std::vector<double> eval;
    ASSERT_EQ(b->getEval(0, &eval), 0);
    EXPECT_TRUE(eval.empty());  // no training metrics unless asked for
    ASSERT_EQ(b->getEval(1, &eval), 0);
    ASSERT_EQ(eval.size(), 2u);
    EXPECT_LT(eval[0], 0.15);
    // With 400 validation rows, an error below 0.03 allows at most 11 wrong ones.
    EXPECT_LT(eval[1], 0.03);

    std::vector<double> pred;
    ASSERT_EQ(b->predictForMat(vp.x.data(), vp.rows, vp.cols, 1, &pred), 0) << gbdtLastError();
    ASSERT_EQ(pred.size(), (size_t)vp.rows);
    int wrong = 0;
    // Recounts binary_error by hand at the 0.5 threshold. The count over the rows can equal the
    // reported metric only because all weights are 1.
    for (int i = 0; i < vp.rows; ++i) wrong += (pred[i] > 0.5) != (vp.y[i] > 0.5f);
    EXPECT_DOUBLE_EQ(wrong / (double)vp.rows, eval[1]);

    std::string text, again;
    ASSERT_EQ(b->saveModelToString(&text), 0);
    std::unique_ptr<GbdtBooster> loaded;
    int iterations = 0;
    // The extra NUL mirrors what GbdtTrainer::modelText appends, so the loader has to accept text
    // that ends in one.
    ASSERT_EQ(GbdtBooster::loadModelFromString(text + std::string(1, '\0'), &iterations, &loaded), 0)
        << gbdtLastError();
    EXPECT_EQ(iterations, 40);
    std::vector<double> pred1, pred4;
    ASSERT_EQ(loaded->predictForMat(vp.x.data(), vp.rows, vp.cols, 1, &pred1), 0);
    // Passing 4 instead of 1 must not change a single bit, hence the whole-vector comparison
    // without a tolerance.
    ASSERT_EQ(loaded->predictForMat(vp.x.data(), vp.rows, vp.cols, 4, &pred4), 0);
    EXPECT_EQ(pred1, pred);
    EXPECT_EQ(pred4, pred);
    ASSERT_EQ(loaded->saveModelToString(&again), 0);
    EXPECT_EQ(again, text);

    // The same data, parameters and threads give the same model text, whatever threads built the dataset.
    auto b2 = train(*t, *v, kBinary, 40);
    ASSERT_EQ(b2->saveModelToString(&again), 0);
    EXPECT_EQ(again, text);
    std::unique_ptr<GbdtDataset> t4;
    // Built with empty parameters and without dataset(), yet the model text must come out the
    // same. The validation set v still refers to t, so t4 has to match t closely enough for
    // addValidData to accept it.
    ASSERT_EQ(GbdtDataset::createFromMat(tp.x.data(), tp.rows, tp.cols, "", nullptr, &t4, 4), 0) << gbdtLastError();
    ASSERT_EQ(t4->setField("label", tp.y.data(), tp.rows), 0);
    ASSERT_EQ(t4->setField("weight", tp.w.data(), tp.rows), 0);
    auto b4 = train(*t4, *v, kBinary, 40);
    ASSERT_EQ(b4->saveModelToString(&again), 0);
    EXPECT_EQ(again, text);

}

TEST(Gbdt, FourClassProblem) {
    const Problem tp = makeProblem(2000, 4, 3), vp = makeProblem(400, 4, 4);
    auto t = dataset(tp), v = dataset(vp, t.get());
    auto b = train(*t, *v,
                   "objective=multiclass num_class=4 metric=multi_logloss,multi_error learning_rate=0.3 "
                   "num_leaves=8 seed=1 num_threads=1 is_provide_training_metric=true",
                   40);
    std::vector<double> eval, trainEval;
    ASSERT_EQ(b->getEval(1, &eval), 0);
    // Index 0 is filled here because the parameters switch on the training metric; in the
    // two-class test the same call returns an empty list.
    ASSERT_EQ(b->getEval(0, &trainEval), 0);
    ASSERT_EQ(eval.size(), 2u);
    ASSERT_EQ(trainEval.size(), 2u);
    EXPECT_LT(eval[1], 0.03);
    EXPECT_LT(trainEval[0], eval[0] + 0.05);
    std::vector<double> pred;
    ASSERT_EQ(b->predictForMat(vp.x.data(), vp.rows, vp.cols, 1, &pred), 0);
    // Multiclass output holds four consecutive values per row, 1600 in all, so pred[0] to pred[3]
    // are the class probabilities of row 0 and sum to 1.
    ASSERT_EQ(pred.size(), (size_t)vp.rows * 4);
    EXPECT_EQ(b->numClasses(), 4);
    EXPECT_NEAR(pred[0] + pred[1] + pred[2] + pred[3], 1.0, 1e-5);
    std::string text;
    ASSERT_EQ(b->saveModelToString(&text), 0);
    std::unique_ptr<GbdtBooster> loaded;
    int iterations = 0;
    ASSERT_EQ(GbdtBooster::loadModelFromString(text, &iterations, &loaded), 0);
    EXPECT_EQ(loaded->numClasses(), 4);
}

TEST(Gbdt, RollbackKeepsTheFirstRounds) {
    const Problem tp = makeProblem(600, 2, 5), vp = makeProblem(200, 2, 6);
    auto t = dataset(tp), v = dataset(vp, t.get());
    auto b5 = train(*t, *v, kBinary, 5);
    auto b8 = train(*t, *v, kBinary, 8);
    // Eight iterations minus three must equal a run of five exactly: later iterations may not
    // influence earlier trees, and rollback must leave nothing of the removed ones in the
    // predictions.
    ASSERT_EQ(b8->rollbackIters(3), 0) << gbdtLastError();
    EXPECT_EQ(b8->currentIteration(), 5);
    std::vector<double> p5, p8;
    ASSERT_EQ(b5->predictForMat(vp.x.data(), vp.rows, vp.cols, 1, &p5), 0);
    ASSERT_EQ(b8->predictForMat(vp.x.data(), vp.rows, vp.cols, 1, &p8), 0);
    EXPECT_EQ(p5, p8);
    // Five iterations remain, and removing all of them is refused.
    EXPECT_NE(b8->rollbackIters(5), 0);


    // Split counts per feature: one stump on a label that only the second column decides.
    Problem sp = makeProblem(300, 2, 8);
    // The labels have to be replaced before dataset() hands them over with setField.
    for (int i = 0; i < sp.rows; ++i) sp.y[i] = sp.x[3 * i + 1] > 0.5;
    auto st = dataset(sp);
    auto stump = train(*st, *st, "objective=binary num_leaves=2 num_threads=1", 2);
    std::vector<double> splits;
    ASSERT_EQ(stump->featureImportanceSplit(&splits), 0);
    // Two iterations with two leaves each make one split per tree, and both must fall on column 1.
    EXPECT_EQ(splits, (std::vector<double>{0, 2, 0}));
}

// Each refusal must show as a nonzero return, not as an exception or a silently ignored setting.
TEST(Gbdt, RefusedInputs) {
    const Problem p = makeProblem(50, 2, 7);
    auto t = dataset(p);
    std::unique_ptr<GbdtBooster> b;
    // In order: an unknown key, an objective and a metric that are not accepted, a value that is
    // not a number, a key without a value, and a multiclass model with a single class.
    for (const char* params : {"objective=binary no_such_key=1", "objective=lambdarank", "objective=binary metric=ndcg",
                               "objective=binary learning_rate=fast", "objective=binary num_leaves",
                               "objective=multiclass num_class=1"}) {
        EXPECT_NE(GbdtBooster::create(*t, params, 1, &b), 0) << params;
        EXPECT_STRNE(gbdtLastError(), "") << params;
    }
    std::unique_ptr<GbdtDataset> d;
    EXPECT_NE(GbdtDataset::createFromMat(p.x.data(), p.rows, p.cols, "bogus=1", nullptr, &d), 0);
    ASSERT_EQ(GbdtDataset::createFromMat(p.x.data(), p.rows, p.cols, "", nullptr, &d), 0);
    // A field must have exactly one entry per row, so 49 labels for 50 rows are refused, as is the
    // field name "group".
    EXPECT_NE(d->setField("label", p.y.data(), p.rows - 1), 0);
    EXPECT_NE(d->setField("group", p.y.data(), p.rows), 0);
    // Negative weights mark evaluation-only rows: a training set refuses them.
    std::vector<float> negative(p.rows, -1.0f);
    ASSERT_EQ(d->setField("label", p.y.data(), p.rows), 0);
    // Setting negative weights succeeds; the refusal comes only when a booster is created on the
    // dataset.
    ASSERT_EQ(d->setField("weight", negative.data(), p.rows), 0);
    EXPECT_NE(GbdtBooster::create(*d, "objective=binary", 1, &b), 0);

    // Damaged or foreign model text fails at load time.
    auto good = train(*t, *t, "objective=binary num_threads=1", 3);
    std::string text;
    ASSERT_EQ(good->saveModelToString(&text), 0);
    int iterations = 0;
    // The truncated half matters most: it starts like a valid model, so a check of the beginning
    // alone would let it through.
    for (const std::string& bad : {std::string(), std::string("{}"), std::string("tree\nversion=v4\n"),
                                   text.substr(0, text.size() / 2), std::string("{\"learner\":{}}")}) {
        // A fresh pointer per text, so the null check below speaks for this load alone.
        std::unique_ptr<GbdtBooster> loaded;
        EXPECT_NE(GbdtBooster::loadModelFromString(bad, &iterations, &loaded), 0) << bad.substr(0, 40);
        EXPECT_FALSE(loaded);
    }
}

}  // namespace

namespace {

TEST(GbdtTrainer, EarlyStopOnTheFirstMetricWithoutStrictImprovement) {
    // A sign of -1 means that lower is better: in the first case the fall from 9 to 4 counts as
    // improvement.
    const std::map<std::string, int> signs = {{"binary_logloss", -1}, {"binary_error", -1}};
    struct Case {
        const char* what;
        int rounds;
        std::vector<std::vector<double>> values;  // per iteration, per metric
        int stopAt;                                // -1: never
        // Best iteration of metric 0 at the moment feeding ends.
        int best0;
    };
    const double nan = std::nan("");
    // A stop falls on the iteration that lies the given number of rounds after a metric's best. In
    // the first case the best is at 5, so 5 + 3 = 8 stops, and the 3 at iteration 9 is never
    // entered. In the third, metric 1 stays at its value from iteration 0 and stops at 2, while
    // metric 0 is still improving.
    const Case cases[] = {
        {"peak at 5, never better again", 3,
         {{9, 9}, {8, 8}, {7, 7}, {6, 6}, {5, 5}, {4, 4}, {4.5, 4.5}, {4, 4}, {4.1, 4.1}, {3, 3}}, 8, 5},
        {"equal values are no improvement", 3, {{3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, 5, 2},
        {"the second metric stops alone", 2, {{5, 1}, {4, 1}, {3, 1}, {2, 1}}, 2, 2},
        {"NaN never improves", 2, {{1, 1}, {nan, 0}, {nan, 0.5}}, 2, 0},
        {"no stop without rounds", 0, {{1, 1}, {1, 1}, {1, 1}}, -1, 0},
    };
    for (const Case& c : cases) {
        GbdtTrainer t(signs, c.rounds);
        t.reset({"binary_logloss", "binary_error"});
        int stop = -1;
        // Both loops end at the stop, and metric 0 is entered before metric 1. That is why the
        // third case expects best0 = 2: its value for iteration 2 was already taken when metric 1
        // stopped.
        for (int i = 0; i < (int)c.values.size() && stop < 0; ++i)
            for (size_t k = 0; k < 2 && stop < 0; ++k)
                if (t.enter(k, i, c.values[i][k])) stop = i;
        EXPECT_EQ(stop, c.stopAt) << c.what;
        EXPECT_EQ(t.bestIteration(0), c.best0) << c.what;
    }
    GbdtTrainer t(signs, 3);
    t.reset({"binary_logloss", "auc"});
    EXPECT_FALSE(t.enter(0, 0, 1.0));
    // A metric without a sign passes reset() and throws only when its first value is entered.
    EXPECT_THROW(t.enter(1, 0, 1.0), RuntimeError);
}

TEST(GbdtTrainer, BoostStopsRollsBackAndSavesTextWithItsNul) {
    const Problem tp = makeProblem(300, 2, 9);
    auto t = dataset(tp);
    std::unique_ptr<GbdtBooster> b;
    ASSERT_EQ(GbdtBooster::create(*t, "objective=binary num_threads=1", 1, &b), 0);
    GbdtTrainer trainer({}, 3);
    // The callback stops at index 8, the ninth iteration. boost() returns the 9 it ran, not the 6
    // left after the 3 early-stopping rounds are rolled back.
    const int run = trainer.boost(*b, 100, [](int i) { return i == 8; });
    EXPECT_EQ(run, 9);
    EXPECT_EQ(b->currentIteration(), 6);  // iterations 0..5 kept
    // Continues on the same booster. Without a stop nothing is rolled back, so 6 + 4 = 10
    // iterations remain.
    EXPECT_EQ(trainer.boost(*b, 4, [](int) { return false; }), 4);
    EXPECT_EQ(b->currentIteration(), 10);
    const std::string text = GbdtTrainer::modelText(*b);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\0');
    // The first NUL found is the last character, so the text contains no other.
    EXPECT_EQ(text.find('\0'), text.size() - 1);
}

// The sign of a weight decides a row's role: zero is unusable, negative is holdout, and positive
// or NaN belongs to the pool.
TEST(GbdtTrainer, SplitByWeightAndPercentage) {
    struct Case {
        const char* what;
        int pool, holdout, unusable;
        float percentage;
        size_t train, valid, test;
    };
    // A percentage of 1 does not train on the whole pool when there is no holdout: 10 rows give 8
    // and 2. At 0.5, 7 rows give 4 for training, and the remaining 3 are halved into 1 for
    // validation and 2 for test, the odd row going to test.
    const Case cases[] = {
        {"default percentage, no holdout", 10, 0, 2, 1.0f, 8, 2, 0},
        {"half, no holdout: validation and test halve the rest", 7, 0, 0, 0.5f, 4, 1, 2},
        {"above one: validation is the whole pool", 6, 2, 0, 2.0f, 6, 6, 2},
        {"holdout rows form the test set", 8, 2, 1, 1.0f, 8, 0, 2},
        {"many holdout rows: the share is taken of the pool", 10, 5, 0, 1.0f, 8, 2, 5},
        {"many holdout rows, percentage below one", 10, 5, 0, 0.7f, 7, 3, 5},
        {"a percentage below zero trains nothing", 4, 0, 0, -1.0f, 0, 2, 2},
        {"nothing usable", 0, 0, 3, 1.0f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> w;
        // Unusable rows come first, so a list that held positions among the usable rows instead of
        // indices into w would hit zero weights and fail below.
        for (int i = 0; i < c.unusable; ++i) w.push_back(0);
        for (int i = 0; i < c.pool; ++i) w.push_back(i % 3 == 2 ? std::nan("") : 1.5);
        for (int i = 0; i < c.holdout; ++i) w.push_back(-1);
        std::minstd_rand rng(1);
        const GbdtTrainer::Split s = GbdtTrainer::split(w, c.percentage, rng);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.usable, (size_t)(c.pool + c.holdout));
        EXPECT_EQ(s.train.size(), c.train);
        EXPECT_EQ(s.valid.size(), c.valid);
        EXPECT_EQ(s.test.size(), c.test);
        for (uint32_t r : s.train) EXPECT_NE(w[r], 0.0);
        // Written as "not below zero" because NaN weights are allowed in the training list and
        // would fail a >= 0 check.
        for (uint32_t r : s.train) EXPECT_FALSE(w[r] < 0);
        // Above 1 the training and validation lists both hold the whole pool, so only up to 1 must
        // the three lists be disjoint and together cover the usable rows.
        if (c.percentage <= 1.0f) {
            std::vector<uint32_t> all = s.train;
            all.insert(all.end(), s.valid.begin(), s.valid.end());
            all.insert(all.end(), s.test.begin(), s.test.end());
            std::sort(all.begin(), all.end());
            EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
            EXPECT_EQ(all.size(), s.usable);
        }
    }
    // The shuffle is the generator's: the same seed, the same lists.
    std::vector<double> w(50, 1.0);
    std::minstd_rand a(1), b(1), c(2);
    EXPECT_EQ(GbdtTrainer::split(w, 1.0f, a).train, GbdtTrainer::split(w, 1.0f, b).train);
    EXPECT_NE(GbdtTrainer::split(w, 1.0f, a).train, GbdtTrainer::split(w, 1.0f, c).train);
}

}  // namespace

namespace {

// Infinite values (a ratio over a zero depth) are the largest of their sign: they train and score, in order.
TEST(Gbdt, InfiniteValues) {
    Problem p = makeProblem(400, 2, 3);
    for (int i = 0; i < p.rows; ++i) {
        if (i % 10 != 0) continue;
        // Read before column 0 is overwritten on the next line; the label follows the same side,
        // so the sign of the extreme values predicts the class.
        const bool high = p.x[(size_t)i * 3] > 0.5;
        p.x[(size_t)i * 3] = high ? INFINITY : -INFINITY;
        p.x[(size_t)i * 3 + 1] = high ? 1e300 : -1e300;
        p.y[(size_t)i] = high ? 1.0f : 0.0f;
    }
    std::unique_ptr<GbdtDataset> d = dataset(p);
    std::unique_ptr<GbdtBooster> b = train(*d, *d, kBinary, 20);
    // Two rows of three columns, pairing the same extremes as the altered training rows, one per
    // sign.
    const double rows[6] = {INFINITY, 1e300, 0.5, -INFINITY, -1e300, 0.5};
    std::vector<double> out;
    ASSERT_EQ(b->predictForMat(rows, 2, 3, 1, &out), 0) << gbdtLastError();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_GT(out[0], 0.5);
    EXPECT_LT(out[1], 0.5);
}

}  // namespace

namespace {

// Rows of small whole numbers (so that rows lie on the split thresholds), some missing, and a label of them.
Problem makeGridProblem(int rows, unsigned seed, bool regression) {
    Problem p;
    p.rows = rows;
    p.cols = 4;
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> u(0, 9);
    for (int i = 0; i < rows; ++i) {
        double v[4];
        // The first draw makes one value in ten missing, and a second draw picks the value, so 0.0
        // still occurs as an ordinary number.
        for (double& x : v) x = u(gen) == 0 ? std::nan("") : u(gen) * 0.1;
        p.x.insert(p.x.end(), v, v + 4);
        // Missing values get a fixed meaning in the label, so the trees gain from learning which
        // way to send NaN.
        const double a = std::isnan(v[0]) ? 0.3 : v[0], b = std::isnan(v[1]) ? 0.6 : v[1];
        // With a missing and b = 0.8, regression gives 0.3 * 3 - 0.8 = 0.1, and classification
        // gives 1 since 1.1 already exceeds 1.0. Only classification draws noise here, so the two
        // modes produce different features after the first row.
        p.y.push_back(regression ? (float)(a * 3 - b) : (float)(a + b + 0.1 * u(gen) > 1.0));
        p.w.push_back(1.0f);
    }
    return p;
}

}  // namespace

TEST(Gbdt, OwnEvaluatorGivesTheLibrarysPredictionsBitForBit) {
    struct Case {
        const char* params;
        bool regression;
        // Whether a loaded model is expected to report its own evaluator; the multiclass case
        // expects false but must still predict identically.
        bool own;
    };
    const Case cases[] = {
        {"objective=binary learning_rate=0.2 num_leaves=21 num_threads=2 seed=3", false, true},
        {"objective=binary learning_rate=0.5 num_leaves=7 max_depth=3 feature_fraction=0.5 seed=4", false, true},
        {"objective=regression learning_rate=0.1 num_leaves=15 seed=5", true, true},
        {"objective=multiclass num_class=4 learning_rate=0.3 num_leaves=7 seed=6", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Problem tp = makeGridProblem(1500, 11, c.regression);
        // The grid generator has no four-class label, so classes are dealt out in turn. They are
        // unrelated to the features, which is enough because only equality of predictions is
        // checked.
        if (!c.own)
            for (size_t i = 0; i < tp.y.size(); ++i) tp.y[i] = (float)(i % 4);
        const Problem probe = makeGridProblem(700, 12, c.regression);
        auto t = dataset(tp);
        std::unique_ptr<GbdtBooster> b = train(*t, *t, c.params, 60);
        std::string text;
        ASSERT_EQ(b->saveModelToString(&text), 0);
        std::unique_ptr<GbdtBooster> loaded;
        int iterations = 0;
        ASSERT_EQ(GbdtBooster::loadModelFromString(text, &iterations, &loaded), 0) << gbdtLastError();
        EXPECT_EQ(loaded->ownEvaluator(), c.own);
        EXPECT_FALSE(b->ownEvaluator());  // a booster in training predicts through the library
        std::unique_ptr<GbdtBooster> copy, refused;
        ASSERT_EQ(GbdtBooster::loadCopy(*loaded, text, &copy), 0) << gbdtLastError();
        EXPECT_EQ(copy->ownEvaluator(), c.own);
        // A copy can be made from a loaded booster, but not from one still in training, even with
        // the same text.
        EXPECT_LT(GbdtBooster::loadCopy(*b, text, &refused), 0);
        std::vector<double> rows = probe.x;
        // Values beyond the float range, on both sides.
        rows[0] = INFINITY, rows[1] = -1e300, rows[6] = 1e39, rows[7] = -INFINITY;
        std::vector<double> expected, ours;
        ASSERT_EQ(b->predictForMat(rows.data(), probe.rows, probe.cols, 1, &expected), 0);
        ASSERT_EQ(loaded->predictForMat(rows.data(), probe.rows, probe.cols, 1, &ours), 0);
        ASSERT_EQ(ours.size(), expected.size());
        for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], expected[i]) << "row " << i;
        std::vector<double> copied;
        ASSERT_EQ(copy->predictForMat(rows.data(), probe.rows, probe.cols, 1, &copied), 0);
        EXPECT_EQ(copied, expected);
        ASSERT_EQ(copy->numClasses(), loaded->numClasses());
        // Rolled back, the booster predicts with its remaining trees.
        ASSERT_EQ(loaded->rollbackIters(30), 0);
        ASSERT_EQ(b->rollbackIters(30), 0);
        ASSERT_EQ(b->predictForMat(rows.data(), probe.rows, probe.cols, 1, &expected), 0);
        ASSERT_EQ(loaded->predictForMat(rows.data(), probe.rows, probe.cols, 1, &ours), 0);
        EXPECT_EQ(ours, expected);
    }
}
