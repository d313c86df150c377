// RNASplitReadsAtJunction: rewrites RNA alignments for callers that cannot handle reference skips. Every read
// whose CIGAR holds N operations is written as one hard-clipped record per aligned segment; segment ends that
// overhang a splice seen in the same window by at most overhang_max_bases and disagree with the reference there
// are hard-clipped as well (unless ignore_overhang); one MAPQ value can be mapped to another (reassign_mapq).
// The records of each step are sorted and written through ReadWriterAlgo's chunk writer, so the output is one
// coordinate-sorted BAM/CRAM with its index. Every record is written by exactly one step whatever the thread
// count, piece size, readahead or --shard cut.
//
// Ownership: as ReadWriterAlgo. The engine owns its reference buffer, its tracker and the pieces it cuts; the
// reads of the read cache are only borrowed. Threading: engines on the walker threads; the step histograms of
// the run are summed by merge on the merger thread and printed by close on the main thread.
// Errors: option errors are InvalidArgument (status 1); write and close failures RuntimeError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/readwriter/ReadWriterAlgo.h"
#include "algo/readwriter/SpliceSplit.h"

class RNASplitReadsAtJunction : public ReadWriterAlgo {
public:
    class Engine;
    class Result;

    RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv);
    ~RNASplitReadsAtJunction() override = default;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // The output, its index and the histogram files.
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    int32_t readbehind = 600;
    int32_t readahead = 300;
    int32_t ignore_overhang = 0;
    int32_t overhang_max_bases = 40;
    int32_t overhang_max_mismatches = 1;
    int32_t mapqFrom = -1;
    int32_t mapqTo = -1;
    std::string readsHistPath;
    std::string splicesHistPath;
    std::map<int32_t, int32_t> readsPerStep;
    std::map<int32_t, int32_t> splicesPerStep;

private:
    void parseOptions(int argc, char** argv);
    void writeHistogramFile(const std::string& path, const std::map<int32_t, int32_t>& histogram) const;
};

// Writes "lower-bound steps" lines, one per bin of a width chosen from the largest count (at least 1).
void writeStepHistogram(const std::map<int32_t, int32_t>& histogram, FILE* file);

class RNASplitReadsAtJunction::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, RNASplitReadsAtJunction& algo);

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    // Cuts (and trims) the step's reads; out receives the records of [writeLo, writeHi), sorted.
    virtual void splitReads(int64_t writeLo, int64_t writeHi, std::list<Read*>& reads,
                            std::vector<std::pair<Read*, bool>>& out);
    void splitAndWrite(int64_t writeLo, int64_t writeHi, std::list<Read*>& reads);

    int32_t refStart = 0;
    int32_t refEnd = 0;
    std::vector<char> refBases;
    splicesplit::SpliceTracker tracker;
    std::map<int32_t, int32_t> readsPerStep;
    std::map<int32_t, int32_t> splicesPerStep;

private:
    int64_t lastWriteHi_ = -1;   // write bound of the piece's previous step, -1 before the first
};

class RNASplitReadsAtJunction::Result : public ReadWriterAlgo::Result {
public:
    using ReadWriterAlgo::Result::Result;
    std::map<int32_t, int32_t> readsPerStep;
    std::map<int32_t, int32_t> splicesPerStep;
};
