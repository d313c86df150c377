// DepthBinning: the depth bins of the coverage histograms, built once from the histogram options and shared
// read-only (through a pointer) by every engine, histogram and accumulator of one CoverageMetrics run.
//
// Bin i (i < E - 1) holds the depths from edges[i] up to edges[i+1] - 1; the last bin holds edges[E-1] and up.
// edges[0] is always 0, so every depth has a bin. Threading: immutable after build(). Errors: build() throws
// InvalidArgument naming the option for combinations that give no sound bins (see build()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DepthBinning {
public:
    static constexpr int kMaxEdges = 32767;   // bin indices are 16-bit

    int low = 1;         // histogram_low
    int high = 500;      // histogram_high
    int binCount = 499;  // histogram_bin_count
    int scale = 1;       // histogram_scale: 1 log, 0 linear
    std::vector<int> edges;          // lower edge of each bin
    std::vector<int16_t> binOfDepth; // bin of each depth 0 .. up to the last edge (or a table limit)

    // Computes the edges and the depth table from low, high, binCount and scale; low and binCount may change on
    // the way (a low of 0 becomes 1 on the log scale; a linear step below 1 reduces binCount to high - low).
    // owner heads the messages. Refused: binCount < 1, low < 0, high <= low, more than kMaxEdges edges, and log
    // edges that stop increasing (too many bins for the range).
    void build(const std::string& owner);

    int edgeCount() const { return static_cast<int>(edges.size()); }
    int binOf(int64_t depth) const {
        if (depth < 0) return 0;
        if (depth < high) {
            if (static_cast<uint64_t>(depth) < binOfDepth.size()) return binOfDepth[static_cast<size_t>(depth)];
            return searchBin(depth);
        }
        return edgeCount() - 1;
    }
    int edgeAt(int i) const { return i < edgeCount() ? edges[static_cast<size_t>(i)] : high; }

private:
    int searchBin(int64_t depth) const;
};
