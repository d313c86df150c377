// CIGAR utilities shared by the assembly and calling code: parsing, trimming to a query window, left-aligning
// indels, and the CIGAR of a haplotype against the reference by Smith-Waterman alignment of padded sequences.
//
// Reentrant; calculateCigar(s) use the calling thread's Smith-Waterman engine, and a batch keeps that engine's
// prepared reference for its whole run, so no other alignment may run on the thread meanwhile. Precondition
// failures raise RuntimeError with the checked condition ("0" for an N, H, P or B operation inside a trimmed
// window). An empty CIGAR stands for "no alignment".
#pragma once

#include "algo/assembler/Cigar.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The text form read back; malformed text (no digits, a length below 1, a letter outside "MIDNSHP=XB") gives an
// empty CIGAR. Adjacent operations of one code merge.
Cigar parseCigar(const std::string& text);

// Keeps, in place, the part of the alignment that covers query positions [start, end); deletions at or after
// start are kept, also right after the window's end.
void trimCigar(Cigar& cigar, int start, int end);

namespace CigarUtils {

// Moves every insertion and deletion that follows a single M run as far left as the sequences allow; refIndex
// and readIndex are where cigar begins in ref and read. out may be cigar itself.
void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, size_t refLen, const char* read, size_t readLen,
                                int refIndex, int readIndex, Cigar& out, bool exactShift);

// The CIGAR of alt against ref; false when no alignment starts at the first reference base without clips.
bool calculateCigar(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out);

// One CIGAR per (bases, length) entry, in order; empty where the computation failed. From 16 entries on, the
// entries are aligned sorted against one prepared reference.
std::vector<Cigar> calculateCigars(const char* ref, size_t refLen,
                                   const std::vector<std::pair<const char*, size_t>>& altSeqs);

}  // namespace CigarUtils
