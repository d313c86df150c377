// The depth histograms and totals of the coverage metrics: one CoverageAccumulator per piece (filled by an
// engine), per target, per gene and for the whole run (added up by the merge, in piece order).
//
// Histograms count into the bins of the run's DepthBinning, which they reference but do not own; a histogram
// that never received counts has no binning and no counts. Threading: an accumulator belongs to one thread at
// a time (an engine, then the merger, then close). Errors: none.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "algo/metrics/DepthBinning.h"
#include "algo/metrics/SampleKey.h"

struct DepthHistogram {
    std::vector<int64_t> counts;     // one per bin
    int64_t observations = 0;        // sum of counts
    const DepthBinning* binning = nullptr;

    // Empty histogram over the binning: E zero counts.
    void reset(const DepthBinning* b) {
        binning = b;
        counts.assign(static_cast<size_t>(b->edgeCount()), 0);
        observations = 0;
    }
    // Adds other in: a copy when this one has no counts, else entry by entry (growing to other's length).
    void merge(const DepthHistogram& other);
};

struct SampleDepthStat : DepthHistogram {
    int64_t totalDepth = 0;          // sum of the counted depths
};

using SampleStats = std::map<SampleKey, SampleDepthStat, SampleKeyLess>;

struct CoverageAccumulator {
    int64_t locusCount = 0;
    int64_t totalDepth = 0;
    std::map<int, SampleStats> samples;                       // partition mask -> sample -> histogram
    std::map<int, std::vector<DepthHistogram>> rankHistograms;  // partition mask -> k -> (k+1)-th largest depth

    void add(const CoverageAccumulator& other);
    void clear() {
        locusCount = totalDepth = 0;
        samples.clear();
        rankHistograms.clear();
    }
    // Bytes held, for the scheduler.
    size_t memoryEstimate() const;
};

// The coverage of one gene of the transcript table (or of "UNKNOWN"): the sums over the targets it overlaps.
struct GeneCoverage : CoverageAccumulator {
    const char* name = nullptr;      // owned by the transcript table (or a literal)
};
