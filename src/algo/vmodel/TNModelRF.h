// TNModelRF: the tumor/normal variant model of random forests: one forest and one probability cutoff per feature
// group (SNP, INDEL); a record passes when the share of its group's trees voting for label 1 is above the cutoff.
//
// Training (calibrate): per group, the rows are split (training, cutoff choice, test report), a skewed training
// set is rebalanced, the forest is grown as K one-tree forests on the task pool (each seeded from the group's
// seed table, so the forest does not depend on the thread count) and joined into one forest, and the cutoff
// among 0.02, 0.04, ... 0.98 that maximises recall1 + recall0 - 1 is kept. The bundle holds each forest as the
// library's YAML text under the node "my_model" (member "RF") with its "cutoff"; bundles of the older layout
// (version 1: comma-joined features, group "ModelType" "RF") are read and written too.
//
// Ownership: forests are shared, read-only, between the model and its clones. Threading: predict runs on the
// clones of several engines at once; training runs tree tasks on the pool.
// Errors: configure and deserialize throw RuntimeError with the JSON library's text for malformed JSON or a
// member of the wrong type; calibrate throws "No usable training data" or "Failed to train model"; predict
// throws "Failed to write to temp vcf".
#pragma once

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/TNModel.h"

struct RFForest;

class TNModelRF : public TNModel {
public:
    struct ForestParams {
        bool verbose = false;
        int32_t max_depth = 15;
        int32_t min_sample_count = 5;
        float regression_accuracy = 0;
        bool use_surrogates = true;  // stored; the library has no surrogate splits
        int32_t max_categories = 10;
        const float* priors = nullptr;
        bool cal_var_importance = true;
        int32_t nactive_vars = -1;
        int32_t max_num_of_tree_in_the_forest = 100;
        float forest_accuracy = 0.0005f;
        int32_t termcrit_type = 1;
        float Training_Percentage = 1.0f;
        int32_t init_seed = 2046;
    };
    struct GroupForest {
        std::shared_ptr<RFForest> forest;
        float cutoff = 0;
    };

    explicit TNModelRF(VariantModelInputs* inputs);
    TNModelRF(VariantModelInputs* inputs, const TNModelRF& other);
    ~TNModelRF() override;

    VariantModel* clone(VariantModelInputs* inputs) const override { return new TNModelRF(inputs, *this); }
    void scoreRows(int g, const std::vector<double>& matrix, size_t rows, size_t cols,
                   std::vector<double>& out) override;
    bool passes(int g, double p) const override;
    bool configure(const std::string& params) override;
    void calibrate(thread_coop* coop) override;
    bool serialize(std::string& text) const override;
    bool deserialize(const std::string& text) override;
    std::string report() const override { return reportStream.str(); }

    void calibrateGroup(size_t g, thread_coop* coop, uint32_t& shuffleState);
    // The probabilities of the rows of a row-major matrix under group g's forest.
    void probabilities(size_t g, const std::vector<double>& matrix, size_t rows, size_t cols,
                       std::vector<double>& out) const;
    // The scores recall1 + recall0 - 1 of each cutoff over (probability, label) pairs; with a stream, the
    // performance lines.
    static void evaluateCutoffs(const std::vector<double>& probs, const std::vector<int>& labels,
                                const std::vector<float>& cutoffs, std::vector<float>& scores, std::ostream* report);

    std::vector<ForestParams> params;
    std::vector<GroupForest> forests;
    std::atomic<int> progress{0};
    std::ostringstream reportStream;
};
