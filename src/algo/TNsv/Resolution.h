// Breakend and insertion resolution: candidates become "bnd_%u" mate pairs and "ins_%d" lines, scored by the
// QualScore ramps. A hit is consumed by the first candidate that uses it. The first breakend pass (connected
// mode) and the insertion pass count well-scored ends in ConnectedBNDCounts.
//
// Threading: run on the clustering step's thread, one after another; no locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/TNsv/SVOutput.h"

class FAHandle;
struct Contig;

struct ResolveParams {
    int minGap = -500;
    int maxGap = 1000;
    int gapMargin = 500;
    int fullOffsetWeight = 0;
    double countThreshold = 30;
    double filterThreshold = 30;
};

void ResolveBNDs(const SVRunContext& run, const BndMap& candidates, std::vector<PMUGroup>& groups,
                 const ResolveParams& p, const QualScore& qs, ConnectedBNDCounts& counts, FILE* out,
                 FAHandle* reference, bool connectedMode, const std::vector<const Contig*>& contigs,
                 uint32_t& bndCounter);
void ResolveBNDs2ndRnd(const SVRunContext& run, const BndMap& candidates, std::vector<PMUGroup>& groups,
                       const ResolveParams& p, const QualScore& qs, ConnectedBNDCounts& counts, FILE* out,
                       FAHandle* reference, const std::vector<const Contig*>& contigs, uint32_t& bndCounter);
void ResolveInsertions(const SVRunContext& run, const InsMap& candidates, FILE* out, std::vector<PMUGroup>& groups,
                       ConnectedBNDCounts& counts, const QualScore& qs, int unused, double filterThreshold,
                       double countThreshold, int& insCounter, uint32_t minPairSupport, FAHandle* reference,
                       const std::vector<const Contig*>& contigs);
