// Gbdt: the gradient-boosted decision trees under every learned model of the toolkit (the tumor/normal and
// germline variant models, the long-read candidate model).
//
// A small interface of our own, shaped after the dataset/booster calls that those models make: a dataset is a
// row-major matrix of doubles with labels and weights; a booster is created on a training dataset, given
// validation datasets, boosted one iteration at a time, evaluated per dataset, rolled back, saved to and loaded
// from text, and asked for predictions. Parameters come as "key=value key=value ..." texts with the keys those
// models use (objective, metric, num_leaves, learning_rate, feature_fraction, bagging_fraction, ...); each is
// mapped onto the library's nearest setting, keys without a counterpart are accepted without effect, and an
// unknown key is refused. Metric names are reported in the models' spelling ("binary_logloss", "binary_error",
// "auc", "multi_logloss", "multi_error", "l2", "l1", "rmse") and computed here in double precision, weighted.
// This file pair is the only code that includes the library.
//
// A loaded binary-logistic or squared-error tree ensemble predicts with an evaluator of our own: the trees laid
// out breadth-first with sibling nodes side by side, walked by blocks of rows for a fixed number of levels
// without data-dependent branches, with the library's arithmetic (float features, float sums in tree order,
// the same transform). It is used only when it gives the library's probabilities, bit for bit, on probe rows
// made of every split threshold, just below it and missing values; other models predict through the library.
//
// Calls return 0 on success and -1 on failure, with the reason in gbdtLastError() (per thread); nothing throws.
// Threading: a dataset or booster is used by one thread at a time. Training uses the "num_threads" parameter
// (0 or negative: the count given at creation); prediction uses the count given per call, so scoring never
// depends on the run's thread count. The same data, parameters and thread count give the same model text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The reason of the last failed call on this thread.
const char* gbdtLastError();

struct GbdtForest;

class GbdtDataset {
public:
    // rows x cols doubles, row-major (NaN: missing). Dataset keys: header, label_column, verbosity, two_round,
    // subsample_for_bin, bin_construct_sample_cnt, max_bin (no effect here), categorical_feature (comma-
    // separated column indexes). The reference dataset (the training set of a validation set) is accepted
    // for the shape of the call; binning follows the booster's training data anyway.
    // threads: the threads that convert the matrix (the dataset is the same for any count).
    static int createFromMat(const double* data, int32_t rows, int32_t cols, const std::string& params,
                             const GbdtDataset* reference, std::unique_ptr<GbdtDataset>* out, int threads = 1);
    ~GbdtDataset();
    GbdtDataset(const GbdtDataset&) = delete;
    GbdtDataset& operator=(const GbdtDataset&) = delete;

    // name "label" or "weight"; n must equal the row count. Negative weights are kept for the metrics of an
    // evaluation set; a training set refuses them.
    int setField(const char* name, const float* values, int32_t n);
    int32_t numRows() const { return rows; }
    int32_t numCols() const { return cols; }

private:
    friend class GbdtBooster;
    GbdtDataset() = default;
    void* handle = nullptr;
    int32_t rows = 0, cols = 0;
    std::vector<float> labels, weights;
};

class GbdtBooster {
public:
    // A booster over the training dataset, which must outlive the booster's training calls.
    static int create(const GbdtDataset& train, const std::string& params, int defaultThreads,
                      std::unique_ptr<GbdtBooster>* out);
    // A booster read from saved model text (trailing NUL bytes ignored); numIterations gets its rounds.
    // Text that does not hold a whole model fails here.
    static int loadModelFromString(const std::string& text, int* numIterations, std::unique_ptr<GbdtBooster>* out);
    // The same model as loaded, whose text it was loaded from, without checking the text again: it shares the
    // loaded booster's evaluator (so a clone per thread costs only the library's own reading of the text).
    static int loadCopy(const GbdtBooster& loaded, const std::string& text, std::unique_ptr<GbdtBooster>* out);
    ~GbdtBooster();
    GbdtBooster(const GbdtBooster&) = delete;
    GbdtBooster& operator=(const GbdtBooster&) = delete;

    // An evaluation dataset (index 1, 2, ... in getEval); it must outlive the booster's training calls.
    int addValidData(const GbdtDataset& valid);
    // Metric results per dataset, and their names in the same order.
    int getEvalCounts(int* count) const;
    int getEvalNames(std::vector<std::string>* names) const;
    // One boosting round on the training set; *finished is always 0 (there is always one more round).
    int updateOneIter(int* finished);
    // The metrics of dataset index (0 training, only with is_provide_training_metric=true; 1.. the
    // evaluation sets in the order they were added); results empty when there are none.
    int getEval(int index, std::vector<double>* results);
    // Drops the last n rounds (at least one round stays).
    int rollbackIters(int n);
    int rollbackOneIter() { return rollbackIters(1); }
    int currentIteration() const;
    // The number of splits on each of the model's features.
    int featureImportanceSplit(std::vector<double>* splits) const;
    // The model as text (JSON); the same model gives the same text.
    int saveModelToString(std::string* text) const;
    // Probabilities (binary), rows x classes probabilities (multiclass) or values (regression) of a row-major
    // matrix, computed with the given number of threads.
    int predictForMat(const double* data, int32_t rows, int32_t cols, int threads, std::vector<double>* out);
    int numClasses() const { return classes; }
    // True when predictions come from our own evaluator (see above).
    bool ownEvaluator() const { return forest != nullptr; }

private:
    GbdtBooster() = default;
    int predictDataset(const GbdtDataset& data, std::vector<double>* out);
    int libraryPredict(const double* data, int32_t rows, int32_t cols, int threads, std::vector<double>* out);

    void* handle = nullptr;
    const GbdtDataset* train = nullptr;
    std::vector<const GbdtDataset*> valid;
    std::vector<std::string> metrics;
    int classes = 1;
    int objective = 0;  // 0 binary, 1 multiclass, 2 regression
    bool trainingMetric = false;
    int trainThreads = 1;
    int predictThreads = -1;
    std::shared_ptr<const GbdtForest> forest;
};
