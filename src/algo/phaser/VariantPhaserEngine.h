// The per-walker engine of VariantPhaser: pileup, candidate sites and the input's heterozygous SNVs of a moving
// window 10,000 bases behind the walker, the queue of variants waiting for region cutting, and the blocks of the
// current piece. See VariantPhaser.h for the whole picture. Used by one walker thread.
#pragma once

#include <deque>
#include <list>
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

    const Param& param;
    VCFCache* vcf = nullptr;
    Locus vcfcache_start = 0;
    std::deque<PHASER::PendingVariant> pending;
    std::deque<PhaseBlock> blocks;
    std::deque<std::deque<PhaseRegion>> block_regions;
    PHASER::ReadVariantTracker readVariantTracker;

private:
    std::list<Read*> fetched;
    std::vector<char> refBuffer;
};
