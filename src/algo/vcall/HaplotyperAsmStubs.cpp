// Placeholders for the local assembly and the engine side of the reference confidence of the Haplotyper
// engine until their own sources land.
#include "algo/vcall/Haplotyper.h"
#include "base/Exception.h"

void Haplotyper::Engine::assembleTask(AssemblyTask*) { throw RuntimeError("Haplotyper assembly: not built"); }

void Haplotyper::Engine::calcInactivePiece(Locus, Locus) {
    throw RuntimeError("Haplotyper reference confidence: not built");
}

void Haplotyper::Engine::accumulateRefConfidence(Locus, Locus, Locus, Locus, const std::vector<ReadClip>&, int,
                                                 int) {
    throw RuntimeError("Haplotyper reference confidence: not built");
}
