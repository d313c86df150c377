// CoverageMetrics::Engine: the per-walker engine of CoverageMetrics, and the per-piece CoverageMetrics::Result.
//
// Per step it counts, for every read group, the bases (and deletions) of the reads that pass the algo's read
// mask and quality bounds into seven counters per position, with overlapping mates counted as count_type says;
// then it sums the read groups into the samples of each partition, writes one per-locus line per counted
// position to the piece's temporary file and adds the position to the piece's histograms. The counters are
// flat arrays reused from step to step, so a position needs no allocation once the piece's histograms exist.
//
// Ownership: the engine owns the piece's temporary file until done() hands its path to the result; the merge
// removes the file. Threading: one walker thread. Errors: RuntimeError when the temporary file cannot be
// opened or closed.
#pragma once

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "algo/metrics/CoverageMetrics.h"

class Read;

class CoverageMetrics::Result : public Algo::Result {
public:
    std::string tempPath;           // the piece's per-locus lines; empty when none
    CoverageAccumulator totals;
    size_t memoryEstimate() const override { return sizeof *this + tempPath.size() + totals.memoryEstimate(); }
};

class CoverageMetrics::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CoverageMetrics& algo);
    ~Engine() override;
    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

private:
    // A block of a read's CIGAR walk whose start can be moved (pair counting).
    struct Block {
        bool present = false;
        bool deletion = false;
        uint32_t rs = 0, re = 0;    // reference range
        int q = 0;                  // read offset at rs (aligned blocks)
    };
    struct Walk;

    bool mapqOk(const Read* r) const;
    int readGroupOf(const Read* r);
    void countRange(const Read* r, int rg, const Block& b, uint32_t from, uint32_t to);
    void countSingle(const Read* r);
    void countPair(const Read* r1, const Read* r2);
    void agree(const Read* r1, int rg1, const Block& b1, const Read* r2, int rg2, const Block& b2, uint32_t lo,
               uint32_t hi);
    void evaluate(Locus p, size_t i);
    void writeLine(Locus p, int64_t total);

    CoverageMetrics& cov_;
    std::vector<char> refBases_;
    size_t stepLen_ = 0;
    Locus stepStart_ = 0;
    std::vector<LocusCounts> counts_;        // read group r, position i at r * stepLen_ + i
    std::string tempPath_;
    FILE* tempFile_ = nullptr;
    std::vector<char> fileBuffer_;
    std::string line_;

    // Piece totals per partition (layouts' order): per sample, and per rank; folded into the result.
    int64_t locusCount_ = 0, totalDepth_ = 0;
    std::vector<std::vector<SampleDepthStat>> sampleStats_;
    std::vector<std::vector<DepthHistogram>> rankStats_;
    std::vector<std::vector<LocusCounts>> sampleCounts_;   // scratch: the samples at one position
    std::vector<int32_t> depths_;                          // scratch: sample depths for the ranks

    std::list<Read*> reads_, pairs_;
};
