/*
 * Splits weighted rows into training lists, runs the boosting loop and keeps the best score of
 * each metric for early stopping. reset() must come before enter(), because it sizes the lists
 * that enter() indexes by metric. boost() never reads those scores: it asks its stop callback and
 * undoes the last rounds when told to stop. split() and modelText() are static and use none of
 * this state.
 */
#include "algo/vmodel/GbdtTrainer.h"

#include <cmath>
#include <limits>

#include "algo/vmodel/Gbdt.h"
#include "base/Exception.h"

GbdtTrainer::GbdtTrainer(std::map<std::string, int> metricSigns, int stopRounds, Messages m)
    : signs(std::move(metricSigns)), rounds(stopRounds), messages(m) {}

void GbdtTrainer::reset(const std::vector<std::string>& names) {
    // A name missing from the table keeps sign 0, which enter() rejects, so an unknown metric
    // fails only once it is evaluated.
    metricSigns.assign(names.size(), 0);
    for (size_t k = 0; k < names.size(); ++k) {
        auto it = signs.find(names[k]);
        if (it != signs.end()) metricSigns[k] = it->second;
    }
    bestScores.assign(names.size(), -std::numeric_limits<double>::infinity());
    bestIterations.assign(names.size(), 0);
}

bool GbdtTrainer::enter(size_t k, int i, double value) {
    if (k >= metricSigns.size() || metricSigns[k] == 0) throw RuntimeError(messages.noMetric);
    const double score = metricSigns[k] * value;
    if (score > bestScores[k]) {
        bestScores[k] = score;
        bestIterations[k] = i;
        return false;
    }
    // With 5 rounds and the best score at iteration 7, iteration 12 is the first to return true.
    // By then 13 iterations have run, and removing 5 leaves iterations 0 to 7.
    return rounds > 0 && i - bestIterations[k] >= rounds;
}

int GbdtTrainer::boost(GbdtBooster& booster, int numTrees, const std::function<bool(int)>& stop) {
    int i = 0;
    bool finished = false;
    while (i < numTrees && !finished) {
        int done = 0;
        if (booster.updateOneIter(&done) < 0) throw RuntimeError(messages.update);
        // A booster that reports it is done ends the loop without asking stop(), so nothing is
        // rolled back, yet the iteration is counted.
        finished = done != 0;
        if (!finished && stop(i)) {
            rollback(booster);
            finished = true;
        }
        ++i;
    }
    return i;
}

void GbdtTrainer::rollback(GbdtBooster& booster) const {
    if (rounds > 0 && booster.rollbackIters(rounds) < 0) throw RuntimeError(messages.rollback);
}

std::string GbdtTrainer::modelText(const GbdtBooster& booster) {
    std::string text;
    booster.saveModelToString(&text);
    text.push_back('\0');
    return text;
}

GbdtTrainer::Split GbdtTrainer::split(const std::vector<double>& weights, float percentage, std::minstd_rand& rng) {
    Split s;
    std::vector<uint32_t> pool, holdout;
    for (uint32_t r = 0; r < weights.size(); ++r) {
        if (weights[r] == 0) continue;
        (weights[r] < 0 ? holdout : pool).push_back(r);
    }
    s.usable = pool.size() + holdout.size();
    for (size_t k = 1; k < pool.size(); ++k) std::swap(pool[k], pool[rng() % (k + 1)]);
    const size_t q = pool.size();
    // The negated test sends NaN and negative shares to 0 before the cast, which is undefined for
    // them.
    auto clamp = [&](double t) { return !(t > 0) ? (size_t)0 : t >= (double)q ? q : (size_t)t; };
    // The training share is taken of pool and holdout rows together; where that would leave the pool without a
    // validation row (many holdout rows), it is taken of the pool alone.
    auto share = [&](double t) {
        const double all = t * (double)s.usable;
        return std::ceil(all) > (double)q ? std::ceil(t * (double)q) : std::ceil(all);
    };
    size_t t = 0;
    if (percentage == 1.0f) {
        // With 7 pool and 3 holdout rows, 0.8 * 10 = 8 exceeds 7, so ceil(0.8 * 7) = 6 rows train
        // and 1 validates.
        t = clamp(share(0.8));
        s.valid.assign(pool.begin() + (long)t, pool.end());
        s.test = holdout;
    } else if (percentage > 1.0f) {
        t = q;
        s.valid = pool;
        s.test = holdout;
    } else {
        // The float product decides the rounding: 0.1f of 10 rows gives 1, where a double product
        // would give 2.
        const float all = std::ceil(percentage * (float)s.usable);
        t = clamp(all > (float)q ? std::ceil(percentage * (float)q) : all);
        if (!holdout.empty()) {
            s.valid.assign(pool.begin() + (long)t, pool.end());
            s.test = holdout;
        } else {
            // The odd row goes to the test list: 10 rows with t = 5 give 2 validation and 3 test
            // rows.
            const size_t h = (q - t) / 2;
            s.valid.assign(pool.begin() + (long)t, pool.begin() + (long)(t + h));
            s.test.assign(pool.begin() + (long)(t + h), pool.end());
        }
    }
    s.train.assign(pool.begin(), pool.begin() + (long)t);
    return s;
}
