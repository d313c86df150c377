// DNAModelTrain's bundle side: the bundle writer, the stencil reader, the hyper-parameters and the parameter
// sets of both models, the training at close and the bundle builder of the non-traversal mode.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "algo/vmodel/DNAModelTrain.h"
#include "algo/vmodel/ModelTrainer.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"

using json = nlohmann::json;

namespace {

// The training parameters of the table, in the table's order (num_threads is added by modelParams).
const std::pair<const char*, const char*> kDatasetParams[] = {
    {"header", "false"}, {"label_column", "0"}, {"verbosity", "-1"}, {"two_round", "true"},
    {"subsample_for_bin", "300000"},
};
// Lowest layer of the training settings: modelParams writes these first and lets kIndelParams and
// then the user's values overwrite them by key. So max_depth is -1 for SNP but 7 for INDEL.
const std::pair<const char*, const char*> kTrainingParams[] = {
    {"header", "false"},
    {"label_column", "0"},
    {"verbosity", "-1"},
    {"two_round", "true"},
    {"subsample_for_bin", "300000"},
    {"objective", "multiclass"},
    {"num_class", "4"},
    {"boosting", "gbdt"},
    {"metric", "multi_logloss,multi_error"},
    {"num_trees", "10000"},
    {"early_stopping_round", "1000"},
    {"learning_rate", "0.05"},
    {"num_leaves", "21"},
    {"feature_fraction", "0.6"},
    {"bagging_freq", "5"},
    {"bagging_fraction", "0.8"},
    {"min_data_in_leaf", "20"},
    {"max_depth", "-1"},
    {"min_child_weight", "10"},
    {"min_split_gain", "0"},
    {"reg_alpha", "0.5"},
    {"reg_lambda", "0.07"},
    {"seed", "2019"},
};
// None of these four keys is in kUserKeys, so a hyper-parameter file cannot change them for INDEL
// models.
const std::pair<const char*, const char*> kIndelParams[] = {
    {"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};
// The only keys modelParams takes from the user's maps. Another key in the file, such as
// max_depth, stays in the map and does not reach the training.
const char* const kUserKeys[] = {"early_stopping_round", "num_trees", "learning_rate", "num_leaves",
                                 "feature_fraction", "bagging_freq", "bagging_fraction", "seed"};

// Recursive writer behind compactJson. It differs from the library's dump() in floating-point
// numbers: 0.30000000000000004 comes out as 0.3, and 2.0 as 2, which reads back as an integer.
void appendCompact(const json& v, std::string& out) {
    switch (v.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                // The key goes through dump() so that quotes, backslashes and control characters
                // in it are escaped.
                out += json(it.key()).dump();
                out += ':';
                appendCompact(it.value(), out);
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) out += ',';
                appendCompact(v[i], out);
            }
            out += ']';
            break;
        }
        case json::value_t::number_float: {
            const double d = v.get<double>();
            // JSON has no form for NaN or infinity, and printf's "nan" or "inf" would make the
            // text unparseable.
            if (!std::isfinite(d)) {
                out += "null";
                break;
            }
            char text[40];
            snprintf(text, sizeof text, "%.15g", d);
            out += text;
            break;
        }
        default: out += v.dump(); break;
    }
}

std::string readWhole(std::ifstream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An integer entry (strtol, automatic base): valid when it lies in [lo, 2^31 - 1].
bool validInteger(const std::string& text, long lo) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good value. The texts are compact JSON: a number given as a JSON string keeps its
    // quotes, converts nothing and is invalid.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 0);
    return end != text.c_str() && errno != ERANGE && v >= lo && v <= 2147483647L;
}

}  // namespace

std::string DNAModelTrain::compactJson(const json& value) {
    std::string out;
    appendCompact(value, out);
    return out;
}

std::string DNAModelTrain::createdLine() {
    char text[256];
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    strftime(text, sizeof text, "##Created on %F by Tessarin Inc\n", &t);
    return text;
}

void DNAModelTrain::saveBundle() {
    const std::string header = createdLine();
    if (!writeModelFile(param.output, header, compactJson(*bundle)))
        throw RuntimeError(name + ": Failed to save the model to file.");
}

// Fills the bundle and the members side by side, since training reads the members and saveBundle
// writes the bundle. An exception on the way leaves both partly filled.
void DNAModelTrain::readStencil(const std::string& path, std::string& modelId) {
    std::string header, text;
    if (!readModelFile(path, header, text)) throw RuntimeError(name + ": Failed to load model file " + path);
    json j;
    try {
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        throw RuntimeError(name + ": The model file " + path + " is corrupted: " + e.what());
    }
    if (!j.is_object()) j.get<std::map<std::string, json>>();  // the JSON reader's type error
    for (const char* key : {"model_ID", "algo_name", "algo_param"})
        if (!j.contains(key))
            throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing");
    modelId = j["model_ID"].get<std::string>();
    json& b = *bundle;
    for (const char* key : {"model_ID", "algo_name", "algo_param"}) b[key] = j[key];
    if (j.contains("model_params")) {
        const json& p = j["model_params"];
        // Reached only to throw: the conversion of anything but an object to a map raises the
        // library's type error before the loop asks for keys.
        if (!p.is_object()) p.get<std::map<std::string, std::string>>();
        for (auto it = p.begin(); it != p.end(); ++it) modelParamMap[it.key()] = it.value().get<std::string>();
    }
    b["model_params"] = json::object();
    // Written from the map, not from the file, so entries the map held before this call reach the
    // bundle too; on equal keys the stencil's value wins.
    for (const auto& [key, value] : modelParamMap) b["model_params"][key] = value;
    uint64_t version = 0;
    if (j.contains("model_version")) {
        const json& v = j["model_version"];
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // Casting a double outside the target's range is undefined, so values from 1.8e19,
            // just below 2^64, become UINT64_MAX and fail the check below. Negative values and NaN
            // give 0, and fractions are cut: 20220301.7 becomes 20220301.
            version = d > 0 ? (d >= 1.8e19 ? UINT64_MAX : (uint64_t)d) : 0;
        } else {
            version = v.get<uint64_t>();
        }
        // A negative integer wraps to a huge unsigned value in the conversion and is refused here
        // as well. A stencil without a version passes as 0.
        if (version > kModelVersion)
            throw RuntimeError(name + ": The model file " + path + " version " + std::to_string(version) +
                               " is not supported");
    }
    modelVersion = version;
    b["model_version"] = version;
    // Without the key the member keeps what it held, and the bundle gets that list, as an empty
    // array if there is nothing in it.
    if (j.contains("SNP_features")) snpFeatures = j["SNP_features"].get<std::vector<std::string>>();
    b["SNP_features"] = snpFeatures;
    if (j.contains("INDEL_features")) indelFeatures = j["INDEL_features"].get<std::vector<std::string>>();
    b["INDEL_features"] = indelFeatures;
}

void DNAModelTrain::readHyperParams(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) throw RuntimeError(name + ": Hyper parameter file " + path + " is not readable");
    json j;
    try {
        j = json::parse(readWhole(in));
    } catch (const json::parse_error& e) {
        throw RuntimeError(name + ": Failed to parse hyper parameter file " + path + ": " + e.what());
    }
    // Shared keys go to both maps first and the type sections follow, so a section wins wherever
    // it stands in the file. With {"SNP":{"num_trees":800},"num_trees":500} SNP gets 800 and INDEL
    // 500.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();  // the JSON reader's error for a root that is no object
        if (key == "SNP" || key == "INDEL") continue;
        param.snpHyperParams[key] = param.indelHyperParams[key] = compactJson(it.value());
    }
    for (const char* type : {"SNP", "INDEL"}) {
        if (!j.is_object() || !j.contains(type)) continue;
        auto& map = type[0] == 'S' ? param.snpHyperParams : param.indelHyperParams;
        const json& sub = j[type];
        for (auto it = sub.begin(); it != sub.end(); ++it) map[it.key()] = compactJson(it.value());
    }
}

// Checks seven keys; seed and unknown keys pass untested. It runs through the whole map before it
// throws, so the user sees all bad entries at once.
void DNAModelTrain::validateHyperParams(const std::map<std::string, std::string>& params) const {
    bool bad = false;
    for (const auto& [key, value] : params) {
        bool valid = true;
        if (key == "num_trees" || key == "num_leaves" || key == "early_stopping_round") {
            valid = validInteger(value, 1);
        } else if (key == "bagging_freq") {
            valid = validInteger(value, 0);
        } else if (key == "learning_rate" || key == "feature_fraction" || key == "bagging_fraction") {
            double v = 0;
            // The range test starts at 0, so zero itself, which would mean no learning or empty
            // samples, needs its own test.
            valid = parseDoubleRange(value.c_str(), 0.0, 1.0, &v) == 0 && v != 0;
        }
        if (!valid) {
            fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
            bad = true;
        }
    }
    if (bad) throw InvalidArgument(name + ": Please double check the hyperparameters defined in json file");
}

void DNAModelTrain::modelParams(int type, std::map<std::string, std::string>& dataset,
                                std::map<std::string, std::string>& training) const {
    for (const auto& [key, value] : kDatasetParams) dataset[key] = value;
    std::string categorical;
    const std::vector<DNAModelData::Column>& columns = type == 0 ? data.snpColumns : data.indelColumns;
    // Joins the 0-based positions of the categorical columns: columns 2 and 5 give "2,5", and none
    // gives an empty text.
    for (size_t p = 0; p < columns.size(); ++p)
        if (columns[p].categorical) categorical += (categorical.empty() ? "" : ",") + std::to_string(p);
    dataset["categorical_feature"] = categorical;
    // Only training needs clearing. The dataset map gets the same six keys at each call, so one
    // map can serve both types without keeping SNP values for INDEL.
    training.clear();
    for (const auto& [key, value] : kTrainingParams) training[key] = value;
    training["num_threads"] = std::to_string(threads);
    // The five fixed dataset entries repeat values already set above; what this adds is
    // categorical_feature.
    for (const auto& [key, value] : dataset) training[key] = value;
    if (type == 1)
        for (const auto& [key, value] : kIndelParams) training[key] = value;
    const auto& user = type == 0 ? param.snpHyperParams : param.indelHyperParams;
    // Must come last, so that the user's values beat the common and the INDEL settings.
    for (const char* key : kUserKeys) {
        auto it = user.find(key);
        if (it != user.end()) training[key] = it->second;
    }
}

void DNAModelTrain::trainModels() {
    std::map<std::string, std::string> dataset;
    for (int type = 0; type < 2; ++type) {
        std::map<std::string, std::string> training;
        modelParams(type, dataset, training);
        // Names 0 to 5 belong to SNP and 6 to 11 to INDEL: data and weights of the train, valid
        // and test splits.
        std::vector<std::string> files(rowNames + 6 * type, rowNames + 6 * type + 6);
        ModelTrainer trainer(training, dataset, files, threads);
        // A type whose train() returns false is left out of the bundle; one trained model is
        // enough to save it.
        if (trainer.train()) (*bundle)[type == 0 ? "SNP_model" : "INDEL_model"] = trainer.modelText();
    }
    if (!bundle->contains("SNP_model") && !bundle->contains("INDEL_model"))
        throw RuntimeError("Model Training: empty data");
    saveBundle();
}

// Works on an object of its own and leaves the member bundle alone. The parameter file is copied
// because operator[] is used on it in its non-const form.
void DNAModelTrain::buildBundleFromParamFile(const json& file) {
    json j = file;
    if (!j.is_object()) j["model_ID"];  // the JSON reader's type error for a root that is no object
    const std::string header = createdLine();
    json b = json::object();
    for (const char* key : {"model_ID", "algo_name", "algo_param"}) {
        if (!j.contains(key))
            throw RuntimeError(name + ": The parameter file does not contain \"" + std::string(key) + "\"");
        b[key] = j[key];
    }
    if (j.contains("model_params")) b["model_params"] = j["model_params"];
    // A parameter file without a version gets the current one, where readStencil takes 0.
    // Floating-point versions are clamped as there.
    uint64_t version = kModelVersion;
    if (j.contains("model_version")) {
        const json& v = j["model_version"];
        if (v.is_number_float()) {
            const double d = v.get<double>();
            version = d > 0 ? (d >= 1.8e19 ? UINT64_MAX : (uint64_t)d) : 0;
        } else {
            version = v.get<uint64_t>();  // the JSON reader's type error for a value that is no number
        }
    }
    b["model_version"] = version;
    // An absent list stays absent in the bundle, while readStencil writes an empty one.
    for (const char* key : {"SNP_features", "INDEL_features"})
        if (j.contains(key)) b[key] = j[key];
    for (const char* key : {"SNP_model", "INDEL_model"}) {
        if (!j.contains(key)) continue;
        // The entry is a path; the bundle stores the text of the file it names. The text becomes a
        // JSON string, so it must be valid UTF-8, or dump() throws when the bundle is written.
        const std::string path = j[key].get<std::string>();
        std::ifstream in(path, std::ios::binary);
        if (!in) throw RuntimeError(name + ": Failed to read model file " + path + ": " + strerror(errno));
        b[key] = readWhole(in);
    }
    if (!writeModelFile(param.output, header, compactJson(b)))
        throw RuntimeError(name + ": Failed to save the model to file.");
}
