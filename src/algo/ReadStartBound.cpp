/*
 * Computes per step the bound for read starts and the end of the read fetch, both from the context
 * alone, and collects the names of unfitted reads in a process-wide set under one mutex.
 */
#include "algo/ReadStartBound.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/genome/RegionSpec.h"

uint32_t readStartLowerBound(const AlgoContext& ctx, uint32_t stepStart) {
    const RegionSpec* item = ctx.shard.source;
    if (!item || stepStart != item->start) return stepStart;
    int32_t group = ctx.shard.group;
    if (group > 0 && ctx.work_list && static_cast<size_t>(group) <= ctx.work_list->size()) {
        // group is the item's index in the work list, so group - 1 is its predecessor; the test
        // above keeps that index valid.
        const RegionSpec& previous = (*ctx.work_list)[static_cast<size_t>(group) - 1];
        if (previous.contig && item->contig && strcmp(previous.contig, item->contig) == 0) return previous.end;
    }
    return 0;
}

namespace {
std::mutex g_unfittedMutex;
std::set<std::string> g_unfitted;
std::string g_unfittedFirst;
}  // namespace

void noteUnfittedRead(const char* name, uint16_t flag) {
    std::string key = name ? name : "";
    std::lock_guard<std::mutex> lock(g_unfittedMutex);
    if (g_unfitted.empty()) g_unfittedFirst = key;
    key += '/';
    // Flag 83 gives '1' and flag 163 gives '2', so the two mates of a pair count separately
    // although they share a name.
    key += char('0' + ((flag >> 6) & 3));
    g_unfitted.insert(std::move(key));
}

uint64_t takeUnfittedReads(std::string* firstName) {
    std::lock_guard<std::mutex> lock(g_unfittedMutex);
    const uint64_t n = g_unfitted.size();
    if (firstName) *firstName = g_unfittedFirst;
    g_unfitted.clear();
    g_unfittedFirst.clear();
    return n;
}

uint32_t readFetchEnd(const AlgoContext& ctx, uint32_t stepEnd) {
    if (!ctx.intervals && ctx.contig && stepEnd >= ctx.contig->length) return INT32_MAX;
    return stepEnd;
}
