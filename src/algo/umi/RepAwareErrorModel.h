// The error-model context of one UMI family: the model chosen for the family, optional models per repeat
// category, the consensus positions it covers and the family's repeat mask. For each consensus position it picks
// the model that applies (a category model inside repeats, else the base model) and forwards lookups and
// observation products to it.
//
// Ownership: a context points to models and a mask it does not own; they must outlive it. It is made per family
// by the UMI error model and deleted by its caller.
// Threading: used by one task; the models it points to are shared read-only.
// Errors: initContext raises the internal assertion when a mask comes without category models or the reverse.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "algo/umi/ErrorModel.h"

namespace UMI_MODEL {

class RepAwareErrorModel {
public:
    const ErrorModel* baseModel = nullptr;
    std::map<std::pair<int32_t, int32_t>, const ErrorModel*> rep_em;
    int64_t rangeStart = 0, rangeEnd = 0;
    int32_t dim = 4;
    const std::vector<uint8_t>* rep_mask = nullptr;
    int32_t maskLo = 0, maskHi = 0;

    void initContext(int64_t start, int64_t end, const std::vector<unsigned char>* mask);
    // Whether pos lies in a repeat of the mask range (itself or a neighbour); category: the smallest such code,
    // 85 when none.
    bool isRepeat(int64_t pos, int* category = nullptr) const;
    // The model serving pos: a category model in repeats (null when the category has none), else the base model.
    const ErrorModel* modelAt(int64_t pos) const;
    bool covers(int64_t pos) const { return pos >= rangeStart && pos < rangeEnd; }

    const double* lookupSingle(int a, int b, int64_t pos) const;
    const double* lookupPair(int a1, int b1, int a2, int b2, int64_t pos) const;
    void applySingle(const std::vector<Observation>& obs, int64_t pos, double* like) const;
    void applyPair(const std::vector<PairObservation>& obs, int64_t pos, double* like) const;
    void apply(const std::vector<Observation>* singles, const std::vector<PairObservation>* pairs, int64_t pos,
               double* like) const;
};

}  // namespace UMI_MODEL
