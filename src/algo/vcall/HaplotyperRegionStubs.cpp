// Placeholders for the region calculation of the Haplotyper engine until its own source lands.
#include "algo/vcall/Haplotyper.h"
#include "base/Exception.h"

void Haplotyper::Engine::calcRegion(const Interval&, const Interval&, const Interval&,
                                    const std::vector<const Haplotype*>&, std::vector<ReadClip>&,
                                    const std::list<Read*>&, VarMap&) {
    throw RuntimeError("Haplotyper region calculation: not built");
}

void Haplotyper::Engine::realignReadChunk(const std::vector<const Haplotype*>&, const std::vector<double>&,
                                          const Haplotype*, std::vector<ReadClip>&, uint32_t, uint32_t, int) {
    throw RuntimeError("Haplotyper realignment: not built");
}
