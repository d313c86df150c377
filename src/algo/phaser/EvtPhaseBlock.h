// EvtPhaseBlock: one high-confidence event range of a phasing region on its way to a phase block. extend grows
// the range event by event while the reads phased against it call a heterozygous pair at the next event;
// update re-phases every read and re-calls every event of a combined block and trims its range to well-supported
// heterozygous events; generatePhaseBlock turns the result into a PhaseBlock with its phase-coverage regions.
//
// A block belongs to one region call on one walker thread; event indices refer to the region's event list, read
// indices to its read threads.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/PhaserRecords.h"

struct VariantPhaserParam;

namespace PHASER {

class EvtPhaseBlock {
public:
    using Events = std::deque<SNPEvent>;
    using Threads = std::vector<ReadEvtThread>;

    void extend(const Events& events, const Threads& reads, const std::vector<std::vector<int>>& haps_in);
    void update(const Events& events, const Threads& reads);
    static int callEvtAlleles(const SNPEvent& ev, const std::vector<std::vector<double>>& base_wt,
                              const std::vector<double>& tot_wt, int& a0, int& a1);
    void generatePhaseBlock(const VariantPhaserParam& param, const char* chr, const Events& events,
                            const Threads& reads, const ReadVariantTracker& tracker, PhaseBlock& pb,
                            std::deque<PhaseRegion>& regions) const;
    // Sets both haplotypes to -1 outside [hc_evts, hc_evte).
    void clearOutsideHc();
    void flip();
    // Debug print of the ranges, the high-confidence alleles and the phased reads.
    void dump() const;
    bool isBad(size_t j) const { return (evt_flags[j] & 0x98) != 0; }

    int32_t evts = 0, evte = 0;
    int32_t ext_evts = 0, ext_evte = 0;
    int32_t hc_evts = 0, hc_evte = 0;
    std::vector<std::vector<int32_t>> haps;
    std::vector<uint8_t> evt_flags;
    std::vector<int32_t> read_phase;
    std::vector<uint8_t> read_flags;
    std::vector<double> read_wt;
    std::vector<std::vector<int32_t>> evt_depth;
    std::vector<std::vector<double>> evt_wt;
    std::vector<std::vector<std::vector<double>>> evt_base_wt;

private:
    // Scores read i over events [from, to); finalPass: the whole read, bad events skipped, lower thresholds.
    void scoreRead(const Events& events, const Threads& reads, size_t i, size_t from, size_t to, bool finalPass);
    void tally(const Events& events, const Threads& reads);
    // callEvtAlleles on event i with its debug lines.
    int callLogged(const Events& events, size_t i, int& a0, int& a1) const;
    int depthAt(size_t j) const { return evt_depth[j][0] + evt_depth[j][1]; }
    bool alleleBases(const SNPEvent& ev, size_t j, char& b0, char& b1) const;
};

}  // namespace PHASER
