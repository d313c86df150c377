// GbdtTrainer: the parts of gradient-boosting training that every model trainer shares: the split of the rows
// into training, validation and test lists, the boosting loop with early stopping on the validation metrics,
// the rollback to the best iteration and the saved model text.
//
// Early stopping: each metric's score is its value times the metric's sign (from the trainer's own table, so
// that larger is better). A metric improves only when its score is strictly greater than its best so far (an
// equal score or NaN never does); training stops at the first iteration at which one metric has gone
// `stopRounds` iterations without improving, and the booster is then rolled back by `stopRounds` iterations,
// to that metric's best iteration. Each trainer keeps its own metric table, messages and report text.
//
// Errors: RuntimeError with the trainer's message for a failed library call or an unknown metric.
// Threading: one trainer per training thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

class GbdtBooster;

// The failure texts of one trainer.
struct GbdtTrainerMessages {
    const char* update = "Model Training: Error updating.";
    const char* rollback = "Model Training: Error rolling back.";
    const char* noMetric = "Model Training: Evaluation metrics do not exist.";
};

class GbdtTrainer {
public:
    typedef GbdtTrainerMessages Messages;

    GbdtTrainer(std::map<std::string, int> metricSigns, int stopRounds, Messages messages = Messages());

    int stopRounds() const { return rounds; }

    // Fresh bookkeeping for the metrics a booster reports.
    void reset(const std::vector<std::string>& names);
    // Enters metric k's validation value of iteration i: true when metric k has now gone stopRounds iterations
    // without a strict improvement (never with stopRounds below 1).
    bool enter(size_t k, int i, double value);
    double bestScore(size_t k) const { return bestScores[k]; }
    int bestIteration(size_t k) const { return bestIterations[k]; }

    // Boosts up to numTrees iterations; after each iteration i, stop(i) decides whether to stop, and a stop
    // rolls the booster back by stopRounds iterations. Returns the number of iterations run.
    int boost(GbdtBooster& booster, int numTrees, const std::function<bool(int)>& stop);
    void rollback(GbdtBooster& booster) const;

    // The model text with one terminating NUL, as the bundles store it.
    static std::string modelText(const GbdtBooster& booster);

    // The split of rows by their weights: 0 unusable, negative holdout, anything else (NaN too) the pool, which
    // is shuffled with rng. percentage 1: training the first ceil(0.8 U) of the pool (U = pool + holdout rows),
    // validation the rest, test the holdout; above 1: training and validation both the whole pool; otherwise
    // training the first ceil(percentage U) (float), then validation the rest of the pool and test the holdout,
    // or without holdout rows validation and test the two halves of the rest. When the share of all usable rows
    // would exceed the pool (many holdout rows), it is taken of the pool alone. Empty lists when no row is usable.
    struct Split {
        std::vector<uint32_t> train, valid, test;
        size_t usable = 0;
    };
    static Split split(const std::vector<double>& weights, float percentage, std::minstd_rand& rng);

private:
    std::map<std::string, int> signs;
    int rounds;
    Messages messages;
    std::vector<int> metricSigns;
    std::vector<double> bestScores;
    std::vector<int> bestIterations;
};
