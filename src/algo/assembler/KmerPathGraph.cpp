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

namespace {
thread_local std::vector<std::unique_ptr<KmerPathGraph>> spareGraphs;
}  // namespace

std::unique_ptr<KmerPathGraph> KmerPathGraph::take() {
    if (spareGraphs.empty()) return std::make_unique<KmerPathGraph>();
    std::unique_ptr<KmerPathGraph> g = std::move(spareGraphs.back());
    spareGraphs.pop_back();
    return g;
}

void KmerPathGraph::giveBack(std::unique_ptr<KmerPathGraph> g) {
    if (!g || spareGraphs.size() >= 2) return;
    g->k = 0;
    g->ref_source = g->ref_sink = -1;
    g->kmers.clear();
    g->paths.clear();
    g->occurrences.clear();  // they point into the reads of the attempt that used them
    g->occ_reuse = -1;
    spareGraphs.push_back(std::move(g));
}

}  // namespace GRAPH
