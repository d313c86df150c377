/*
 * Loads up to three weighted row files into datasets, trains a booster on the first and returns
 * its text. The constructor does all the loading and leaves a ready booster, or none when there
 * are no training rows, which train() and modelText() check for. train() hands the loop to a
 * GbdtTrainer whose callback evaluates the validation set after an iteration. The best scores live
 * in a second GbdtTrainer, stopper, which also does the rollback.
 */
#include "algo/vmodel/ModelTrainer.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "algo/vmodel/Gbdt.h"
#include "base/Exception.h"
#include "base/io/IOHandle.h"

namespace {

// The sign -1 turns a lower-is-better metric around: a logloss of 0.4 scores -0.4 and beats 0.5,
// which scores -0.5.
const std::map<std::string, int>& metricDirections() {
    static const std::map<std::string, int> directions = {{"multi_error", -1}, {"multi_logloss", -1}};
    return directions;
}

// A row file: the label column first, then the features; every row has the first row's width.
bool readRows(const std::string& path, std::vector<double>& values, std::vector<float>& labels, int32_t& cols) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) return false;
    char* line = nullptr;
    size_t capacity = 0;
    cols = -1;
    bool ok = true;
    for (int64_t n; ok && (n = in->getline(&line, &capacity)) > 0;) {
        // The newline becomes a NUL, so number parsing and the field-end tests below stop at the
        // end of the row.
        if (line[n - 1] == '\n') line[--n] = 0;
        if (n == 0) continue;
        int32_t fields = 0;
        for (char* p = line;;) {
            // from_chars reads our row files' numbers as strtod would, many times faster; strtod takes what
            // it does not read (a sign '+', spaces, hexadecimal, values beyond the double range).
            double v = 0;
            const std::from_chars_result read = std::from_chars(p, line + n, v);
            char* end = const_cast<char*>(read.ptr);
            // A number counts only if it ends at a comma or the row's end. For "0x1F" from_chars
            // reads 0 and stops at 'x', so strtod reads the field again from its start.
            if (read.ec != std::errc() || (*end != ',' && *end != 0)) v = strtod(p, &end);
            // An empty field fails the whole file, so "1,,2" and a trailing comma are both errors.
            if (end == p || (*end != ',' && *end != 0)) {
                ok = false;
                break;
            }
            if (fields == 0)
                labels.push_back((float)v);
            else
                values.push_back(v);
            ++fields;
            if (*end == 0) break;
            p = end + 1;
        }
        // The label is not a feature: "1,0.5,2" sets cols to 2.
        if (cols < 0) cols = fields - 1;
        ok = ok && fields - 1 == cols;
    }
    free(line);
    // A file without rows leaves cols at -1 and one with labels alone gives 0; both are failures.
    return ok && cols > 0;
}

// Text after the number is ignored, so "100.5" gives 100.
int32_t leadingInt(const std::string& text) { return std::stoi(text); }

}  // namespace

// Weights are added behind what out already holds. The line buffer is reused by getline and freed
// once at the end.
void readWeights(const std::string& path, std::vector<float>& out) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) throw RuntimeError("Model Training: Error loading weights");
    char* line = nullptr;
    size_t capacity = 0;
    for (int64_t n; (n = in->getline(&line, &capacity)) > 0;) {
        if (line[0] == '\n') break;
        out.push_back((float)strtod(line, nullptr));
    }
    free(line);
}

std::string ModelTrainer::paramText(const std::map<std::string, std::string>& params) {
    std::string text;
    for (const auto& [key, value] : params) text += key + "=" + value + " ";
    return text;
}

ModelTrainer::ModelTrainer(const std::map<std::string, std::string>& params,
                           const std::map<std::string, std::string>& datasetParams,
                           const std::vector<std::string>& files, int threads)
    : params(params), datasetParams(datasetParams) {
    const std::string trainingText = paramText(params), datasetText = paramText(datasetParams);
    auto trees = params.find("num_trees"), rounds = params.find("early_stopping_round");
    if (trees == params.end() || rounds == params.end())
        throw RuntimeError("Model Training: Hyperparameters are missing");
    std::vector<float> weights[3];
    // files alternates data and weights, so the weight files are entries 1, 3 and 5; the vector
    // must hold six entries. They are read before any data because an empty weight list decides
    // that a split is skipped.
    for (int s = 0; s < 3; ++s) readWeights(files[(size_t)(2 * s + 1)], weights[s]);
    numTrees = leadingInt(trees->second);
    earlyStoppingRounds = leadingInt(rounds->second);

    static const char* const kImport[3] = {"Model Training: Import training data.",
                                           "Model Training: Import validation data.",
                                           "Model Training: Import testing data."};
    static const char* const kWeights[3] = {"Model Training: Setting weights for training",
                                            "Model Training: Setting weights for validation",
                                            "Model Training: Setting weights for testing"};
    std::unique_ptr<GbdtDataset>* sets[3] = {&trainSet, &validSet, &testSet};
    for (int s = 0; s < 3; ++s) {
        if (weights[s].empty() || (s > 0 && !trainSet)) continue;
        std::vector<double> values;
        std::vector<float> labels;
        int32_t cols = 0;
        // The steps run in order and stop at the first failure. The matrix is row by row, one
        // label for each row, and the validation and test sets are built against the training set,
        // which must therefore come first.
        if (!readRows(files[(size_t)(2 * s)], values, labels, cols) ||
            GbdtDataset::createFromMat(values.data(), (int32_t)labels.size(), cols, datasetText,
                                       s > 0 ? trainSet.get() : nullptr, sets[s], threads) != 0 ||
            (*sets[s])->setField("label", labels.data(), (int32_t)labels.size()) != 0)
            throw RuntimeError(kImport[s]);
        if ((*sets[s])->setField("weight", weights[s].data(), (int32_t)weights[s].size()) != 0)
            throw RuntimeError(kWeights[s]);
    }
    if (!trainSet) return;
    if (GbdtBooster::create(*trainSet, trainingText, threads, &booster) != 0)
        throw RuntimeError("Model Training: Model Initialization.");
    // The order of attachment matters: evaluateIteration() asks for data index 1 and means the
    // validation set, so the test set has to follow it.
    if (validSet && booster->addValidData(*validSet) != 0) throw RuntimeError("Model Training: Add validation data.");
    if (testSet && booster->addValidData(*testSet) != 0) throw RuntimeError("Model Training: Add testing data.");
    int count = 0;
    if (booster->numClasses() < 1) throw RuntimeError("Model Training: Get number of classes.");
    if (booster->getEvalCounts(&count) != 0) throw RuntimeError("Model Training: Get evaluation metrics.");
    // Names and values are matched by position, and that position is also the metric number given
    // to the stopper, so the counts must agree.
    if (booster->getEvalNames(&evalNames) != 0 || (int)evalNames.size() != count)
        throw RuntimeError("Model Training: Get evaluation metrics names.");
    evalValues.assign(evalNames.size(), 0.0);
    stopper.reset(new GbdtTrainer(metricDirections(), earlyStoppingRounds));
    stopper->reset(evalNames);
}

// The booster goes before the datasets it was built on, and the training set last because the
// other two were created against it. The body stands here, not in the header, because the dataset
// and booster types are incomplete there.
ModelTrainer::~ModelTrainer() {
    booster.reset();
    testSet.reset();
    validSet.reset();
    trainSet.reset();
}

bool ModelTrainer::train() {
    if (!booster) return false;
    // The stop rule's rollback happens in checkEarlyStopping; the helper's own rollback is not used here.
    GbdtTrainer loop(metricDirections(), 0);
    // The count includes iterations that are later rolled back. The loop's own stop rounds are 0,
    // so its rollback does nothing; otherwise a stop would remove the rounds twice.
    iterations = loop.boost(*booster, numTrees, [&](int i) { return checkEarlyStopping(i); });
    return true;
}

bool ModelTrainer::checkEarlyStopping(int32_t iteration) {
    if (!evaluateIteration(iteration)) return false;
    stopper->rollback(*booster);
    return true;
}

bool ModelTrainer::evaluateIteration(int32_t iteration) {
    // Without validation rows index 1 could be the test set, which must not decide anything. Here,
    // as with early stopping off, training runs on to numTrees or until the booster is done.
    if (!validSet || earlyStoppingRounds < 1) return false;
    if (booster->getEval(1, &evalValues) != 0 || evalValues.size() != evalNames.size())
        throw RuntimeError("Model Training: Get evaluation result for validation.");
    // The first metric to run out of rounds ends the check, even if another one improved in this
    // iteration.
    for (size_t k = 0; k < evalValues.size(); ++k)
        if (stopper->enter(k, iteration, evalValues[k])) return true;
    return false;
}

std::string ModelTrainer::modelText() const {
    // Without a booster the text is empty and lacks even the closing NUL.
    if (!booster) return std::string();
    return GbdtTrainer::modelText(*booster);
}
