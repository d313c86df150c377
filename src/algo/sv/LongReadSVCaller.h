// The calling stage of LongReadSV: read clips around candidates, consensus haplotypes, calls and the VCF.
//
// SvCaller groups the called-candidate list into clusters and the clusters into shards (one pool task each),
// and writes the sorted calls. SvCaller::Engine is the per-shard engine: its own reference copy and read-cache
// clones; it gathers the clips of the reads around a region (anchors at both flanks, records of one read
// combined, the primary record fetched through "SA" when needed), groups the clips into consensus clusters,
// refines each consensus by majority vote, attaches one-sided clips, aligns the consensus haplotypes to the
// reference and turns their indel events into alleles with support and phase (the parts of one event that the
// alignment split are joined; gaps whose flanks do not match the reference are no events).
// Determinism: the shards are called independently and their calls are gathered in shard order, then sorted
// stably by edge, so the VCF does not depend on the thread count. Haplotype BAM records are pushed under a lock
// into the writer's position-ordered heap.
// Errors: writer failures are RuntimeError ("SvCaller..."); broken invariants raise RuntimeError naming them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/sv/LongReadSV.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/reads/ReadClip.h"

class FAHandle;
class VCFCache;
class VCFWriter;
class VCFHeader;
class HapBamWriter;
class thread_coop;

// Reverse complement into out (upper case; every letter but A, C, G, T in either case becomes N).
void reverseComplement(const char* s, int n, std::string& out);
// len bases next to the stored offset off (after it in the orientation of the result when after is set).
bool extractReadBases(const Read* read, int off, int len, bool after, bool revcomp, std::string& out);

namespace lrsv {
// The process's peak resident memory in MiB, for the debug lines.
int peakMiB();
// Whether the read is stored reverse-complemented.
bool isReverse(const Read* r);
// Frees the calling thread's alignment working storage (kept from pair to pair otherwise).
void releaseAlignmentStorage();
}  // namespace lrsv

struct AlignedClip {
    ReadClip rc;                   // read, [soff, eoff), reference start/end (sloc/eloc) of a spanning clip
    std::vector<uint32_t> cigar;   // against the consensus
    int32_t consStart = 0, consEnd = 0;
    bool reversed = false;
    bool spanning = false;
    mutable std::string seq;       // cached reverse complement
    int32_t nMatch = 0, nMismatch = 0, nGap = 0, nExt = 0, maxGap = 0;

    // The clip's bases (null, 0 when soff > eoff).
    std::pair<const char*, int> getSeq() const;
    int length() const { return rc.eoff - rc.soff; }
};

using ConsensusCluster = std::pair<std::string, std::vector<AlignedClip>>;

struct ReadSvClip {
    struct End {
        int32_t id = -1;
        Read* read = nullptr;
        int32_t pos = 0;
        int32_t fullOff = 0;
        int32_t off = 0;
    };
    End bnds[2];
    void print(FILE* out) const;
};

struct SVCalledCandidate : SVCandidate {
    std::vector<std::string> consensuses;
    std::vector<int32_t> alleleDepths;
    std::vector<int32_t> alleleCounts[3];
    std::vector<std::set<std::string>> alleleReads[3];
    std::string phaseId;
    int32_t haplotypeCount = 0;
    std::vector<std::vector<int32_t>> alleleHaplotypes;
    int32_t caseFlags = 0;
    int32_t clusterId = -1;
    int32_t candidateIndex = -1;

    SVCalledCandidate() = default;
    explicit SVCalledCandidate(const SVCandidate& c) : SVCandidate(c) {}
};

using SvCluster_t = std::vector<SVCalledCandidate*>;
using SvShard_t = std::deque<SvCluster_t>;

// Grouping of clips by their size against the reference window; each group seeded by a median clip.
void clusterConsensusByDist(int refLen, std::vector<AlignedClip>& clips, std::vector<ConsensusCluster>& groups,
                            const LongReadSV::Param& param, bool verbose);
// Majority vote of the aligned clips; true when the consensus changed.
bool updateConsensus(std::string& consensus, std::vector<AlignedClip>& clips, bool verbose);
// Two neighbouring I/D operations whose shorter length is at least min.
bool hasLinkedIndel(const std::vector<uint32_t>& cigar, int min);
bool hasLinkedIndel(const Cigar& cigar, int min);
// Aligns the clip to the consensus (1/-4/-6/-1), indel or soft-clip overhangs; fills the counters.
void alignToConsensus(const std::string& consensus, AlignedClip& clip, bool verbose, bool indelOverhang);
void alignClusterToConsensus(const LongReadSV::Param& param, ConsensusCluster& cluster);
void clusterConsensus(std::vector<AlignedClip>& clips, std::vector<ConsensusCluster>& clusters,
                      const LongReadSV::Param& param, bool verbose);
void refineClusterConsensus(const LongReadSV::Param& param, ConsensusCluster& cluster, int index);
// Acceptance of an aligned clip: max gap, matches against L and against the clip length.
bool clipAccepted(const LongReadSV::Param& param, const AlignedClip& clip, int L);
// The single-operation move of a leading indel: 1M, the indel, the rest shortened by one.
void shiftLeadingIndel(Cigar& cigar);
// Edge-order clusters and shards of the candidate list.
void splitRange(int maxSpan, int maxCount, const std::vector<int>& ends, const std::vector<int>& starts,
                const std::vector<int>& gaps, int s, int e, std::vector<int>& cuts);

class SvCaller {
public:
    class Engine;

    const LongReadSV::Param* param = nullptr;
    thread_coop* pool = nullptr;
    FAHandle* reference = nullptr;
    ReadCache* reads = nullptr;
    VCFCache* bndCache = nullptr;
    HapBamWriter* hapWriter = nullptr;
    VCFHeader* header = nullptr;
    FILE* caseFile = nullptr;
    const std::vector<Contig>* contigs = nullptr;
    const std::map<std::string, int>* contigMap = nullptr;
    std::vector<SVCalledCandidate>* candidates = nullptr;
    std::string output;
    int currentContig = -1;
    std::mutex hapLock;   // serialises pushes into the haplotype writer
    std::mutex caseLock;

    void call();
    void callShard(int s, SvShard_t& clusters, std::deque<SVCalledCandidate>& out);
    void clusterCandidates(std::deque<SvShard_t>& shards);
    void splitCluster(const SvCluster_t& cluster, SvShard_t& parts);
    // Writes one record or nothing.
    void saveRecord(VCFWriter& writer, const SVCalledCandidate& sv);
    // Type and size of a record by its consensus lengths (SIG_BND, 0, 1 or 6).
    int recordType(const SVCalledCandidate& sv, int& size) const;
};

class SvCaller::Engine {
public:
    explicit Engine(SvCaller* caller);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void getReadClips(ReadCache* cache, Locus start, Locus end, bool checkSupport,
                      const std::map<std::string, int>& supporting, Locus stableStart, Locus stableEnd,
                      std::list<Read*>& reads, std::map<std::string, ReadSvClip>& clips,
                      std::vector<AlignedClip>& aligned);
    Read* fetchMainRead(Read* read);
    void matchDanglingReadsByKmer(const std::map<std::string, ReadSvClip>& clips,
                                  std::vector<ConsensusCluster>& haps);
    void matchDanglingReadsByAlignment(const std::map<std::string, ReadSvClip>& clips,
                                       std::vector<ConsensusCluster>& clusters, std::vector<AlignedClip>& unsupported);
    void callFromConsensus(int tid, Locus start, Locus end, const std::vector<unsigned char>& ref,
                           const std::list<Read*>& reads, const std::vector<ConsensusCluster>& clusters,
                           std::vector<AlignedClip>& unsupported, bool joint, bool noBaseCheck, bool weighted,
                           std::deque<SVCalledCandidate>& out);
    int callRegionBases(int tid, Locus start, Locus end, std::deque<SVCalledCandidate>& out);
    int callLongDelByConsensus(const SVCalledCandidate& c, std::deque<SVCalledCandidate>& out);
    int callCandidateBasesByConsensus(const SVCalledCandidate& c, std::deque<SVCalledCandidate>& out);
    void callSingleCanidate(const SVCalledCandidate& c, std::deque<SVCalledCandidate>& out);
    // Deletes the reads fetched so far and empties the primary-record look-up cache.
    void releaseFetched();

    FAHandle* reference = nullptr;
    ReadCache* cache = nullptr;
    ReadCache* cache2 = nullptr;
    VCFCache* bndCache = nullptr;
    SvCaller* caller = nullptr;
    const LongReadSV::Param& param;
    Locus lastLoc = 0;
    std::list<Read*> fetched;

private:
    // What the engine's read caches keep of each read.
    ReadCache::Compaction readCompaction() const;
    int callByTwoClusters(const SVCalledCandidate& c, bool longDel, std::deque<SVCalledCandidate>& out);
    void writeHapBam(Locus start, Locus end, const std::string& contig, const std::list<Read*>& reads,
                     std::vector<class Haplotype*>& haps, std::vector<std::vector<AlignedClip>>& hapClips,
                     std::vector<AlignedClip>& unsupported);
    void fetchRef(int tid, Locus s, Locus e, std::vector<unsigned char>& ref);
};
