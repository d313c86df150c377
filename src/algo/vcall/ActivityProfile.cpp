/*
 * Spreads activity values over neighbouring positions and cuts the result into regions of limited
 * size. Values pass from add or addRange through addOne, which weights them with the kernel built
 * in the constructor, into the ordered map probs. The adds and flush set finalBound, and popRegion
 * consumes probs from the front, below that bound. A stretch runs from reset through the adds to
 * flush.
 */
#include "algo/vcall/ActivityProfile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

// Scaled so that the centre weight plus twice the side weights is 1, so smoothing keeps the total
// of a value unless addOne clips it.
std::vector<double> gaussianHalfKernel(int w, double s) {
    std::vector<double> k((size_t)w + 1);
    for (int j = 0; j <= w; ++j) k[(size_t)j] = std::exp(-(double)j * j / (2 * s * s)) / (s * 2.5066282746310002);
    double sum = k[0];
    for (int j = 1; j <= w; ++j) sum += 2 * k[(size_t)j];
    for (double& v : k) v /= sum;
    return k;
}

ActivityProfile::ActivityProfile(int halfWidth, double sigma, double minKernel, int spreadMode)
    : spreadMode(spreadMode) {
    if (halfWidth <= 0) return;
    kernel = gaussianHalfKernel(halfWidth, sigma);
    // Weights fall with distance, so the inward walk stops at the farthest one that reaches
    // minKernel. If even the centre is too small, the full width stays. A shorter kernel is
    // rebuilt to sum to 1 again.
    int j = halfWidth;
    while (j >= 0 && kernel[(size_t)j] < minKernel) --j;
    if (j < 0) j = halfWidth;
    if (j != halfWidth) kernel = gaussianHalfKernel(j, sigma);
}

void ActivityProfile::reset(uint32_t startPos) {
    probs.clear();
    start = startPos;
    lastAdded = 0;
    finalBound = 0;
}

void ActivityProfile::addOne(uint32_t p, double v) {
    if (kernel.empty()) {
        probs[p] += v;
        return;
    }
    int64_t w = (int64_t)kernel.size() - 1;
    // Weight falling before start is dropped, not redistributed. For p before start, below is
    // negative: with start 100 and p 98 the loop begins at i = 2, position 100.
    int64_t below = std::min<int64_t>(w, (int64_t)p - (int64_t)start);
    for (int64_t i = -below; i <= w; ++i) probs[(uint32_t)((int64_t)p + i)] += v * kernel[(size_t)std::llabs(i)];
}

void ActivityProfile::setBounds(uint32_t to) {
    lastAdded = to;
    uint32_t pw = (uint32_t)propagationWidth();
    finalBound = to < pw ? 0 : to - pw;
}

void ActivityProfile::add(uint32_t from, uint32_t to, const double* values, const int* extents) {
    const int64_t pw = propagationWidth();
    for (uint32_t p = from; p < to; ++p) {
        double v = values[p - from];
        if (v <= 0) continue;
        int e = extents ? extents[p - from] : 0;
        if (e > 0) {
            int64_t k = std::min<int64_t>(e, spreadMode ? pw : maxPropagation);
            // Each covered position gets the full v, not a share; the lower limit keeps p + j from
            // going below 0.
            for (int64_t j = -std::min<int64_t>(k, p); j <= k; ++j) addOne((uint32_t)((int64_t)p + j), v);
        } else {
            addOne(p, v);
        }
    }
    setBounds(to);
}

void ActivityProfile::addRange(uint32_t from, uint32_t to, const double* values) {
    for (uint32_t p = from; p < to; ++p)
        if (values[p - from] > 0) addOne(p, values[p - from]);
    setBounds(to);
}

void ActivityProfile::flush(uint32_t endPos) {
    lastAdded = std::min(endPos, lastAdded);
    probs.erase(probs.lower_bound(lastAdded), probs.end());
    finalBound = 4294967295u;
}

double ActivityProfile::valueAt(uint32_t p) const {
    auto it = probs.find(p);
    return it == probs.end() ? 0.0 : it->second;
}

bool ActivityProfile::popRegion(uint32_t& outStart, uint32_t& outEnd, int minSize, int maxSize) {
    if (finalBound <= (uint32_t)maxSize) {
        outStart = outEnd = 0;
        return false;
    }
    outStart = outEnd = finalBound;
    auto it = probs.begin();
    while (it != probs.end()) {
        if (it->first >= finalBound) break;
        if (it->second > threshold) {
            outStart = it->first;
            break;
        }
        it = probs.erase(it);
    }
    if (outStart == outEnd) return false;
    // Too few positions are final yet. The start entry stays in probs, so a later call finds it
    // again.
    if ((uint64_t)finalBound < (uint64_t)outStart + (uint64_t)maxSize) {
        outEnd = outStart;
        return false;
    }
    const uint32_t s = outStart;
    const uint64_t limit = (uint64_t)s + (uint64_t)maxSize;
    auto active = [&](uint32_t p) {
        auto f = probs.find(p);
        return f != probs.end() && f->second > threshold;
    };
    auto v = [&](uint64_t x) { return x < s ? 0.0 : valueAt((uint32_t)x); };
    uint64_t p = s + 1;  // candidate end
    uint64_t cut = 0;
    double cutValue = DBL_MAX;
    auto testCut = [&](uint64_t e) {
        if (e < (uint64_t)s + (uint64_t)minSize || e < 2) return;
        double v1 = v(e - 1);
        if (v1 < v(e - 2) && v1 <= v(e) && v1 <= cutValue) {
            cut = e;
            cutValue = v1;
        }
    };
    while (p < limit && active((uint32_t)p)) {
        testCut(p);
        ++p;
    }
    // A run that reaches the limit is cut after its lowest eligible local minimum: with s = 100,
    // maxSize = 300 and that minimum at 250, the region is [100, 251). A shorter run is returned
    // whole, even below minSize.
    if (p >= limit) {
        testCut(limit);
        outEnd = (uint32_t)(cut ? cut : limit);
    } else {
        outEnd = (uint32_t)p;
    }
    probs.erase(probs.begin(), probs.lower_bound(outEnd));
    return true;
}
