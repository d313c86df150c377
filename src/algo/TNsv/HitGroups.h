// Hit records of the SV core: merging hits that describe one junction into a group, read-support sums, the
// contig numbering of the breakend stages, and the second stage: one seed-match task per hit.
//
// Threading: GroupMatchingHits, the sums and IndexContigsWithHits run on the driver's thread. FindSeedBndsForHit
// runs as concurrent pool tasks that only read hits and groups; they file their record under out[contig][index]
// (so the result does not depend on the thread count) under the run's output lock, and count progress under its
// progress lock. Each pool thread keeps one work buffer for its lifetime.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/PackedSeq.h"
#include "algo/TNsv/SVCoreRecords.h"
#include "algo/TNsv/SVOutput.h"

struct Contig;

using HitMap = std::map<std::string, std::vector<PointMtStruct>>;
using HitPtrMap = std::map<std::string, std::vector<PointMtStruct*>>;

bool GroupMatchingHits(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const PointMtRef& refA,
                       const PointMtRef& refB, WordPool& arena);
uint32_t GroupReadSupport(const std::vector<PMUGroup>& groups, const HitMap& hits, int n, const PointMtStruct* hit);
uint32_t GroupsReadSupport(const std::vector<PMUGroup>& groups, const HitMap& hits,
                           const std::vector<const PointMtStruct*>& list);
std::map<std::string, int> IndexContigsWithHits(const std::vector<Contig>& contigs, std::vector<const Contig*>& out,
                                                const HitPtrMap& hits);

struct SeedStageParams {
    int minSupport = 0;
    unsigned minLength = 0;
    unsigned k = 16;
    unsigned minDistance = 0;
    unsigned maxDistance = 2147483647u;
    unsigned minExtension = 10;
    int shift = 60;
    unsigned long total = 0;
    double startTime = 0;
    unsigned long bufferWords = 4096;
};

void FindSeedBndsForHit(SVRunContext& run, HitPtrMap::const_iterator it, unsigned index,
                        const std::vector<PMUGroup>& groups, const HitPtrMap& all, const SeedStageParams& p,
                        BndMap& out, const std::map<std::string, int>& contigIndex, unsigned long& progress);
// Adds a count to the stage's progress and prints the progress line when the percentage passes a multiple of 5.
void AddSvProgress(SVRunContext& run, const char* stage, unsigned long count, unsigned long& progress,
                   unsigned long total, double startTime);
