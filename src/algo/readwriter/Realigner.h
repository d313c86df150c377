// Realigner: local realignment of reads around insertions and deletions, writing every read back into one
// coordinate-sorted BAM/CRAM (a ReadWriterAlgo).
//
// Each engine walks its piece (widened by max_isize_for_matefix + 500 on both sides for context): it marks loci
// with indels in read CIGARs or in the known_sites VCFs (and known point variants close together), merges them
// into targets, hands the reads before the next target unchanged to its RealignMateFixer and realigns each
// complete target: consensus sequences from the known indels and from reads with one indel, every read that does
// not match the reference scored against each, and the reads that fit the best consensus moved (new start and
// CIGAR, OC/OP/NM, MAPQ + 10) when the improvement is large and mismatch columns fall. The fixer repairs mate
// fields and writes the records of the piece in order.
//
// Each read is written once, by the piece that holds its input position: a realignment that would move a read
// out of that piece is refused, so the chunks concatenate sorted for any thread count, piece size or shard cut.
//
// Ownership: the algo owns its VCF caches and interval map; each engine owns its cache clones, its fixer and the
// AlignedRead records of a target while it is processed. Threading: engines on walker threads (the consensus
// search of a large target runs as pool tasks); the algo's fields are read-only after construction.
// Errors: option errors InvalidArgument (status 1); write failures and internal errors RuntimeError.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/readwriter/AlignedRead.h"
#include "algo/readwriter/ReadWriterAlgo.h"
#include "algo/readwriter/RealignMateFixer.h"
#include "readdata/genome/RegionSpec.h"

class VCFCache;

class Realigner : public ReadWriterAlgo {
public:
    class Engine;
    struct Event;

    Realigner(const AlgoContext& ctx, int argc, char** argv);
    ~Realigner() override;

    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    std::vector<std::string> knownSites;
    std::vector<VCFCache*> knownCaches;
    int chunkSize = 10000;
    bool useIntervals = false;
    uint32_t targetReadMask = 0x3F0704;
    RegionMap targetIntervals;
    bool noClean = false;
    bool checkPlatform = false;
    int maxIsizeForMatefix = 3000;

private:
    void parseOptions(int argc, char** argv);
};

// The debug bit mask, from the dbglevel switch (0 when unset).
extern int realignDebugLevel;

struct LocusMark {
    uint32_t flags = 0;   // 1 indel, 2 point, 4 insertion
    int farestPos = -1;
};

struct Realigner::Event {
    Event(const char* contig, uint32_t locStart, uint32_t locStop, int farestPos, int type);
    void absorb(const Event& e);
    bool validTarget() const { return start >= 0 && stop >= start && stop - start < 500; }
    uint32_t anchor() const { return start >= 0 && int64_t(locStart) < start ? uint32_t(start) : locStart; }

    const char* contig;
    uint32_t locStart, locStop;
    int farestPos;
    int start = -1, stop = -1;
    int type;
    std::vector<int> points;
};

class Realigner::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, Realigner& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;

    void createTargets(Locus a, Locus e);
    void emit(Locus p, std::list<Read*>& reads);
    void realignTarget(const Event& target, std::list<Read*>& pending);
    void cleanReads(const Event& target, std::vector<Read*>& readsToClean,
                    std::unordered_map<Read*, realign::AlignedRead*>& cleaned);
    void outputCleanedReads(std::vector<Read*>& readsToClean, std::vector<Read*>& readsNotToClean,
                            std::unordered_map<Read*, realign::AlignedRead*>& cleaned);

    RealignMateFixer mateFixer;
    std::vector<LocusMark> marks;
    uint32_t createdUpTo = 0;
    std::vector<Event> events;
    std::vector<VCFCache*> knownCaches;
    int chunkSize;
    bool noClean, checkPlatform;
    int maxIsizeForMatefix;
    bool useIntervals;
    const RegionMap* targetIntervals;
    size_t intervalCursor = 0;
    const std::vector<RegionSpec>* contigIntervals = nullptr;
    Read* lastOutputRead = nullptr;

private:
    bool cleanable(const Read* r) const;
};

namespace realign {

// Quality sum of the read's mismatches when its aligned bases are laid at offset from its own place in seq.
int scoreReadAtOffset(const Read* read, const std::string& seq, int leftMostIndex, int lead, int trail, int offset,
                      int threshold);
// Best (score, offset) of the read over every placement in seq.
void bestReadOffset(const std::string& seq, int leftMostIndex, const AlignedRead& read, int& bestScore,
                    int& bestOffset);
int cigarMismatchScore(const Read* read, const std::string& ref, int leftMostIndex);
using ReadPlacements = std::vector<std::pair<int, int>>;  // (index into altReads, offset in the consensus)
Consensus* findBestCon(const std::string& ref, int leftMostIndex, const std::vector<AlignedRead*>& altReads,
                       std::vector<Consensus>& cons, ReadPlacements& out);
Consensus* findBestConCoop(thread_coop* coop, const std::string& ref, int leftMostIndex,
                           const std::vector<AlignedRead*>& altReads, std::vector<Consensus>& cons,
                           ReadPlacements& out, int chunkSize);
bool cleaningReducesMismatch(const std::vector<AlignedRead*>& altReads, const std::string& ref, int leftMostIndex,
                             FILE* debug);

}  // namespace realign
