// CoverageMetrics: depth of coverage per locus, per sample of each read-group partition, per target (work item)
// and per gene.
//
// The constructor parses the options, builds the read-group attribute tables, the partitions, the depth bins and
// the gene records, and writes the header of the per-locus table at the output path. Each walker's Engine counts
// the depth of every read group at every position of its piece, writes the per-locus lines of the piece to a
// temporary file and sums the samples into a CoverageAccumulator; merge() appends the pieces' lines to the
// output in piece order and adds their totals up per target; close() finishes the last target and writes the
// summary tables (sample summary and statistics, cumulative coverage, interval summary and statistics, gene
// summary) named <output>.<partition>_<table>.
//
// Ownership: the algo owns its transcript table, its accumulators and every file it opens; results hand the
// pieces' temporary files to merge(), which removes them. Threading: the configuration is written by the
// constructor only and read by the engines without locks; merge() runs on the merger thread and close() on the
// main thread afterwards, so the accumulators need no lock. Errors: option and set-up errors are InvalidArgument
// from the constructor (nothing is written then); file errors while running are RuntimeError.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/CoverageAccumulator.h"
#include "algo/metrics/DepthBinning.h"
#include "algo/metrics/SampleKey.h"

class RefSeqTable;
struct RegionSpec;

// Seven counters of one read group or sample at one position: depth, A, C, G, T, N, D.
struct LocusCounts {
    int32_t c[7] = {0, 0, 0, 0, 0, 0, 0};
    int32_t depth() const { return c[0]; }
};

class CoverageMetrics : public Algo {
public:
    class Engine;
    class Result;

    CoverageMetrics(const AlgoContext& ctx, int argc, char** argv);
    ~CoverageMetrics() override;

    void merge(const Shard& shard, Algo::Result* result) override;
    void close() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The samples of one partition: the distinct keys in key order and, per read group, its sample's index.
    struct PartitionLayout {
        int mask = 0;
        std::vector<SampleKey> keys;
        std::vector<int> sampleOfReadGroup;
    };

    // A target: the work item the pieces were cut from.
    struct Target {
        std::string contig;
        bool hasContig = false;
        uint32_t start = 0;
        uint32_t end = 0;
        bool same(const RegionSpec* item) const;
    };

    // Summary tables (CoverageSummary.cpp).
    void finishTarget(const Target& target, const CoverageAccumulator& totals);
    std::string summaryFileName(int mask, const char* suffix) const;
    void writeSampleSummary();
    void writeSampleStatistics();
    void writeCumulativeCoverage();
    void writeIntervalStatistics();
    void writeGeneSummary();
    void closeIntervalSummaries();

    // Configuration (written by the constructor only).
    AttributeValues attributeValues;
    uint32_t read_flag_mask = 0x00320704;
    uint32_t readFlagFixedBits = 0x00320204;
    int min_map_qual = -1, max_map_qual = 2147483647;
    int min_base_qual = -1, max_base_qual = 127;
    int count_type = 0;
    bool omit_base_output = false, print_base_counts = false, omit_locus_stat = false,
         omit_interval_stat = false, omit_sample_stat = false, include_ref_N = false, ignore_del_sites = false,
         include_del = false;
    std::vector<int> covThresholds;
    std::set<int> partitions;
    DepthBinning binning;
    std::string outputPath;
    FILE* output = nullptr;
    std::vector<ReadGroupAttributes> readGroupAttributes;
    std::vector<PartitionLayout> layouts;   // one per partition, in mask order
    std::unique_ptr<RefSeqTable> transcripts;
    bool overlapMultiple = false;

    // Merge state.
    CoverageAccumulator runTotals, targetTotals;
    std::unique_ptr<Target> currentTarget;
    std::map<int, std::vector<DepthHistogram>> intervalStatistics;
    struct SummaryFile {
        std::string path;
        FILE* file = nullptr;
    };
    std::map<int, SummaryFile> intervalSummaryFiles;
    std::vector<GeneCoverage> genes;

    // Reads without a read group are left out of the counts; the first one warns.
    std::atomic<bool> warnedNoReadGroup{false};

private:
    void parseOptions(int argc, char** argv);
    void addPartition(const char* value);
    void buildReadGroups();
    void writeHeader();
};
