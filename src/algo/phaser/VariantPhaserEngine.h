// The per-walker engine of VariantPhaser: pileup, candidate sites and the input's heterozygous SNVs of a moving
// window 10,000 bases behind the walker, the queue of variants waiting for region cutting, and the blocks of the
// current piece. See VariantPhaser.h for the whole picture. Used by one walker thread.
// While pool threads are idle (walkers that have run out of pieces), two kinds of work run as pool tasks as the
// walker reads on: the counting of a step's pileup (applied, cut and trimmed at the next step, before anything
// else touches the window) and the clustering of each region that has been cut (its reads, decoded, its events
// and depth handed over; the blocks appended in region order). The walker keeps the reads of queued work in its
// window, and every step and region is applied in the order of the one-thread run, so the blocks are the same.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <vector>

#include "algo/phaser/VariantPhaser.h"

class Read;

class VariantPhaser::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VariantPhaser& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus a, Locus b) override;
    Algo::Result* done() override;

    void cutRegions(bool flush);
    bool pickRegion(int max_size, int max_vars, int min_link, bool flush, std::vector<PHASER::SNPEvent>& region,
                    int& s, int& e);
    void execRegion(const std::vector<PHASER::SNPEvent>& events, Locus s, Locus e);
    void execRegionByClustering(const std::vector<PHASER::SNPEvent>& phaseEvts, Locus a, Locus b);

    // One region's clustering: what the walker hands over, and the block it makes.
    struct RegionJob {
        const char* contig = nullptr;
        Locus start = 0, end = 0;                 // first event, last event + 1
        std::deque<PHASER::SNPEvent> events;      // the window's candidate sites of the region
        std::vector<const Read*> reads;           // held in the walker's window while the job is queued
        PHASER::ReadVariantTracker depth;         // the window's depth over the reads' span
        bool made = false;
        PhaseBlock block;
        std::deque<PhaseRegion> regions;
        std::shared_future<void> done;            // its batch's task; none until handed out
    };
    // Clusters the region and makes its block (any thread; reads only the job, the Param and the reads).
    void phaseRegion(RegionJob& job) const;
    // Appends the blocks of the finished regions in order: all of them, or those at the front that are done.
    void collectRegions(bool all);

    const Param& param;
    VCFCache* vcf = nullptr;
    Locus vcfcache_start = 0;
    std::deque<PHASER::PendingVariant> pending;
    std::deque<PhaseBlock> blocks;
    std::deque<std::deque<PhaseRegion>> block_regions;
    PHASER::ReadVariantTracker readVariantTracker;

    // One range of a step's pileup: the reads and reference the walker hands over, the depth and candidate
    // sites the counting makes.
    struct LociJob {
        const char* contig = nullptr;
        Locus b = 0, d = 0;
        std::vector<const Read*> reads;
        std::vector<char> ref;
        std::vector<int32_t> span;
        std::vector<PHASER::SNPEvent> pileup;
    };
    void loadLoci(LociJob& job, Locus b, Locus d);   // walker
    static void countLoci(LociJob& job);             // any thread
    void applyLoci(LociJob& job);                    // walker: depth, the VCF's variants, candidates, read spans

private:
    struct Step {
        std::vector<LociJob> loci;
        Locus hi = 0;
        Locus hold = UINT32_MAX;        // the first base it piles up (its reads end after it)
        std::shared_future<void> done;  // its batch's task; none until handed out (or without ranges)
        bool counted = false;           // nothing left to count: handed out, or no ranges
    };
    void appendRegion(RegionJob& job);
    // Phases (or waits for) the oldest queued region and appends its block.
    void finishRegion();
    // True when work is handed to the pool: fewer engines hold a piece than the pool has threads, so some are idle
    // (and no debug output asks for the order).
    bool offload() const;
    // Applies the oldest queued step (waiting for its counting) and ends it as endStep does.
    void finishStep();
    // Finishes the queued steps in order: all of them, or those at the front whose counting is done.
    void finishSteps(bool all);
    // Cuts the regions that are ready, trims the window to what the queue and the reads around hi still need.
    void endStep(Locus hi);

    std::deque<std::unique_ptr<Step>> steps_;  // queued, in step order
    size_t uncountedSteps_ = 0;                // queued steps not handed out yet
    size_t unsubmittedRegions_ = 0;            // the last regions queued, not handed out yet
    VariantPhaser& algo_;
    bool busy_ = false;  // counted in the algo's busy engines

    std::deque<std::unique_ptr<RegionJob>> jobs_;  // submitted, in region order
};
