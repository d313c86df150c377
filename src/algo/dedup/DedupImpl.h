// The read-cluster core of duplicate marking: what one window of reads becomes in each pass.
//
// The collecting pass (collectScores) writes one score line for every paired read whose mate lies too far away
// to share its window; the line sits at the mate's position, so that the marking pass finds it when it reaches
// the mate (MateInfoByVcf, lookupMateInfo). The marking pass (markDup) pairs the candidate reads of a window,
// completes pairs with distant mates from those lines, sorts pair and fragment records so that duplicates are
// adjacent with the best record last, and fills the duplicate set, the per-library counters and the
// optical-duplicate histograms. Mate fixing (fixMate, fixMateOfPair, fixMateFromInfo) records corrected mate
// flags and template lengths in a MateFix map that the caller applies when it writes the reads.
//
// A read is "counted" by a window call when lo <= pos < hi and end > mid: the caller's lagging range, so that
// every read is counted by exactly one call.
// Contig indexes are those of the merged input header, which the reads' tid and mtid already carry.
// Ownership: the records and clusters point at reads of the caller's list and own nothing but their vectors.
// Threading: each call runs on its caller's thread and puts its sorts and the score-line parsing on the pool.
// Errors: a corrupt score file raises RuntimeError "Dedup: score info fie is in incorrect format or corrupted".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/dedup/DedupRecords.h"
#include "readdata/variant/VCFCache.h"

class BAMRead;
class Read;
class ReadFileHeader;
class VcfLineRecordHelper;
class thread_coop;
class UmiContext;
struct ReadGroup;
struct bam1_t;

// The option block both passes share, in this order.
struct DedupOptions {
    int32_t pair_start_dist_thr = 600;
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t clip = 1;
    int32_t score_info_reduce = 0;
    int32_t output_dup_read_name = 0;
    int32_t rna = 0;
    int32_t single_ended = 0;
    int32_t coord_tol = 0;
    int32_t coord_end5_only = 0;
};

// ---- per-read quantities --------------------------------------------------------------------------------------

// Forward read: pos minus leading soft clips; reverse read: end - 1 plus trailing soft clips (clips count 0
// with clip 0).
int unclippedEnd5(const Read* read, int clip);
// Sum of the base qualities 15..127 (bytes of 128 and above, 255 meaning missing, count nothing).
uint32_t readScore(const Read* read);
// Library index of a read (its read group's entry), -1 for a read without a known read group.
int libraryOfRead(const Read* read, const std::vector<int>& libraryOf);

// What the passes take from a read, gathered in one visit of it: a window holds thousands of reads scattered over
// the heap and each read is in several windows, so every later visit would miss the cache again.
struct ReadFacts {
    Read* read;
    uint64_t end;       // overlap end: a read of no reference length covers one base
    uint64_t nameHash;  // hashName of a paired read with a name, else 0 (marking facts only)
    uint64_t nameKey;   // nameOrderKey of a paired read with a name, else 0 (marking facts only)
    uint32_t pos;
    uint32_t extFlag;
    int32_t tid;
    int32_t mtid;
    int32_t pos5;       // unclippedEnd5 with the setup's clip
    int32_t library;    // libraryOfRead (marking facts only)
    uint32_t score;     // readScore (marking facts only)
    uint8_t named;      // paired with a name: takes part in pairing by name (marking facts only)
    uint8_t mateNear;   // mateExpectedNear
    uint8_t nameInKey;  // a named read whose whole name is in nameKey (at most 8 bytes) (marking facts only)
    // What the training pick reads (facts with options): whether the CIGAR skips reference (hasRefSkip), and
    // whether |isize| is under kTrainingNearInsert.
    uint8_t refSkip : 1;
    uint8_t nearInsert : 1;
    // The reference span with the soft clips, from max(0, pos - leading clip) to end + trailing clip (settled
    // facts only; other facts hold 1 and 0, a start past the end).
    int64_t clippedStart;
    int64_t clippedEnd;
    bool operator==(const ReadFacts&) const = default;
};

// The insert size under which a training read's mate counts as near.
constexpr int kTrainingNearInsert = 600;

// What appendReadFacts fills: without options only read, end, pos, extFlag, tid and mtid; with them pos5 and
// mateNear too; with marking also the name hash, library and score.
struct FactsSetup {
    const DedupOptions* opt = nullptr;
    const std::vector<int>* libraryOf = nullptr;  // required with marking
    int clip = 1;
    bool marking = false;
    // The read's lazily found fields (decoded bases, BI/BD places) filled as it joins: the family tasks of two
    // windows in flight may read one read at once. The facts then hold the clipped span too.
    bool settle = false;
};

// The facts the marking pass takes (with the options' clip), and those the collecting pass takes (clip 1).
FactsSetup markingFactsSetup(const DedupOptions& opt, const std::vector<int>& libraryOf);
FactsSetup scoreFactsSetup(const DedupOptions& opt);

uint64_t hashName(const char* s);
// The first 8 bytes of a name (those after its end taken as 0) as a big-endian number: two names whose keys
// differ compare as their keys do, and equal keys whose last byte is 0 are equal names.
inline uint64_t nameOrderKey(const char* s) {
    uint64_t v = 0;
    int i = 0;
    for (; i < 8 && s[i]; ++i) v = v << 8 | (uint8_t)s[i];
    return v << (8 * (8 - i));
}
// Whether a name has at most 8 bytes, so that its nameOrderKey holds all of it: two such names are equal exactly
// when their keys are, and such a name never equals a longer one.
inline bool nameFitsKey(const char* s) {
    for (int i = 0; i < 8; ++i)
        if (!s[i]) return true;
    return !s[8];
}
// Runs fill(c) for every chunk c < chunks, on the caller and on up to helpers pool threads that come free: each
// takes the next chunk left until none is. A helper that starts late finds nothing left and ends (its state is
// shared, so it may outlive this call); the caller waits only for the chunks under way. The first error of a
// chunk is raised once all have ended. Without a pool of several threads, or with one chunk, the caller runs them
// in order.
void runChunksShared(thread_coop* pool, size_t chunks, size_t helpers, const std::function<void(size_t)>& fill);
// Appends the facts of the reads [first, last) to out, in order.
void appendReadFacts(const FactsSetup& setup, std::list<Read*>::const_iterator first,
                     std::list<Read*>::const_iterator last, std::vector<ReadFacts>& out);
// The same into out[0 .. distance(first, last)).
void fillReadFacts(const FactsSetup& setup, std::list<Read*>::const_iterator first,
                   std::list<Read*>::const_iterator last, ReadFacts* out);
// The same for the reads of an array, [first, last).
void fillReadFacts(const FactsSetup& setup, Read* const* first, Read* const* last, ReadFacts* out);

// Libraries numbered from 0 in order of first appearance over the read groups of the header; a read group
// without LB belongs to the library named by the empty text.
void buildLibraryTable(const ReadFileHeader* header, std::vector<int>& libraryOf,
                       std::vector<std::string>& libraryNames, std::map<std::string, int>& nameToLibrary);

// ---- per-library counters and histograms ----------------------------------------------------------------------

enum LibraryCounter {
    kChimericPaired, kDuped, kDupedChimericPaired, kDupedPaired, kDupedUnpaired, kIsizeErrors, kOpticalDup,
    kPaired, kReads, kRErrors, kSecondarySupplementary, kUErrors, kUnmapped, kUnpaired, kQcfail,
    kLibraryCounterCount
};
extern const char* const kLibraryCounterNames[kLibraryCounterCount];

struct LibraryStats {
    int64_t counts[kLibraryCounterCount] = {};
    int64_t& operator[](int i) { return counts[i]; }
    int64_t operator[](int i) const { return counts[i]; }
    LibraryStats& operator+=(const LibraryStats& o) {
        for (int i = 0; i < kLibraryCounterCount; ++i) counts[i] += o.counts[i];
        return *this;
    }
};

// Values counted in equal bins from min, capped at max. With the defaults bin i counts the value i + 1.
struct Histogram {
    std::vector<int> bins;
    double binsize = 1.0;
    double min = 1.0;
    double max = 2147483647.0;
    double largest = 1.0;  // largest value seen

    void add(double x);
    // Requires equal min and binsize.
    Histogram& operator+=(const Histogram& other);
    // No bins; the largest value seen back to min.
    void reset();
};

// ---- reference-skip intervals ---------------------------------------------------------------------------------

bool hasRefSkip(const Read* read);
void getRefSkips(const uint32_t* cigar, int n, uint32_t start, RefSkips& out);
void getReadRefSkips(const Read* read, RefSkips& out);
// Adds the read's intervals that the list lacks, then sorts the list when the read had any.
void mergeRefSkips(const Read* read, RefSkips& out);
void getPairRefSkips(const Read* read1, const Read* read2, RefSkips& out);

// ---- graph components -----------------------------------------------------------------------------------------

// Connected components of the undirected graph over the vertices 0..largest endpoint: one vector per component,
// vertices ascending, components ordered by their smallest vertex. Returns their number.
int groupConnectedComponents(const std::deque<std::pair<int, int>>& edges, std::vector<std::vector<int>>& groups);

// ---- read clusters --------------------------------------------------------------------------------------------

std::string pairClusterName(const PairInfo& info);
std::string singleClusterName(const SingleInfo& info);

class ReadCluster {
public:
    virtual ~ReadCluster() = default;
    int id = 0;
    std::string name;
    std::string text;  // filled by the UMI consensus, not here
};

class PairedReadCluster : public ReadCluster {
public:
    int64_t spanStart = INT64_MIN;
    int64_t spanEnd = INT64_MAX;
    std::vector<std::pair<BAMRead*, BAMRead*>> pairs;
    std::vector<int> scores;
};

class SingleReadCluster : public ReadCluster {
public:
    int64_t pos = INT64_MIN;
    std::vector<BAMRead*> reads;
    std::vector<int> scores;
};

typedef std::deque<PairedReadCluster> PairedReadClusterArray;
typedef std::deque<SingleReadCluster> SingleReadClusterArray;

// Clusters from sorted records; ids count on from 0 over both arrays, pair runs first. pairOrder, when given,
// holds the places of the pair records in sorted order (as many as there are records); the records themselves
// are then read through it. A pool, when given, takes tasks of many records (finding the runs, and filling the
// clusters of large runs); the clusters do not depend on it.
void buildReadClusters(const std::vector<PairInfo>& pairs, const std::vector<SingleInfo>& singles,
                       PairedReadClusterArray& pairClusters, SingleReadClusterArray& singleClusters,
                       const std::vector<uint32_t>* pairOrder = nullptr, thread_coop* pool = nullptr);
// True when the run of pc holds incomplete pairs and was turned into the single cluster sc.
bool reclassify_pc(PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& info);

// ---- score lines and mate information -------------------------------------------------------------------------

struct MateInfo {
    int pos5 = 0;
    int score = 0;
    int flags = 0;    // status << 16 | flag of the mate
    int ordinal = 0;
    int end = 0;      // mate end, 0 until lookupMateInfo fills it
    std::vector<uint32_t> cigar;
};

class MateInfoBase {
public:
    virtual ~MateInfoBase() = default;
    // The record of the read's mate, or null.
    virtual MateInfo* lookup(const Read* read) = 0;
};

// The score-file lines of one stretch, keyed so that a read finds the line its mate left at its position. The
// lines are found through an open-addressing table over their keys; of lines with equal keys the first one in
// the events' order is kept. The room of one load (records, their CIGARs and names, the table) is used again by
// the next, as every window of a pass loads its own stretch.
class MateInfoByVcf : public MateInfoBase {
public:
    struct Key {
        uint32_t pos;
        int nameKey;       // twice the name hash, plus 1 when the line's read is not read 1
        const char* name;  // into the name store
    };
    struct Entry {
        Key key;
        MateInfo info;
    };
    // The records of a run of events, in their order: the first `count` of `entries` (those after them are
    // spare room), with their names in `names`.
    struct Chunk {
        std::vector<Entry> entries;
        size_t count = 0;
        std::vector<char> names;
        bool error = false;
    };

    MateInfoByVcf() = default;
    ~MateInfoByVcf() override;
    MateInfoByVcf(const MateInfoByVcf&) = delete;
    MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

    // Replaces the contents with the events' lines; 20,000-event chunks are parsed on the pool (may be null).
    void load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool);
    MateInfo* lookup(const Read* read) override;
    // Fills the chunk with the records of events [from, to); stops at the first malformed line (error).
    static void parseEvents(Chunk& chunk, const std::vector<const VCFCache::Event*>& events, size_t from, size_t to);
    // Parses one INFO text into a record (its CIGAR's room is used again); false when it is malformed. name and
    // nameLength give the read name's place in the text.
    static bool parseInfo(const char* info, MateInfo& out, const char*& name, size_t& nameLength);
    // The number of distinct keys.
    size_t size() const { return size_; }

    static constexpr size_t kChunkEvents = 20000;

private:
    void clear();
    // Enters every chunk's records into the table in order, skipping keys already in it.
    void buildTable();
    std::vector<Chunk> chunks_;
    size_t chunkCount_ = 0;      // chunks in use
    std::vector<uint32_t> slots_;  // 0 for an empty slot, else 1 + chunk * kChunkEvents + record
    size_t size_ = 0;
    bool corrupt_ = false;
};

// The ×131 hash of a name over signed bytes, 32-bit wrapping.
int nameHash(const char* name);

// True when the read's mate is expected in the same window (same contig, or no contig, and closer than
// pair_start_dist_thr): such mates are paired by name, never through score lines.
bool mateExpectedNear(const DedupOptions& opt, const Read* read);

// (record or null, looked up): a mate expected in the window (same contig, or no contig, and closer than
// pair_start_dist_thr) is not looked up.
std::pair<MateInfo*, bool> lookupMateInfo(const DedupOptions& opt, MateInfoBase* source, const Read* read);

// Formats a read's score line ("%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%s;%s\n") into line; returns its length.
size_t formatScoreLine(std::string& line, const Read* read, int pos5, uint32_t score, int order);

// ---- mate fixing ----------------------------------------------------------------------------------------------

struct MateFix {
    int flag;
    int isize;
};
typedef std::map<Read*, MateFix> MateFixMap;

void fixMate(const DedupOptions& opt, MateInfoBase* mates, int lo, int mid, int hi, const std::list<Read*>& reads,
             uint32_t mask, MateFixMap& fixes);
void fixMateOfPair(MateFixMap& fixes, Read* a, Read* b, int lo, int mid, int hi);
void fixMateFromInfo(MateFixMap& fixes, Read* read, int mateFlags, int mateEnd, int lo, int mid, int hi);

// ---- marking and collecting -----------------------------------------------------------------------------------

// Number of optical duplicates in a run of n sorted pair records (the representative included).
int countOpticalDuplicates(const PairInfo* first, int n, int lo, int mid, int hi, int dist);

// Raw records to write (owned by the queue's holder) with the read group of the read they stem from.
typedef std::deque<std::pair<bam1_t*, const ReadGroup*>> UmiOutputQueue;

// Fills the duplicate set for one window (see the header comment). fixes may be null (no mate fixing). facts,
// when given, are the reads' marking facts in list order (clip as in opt); otherwise they are gathered here.
// With a UMI context the window's clusters go to its families instead: the counted reads that take no part and
// the families' records (representative or consensus, and duplicates) are appended to queue, and dups holds only
// the reads the families replaced; no duplicate counter changes.
void markDup(const DedupOptions& opt, thread_coop* pool, MateInfoBase* mates, int lo, int mid, int hi,
             const std::list<Read*>& reads, uint32_t mask, std::set<Read*>& dups, const std::vector<int>& libraryOf,
             std::vector<LibraryStats>& stats, int opticalDist, std::vector<Histogram>& histograms,
             MateFixMap* fixes, const std::vector<ReadFacts>* facts = nullptr, UmiContext* umi = nullptr,
             UmiOutputQueue* queue = nullptr);

// Adds the window's score lines for reads that start in [lo, hi) to the sorter; with a UMI context also the
// window's error-model training data to the context's allele counts. facts, when given, are the
// reads' facts in list order with pos5 and mateNear (clip 1); otherwise they are gathered here.
void collectScores(thread_coop* pool, int lo, int hi, const std::list<Read*>& reads, uint32_t mask,
                   const std::vector<int>& libraryOf, const DedupOptions& opt, VcfLineRecordHelper& sorter,
                   int allMates, const std::vector<ReadFacts>* facts = nullptr, UmiContext* umi = nullptr);

// Spare lists for the windows of a pass, on any thread: a window takes one (with the room a window before it gave
// it) and gives it back once its stage is done, so that a deep window's lists do not take fresh pages each time.
// A list given back is emptied, or, through giveFilled, keeps its elements for its next taker to overwrite (a deep
// window's records are not constructed afresh, one after another, before they are filled). At most `kept` lists
// stay; others given back are freed.
template <class T>
class ListShelf {
public:
    explicit ListShelf(size_t kept) : kept_(kept) {}
    // Empty, or holding the elements of a list given back through giveFilled.
    std::vector<T> take() {
        std::lock_guard<std::mutex> guard(lock_);
        if (spare_.empty()) return {};
        std::vector<T> list = std::move(spare_.back());
        spare_.pop_back();
        return list;
    }
    void give(std::vector<T>& list) {
        list.clear();
        giveFilled(list);
    }
    void giveFilled(std::vector<T>& list) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (spare_.size() < kept_ && list.capacity() > 0) {
                spare_.push_back(std::move(list));
                return;
            }
        }
        std::vector<T>().swap(list);
    }

private:
    const size_t kept_;
    std::mutex lock_;
    std::vector<std::vector<T>> spare_;
};

// The spare per-window lists of the UMI training: its pair table, pair records (given back filled) and their
// sorted places.
struct UmiTrainingShelves {
    explicit UmiTrainingShelves(size_t kept) : pairLists(kept), pairInfos(kept), orders(kept) {}
    ListShelf<std::pair<uint32_t, uint32_t>> pairLists;
    ListShelf<PairInfo> pairInfos;
    ListShelf<uint32_t> orders;
};

// The reads of a window that the UMI error-model training takes, picked while the window's list and facts are
// at hand, with the unclipped 5' end (clip as in the options) and the traits of each: the training may then run
// after the list has moved on, as long as the reads themselves stay alive.
struct UmiTrainingReads {
    static constexpr uint8_t kNearMate = 1, kPaired = 2;  // |isize| < kTrainingNearInsert; flag 1
    int lo = 0, hi = 0;                                   // the window's scored range
    std::vector<Read*> work;
    std::vector<int32_t> pos5;
    std::vector<uint8_t> traits;
    UmiTrainingShelves* shelves = nullptr;  // where the window's own lists come from and go back to; may be null
};
// Same-named reads of `reads` that both pass the pair mask, as the places in reads of (first met, second met) in
// the order the second mate is met, appended to pairs. Null entries of reads take no part. A pool, when given,
// takes tasks of a deep window; the pairs do not depend on it.
void pairReadsByName(const std::vector<Read*>& reads, std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                     thread_coop* pool);
// Sorts the pair records of a training window as PairInfoCmp with byName and umiMode does, for records without
// UMI text or reference skips (as the window makes them). A pool, when given, takes tasks of a deep window; the
// order does not depend on it. With order given, the records of a deep window sorted on the pool stay where they
// are and order gets their places in sorted order (a sorted copy of the records would be made afresh for every
// deep window); otherwise the records are sorted in place and order is left empty.
void sortTrainingPairs(std::vector<PairInfo>& infos, thread_coop* pool, std::vector<uint32_t>* order = nullptr);
// Makes the pair records of a deep training window on the pool, run by run, in order: make(first, end, out) writes
// the records of the pairs [first, end) that it keeps at out[0..] and returns their number (at most end - first).
// records may hold records already (a list given back filled): they are overwritten, and it ends with the records
// made, in order, and nothing else. Runs behind one that kept fewer records than pairs are moved up.
void placeTrainingRecords(thread_coop* pool, size_t count, std::vector<PairInfo>& records,
                          const std::function<size_t(size_t, size_t, PairInfo*)>& make);
// Fills out with the reads of the list whose extended flag shares no bit with mask and that skip no reference;
// facts as for collectScores. A pool, when given, takes tasks of a deep window's facts; the pick does not depend
// on it.
void pickUmiTrainingReads(int lo, int hi, const std::list<Read*>& reads, uint32_t mask, const DedupOptions& opt,
                          const std::vector<ReadFacts>* facts, UmiTrainingReads& out, thread_coop* pool = nullptr);
// Appends to out the reads that pickUmiTrainingReads picks from the list's reads that start at or after from (the
// list in position order), keeping its window.
void appendUmiTrainingReads(const std::list<Read*>& reads, uint32_t from, uint32_t mask, const DedupOptions& opt,
                            const std::vector<ReadFacts>* facts, UmiTrainingReads& out, thread_coop* pool = nullptr);
// The error-model training data of a picked window: its deep positions, then the observations of its UMI
// families, added into the context's current allele counts (the context is changed: one call at a time on it).
// The picked lists are freed (left empty) once taken; the window's own lists come from the picked shelves, when
// given, and go back there.
void collectUmiTrainingData(thread_coop* pool, UmiTrainingReads& picked, const std::vector<int>& libraryOf,
                            const DedupOptions& opt, UmiContext& umi);

// Fragment grouping with a coordinate tolerance (coord_tol > 0): sorts the records, marks exact copies, links
// the remaining representatives whose pos5 and pos3 lie within tolerance of each other (same other keys),
// labels the connected components (group) and marks every record of a label but its last (dup). Records hold
// the vector index of their run's representative in rep (valid between the two sorts). verbosity > 0 prints
// the timing of large graphs.
void groupFragmentsByGraph(std::vector<SingleInfo>& records, int byName, int umiMode, int tolerance, int verbosity,
                           thread_coop* pool);
// Splits every single-read cluster of several reads into its tolerance groups (nothing with coord_tol 0); the
// new clusters keep their source's name and text.
void regroupSingleClusters(const DedupOptions& opt, SingleReadClusterArray& clusters, thread_coop* pool);
