// The per-walker engine of VariantPhaser: pileup, candidate sites and the input's heterozygous SNVs of a moving
// window 10,000 bases behind the walker, the queue of variants waiting for region cutting, and the blocks of the
// current piece. See VariantPhaser.h for the whole picture. Used by one walker thread.
// With more than one pool thread, the clustering of a region that has been cut runs as a pool task while the walker
// piles up on: the walker hands it the region's reads (decoded), events and depth, keeps those reads in
// its window until the task is collected, and appends the blocks in region order, so the blocks are those of the
// region-by-region run.
#pragma once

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

    void execLoci(Locus b, Locus d);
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
        std::vector<const Read*> reads;            // held in the walker's window while the job is queued
        PHASER::ReadVariantTracker depth;         // the window's depth over the reads' span
        bool made = false;
        PhaseBlock block;
        std::deque<PhaseRegion> regions;
        std::future<void> done;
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

private:
    void appendRegion(RegionJob& job);

    std::deque<std::unique_ptr<RegionJob>> jobs_;  // submitted, in region order
    std::list<Read*> fetched;
    std::vector<char> refBuffer;
};
