// VariantPhaser: read-based phasing of one sample's heterozygous single-base variants.
//
// Input: a single-sample VCF (-v) and the run's aligned reads. Each walker's engine works 10,000 bases behind
// the walker: it piles up the reads, keeps candidate sites, depth and read spans of a moving window, queues the
// input's heterozygous SNVs with their read links (those of the piece and of the 10,000 bases on either side, so
// that a block runs on across a piece edge as it does inside a piece), cuts the queue into regions at weak links
// and phases each region by read clustering (PhaserRegion.cpp). The engine's done() trims the blocks to the piece
// and hands them to merge(), which joins blocks across piece borders through their shared reads and writes the
// outputs straight into the final files, in piece order: the input VCF with GT a|b and PS on phased records
// (every input record once, in input order), the optional out_ext VCF of the phased variants, and the optional
// out_bed BED of phase coverage.
//
// Ownership: the algo owns its VCF cache, writers, the open tail block and the pending lists; an engine owns its
// cache clone, tracker and blocks until done() moves them into a Result, which merge() deletes.
// Threading: engines run on walker threads and share the Param, the VCF index and the timers (read only);
// merge and close run on the merger/main thread. Errors: InvalidArgument for options and inputs (nothing is
// written); writer errors are RuntimeError.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/phaser/PhaserRecords.h"
#include "algo/phaser/VariantPhaserParam.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

class VariantPhaser : public Algo {
public:
    using Param = VariantPhaserParam;
    using PhaseBlock = PHASER::PhaseBlock;
    using PhaseRegion = PHASER::PhaseRegion;
    class Engine;

    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        ~Result() override
        {
            delete headBlock;
            delete tailBlock;
        }
        PhaseBlock* headBlock = nullptr;
        PhaseBlock* tailBlock = nullptr;
        std::deque<PhaseBlock> blocks;
        std::deque<PhaseRegion> regions;
    };

    struct UnphasedRegion {
        const char* contig = nullptr;
        uint32_t start = 0;
        uint32_t end = 0;
    };

    VariantPhaser(const AlgoContext& ctx, int argc, char** argv);
    ~VariantPhaser() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override;

    static void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1) { PHASER::fixPhaseBlockExt(pb0, pb1); }
    // Joins pb1 into pb0 when their shared reads say which way at call_conf; true when joined.
    bool mergePhaseBlocks(PhaseBlock& pb0, const PhaseBlock& pb1, bool diploidRule, bool keepLeftReads) const;
    // One input record copied column by column: phased with ps and gt, or (empty ps) unphased.
    static void writeOutEventWithPhase(VCFWriter* writer, const VCFCache::Event& record, const std::string& ps,
                                       const std::vector<int>& gt, bool writeUnphased);
    void writeOutPhaseBlock(VCFWriter* writer, VCFWriter* ext_writer, VCFCache* cache, const PhaseBlock& pb);
    void writeUnphasedRegion(VCFWriter* writer, VCFCache* cache, const char* contig, uint32_t start, uint32_t end);
    void switchOutputContig(const char* contig);
    void writePhaseRegion(const PhaseRegion& r);

    Param param;
    std::string input;
    std::string output;
    std::string out_ext;
    VCFCache* vcfcache = nullptr;
    VCFHeader header;
    VCFWriter* writer = nullptr;
    VCFWriter* ext_writer = nullptr;
    FILE* bed_file = nullptr;
    std::string currentContig;
    bool contigSet = false;
    PhaseBlock* tailBlock = nullptr;
    std::deque<UnphasedRegion> unphasedRegions;
    // With --interval: the run's merged intervals. Blocks reach into the margins around their piece, so records
    // are written only where they start inside one of these (empty: the whole genome).
    RegionMap runRegions;
    bool inRun(const char* contig, uint32_t pos) const;
    std::deque<PhaseRegion> pendingRegions;
    std::string commandLine;
    std::atomic<int> busyEngines{0};  // engines between init() and done(): walkers still holding a piece

private:
    void parseOptions(int argc, char** argv);
    void writeTail();
    void endContigs();
};
