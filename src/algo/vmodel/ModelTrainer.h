// ModelTrainer: one four-class germline model trained from the row files of one variant type.
//
// The six files are the ".train", ".valid" and ".test" data files (label, then the feature columns, comma-
// separated) each followed by its weight file (one weight a line). A split whose weight file is empty is not
// loaded; without training rows there is no booster and train() returns false. Training boosts up to
// "num_trees" iterations and stops early on the validation rows (multi_logloss and multi_error, lower is better,
// strict improvement) after "early_stopping_round" iterations without improvement, rolling the booster back to
// the best iteration. The test rows are loaded and attached but decide nothing.
//
// Ownership: the trainer owns its datasets and booster; the parameter maps must outlive it.
// Errors: RuntimeError with the "Model Training: ..." text of the failed step.
// Threading: one trainer per thread; training uses "num_threads" threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/GbdtTrainer.h"

class GbdtBooster;
class GbdtDataset;

// Appends the weights of one weight file (up to its end or first empty line; 0 for a line without a number).
void readWeights(const std::string& path, std::vector<float>& out);

class ModelTrainer {
public:
    ModelTrainer(const std::map<std::string, std::string>& params,
                 const std::map<std::string, std::string>& datasetParams, const std::vector<std::string>& files,
                 int threads);
    ~ModelTrainer();
    ModelTrainer(const ModelTrainer&) = delete;
    ModelTrainer& operator=(const ModelTrainer&) = delete;

    bool train();
    bool checkEarlyStopping(int32_t iteration);
    bool evaluateIteration(int32_t iteration);
    std::string modelText() const;

    // "key=value " for every entry, in map order.
    static std::string paramText(const std::map<std::string, std::string>& params);

    int32_t numTrees = 0;
    int32_t earlyStoppingRounds = 0;
    int32_t iterations = 0;  // boosting iterations run by train()

private:
    const std::map<std::string, std::string>& params;
    const std::map<std::string, std::string>& datasetParams;
    std::unique_ptr<GbdtDataset> trainSet, validSet, testSet;
    std::unique_ptr<GbdtBooster> booster;
    std::unique_ptr<GbdtTrainer> stopper;
    std::vector<std::string> evalNames;
    std::vector<double> evalValues;
};
