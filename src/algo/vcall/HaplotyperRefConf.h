// Reference confidence of the stretches Haplotyper does not assemble: for every position a row of genotype
// log10-likelihoods (k = 0..ploidy non-reference copies) from the bases the reads show there, and the indel
// model (how many reads would have revealed a small insertion or deletion) that caps the confidence of that row.
//
// Haplotyper::Engine::accumulateRefConfidence hands its clips, site arrays and reference window to
// accumulateClips (the indel test itself is Haplotyper::Engine::markIndelInformative). Nothing here keeps state
// of its own, so calls are safe on any thread for distinct outputs. Scratch vectors are owned by the
// caller's RefConfScratch and reused across clips. No errors are raised: clips that cannot be used are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/genome/Locus.h"

class Read;
struct ReadClip;

namespace refconf {

// Reads above this many indel-informative bases at a position add no further indel confidence.
constexpr int kMaxIndelInformative = 40;
// Clips with fewer read bases are not used.
constexpr int kMinClipLength = 10;

// The likelihood rows the accumulation adds, for one ploidy P: byQual[q] holds P + 1 entries (a matching base
// of quality q given k non-reference copies), indel the P + 1 entries of the indel model.
struct LikelihoodRows {
    const double* const* byQual = nullptr;   // 256 rows
    const double* indel = nullptr;
    int ploidy = 2;
};

// Where the accumulation writes: per sample, rows of rowStride (>= ploidy + 1) doubles for positions base,
// base + 1, ... (sample s starts at likelihoods + s * sampleStride), per position a depth word and an
// indel-informative count.
struct SiteTarget {
    double* likelihoods = nullptr;
    size_t sampleStride = 0;
    size_t rowStride = 0;
    int* depths = nullptr;
    int* extents = nullptr;
};

// What decides whether a clip is used: its read's output column (negative: not called), the mapping-quality
// floor and the read mask tested against (status << 16 | flag).
struct ClipSelection {
    int (*column)(const void* ctx, const Read* read) = nullptr;
    const void* ctx = nullptr;
    int minMapQual = 0;
    uint32_t readSkipMask = 0;
};

struct RefConfScratch {
    std::vector<int> flags;
    std::vector<uint8_t> quals;
};

// Adds the evidence of every usable clip over [from, to) to target, whose first row belongs to position base
// (base <= from); ref holds the reference bases of [base, refEnd). Then caps every first-sample row of
// [from, to) by the indel model.
void accumulateClips(Locus from, Locus to, Locus base, Locus refEnd, const char* ref,
                     const std::vector<ReadClip>& clips, int minQual, int maxIndel, const LikelihoodRows& rows,
                     const ClipSelection& select, const SiteTarget& target, RefConfScratch& scratch);

}  // namespace refconf
