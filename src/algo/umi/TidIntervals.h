// Training regions by contig index: an interval list (named contigs) matched against the contigs of the input
// header, for the locus statistics that address positions by contig index as the reads do.
// Errors: InvalidArgument "Empty interval %s\n" and "Invalid interval %s: %s not found in input header\n".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/genome/Contig.h"

class IntervalList;

namespace UMI_MODEL {

struct TidInterval {
    int32_t tid;
    uint32_t start;  // 0-based
    uint32_t end;    // exclusive
};

// The intervals of list by header index, contigs in byte-wise name order; name labels the messages.
std::shared_ptr<std::vector<TidInterval>> makeTidIntervals(const char* name, const IntervalList& list,
                                                           const std::vector<Contig>& contigs);

}  // namespace UMI_MODEL
