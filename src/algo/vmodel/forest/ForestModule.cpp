// The random-forest module: ForestApi over OpenCV's RTrees.
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/vmodel/ForestApi.h"

namespace {

// Each thread keeps its own message, so a failure on one thread never overwrites the text another
// is about to read through lastError().
thread_local std::string tError;

// trees is the root count taken once in readForest, which refuses a count of zero; probabilities()
// divides by it.
struct Forest {
    cv::Ptr<cv::ml::RTrees> rt;
    int trees = 0;
};

// Runs f and passes its result on. An exception derived from std::exception becomes -1, with its
// text in tError, so it does not escape through the function table.
template <class F>
int guarded(F&& f) {
    try {
        return f();
    } catch (const cv::Exception& e) {
        tError = e.what();
    } catch (const std::exception& e) {
        tError = e.what();
    }
    return -1;
}

// Copies the text with its terminating zero (hence size() + 1) into malloc memory, which
// freeText() gives back with free(); the two must stay paired.
char* copyText(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (!p) throw std::bad_alloc();
    memcpy(p, s.data(), s.size() + 1);
    return p;
}

// Serialises in memory: the ".yaml" name just selects the format. readForest looks the model up
// under the same "my_model" key, so both places must change together.
std::string forestText(const cv::ml::RTrees& rt) {
    cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    fs << "my_model" << "{";
    rt.write(fs);
    fs << "}";
    return fs.releaseAndGetString();
}

// Accepts a plain sequence of numbers or a stored matrix. A node of any other kind, such as a
// missing one, leaves out as it was.
void readFloatVector(const cv::FileNode& node, std::vector<float>& out) {
    if (node.isSeq()) {
        out.resize(node.size());
        size_t i = 0;
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) out[i++] = (float)(double)*it;
    } else if (node.isMap()) {
        cv::Mat m;
        node >> m;
        m.convertTo(m, CV_32F);
        out.assign(m.begin<float>(), m.end<float>());
    }
}

// Copies a node recursively. named is true for the children of a map, which need their key written
// first, and false for sequence elements, which have none. context is the name of the enclosing
// sequence and affects just the layout of maps.
void copyNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& context, bool named) {
    const std::string name = named ? node.name() : std::string();
    // A map with a type_id is a stored matrix; it goes through cv::Mat so that the library writes
    // its header and data again as one object.
    if (node.isMap() && !node["type_id"].empty()) {
        cv::Mat m;
        node >> m;
        if (named) out << name;
        out << m;
        return;
    }
    if (named) out << name;
    if (node.isInt()) {
        out << (int)node;
    } else if (node.isReal()) {
        out << (double)node;
    } else if (node.isString()) {
        out << (std::string)node;
    } else if (node.isSeq()) {
        // The colon asks for the compact one-line form; the content is the same either way.
        out << (name == "in" || name == "not_in" || name == "var_type" ? "[:" : "[");
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyNode(*it, out, name, false);
        out << "]";
    } else if (node.isMap()) {
        out << (context == "splits" ? "{:" : "{");
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyNode(*it, out, "", true);
        out << "}";
    } else {
        fprintf(stderr, "cannot parse YAML object\n");
    }
}

// Merges forests into one text: the first supplies the name and the parameters, and each one
// appends its trees to a single "trees" sequence. Totals can be written only after the last text
// has been read.
std::string joinTexts(const char* const* texts, size_t count) {
    cv::FileStorage out(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    double oob = 0;
    int total = 0;
    std::vector<float> importance;
    for (size_t i = 0; i < count; ++i) {
        cv::FileStorage in(texts[i], cv::FileStorage::READ | cv::FileStorage::MEMORY);
        cv::FileNode node = in.getFirstTopLevelNode();
        const int trees = node["ntrees"].empty() ? 1 : (int)node["ntrees"];
        if (i == 0) {
            out << node.name() << "{";
            for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) {
                const cv::FileNode m = *it;
                const std::string key = m.name();
                // These keys are held back: "trees" must stay open across all the texts, and the
                // other three are sums that are not final yet.
                if (key == "trees") continue;
                if (key == "ntrees") {
                    total += (int)m;
                } else if (key == "oob_error") {
                    oob += (double)m;
                } else if (key == "var_importance") {
                    readFloatVector(m, importance);
                } else {
                    copyNode(m, out, node.name(), true);
                }
            }
            out << "trees" << "[";
        } else {
            oob += (double)node["oob_error"];
            total += trees;
            std::vector<float> v;
            readFloatVector(node["var_importance"], v);
            // A longer vector widens the sum with zeros, so the loop below stays within bounds.
            if (importance.size() < v.size()) importance.resize(v.size(), 0.0f);
            for (size_t j = 0; j < v.size(); ++j) importance[j] += (float)trees * v[j];
        }
        const cv::FileNode trees_ = node["trees"];
        for (cv::FileNodeIterator it = trees_.begin(); it != trees_.end(); ++it) copyNode(*it, out, "trees", false);
    }
    out << "]";
    // For example, four one-tree texts with errors 0.1, 0.2, 0.3 and 0.2 give 0.8 / 4 = 0.2. The
    // test on total avoids a division by zero.
    out << "oob_error" << (total > 0 ? oob / total : 0.0);
    out << "ntrees" << total;
    if (!importance.empty()) out << "var_importance" << cv::Mat(importance, true);
    out << "}";
    return out.releaseAndGetString();
}

// A row-major double matrix as the library's samples: NaN marks a missing value.
cv::Mat samples(const double* matrix, size_t rows, size_t cols) {
    // Training and prediction both narrow their values to float here, so split thresholds and the
    // values compared with them have the same precision.
    cv::Mat x((int)rows, (int)cols, CV_32F);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) {
            const double v = matrix[r * cols + c];
            x.at<float>((int)r, (int)c) = std::isnan(v) ? cv::ml::TrainData::missingValue() : (float)v;
        }
    return x;
}

// The message is that of the calling thread's latest recorded failure; a later success does not
// clear it. The pointer holds until tError is next assigned on that thread.
const char* lastError() { return tError.c_str(); }

void freeText(char* text) { free(text); }

// An entry depends on the seed and its index alone, so a longer table begins with the same values
// as a shorter one.
void seedTable(int64_t seed, uint32_t* out, size_t n) {
    cv::RNG seeds((uint64)seed);
    for (size_t i = 0; i < n; ++i) out[i] = seeds.next();
}

// rows holds row indices into matrix (F columns per row) and labels. On success *text is the
// caller's to release with freeText(); on failure it stays null.
int trainTree(const ForestTreeParams* p, const double* matrix, size_t F, const int* labels, const uint32_t* rows,
              size_t rowCount, uint32_t seed, char** text) {
    *text = nullptr;
    return guarded([&] {
        // Each tree sees the training rows in an order of its own seed: the library's bootstrap and split
        // choices, which start from a fixed state, then differ from tree to tree.
        cv::RNG order(seed);
        // This is the library's generator for the calling thread; setting it keeps earlier work on
        // a reused thread from influencing this tree.
        cv::theRNG().state = seed;
        std::vector<uint32_t> rowsOfTree(rows, rows + rowCount);
        // A Fisher-Yates shuffle; uniform() excludes its upper bound. With 3 rows, slot 2 swaps
        // with one of slots 0 to 2, then slot 1 with slot 0 or 1.
        for (size_t k = rowsOfTree.size(); k > 1; --k) std::swap(rowsOfTree[k - 1], rowsOfTree[order.uniform(0, (int)k)]);
        std::vector<double> xs;
        cv::Mat y((int)rowsOfTree.size(), 1, CV_32F);
        xs.reserve(rowsOfTree.size() * F);
        for (size_t r = 0; r < rowsOfTree.size(); ++r) {
            xs.insert(xs.end(), matrix + rowsOfTree[r] * F, matrix + (rowsOfTree[r] + 1) * F);
            y.at<float>((int)r) = (float)labels[rowsOfTree[r]];
        }
        // One entry per input column plus a last one for the response. Marking the response
        // categorical makes this classification; float labels would otherwise be taken as
        // regression targets.
        cv::Mat varType((int)F + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
        varType.at<uchar>((int)F) = cv::ml::VAR_CATEGORICAL;
        cv::Ptr<cv::ml::TrainData> data = cv::ml::TrainData::create(samples(xs.data(), rowsOfTree.size(), F),
                                                                    cv::ml::ROW_SAMPLE, y, cv::noArray(),
                                                                    cv::noArray(), cv::noArray(), varType);
        cv::Ptr<cv::ml::RTrees> rt = cv::ml::RTrees::create();
        rt->setMaxDepth(p->max_depth);
        rt->setMinSampleCount(p->min_sample_count);
        rt->setRegressionAccuracy(p->regression_accuracy);
        rt->setUseSurrogates(false);
        rt->setMaxCategories(p->max_categories);
        rt->setCalculateVarImportance(p->cal_var_importance != 0);
        rt->setActiveVarCount(p->active_vars);
        // An iteration limit of 1 grows a single tree per call; joinForests() puts such trees
        // together.
        rt->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, 1, p->forest_accuracy));
        if (!rt->train(data)) {
            // No exception was thrown here, so the message has to be set by hand.
            tError = "the library did not train the tree";
            return -1;
        }
        *text = copyText(forestText(*rt));
        return 0;
    });
}

int joinForests(const char* const* texts, size_t count, char** text) {
    *text = nullptr;
    return guarded([&] {
        *text = copyText(joinTexts(texts, count));
        return 0;
    });
}

// Returns a Forest to be released with freeForest(), or null when the text has no "my_model" map,
// holds no trained trees or makes the library throw.
void* readForest(const char* text, size_t length) {
    try {
        cv::FileStorage fs(std::string(text, length), cv::FileStorage::READ | cv::FileStorage::MEMORY);
        cv::FileNode node = fs["my_model"];
        if (node.empty() || !node.isMap()) return nullptr;
        auto* f = new Forest;
        f->rt = cv::ml::RTrees::create();
        f->rt->read(node);
        f->trees = (int)f->rt->getRoots().size();
        if (f->trees <= 0 || !f->rt->isTrained()) {
            delete f;
            return nullptr;
        }
        return f;
    } catch (const cv::Exception& e) {
        tError = e.what();
        return nullptr;
    }
}

// Takes a pointer obtained from readForest(); null is allowed, as delete ignores it.
void freeForest(void* f) { delete static_cast<Forest*>(f); }

int treeCount(const void* f) { return static_cast<const Forest*>(f)->trees; }

int writeForest(const void* f, char** text) {
    *text = nullptr;
    return guarded([&] {
        *text = copyText(forestText(*static_cast<const Forest*>(f)->rt));
        return 0;
    });
}

int probabilities(const void* forest, const double* matrix, size_t rows, size_t cols, double* out) {
    return guarded([&] {
        const Forest& f = *static_cast<const Forest*>(forest);
        cv::Mat votes;
        // The first row of votes lists the class labels, and row r + 1 holds the vote counts of
        // sample r.
        f.rt->getVotes(samples(matrix, rows, cols), votes, 0);
        int one = -1;
        for (int c = 0; c < votes.cols; ++c)
            if (votes.at<int>(0, c) == 1) one = c;
        // No tree knows class 1, so there is no column to read and out keeps what the caller put
        // there.
        if (one < 0) return 0;
        // With 100 trees of which 37 vote for class 1, the result is 0.37.
        for (size_t r = 0; r < rows; ++r) out[r] = (double)votes.at<int>((int)r + 1, one) / f.trees;
        return 0;
    });
}

// The initialisers are positional, so their order must follow the members of ForestApi.
const ForestApi kApi = {lastError,   freeText,   seedTable, trainTree,  joinForests,  readForest,
                        freeForest,  treeCount,  writeForest, probabilities};

}  // namespace

// A caller built for another interface version gets null instead of a table whose layout it might
// misread. C linkage keeps the symbol name unmangled for lookup by name.
extern "C" __attribute__((visibility("default"))) const ForestApi* tessarin_forest_api(int version) {
    return version == kForestApiVersion ? &kApi : nullptr;
}
