/*
 * Scores, trains and stores one random forest plus one probability cutoff per feature group, with
 * the tree work itself done by a module opened at run time. Training parses the parameters in
 * configure, then calibrate takes the groups one after another: split the rows, rebalance them if
 * needed, grow the trees, join them and pick the cutoff on the validation rows. Trees travel
 * between the module and this code as text, which is also the form kept in the bundle by serialize
 * and read back by deserialize. Scoring passes a row matrix to the forest, and passes compares the
 * result with the group's cutoff. Clones share the forests through shared pointers, while the
 * random state handed from group to group makes their order matter.
 */
#include "algo/vmodel/TNModelRF.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "algo/vmodel/ForestApi.h"
#include "algo/vmodel/GbdtTrainer.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/Module.h"
#include "base/thread_coop.h"

using json = nlohmann::json;

namespace {

// The random-forest module, opened at the first forest read or trained.
const ForestApi& forestApi() {
    // Initialisation of a function-local static is thread-safe, so concurrent first callers open
    // the module once. If the lambda throws, the static stays uninitialised and the next call
    // tries again.
    static const ForestApi* api = [] {
        std::string error;
        const void* table = module::open("libtessarin_forest.so", "tessarin_forest_api", kForestApiVersion, &error);
        if (!table) throw RuntimeError(error);
        return static_cast<const ForestApi*>(table);
    }();
    return *api;
}

// A text the module made, released with its scope.
struct ModuleText {
    char* text = nullptr;
    // The text was allocated inside the module, so it must go back through the module's own
    // freeText rather than free or delete.
    ~ModuleText() {
        if (text) forestApi().freeText(text);
    }
    std::string str() const { return text ? std::string(text) : std::string(); }
};

}  // namespace

// Owns one forest handle of the module. It is held by shared_ptr, so the handle is freed when the
// last model or clone using it lets go.
struct RFForest {
    void* handle = nullptr;
    int trees = 0;
    ~RFForest() {
        if (handle) forestApi().freeForest(handle);
    }
};

namespace {

// Serialises the progress lines printed by trees that finish on different threads.
std::mutex gProgressMutex;

std::string forestText(const RFForest& f) {
    ModuleText t;
    if (forestApi().writeForest(f.handle, &t.text) != 0) throw RuntimeError(forestApi().lastError());
    return t.str();
}

// Returns null when the module cannot read the text, leaving the reaction to the caller:
// deserialize marks the model invalid, calibrateGroup throws.
std::shared_ptr<RFForest> readForest(const std::string& text) {
    const ForestApi& api = forestApi();
    void* handle = api.readForest(text.data(), text.size());
    if (!handle) return nullptr;
    auto f = std::make_shared<RFForest>();
    f->handle = handle;
    f->trees = api.treeCount(handle);
    return f;
}

// Fisher-Yates running upwards: element i is swapped with a position from 0 to i. It draws one
// number per element after the first, so both the order and the generator's later values follow
// from the seed and the list length.
template <class T>
void shuffle(std::vector<T>& v, std::minstd_rand& rng) {
    for (size_t i = 1; i < v.size(); ++i) {
        const size_t j = rng() % (i + 1);
        if (i != j) std::swap(v[i], v[j]);
    }
}

}  // namespace

TNModelRF::TNModelRF(VariantModelInputs* in) : TNModel(in) {}

// Copies the group entries, not the trees: the clone points to the same forests as the original.
TNModelRF::TNModelRF(VariantModelInputs* in, const TNModelRF& other) : TNModel(in, other), forests(other.forests) {}

TNModelRF::~TNModelRF() = default;

bool TNModelRF::configure(const std::string& text) {
    try {
        const json j = json::parse(text);
        // Parameters are matched to groups by index; the member names in the JSON only select
        // which entry is filled.
        params.resize(groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            // A group that is absent or not an object keeps the parameter values it already has,
            // as does any single key left out below.
            if (!j.is_object() || !j.contains(groups[g].name) || !j[groups[g].name].is_object()) continue;
            const json& v = j[groups[g].name];
            ForestParams& p = params[g];
            auto flag = [&](const char* k, bool& f) {
                if (v.contains(k)) f = v[k].get<bool>();
            };
            auto integer = [&](const char* k, int32_t& f) {
                // Accepts a count written as a floating-point number and truncates it, so 12.7
                // becomes 12.
                if (v.contains(k)) f = v[k].is_number_float() ? (int32_t)v[k].get<double>() : v[k].get<int32_t>();
            };
            auto real = [&](const char* k, float& f) {
                if (v.contains(k)) f = v[k].get<float>();
            };
            flag("verbose", p.verbose);
            integer("max_depth", p.max_depth);
            integer("min_sample_count", p.min_sample_count);
            real("regression_accuracy", p.regression_accuracy);
            flag("use_surrogates", p.use_surrogates);
            integer("max_categories", p.max_categories);
            flag("cal_var_importance", p.cal_var_importance);
            integer("nactive_vars", p.nactive_vars);
            integer("max_num_of_tree_in_the_forest", p.max_num_of_tree_in_the_forest);
            real("forest_accuracy", p.forest_accuracy);
            real("Training_Percentage", p.Training_Percentage);
            integer("init_seed", p.init_seed);
        }
    } catch (const json::exception& e) {
        throw RuntimeError(e.what());
    }
    // The weight that counts as "not set" is -1 with a holdout and 1 without. The first entry that
    // differs triggers the warning, which is printed once.
    const double neutral = inputs->holdout ? -1 : 1;
    for (const VariantModelInputs::Entry& e : inputs->entries)
        if (e.weight != neutral) {
            fprintf(stderr, "Weights are ignored during model training\n");
            break;
        }
    // Forests read or grown earlier are released here. Until calibrate grows new ones,
    // probabilities returns zeros.
    for (GroupForest& f : forests) f.forest.reset();
    untrained = true;
    return TNModel::configure(text);
}

void TNModelRF::probabilities(size_t g, const std::vector<double>& matrix, size_t rows, size_t cols,
                              std::vector<double>& out) const {
    // The output has one value per row in every case, so a group without a forest yields zeros
    // instead of an error.
    out.assign(rows, 0.0);
    if (g >= forests.size() || !forests[g].forest || rows == 0 || cols == 0) return;
    const ForestApi& api = forestApi();
    if (api.probabilities(forests[g].forest->handle, matrix.data(), rows, cols, out.data()) != 0)
        throw RuntimeError(api.lastError());
}

void TNModelRF::scoreRows(int g, const std::vector<double>& matrix, size_t rows, size_t cols,
                          std::vector<double>& out) {
    probabilities((size_t)g, matrix, rows, cols, out);
}

// The comparison is strict and must match the one in evaluateCutoffs, where the cutoff was chosen.
// With a NaN cutoff it is false for any probability, so nothing passes.
bool TNModelRF::passes(int g, double p) const { return (size_t)g < forests.size() && p > forests[(size_t)g].cutoff; }

// Versions below 2 store the features as one comma-joined string next to a ModelType member; later
// versions store an array. A group without a forest is written with its features but without RF
// and cutoff.
bool TNModelRF::serialize(std::string& text) const {
    assert(!is_clone && is_train);
    json bundle = json::object();
    writeCommon(bundle, modelVersion > 1);
    for (size_t g = 0; g < groups.size(); ++g) {
        json member = json::object();
        if (g < forests.size() && forests[g].forest) {
            member["RF"] = forestText(*forests[g].forest);
            member["cutoff"] = (double)forests[g].cutoff;
        }
        if (modelVersion < 2) {
            std::string joined;
            for (const std::string& f : groups[g].features) joined += f + ",";
            // Drops the trailing comma: "A,B," becomes "A,B".
            if (!joined.empty()) joined.pop_back();
            member["ModelType"] = "RF";
            member["Features"] = joined;
        } else {
            member["Features"] = groups[g].features;
        }
        bundle["Models"][groups[g].name] = std::move(member);
    }
    text = bundle.dump();
    return true;
}

bool TNModelRF::deserialize(const std::string& text) {
    forests.clear();
    forests.resize(groups.size());
    std::string damaged;
    const bool accepted = readBundle(
        text, "TNModelRF",
        [&](size_t g, const json& m) {
            // The presence of ModelType marks the older layout. Setting modelVersion here makes a
            // later serialize write that layout again. Any type other than "RF" rejects the
            // member.
            if (m.contains("ModelType")) {
                if (!(m["ModelType"].is_string() && m["ModelType"] == "RF")) return false;
                modelVersion = 1;
            }
            if (m.contains("RF") && m.contains("cutoff")) {
                forests[g].forest = readForest(m["RF"].get<std::string>());
                // Reading goes on after a text that fails to load; the first such group is
                // remembered for the message below.
                if (!forests[g].forest && damaged.empty()) damaged = groups[g].name;
                // JSON has no NaN and the library writes it as null, so null is turned back into
                // NaN here.
                forests[g].cutoff = m["cutoff"].is_null() ? NAN : m["cutoff"].get<float>();
            }
            return true;
        },
        [&] { return forests.size() >= 2 && forests[0].forest && forests[1].forest; });
    // A forest text that does not load makes the bundle unusable, not a model without a forest.
    if (accepted && !damaged.empty() && valid) {
        fprintf(stderr, "The model is damaged (%s: forest text)\n", damaged.c_str());
        valid = false;
    }
    // A damaged bundle can still return true: the damage is reported through valid, which callers
    // have to check as well.
    return accepted;
}

void TNModelRF::calibrate(thread_coop* coop) {
    assert(!is_clone && is_train);
    params.resize(groups.size());
    forests.resize(groups.size());
    // Starting state of the split and shuffle generator. Each group leaves a new state for the
    // next, so the groups must run in this order for the result to be repeatable.
    uint32_t state = 1024;
    for (size_t g = 0; g < groups.size(); ++g) calibrateGroup(g, coop, state);
}

// Appends one score per cutoff, in cutoff order: recall of class 1 plus recall of class 0 minus 1.
// With TP 8, FN 2, TN 9 and FP 1 that is 0.8 + 0.9 - 1 = 0.7, while guessing gives about 0.
void TNModelRF::evaluateCutoffs(const std::vector<double>& probs, const std::vector<int>& labels,
                                const std::vector<float>& cutoffs, std::vector<float>& scores, std::ostream* report) {
    for (float c : cutoffs) {
        int tp = 0, tn = 0, fp = 0, fn = 0;
        for (size_t i = 0; i < probs.size(); ++i) {
            const int prediction = c < probs[i] ? 1 : 0;
            if (labels[i] == prediction)
                (prediction ? tp : tn) += 1;
            else
                (prediction ? fp : fn) += 1;
        }
        // If a class has no rows, its recall is 0/0, which makes the score NaN; calibrateGroup
        // skips such scores.
        const float recall1 = (float)tp / (float)(tp + fn), recall0 = (float)tn / (float)(tn + fp);
        const float score = recall1 + recall0 - 1;
        scores.push_back(score);
        if (!report) continue;
        const float precision1 = (float)tp / (float)(tp + fp), precision0 = (float)tn / (float)(tn + fn);
        *report << "============prediction: TP " << tp << ", TN " << tn << ", FP " << fp << ", FN " << fn << "\n"
                << "============cutoff is  " << (double)c << "\n"
                << "============performance is " << (double)score << "\n"
                << "1-PRECISION " << (double)precision1 << "\n"
                << "1-RECALL " << (double)recall1 << "\n"
                << "1-Fscore " << (double)((2.0f * tp / (float)(tp + fn)) * precision1 / (recall1 + precision1)) << "\n"
                << "0-PRECISION " << (double)precision0 << "\n"
                << "0-RECALL " << (double)recall0 << "\n"
                << "0-Fscore " << (double)((2.0f * tn / (float)(tn + fp)) * precision0 / (recall0 + precision0))
                << "\n";
    }
}

// Leaves forests[g] with a new forest and cutoff, and shuffleState advanced for the next group.
// Throws RuntimeError when there are no rows to train on or the module fails.
void TNModelRF::calibrateGroup(size_t g, thread_coop* coop, uint32_t& shuffleState) {
    const ForestParams& p = params[g];
    const int K = std::max(1, p.max_num_of_tree_in_the_forest);
    fprintf(stderr, "Start building %s Model.\n", groups[g].name.c_str());
    const ForestApi& api = forestApi();
    // Tree i of group g takes seed g * K + i, for example 105 for g = 1, K = 100, i = 5. Fixing
    // the seeds beforehand keeps them independent of which thread grows which tree, and groups
    // with equal settings use separate stretches of the table.
    std::vector<uint32_t> table(groups.size() * (size_t)K);
    api.seedTable((int64_t)p.init_seed, table.data(), table.size());

    const std::deque<std::vector<double>>& R = rows[g];
    const size_t N = R.size();
    if (N == 0) throw RuntimeError("No usable training data");
    // A row holds its F features, then the label, then the weight.
    const size_t F = R[0].size() - 2;
    std::vector<double> matrix(N * F);
    std::vector<int> labels(N);
    std::vector<double> weights(N);
    size_t positives = 0;
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < F; ++j) matrix[i * F + j] = R[i][j];
        labels[i] = (int)((uint64_t)R[i][F] & 0xff);
        weights[i] = R[i][F + 1];
        if (weights[i] > 0 && labels[i] != 0) ++positives;
    }
    const float q = (float)((double)positives / (double)N);
    // Without a setting, the square root of the feature count is rounded up: 30 features give 6.
    const int nactive = p.nactive_vars >= 1 ? p.nactive_vars : (int)std::ceil(std::sqrt((double)F));

    std::minstd_rand rng(shuffleState);
    GbdtTrainer::Split split = GbdtTrainer::split(weights, p.Training_Percentage, rng);
    std::vector<uint32_t> train = split.train;
    // Applies when positives are under 20% or over 80% of the rows. Only the training list
    // changes; validation and test keep their proportions.
    if ((double)q < 0.2 || (double)q > 0.8) {
        if (p.verbose)
            reportStream << "WARNING: The input data are highly imbalanced. Positive cases percentage is: " << (double)q
                         << " This might lead to prediction failure. The software will rebalance the training sample.\n";
        std::vector<uint32_t> pos, neg;
        for (uint32_t r : train) {
            if (labels[r] == 1) pos.push_back(r);
            if (labels[r] == 0) neg.push_back(r);
        }
        std::vector<uint32_t>& many = pos.size() < neg.size() ? neg : pos;
        std::vector<uint32_t>& few = pos.size() < neg.size() ? pos : neg;
        // Keeps at most two rows of the larger class per row of the smaller one: 1000 negatives
        // and 100 positives become 200 and 100. If the smaller class is empty nothing is kept, and
        // the empty check below throws.
        const size_t m = std::min(many.size(), 2 * few.size());
        shuffle(many, rng);
        train.assign(many.begin(), many.begin() + (long)m);
        train.insert(train.end(), few.begin(), few.end());
        if (p.verbose) {
            size_t np = 0;
            for (uint32_t r : train) np += labels[r] == 1;
            reportStream << "REBALANCE: positive cases-" << np << " | negative cases-" << train.size() - np
                         << " | total-" << train.size() << "\n";
        }
    }
    // Drawn after the split and any shuffle, so the next group's split depends on what happened in
    // this one.
    shuffleState = (uint32_t)rng();
    if (p.verbose) {
        reportStream << "Params used: max depth: " << p.max_depth << ", min sample count: " << p.min_sample_count
                     << ", regression accuracy: " << (double)p.regression_accuracy
                     << ", use surrogates: " << p.use_surrogates << ", max categories: " << p.max_categories
                     << ", cal var importance: " << p.cal_var_importance << ", nactive vars: " << nactive
                     << ", max num of tree in the forest: " << K << ", forest accuracy: " << (double)p.forest_accuracy
                     << ", training sample number: " << train.size() << ", \n";
        reportStream << "Dimension of X " << N << "," << F << "\nDimension of Y " << N << ",1\n";
        reportStream << "Dimension of X_train " << train.size() << "," << F << "\nDimension of Y_train "
                     << train.size() << ",1\n";
    }
    if (train.empty()) throw RuntimeError("No usable training data");

    // Each tree writes only its own slot, so the threads need no lock here and the trees are
    // joined in index order, whatever order they finish in.
    std::vector<std::string> texts((size_t)K);
    progress = 0;
    // Progress is reported about every tenth of the trees: with K = 25 the step is 3, and the
    // third finished tree prints 12%.
    std::atomic<int> threshold{(int)std::ceil(0.1 * K)};
    const ForestTreeParams treeParams = {p.max_depth,       p.min_sample_count,  p.regression_accuracy,
                                         p.max_categories,  p.cal_var_importance, nactive,
                                         p.forest_accuracy};
    auto trainTree = [&](int i) {
        ModuleText text;
        if (api.trainTree(&treeParams, matrix.data(), F, labels.data(), train.data(), train.size(),
                          table[g * (size_t)K + (size_t)i], &text.text) != 0)
            throw RuntimeError("Failed to train model");
        texts[(size_t)i] = text.str();
        if (progress >= 0) {
            const int count = ++progress;
            const int seen = threshold.load();
            if (count >= seen) {
                std::lock_guard<std::mutex> lock(gProgressMutex);
                // Several threads may have seen the same threshold before taking the lock. The
                // first one moves it, and the others find it changed and print nothing.
                if (threshold.load() == seen) {
                    fprintf(stderr, "progress %d%%\n", (int)std::ceil(progress.load() * 100.0 / K));
                    threshold = std::min(K, seen + (int)std::ceil(0.1 * K));
                }
            }
        }
    };
    if (!coop || coop->thread_count() <= 1) {
        for (int i = 0; i < K; ++i) trainTree(i);
    } else {
        std::vector<std::future<void>> futures;
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and must outlive the tasks.
        for (int i = 0; i < K; ++i) futures.push_back(coop->submit([&, i] { trainTree(i); }));
        for (auto& f : futures)
            while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) thread_coop::run(coop, 0);
        // get rethrows a tree's exception, so it may run only once all futures are ready.
        // Otherwise unwinding would destroy the matrix and texts while other trees still use them.
        for (auto& f : futures) f.get();
    }
    // These pointers refer into texts, which must stay unchanged until the join is done.
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    ModuleText joined;
    if (api.joinForests(pointers.data(), pointers.size(), &joined.text) != 0) throw RuntimeError("Failed to train model");
    forests[g].forest = readForest(joined.str());
    if (!forests[g].forest) throw RuntimeError("Failed to train model");

    std::vector<float> cutoffs;
    // Candidates climb from 0.02 in steps of 0.02, each sum rounded back to float. Changing this
    // arithmetic would shift the cutoffs that end up in saved models.
    for (float c = 0.02f; (double)c <= 0.98; c = (float)((double)c + 0.02)) cutoffs.push_back(c);
    // Copies the listed rows into a dense matrix and scores them with forests[g], which therefore
    // has to be set before the first call.
    auto score = [&](const std::vector<uint32_t>& list, const std::vector<float>& cs, std::vector<float>& scores) {
        std::vector<double> m(list.size() * F), probs;
        std::vector<int> ys;
        for (size_t r = 0; r < list.size(); ++r) {
            std::copy(matrix.begin() + (long)(list[r] * F), matrix.begin() + (long)((list[r] + 1) * F),
                      m.begin() + (long)(r * F));
            ys.push_back(labels[list[r]]);
        }
        probabilities(g, m, list.size(), F, probs);
        evaluateCutoffs(probs, ys, cs, scores, p.verbose ? &reportStream : nullptr);
    };
    std::vector<float> scores;
    score(split.valid, cutoffs, scores);
    // Only a score above 0 is taken, and a tie keeps the lower cutoff. If no score qualifies, as
    // with an empty validation set, the cutoff stays 0 and any probability above 0 passes.
    float best = 0, cutoff = 0;
    for (size_t k = 0; k < cutoffs.size(); ++k)
        if (!std::isnan(scores[k]) && scores[k] > best) best = scores[k], cutoff = cutoffs[k];
    forests[g].cutoff = cutoff;
    // The test rows are scored at the chosen cutoff for the report and have no influence on it.
    if (!split.test.empty()) {
        if (p.verbose) reportStream << "Testing data performance:-------\n";
        std::vector<float> testScores;
        score(split.test, {cutoff}, testScores);
    }
    if (p.verbose) reportStream << "*******Best cutoff chosen is " << (double)cutoff << "\n";
}

static const TemplateVariantModelBuilder<TNModelRF> gTNModelRFBuilder;
// Registers the builder during static initialisation. The registration holds its address, so the
// builder is defined first: objects in one source file are constructed in order and destroyed in
// reverse.
static Registration<VariantModelRegistry> gTNModelRF("TNModelRF", &gTNModelRFBuilder);
