#include "algo/assembler/MultiKmerAssembler.h"

#include "base/Exception.h"

void MultiKmerAssembler::runLocalAssemblyByTrace(GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) {
    throw InvalidArgument("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
}

void MultiKmerAssembler::setPruneParam(const PruneParam& param, int32_t depth, int32_t maxPaths) {
    pruneParam = param;
    dp = depth;
    maxInitHapCnt = maxPaths;
}
