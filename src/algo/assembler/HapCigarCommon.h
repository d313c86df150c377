// Helpers shared by the two CIGAR computations of assembled haplotypes (HapCigar.cpp,
// HapCigarIterative.cpp). Internal to them.
#pragma once

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SmithWaterman.h"

namespace hapcigar {

// One Smith-Waterman placement: the CIGAR over the whole alternative, the start in the reference (negative
// when nothing was placed) and the score.
struct Alignment {
    Cigar cigar;
    int start = -1;
    int score = 0;
};

// Reference bases covered by M, D, N, = and X.
int referenceSpan(const Cigar& c);

// Aligns alt against ref on the calling thread's engine; empty inputs give a failed placement.
Alignment align(SMITHWATERMAN::OVERHANG_STRATEGY strategy, const SMITHWATERMAN::Parameters& param, const char* ref,
                int refLen, const char* alt, int altLen);

// {match 1, mismatch -4, gap open -6, gap extend -1}: the scoring of dangling paths.
const SMITHWATERMAN::Parameters& danglingScoring();

}  // namespace hapcigar
