// Bounded exact Smith-Waterman: the alignment of the contract in SmithWaterman.h computed over only the cells
// through which a best alignment can pass, so that long sequences that mostly agree (a haplotype against its
// reference window, tens of kilobases) align in time and memory close to their length instead of the product
// of their lengths.
//
// A state (a cell's score or one of its two gap values) is dropped when its value plus the most the rest of the
// sequences could still add (w_match per pair left, the gap cost of any length difference that must still be
// bridged) is below the score of an alignment found beforehand: a cheap banded alignment around the diagonals
// between the two corners, or for LOCAL the best ungapped stretch on the diagonals that share most 12-mers. No
// state of a best alignment can be dropped, and a dropped state only ever loses a comparison it would have lost
// anyway, so the choices along every best alignment, the end cell and the traceback are those of the full fill.
//
// The result equals the engines' for sequences of upper-case A, C, G, T and N (elsewhere the engines' profile
// scoring differs from a byte comparison) and the matrix aligners' for any bytes; with marks it also sets the
// alternative-path aligner's alterPath flag. Strategies CLIP_OVERHANGS, GAP_BOTH_ENDS, GAP_LEADING and LOCAL, no
// weight table. Working storage is kept per thread and reused by the next call on it.
#pragma once

#include "algo/assembler/SmithWaterman.h"

#include <cstdint>

namespace SMITHWATERMAN {

// Aligns alt (m letters) against ref (n letters) into result (fresh state, empty CIGAR). Returns false, with
// result untouched, when the strategy or parameters are outside the above, when no positive-scoring alignment
// was found beforehand for CLIP_OVERHANGS or LOCAL, or when more than maxCells cells would be filled; the caller
// then aligns another way.
bool alignBounded(SWPairwiseAlignmentResult& result, const char* ref, int n, const char* alt, int m,
                  const Parameters& p, OVERHANG_STRATEGY s, bool marks, int64_t maxCells);

// True when each of the n letters is one of A, C, G, T, N (where the engines score by byte equality).
bool engineScoresBytes(const char* s, int n);

}  // namespace SMITHWATERMAN
