#include "algo/assembler/KmerPathGraph.h"

namespace GRAPH {

void KmerPathGraph::reset(int32_t newK) {
    k = newK;  // ref_source and ref_sink are left for the following build to set
    kmers.clear();
    paths.clear();
    occ_reuse = static_cast<int32_t>(occurrences.size()) - 1;
}

int32_t KmerPathGraph::takeOccurrenceList() {
    if (occ_reuse >= 0) {
        KmerThreadingInfo& info = occurrences[occ_reuse];
        info.occurrences.clear();
        info.kmerSize = k;
        return occ_reuse--;
    }
    occurrences.push_back(KmerThreadingInfo{k, {}});
    return static_cast<int32_t>(occurrences.size()) - 1;
}

}  // namespace GRAPH
