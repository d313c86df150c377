// Reference confidence of the stretches Haplotyper does not assemble: for every position a row of genotype
// log10-likelihoods (k = 0..ploidy non-reference copies) from the bases the reads show there, and the indel
// model (how many reads would have revealed a small insertion or deletion) that caps the confidence of that row.
//
// The engine feeds its read clips, site arrays and reference window to accumulateClips; the functions here keep
// no state of their own, so they are safe on any thread for distinct outputs. Scratch vectors are owned by the
// caller's RefConfScratch and reused across clips. No errors are raised: clips that cannot be used are skipped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "readdata/genome/Locus.h"

class Read;
struct ReadClip;

namespace refconf {

// Reads above this many indel-informative bases at a position add no further indel confidence.
constexpr int kMaxIndelInformative = 40;
// Clips with fewer read bases are not used.
constexpr int kMinClipLength = 10;

// Fills values[0..n): the summed qualities of the read bases that differ from the reference, from relative
// offset i to the end of the overlap of read[readStart, readEnd) and ref[refOffset, refLength); 0 past it.
void mismatchQualSuffixSums(const char* readBases, const uint8_t* readQuals, int readStart, int readEnd,
                            const char* ref, int refOffset, int refLength, int n, int* values);

// Position j (read offset readStart + j against reference offset refOffset + j) is indel-informative when the
// ungapped alignment of the rest of the read has a strictly lower mismatch-quality sum there than every
// shift of 1..maxIndel bases either way. flags[0..n) receives -1 (not informative) or a non-negative value;
// flags is resized to 2n, its second half being scratch.
void markIndelInformative(const char* readBases, const uint8_t* readQuals, int readStart, int readEnd,
                          const char* ref, int refOffset, int refLength, int maxIndel, int n,
                          std::vector<int>& flags);

// The likelihood rows the accumulation adds, for one ploidy P: byQual[q] holds P + 1 entries (a matching base
// of quality q given k non-reference copies), indel the P + 1 entries of the indel model.
struct LikelihoodRows {
    const double* const* byQual = nullptr;   // 256 rows
    const double* indel = nullptr;
    int ploidy = 2;
};

// Where the accumulation writes: per sample, rows of ploidy + 1 doubles for positions base, base + 1, ...
// (sample s starts at likelihoods + s * sampleStride), per position a depth word and an indel-informative count.
struct SiteTarget {
    double* likelihoods = nullptr;
    size_t sampleStride = 0;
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

// One line per clip: "R<i>\t<name>\t<sloc + 1>\t<bases>[\t<effective qualities + 33>]".
void printClipsDebug(FILE* out, const std::vector<ReadClip>& clips);

}  // namespace refconf
