// The covariates of base quality recalibration: base codes, platform codes, read-group keys, the usable range of
// a read (low-quality tails), and the per-base context and cycle codes. Counting and application call the same
// routines, so that a count collected under a code is found again under that code.
//
// The tables are built before main and read-only afterwards; the routines write only into the caller's buffers.
// Errors: computeCycleKeys raises InvalidArgument for a read longer than the cycle limit and for a platform code
// without a cycle rule.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qcal {

// Byte -> 2-bit base code: A/a 0, C/c 1, G/g 2, T/t 3, '*' 0, anything else 4 (irregular). Not the BAM tables:
// recalibration counts '*' as A and compares read and reference bases through these codes.
extern const std::array<int32_t, 256> qcalBaseCode;
// A<->T, C<->G in both cases; every other byte maps to itself.
extern const std::array<uint8_t, 256> qcalComplement;
extern const char qcalBaseAlphabet[];  // "ACGT"

// Platform keyword -> platform code, in ascending keyword order.
const std::map<std::string, int>& platformMap();
// The code of the first keyword (in map order) contained in the upper-cased text; -1 when none. Accepts SOLID (1).
int platformCode(const char* text);

// "PU" + pu when pu is given, else "RG" + id.
std::string makeReadGroupKey(const char* id, const char* pu);

// Usable range: [first, first + length) from the first to the last base whose quality exceeds threshold;
// length 0 (and first 0) when none does.
void usableRange(const uint8_t* quals, int len, int threshold, int& first, int& length);

// One code per base (see the covariate table of the counting state): positions outside the usable range, with an
// incomplete window or an irregular base in the window get the missing code.
void computeContextKeys(const char* bases, int len, int k, bool reverse, int usableStart, int usableLength,
                        int32_t missing, int32_t* out);

// The discrete-cycle code table: four blocks of maxCycleValue entries (forward first, reverse first, forward
// second, reverse second of pair), each entry cycle - minCycle, or the missing code for a cycle outside
// [minCycle, maxCycle].
std::vector<int32_t> makeCycleTable(int maxCycleValue, int minCycle, int maxCycle);

struct CycleKeys {
    const int32_t* mismatch;  // may point into the cycle table
    const int32_t* indel;
};
// The cycle codes of a read; mismatchBuf and indelBuf hold len entries each. Raises InvalidArgument for
// len > maxCycleValue and for platform codes 4 and above 9.
CycleKeys computeCycleKeys(const char* bases, int len, int platform, bool secondOfPair, bool reverse, int minCycle,
                           int maxCycle, int32_t missing, int maxCycleValue, const int32_t* cycleTable,
                           int32_t* mismatchBuf, int32_t* indelBuf);

}  // namespace qcal
