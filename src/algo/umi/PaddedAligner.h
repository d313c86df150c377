// Smith-Waterman alignment anchored at one end: PaddedAligner pads the reference and the query at one end with N
// letters (or a single Z sentinel, which the substitution tables score +10000 against itself), aligns them with the
// thread's Smith-Waterman engine and strips the pad from the CIGAR. Also the plain scoring of a CIGAR, the 6 x 6
// substitution tables over A, C, G, T, Z and any other letter, and a debug picture of a read.
//
// Ownership: an aligner owns its buffers; the Parameters (and their table) it points to must outlive it.
// Threading: one aligner per thread (the engine behind it is the thread's). The dbg_sw switch and its dump counter
// are process-wide. Errors: align returns -1 (empty inputs, a pad that does not end as one match block).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/SWPairwiseAlignment.h"

class Read;

struct AlignmentScorer {
    int match = 1;
    int mismatch = -2;
    int gapOpen = -6;
    int gapExtension = -1;
    const int32_t* table = nullptr;  // when set, match and mismatch are its first two entries
};

struct AlignmentScore {
    int matches = 0;
    int mismatches = 0;
    int leadingClip = 0;
    int trailingClip = 0;
    int score = 0;
};

class PaddedAligner {
public:
    enum Side { kRight = 0, kLeft = 1 };

    PaddedAligner(SMITHWATERMAN::OVERHANG_STRATEGY strategy, const SMITHWATERMAN::Parameters* parameters);
    // Aligns query against ref, both padded at side with pad N letters (pad above 999: one Z). 0 on success
    // (cigar, offset and refLength describe the alignment), -1 on failure.
    int align(const char* ref, int refLen, const char* query, int queryLen, int pad, Side side);

    std::vector<uint32_t> cigar;  // length << 4 | op
    int offset = -1;
    int refLength = 0;
    SMITHWATERMAN::OVERHANG_STRATEGY strategy;

private:
    const SMITHWATERMAN::Parameters* parameters_;
    Cigar raw_;
    SMITHWATERMAN::SWPairwiseAlignment aligner_;
    std::vector<char> paddedRef_, paddedQuery_;
};

// Score of a CIGAR laid on ref from offset against query.
int scoreAlignment(const AlignmentScorer& scorer, const char* ref, const char* query, int offset,
                   const std::vector<uint32_t>& cigar, AlignmentScore& result);
// The 6 x 6 table of (match, mismatch, other letter against itself) with the Z sentinel.
void makeSubstitutionMatrix(int match, int mismatch, int otherOther, int32_t table[36]);
// Name line, insertion line (when any) and bases line of a read, columns counted from rulerStart.
void printReadAlignment(FILE* out, int64_t rulerStart, const Read& read);
