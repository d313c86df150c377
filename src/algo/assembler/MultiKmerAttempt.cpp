// One assembly attempt of the multi-k path-graph assembler, and the graph files both assemblers write.
#include "algo/assembler/MultiKmerAssembler.h"

#include "base/Exception.h"

std::unique_ptr<KmerPathAssembly> MultiKmerAssembler::buildKmerPathGraph(const GRAPH::ReadSequenceList&,
                                                                         const Haplotype&, int) const {
    throw RuntimeError("MultiKmerAssembler::buildKmerPathGraph not built");
}

bool fixupKmerPathGraph(GRAPH::KmerPathGraph&, GRAPH::KmerPathGraph&, std::vector<HaplotypeInfo>&, bool, bool, bool,
                        const MultiKmerAssembler::PruneParam&, bool, bool) {
    throw RuntimeError("fixupKmerPathGraph not built");
}
