// TNModelGB: the tumor/normal variant model of gradient-boosted trees: one two-class booster per feature group
// (SNP, INDEL), trained on the rows that TNModel collects and stored in the bundle as the booster's model text
// (member "LGBM" of each group).
//
// Scoring: a record passes when its probability is above 0.5. Training (calibrate): per group, the rows are
// split (GbdtTrainer), optionally dumped as CSV files <matrix_saveto>_{train,valid,test}.csv, boosted with
// early stopping on the validation metrics and rolled back to the best iteration; with "verbose" the report
// collects the set sizes, the evaluation lines and the split-count importance.
//
// Ownership: every model owns its boosters; a clone loads its own from the master's model texts (sharing the
// master's read-only tree evaluator), so no library booster is shared between threads. Scoring predicts with one
// thread.
// Errors: configure and deserialize throw RuntimeError with the JSON library's text for malformed JSON or a
// member of the wrong type; calibrate throws the training messages (RuntimeError, InvalidArgument for the dump
// files); predict throws RuntimeError "Failed to write to temp vcf".
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/TNModel.h"

class GbdtBooster;
class GbdtTrainer;

class TNModelGB : public TNModel {
public:
    struct Params {
        Params();
        bool verbose = false;
        std::map<std::string, std::string> boosterParams;
        std::map<std::string, std::string> datasetParams;
        float trainingPercentage = 1.0f;
        std::string matrixSaveto;
    };
    struct Booster {
        std::unique_ptr<GbdtBooster> handle;
        std::string modelText;  // as saved, with its terminating NUL
        int numIterations = 0;
    };

    explicit TNModelGB(VariantModelInputs* inputs);
    TNModelGB(VariantModelInputs* inputs, const TNModelGB& other);
    ~TNModelGB() override;

    VariantModel* clone(VariantModelInputs* inputs) const override { return new TNModelGB(inputs, *this); }
    void scoreRows(int g, const std::vector<double>& matrix, size_t rows, size_t cols,
                   std::vector<double>& out) override;
    bool passes(int, double p) const override { return p > 0.5; }
    bool configure(const std::string& params) override;
    void calibrate(thread_coop* coop) override;
    bool serialize(std::string& text) const override;
    bool deserialize(const std::string& text) override;
    std::string report() const override { return reportStream.str(); }

    std::vector<Params> params;
    std::vector<Booster> boosters;
    std::ostringstream reportStream;

private:
    // A group's training, evaluation and test sets, built apart from its boosting.
    struct GroupData;
    // Builds group g's sets (and its row dumps) and datasets; touches only params[g], rows[g] and d, so that it
    // may run beside another group's boosting.
    void prepareGroup(size_t g, thread_coop* coop, GroupData& d);
    // Boosts group g on its datasets and keeps the model text; appends the group's report lines.
    void boostGroup(size_t g, GroupData& d, thread_coop* coop);
    // Evaluates iteration i; the best iteration's evaluation text once a metric has stopped improving.
    std::string evaluateIteration(Booster& b, const Params& p, int i, bool hasTest, GbdtTrainer& trainer);

    std::vector<std::string> evalNames;
    std::vector<double> evalResults;
    std::vector<std::string> bestMessages;
};
