// Filing the observations of UMI read groups into the locus allele counts used to fit the PCR error models, and
// the fixed member sampling that keeps at most 8 observations of a position.
//
// A read group's observations come per position as single-read lists and mate-pair lists; for each position the
// allele counts' record (if it is a training position) gets its totals, its per-group-size totals and the
// histogram cell of how many members miss the major allele. Groups of more than 8 members are cut to 8 by a rule
// that depends only on the group size (a table of partial permutations built on first use; MT19937 seeded 41777
// for groups of 257 or more), so training does not depend on threads or runs.
//
// Threading: the table is built once, by its first reader (the others wait for it), and only read; pickRandomMembers returns a buffer of the calling
// thread, valid until that thread picks again from the same record kind. One LocusAlleleCount is filed by one
// thread at a time. Errors: the duplex strand lists of different position counts raise the internal assertions
// "vbqBase.size() == vbq.size()" / "vbqIndel.size() == vbq.size()".
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "algo/umi/LocusStats.h"

namespace UMI_MODEL {

using PermutationTable = int32_t[256][8];
// The group-size table: row n - 1 holds the first 8 entries of the shuffle of 0..n-1.
const PermutationTable& randomPermutations();

void initRandomPermutations(PermutationTable& table);
const std::vector<bq_t>& pickRandomMembers(const PermutationTable& table, const std::vector<bq_t>& members);
const std::vector<bq_pair_t>& pickRandomMembers(const PermutationTable& table,
                                                const std::vector<bq_pair_t>& members);

// Files the single-read (or mate-pair) lists of one read group at its n positions; baseMode: dimension-4 base
// observations, else indel lengths; dim sizes the scratch counters.
void accumSingleAlleles(LocusAlleleCount& counts, int32_t tid, int n, const uint32_t* positions,
                        const std::vector<std::vector<bq_t>>& lists, bool baseMode, int dim);
void accumPairAlleles(LocusAlleleCount& counts, int32_t tid, int n, const uint32_t* positions,
                      const std::vector<std::vector<bq_pair_t>>& lists, bool baseMode, int dim);
// Files the n single-read base observations of one position of a read group (in read order) into its record,
// as accumSingleAlleles does for each position.
void fileBaseMembers(AlleleCount& rec, const bq_t* list, size_t n);
// The filing of fileBaseMembers once the (at most 8) members were counted: k of them, counts the number of each
// base code (0 to 3) in the bytes of one word from the lowest, w the sum of their doubled qualities.
inline __attribute__((always_inline)) void fileBaseCounts(AlleleCount& rec, uint32_t packed, int k, int w) {
    if (k == 0) return;
    BaseAlleleCount& b = rec.base;
    b.depth += k;
    b.qualSum += w;
    if (k == 1) return;
    const int kk = std::min(k, 8);
    b.familyCount[kk - 1] += 1;
    b.familyQualSum[kk - 1] += w;
    const int major = b.refIndex;
    if (major < 0) return;
    auto count = [packed](int c) { return (int)(packed >> (8 * c) & 0xff); };
    const int empty = (count(0) == 0) + (count(1) == 0) + (count(2) == 0) + (count(3) == 0);
    int cell = 0;
    if (empty >= 2) {
        const int a = major < 4 ? count(major) : 0;
        if (a >= 1) {
            cell = familyRow(kk) + (k - a);
        } else {
            for (int c = 0; c < 4; ++c)
                if (count(c) == k) cell = familyRow(kk) + k;
        }
    }
    if ((size_t)cell >= b.hist.size()) return;
    b.hist[(size_t)cell].first += 1;
    b.hist[(size_t)cell].second += w;
}
// Tallies the n bases of one read that fall on n consecutive tallies (base i on tally i): members[i] counts a base
// A, C, G or T of at least quality minQual, and for a kept read counts[i] (the number of each base code in the
// bytes of one word, from the lowest) and weights[i] (the sum of doubled qualities) take it too. The caller keeps
// every count byte below 256 and every weight below 65536 (at most 8 kept reads do).
void tallyBaseRun(const char* bases, const uint8_t* quals, int n, int minQual, bool kept, uint32_t* counts,
                  uint16_t* weights, uint16_t* members);

// The most frequent base of the entries with non-zero quality (the lower code on a tie, 0 when none) and, in
// score, the sum of +quality for entries showing it and -quality for the others.
int consensusBase(const std::vector<bq_t>& list, int32_t& score);

}  // namespace UMI_MODEL
