// The Smith-Waterman contract shared by every aligner of the SMITHWATERMAN namespace: the scoring record
// Parameters, the five end-handling strategies and the result record.
//
// Parameters is a plain record, copied by value or shared by pointer; the aligners never modify it. A positive
// mismatch, gap-open or gap-extension score is refused at construction with InvalidArgument naming the failed
// condition ("w_mismatch <= 0", ...). The result's CIGAR belongs to the caller and must be empty when an
// alignment starts.
#pragma once

#include "algo/assembler/Cigar.h"

#include <cstdint>

namespace SMITHWATERMAN {

enum OVERHANG_STRATEGY : int32_t {
    CLIP_OVERHANGS = 0,   // free ends; unaligned alternative ends become S
    GAP_BOTH_ENDS = 1,    // global: both ends penalised, the corner is the end
    GAP_LEADING = 2,      // leading gaps penalised, the reference end is free
    MATCH_OVERHANGS = 3,  // free ends; unaligned alternative ends become M beyond the reference ends
    LOCAL = 4,            // local alignment with a zero floor
};
const char* strategyName(OVERHANG_STRATEGY s);

struct Parameters {
    int32_t w_match = 0;
    int32_t w_mismatch = 0;
    int32_t w_open = 0;
    int32_t w_extend = 0;
    const int32_t* w_matrix = nullptr;  // alphabetSize x alphabetSize weights, row-major; replaces plain scoring
    const char* alphabet = nullptr;     // letters that index w_matrix (not owned)
    uint8_t* letterIndex = nullptr;     // owned 256-entry letter -> index table, set by setAlphabet
    int32_t alphabetSize = 0;           // strlen(alphabet) + 1; the last index stands for every other letter

    Parameters() = default;
    Parameters(int32_t match, int32_t mismatch, int32_t open, int32_t extend);
    Parameters(const Parameters& o);
    Parameters& operator=(const Parameters& o);
    ~Parameters();

    // Sets (or, with null, clears) the alphabet and rebuilds the letter index; the string must outlive this.
    void setAlphabet(const char* letters);
};

// 200 / -150 / -260 / -11: the haplotype CIGAR scoring.
extern const Parameters kDefaultParameters;
// The ten-letter pad that marks a padded reference window.
extern const char kReferencePad[11];
// Fixed base index of the engines: A/a 0, C/c 1, G/g 2, T/t 3, every other byte 4.
extern const uint8_t kBaseIndex[256];

struct SWPairwiseAlignmentResult {
    Cigar* cigar = nullptr;      // owned by the caller
    int32_t score = 0;
    int32_t alignmentOffset = -1;
    int32_t refEnd = -1;
    int32_t altEnd = -1;
    uint8_t statusReserved = 0;
    uint8_t alterPathSecondary = 0;
    uint8_t alterPath = 0;
    uint8_t anchorIndelShift = 0;

    SWPairwiseAlignmentResult() = default;
    explicit SWPairwiseAlignmentResult(Cigar* c) : cigar(c) {}
    // The fresh state: score 0, offset and ends -1, status 0, the CIGAR emptied.
    void reset();
};

// Pair score of a reference and an alternative letter as the matrix aligners compute it: the weight table when
// present (letter index, else the fixed base index with 5 letters), else match on exact byte equality.
inline int32_t pairScore(const Parameters& p, char r, char a) {
    if (p.w_matrix) {
        if (p.letterIndex)
            return p.w_matrix[p.letterIndex[(uint8_t)r] * p.alphabetSize + p.letterIndex[(uint8_t)a]];
        return p.w_matrix[kBaseIndex[(uint8_t)r] * 5 + kBaseIndex[(uint8_t)a]];
    }
    return r == a ? p.w_match : p.w_mismatch;
}

// Empty inputs are outside the contract of every aligner: InvalidArgument "ref_len > 0" / "alt_len > 0".
void checkLengths(int refLen, int altLen);

}  // namespace SMITHWATERMAN
