// Placeholders for the local assembly and reference confidence of the Haplotyper engine until their own
// sources land.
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

void Haplotyper::Engine::markIndelInformative(const char*, const uint8_t*, int, int, const char*, int, int, int, int,
                                              std::vector<int>&) {
    throw RuntimeError("Haplotyper reference confidence: not built");
}

void Haplotyper::Engine::mismatchQualSuffixSums(const char*, const uint8_t*, int, int, const char*, int, int, int,
                                                int*) {
    throw RuntimeError("Haplotyper reference confidence: not built");
}

void Haplotyper::Engine::printClipsDebug(FILE*, const std::vector<ReadClip>&) {
    throw RuntimeError("Haplotyper debug listing: not built");
}
