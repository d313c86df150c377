/*
 * Turns a depth range and a bin count into rising bin edges, evenly spaced or spaced by powers of
 * ten, and finds the bin of a depth. build() checks the options, fills the edges and then derives
 * the depth table from them, so edges and table belong to the same call. Depths below high that
 * lie past the table go to searchBin().
 */
#include "algo/metrics/DepthBinning.h"

#include <algorithm>
#include <cmath>

#include "base/Exception.h"

namespace {
// The depth table covers every depth up to the last edge for the usual ranges; beyond this many depths the bin
// is found by a search over the edges instead, so a very high histogram_high costs no memory.
constexpr int64_t kTableLimit = 1 << 20;

[[noreturn]] void refuse(const std::string& owner, const std::string& text) {
    throw InvalidArgument(owner + ": " + text);
}
}  // namespace

void DepthBinning::build(const std::string& owner) {
    if (binCount < 1)
        refuse(owner, "histogram_bin_count value " + std::to_string(binCount) + " is not an integer >= 1.");
    if (low < 0) refuse(owner, "histogram_low value " + std::to_string(low) + " is not an integer >= 0.");
    if (high <= low)
        refuse(owner, "histogram_high value " + std::to_string(high) + " is not above histogram_low " +
                          std::to_string(low) + ".");
    edges.clear();
    binOfDepth.clear();
    auto tooMany = [&] {
        refuse(owner, "histogram_bin_count value " + std::to_string(binCount) + " gives more than " +
                          std::to_string(kMaxEdges) + " bins.");
    };
    if (scale == 0) {
        double step = static_cast<double>(high - low) / static_cast<double>(binCount);
        if (step < 1.0) {
            // A step below 1 would repeat edges after rounding. Low 0, high 10 and 20 bins give a
            // step of 0.5, so binCount drops to 10, one depth per bin.
            binCount = high - low;
            step = 1.0;
        }
        if (static_cast<int64_t>(binCount) + 2 > kMaxEdges) tooMany();
        if (low > 0) edges.push_back(0);
        for (int i = 0; i <= binCount; ++i) edges.push_back(low + static_cast<int>(std::rint(i * step)));
    } else {
        if (static_cast<int64_t>(binCount) + 2 > kMaxEdges) tooMany();
        edges.push_back(0);
        if (low == 0) low = 1;
        edges.push_back(low);
        const double step = std::log10(static_cast<double>(high - low)) / static_cast<double>(binCount);
        int prev = low;
        for (int j = 1; j <= binCount - 1; ++j) {
            int e = low + static_cast<int>(std::trunc(std::pow(10.0, (j - 1) * step)));
            // Near low the powers grow by less than one depth, so the edge moves to one past the
            // previous. Low 1, high 500 and 499 bins give 2, 3, 4 and so on.
            e = std::max(e, prev + 1);
            edges.push_back(e);
            prev = e;
        }
        edges.push_back(high);
        for (size_t i = 1; i < edges.size(); ++i)
            if (edges[i] <= edges[i - 1])
                refuse(owner, "histogram_bin_count value " + std::to_string(binCount) +
                                  " gives more log bins than depths between histogram_low and histogram_high.");
    }
    const int E = edgeCount();
    const int64_t tableEnd = std::min<int64_t>(edges.back(), kTableLimit);
    binOfDepth.reserve(static_cast<size_t>(tableEnd) + 1);
    // The edges start at 0 and leave no gaps, so the entry pushed for depth k lands at index k.
    for (int j = 1; j < E && static_cast<int64_t>(binOfDepth.size()) < tableEnd; ++j)
        for (int64_t k = edges[j - 1]; k < edges[j] && static_cast<int64_t>(binOfDepth.size()) < tableEnd; ++k)
            binOfDepth.push_back(static_cast<int16_t>(j - 1));
    if (edges.back() <= kTableLimit) binOfDepth.push_back(static_cast<int16_t>(E - 1));
}

int DepthBinning::searchBin(int64_t depth) const {
    // The bin is the one before the first edge above depth: with edges 0, 2, 5, 8, depth 5 stops
    // at 8 and gives bin 2.
    auto it = std::upper_bound(edges.begin(), edges.end(), depth);
    return static_cast<int>(it - edges.begin()) - 1;
}
