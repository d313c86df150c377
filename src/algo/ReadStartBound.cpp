#include "algo/ReadStartBound.h"

#include <cstring>
#include <vector>

#include "algo/algo.h"
#include "readdata/genome/RegionSpec.h"

uint32_t readStartLowerBound(const AlgoContext& ctx, uint32_t stepStart) {
    const RegionSpec* item = ctx.shard.source;
    if (!item || stepStart != item->start) return stepStart;
    int32_t group = ctx.shard.group;
    if (group > 0 && ctx.work_list && static_cast<size_t>(group) <= ctx.work_list->size()) {
        const RegionSpec& previous = (*ctx.work_list)[static_cast<size_t>(group) - 1];
        if (previous.contig && item->contig && strcmp(previous.contig, item->contig) == 0) return previous.end;
    }
    return 0;
}
