// The candidate model of LongReadSV: features, bundle, prediction, candidate tables and training.
#include "algo/sv/LongReadSVModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "algo/sv/LongReadSV.h"
#include "algo/vmodel/GbdtTrainer.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/thread_coop.h"

using LrsvJson = nlohmann::json;

namespace {

// Training stamps this number into the model it builds, and loadModel rejects a file whose version
// is greater. Files with an equal or lower number are accepted, so raising it keeps older files
// loadable.
constexpr uint64_t kCandidateModelVersion = 20220801;
const char kLrsvPrefix[] = "LongReadSV";

// The prefix is joined without a separator, so callers start their message with ": ". lrsvLibErr
// also appends the booster layer's last error and so belongs right after a failed call into that
// layer.
std::string lrsvErr(const char* message) { return std::string(kLrsvPrefix) + message; }
std::string lrsvLibErr(const char* message) { return std::string(kLrsvPrefix) + message + ": " + gbdtLastError(); }

// The sign turns each metric into a score where larger is better: a logloss of 0.4 becomes -0.4,
// which beats -0.5. A metric requested in training needs an entry here, since evaluateIteration
// throws on an unknown name when early stopping is on.
const std::map<std::string, int>& lrsvMetricDirections() {
    static const std::map<std::string, int> table = {{"binary_logloss", -1}, {"binary_error", -1}};
    return table;
}

// Yields "key=value " pairs in key order with a trailing space, such as "max_depth=-1 seed=2019 ".
// Spaces separate the pairs and nothing is escaped, so a value containing a space would break up.
std::string lrsvParamText(const std::map<std::string, std::string>& params) {
    std::string text;
    for (const auto& [key, value] : params) text += key + "=" + value + " ";
    return text;
}

}  // namespace

// The 13 columns follow the order that print writes and parse reads. loadCandidateData compares
// the first line with this text exactly, so a changed column means changing all three, and tables
// with the former header stop loading.
const char kCandidateTableHeader[] =
    "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,predict";

// A name's position here is its index in the array filled by values(), and Feature::index refers
// to that position. The ten names are the table columns without flag, label and predict.
// Reordering one list without the other would feed the wrong value to a feature.
const std::vector<std::string>& getCandidateFeatureNames() {
    static const std::vector<std::string> names = {"type",     "len",       "cnt",        "dp",         "var_pos0",
                                                   "var_pos1", "var_svlen", "var_pos0_r", "var_pos1_r", "var_svlen_r"};
    return names;
}

// Empty pieces inside the text are kept but a trailing one is dropped: "a,,b," gives "a", "" and
// "b". An empty text gives an empty vector, which is how train recognises a configuration without
// training files.
std::vector<std::string> splitByChar(const std::string& text, char c) {
    std::vector<std::string> pieces;
    size_t p = 0;
    while (true) {
        const size_t q = text.find(c, p);
        if (q == std::string::npos) {
            if (p < text.size()) pieces.push_back(text.substr(p));
            break;
        }
        pieces.push_back(text.substr(p, q - p));
        p = q + 1;
    }
    return pieces;
}

// ---------------------------------------------------------------------------------------------------------------
// Rows

void CandidateModel::CandidateData::print(FILE* out) const {
    fprintf(out, "%d,%s,%d,%d,", flag, label.c_str(), type, len);
    fprintf(out, "%d,%d,", cnt, dp);
    fprintf(out, "%f,%f,%f,", var_pos0, var_pos1, var_svlen);
    fprintf(out, "%f,%f,%f,", var_pos0_r, var_pos1_r, var_svlen_r);
    fprintf(out, "%d\n", predict);
}

// Splits the line in place by overwriting commas with terminators, so the caller's buffer is
// modified and the pieces point into it. The fields are assigned after the column count is
// checked, so a short line leaves the row as it was.
bool CandidateModel::CandidateData::parse(char* line) {
    std::vector<char*> p;
    char* piece = line;
    for (char* c = line; *c; ++c)
        if (*c == ',') {
            *c = '\0';
            p.push_back(piece);
            piece = c + 1;
        }
    // The last column has no comma after it and is added here: 12 commas give 13 pieces. Pieces
    // beyond the thirteenth are ignored.
    p.push_back(piece);
    if (p.size() < 13) {
        fprintf(stderr, "parse candidate data failed due to column size %d\n", (int)p.size());
        return false;
    }
    // Text without leading digits, including an empty column, becomes 0 rather than an error,
    // since the end pointer is not examined.
    auto i32 = [](const char* s) { return (int32_t)strtol(s, nullptr, 10); };
    flag = i32(p[0]);
    label = p[1];
    type = i32(p[2]);
    len = i32(p[3]);
    cnt = i32(p[4]);
    dp = i32(p[5]);
    double* d[6] = {&var_pos0, &var_pos1, &var_svlen, &var_pos0_r, &var_pos1_r, &var_svlen_r};
    for (int k = 0; k < 6; ++k) *d[k] = strtod(p[(size_t)(6 + k)], nullptr);
    predict = i32(p[12]);
    return true;
}

// The integer fields are widened to double so that a row fits a single numeric matrix. The caller
// must supply room for ten values.
void CandidateModel::CandidateData::values(double out[10]) const {
    out[0] = type;
    out[1] = len;
    out[2] = cnt;
    out[3] = dp;
    out[4] = var_pos0;
    out[5] = var_pos1;
    out[6] = var_svlen;
    out[7] = var_pos0_r;
    out[8] = var_pos1_r;
    out[9] = var_svlen_r;
}

// Appends to rows without clearing them, so several files can be gathered in one deque. An
// unopenable file throws, while a wrong header or an unterminated line returns false and keeps the
// rows already added. A line with too few columns is skipped and does not change the result.
bool loadCandidateData(const char* path, std::deque<CandidateModel::CandidateData>& rows) {
    FILE* f = fopen(path, "r");
    if (!f) throw InvalidArgument(lrsvErr(": can't open signature align file "));
    char* line = nullptr;
    size_t capacity = 0;
    bool ok = true;
    int n = 0;
    for (ssize_t len; (len = getline(&line, &capacity, f)) > 0; ++n) {
        if (line[len - 1] != '\n') {
            fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", n, line);
            ok = false;
            break;
        }
        while (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (n == 0) {
            if (strcmp(line, kCandidateTableHeader) != 0) {
                fprintf(stderr, "Mismatched header\n");
                ok = false;
                break;
            }
            continue;
        }
        CandidateModel::CandidateData row;
        if (row.parse(line)) rows.push_back(std::move(row));
    }
    free(line);
    fclose(f);
    return ok;
}

// Fills a two by two table from rows flagged 1 or 7; other flags are left out of both the counts
// and the divisor. The predict fields must be up to date, so CandidateModel::predict has to run
// first.
double predictionAccuracy(const std::deque<CandidateModel::CandidateData>& rows, int32_t table[4]) {
    for (int k = 0; k < 4; ++k) table[k] = 0;
    int64_t n = 0;
    for (const CandidateModel::CandidateData& r : rows) {
        if (r.flag != 1 && r.flag != 7) continue;
        // The index is 2 for flag 7 plus 1 for a nonzero prediction. A flag 7 row predicted 0
        // lands in table[2], and a flag 1 row predicted 1 lands in table[1].
        ++table[2 * (r.flag == 7) + (r.predict != 0)];
        ++n;
    }
    return n ? (double)(table[1] + table[2]) / (double)n : 0.0;
}

// Produces labels in exactly the row order of getFeatureMatrix for the same training value; the
// two are matched by position alone. In training mode the flag 1 rows come first with 0, then the
// flag 7 rows with 1, and other flags are dropped. Flags 7, 3, 1 thus give the labels 0, 1.
void getCandidateLabels(const std::deque<CandidateModel::CandidateData>& rows, std::vector<float>& labels,
                        bool training) {
    labels.clear();
    if (training) {
        for (const auto& r : rows)
            if (r.flag == 1) labels.push_back(0.0f);
        for (const auto& r : rows)
            if (r.flag == 7) labels.push_back(1.0f);
        return;
    }
    // Outside training each row gets a label in its original position, and any flag other than 1
    // counts as 1.
    for (const auto& r : rows) labels.push_back(r.flag == 1 ? 0.0f : 1.0f);
}

// ---------------------------------------------------------------------------------------------------------------
// The model

CandidateModel::CandidateModel() { setFeatures({}); }

// An empty set selects every feature. The columns follow the order of getCandidateFeatureNames and
// not that of the request, so "dp,type" yields type, then dp. Unknown names are ignored, and a set
// made up of unknown names leaves no features at all.
void CandidateModel::setFeatures(const std::set<std::string>& names) {
    features.clear();
    const std::vector<std::string>& all = getCandidateFeatureNames();
    for (size_t i = 0; i < all.size(); ++i) {
        if (!names.empty() && !names.count(all[i])) continue;
        features.push_back({(int32_t)i, all[i] == "type"});
    }
}

// Writes the selected names in column order, so splitting the text and passing it to setFeatures
// restores the same columns. This is how a saved model keeps its matrix layout.
std::string CandidateModel::featureText() const {
    std::string text;
    for (size_t k = 0; k < features.size(); ++k) {
        if (k) text += ",";
        text += getCandidateFeatureNames()[(size_t)features[k].index];
    }
    return text;
}

// Builds a row-major matrix with features.size() values per row and returns the number of rows.
// Training mode groups the rows by flag, so row k of the matrix is generally not rows[k]; predict
// and getCandidateLabels repeat the same two passes to stay aligned.
int CandidateModel::getFeatureMatrix(const std::deque<CandidateData>& rows, std::vector<double>& matrix,
                                     bool training) const {
    matrix.clear();
    int count = 0;
    auto add = [&](const CandidateData& r) {
        double v[10];
        r.values(v);
        for (const Feature& f : features) matrix.push_back(v[f.index]);
        ++count;
    };
    if (training) {
        for (const auto& r : rows)
            if (r.flag == 1) add(r);
        for (const auto& r : rows)
            if (r.flag == 7) add(r);
    } else {
        for (const auto& r : rows) add(r);
    }
    return count;
}

// Writes 0 or 1 into the predict field of the rows. In training mode rows with a flag other than 1
// or 7 are not scored and keep their earlier value.
void CandidateModel::predict(std::deque<CandidateData>& rows, bool training) const {
    std::vector<double> matrix;
    const int nRow = getFeatureMatrix(rows, matrix, training);
    if (nRow == 0) return;
    // The initial 1.0 is the answer of a model without a booster: it exceeds the threshold, so
    // every scored candidate gets predict 1.
    std::vector<double> prob((size_t)nRow, 1.0);
    if (booster) {
        // The division is exact because each row adds the same number of values, and the early
        // return above rules out a zero divisor.
        const int cols = (int)(matrix.size() / (size_t)nRow);
        if (booster->predictForMat(matrix.data(), nRow, cols, 1, &prob) != 0)
            throw RuntimeError(lrsvLibErr(": Failed to predict"));
        if (prob.size() != (size_t)nRow) throw RuntimeError(lrsvErr(": out_len == nRow"));
    }
    // A single counter runs through both training passes: with two flag 1 rows, the first flag 7
    // row reads prob[2]. Swapping or merging the passes would hand probabilities to the wrong
    // rows. A probability of exactly 0.5 gives 0.
    size_t k = 0;
    if (training) {
        for (auto& r : rows)
            if (r.flag == 1) r.predict = prob[k++] > 0.5;
        for (auto& r : rows)
            if (r.flag == 7) r.predict = prob[k++] > 0.5;
        return;
    }
    for (auto& r : rows) r.predict = prob[k++] > 0.5;
}

// Works on an object whose model_version is still 0, so a model that was trained or already loaded
// is refused instead of being mixed with a second file.
void CandidateModel::loadModel(const std::string& path) {
    if (model_version != 0) throw RuntimeError(lrsvErr(": model_version == 0"));
    std::string first, text;
    if (!readModelFile(path, first, text)) throw RuntimeError(lrsvErr(": Failed to load the model file."));
    LrsvJson j;
    try {
        j = LrsvJson::parse(text);
    } catch (const LrsvJson::parse_error& e) {
        throw RuntimeError(lrsvErr(": The model file ") + path + " is corrupted, " + e.what());
    }
    // These three keys are required, whereas "LGBM" and "other_options" are optional. Their
    // presence is checked here but not their type; a wrong type surfaces as an exception from the
    // JSON library's get.
    for (const char* key : {"model_id", "model_version", "features"})
        if (!j.is_object() || !j.contains(key))
            throw RuntimeError(lrsvErr(": The model file ") + path + " is invalid, " + key + " is missing");
    model_id = j["model_id"].get<std::string>();
    const uint64_t version = j["model_version"].get<uint64_t>();
    if (version > kCandidateModelVersion) {
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%lu", (unsigned long)version);
        throw RuntimeError(lrsvErr(": The model file ") + path + " version " + buffer + " is not supported");
    }
    // The version is set before the booster is read. If a later step throws, the object is partly
    // filled and a nonzero version blocks another loadModel on it, so a retry needs a fresh
    // object.
    model_version = version;
    // An empty "features" text splits into no names, which setFeatures takes as a request for all
    // of them.
    const std::vector<std::string> names = splitByChar(j["features"].get<std::string>(), ',');
    setFeatures(std::set<std::string>(names.begin(), names.end()));
    if (j.contains("LGBM")) {
        int iterations = 0;
        // A model text the layer cannot read fails here: a model without its booster would pass every candidate.
        if (GbdtBooster::loadModelFromString(j["LGBM"].get<std::string>(), &iterations, &booster) != 0)
            throw InputDataError(lrsvErr(": The model file ") + path + " is invalid, its model text cannot be loaded: " +
                                 gbdtLastError());
    }
    if (j.contains("other_options") && j["other_options"].is_object())
        for (const auto& [key, value] : j["other_options"].items()) other_options[key] = value.get<std::string>();
}

// Writes the keys loadModel reads, behind a header line with the creation date. Without a booster
// the "LGBM" key is left out, and the file loads back as a model that passes every candidate.
void CandidateModel::saveModel(const std::string& path) const {
    LrsvJson j = LrsvJson::object();
    j["model_id"] = model_id;
    j["model_version"] = model_version;
    j["features"] = featureText();
    if (!other_options.empty()) {
        LrsvJson o = LrsvJson::object();
        for (const auto& [key, value] : other_options) o[key] = value;
        j["other_options"] = o;
    }
    if (booster) {
        j["ModelType"] = "LGBM";
        j["LGBM"] = GbdtTrainer::modelText(*booster);
    }
    char headerLine[256];
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    strftime(headerLine, sizeof headerLine, "##Created on %F by Tessarin Inc\n", &t);
    if (!writeModelFile(path, headerLine, j.dump())) throw RuntimeError(lrsvErr(": Failed to save the model to file."));
}

// ---------------------------------------------------------------------------------------------------------------
// Training

namespace {

// An unreadable file and malformed JSON both end in a RuntimeError naming the path. The content
// itself is judged by lrsvCheckConfig.
LrsvJson lrsvReadConfig(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw RuntimeError(lrsvErr(": Model parameter file ") + path + " is not readable");
    std::stringstream text;
    text << in.rdbuf();
    try {
        return LrsvJson::parse(text.str());
    } catch (const LrsvJson::parse_error& e) {
        throw RuntimeError(lrsvErr(": Failed to parse hyper parameter file ") + path + ": " + e.what());
    }
}

// Tests that the keys exist, not what they hold, so "train_data" may be an empty string. Both data
// keys are needed even when no training takes place.
void lrsvCheckConfig(const LrsvJson& j) {
    if (!j.is_object() || !j.contains("model_id"))
        throw InvalidArgument(lrsvErr(": Missing model_id in Model Parameters File."));
    if (!j.contains("train_data") || !j.contains("valid_data"))
        throw InvalidArgument(lrsvErr(": Missing required train_data and valid_data in Model Parameters File."));
}

}  // namespace

// Reads the file and discards the result, so a configuration can be tested early without changing
// the trainer. Problems are reported by exception.
void CandidateModelTrain::checkParamFile(const std::string& path) const { lrsvCheckConfig(lrsvReadConfig(path)); }

// Merges into the stored values: a repeated key is replaced and the others stay. train calls this
// with the file's "hyper_param", so the file wins over values set before training.
void CandidateModelTrain::setParams(const std::map<std::string, std::string>& params) {
    for (const auto& [key, value] : params) hyperParams[key] = value;
}

// Logs the metrics when verbose and tracks the best validation score per metric. Returns an empty
// string to continue, or the message of the best round once a metric has gone the given number of
// rounds without improving. With rounds at 0 or below it just logs.
std::string CandidateModelTrain::evaluateIteration(GbdtBooster& booster, int i, int rounds, bool hasTest) {
    std::string result;
    // Reads evalResults as it stands at the time of the call. That buffer is shared by all the
    // sets, so the lines of one set must be produced before the next getEval.
    auto line = [&](const char* set, size_t k) {
        std::ostringstream s;
        s << "Iteration:" << i << set << evalNames[k] << " : " << evalResults[k];
        return s.str();
    };
    if (verbose) {
        // The training set reports metrics only when the booster was asked to compute them.
        if (booster.getEval(0, &evalResults) != 0)
            throw RuntimeError(lrsvLibErr(": Model Training: Get evaluation result."));
        if (evalResults.size() >= evalNames.size())
            for (size_t k = 0; k < evalNames.size(); ++k)
                fprintf(log, "Training: %s\n", line(", training ", k).c_str());
    }
    if (rounds > 0 || verbose) {
        if (booster.getEval(1, &evalResults) != 0 || evalResults.size() < evalNames.size())
            throw RuntimeError(lrsvLibErr(": Model Training: Get evaluation result for validation."));
        for (size_t k = 0; k < evalNames.size(); ++k) {
            const std::string text = line(", valid ", k);
            if (verbose) fprintf(log, "Validation: %s\n", text.c_str());
            // The first metric to run out decides the stop; later metrics are still logged but no
            // longer update their best values.
            if (rounds <= 0 || !result.empty()) continue;
            auto it = lrsvMetricDirections().find(evalNames[k]);
            if (it == lrsvMetricDirections().end())
                throw RuntimeError(lrsvErr(": Model Training: Evaluation metrics do not exist."));
            const double score = it->second * evalResults[k];
            // A tie is not an improvement, so a plateau uses up the allowance. With rounds at 1000
            // and the best score at iteration 50, iteration 1050 triggers the stop.
            if (score > bestScores[k]) {
                bestScores[k] = score;
                bestIterations[k] = i;
                bestMessages[k] = text;
            } else if (i - bestIterations[k] >= rounds) {
                result = bestMessages[k];
            }
        }
    }
    if (hasTest && verbose) {
        if (booster.getEval(2, &evalResults) != 0 || evalResults.size() < evalNames.size())
            throw RuntimeError(lrsvLibErr(": Model Training: Get evaluation result."));
        for (size_t k = 0; k < evalNames.size(); ++k) fprintf(log, "Testing: %s\n", line(", testing ", k).c_str());
    }
    return result;
}

// When a stop is due, removes the iterations added since the best one. Because the check runs
// after each iteration, the stop comes exactly rounds after the best: a best at 120 with 1000
// rounds stops at 1120, and dropping 1000 iterations returns the booster to its state at 120.
bool CandidateModelTrain::checkEarlyStopping(GbdtBooster& booster, int i, int rounds, bool hasTest) {
    const std::string best = evaluateIteration(booster, i, rounds, hasTest);
    if (best.empty()) return false;
    if (verbose)
        fprintf(log, "Early stopping at iteration %d, and the best round is %d\n%s\n", i, i - rounds, best.c_str());
    if (booster.rollbackIters(rounds) != 0) throw RuntimeError(lrsvLibErr(": Model Training: Error rolling back."));
    return true;
}

// Runs the whole training: reads the configuration, loads the tables, boosts with early stopping,
// saves the model, then loads it again and scores the tables with the loaded copy. The trained
// booster ends up in the caller's model.
void CandidateModelTrain::train(const std::string& paramPath, CandidateModel& model, const std::string& output) {
    std::map<std::string, std::string> datasetParams = {
        {"header", "false"},           {"label_column", "0"},
        {"verbosity", "-1"},           {"two_round", "true"},
        {"subsample_for_bin", "300000"}, {"bin_construct_sample_cnt", "300000"}};
    std::map<std::string, std::string> params = {
        {"objective", "binary"},      {"boosting", "gbdt"},     {"metric", "binary_logloss,binary_error"},
        {"num_trees", "10000"},       {"early_stopping_round", "1000"},
        {"learning_rate", "0.05"},    {"num_leaves", "21"},     {"feature_fraction", "0.6"},
        {"bagging_freq", "5"},        {"bagging_fraction", "0.8"},
        {"min_data_in_leaf", "20"},   {"max_depth", "-1"},      {"min_child_weight", "10"},
        {"min_split_gain", "0"},      {"reg_alpha", "0.5"},     {"reg_lambda", "0.07"},
        {"seed", "2019"},             {"verbosity", "-1"},      {"num_threads", std::to_string(numThreads)},
        {"scale_pos_weight", "10"}};
    const LrsvJson j = lrsvReadConfig(paramPath);
    model.model_version = kCandidateModelVersion;
    if (j.is_object() && j.contains("other_options") && j["other_options"].is_object())
        for (const auto& [key, value] : j["other_options"].items()) model.other_options[key] = value.get<std::string>();
    // Has to precede the reads below, because operator[] on a const JSON object with a missing key
    // is undefined behaviour in nlohmann::json.
    lrsvCheckConfig(j);
    model.model_id = j["model_id"].get<std::string>();
    const std::vector<std::string> trainFiles = splitByChar(j["train_data"].get<std::string>(), ',');
    const std::vector<std::string> validFiles = splitByChar(j["valid_data"].get<std::string>(), ',');
    // With no training files the model is saved without a booster, before the configuration's
    // "features" are applied, so it carries whatever features the caller's model had.
    if (trainFiles.empty()) {
        std::cout << "No training data, dump dummy model to " << output << std::endl;
        model.saveModel(output);
        return;
    }
    std::vector<std::string> testFiles;
    if (j.contains("test_data")) testFiles = splitByChar(j["test_data"].get<std::string>(), ',');
    if (j.contains("features")) {
        for (const std::string& f : splitByChar(j["features"].get<std::string>(), ',')) featureNames.insert(f);
        model.setFeatures(featureNames);
    }
    if (j.contains("hyper_param") && j["hyper_param"].is_object()) {
        std::map<std::string, std::string> given;
        for (const auto& [key, value] : j["hyper_param"].items()) given[key] = value.get<std::string>();
        setParams(given);
    }
    for (const std::string& f : trainFiles) loadCandidateData(f.c_str(), trainData);
    for (const std::string& f : validFiles) loadCandidateData(f.c_str(), validData);
    for (const std::string& f : testFiles) loadCandidateData(f.c_str(), testData);
    std::string categorical;
    // The index is the column position in the matrix, not the position in the full feature list,
    // because the dataset sees just the selected columns. The type feature comes first whenever it
    // is selected, so the text is then "0".
    for (size_t k = 0; k < model.features.size(); ++k)
        if (model.features[k].categorical) categorical += (categorical.empty() ? "" : ",") + std::to_string(k);
    if (!categorical.empty()) datasetParams["categorical_feature"] = categorical;
    // Only these hyperparameters can replace a default. Other keys are ignored, so making a
    // further one configurable means adding its name here.
    static const char* const kOverridable[] = {"early_stopping_round", "num_trees",        "learning_rate",
                                               "num_leaves",           "feature_fraction", "bagging_freq",
                                               "bagging_fraction",     "seed",             "scale_pos_weight"};
    for (const auto& [key, value] : hyperParams)
        for (const char* name : kOverridable)
            if (key == name) params[key] = value;

    const int cols = (int)model.features.size();
    std::vector<double> trainX, validX, testX;
    std::vector<float> trainY, validY, testY;
    // The same training value must go to the matrix and label calls of each set, as it fixes which
    // rows are included and their order.
    const int nTrain = model.getFeatureMatrix(trainData, trainX, true);
    getCandidateLabels(trainData, trainY, true);
    const int nValid = model.getFeatureMatrix(validData, validX, true);
    getCandidateLabels(validData, validY, true);
    const int nTest = model.getFeatureMatrix(testData, testX, true);
    getCandidateLabels(testData, testY, true);
    const std::string trainText = lrsvParamText(params), datasetText = lrsvParamText(datasetParams);
    if (verbose) std::cout << "Params used:\n" << trainText << "\n" << datasetText << "\n";
    // A column count of zero, from feature names that match nothing, is tested first and so
    // protects the divisions. The comparisons then confirm one label per matrix row before the raw
    // pointers go to the dataset layer.
    if (cols <= 0 || trainY.size() != trainX.size() / (size_t)cols || validY.size() != validX.size() / (size_t)cols ||
        testY.size() != testX.size() / (size_t)cols)
        throw RuntimeError(lrsvErr(": train_Y.size() == train_X.size() / cols"));

    // The training set comes first because the other two are created with it as their reference
    // and with the same parameters.
    std::unique_ptr<GbdtDataset> trainSet, validSet, testSet;
    if (GbdtDataset::createFromMat(trainX.data(), nTrain, cols, datasetText, nullptr, &trainSet) != 0)
        throw RuntimeError(lrsvLibErr(": Failed to create training set data"));
    if (trainSet->setField("label", trainY.data(), (int32_t)trainY.size()) != 0)
        throw RuntimeError(lrsvLibErr(": Failed to create training set target"));
    // An empty validation or test table gives no evaluation set (a dataset needs rows).
    if (nValid > 0) {
        if (GbdtDataset::createFromMat(validX.data(), nValid, cols, datasetText, trainSet.get(), &validSet) != 0)
            throw RuntimeError(lrsvLibErr(": Failed to create validation set data"));
        if (validSet->setField("label", validY.data(), (int32_t)validY.size()) != 0)
            throw RuntimeError(lrsvLibErr(": Failed to create validation set target"));
    }
    if (nTest > 0) {
        if (GbdtDataset::createFromMat(testX.data(), nTest, cols, datasetText, trainSet.get(), &testSet) != 0)
            throw RuntimeError(lrsvLibErr(": Failed to create test set data"));
        if (testSet->setField("label", testY.data(), (int32_t)testY.size()) != 0)
            throw RuntimeError(lrsvLibErr(": Failed to create test set target"));
    }
    std::unique_ptr<GbdtBooster> booster;
    if (GbdtBooster::create(*trainSet, trainText, numThreads, &booster) != 0)
        throw RuntimeError(lrsvLibErr(": Failed to initiate booster"));
    // The order of these additions sets the numbers evaluateIteration uses: 0 is training, 1
    // validation and 2 test. The test set is therefore added only together with a validation set;
    // on its own it would take number 1.
    if (validSet && booster->addValidData(*validSet) != 0)
        throw RuntimeError(lrsvLibErr(": failed to load validation data to booster"));
    if (testSet && validSet && booster->addValidData(*testSet) != 0)
        throw RuntimeError(lrsvLibErr(": failed to load test data to booster"));
    int count = 0;
    if (booster->getEvalCounts(&count) != 0) throw RuntimeError(lrsvLibErr(": Model Training: Get evaluation metrics."));
    if (booster->getEvalNames(&evalNames) != 0 || (int)evalNames.size() != count)
        throw RuntimeError(lrsvLibErr(": Model Training: Get evaluation metrics names."));
    // These vectors run parallel to evalNames and are reset for each training. Starting from minus
    // infinity lets the first finite score become the best.
    evalResults.assign(evalNames.size(), 0.0);
    bestScores.assign(evalNames.size(), -HUGE_VAL);
    bestIterations.assign(evalNames.size(), 0);
    bestMessages.assign(evalNames.size(), std::string());
    const int numTrees = std::stoi(params["num_trees"]);
    // Without a validation set there is nothing to stop on.
    const int rounds = validSet ? std::stoi(params["early_stopping_round"]) : 0;
    const bool hasTest = testSet != nullptr && validSet != nullptr;
    // The messages are handed over as raw character pointers, so the strings are static and
    // outlive the loop that may use them.
    static const std::string kUpdate = lrsvErr(": Model Training: Error updating.");
    static const std::string kRollback = lrsvErr(": Model Training: Error rolling back.");
    static const std::string kNoMetric = lrsvErr(": Model Training: Evaluation metrics do not exist.");
    GbdtTrainer::Messages messages;
    messages.update = kUpdate.c_str();
    messages.rollback = kRollback.c_str();
    messages.noMetric = kNoMetric.c_str();
    // The rollback of a stop happens in checkEarlyStopping; the helper's own rollback count is 0.
    GbdtTrainer loop(lrsvMetricDirections(), 0, messages);
    // Verbose mode runs the check even with early stopping off, to log the metrics. Without a
    // validation set it is skipped altogether, since set 1 would not exist.
    const bool canStop = validSet != nullptr && (rounds > 0 || verbose);
    loop.boost(*booster, numTrees, [&](int i) { return canStop && checkEarlyStopping(*booster, i, rounds, hasTest); });
    if (verbose) {
        std::vector<double> splits;
        booster->featureImportanceSplit(&splits);
        std::cout << "Feature importance: ";
        for (double s : splits) std::cout << s << ",";
        std::cout << "\n";
    }
    model.booster = std::move(booster);
    testSet.reset();
    validSet.reset();
    trainSet.reset();
    if (!output.empty()) {
        std::cout << "Write out model to " << output << std::endl;
        model.saveModel(output);
    }
    std::cout << "Test load model " << output << std::endl;
    // A separate reload path gives the test its own copy of the model, so it also works when no
    // output path was given.
    if (!reloadPath.empty()) model.saveModel(reloadPath);
    // A new object is needed because loadModel refuses the trained model, whose version is already
    // set. Scoring with it also tests that the features and booster survive saving and loading.
    CandidateModel loaded;
    loaded.loadModel(reloadPath.empty() ? output : reloadPath);
    const char* leads[3] = {"Evaluate on train_data score ", "Evaluate on valid_data score ",
                            "Evaluate on test_data score "};
    std::deque<CandidateModel::CandidateData>* sets[3] = {&trainData, &validData, &testData};
    // Scoring overwrites the predict values that came from the tables. An empty validation table
    // is still reported, with a score of 0, while the test line is left out if no test files were
    // configured.
    for (int s = 0; s < 3; ++s) {
        if (s == 2 && testFiles.empty()) break;
        loaded.predict(*sets[s], true);
        int32_t table[4];
        const double score = predictionAccuracy(*sets[s], table);
        std::cout << leads[s] << score << " matrix " << table[0] << " " << table[1] << " " << table[2] << " "
                  << table[3] << std::endl;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The training stage

void LongReadSV::runTrainingStage() {
    CandidateModel fresh;
    CandidateModelTrain trainer(ctx && ctx->coop ? std::max(1, ctx->coop->thread_count()) : 1);
    trainer.verbose = param.debug > 0;
    if (ctx && !ctx->temp_dir.empty()) trainer.reloadPath = tempfile(ctx->temp_dir, "reload.bundle", 7);
    trainer.train(train_param, fresh, output);
}
