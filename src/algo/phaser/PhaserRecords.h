// Records shared by the read-based phasing: the candidate site, the engine's moving window, the phase block with
// its per-read haplotype scores, the phase-coverage record, and the operations on blocks and region lists that the
// engine, the region phasing and the merge across pieces all use. Also the shared base and weight tables.
//
// Positions are 0-based and ranges half-open. A block and its regions belong to one engine (one walker thread)
// until the engine's done() hands them to a result; then only the merger thread touches them. Nothing here locks.
// Broken invariants are assertions; user input never reaches them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <map>
#include <vector>

#include "readdata/genome/Locus.h"

// The process-wide phasing debug level (environment variable dbgloc: 1, or the number after its first '#').
extern int phaser_debug_level;

namespace PHASER {

// A-C-G-T to 0-3, every other byte 4; "ACGT"; 10^(min(q,40)/10) for q < 255 and 0.0 for 255.
// Filled by a static initialiser before main and never written again.
extern uint8_t base_code[256];
extern const char code_base[5];
extern double phred_weight[256];

struct SNPEvent {
    std::string chr;
    int32_t pos = 0;
    char ref = 'N';
    uint8_t source = 0;  // 1 pileup only, 2 input VCF only, 3 both; phase-block copies also carry event flags
    std::vector<char> alts;
};

struct PendingVariant {
    SNPEvent event;
    int32_t span_s = 0;
    int32_t span_e = 0;
    int32_t links = 0;
};

struct ReadSpan {
    uint32_t start = 0;
    uint32_t end = 0;
};

// The engine's window: per-position read depth, candidate sites and read spans from `start` on. Owns the spans.
class ReadVariantTracker {
public:
    ReadVariantTracker() = default;
    ReadVariantTracker(const ReadVariantTracker&) = delete;
    ReadVariantTracker& operator=(const ReadVariantTracker&) = delete;
    ~ReadVariantTracker() { clearReads(); }

    Locus getStart() const { return start; }
    Locus getEnd() const { return start + (Locus)depth.size(); }
    // Drops what lies before pos.
    void trim(Locus pos);
    void clearReads();

    Locus start = 0;
    std::deque<int32_t> depth;
    std::deque<SNPEvent> events;
    std::deque<ReadSpan*> reads;
};

struct ReadPhaseInfo {
    uint32_t start = 0;
    uint32_t end = 0;
    std::vector<double> scores;  // log10-like score per haplotype
};

struct PhaseBlock {
    const char* chr = nullptr;
    int32_t evt_s = 0, evt_e = 0;
    uint32_t s = 0, e = 0;
    uint32_t rs = 0, re = 0;
    uint32_t ext_s = 0, ext_e = 0;
    std::vector<SNPEvent> variants;
    std::vector<uint8_t> variant_tags;  // 0x08 written unphased (POOR), 0x10 BIAS
    std::vector<std::vector<int32_t>> haps;
    std::map<std::string, ReadPhaseInfo> reads;  // ordered: sums over it must not depend on history

    void check() const;
    // Cuts the variant lists to [ext_s, ext_e).
    void trimToExt();
    void swap(PhaseBlock& other);
};

enum : uint8_t { PR_PHASED = 0x01, PR_LOWCOV = 0x02, PR_PHASEBIAS = 0x04, PR_POOR = 0x08, PR_EXT_LOWCOV = 0x10 };

struct PhaseRegion {
    const char* chr = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    uint8_t flags = 0;
};

// Makes the extension ranges of two neighbouring blocks disjoint (pb1 follows pb0).
void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1);
// Separates the region lists of two neighbouring blocks.
void trimPhaseRegions(const PhaseBlock& pb0, const PhaseBlock& pb1, std::deque<PhaseRegion>& regions0,
                      std::deque<PhaseRegion>& regions1);
// Appends r, coalescing with a touching last region of equal flags and dropping what the last region covers.
void appendPhaseRegion(std::deque<PhaseRegion>& list, PhaseRegion r);
void debugoutPhaseBlock(const PhaseBlock& pb, int level);

}  // namespace PHASER
