// WgsMetricsAlgo: whole-genome coverage metrics. Over every callable reference position of the run (base not
// N, n or '.') it counts the territory, the high-quality depth (bases that survive the read filters and the base
// filter, overlapping mates counted once, capped), the positions reaching fourteen depth thresholds, and the
// aligned bases each filter removed; it also builds a base-quality histogram and two depth histograms. close()
// turns the run totals into the summary row (mean, SD, median, MAD, exclusion fractions, threshold fractions and
// a Monte-Carlo heterozygous-SNP sensitivity) and writes it with the depth histogram.
//
// Ownership: the algo owns its parameters, run totals and output file; each engine its piece totals; a result
// carries a copy of them to merge(). Threading: engines read the parameters without locks; merge() runs on the
// merger thread, close() on the main thread after it. Errors: option and set-up errors are InvalidArgument from
// the constructor (no file is created then); a failing close of the output is RuntimeError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/algo.h"

class Read;

class WgsMetricsAlgo : public Algo {
public:
    struct Param {
        int32_t minMapQual = 20;
        int32_t minBaseQual = 20;
        int32_t coverageCap = 250;
        bool includeUnpaired = false;
        bool baseQualHistogram = false;
        int32_t sampleSize = 10000;
    };

    static constexpr int kThresholdCount = 14;
    static const int kThresholds[kThresholdCount];   // 1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100
    enum Exclusion { kExcMapq, kExcDupe, kExcUnpaired, kExcBaseq, kExcOverlap, kExcCapped, kExclusionCount };

    struct Stats {
        int64_t territory = 0;
        double mean = 0, sd = 0, median = 0, mad = 0;
        double excluded[kExclusionCount] = {0, 0, 0, 0, 0, 0};
        double excludedTotal = 0;
        double atLeast[kThresholdCount] = {};
        double hetSnpSensitivity = 0, hetSnpQ = 0;
        std::vector<int64_t> baseQualHist;         // bases by quality value (unfiltered pass)
        std::vector<int64_t> unfilteredDepthHist;  // positions by unfiltered depth, up to the cap
        std::vector<int64_t> depthHist;            // positions by capped high-quality depth

        // Adds the counts and histograms of other (the summary fields are not touched).
        void add(const Stats& other);
        // Turns the counts into the summary (run totals only, once).
        void summarize(const Param& param);
    };

    class Engine;
    class Result : public Algo::Result {
    public:
        Stats stats;
        size_t memoryEstimate() const override {
            return sizeof *this + (stats.baseQualHist.size() + stats.unfilteredDepthHist.size() +
                                   stats.depthHist.size()) * sizeof(int64_t);
        }
    };

    WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~WgsMetricsAlgo() override;

    void merge(const Shard& shard, Algo::Result* result) override;
    void close() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The summary title, row, empty line, histogram title and rows, as close() writes them after the first line.
    std::string report();

    std::string outputPath;
    FILE* output = nullptr;
    Stats totals;
    Param param;
};

class WgsMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, WgsMetricsAlgo& algo);
    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

private:
    // Adds one read's bases over the step to depth (or to a group's count), counting base-quality exclusions.
    template <class Add>
    void walkGood(const Read* r, Add add);

    const Param* param_;
    Stats stats_;
    std::vector<char> ref_;
    Locus stepStart_ = 0, stepEnd_ = 0;
    std::vector<int32_t> unfiltered_, depth_, groupCount_;
    // Per-step working data, kept from step to step so that a step allocates nothing once they have grown.
    std::list<Read*> reads_;
    std::vector<const Read*> kept_, singles_;
    std::vector<char> grouped_;
    std::unordered_map<std::string_view, int> firstSeen_;    // name -> index in kept_
    std::unordered_map<std::string_view, int> groupOf_;      // name -> group
    std::vector<std::vector<const Read*>> groups_;           // the first groupsUsed_ are this step's
    size_t groupsUsed_ = 0;
};

// The 48-bit linear congruential generator of the sensitivity sampling, and its uniform double in [0, 1).
struct Lcg48 {
    uint64_t state = 0x5DEECE65Eull;
    uint64_t step() {
        state = (state * 0x5DEECE66Dull + 0xBull) & ((1ull << 48) - 1);
        return state;
    }
    double uniform() {
        const uint64_t s1 = step();
        const uint64_t s2 = step();
        return static_cast<double>(((s1 >> 22) << 27) + (s2 >> 21)) * 0x1.0p-53;
    }
};

// Rejection sampling of an index with probability proportional to its weight (largest weight 1); 0 after 600
// failed attempts.
int32_t sampleIndex(const std::vector<double>& weights, Lcg48& state);
// The probability that a heterozygous site is detected with a log-odds of at least threshold, over the given
// base-quality and depth distributions, by sampleSize rounds of drawn quality sums (fixed generator seed).
double theoreticalHetSensitivity(const std::vector<double>& qualities, const std::vector<double>& depths,
                                 int32_t sampleSize, double threshold);
// Median of the multiset in which value d occurs counts[d] times (0 when empty), and the median of the absolute
// deviations from it.
double histogramMedian(const std::vector<int64_t>& counts);
double histogramMad(const std::vector<int64_t>& counts, double median);
