/*
 * Turns a consensus position into one error model and hands the request on to it. The lookups and
 * products first test covers, then ask modelAt, which reads the mask through isRepeat. Where no
 * model applies, lookups return null and the products leave like as it was. The category map must
 * be filled before initContext, because that call checks it against the mask.
 */
#include "algo/umi/RepAwareErrorModel.h"

namespace UMI_MODEL {

void RepAwareErrorModel::initContext(int64_t start, int64_t end, const std::vector<unsigned char>* mask) {
    rangeStart = start;
    rangeEnd = end;
    rep_mask = mask;
    if ((bool)rep_mask ^ !rep_em.empty()) assertionFailed("!((bool)rep_mask ^ !(rep_em.empty()))");
}

bool RepAwareErrorModel::isRepeat(int64_t pos, int* category) const {
    if (category) *category = 85;
    if (!covers(pos) || !rep_mask) return false;
    const int64_t d = pos - rangeStart;
    int best = 85;
    bool any = false;
    for (int64_t i = d - 1; i <= d + 1; ++i) {
        if (i < 0 || i >= (int64_t)rep_mask->size()) continue;
        const int v = (*rep_mask)[(size_t)i];
        // An empty range (maskLo not below maskHi) accepts every nonzero code; otherwise maskHi is
        // exclusive. With 1 and 5, the codes 3, 0, 2 around pos give true and category 2.
        const bool counts = maskLo < maskHi ? v >= maskLo && v < maskHi : v != 0;
        if (!counts) continue;
        any = true;
        if (v < best) best = v;
    }
    if (category) *category = best;
    return any;
}

const ErrorModel* RepAwareErrorModel::modelAt(int64_t pos) const {
    int c;
    if (rep_mask && isRepeat(pos, &c)) {
        // Ranges are half open and tried in map order, so the first one holding c wins if two
        // overlap.
        for (const auto& [range, model] : rep_em)
            if (c >= range.first && c < range.second) return model;
        return nullptr;
    }
    return baseModel;
}

const double* RepAwareErrorModel::lookupSingle(int a, int b, int64_t pos) const {
    const ErrorModel* m = covers(pos) ? modelAt(pos) : nullptr;
    return m ? m->lookupSingle(a, b) : nullptr;
}

const double* RepAwareErrorModel::lookupPair(int a1, int b1, int a2, int b2, int64_t pos) const {
    const ErrorModel* m = covers(pos) ? modelAt(pos) : nullptr;
    return m ? m->lookupPair(a1, b1, a2, b2) : nullptr;
}

void RepAwareErrorModel::applySingle(const std::vector<Observation>& obs, int64_t pos, double* like) const {
    if (obs.empty() || !covers(pos)) return;
    if (const ErrorModel* m = modelAt(pos)) m->applySingle(obs, like);
}

void RepAwareErrorModel::applyPair(const std::vector<PairObservation>& obs, int64_t pos, double* like) const {
    if (obs.empty() || !covers(pos)) return;
    if (const ErrorModel* m = modelAt(pos)) m->applyPair(obs, like);
}

void RepAwareErrorModel::apply(const std::vector<Observation>* singles, const std::vector<PairObservation>* pairs,
                               int64_t pos, double* like) const {
    // One of the two lists may be null, but not both.
    if ((!singles && !pairs) || !covers(pos)) return;
    if (const ErrorModel* m = modelAt(pos)) m->apply(singles, pairs, like);
}

}  // namespace UMI_MODEL
