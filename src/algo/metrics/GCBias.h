// GCBias: how read coverage depends on the GC content of the reference. Every position of the traversed pieces
// starts a 100-base window whose GC bin is its count of C and G bases (no bin with more than 4 N bases); each
// mapped read is assigned to the window one base after its start (forward strand) or the window ending at its
// end (reverse strand), and its length and mismatch count go to that bin. Counts are kept per accumulation item:
// all reads, optionally each sample, library and read group, and optionally a twin of each without duplicates.
// Two files: the detail table (one row per item and bin) at the output path, the summary table (one row per
// item) at the summary path, which is written first.
//
// The window cache of an engine slides one base at a time within a piece. Positions whose window was not
// computed (the contig's last 99 positions, positions beyond the fetched bases) have no bin, and a read whose
// window position lies outside the cache gets none either; such reads count in TOTAL_CLUSTERS and
// ALIGNED_READS only. The window at position 0 of a contig is never counted.
// Ownership and threading follow ReadMetrics.h; the metrics share their builder's settings and the algo's
// accumulation items by pointer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct ReadGroup;
struct TimerStats;

struct AccumulationItem {
    std::string level;        // "ALL_READS", "SAMPLE", "LIBRARY" or "READ_GROUP"
    bool uniqueOnly = false;  // duplicates (0x400) left out
    std::string value;        // "All Reads", or the sample, library or read-group value
};

struct GCBiasParams {
    uint32_t windowSize = 100;
    bool bisulfite = false;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> levels{"ALL_READS"};
    const std::vector<AccumulationItem>* items = nullptr;
};

struct GCBinRow {
    int gc = 0;
    int64_t windows = 0;
    int64_t readStarts = 0;
    int quality = 0;
    double normalizedCoverage = 0;
    double errorBarWidth = 0;
};

struct GCBiasAccumulator {
    static constexpr int kBins = 101;
    int64_t windows[kBins] = {};
    int64_t readStarts[kBins] = {};
    int64_t bases[kBins] = {};
    int64_t errors[kBins] = {};
    int64_t totalClusters = 0;
    int64_t alignedReads = 0;
    std::vector<GCBinRow> rows;
    double atDropout = 0, gcDropout = 0;
    double gcNc[5] = {};

    // Fills rows, the dropouts and gcNc; false (no rows) when no read has a bin.
    bool finalize();
};

class GCBiasMetric : public ReadMetrics {
public:
    explicit GCBiasMetric(const GCBiasParams& params)
        : params(params), accumulators(params.items->size()), printable(params.items->size(), 0) {}

    // Reads reach the metric through the engine, never one by one: throws RuntimeError.
    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override {}
    void finalize() override;
    int nType() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    long readCount() const override { return 0; }
    size_t memoryEstimate() const override { return sizeof(*this) + accumulators.size() * sizeof(GCBiasAccumulator); }
    void getSummaryTitle(std::string& title) const;
    void getSummaryOutputs(std::vector<std::string>& rows) const;

    const GCBiasParams& params;
    std::vector<GCBiasAccumulator> accumulators;
    std::vector<int> printable;
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
public:
    explicit GCBiasMetricMetricBuilder(GCBiasParams params) : params(std::move(params)) {}
    ReadMetrics* create() override { return new GCBiasMetric(params); }
    GCBiasParams params;
};

// Mismatches (case-insensitive), inserted and deleted bases of the read against ref, whose first base lies at
// refStart, within the fetched stretch; never reads past the stored bases.
int countMismatchesWithInsDel(const Read* read, const std::string& ref, Locus refStart, bool bisulfite);
// The same over the refSize bases at ref.
int countMismatchesWithInsDel(const Read* read, const char* ref, size_t refSize, Locus refStart, bool bisulfite);

class GCBias : public ReadMetricsAlgo {
public:
    class Engine;

    GCBias(const AlgoContext& ctx, int argc, char** argv);
    ~GCBias() override;

    void close() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The accumulation items for a level set over the header's read groups (null entries allowed).
    static std::vector<AccumulationItem> buildItems(const std::set<std::string>& levels, bool alsoIgnoreDuplicates,
                                                    const std::vector<const ReadGroup*>& groups);

    std::string summaryPath;
    FILE* summaryOutput = nullptr;
    std::vector<AccumulationItem> accumulationItems;
};

class GCBias::Engine : public ReadMetricsAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, GCBias& algo);

    void init() override;
    void handleReads(std::list<Read*>& reads, Locus from, Locus stepEnd, Locus to) override;

    // Bin of the window at windowStore + k; -1 for none or not computed. Windows of [windowBase, windowEnd) are
    // looked up; windowStore <= windowBase.
    std::vector<int> windowGc;
    Locus windowBase = 0, windowStore = 0, windowEnd = 0;
    struct GCWindowState {
        int nCount = 0;
        int gcCount = 0;
        char firstBase = 0;
        bool recompute = true;
    } state;
    bool freshPiece = true;

private:
    // The bin of the window at position i of the buffer that starts at refStart (sliding from i - 1 unless
    // state.recompute is set).
    int windowBin(const char* ref, Locus refStart, Locus i);
    void countRead(const Read* read, const char* ref, size_t refSize, Locus refStart);

    const GCBias* gcAlgo;
    TimerStats* timer;
};
