/*
 * Trains, loads and scores gradient-boosted trees through the xgboost C interface, opened at run
 * time. A training run builds datasets, creates a booster from translated parameters, then
 * alternates updateOneIter with getEval, whose metrics are computed here, and may roll back rounds
 * before saving the text. Loading a single-output model also builds a GbdtForest, which takes over
 * predictForMat only if it matches the library bit for bit on probe rows. Failures return -1 and
 * leave a reason per thread. Boosters hold plain pointers to their datasets, which must outlive
 * them.
 */
#include "algo/vmodel/Gbdt.h"

#include <dlfcn.h>
#include <xgboost/c_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>

#include "base/MallocSettings.h"

namespace {

// The library is opened at the first call, not at every program start: most runs never train or score a
// booster, and loading it (with its OpenMP and dmlc dependencies) cost every process some 7 MB and 10 ms.
// Should it be missing, every call fails with the loader's reason.
#define TESSARIN_XGB_CALLS(X) \
    X(XGBGetLastError) X(XGBoosterBoostedRounds) X(XGBoosterCreate) X(XGBoosterFeatureScore) X(XGBoosterFree) \
    X(XGBoosterGetNumFeature) X(XGBoosterLoadModelFromBuffer) X(XGBoosterPredictFromDMatrix) \
    X(XGBoosterPredictFromDense) X(XGBoosterSaveModelToBuffer) X(XGBoosterSetParam) X(XGBoosterSlice) \
    X(XGBoosterUpdateOneIter) X(XGDMatrixCreateFromDense) X(XGDMatrixFree) X(XGDMatrixSetFloatInfo) \
    X(XGDMatrixSetStrFeatureInfo)

// The pointer types come from the library's header through decltype, which does not evaluate its
// operand, so the program refers to the functions' types without linking to the library.
struct XgbApi {
#define TESSARIN_XGB_POINTER(f) decltype(&::f) f = nullptr;
    TESSARIN_XGB_CALLS(TESSARIN_XGB_POINTER)
#undef TESSARIN_XGB_POINTER
    // The OpenMP runtime the library brought in (absent in a library built without it).
    int (*ompGetMaxThreads)() = nullptr;
    // Callers test ompGetMaxThreads alone before using either pointer, so loadXgb clears that one
    // when one of the two is missing.
    void (*ompSetNumThreads)(int) = nullptr;
};

// Written only by loadXgb, during the one-time initialisation in xgb(), and read afterwards
// through the failing XGBGetLastError.
std::string gLoadError;

template <class F>
struct FailedCall;
template <class... A>
struct FailedCall<int (*)(A...)> {
    static int call(A...) { return -1; }
};
// Stands in for XGBGetLastError, so libraryFailure reports the load error in the same way as an
// error of the library itself.
template <>
struct FailedCall<const char* (*)()> {
    static const char* call() { return gLoadError.c_str(); }
};

// Returns a table whose library pointers are all set, either to the real functions or to failing
// ones, so callers need no null test. Only the OpenMP pointers may be null.
XgbApi loadXgb() {
    XgbApi api;
    const char* const kNames[] = {"libxgboost.so.0", "libxgboost.so"};
    void* lib = nullptr;
    // The versioned name goes first. RTLD_NOW resolves the symbols at once, so an unresolvable one
    // shows here and not in the middle of a run; RTLD_LOCAL keeps the library's symbols from
    // serving later loaded ones.
    for (const char* name : kNames)
        if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    bool complete = lib != nullptr;
    if (!lib) gLoadError = std::string("Failed to load the gradient-boosting library libxgboost.so.0: ") + dlerror();
// Once a name is missing, complete is false and the remaining lookups are skipped, so the message
// names the first missing function.
#define TESSARIN_XGB_LOOKUP(f)                                                                                       \
    if (complete && !(api.f = reinterpret_cast<decltype(&::f)>(dlsym(lib, #f)))) {                                   \
        gLoadError = "The gradient-boosting library lacks " #f;                                                      \
        complete = false;                                                                                            \
    }
    TESSARIN_XGB_CALLS(TESSARIN_XGB_LOOKUP)
#undef TESSARIN_XGB_LOOKUP
    if (complete) {
        // dlsym on a library handle also searches that library's dependencies, which is how the
        // OpenMP runtime is found without naming it.
        api.ompGetMaxThreads = reinterpret_cast<int (*)()>(dlsym(lib, "omp_get_max_threads"));
        api.ompSetNumThreads = reinterpret_cast<void (*)(int)>(dlsym(lib, "omp_set_num_threads"));
        if (!api.ompGetMaxThreads || !api.ompSetNumThreads) api.ompGetMaxThreads = nullptr;
    }
    // Replaces the whole set, including pointers already found, so that a partly usable library is
    // not called.
    if (!complete) {
#define TESSARIN_XGB_FAILED(f) api.f = &FailedCall<decltype(&::f)>::call;
        TESSARIN_XGB_CALLS(TESSARIN_XGB_FAILED)
#undef TESSARIN_XGB_FAILED
    }
    return api;
}

// A local static is initialised once even when several threads arrive together. A failed load is
// therefore final for the process.
const XgbApi& xgb() {
    static const XgbApi api = loadXgb();
    return api;
}

// A successful call does not clear this text, so it means something only right after a call that
// failed on the same thread.
thread_local std::string tLastError;

int fail(const std::string& why) {
    tLastError = why;
    return -1;
}

// A library call that failed: its own reason.
int libraryFailure(const char* what) { return fail(std::string(what) + ": " + xgb().XGBGetLastError()); }

typedef std::vector<std::pair<std::string, std::string>> Pairs;

// "key=value key=value ..." (spaces or tabs between pairs); a later key replaces an earlier one.
int parseParams(const std::string& text, std::map<std::string, std::string>* out) {
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n')) ++p;
        if (p >= text.size()) break;
        size_t e = p;
        while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != '\n') ++e;
        const std::string pair = text.substr(p, e - p);
        const size_t eq = pair.find('=');
        // The first '=' splits the pair: "a=b=c" gives key a with value "b=c", and "a=" gives an
        // empty value. A word without '=' or with nothing before it is refused.
        if (eq == std::string::npos || eq == 0) return fail("Malformed parameter: " + pair);
        (*out)[pair.substr(0, eq)] = pair.substr(eq + 1);
        p = e;
    }
    return 0;
}

// The number must take up the whole text: "0.05" passes, "0.05x" and an empty text do not. Range
// checks are left to the callers.
bool parseNumber(const std::string& text, double* v) {
    char* end = nullptr;
    *v = strtod(text.c_str(), &end);
    return !text.empty() && *end == 0;
}

// Keys that a model may pass and that have no counterpart here (or that the trainer, not the booster, reads).
const char* const kNoEffect[] = {"num_trees", "num_iterations", "num_iteration", "num_round", "num_boost_round",
                                 "n_estimators", "early_stopping_round", "early_stopping_rounds",
                                 "min_data_in_leaf", "min_child_samples", "two_round", "subsample_for_bin",
                                 "bin_construct_sample_cnt", "header", "label_column", "verbosity", "verbose",
                                 "bagging_seed", "feature_fraction_seed", "data_random_seed", "deterministic",
                                 "force_col_wise", "force_row_wise", "boost_from_average", "first_metric_only",
                                 "max_bin", "categorical_feature", "is_provide_training_metric", "bagging_freq"};

// Decides only whether a key is accepted, not whether it is read: translate still uses max_bin,
// bagging_freq and is_provide_training_metric, and createFromMat uses categorical_feature.
bool noEffect(const std::string& key) {
    for (const char* k : kNoEffect)
        if (key == k) return true;
    return false;
}

// Canonical names, compared after translate has replaced the aliases. A name added here also needs
// a formula in evalMetric, where an unmatched name falls through to the squared error.
const char* const kMetrics[] = {"binary_logloss", "binary_error", "auc", "multi_logloss", "multi_error",
                                "l2", "l1", "rmse"};

// Maps the model's keys onto the library's settings; fills the booster's own reading of them.
int translate(const std::map<std::string, std::string>& in, int defaultThreads, Pairs* out,
              std::vector<std::string>* metrics, int* objective, int* classes, bool* trainingMetric,
              int* threads) {
    // Returns the first alias in list order that is present: with both eta and learning_rate
    // given, learning_rate wins whatever their order in the text.
    auto get = [&](std::initializer_list<const char*> keys, const char* dflt) -> std::string {
        for (const char* k : keys) {
            auto it = in.find(k);
            if (it != in.end()) return it->second;
        }
        return dflt;
    };
    // Only checks and parses. The library is later given the original text, so no digits are lost
    // in reformatting.
    auto number = [&](const std::string& key, const std::string& text, double* v) {
        if (!parseNumber(text, v)) return fail("Parameter " + key + " is not a number: " + text);
        return 0;
    };
    // The lossguide growth set further down needs a histogram tree method, so tree_method is fixed
    // here and not open to the caller.
    out->emplace_back("tree_method", "hist");
    out->emplace_back("verbosity", "0");
    out->emplace_back("validate_parameters", "0");

    const std::string obj = get({"objective", "application", "app"}, "regression");
    *classes = 1;
    if (obj == "binary") {
        *objective = 0;
        out->emplace_back("objective", "binary:logistic");
    } else if (obj == "multiclass" || obj == "softmax" || obj == "multiclassova") {
        *objective = 1;
        double n = 0;
        if (number("num_class", get({"num_class", "num_classes"}, "1"), &n) < 0) return -1;
        // NaN is caught too, since it is unequal to its own floor. One class is refused because
        // softprob needs a choice between at least two.
        if (n < 2 || n != std::floor(n)) return fail("Parameter num_class must be an integer above 1");
        *classes = (int)n;
        // softprob returns a probability for each class and row, the layout evalMetric indexes;
        // softmax would give only the winning class.
        out->emplace_back("objective", "multi:softprob");
        out->emplace_back("num_class", std::to_string(*classes));
    } else if (obj == "regression" || obj == "regression_l2" || obj == "l2" || obj == "mse") {
        *objective = 2;
        out->emplace_back("objective", "reg:squarederror");
    } else {
        return fail("Unsupported objective: " + obj);
    }

    const std::string boosting = get({"boosting", "boosting_type", "boost"}, "gbdt");
    if (boosting == "gbdt" || boosting == "gbrt")
        out->emplace_back("booster", "gbtree");
    else if (boosting == "dart")
        out->emplace_back("booster", "dart");
    else
        return fail("Unsupported boosting: " + boosting);

    const char* dfltMetric = *objective == 0 ? "binary_logloss" : *objective == 1 ? "multi_logloss" : "l2";
    const std::string metric = get({"metric", "metrics", "metric_types"}, dfltMetric);
    metrics->clear();
    size_t p = 0;
    // The bound is inclusive so that the piece after the last comma is still read. For
    // "multi_logloss,multi_error" of 25 characters p goes 0, 14, 26 and the loop ends.
    while (p <= metric.size()) {
        size_t c = metric.find(',', p);
        if (c == std::string::npos) c = metric.size();
        std::string m = metric.substr(p, c - p);
        if (m == "binary") m = "binary_logloss";
        if (m == "multiclass") m = "multi_logloss";
        if (m == "mse" || m == "mean_squared_error" || m == "regression") m = "l2";
        // Empty pieces, the words for no metric and repeats are dropped. The order of first
        // mention is kept, because getEvalNames and getEval rely on the same order.
        if (!m.empty() && m != "None" && m != "none" && m != "na" && m != "null" &&
            std::find(metrics->begin(), metrics->end(), m) == metrics->end()) {
            bool known = false;
            for (const char* k : kMetrics) known |= m == k;
            if (!known) return fail("Unsupported metric: " + m);
            metrics->push_back(m);
        }
        p = c + 1;
    }

    double v = 0;
    struct Simple {
        std::initializer_list<const char*> keys;
        const char* target;
    };
    // Key aliases and the library setting each group feeds: min_split_gain, for instance, is
    // passed on as gamma. Groups that are absent or empty are skipped, which leaves the library's
    // default in force.
    const Simple simple[] = {
        {{"learning_rate", "shrinkage_rate", "eta"}, "eta"},
        {{"feature_fraction", "sub_feature", "colsample_bytree"}, "colsample_bytree"},
        {{"min_child_weight", "min_sum_hessian_in_leaf", "min_sum_hessian"}, "min_child_weight"},
        {{"min_split_gain", "min_gain_to_split"}, "gamma"},
        {{"reg_alpha", "lambda_l1"}, "alpha"},
        {{"reg_lambda", "lambda_l2"}, "lambda"},
        {{"scale_pos_weight"}, "scale_pos_weight"},
        {{"max_bin"}, "max_bin"},
    };
    for (const Simple& s : simple) {
        const std::string text = get(s.keys, "");
        if (text.empty()) continue;
        if (number(s.target, text, &v) < 0) return -1;
        out->emplace_back(s.target, text);
    }
    // Leaf-wise growth bounded by the leaf count; max_depth <= 0 is no bound.
    const std::string leaves = get({"num_leaves", "num_leaf", "max_leaves"}, "31");
    if (number("num_leaves", leaves, &v) < 0) return -1;
    // Lossguide splits the leaf with the largest gain next, wherever it lies, so the leaf count
    // and not the depth limits a tree.
    out->emplace_back("grow_policy", "lossguide");
    out->emplace_back("max_leaves", leaves);
    const std::string depth = get({"max_depth"}, "-1");
    if (number("max_depth", depth, &v) < 0) return -1;
    // The default -1 is passed as 0, the library's own sign for no depth limit; 7 is passed as it
    // is.
    out->emplace_back("max_depth", v > 0 ? depth : "0");
    // Rows are bagged only with a bagging frequency.
    const std::string freq = get({"bagging_freq", "subsample_freq"}, "0");
    if (number("bagging_freq", freq, &v) < 0) return -1;
    const std::string fraction = get({"bagging_fraction", "sub_row", "subsample"}, "1");
    // A variable of its own, because v still holds the bagging frequency that the test below
    // needs.
    double f = 0;
    if (number("bagging_fraction", fraction, &f) < 0) return -1;
    // Only the sign of the frequency counts, as the library draws a new sample each round:
    // frequency 5 with fraction 0.8 gives subsample 0.8, and frequency 0 gives none.
    if (v > 0 && f < 1) out->emplace_back("subsample", fraction);
    const std::string seed = get({"seed", "random_state", "random_seed"}, "0");
    if (number("seed", seed, &v) < 0) return -1;
    out->emplace_back("seed", seed);
    const std::string nthreads = get({"num_threads", "nthread", "n_jobs", "num_thread"}, "0");
    if (number("num_threads", nthreads, &v) < 0) return -1;
    *threads = v > 0 ? (int)v : std::max(1, defaultThreads);
    // A count of zero or less has been replaced by the caller's default, at least 1. The result is
    // also kept in the booster, so that libraryPredict can restore it after a prediction.
    out->emplace_back("nthread", std::to_string(*threads));
    const std::string provide = get({"is_provide_training_metric", "training_metric"}, "false");
    *trainingMetric = provide == "true" || provide == "1";

    // Together with kNoEffect this must name each alias read above. The check below turns any
    // other key into an error, so a misspelt parameter does not silently leave a default in force.
    static const char* const kMapped[] = {
        "objective", "application", "app", "num_class", "num_classes", "boosting", "boosting_type", "boost",
        "metric", "metrics", "metric_types", "learning_rate", "shrinkage_rate", "eta", "feature_fraction",
        "sub_feature", "colsample_bytree", "min_child_weight", "min_sum_hessian_in_leaf", "min_sum_hessian",
        "min_split_gain", "min_gain_to_split", "reg_alpha", "lambda_l1", "reg_lambda", "lambda_l2",
        "scale_pos_weight", "num_leaves", "num_leaf", "max_leaves", "max_depth", "subsample_freq",
        "bagging_fraction", "sub_row", "subsample", "seed", "random_state", "random_seed", "num_threads", "nthread",
        "n_jobs", "num_thread", "training_metric"};
    for (const auto& [key, value] : in) {
        bool known = noEffect(key);
        for (const char* k : kMapped) known = known || key == k;
        if (!known) return fail("Unknown parameter: " + key);
    }
    return 0;
}

// Weighted metrics over predictions (probabilities for the classifiers).
double evalMetric(const std::string& m, const std::vector<double>& pred, const std::vector<float>& labels,
                  const std::vector<float>& weights, int classes) {
    const size_t n = labels.size();
    // A set without weights counts each row once.
    auto w = [&](size_t i) { return weights.empty() ? 1.0 : (double)weights[i]; };
    double sum = 0, wsum = 0;
    if (m == "auc") {
        // Area under the ROC curve by groups of equal predictions, from the highest down. Each
        // negative counts the positives ranked above it plus half of those tied with it. Positives
        // at 0.9 and 0.5 and negatives at 0.5 and 0.1 give (1.5 + 2) / (2 * 2) = 0.875.
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pred[a] > pred[b]; });
        double pos = 0, neg = 0, area = 0;
        for (size_t i = 0; i < n;) {
            size_t j = i;
            double tp = 0, fp = 0;
            while (j < n && pred[order[j]] == pred[order[i]]) {
                (labels[order[j]] > 0.5f ? tp : fp) += w(order[j]);
                ++j;
            }
            area += fp * (pos + tp / 2);
            pos += tp;
            neg += fp;
            i = j;
        }
        // With only one class present the area is undefined, and the division would be by zero;
        // 1.0 is reported.
        return pos > 0 && neg > 0 ? area / (pos * neg) : 1.0;
    }
    for (size_t i = 0; i < n; ++i) {
        const double y = labels[i];
        double loss = 0;
        if (m == "binary_logloss") {
            // Keeps the logarithm finite: a prediction of exactly 0 or 1 on the wrong side costs
            // about 34.5 instead of infinity.
            const double p = std::min(std::max(pred[i], 1e-15), 1 - 1e-15);
            loss = y > 0.5 ? -std::log(p) : -std::log(1 - p);
        } else if (m == "binary_error") {
            loss = (pred[i] > 0.5) != (y > 0.5) ? 1 : 0;
        } else if (m == "multi_logloss" || m == "multi_error") {
            // Predictions are stored row after row, one value per class. A label outside the
            // classes gets probability 0 and so the largest loss.
            const double* row = &pred[i * (size_t)classes];
            const int label = (int)y;
            const double p = label >= 0 && label < classes ? row[label] : 0;
            if (m == "multi_logloss") {
                loss = -std::log(std::max(p, 1e-15));
            } else {
                int higher = 0;
                // A row is wrong only if another class is strictly more probable. For 0.4, 0.4,
                // 0.1, 0.1 and label 1 nothing is higher, so the tie counts as correct.
                for (int c = 0; c < classes; ++c) higher += row[c] > p;
                loss = higher > 0 ? 1 : 0;
            }
        } else {
            const double d = pred[i] - y;
            loss = m == "l1" ? std::fabs(d) : d * d;
        }
        sum += w(i) * loss;
        wsum += w(i);
    }
    // A weight sum of zero, as for rows that all weigh nothing, gives 0 instead of a division by
    // zero.
    const double mean = wsum != 0 ? sum / wsum : 0;
    return m == "rmse" ? std::sqrt(mean) : mean;
}

// The __array_interface__ of a row-major double matrix.
std::string arrayInterface(const double* data, int32_t rows, int32_t cols) {
    char buf[160];
    // The text carries the address of the data, not a copy, so the matrix must stay alive and
    // unchanged until the library call using it returns. The true marks it read-only, and without
    // strides the rows are taken as contiguous.
    snprintf(buf, sizeof buf, "{\"data\":[%llu,true],\"shape\":[%d,%d],\"typestr\":\"<f8\",\"version\":3}",
             (unsigned long long)(uintptr_t)data, rows, cols);
    return buf;
}

// The library stores values as floats and refuses infinite ones: values beyond the float range (infinities
// included) are passed as the largest float of their sign, which keeps their order against every other value.
// NaN stays the missing value. Returns data itself when nothing needs clamping.
const double* floatRange(const double* data, size_t n, std::vector<double>& scratch) {
    // The limit is the float's largest value held in a double, so the comparisons are exact. NaN
    // fails both of them and passes through.
    const double top = std::numeric_limits<float>::max();
    size_t i = 0;
    while (i < n && !(data[i] > top || data[i] < -top)) ++i;
    if (i == n) return data;
    // Reached only when some value is out of range, so ordinary matrices are not copied. The
    // returned pointer then points into scratch, which the caller must keep as long as the pointer
    // is used.
    scratch.assign(data, data + n);
    for (; i < n; ++i)
        if (scratch[i] > top)
            scratch[i] = top;
        else if (scratch[i] < -top)
            scratch[i] = -top;
    return scratch.data();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Our own evaluator of a loaded tree ensemble

// Nodes of every tree in one array, each tree breadth-first with the two children of a node side by side. A step
// from node n goes to n.left + 1 when the value is not below the threshold (or, missing, when the default is
// right), to n.left otherwise. A leaf steps to itself (threshold +inf, default left), so every row of a block
// walks a tree for the same number of levels.
struct GbdtForest {
    struct Node {
        float threshold;
        uint32_t left;
        uint32_t feature;
        uint32_t defaultRight;
    };
    // root is an index into the shared node array, and depth is the number of steps to the deepest
    // leaf, 0 for a tree that is a single leaf.
    struct Tree {
        uint32_t root, depth;
    };
    std::vector<Node> nodes;
    // Has the same indices as nodes and stays 0 for inner nodes; predict reads it only after the
    // full number of steps, when it stands on a leaf.
    std::vector<float> leafValues;  // per node
    std::vector<Tree> trees;
    uint32_t features = 0;
    // The start value of each row's sum, on the scale of the leaf values, before the logistic
    // function is applied.
    float margin = 0;
    bool logistic = true;

    void predict(const double* data, size_t rows, size_t cols, double* out) const;
};

namespace {

using FloatJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// The model text stores some numbers as strings, so both forms are read, directly as float.
bool readFloat(const FloatJson& v, float* out) {
    if (v.is_number()) {
        *out = v.get<float>();
        return true;
    }
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    *out = strtof(s.c_str(), &end);
    return !s.empty() && *end == 0;
}

// The forest of a model text, or null for a model that our evaluator does not cover (another objective or
// booster, categorical splits, vector leaves, several outputs).
std::shared_ptr<GbdtForest> buildForest(const char* text, size_t n) {
    try {
        // FloatJson parses decimals straight to float. Going through double would round twice,
        // which can end on a neighbouring float and spoil the bit-for-bit match with the library.
        const FloatJson j = FloatJson::parse(text, text + n);
        const FloatJson& learner = j.at("learner");
        const std::string objective = learner.at("objective").at("name").get<std::string>();
        auto forest = std::make_shared<GbdtForest>();
        float base = 0.5f;
        const FloatJson& param = learner.at("learner_model_param");
        if (!readFloat(param.at("base_score"), &base)) return nullptr;
        if (objective == "binary:logistic") {
            forest->logistic = true;
            // The stored base score is a probability, while trees add up log-odds: 0.5 becomes 0.
            // It is computed in float, because a result in higher precision could differ in the
            // last bit.
            forest->margin = -logf(1.0f / base - 1.0f);
        } else if (objective == "reg:squarederror") {
            forest->logistic = false;
            forest->margin = base;
        } else {
            return nullptr;
        }
        if (param.contains("num_class") && param["num_class"].get<std::string>() != "0") return nullptr;
        if (param.contains("num_target") && param["num_target"].get<std::string>() != "1") return nullptr;
        forest->features = (uint32_t)std::stoul(param.at("num_feature").get<std::string>());
        const FloatJson& booster = learner.at("gradient_booster");
        if (booster.at("name").get<std::string>() != "gbtree") return nullptr;
        const FloatJson& model = booster.at("model");
        // Holds the output group of each tree. A group other than 0 means several outputs, which
        // one sum per row cannot represent.
        for (const FloatJson& info : model.at("tree_info"))
            if (info.get<int64_t>() != 0) return nullptr;
        for (const FloatJson& tree : model.at("trees")) {
            const auto left = tree.at("left_children").get<std::vector<int64_t>>();
            const auto right = tree.at("right_children").get<std::vector<int64_t>>();
            const auto feature = tree.at("split_indices").get<std::vector<int64_t>>();
            const auto threshold = tree.at("split_conditions").get<std::vector<float>>();
            const auto defaultLeft = tree.at("default_left").get<std::vector<int64_t>>();
            const size_t count = left.size();
            // The arrays are parallel, with one entry per node, and are indexed below with the
            // same node number, so their lengths must agree.
            if (count == 0 || right.size() != count || feature.size() != count || threshold.size() != count ||
                defaultLeft.size() != count)
                return nullptr;
            if (tree.contains("split_type"))
                for (const FloatJson& t : tree["split_type"])
                    if (t.get<int64_t>() != 0) return nullptr;
            // From here to the end of the loop body base is the tree's first index in the shared
            // array and hides the base score of the same name. Child links are stored with it
            // added, so predict needs no offset.
            const uint32_t base = (uint32_t)forest->nodes.size();
            forest->nodes.resize(base + count);
            forest->leafValues.resize(base + count, 0.0f);
            // Breadth-first renumbering: place[old] is the node's new index within the tree.
            std::vector<int64_t> place(count, -1), queue{0}, level{0};
            place[0] = 0;
            uint32_t next = 1, depth = 0;
            // The queue grows while it is walked, and level has the matching depth for each entry.
            // Children get their places when their parent is visited, which puts the two side by
            // side.
            for (size_t q = 0; q < queue.size(); ++q) {
                const int64_t o = queue[q];
                const uint32_t at = base + (uint32_t)place[(size_t)o];
                GbdtForest::Node& node = forest->nodes[at];
                const int64_t l = left[(size_t)o], r = right[(size_t)o];
                if (l < 0 && r < 0) {
                    // The link to its own index keeps a row here for the remaining steps: any
                    // value clamped to the float range is below infinity, and a missing one goes
                    // left by default.
                    node = {std::numeric_limits<float>::infinity(), at, 0, 0};
                    // For a leaf the library keeps the output value in split_conditions, the array
                    // that holds the threshold of an inner node.
                    forest->leafValues[at] = threshold[(size_t)o];
                    continue;
                }
                // Child numbers must lie inside the tree, and a child that already has a place
                // would send the walk round in a circle. The feature bound keeps predict inside
                // its row buffer.
                if (l < 0 || r < 0 || l >= (int64_t)count || r >= (int64_t)count || place[(size_t)l] >= 0 ||
                    place[(size_t)r] >= 0 || feature[(size_t)o] < 0 ||
                    feature[(size_t)o] >= (int64_t)forest->features)
                    return nullptr;
                place[(size_t)l] = next;
                place[(size_t)r] = next + 1;
                node = {threshold[(size_t)o], base + next, (uint32_t)feature[(size_t)o],
                        defaultLeft[(size_t)o] ? 0u : 1u};
                next += 2;
                queue.push_back(l);
                queue.push_back(r);
                level.push_back(level[q] + 1);
                level.push_back(level[q] + 1);
                depth = std::max(depth, (uint32_t)level[q] + 1);
            }
            // next counts the places given out, so a difference means that some nodes are not
            // reachable from the root.
            if (next != count) return nullptr;  // nodes outside the tree
            forest->trees.push_back({base, depth});
        }
        if (forest->trees.empty() || forest->features == 0) return nullptr;
        return forest;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// Walks blocks of 64 rows through one tree at a time, so the converted values and the current tree
// stay close in the cache. It must repeat the library's float arithmetic, including the order of
// the additions, since loadModelFromString accepts only identical results.
void GbdtForest::predict(const double* data, size_t rows, size_t cols, double* out) const {
    constexpr size_t kBlock = 64;
    const float top = std::numeric_limits<float>::max();
    std::vector<float> x(kBlock * features);
    float sum[kBlock];
    uint32_t at[kBlock];
    const Node* const nodeTable = nodes.data();
    const float* const leaves = leafValues.data();
    for (size_t first = 0; first < rows; first += kBlock) {
        const size_t n = std::min(kBlock, rows - first);
        // Values as the library stores them: floats, beyond the float range the largest float of their sign.
        for (size_t r = 0; r < n; ++r) {
            const double* row = data + (first + r) * cols;
            float* to = &x[r * features];
            for (size_t f = 0; f < features; ++f) {
                // Columns the matrix does not have count as missing; surplus columns are not read.
                const double v = f < cols ? row[f] : std::nan("");
                to[f] = v > top ? top : v < -top ? -top : (float)v;
            }
            sum[r] = margin;
        }
        for (const Tree& tree : trees) {
            for (size_t r = 0; r < n; ++r) at[r] = tree.root;
            // The step count is fixed per tree, so the inner loop needs no test for a leaf; rows
            // that arrive early stay where they are.
            for (uint32_t d = 0; d < tree.depth; ++d) {
                for (size_t r = 0; r < n; ++r) {
                    const Node& node = nodeTable[at[r]];
                    const float v = x[r * features + node.feature];
                    // Negating the comparison sends a value equal to the threshold right. With
                    // left 5 and threshold 0.5, 0.4 goes to node 5 and 0.5 to node 6, while a
                    // missing value goes to 5 plus defaultRight.
                    at[r] = node.left + (std::isnan(v) ? node.defaultRight : (uint32_t)!(v < node.threshold));
                }
            }
            // Summed in float and in tree order: float addition depends on the order, so
            // reordering the trees or using double could change the last bits.
            for (size_t r = 0; r < n; ++r) sum[r] += leaves[at[r]];
        }
        for (size_t r = 0; r < n; ++r)
            out[first + r] = logistic ? (double)(1.0f / (1.0f + expf(-sum[r]))) : (double)sum[r];
    }
}

namespace {

// Probe rows for a forest: every feature takes, row by row, each split threshold of that feature, the floats
// just below and above it, a missing value and values beyond the float range.
std::vector<double> probeRows(const GbdtForest& forest, int32_t* rows) {
    const uint32_t F = forest.features;
    // The distinct split thresholds per feature. The infinite ones are left out, as they mark
    // leaves.
    std::vector<std::vector<float>> cuts(F);
    for (const GbdtForest::Node& n : forest.nodes)
        if (std::isfinite(n.threshold)) cuts[n.feature].push_back(n.threshold);
    size_t most = 0;
    for (std::vector<float>& c : cuts) {
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        most = std::max(most, c.size());
    }
    const double kExtremes[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300};
    // Three values per threshold plus the five extremes, for the feature with the most thresholds:
    // 40 of them give 125 rows. Features with fewer start over, so each feature meets all its own
    // values at least once.
    const size_t kinds = 3 * most + 5;
    const size_t n = std::max<size_t>(kinds, 64);
    std::vector<double> x(n * F);
    for (size_t r = 0; r < n; ++r) {
        for (uint32_t f = 0; f < F; ++f) {
            const std::vector<float>& c = cuts[f];
            // The shift by 7 per feature keeps the features from moving in step. With two
            // thresholds there are 11 kinds: in row 4 feature 0 has kind 4, just below its second
            // threshold, and feature 1 has kind 0, its first threshold itself.
            const size_t k = (r + 7 * (size_t)f) % (3 * c.size() + 5);
            double v;
            if (k >= 3 * c.size()) {
                v = kExtremes[k - 3 * c.size()];
            } else {
                const float t = c[k / 3];
                v = k % 3 == 0 ? t : k % 3 == 1 ? std::nextafter(t, -INFINITY) : std::nextafter(t, INFINITY);
            }
            x[r * F + f] = v;
        }
    }
    *rows = (int32_t)n;
    return x;
}

}  // namespace

// The pointer leads into the thread's own text, so it holds until the next failure on that thread;
// copy it to keep it longer.
const char* gbdtLastError() { return tLastError.c_str(); }

// ---------------------------------------------------------------------------------------------------------------
// Datasets

int GbdtDataset::createFromMat(const double* data, int32_t rows, int32_t cols, const std::string& params,
                               const GbdtDataset* reference, std::unique_ptr<GbdtDataset>* out, int threads) {
    std::map<std::string, std::string> kv;
    if (parseParams(params, &kv) < 0) return -1;
    // Only the names in kNoEffect are accepted, and of these only categorical_feature changes the
    // dataset.
    for (const auto& [key, value] : kv)
        if (!noEffect(key)) return fail("Unknown dataset parameter: " + key);
    if (rows <= 0 || cols <= 0) return fail("A dataset needs at least one row and one column");
    // The reference serves for this comparison alone; nothing is taken over from it.
    if (reference && reference->cols != cols) return fail("The dataset's columns differ from its reference's");
    std::unique_ptr<GbdtDataset> d(new GbdtDataset());
    d->rows = rows;
    d->cols = cols;
    std::vector<double> scratch;
    // The text holds only an address, so scratch is declared outside this expression and lives
    // until the library has built its matrix.
    const std::string array = arrayInterface(floatRange(data, (size_t)rows * (size_t)cols, scratch), rows, cols);
    const std::string config = "{\"missing\":NaN,\"nthread\":" + std::to_string(std::max(1, threads)) + "}";
    if (xgb().XGDMatrixCreateFromDense(array.c_str(), config.c_str(), &d->handle) != 0)
        return libraryFailure("Failed to create a dataset");
    auto cat = kv.find("categorical_feature");
    if (cat != kv.end() && !cat->second.empty()) {
        // The library wants a type for each column: q for a quantity, c for a category. The list
        // "2,5" over six columns gives q, q, c, q, q, c.
        std::vector<std::string> types((size_t)cols, "q");
        size_t p = 0;
        const std::string& list = cat->second;
        while (p <= list.size()) {
            size_t c = list.find(',', p);
            if (c == std::string::npos) c = list.size();
            double v = 0;
            // An empty piece is not a number, so "2,,5" and a trailing comma are refused, as is a
            // position outside the columns.
            if (!parseNumber(list.substr(p, c - p), &v) || v < 0 || v >= cols)
                return fail("Bad categorical_feature: " + list);
            types[(size_t)v] = "c";
            p = c + 1;
        }
        // These pointers lead into the strings of types, which must therefore not change before
        // the call below.
        std::vector<const char*> ptrs;
        for (const std::string& t : types) ptrs.push_back(t.c_str());
        if (xgb().XGDMatrixSetStrFeatureInfo(d->handle, "feature_type", ptrs.data(), ptrs.size()) != 0)
            return libraryFailure("Failed to set the categorical features");
    }
    *out = std::move(d);
    return 0;
}

GbdtDataset::~GbdtDataset() {
    if (handle) xgb().XGDMatrixFree(handle);
}

int GbdtDataset::setField(const char* name, const float* values, int32_t n) {
    if (n != rows) return fail(std::string("Field ") + name + " needs one value per row");
    const bool label = strcmp(name, "label") == 0;
    if (!label && strcmp(name, "weight") != 0) return fail(std::string("Unknown field: ") + name);
    // A copy is kept here besides the library's, because evalMetric and the checks in create and
    // addValidData read it.
    std::vector<float>& target = label ? labels : weights;
    target.assign(values, values + n);
    // The library refuses negative weights; they only matter to the metrics of an evaluation set.
    if (!label && std::any_of(values, values + n, [](float w) { return w < 0; })) return 0;
    if (xgb().XGDMatrixSetFloatInfo(handle, name, values, (bst_ulong)n) != 0)
        return libraryFailure("Failed to set a dataset field");
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Boosters

int GbdtBooster::create(const GbdtDataset& train, const std::string& params, int defaultThreads,
                        std::unique_ptr<GbdtBooster>* out) {
    std::map<std::string, std::string> kv;
    if (parseParams(params, &kv) < 0) return -1;
    std::unique_ptr<GbdtBooster> b(new GbdtBooster());
    Pairs pairs;
    if (translate(kv, defaultThreads, &pairs, &b->metrics, &b->objective, &b->classes, &b->trainingMetric,
                  &b->trainThreads) < 0)
        return -1;
    if (train.labels.size() != (size_t)train.rows) return fail("The training set has no labels");
    // setField keeps negative weights but does not hand them to the library, so training on such a
    // set would run unweighted; it is refused instead.
    if (std::any_of(train.weights.begin(), train.weights.end(), [](float w) { return w < 0; }))
        return fail("The training set has negative weights");
    // Naming the training matrix at creation lets the library cache its predictions, so a round
    // need not evaluate all earlier trees again.
    DMatrixHandle h = train.handle;
    if (xgb().XGBoosterCreate(&h, 1, &b->handle) != 0) return libraryFailure("Failed to create a booster");
    for (const auto& [key, value] : pairs)
        if (xgb().XGBoosterSetParam(b->handle, key.c_str(), value.c_str()) != 0)
            return libraryFailure("Failed to set a booster parameter");
    // Stored as a plain pointer, so the dataset must outlive the booster. It also tells the two
    // kinds of booster apart: a loaded one has none and refuses training.
    b->train = &train;
    *out = std::move(b);
    return 0;
}

int GbdtBooster::loadModelFromString(const std::string& text, int* numIterations,
                                     std::unique_ptr<GbdtBooster>* out) {
    size_t n = text.size();
    while (n > 0 && text[n - 1] == 0) --n;
    // Only the JSON form of a model is accepted, as saveModelToString writes it. Zero bytes at the
    // end were cut off first because the JSON reader would stumble over them.
    if (n == 0 || text[0] != '{') return fail("Not a model text");
    std::unique_ptr<GbdtBooster> b(new GbdtBooster());
    if (xgb().XGBoosterCreate(nullptr, 0, &b->handle) != 0) return libraryFailure("Failed to create a booster");
    // The library reads its trees with as many threads as the calling thread's OpenMP default, every core, and
    // those threads then spin beside the caller's own: load with one (the setting is the calling thread's alone).
    const int ompThreads = xgb().ompGetMaxThreads ? xgb().ompGetMaxThreads() : 0;
    if (ompThreads > 1) xgb().ompSetNumThreads(1);
    const int loaded = xgb().XGBoosterLoadModelFromBuffer(b->handle, text.data(), (bst_ulong)n);
    // Restored before the result is looked at, so a failed load does not leave the calling thread
    // at one OpenMP thread.
    if (ompThreads > 1) xgb().ompSetNumThreads(ompThreads);
    if (loaded != 0) return libraryFailure("Failed to load a model");
    int rounds = 0;
    if (xgb().XGBoosterBoostedRounds(b->handle, &rounds) != 0 || rounds <= 0) return fail("The model text has no trees");
    // A prediction on one empty row proves the model whole and tells its output width.
    std::vector<double> probe;
    bst_ulong features = 0;
    if (xgb().XGBoosterGetNumFeature(b->handle, &features) != 0 || features == 0)
        return fail("The model text has no features");
    std::vector<double> empty(features, std::nan(""));
    // No evaluator is set yet, so this goes to the library. The number of values for the one row
    // is the output width: 4 for a four-class model, 1 for binary or regression.
    if (b->predictForMat(empty.data(), 1, (int32_t)features, 1, &probe) < 0) return -1;
    b->classes = (int)probe.size();
    if (b->classes == 1) {
        std::shared_ptr<GbdtForest> forest = buildForest(text.data(), n);
        if (forest && forest->features == (uint32_t)features) {
            int32_t rows = 0;
            const std::vector<double> x = probeRows(*forest, &rows);
            std::vector<double> expected, ours((size_t)rows);
            // Calls the library path directly and on one thread, as the reference for our
            // evaluator.
            if (b->libraryPredict(x.data(), rows, (int32_t)features, 1, &expected) < 0) return -1;
            forest->predict(x.data(), (size_t)rows, features, ours.data());
            // Compared as bytes, so a difference in the last bit is enough to drop the evaluator.
            // That is no error: the booster then predicts through the library.
            if (expected.size() == ours.size() &&
                memcmp(expected.data(), ours.data(), ours.size() * sizeof(double)) == 0)
                b->forest = std::move(forest);
        }
    }
    *numIterations = rounds;
    *out = std::move(b);
    return 0;
}

// Makes a second booster without repeating the probes. The text must be the one that loaded was
// made from; this is not checked, and the evaluator and output width are taken over as they are.
int GbdtBooster::loadCopy(const GbdtBooster& loaded, const std::string& text, std::unique_ptr<GbdtBooster>* out) {
    if (loaded.train) return fail("Only a loaded booster is copied");
    size_t n = text.size();
    while (n > 0 && text[n - 1] == 0) --n;
    std::unique_ptr<GbdtBooster> b(new GbdtBooster());
    if (xgb().XGBoosterCreate(nullptr, 0, &b->handle) != 0) return libraryFailure("Failed to create a booster");
    // One OpenMP thread, as loadModelFromString loads.
    const int ompThreads = xgb().ompGetMaxThreads ? xgb().ompGetMaxThreads() : 0;
    if (ompThreads > 1) xgb().ompSetNumThreads(1);
    const int read = xgb().XGBoosterLoadModelFromBuffer(b->handle, text.data(), (bst_ulong)n);
    if (ompThreads > 1) xgb().ompSetNumThreads(ompThreads);
    if (read != 0) return libraryFailure("Failed to load a model");
    b->classes = loaded.classes;
    // The evaluator is shared, not copied: predict is const and works on its own buffers. The
    // library handle is separate for each booster, since predicting changes its settings.
    b->forest = loaded.forest;
    *out = std::move(b);
    return 0;
}

GbdtBooster::~GbdtBooster() {
    if (handle) xgb().XGBoosterFree(handle);
}

int GbdtBooster::addValidData(const GbdtDataset& data) {
    if (!train) return fail("A loaded booster takes no evaluation data");
    if (data.cols != train->cols) return fail("The evaluation set's columns differ from the training set's");
    if (data.labels.size() != (size_t)data.rows) return fail("The evaluation set has no labels");
    // Kept by pointer, so the set must outlive the booster. Its position here plus one is its
    // index in getEval.
    valid.push_back(&data);
    return 0;
}

int GbdtBooster::getEvalCounts(int* count) const {
    *count = (int)metrics.size();
    return 0;
}

int GbdtBooster::getEvalNames(std::vector<std::string>* names) const {
    *names = metrics;
    return 0;
}

int GbdtBooster::updateOneIter(int* finished) {
    *finished = 0;
    if (!train) return fail("A loaded booster cannot be trained");
    // Every round allocates and frees buffers of a value per training row: from the heap, they are used again.
    const HeapBlocksScope heap;
    // The round number is the count of rounds done so far, so after a rollback training would go
    // on from the shortened model.
    if (xgb().XGBoosterUpdateOneIter(handle, currentIteration(), train->handle) != 0)
        return libraryFailure("Failed to boost one round");
    return 0;
}

int GbdtBooster::predictDataset(const GbdtDataset& data, std::vector<double>* out) {
    // Type 0 asks for transformed outputs, that is probabilities for the classifiers, and the
    // iteration range 0 to 0 stands for all trees.
    const char* config = "{\"type\":0,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,"
                         "\"strict_shape\":false}";
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* result = nullptr;
    // Evaluated every round: its buffers too come from the heap.
    const HeapBlocksScope heap;
    if (xgb().XGBoosterPredictFromDMatrix(handle, data.handle, config, &shape, &dim, &result) != 0)
        return libraryFailure("Failed to predict");
    bst_ulong n = 1;
    // The size is the product of the dimensions: 100 rows with 4 classes give 400 values. They lie
    // in the library's own buffer, which a later call may reuse, so they are copied out.
    for (bst_ulong i = 0; i < dim; ++i) n *= shape[i];
    out->assign(result, result + n);
    return 0;
}

int GbdtBooster::getEval(int index, std::vector<double>* results) {
    results->clear();
    if (index < 0 || index > (int)valid.size()) return fail("No such evaluation set");
    // Leaves results empty and still reports success, so a caller must look at the size before
    // reading training metrics.
    if (index == 0 && !trainingMetric) return 0;
    const GbdtDataset& data = index == 0 ? *train : *valid[(size_t)index - 1];
    std::vector<double> pred;
    if (predictDataset(data, &pred) < 0) return -1;
    for (const std::string& m : metrics) results->push_back(evalMetric(m, pred, data.labels, data.weights, classes));
    return 0;
}

int GbdtBooster::rollbackIters(int n) {
    const int rounds = currentIteration();
    if (n <= 0) return 0;
    // At least one round must stay, since a model without trees could not be loaded again. A
    // failed round count reads as 0 and ends here too.
    if (n >= rounds) return fail("Cannot roll back every round");
    BoosterHandle sliced = nullptr;
    // Keeps the rounds from 0 up to rounds - n: of 1200 rounds with n = 1000 the first 200 remain.
    // The old handle is freed only after the slice exists, so a failure leaves the booster as it
    // was.
    if (xgb().XGBoosterSlice(handle, 0, rounds - n, 1, &sliced) != 0) return libraryFailure("Failed to roll back");
    // An evaluator would still hold the trees that were cut off, and predictForMat prefers it to
    // the library.
    forest.reset();
    xgb().XGBoosterFree(handle);
    handle = sliced;
    return 0;
}

int GbdtBooster::currentIteration() const {
    int rounds = 0;
    if (xgb().XGBoosterBoostedRounds(handle, &rounds) != 0) return 0;
    return rounds;
}

int GbdtBooster::featureImportanceSplit(std::vector<double>* splits) const {
    bst_ulong features = 0;
    if (xgb().XGBoosterGetNumFeature(handle, &features) != 0) return libraryFailure("Failed to count the features");
    // The library reports only features that occur in a split, so the others need their zero from
    // here.
    splits->assign(features, 0.0);
    bst_ulong n = 0, dim = 0;
    const char** names = nullptr;
    const bst_ulong* shape = nullptr;
    const float* scores = nullptr;
    if (xgb().XGBoosterFeatureScore(handle, "{\"importance_type\":\"weight\"}", &n, &names, &dim, &shape, &scores) != 0)
        return libraryFailure("Failed to count the splits");
    // Features are named f0, f1, ...; unused ones are absent.
    for (bst_ulong i = 0; i < n; ++i) {
        // "f12" gives 12. Any other name gets the index features, which the next line drops.
        const size_t k = names[i][0] == 'f' ? strtoul(names[i] + 1, nullptr, 10) : features;
        if (k < features) (*splits)[k] = scores[i];
    }
    return 0;
}

int GbdtBooster::saveModelToString(std::string* text) const {
    bst_ulong n = 0;
    const char* buf = nullptr;
    if (xgb().XGBoosterSaveModelToBuffer(handle, "{\"format\":\"json\"}", &n, &buf) != 0)
        return libraryFailure("Failed to save the model");
    // The buffer belongs to the library and is valid only until a later call, hence the copy with
    // its explicit length.
    text->assign(buf, n);
    return 0;
}

int GbdtBooster::predictForMat(const double* data, int32_t rows, int32_t cols, int threads,
                               std::vector<double>* out) {
    out->clear();
    if (rows <= 0) return 0;
    // The evaluator exists only for loaded single-output models that passed the probes; it gives
    // one value per row and runs on the calling thread, whatever threads says. Another column
    // count is left to the library.
    if (forest && (uint32_t)cols == forest->features) {
        out->resize((size_t)rows);
        forest->predict(data, (size_t)rows, (size_t)cols, out->data());
        return 0;
    }
    return libraryPredict(data, rows, cols, threads, out);
}

int GbdtBooster::libraryPredict(const double* data, int32_t rows, int32_t cols, int threads,
                                std::vector<double>* out) {
    out->clear();
    if (rows <= 0) return 0;
    // The thread count is a setting of the handle, so it is remembered and sent again only when it
    // changes.
    if (threads != predictThreads) {
        if (xgb().XGBoosterSetParam(handle, "nthread", std::to_string(std::max(1, threads)).c_str()) != 0)
            return libraryFailure("Failed to set the prediction threads");
        predictThreads = threads;
    }
    std::vector<double> scratch;
    const std::string array = arrayInterface(floatRange(data, (size_t)rows * (size_t)cols, scratch), rows, cols);
    const char* config = "{\"type\":0,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,"
                         "\"strict_shape\":false,\"missing\":NaN,\"cache_id\":0}";
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* result = nullptr;
    // Predicts straight from the caller's array without building a dataset first, so array and
    // scratch must live until here.
    const int rc = xgb().XGBoosterPredictFromDense(handle, array.c_str(), config, nullptr, &shape, &dim, &result);
    // Training threads again for a booster still being trained.
    if (train) {
        xgb().XGBoosterSetParam(handle, "nthread", std::to_string(trainThreads).c_str());
        // No real thread count equals -1, so the next prediction sets its own count again. The
        // restore also happens when the prediction failed, because rc is checked only afterwards.
        predictThreads = -1;
    }
    if (rc != 0) return libraryFailure("Failed to predict");
    bst_ulong n = 1;
    for (bst_ulong i = 0; i < dim; ++i) n *= shape[i];
    // The result lies in a buffer of the library that a later prediction may overwrite; the values
    // are widened from float to double in the copy.
    out->assign(result, result + n);
    return 0;
}
