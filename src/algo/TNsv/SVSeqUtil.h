// Base-level services of the structural-variant core: complements, packed-stretch decoding, exact match
// extension over packed bases in both directions, the split-read partial-match test, the string overlap routines
// that merge or join clipped sequences, junction sequences of a hit, and the in-place line splitter.
//
// All functions are re-entrant and keep no state (the 8-mer table lives in PackedSeq.h). "No match" results are
// status values; outputs that a function does not mention stay as the caller left them. Unrecognized base
// characters are reported on the standard error stream ("unrecognized base X") and processing goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/TNsv/SVCoreRecords.h"

struct JunctionSeq {
    std::string seq;
    unsigned junction = 0;  // bases of seq before the junction
};

char ComplementBase(char c);
// A new array of n + 1 characters (delete[] by the caller).
char* ReverseComplement(const char* bases, int n);
std::string ReverseComplementString(const std::string& s);

void UnpackJunctionBases(int shift, const BASE_BIN_TYPE* bins, int matchStart, int clip, int matchLen, bool rc1,
                         bool rc2, std::string& out1, std::string& out2, size_t offset);

// Equal bases of a (from base offA + posA) and b (from posB), forward, at most maxLen.
int ForwardMatchLength(const BASE_BIN_TYPE* a, size_t offA, unsigned posA, const BASE_BIN_TYPE* b, unsigned posB,
                       int maxLen);
// The same backward from the two bases inclusive.
int BackwardMatchLength(const BASE_BIN_TYPE* a, size_t offA, unsigned posA, const BASE_BIN_TYPE* b, unsigned posB,
                        int maxLen);

// False when seq2 placed at the shift matches seq1 around clip2; true otherwise. An overlap below 32 bases
// (BASE_PER_DATA) reports no match.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& pos1, unsigned& pos2, int& overlap, unsigned minOverlap, unsigned clip1,
                        unsigned clip2, unsigned minAnchor, unsigned& fwdLen, unsigned& bwdLen);

int CompareAtOffset(const std::string& s1, const std::string& s2, int offset, unsigned& start1, int& start2, int& len,
                    int minLen);
int FindClipOverlap(const std::string& s1, const std::string& s2, std::string& before1, std::string& after1,
                    std::string& before2, std::string& after2, int clip1, int clip2, char, char);
void SplitAtOverlap(std::string& before1, std::string& after1, std::string& before2, std::string& after2, int shift,
                    const std::string& s1, const std::string& s2, int clip1, int clip2);
int FindOverlapLength(const std::string& s, const std::string& t, int count);
int JoinClipSequences(const std::string& s1, const std::string& s2, const std::string& t1, const std::string& t2,
                      int clip1, int clip2, int mate1, int mate2, std::string& out1, std::string& out2,
                      unsigned& junction1, unsigned& junction2, bool flip);
void BuildJunctionSequences(const PointMtStruct& hit, JunctionSeq& fwd, JunctionSeq& rev);
bool JunctionSequencesOverlap(const JunctionSeq& x, const JunctionSeq& y);
std::vector<char*> SplitLine(char* line, char separator);
// The shift search of FindClipOverlap: the first accepted shift, or false.
bool FindClipShift(const std::string& s1, const std::string& s2, int clip1, int clip2, int& shift);
