// Split-read junction detection of one TNsv step.
//
// Finds positions where tumor reads are soft-clipped with agreeing clipped bases, builds one consensus junction
// per position and side, confirms or rejects it against the other reads of the region (tumor reads add support,
// normal reads intrusion), and filters the junctions into records. Everything lives for one step; clip and
// anchor bases point into the reads (owned by the read cache) until a record copies them.
//
// Threading: with more than 100 junctions in a step and a pool, the comparisons run as pool tasks, each writing
// only to its own junction; results stay in junction order. Errors: a comparison's exception is rethrown after
// every task of the step has ended. The diagnostics "Read %s has soft clips in the middle!" and
// "Unrecognized cigar operator: %d\n" go to the standard error stream and do not stop the step.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv.h"

class Read;
class FAHandle;
class thread_coop;

struct SoftClipStruct {
    uint32_t pos = 0;
    const char* clip = nullptr;
    uint32_t clipLen = 0;
    const char* anchor = nullptr;
    uint32_t anchorLen = 0;
    uint32_t side = 0;      // 0: clip left of the junction, 1: right of it
    uint32_t support = 1;
    uint32_t mapqSum = 0;
    uint32_t intrusion = 0;
    uint32_t initSupportClipLen = 0;
    std::map<uint32_t, uint32_t> intrusionTable;
    int32_t status = 0;     // 0 open, 1 merged or evaluated, 2 rejected
};

// One data evidence line.
struct JunctionRecord {
    uint32_t pos = 0;
    uint32_t end = 0;
    char type = 'L';
    std::string ref;
    std::string alt;
    uint32_t rct = 0;
    uint32_t tmapq = 0;
    uint32_t rd = 0;
};

struct JunctionStep {
    const char* contig = nullptr;
    uint32_t travStart = 0, travEnd = 0;
    const std::list<Read*>* reads = nullptr;
    const TNsv::OncoSVAlgoParam* param = nullptr;
    const TNsv* algo = nullptr;                  // decides tumor or normal per read
    const std::vector<uint64_t>* depth = nullptr;  // tumor depth over [fetchStart, fetchEnd)
    uint32_t fetchStart = 0, fetchEnd = 0;
    thread_coop* pool = nullptr;
    FAHandle* reference = nullptr;
};

// The junction records of one step, unsorted.
std::vector<JunctionRecord> detectJunctions(const JunctionStep& step);

// The comparison of one junction against the comparison reads; lo/hi: the extent of its side.
void compareJunction(const std::vector<const Read*>& reads, const std::vector<char>& readIsTumor, SoftClipStruct& j,
                     uint32_t lo, uint32_t hi, int32_t minMutLen, int32_t synMode);
