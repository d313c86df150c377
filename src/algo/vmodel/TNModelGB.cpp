/*
 * Implements a tumor/normal variant model that learns one gradient-boosted tree model per feature
 * group. configure sets each group's parameters and drops existing boosters, calibrate trains new
 * ones from the collected rows, and serialize writes them; deserialize reads them back and
 * scoreRows predicts with them. A booster is kept both as text, which is saved and cloned, and as
 * a handle, which predicts. Within calibrate, prepareGroup turns rows into datasets and boostGroup
 * consumes them. The two may run at once for different groups, so the shared report and evaluation
 * members are written on the boosting side only.
 */
#include "algo/vmodel/TNModelGB.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "algo/vmodel/Gbdt.h"
#include "algo/vmodel/GbdtTrainer.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/ParallelFor.h"
#include "base/Timer.h"
#include "base/thread_coop.h"

using json = nlohmann::json;

namespace {

// Both metrics are losses, where a lower value is better.
const std::map<std::string, int> kMetricSigns = {{"binary_error", -1}, {"binary_logloss", -1}};

// Laid over the constructor's defaults before the JSON's own values are read, so a value given in
// the JSON still wins.
const std::pair<const char*, const char*> kIndelOverrides[] = {
    {"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};

// The map iterates in key order, so equal parameters give equal text, such as
// "bagging_fraction=0.8 bagging_freq=5 " with a space after each pair.
std::string paramString(const std::map<std::string, std::string>& m) {
    std::string s;
    for (const auto& [k, v] : m) s += k + "=" + v + " ";
    return s;
}

// Text that does not start with a number, or a number outside int, becomes a RuntimeError. stoi
// stops at the first character that does not fit, so "7.9" gives 7.
int toInt(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::exception& e) {
        throw RuntimeError(e.what());
    }
}

struct Dump {
    std::string name;
    FILE* f = nullptr;
};

}  // namespace

// configure replaces values only for keys already in boosterParams, so a booster parameter has to
// be listed here before the JSON can set it. datasetParams is not read from the JSON at all.
TNModelGB::Params::Params() {
    boosterParams = {{"objective", "binary"},
                     {"boosting", "gbdt"},
                     {"metric", "binary_logloss,binary_error"},
                     {"num_trees", "10000"},
                     {"early_stopping_round", "1000"},
                     {"learning_rate", "0.05"},
                     {"num_leaves", "21"},
                     {"feature_fraction", "0.9"},
                     {"bagging_freq", "5"},
                     {"bagging_fraction", "0.8"},
                     {"min_data_in_leaf", "20"},
                     {"max_depth", "-1"},
                     {"min_child_weight", "10"},
                     {"min_split_gain", "0"},
                     {"reg_alpha", "0.5"},
                     {"reg_lambda", "0.07"},
                     {"seed", "2019"},
                     {"verbosity", "-1"},
                     {"num_threads", "-1"}};
    datasetParams = {{"header", "false"},
                     {"label_column", "0"},
                     {"verbosity", "-1"},
                     {"two_round", "true"},
                     {"subsample_for_bin", "300000"}};
}

TNModelGB::TNModelGB(VariantModelInputs* in) : TNModel(in) {}

// Clones for scoring. A group without model text keeps an empty booster, for which scoreRows gives
// 0.
TNModelGB::TNModelGB(VariantModelInputs* in, const TNModelGB& other) : TNModel(in, other) {
    boosters.resize(other.boosters.size());
    for (size_t g = 0; g < other.boosters.size(); ++g) {
        const Booster& o = other.boosters[g];
        if (o.modelText.empty()) continue;
        boosters[g].numIterations = o.numIterations;
        // A booster loaded from this text is copied with its evaluator; one in training is read anew.
        if (!o.handle || GbdtBooster::loadCopy(*o.handle, o.modelText, &boosters[g].handle) < 0)
            GbdtBooster::loadModelFromString(o.modelText, &boosters[g].numIterations, &boosters[g].handle);
    }
}

TNModelGB::~TNModelGB() = default;

// Takes a JSON object keyed by group name; a group it does not name keeps its parameters. Parse
// errors and values of the wrong type both surface as RuntimeError.
bool TNModelGB::configure(const std::string& text) {
    try {
        const json j = json::parse(text);
        params.resize(groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            if (!j.is_object() || !j.contains(groups[g].name)) continue;
            const json& v = j[groups[g].name];
            Params& p = params[g];
            if (v.contains("Training_Percentage")) p.trainingPercentage = v["Training_Percentage"].get<float>();
            if (v.contains("matrix_saveto")) p.matrixSaveto = v["matrix_saveto"].get<std::string>();
            if (v.contains("verbose")) p.verbose = v["verbose"].get<bool>();
            if (groups[g].name == "INDEL")
                for (const auto& [k, val] : kIndelOverrides) p.boosterParams[k] = val;
            // Values must be JSON strings, numbers included: "max_depth": "9" is taken, while
            // "max_depth": 9 throws. Keys unknown to boosterParams are ignored.
            for (auto& [key, value] : p.boosterParams)
                if (v.contains(key)) value = v[key].get<std::string>();
        }
    } catch (const json::exception& e) {
        throw RuntimeError(e.what());
    }
    // Boosters trained with earlier parameters no longer match, so text and handle go together and
    // the model counts as untrained until calibrated or loaded again.
    for (Booster& b : boosters) {
        b.handle.reset();
        b.modelText.clear();
    }
    untrained = true;
    return TNModel::configure(text);
}

void TNModelGB::scoreRows(int g, const std::vector<double>& matrix, size_t rows, size_t cols,
                          std::vector<double>& out) {
    // A group without a booster, or without feature columns, gets probability 0 for each row, so
    // `out` has `rows` values in either case.
    Booster* b = (size_t)g < boosters.size() ? &boosters[(size_t)g] : nullptr;
    if (!b || !b->handle || cols == 0) {
        out.assign(rows, 0.0);
        return;
    }
    b->handle->predictForMat(matrix.data(), (int32_t)rows, (int32_t)cols, 1, &out);
}

// Meant for the master model of a training run. A group without model text is written without the
// "LGBM" member, which deserialize reads as an untrained group.
bool TNModelGB::serialize(std::string& text) const {
    assert(!is_clone && is_train);
    json bundle = json::object();
    writeCommon(bundle, true);
    for (size_t g = 0; g < groups.size(); ++g) {
        json member = json::object();
        if (g < boosters.size() && !boosters[g].modelText.empty()) member["LGBM"] = boosters[g].modelText;
        member["Features"] = groups[g].features;
        bundle["Models"][groups[g].name] = std::move(member);
    }
    text = bundle.dump();
    return true;
}

bool TNModelGB::deserialize(const std::string& text) {
    // The callback below indexes boosters by group, so they are emptied and sized before
    // readBundle runs.
    boosters.clear();
    boosters.resize(groups.size());
    std::string damaged;
    const bool accepted = readBundle(
        text, "TNModelGB",
        [&](size_t g, const json& m) {
            // Not an error: the empty model text makes the trained() callback below answer false.
            if (!m.contains("LGBM")) return true;
            Booster& b = boosters[g];
            b.modelText = m["LGBM"].get<std::string>();
            if (GbdtBooster::loadModelFromString(b.modelText, &b.numIterations, &b.handle) < 0) {
                // Only the first failing group is reported. Its message is fetched right after the
                // failed load, before another library call can replace it.
                if (damaged.empty()) damaged = groups[g].name + ": " + gbdtLastError();
                b.modelText.clear();
                b.handle.reset();
            }
            return true;
        },
        [&] { return !boosters[0].modelText.empty() && !boosters[1].modelText.empty(); });
    // A model text that does not load makes the bundle unusable, not a model without a booster.
    if (accepted && !damaged.empty() && valid) {
        fprintf(stderr, "The model is damaged (%s)\n", damaged.c_str());
        valid = false;
    }
    return accepted;
}

// What prepareGroup hands to boostGroup for one group. It lives on the heap, so its address stays
// the same when calibrate moves `next` into `current` and the pool task's pointer remains good.
struct TNModelGB::GroupData {
    std::string boosterParams;
    std::string report;  // the verbose lines of the building
    size_t F = 0;
    // V and S are the row counts of the validation and test datasets, 0 when that dataset is not
    // built.
    int stopAfter = 0, V = 0, S = 0;
    // Destroyed in reverse order, so the training set, against which the other two are created,
    // goes last.
    std::unique_ptr<GbdtDataset> train, valid, test;
};

// With two groups and a pool of several threads, the first group is prepared here, the second is
// prepared on the pool while the first boosts, and the second pass waits for it and boosts it.
// With one thread or no pool, everything runs in turn.
void TNModelGB::calibrate(thread_coop* coop) {
    assert(!is_clone && is_train);
    // Sized before the loop because boostGroup and the pool task hold references into these
    // vectors at the same time; resizing them later would move the elements.
    boosters.resize(groups.size());
    params.resize(groups.size());
    // While a group boosts (on the library's own threads), a pool task builds the next group's sets and datasets;
    // the groups' report lines still join the report in group order.
    const bool ahead = coop && coop->thread_count() > 1;
    std::unique_ptr<GroupData> current, next;
    std::future<void> building;
    try {
        for (size_t g = 0; g < groups.size(); ++g) {
            fprintf(stderr, "Start building %s Model.\n", groups[g].name.c_str());
            if (next) {
                // Waits for the task and rethrows its exception here. get() also leaves the future
                // invalid, so the handler below does not wait on it a second time.
                building.get();
                current = std::move(next);
            } else {
                current.reset(new GroupData());
                prepareGroup(g, coop, *current);
            }
            if (ahead && g + 1 < groups.size()) {
                next.reset(new GroupData());
                GroupData* target = next.get();
                building = coop->submit([this, g, coop, target] { prepareGroup(g + 1, coop, *target); });
            }
            boostGroup(g, *current, coop);
            // Frees this group's datasets before the next group boosts.
            current.reset();
        }
    } catch (...) {
        // The group built ahead reads the rows and writes its own data: it ends before they go.
        if (building.valid()) building.wait();
        throw;
    }
}

// Evaluates one iteration and returns an empty string to go on, or the report lines of the best
// iteration once a metric asks to stop. It relies on boostGroup having set evalNames, evalResults
// and bestMessages for the current group.
std::string TNModelGB::evaluateIteration(Booster& b, const Params& p, int i, bool hasTest, GbdtTrainer& trainer) {
    const int R = trainer.stopRounds();
    std::string result;
    std::ostringstream head;
    auto line = [&](const char* set, size_t k) {
        std::ostringstream s;
        s << "Iteration:" << i << ", " << set << " " << evalNames[k] << " : " << evalResults[k];
        return s.str();
    };
    if (p.verbose) {
        if (b.handle->getEval(0, &evalResults) < 0) throw RuntimeError("Model Training: Get evaluation result.");
        for (size_t k = 0; k < evalResults.size() && k < evalNames.size(); ++k) {
            reportStream << "Training: " << line("training", k) << "\n";
            if (R > 0) head << line("training", k) << "\n";
        }
    }
    if (R <= 0 && !p.verbose) return result;
    if (b.handle->getEval(1, &evalResults) < 0)
        throw RuntimeError("Model Training: Get evaluation result for validation.");
    for (size_t k = 0; k < evalResults.size() && k < evalNames.size(); ++k) {
        if (p.verbose) reportStream << "Validation: " << line("valid", k) << "\n";
        if (R <= 0) continue;
        head << line("valid", k) << "\n";
        // The first metric that stops decides. Later metrics are still reported in verbose mode
        // but no longer entered in the trainer.
        if (!result.empty()) continue;
        const bool stop = trainer.enter(k, i, evalResults[k]);
        // Saves the lines gathered so far as the message of this metric's best iteration; a later
        // stop returns that text, not the current values. For the second metric it includes the
        // first metric's line too.
        if (trainer.bestIteration(k) == i && !stop) bestMessages[k] = head.str();
        if (stop) result = bestMessages[k];
    }
    if (p.verbose && hasTest) {
        if (b.handle->getEval(2, &evalResults) < 0) throw RuntimeError("Model Training: Get evaluation result.");
        for (size_t k = 0; k < evalResults.size() && k < evalNames.size(); ++k) {
            reportStream << "Testing: " << line("testing", k) << "\n";
            if (R > 0) head << line("testing", k) << "\n";
        }
    }
    return result;
}

namespace {

// Appends v as printf's "%f" writes it (six decimals, "nan"/"inf" with their sign).
std::string& appendFixed(std::string& out, double v)
{
    // The longest finite double has 309 digits before the point; with sign, point and six decimals
    // that makes 317 characters, so 400 always suffice.
    char buf[400];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
    return out;
}

} // namespace

// Splits group g's rows, writes the optional CSV dumps and builds the datasets. It may run on a
// pool thread while another group boosts, so it changes only params[g] and `d`, and its report
// lines wait in d.report.
void TNModelGB::prepareGroup(size_t g, thread_coop* coop, GroupData& d) {
    Params& p = params[g];
    const std::deque<std::vector<double>>& R = rows[g];
    // A row ends with the label code and the weight, so the features are all but the last two
    // values. No rows give 0 features, and the split below then finds nothing usable.
    const size_t F = R.empty() ? 0 : R[0].size() - 2;
    d.F = F;
    std::ostringstream report;

    std::vector<Dump> dumps;
    if (!p.matrixSaveto.empty()) {
        for (const char* part : {"_train.csv", "_valid.csv", "_test.csv"}) {
            Dump d;
            d.name = p.matrixSaveto + part;
            d.f = fopen(d.name.c_str(), "w");
            if (!d.f) {
                const std::string why = strerror(errno);
                // The files are plain FILE pointers that nothing closes by itself, so those
                // already open are closed before the throw.
                for (Dump& o : dumps) fclose(o.f);
                throw InvalidArgument("Failed to create output file " + d.name + ": " + why);
            }
            dumps.push_back(d);
        }
    }
    auto closeDumps = [&] {
        for (Dump& d : dumps) fclose(d.f);
        dumps.clear();
    };
    // Resolves "-1" to the pool's size, or 1 without a pool, before the parameters become text.
    // The result stays in this group's parameters.
    if (p.boosterParams["num_threads"] == "-1")
        p.boosterParams["num_threads"] = std::to_string(coop ? coop->thread_count() : 1);
    d.boosterParams = paramString(p.boosterParams);
    const std::string datasetParams = paramString(p.datasetParams);

    std::vector<double> weights;
    for (const std::vector<double>& row : R) weights.push_back(row.back());
    // The fixed seed gives the same split in each run for the same rows in the same order.
    std::minstd_rand rng(1);
    const GbdtTrainer::Split split = GbdtTrainer::split(weights, p.trainingPercentage, rng);
    if (split.usable == 0) {
        closeDumps();
        throw RuntimeError("No usable training data");
    }
    if (p.verbose) {
        report << "Training set size = " << split.train.size() << "; validate set size = " << split.valid.size()
               << "; test set size = " << split.test.size() << "\n";
        report << "Number of features " << F << "\n";
    }
    // The library copies the sets into its datasets: they go before the boosting.
    struct Set {
        std::vector<double> x;
        std::vector<float> y, w;
    };
    Set sets[3];
    const std::vector<uint32_t>* lists[3] = {&split.train, &split.valid, &split.test};
    // Without validation rows there is nothing to judge a stop by, so the limit is 0 whatever the
    // parameter says.
    const int stopAfter = d.stopAfter = split.valid.empty() ? 0 : toInt(p.boosterParams["early_stopping_round"]);
    // The validation rows serve the early stop and the report, the test rows the report only: without either
    // they are not built (the trees never see them).
    const bool evaluated[3] = {true, !split.valid.empty() && (stopAfter > 0 || p.verbose), p.verbose};
    // The sets' matrices are filled in blocks of rows on the pool.
    std::unique_ptr<ScopedTimer> phase(new ScopedTimer(getTimer("train_sets")));
    for (int s = 0; s < 3; ++s) {
        if (!evaluated[s]) continue;
        const std::vector<uint32_t>& list = *lists[s];
        Set& set = sets[s];
        set.x.resize(list.size() * F);
        set.y.resize(list.size());
        set.w.resize(list.size());
        constexpr size_t kBlock = 16384;
        // The block count rounds up: 20,000 rows make two blocks, 0 to 16,383 and 16,384 to
        // 19,999. Each block writes only its own rows of the presized vectors, so no lock is
        // needed.
        forEachIndex(coop, (list.size() + kBlock - 1) / kBlock, [&](size_t c) {
            for (size_t i = c * kBlock; i < std::min(list.size(), (c + 1) * kBlock); ++i) {
                const std::vector<double>& row = R[list[i]];
                const double code = row[F];
                std::copy(row.begin(), row.begin() + (long)F, set.x.begin() + (long)(i * F));
                // The low byte of the code is the label and the rest is the start: label 1 at
                // start 1000 is stored as 256001, and 256001 & 0xff is 1.
                set.y[i] = (float)((uint64_t)code & 0xff);
                set.w[i] = (float)row[F + 1];
            }
        });
    }
    // The dumps are text of a million rows and more: formatted in blocks on the pool, written in row order.
    for (size_t s = 0; s < dumps.size(); ++s) {
        // The dumps cover all three lists and read the rows directly, so a set that is not built
        // for the training is still written.
        const std::vector<uint32_t>& list = *lists[s];
        constexpr size_t kBlock = 8192;
        std::vector<std::string> texts((list.size() + kBlock - 1) / kBlock);
        forEachIndex(coop, texts.size(), [&](size_t c) {
            std::string& t = texts[c];
            for (size_t i = c * kBlock; i < std::min(list.size(), (c + 1) * kBlock); ++i) {
                const std::vector<double>& row = R[list[i]];
                const double code = row[F];
                for (size_t k = 0; k < F; ++k) appendFixed(t, row[k]) += ',';
                appendFixed(t, (double)(float)((uint64_t)code & 0xff)) += ',';
                appendFixed(t, row[F + 1]) += ',';
                // Shifting out the label byte leaves the 0-based start: 256001 >> 8 is 1000.
                t += std::to_string((int)((int64_t)code >> 8));
                t += '\n';
            }
        });
        for (const std::string& t : texts) {
            if (fwrite(t.data(), 1, t.size(), dumps[s].f) != t.size()) {
                const std::string why = strerror(errno);
                closeDumps();
                throw InvalidArgument("Failed to write to file " + p.matrixSaveto + ": " + why);
            }
        }
    }
    for (Dump& d : dumps) {
        if (fclose(d.f) != 0) {
            d.f = nullptr;
            throw InvalidArgument("Failed to close file " + d.name + ": " + strerror(errno));
        }
    }
    dumps.clear();

    phase.reset(new ScopedTimer(getTimer("train_datasets")));
    const int threads = coop ? coop->thread_count() : 1;
    const int T = (int)split.train.size();
    d.V = evaluated[1] ? (int)split.valid.size() : 0;
    d.S = evaluated[2] ? (int)split.test.size() : 0;
    if (GbdtDataset::createFromMat(sets[0].x.data(), T, (int)F, datasetParams, nullptr, &d.train, threads) < 0)
        throw RuntimeError("Failed to create training set data");
    if (d.train->setField("weight", sets[0].w.data(), T) != 0)
        throw RuntimeError("Model Training: Setting weights for training");
    if (d.train->setField("label", sets[0].y.data(), T) < 0)
        throw RuntimeError("Failed to create training set target");
    // The validation and test sets are created with the training set as an argument, so that one
    // has to exist first.
    if (d.V > 0) {
        if (GbdtDataset::createFromMat(sets[1].x.data(), d.V, (int)F, datasetParams, d.train.get(), &d.valid,
                                       threads) < 0)
            throw RuntimeError("Failed to create validation set data");
        if (d.valid->setField("label", sets[1].y.data(), d.V) < 0)
            throw RuntimeError("Failed to create validation set target");
        if (d.valid->setField("weight", sets[1].w.data(), d.V) != 0)
            throw RuntimeError("Model Training: Setting weights for validation data");
    }
    if (d.S > 0) {
        if (GbdtDataset::createFromMat(sets[2].x.data(), d.S, (int)F, datasetParams, d.train.get(), &d.test,
                                       threads) < 0)
            throw RuntimeError("Failed to create test set data");
        if (d.test->setField("label", sets[2].y.data(), d.S) < 0)
            throw RuntimeError("Failed to create test set target");
        if (d.test->setField("weight", sets[2].w.data(), d.S) != 0)
            throw RuntimeError("Model Training: Setting weights for testing");
    }
    d.report = report.str();
}

// Trains group g's booster from its prepared data and leaves both the handle and the model text in
// boosters[g]. calibrate calls it in group order, which keeps the report in that order.
void TNModelGB::boostGroup(size_t g, GroupData& d, thread_coop* coop) {
    Params& p = params[g];
    Booster& b = boosters[g];
    const size_t F = d.F;
    const int S = d.S;
    reportStream << d.report;
    b.handle.reset();
    if (GbdtBooster::create(*d.train, d.boosterParams, coop ? coop->thread_count() : 1, &b.handle) < 0)
        throw RuntimeError("Model initialization.");
    // Without validation rows (every pool row went to training) nothing can stop early.
    const bool hasValid = d.V > 0;
    // The order of adding fixes the indexes evaluateIteration uses: 0 training, 1 validation, 2
    // test. Without validation rows the test set would move to 1, but the callback below then
    // returns before evaluating.
    if (hasValid && b.handle->addValidData(*d.valid) < 0) throw RuntimeError("Add validation data.");
    if (S > 0 && b.handle->addValidData(*d.test) < 0) throw RuntimeError("Add test data.");
    int count = 0;
    if (b.handle->getEvalCounts(&count) < 0) throw RuntimeError("Model Training: Get evaluation metrics.");
    if (b.handle->getEvalNames(&evalNames) < 0) throw RuntimeError("Model Training: Get evaluation metrics names.");
    evalResults.assign((size_t)count, 0.0);
    bestMessages.assign((size_t)count, std::string());

    ScopedTimer boosting(getTimer("train_boost"));
    const int numTrees = toInt(p.boosterParams["num_trees"]);
    const int rounds = hasValid ? d.stopAfter : 0;
    GbdtTrainer trainer(kMetricSigns, rounds);
    trainer.reset(evalNames);
    // The callback runs per iteration, and true ends the boosting. If it stops at iteration 1500
    // with 1000 rounds allowed, the report names 500 as the best round.
    trainer.boost(*b.handle, numTrees, [&](int i) {
        if (!hasValid) return false;
        const std::string m = evaluateIteration(b, p, i, S > 0, trainer);
        if (m.empty()) return false;
        if (p.verbose)
            reportStream << "Early stopping at iteration " << i << ", and the best round is " << i - rounds << "\n"
                         << m << "\n";
        return true;
    });
    if (p.verbose) {
        std::vector<double> importance;
        b.handle->featureImportanceSplit(&importance);
        // Brings the list to one value per feature, with 0 for features the library left out.
        importance.resize(F, 0.0);
        reportStream << "Feature importance: ";
        for (double v : importance) reportStream << v << ",";
        reportStream << "\n";
    }
    boosting.stop();
    ScopedTimer saving(getTimer("train_save"));
    // Taken last, once boosting has ended: this text is what serialize writes and clones load.
    b.modelText = GbdtTrainer::modelText(*b.handle);
    b.numIterations = b.handle->currentIteration();
}

static const TemplateVariantModelBuilder<TNModelGB> gTNModelGBBuilder;
// Makes the type available by name in the registry. The name equals the one deserialize passes to
// readBundle.
static Registration<VariantModelRegistry> gTNModelGB("TNModelGB", &gTNModelGBBuilder);
