// Realignment of a paired UMI family against a common reference: a representative pair (the medoid of the
// pairs' alignment events, then the largest overlap) is joined into one sequence (the forward mate up to the end
// of the mates' overlap, then the reverse mate's remaining bases), and every read of the family is realigned to
// it with Smith-Waterman, so that the consensus sees one alignment of the molecule.
//
// Ownership: the new reads are BAMReads appended to the caller's created list (the caller deletes them); the pair
// list is replaced by pairs of those reads (forward mate first).
// Threading: one family per call, on the calling thread (the Smith-Waterman engines are per thread).
// Errors: none; a family that cannot be realigned is left unchanged.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class Read;
class BAMRead;
struct UMIParam;

struct ReadEventSet {
    std::set<int64_t> codes;
    int outwardLead = 0;
    int outwardTrail = 0;
    int leadSum = 0;
    int trailSum = 0;
    int distanceSum = 0;
};

void collectAlignmentEvents(const Read* r, ReadEventSet& set);
// The indexes of the records of smallest key among the first 200; 1 when there are none or every code set is
// empty (then every index is selected), else 0.
int selectMedoidReads(std::vector<ReadEventSet>& records, std::vector<int>& selected);
// The number of overlapping pairs (0 when the common reference could not be built); pairs and key replaced on
// success.
int realignReadPairs(const UMIParam& param, std::pair<int64_t, int64_t>& key,
                     std::vector<std::pair<BAMRead*, BAMRead*>>& pairs, std::vector<Read*>& created);
