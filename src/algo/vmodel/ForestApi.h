// The C interface of the random-forest module (libtessarin_forest.so, built from forest/ForestModule.cpp over
// OpenCV's machine-learning library), so that only runs that train or score TNModelRF forests map OpenCV.
//
// A forest is the library's YAML text (the node "my_model"), or a loaded forest handle made from such a text.
// Texts the module returns are released with freeText, handles with freeForest. Calls that can fail return 0 on
// success and -1 on failure, with the library's reason in lastError() (per thread). Handles may be read by
// several threads at once; training calls share nothing and run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ForestTreeParams {
    int32_t max_depth;
    int32_t min_sample_count;
    float regression_accuracy;
    int32_t max_categories;
    int32_t cal_var_importance;
    int32_t active_vars;
    float forest_accuracy;
};

struct ForestApi {
    const char* (*lastError)();
    void (*freeText)(char* text);
    // The first n numbers of the library's generator seeded with `seed`.
    void (*seedTable)(int64_t seed, uint32_t* out, size_t n);
    // One one-tree forest grown from the listed rows of a row-major matrix (NaN: missing) and their labels; the
    // rows are first put in an order drawn from `seed`, which also seeds the library's own generator.
    int (*trainTree)(const ForestTreeParams* params, const double* matrix, size_t cols, const int* labels,
                     const uint32_t* rows, size_t rowCount, uint32_t seed, char** text);
    // One forest from one-tree forests: tree 0's other members, all trees in order, the mean out-of-bag error,
    // the tree count and the summed importances.
    int (*joinForests)(const char* const* texts, size_t count, char** text);
    // Null when the text is not a trained forest.
    void* (*readForest)(const char* text, size_t length);
    void (*freeForest)(void* forest);
    int (*treeCount)(const void* forest);
    int (*writeForest)(const void* forest, char** text);
    // Per row, the share of the trees voting for label 1 (left as it is when no tree votes for 1).
    int (*probabilities)(const void* forest, const double* matrix, size_t rows, size_t cols, double* out);
};

// Returns the table for interface version 1.
const ForestApi* tessarin_forest_api(int version);
}

constexpr int kForestApiVersion = 1;
