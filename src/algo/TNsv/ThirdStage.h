// Third SV stage: read-pair range processing over chunks of 1,000,000 bases in windows of 1,000. Per window it
// counts the read pairs that support the breakend candidates of the read-pair ranges, pairs hits joined by
// discordant pairs into new breakend candidates, and counts half-mapped pairs next to hits for the insertion
// candidates; at the end of the chunk it merges its results into the run-wide maps under the run's locks.
//
// Threading: the parts of the chunks (ThirdStageChunk), many at once on pool threads. Per-part state is private;
// each pool thread keeps one reference copy and one read-cache clone per run for its lifetime. The shared hits, hit
// index, ranges and groups are only read, apart from the candidates' atomic read-pair counters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/TNsv/ReadPairRanges.h"
#include "algo/TNsv/TNsv.h"

class FAHandle;
class ReadCache;
class VCFCache;
struct Contig;

struct ThirdStageShared {
    SVRunContext* run = nullptr;
    FAHandle* reference = nullptr;
    const VCFCache* evidence = nullptr;
    const ReadCache* reads = nullptr;
    uint32_t step = 1000;
    const std::vector<const Contig*>* contigs = nullptr;
    const std::unordered_set<std::string>* filteredReads = nullptr;
    bool collectBnds = true;
    bool collectIns = true;
    const std::vector<PMUGroup>* groups = nullptr;
    unsigned minSVSize = 150;
    unsigned maxSVSize = 1000000;
    unsigned minMatchLen = 40;
    const std::map<std::string, int>* contigIds = nullptr;
    BndMap* bndCandidates = nullptr;
    InsMap* insCandidates = nullptr;
    const RPRangeIndex* rpRanges = nullptr;
    unsigned lookBack = 0;
    const HitPosIndex* hitPosIndex = nullptr;
    unsigned pads[2] = {520, 620};
    unsigned minPairSupport = 10;
    int sampleIndex = 0;
    const TNsv::OncoSVAlgoParam* svParam = nullptr;
    const std::vector<PointMtStruct*>* hits = nullptr;
    unsigned kmerSize = 20;
    uint64_t totalBases = 0;
    uint64_t* processedBases = nullptr;
    double startTime = 0;
};

// The hit position index: per side class and contig, position -> (first hit index, count).
HitPosIndex BuildHitPosIndex(const std::vector<PointMtStruct*>& hits, const std::vector<unsigned>& hitContig,
                             size_t contigCount);
// The k-mer size of the stage: min(20, minMatchLen) cut to a multiple of 4, at most 32.
unsigned ThirdStageKmerSize(unsigned minMatchLen);

// One chunk whose windows are cut into parts of partWindows consecutive windows, so that the parts of a chunk can
// run at once: runPart(k) on any thread (each part has its own state), then join() puts the parts together in
// order, which gives what one pass over the windows gives (a hit pair met in several parts is matched alike in
// each and keeps one record with the summed counts) and pairs the half-mapped hits; file() then adds the chunk's
// candidates to the run-wide maps and its bases to the progress. Filing the chunks in their order makes the maps
// the same for any thread count.
class ThirdStageChunk {
public:
    ThirdStageChunk(const ThirdStageShared& s, unsigned contigIndex, std::string contigName, uint32_t chunkStart,
                    uint32_t chunkEnd, uint32_t leftPad, uint32_t rightPad, uint32_t contigEnd, size_t partWindows);
    ~ThirdStageChunk();
    ThirdStageChunk(const ThirdStageChunk&) = delete;
    ThirdStageChunk& operator=(const ThirdStageChunk&) = delete;

    size_t parts() const { return parts_.size(); }
    void runPart(size_t k);
    void join();
    void file();

private:
    struct Part;
    const ThirdStageShared& s_;
    unsigned contigIndex_;
    std::string contigName_;
    uint32_t chunkStart_, chunkEnd_, contigEnd_, ownedEnd_ = 0;
    std::vector<uint32_t> windows_;  // window starts
    std::vector<std::unique_ptr<Part>> parts_;
    std::map<unsigned, std::vector<BNDIndex>> insertions_;
};

// A whole chunk on the calling thread, in one part.
void RunThirdStage(const ThirdStageShared& s, unsigned contigIndex, const std::string& contigName, uint32_t chunkStart,
                   uint32_t chunkEnd, uint32_t leftPad, uint32_t rightPad, uint32_t contigEnd);
