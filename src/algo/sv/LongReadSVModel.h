// The candidate model of LongReadSV: a two-class gradient-boosting classifier over ten numbers per candidate
// (`CandidateModel::CandidateData`), its bundle (a header line and one compact JSON object in the model-file
// container), the candidate tables it is trained from, and its trainer.
//
// Rows flagged 1 are labelled false and rows flagged 7 true; every other flag is unlabelled and takes no part in
// training or evaluation. The feature list always follows the fixed order of getCandidateFeatureNames(), with
// "type" the only categorical feature.
// Threading: a model predicts on the caller's thread with one thread; the trainer uses its thread count.
// Errors: RuntimeError or InvalidArgument texts that begin with "LongReadSV".
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vmodel/Gbdt.h"

class CandidateModel {
public:
    struct CandidateData {
        std::string label;
        int32_t type = 0, len = 0, cnt = 0, dp = 0;
        double var_pos0 = 0, var_pos1 = 0, var_svlen = 0, var_pos0_r = 0, var_pos1_r = 0, var_svlen_r = 0;
        int32_t flag = 0;
        int32_t predict = 0;

        // One table line, line end included.
        void print(FILE* out) const;
        // One table line without its line end (modified in place); false with a message for too few fields.
        bool parse(char* line);
        // The ten features in the fixed order.
        void values(double out[10]) const;
    };
    struct Feature {
        int32_t index = 0;
        bool categorical = false;
    };

    CandidateModel();
    CandidateModel(const CandidateModel&) = delete;
    CandidateModel& operator=(const CandidateModel&) = delete;

    // Loads a bundle into a fresh model (model_version 0).
    void loadModel(const std::string& path);
    void saveModel(const std::string& path) const;
    void setFeatures(const std::set<std::string>& names);
    // Row-major matrix of the selected features; training mode: flag 1 rows, then flag 7 rows.
    int getFeatureMatrix(const std::deque<CandidateData>& rows, std::vector<double>& matrix, bool training) const;
    // predict := probability > 0.5 (every probability is 1.0 without a booster); training mode: flagged rows only.
    void predict(std::deque<CandidateData>& rows, bool training) const;
    // The names of the feature list joined by ",".
    std::string featureText() const;

    std::string model_id;
    uint64_t model_version = 0;
    std::vector<Feature> features;
    std::unique_ptr<GbdtBooster> booster;
    std::map<std::string, std::string> other_options;
};

// "type", "len", "cnt", "dp", "var_pos0", "var_pos1", "var_svlen", "var_pos0_r", "var_pos1_r", "var_svlen_r".
const std::vector<std::string>& getCandidateFeatureNames();
// Training mode: 0 per flag 1 row, then 1 per flag 7 row; else per row 0 for flag 1 and 1 otherwise.
void getCandidateLabels(const std::deque<CandidateModel::CandidateData>& rows, std::vector<float>& labels,
                        bool training);
// The header line of a candidate table (without its line end).
extern const char kCandidateTableHeader[];
// Appends the rows of a table; false on a wrong header or an incomplete line (rows read so far kept).
bool loadCandidateData(const char* path, std::deque<CandidateModel::CandidateData>& rows);
// Counts flag 1/7 rows by (label, prediction) into table[4]; the share predicted wrongly (0 without such rows).
double predictionAccuracy(const std::deque<CandidateModel::CandidateData>& rows, int32_t table[4]);
// The pieces between the characters; a trailing empty piece is dropped.
std::vector<std::string> splitByChar(const std::string& text, char c);

class CandidateModelTrain {
public:
    explicit CandidateModelTrain(int threads) : numThreads(threads) {}

    // The configuration check at construction: readable JSON with model_id, train_data and valid_data.
    void checkParamFile(const std::string& path) const;
    // Trains from the configuration's tables into model and writes it to output (when not empty); prints the
    // progress and the accuracy lines on the standard output stream.
    void train(const std::string& paramPath, CandidateModel& model, const std::string& output);
    // String members of a JSON object text into hyperParams.
    void setParams(const std::map<std::string, std::string>& params);
    // After iteration i: true when the stopping rule fires (the booster is then rolled back `rounds` rounds).
    bool checkEarlyStopping(GbdtBooster& booster, int i, int rounds, bool hasTest);
    std::string evaluateIteration(GbdtBooster& booster, int i, int rounds, bool hasTest);

    int numThreads;
    // Where the trained model is written a second time to be loaded back ("" loads the output itself): a run's
    // outputs only take their names once the run ends.
    std::string reloadPath;
    std::map<std::string, std::string> hyperParams;
    std::set<std::string> featureNames;
    bool verbose = false;
    FILE* log = stderr;
    std::deque<CandidateModel::CandidateData> trainData, validData, testData;
    std::vector<std::string> evalNames;
    std::vector<double> evalResults;
    std::vector<double> bestScores;
    std::vector<int> bestIterations;
    std::vector<std::string> bestMessages;
};
