// Dedup: the second pass of duplicate marking. It reads the score file of LocusCollector back (one VCFCache
// per file), walks the reads again and has markDup decide, window by window, which reads are duplicates; every
// read goes to the BAM/CRAM output through an embedded ReadWriterAlgo, duplicates flagged 0x400 (or left out
// with --rmdup), and the per-library counters go to the metrics file. Besides that default mode it fixes mate
// information (--fun fixmate), marks reads listed by name (--dup_read_name), writes the names of the duplicates
// instead of the reads (--output_dup_read_name, plain text or an LMDB set for a ".db" path), runs the first pass
// itself (--fun score_info, wrapping a LocusCollector), and merges the partial metrics files of a sharded run
// (--merge, without inputs).
//
// Each read is handled by exactly one marking range: ranges lag the walk by readahead bases so that a read sees
// the reads downstream of it, and the first range of a work item reaches back to the work-item lower bound.
// Consensus mode fetches readbehind bases past each range on both sides, so that every family whose mates start
// at most that far apart is called from all its reads whatever the step and piece bounds; a family holding a pair
// whose mates start further apart, or on two contigs, is always called as two half families, one from each end,
// whose records are mates where each end's reads share one alignment (each end then knows the other's) and are
// written unpaired otherwise.
// RNA score files that report large read spans make the engines fetch far mates through a second read cache that
// holds only large-span records.
//
// Ownership: the algo owns its read-writer or first-pass algo, the score caches, the names output, the
// read-name filters and the large-span reference and cache; each engine owns clones of the caches and filters
// and its far reads (deleted at the end of each piece).
// Threading: engines run on walker threads; merge on the merger thread; destroyEngine takes the algo's mutex.
// Errors: option errors InvalidArgument (exit 1); output and file errors RuntimeError.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/SlidingReads.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/dedup/TagStat.h"
#include "algo/readwriter/ReadWriterAlgo.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/ReadFilter.h"

class FAHandle;
class IOHandle;
class ReadCache;
class ReadFilter;
class StringMdbSet;
class UmiContext;
class VCFCache;
class VCFHeader;

class Dedup : public Algo {
public:
    class Engine;
    class Result;

    Dedup(const AlgoContext& ctx, int argc, char** argv);
    ~Dedup() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void destroyEngine(Algo::Engine* engine) override;
    bool ignoreNoCoor() const override { return firstPass ? firstPass->ignoreNoCoor() : false; }
    // UMI mode (with or without consensus): pieces of 1/128 of the work (50 kb to 1 Mb), so that all threads
    // share it; the output does not depend on the piece size.
    uint32_t pieceLengthHint(uint64_t workBases) const override;
    // Consensus mode: min(threads, 2) engines at once, or threads / 8 (rounded up) when that is more; the other
    // threads take their batches of families. The output does not depend on it.
    int walkerCountHint(int threads) const override;
    static constexpr int kConsensusWalkers = 2;
    static constexpr int kThreadsPerConsensusWalker = 8;
    void mergePartialMetrics(int count, char** paths);

    ReadWriterAlgo* readWriter = nullptr;
    std::vector<std::string> writerArgs;
    std::string commandLine;
    LocusCollector* firstPass = nullptr;
    std::vector<std::string> firstPassArgs;
    DedupOptions options;
    DedupOptions* optionsCopy = nullptr;
    uint32_t readMask = 0x20B04;
    int mode = 1;  // 1 dedup, 2 fixmate, 0 score_info, 3 read names
    int rmdup = 0, fixmateMode = 0, fixisize = 0;
    int opticalDupPixDist = 100;
    int opticalDupHistogram = 0;
    std::vector<LibraryStats> libraryStats;
    std::vector<Histogram> libraryHistograms;
    std::string metricsPath;
    std::vector<VCFCache*> scoreCaches;
    std::vector<int> libraryOf;
    std::map<std::string, int> nameToLibrary;
    std::vector<std::string> libraryNames;
    std::string namesPath;
    bool outputNames = false;
    IOHandle* namesOutput = nullptr;
    StringMdbSet* namesDb = nullptr;
    std::vector<std::string> readNameLists;
    std::vector<ReadFilter*> readNameFilters;
    int maxReadSpan = 0;
    FAHandle* largeSpanReference = nullptr;
    ReadCache* largeSpanCache = nullptr;
    int debug = 0;
    std::mutex statsMutex;
    int cellBarcodeLen = 0, umiLen = 0;
    std::string cellBarcodeCountsPath;
    TagStat cellBarcodeCounts;
    TagStat barcodeSuperlist;
    int stepSize = -1;
    bool merging = false;
    std::map<std::string, std::string> scoreUmiOptions;  // of the score header's umi_options
    UmiContext* umi = nullptr;                      // UMI mode: families by barcode (owned)
    // Consensus mode: the pool tasks compressing the output blocks of all engines (made by the first engine).
    std::shared_ptr<BgzfTaskBudget> writeTaskBudget;

private:
    void construct(int argc, char** argv);
    void releaseOwned();
    void readScoreHeader(const VCFHeader& header);
    // models: the score-file header carrying the consensus models (consensus mode), else null.
    void setUpUmi(const std::vector<std::string>& outputs, const std::string& superlistPath, const VCFHeader* models);
};

class Dedup::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Dedup& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    virtual void processWindow(Locus rangeStart, Locus rangeEnd, std::list<Read*>& reads);

    ReadWriterAlgo::Engine* writer = nullptr;
    LocusCollector::Engine* firstPass = nullptr;
    std::vector<LibraryStats> libraryStats;
    std::vector<Histogram> libraryHistograms;
    std::string namesFilePath;
    FILE* namesFile = nullptr;
    int64_t batchStart = -1, batchEnd = -1;
    std::list<Read*> windowReads;
    SlidingReads sliding;  // keeps windowReads from one step to the next (not with far mates)
    std::vector<ReadFacts> localFacts;  // of a list that does not come from sliding
    std::set<Read*> dupSet;
    MateFixMap mateFixes;
    MateInfoByVcf mateInfo;
    std::vector<VCFCache*> scoreCaches;
    std::vector<ReadFilter*> readNameFilters;
    TagStat cellBarcodeCounts;
    FAHandle* largeSpanReference = nullptr;
    ReadCache* largeSpanCache = nullptr;
    std::multimap<std::string, Read*> farReads;
    UmiContext* umi = nullptr;  // copy of the algo's, borrowing its models (owned)
    // Consensus mode: the blocks that hold the windows' records, from their windows' stores on.
    OutputRecordBlocks recordBlocks;
    // Consensus mode: the records of the last window, written to the chunk by a pool task while the next window
    // is made, each let go once written; finishWrite waits for it.
    std::vector<KeyedRecord> writing;
    std::future<void> pendingWrite;
    // The room of the window sort (the write task's in consensus mode), kept from window to window.
    std::vector<KeyedRecord> sortScratch;
    std::vector<uint32_t> sortCounts;
    // The write task's buffers of encoded records, one per chunk in flight, kept from window to window.
    struct EncodedChunk {
        std::vector<uint8_t> bytes;
        std::vector<BamWriter::Encoded> records;
    };
    std::vector<EncodedChunk> encodedChunks;
    // Consensus mode on a pool of several threads: a window is made (fetch, pairs, clusters) while the families
    // of the window before run on the pool, and each window is written by a pool task as soon as its last family
    // has ended and the window before it is written, so that an engine holds the records of at most two
    // windows. Each of the two windows has its own UMI context (umi or umiSpare: reference window, statistics,
    // family tasks), used set and output queue, taken up again once the window is written; the reads of its
    // families stay in the cache (start stays before their least end) until its write has made its records.
    struct UmiWindow {
        UmiContext* umi = nullptr;
        Locus lower = 0, rangeStart = 0, rangeEnd = 0;
        std::set<Read*> used;
        UmiOutputQueue queue;
        OutputRecordStore store;  // of the queue's family records
        bool pending = false;     // set and cleared by the engine under writeChainLock
        uint64_t seq = 0;         // the windows' order of writing
        bool familiesDone = false, familiesFailed = false;  // under writeChainLock
        std::atomic<bool> readsReleased{false};             // its write no longer reads the window's reads
        uint64_t readsEnd = UINT64_MAX;                     // familyReadsEnd of its families
        std::promise<void> written;                         // set by its write (with the write's error)
        std::future<void> writtenFuture;
    };
    bool pipelined = false;
    UmiContext* umiSpare = nullptr;  // owned
    UmiWindow umiWindows[2];
    int umiNext = 0;  // the window made next; the other may be in flight
    // The write chain: windows are written one at a time, in seq order, by one pool task at a time.
    std::mutex writeChainLock;
    std::condition_variable writeChainIdle;
    uint64_t windowsQueued = 0, nextWrite = 0;  // under writeChainLock
    bool writeRunning = false;                  // under writeChainLock
    std::atomic<bool> discardWrites{false};     // after an error: windows not yet written are dropped
    bool writeFailed = false;                   // the chain's own: a write failed, later ones are dropped

private:
    void finishWrite();
    // Both windows, the older first.
    void finishUmiWindows();
    // After an error: waits for the tasks in flight and frees their records.
    void discardUmiWindows();
    // Waits until the window is written and takes it up for the next one; raises the error of its families,
    // else that of its write.
    void reclaimUmiWindow(UmiWindow& w);
    // Takes the window up for the range once its last use is written (reclaimUmiWindow), just before its
    // families are queued: the window's marking and grouping run while that write ends.
    void startUmiWindow(UmiWindow& w, Locus lower, Locus rs, Locus re);
    // A window's last family has ended: its write starts when it is next in turn and no write runs.
    void umiFamiliesDone(UmiWindow& w, bool failed);
    // The write chain's task: writes w, then each next window in turn whose families have ended.
    void writeUmiWindowsFrom(UmiWindow* w);
    void waitWriteChainIdle();
    Dedup* owner() const { return static_cast<Dedup*>(algo); }
    // How far a step fetches reads behind its start, and ahead of its end beyond the usual readahead.
    // Consensus mode calls a family from both mates: every pair whose mates start less than readbehind apart
    // (at least readahead) is whole in each window whose output range holds one of its reads, so that its
    // consensus does not depend on where the steps and pieces fall.
    Locus fetchBehind() const;
    Locus fetchAhead() const;
    uint32_t lowerBound(Locus rangeStart) const;
    void writeRead(Read* read, bool duplicate, bool applyFix, bam1_t* scratch);
    void markWindow(Locus lower, Locus rangeStart, Locus rangeEnd, std::list<Read*>& reads);
    // The write task's output of the sorted window records (writing) through a BAM writer.
    void writeEncodedRecords(BamWriter& bam);
    [[noreturn]] void throwUmiWriteError() const;
    // chained: called by the write chain, which makes, sorts and writes the records here, and sets readsDone
    // once the window's reads are no longer read; queue and used are then empty and no longer touched.
    void writeUmiWindow(Locus lower, Locus rangeStart, Locus rangeEnd, UmiOutputQueue& queue,
                        std::set<Read*>& used, std::atomic<bool>* readsDone = nullptr);
    // The write task's part: keys the family records from keyFrom on, sorts and writes them.
    void writeKeyedRecords(size_t keyFrom);
    void fixWindow(Locus lower, Locus rangeStart, Locus rangeEnd, std::list<Read*>& reads);
    void nameWindow(Locus lower, Locus rangeStart, Locus rangeEnd, std::list<Read*>& reads);
    bool listedByName(Read* read);
    void fetchLargeSpan(Locus b, Locus c);
    void freeFarReads();
};

class Dedup::Result : public Algo::Result {
public:
    ~Result() override;
    Algo::Result* writerResult = nullptr;
    Algo::Result* firstPassResult = nullptr;
    std::vector<LibraryStats> libraryStats;
    std::vector<Histogram> libraryHistograms;
    std::string namesFilePath;
};

// Passes paired primary mapped records whose (strand-signed) template length reaches the threshold.
class LargeSpanRawReadFilter : public RawReadFilter {
public:
    explicit LargeSpanRawReadFilter(int threshold) : threshold(threshold) {}
    bam1_t* apply(bam1_t* b, int input) override;
    bool parseOptions(const char*) override { return true; }
    RawReadFilter* clone(FAHandle*) const override { return new LargeSpanRawReadFilter(threshold); }
    std::string name = "LargeSpanRawReadFilter";
    int threshold;
};

// Number of bases the far-mate fetch intervals are padded by (large_span_intv_padding, default 200).
long largeSpanIntervalPadding();
