// GVCFtyper: joint genotyping of gVCFs. Reads many bgzipped, indexed gVCF files (one or more samples each),
// merges their headers into one cohort header, merges their records site by site (merged REF and ALTs,
// spanning deletions "*", breakend alleles joined through their BNDHAP haplotypes), moves every sample's
// GT/PL/AD/SAC/DP/ML onto the merged alleles and genotypes the cohort into one VCF with its index.
//
// Two modes give the same bytes. Sharded (default): each walker's ShardEngine reads its pieces from its own
// clones of the input caches and writes a temporary VCF per piece, which the variant-calling base appends in
// piece order. A piece that continues a contig first replays, without writing, the chain of variant records
// that reaches its start, so that the spanning deletions called before the piece are known; every site is
// written by the piece that holds its position. Streaming (io_threads > 0): the walkers only report their step
// boundaries; the Streamer cuts the contig into windows at those boundaries (steps joined up to about a
// million input bases or 4 kb, cut back before a variant record that crosses the window end), reads them on its
// reader pool, runs their sites on its site pool (one StreamHandler per thread, twice as many windows queued)
// and writes finished windows in genome order straight into the output. Within a run of adjoining pieces the
// reads of the next two windows are queued behind a window's own, on the guess that no variant record crosses
// its end (a window that a crossing record moves is read again); the last read of each window hands it to the
// site pool (with copies of the records its sites use: the input caches hold only the windows being read) and
// starts the reads of the one after those; the streamer's own thread writes, and takes over at contig changes,
// gaps and the queue's limits.
//
// Ownership: the algo owns its input caches, the streamer (init to close) and, through the base, the writer
// and the annotators (GTFixer first). Engines point at the algo's Param, sample maps and ploidies, which are
// read-only while engines run; each engine owns its site state and, for a ShardEngine, its cache clones.
// Threading: construction, init, close and addStats on the main thread; ShardEngine/StreamEngine on their
// walker; merge (and the streamer's planning and writing) on the merger thread; the window chain on the
// reader pool's threads; StreamHandlers on the site pool's threads, one each.
// Errors: option and set-up errors are InvalidArgument "GVCFtyper: <message>"; data errors while merging a
// site (corrupt FORMAT column, inconsistent PL/AD/SAC/ML lengths) are RuntimeError naming the site and
// sample; both end the run and no output is put in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "base/io/BGZFHandle.h"
#include "readdata/genome/Locus.h"
#include "readdata/variant/Allele.h"
#include "readdata/variant/VCFCache.h"

class FAHandle;
class thread_coop;

class GVCFtyper : public VariantCallAlgo {
public:
    struct Param {
        int max_alt_alleles = 100;  // 0: no limit
        int min_bndhap_match = 20;
        bool uniquify_samples = false;
        bool model_inputs = false;
        int io_threads = 0;
        int io_qdepth = 0;
        int io_winsize = 0;
        int io_minskip = 0;
    };

    // Per output sample, the values of one site that the likelihoods do not carry.
    struct SampleData {
        struct Carried {
            int valueLength, valueOffset, keyLength, keyOffset;
            const char* text;  // the record line the offsets count from
            bool ml;
        };
        int depth = -1;
        int gq = -1;  // -1 none, -2 likelihoods made from GQ, >= 0 GQ from model scores
        std::vector<int> counts;  // genotype allele counts per merged allele; empty: no called GT
        std::vector<int> ad;
        std::vector<int> sac;
        std::vector<Carried> carried;
        void reset() {
            depth = -1;
            gq = -1;
            counts.clear();
            ad.clear();
            sac.clear();
            carried.clear();
        }
    };

    // One input's record at the current position. During a site the flags word of each ALT holds its code in
    // the merged list: 0 <NON_REF>, n > 0 merged ALT n, -1 the merged "*", -2 not applicable (counts as REF).
    struct SiteInput {
        const VCFCache::Event* record = nullptr;
        const char* ref = nullptr;
        int refLength = 0;
        std::vector<Allele> alts;

        void setRecord(const VCFCache::Event* event);
        void reset();
        int code(size_t j) const { return (int32_t)alts[j].flags; }
        // Fills the allele map, the likelihoods and the sample values of the input's written samples; returns
        // the sum of their reference scores.
        double remapSampleValues(const char* contig, const std::vector<int>& sampleMap, std::vector<int>& alleleMap,
                                 std::vector<int>& scratch, std::vector<GenotypeLikelihoods>& gls,
                                 std::vector<SampleData>& data, const std::vector<std::string>& names,
                                 int mergedAlts);
        // Adds the input's PL gains to the allele scores (pruning to max_alt_alleles).
        void scoreAlleles(const char* contig, const std::vector<int>& sampleMap, std::vector<int>& scores,
                          std::vector<int>& scratch, const std::vector<std::string>& names);
    };

    struct SpanningDeletion {
        const char* contig;
        int start, end;
    };

    class Engine;
    class ShardEngine;
    class StreamEngine;
    class StreamHandler;
    class StreamResult;
    class Streamer;
    struct StreamTask;

    GVCFtyper(const AlgoContext& ctx, int argc, char** argv);
    ~GVCFtyper() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void destroyEngine(Algo::Engine* engine) override;
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // Pieces are whole windows of the inputs' linear index.
    static constexpr uint32_t kPieceWindow = 16384;
    uint32_t pieceLengthHint(uint64_t workBases) const override;
    uint32_t tailPieceLengthHint(uint32_t pieceLength) const override;
    uint32_t traverseGroupHint() const override;
    int walkerCountHint(int threads) const override;
    bool usesTempDirAfterWalk() const override { return false; }
    // The most inputs whose blocks a sharded walker parses whole (see ShardEngine::init).
    static constexpr size_t kWholeBlockInputs = 16;
    // An engine holds a few blocks of each input.
    bool walkerReleasesHeap() const override { return false; }

    void mergeVCFHeaders();

    Param param;
    std::vector<std::string> inputPaths;
    std::vector<std::string> annotationRequests;
    std::vector<std::vector<int>> sampleMaps;
    std::vector<VCFCache*> inputCaches;  // owned
    std::vector<int> ploidies;
    Streamer* streamer = nullptr;         // owned, streaming mode only
    bool mergeMode = false;

    // The streamer's site and reader pools. Their threads are started on the walkers' pool while the inputs'
    // headers are read, and the streamer takes them over once they are running.
    struct StreamPools {
        std::unique_ptr<thread_coop> site, reader;
        std::future<void> siteStarted, readerStarted;
        // Waits for both starts; a thread that could not start raises its failure here.
        void wait();
        ~StreamPools();
    };
    std::unique_ptr<StreamPools> streamPools;
    std::vector<std::future<void>> streamerGone;  // the streamer's and the input caches' deletion (see close)
    // Threads of the streamer's pools: one site thread per walker thread, and a reader thread per group of
    // inputs, or up to io_threads of them when there are fewer groups (the rest inflate ahead, as many as the
    // processors leave beside the groups and the site threads).
    static int streamSiteThreads(const AlgoContext& ctx);
    static int streamReaderThreads(int ioThreads, size_t inputs, int siteThreads);
    void startStreamPools();
};

// The reference window of a range: [start - 10, end + 110) clipped to the contig; end shrinks to the contig end.
// An empty vector: nothing of the range can be processed.
void fetchRefWindow(FAHandle* ref, const char* contig, Locus start, Locus& end, std::vector<char>& bases,
                    Locus& winStart, Locus& winEnd);

// The first position of the chain of variant records (not reference blocks) that reaches start, through
// overlapping records of any input (start itself when none does). Moves the caches' windows there.
Locus variantChainStart(const std::vector<VCFCache*>& caches, Locus start, std::vector<const VCFCache::Event*>& scratch);
// Whether a piece continues the walk of its work item (so that what lies before it was walked too).
bool continuesWorkItem(const Shard& shard);

// Likelihoods over the merged alleles from one sample's PL over the input's alleles (allele map: input allele
// of each merged allele).
void remapLikelihoods(const std::vector<int>& alleleMap, const std::vector<int>& pl, int ploidy,
                      std::vector<double>& out, GenotypeIndex& merged, GenotypeIndex& input);

// Tries to fold breakend ALT a into merged breakend ALT b (b never shorter); on success b's haplotype may be
// cut to the agreeing part and a takes b's bases, length and flags.
bool mergeBndHap(Allele& a, Allele& b, std::string& aHap, std::string& bHap, const GVCFtyper::Param& param);

// Text splitting of FORMAT values: "." alone gives nothing.
void parseGenotypeAlleles(const char* text, int length, std::vector<int>& out);
void parseIntList(const char* text, int length, std::vector<int>& out);

// Whether every input is model-scored (true), none is (false); some but not all: InvalidArgument.
bool checkInputTypes(const std::string& algo, const std::vector<char>& marks);

class GVCFtyper::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, GVCFtyper& algo);
    ~Engine() override;

    // Merges, genotypes and (when the emit rules allow) writes the site at pos. Nothing is written for a
    // position below writeFrom (the replay of a variant-record chain before a piece).
    void processSite(const char* contig, Locus pos, std::vector<SiteInput>& inputs, Locus winStart, Locus winEnd,
                     const std::vector<char>& bases, const std::vector<const VCFCache::Event*>& known);
    // Sets each input's record at p from its events (file order): the first that starts at p, else the first
    // that covers it; cursor[i] passes the events that ended before p. True when the position is to be
    // processed (a record starts there, or the emit mode is not variant and a record covers it).
    bool selectRecords(const std::vector<std::vector<const VCFCache::Event*>>& events, std::vector<size_t>& cursor,
                       Locus p);
    // The allele-count call of a merged site: number of ALTs kept (> 0), 0 not written, -1 a reference call.
    int callSite(const char* contig, Locus pos, const Allele& ref, std::vector<Allele>& alts,
                 std::vector<GenotypeLikelihoods>& gls, double& qual, bool snp);

    const Param* param;
    const std::vector<std::vector<int>>* sampleMaps;
    const std::vector<int>* ploidies;
    GVCFtyper* gvcf;
    Locus writeFrom = 0;

    std::vector<Allele> mergedAlts;
    std::vector<char> extension;
    std::vector<std::string> bndHaps;
    std::vector<std::vector<int>> alleleMaps;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<SampleData> sampleData;
    std::list<SpanningDeletion> deletions;
    std::map<std::string, Annotator::RawData*> accumulators;
    std::vector<SiteInput> inputs;
    std::vector<int> scratch;
    std::vector<int> scores;

private:
    bool pruneAlleles(const char* contig, std::vector<SiteInput>& in);
    void mergeBreakends(std::vector<SiteInput>& in, Locus pos);
    void accumulateInfo(const SiteInput& in, Locus pos, int depthSum, const std::vector<int>& alleleMap);
    // The accumulator of an INFO key (made on first use; null for a key that is not accumulated).
    Annotator::RawData* accumulator(const char* key, size_t length);
    int writeSampleFormats(const SiteInput& in, size_t input);
    struct BreakendAlt {
        Allele* allele;
        size_t column;
        const VCFCache::Event* record;
    };
    std::vector<BreakendAlt> bndScratch;
    std::vector<int> rawMap;
    std::string infoKey;
    std::string carriedKey;
    std::vector<std::pair<std::string, Annotator::RawData*>> accumulatorList;  // accumulators by first use
};

class GVCFtyper::ShardEngine : public GVCFtyper::Engine {
public:
    ShardEngine(const AlgoContext& ctx, GVCFtyper& algo);
    ~ShardEngine() override;
    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

private:
    void run(Locus first, Locus second);

    std::vector<VCFCache*> caches;
    std::vector<std::vector<const VCFCache::Event*>> events;
    std::vector<size_t> cursor;
    std::vector<Locus> positions;
    bool firstStep = true;
};

class GVCFtyper::StreamResult : public Algo::Result {
public:
    std::vector<unsigned int> steps;
};

class GVCFtyper::StreamEngine : public Algo::Engine {
public:
    StreamEngine(const AlgoContext& ctx, GVCFtyper& algo);
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    Streamer* streamer;
    std::vector<unsigned int> steps;
};

// One window of the streaming mode.
struct GVCFtyper::StreamTask {
    struct Output {
        std::string text;
        Locus start, end;
    };
    // A record copied for the window's sites: its event's span and number of columns, followed by the parsed
    // line (as VCFCache::Event::line: length bytes with its terminator), from which the event is made again.
    struct Record {
        int32_t pos, end;
        uint32_t length;
        uint32_t columns;
        const char* text() const { return reinterpret_cast<const char*>(this + 1); }
        char* text() { return reinterpret_cast<char*>(this + 1); }
        void makeEvent(VCFCache::Event& e) const;
    };
    const char* contig = nullptr;
    Locus start = 0, end = 0;
    Locus writeFrom = 0;  // positions before it are processed but not written
    std::atomic<Locus> emitStart{0}, emitEnd{0};
    // The highest end of the variant records that start in the window (its start when none does): where a
    // record crosses the window's end, the window is cut back before it.
    std::atomic<Locus> variantEnd{0};
    Locus refStart = 0, refEnd = 0;
    std::vector<char> bases;
    std::vector<const VCFCache::Event*> known;
    std::vector<std::vector<const Record*>> records;  // per input, in file order, once handed on
    // While the window is read: its events per input, pointing into the caches, until it is handed on.
    std::vector<std::vector<const VCFCache::Event*>> loadEvents;
    // Inputs read on a guess: beside each input's events, their pos and end, noted by the reader that marked
    // them. The thread that copies the window's records picks them from these, not from the events, which
    // another thread's cache holds. Empty otherwise (the events are read).
    // Resized per window and written whole by the marking: left uninitialised.
    struct Span {
        int32_t pos, end;
    };
    using Spans = std::vector<Span, UninitAllocator<Span>>;
    std::vector<Spans> loadSpans;
    std::unique_ptr<std::atomic<uint8_t>[]> flags;
    std::vector<Output> output;
    std::vector<std::future<void>> futures;  // the site task's, once the window is handed on
    std::atomic<int> busy{0};
    // Set while the window's records are still to be copied by its site task: until then the input caches keep
    // them (see Streamer::keepFrom).
    std::atomic<int> uncopied{0};
    // The reads of the window still running, plus one share for the thread that posts them; whoever ends
    // last hands the window on to the site pool, works out where the next window starts (nextCut,
    // nextLoaded) and starts it, so that no window waits for the streamer's thread to wake up.
    std::atomic<int> readersLeft{0};
    Locus limit = 0;  // the end of the walk when the window was loaded
    // The last window of a walk that no later window continues (before a gap, a contig change or the run's
    // end): a variant record crossing its end is processed here whole instead of in a next window.
    bool last = false;
    Locus nextCut = 0, nextLoaded = 0;
    Locus flagsLength = 0;  // room in flags (kept when the window is reused)
    bool handedOn = false;
    std::exception_ptr loadFailure;  // under the streamer's loadMutex
    // The copies of records point into chunks from the streamer's pool (and records longer than a chunk into
    // one allocation each), given back when the sites end.
    std::vector<char*> chunks;
    std::vector<char*> largeRecords;
};

class GVCFtyper::StreamHandler : public GVCFtyper::Engine {
public:
    explicit StreamHandler(Streamer& streamer);
    ~StreamHandler() override;
    void exec(Locus first, Locus second) override;
    void writeRecord(const VariantContext& rec) override;
    void processTask(StreamTask& task);

    Streamer* streamer;
    std::vector<StreamTask::Output>* outputList = nullptr;
    std::string line;  // the written record's text
    std::vector<uint32_t> sitesBefore;  // the copy's scratch (see Streamer::copyRecords)

private:
    // selectRecords over a window's record copies, whose events are made in two slots per input, taken in
    // turn, so that an input's event changes its address whenever its record changes.
    bool selectCopies(const StreamTask& task, std::vector<size_t>& cursor, Locus p);
    std::vector<VCFCache::Event> slots;
    std::vector<const StreamTask::Record*> slotRecords;
};

class GVCFtyper::Streamer {
public:
    Streamer(const AlgoContext& ctx, GVCFtyper& algo);
    ~Streamer();

    void submit(const Shard& shard, const std::vector<unsigned int>& steps);
    void waitForTurn(const Shard& shard);
    // Processes and writes everything still pending and ends the last contig; errors of reader or site tasks
    // and of writing are raised here.
    void finish();
    // After finish: no window starts from now on, the output's last blocks are compressed on the walkers' pool
    // and the writer goes back to the algo. The pools' threads leave in the destructor, which the algo runs on a
    // walker thread while it closes the output.
    void beginStop();

    const AlgoContext* ctx;
    GVCFtyper* algo;
    std::unique_ptr<FAHandle> reference;  // used by one thread at a time: the chain's, or the streamer's
    VCFWriter* writer;
    VCFCache* dbsnp;
    VCFCache* given;
    std::vector<StreamHandler*> handlers;
    std::map<std::string, std::vector<std::pair<Locus, Locus>>> intervals;
    bool hasIntervals = false;
    const char* contig = nullptr;
    std::mutex mutex;
    std::condition_variable cond;
    int nextPiece = 1;
    int pending = 0;
    std::unique_ptr<thread_coop> sitePool;
    std::unique_ptr<thread_coop> readerPool;
    bool stopping = false;

    // Gives the task's record copies back (any thread).
    void giveChunks(StreamTask& task);

private:
    // The inputs one reader task reads, in order: each group's reads run one at a time and in the order
    // posted, so that a window's reads of the group's caches may be followed at once by a read ahead into the
    // next window while the next window is still being worked out.
    struct ReaderGroup {
        size_t first = 0, last = 0;
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<std::function<StreamTask*()>> jobs;  // a read that ends its window returns it
        bool running = false;
        // The failure of a read ahead, raised by the group's next window (or by drainReaders): the same reads
        // that the windows would have made.
        std::exception_ptr failure;
        // A read that would wait for a block still being inflated gives up its thread instead (parks): the task
        // that inflates the block takes the group's reads up again, with the block's events parsed on its own
        // thread. The group stays running meanwhile. parking is set by the read (on the group's thread); park
        // tells the read's thread and the task's apart, whichever comes first (kPark* values).
        bool parking = false;
        std::atomic<int> park{0};
    };
    static constexpr int kParkNone = 0, kParkSet = 1, kParkWoken = 2, kParkLeft = 3;
    // Whether the group's read of input i to end waits for a block being inflated: the group is then parked
    // on it (see ReaderGroup::parking) and the read gives up its thread.
    bool parkGroup(ReaderGroup& group, size_t input, Locus start, Locus end);
    bool parkReads = false;
    // The group taken up again by the task that inflated the block it was parked on.
    void unparkGroup(ReaderGroup& group);
    // The steps of one piece still to be turned into windows (from steps[next]).
    struct PlanPiece {
        std::vector<unsigned int> steps;
        size_t next = 1;
    };
    std::vector<std::unique_ptr<ReaderGroup>> readerGroups;
    // The reference bases of the windows, read ahead a span of kRefSpanBases (or to the contig end) at a time
    // by a site pool task with a handle of its own: a window's own read (the reference's pages touched the
    // first time, the line ends dropped) is, after the inputs' reads, the chain's largest cost per window. A
    // window that no span read holds yet reads its own bases, as before.
    struct RefSpan {
        std::vector<char> bases;  // [start, start + bases.size()) of contig
        const char* contig = nullptr;
        Locus start = 0;
        bool clipped = false;  // the contig ends at the span's end
        bool holds(const char* c, Locus from, Locus to) const;
    };
    static constexpr Locus kRefSpanBases = 1 << 16;
    RefSpan refSpan, nextRefSpan;
    std::future<void> nextRefSpanRead;  // valid while nextRefSpan is being read
    std::unique_ptr<FAHandle> spanReference;
    // As fetchRefWindow, for the window [t.start, end) of the chain's contig (the chain's thread only).
    void fetchWindowBases(StreamTask& t, Locus& end);
    // The reads of the known sites, in order as well: the reads of a window and of those guessed after it may
    // all be queued at once.
    std::unique_ptr<ReaderGroup> dbsnpGroup;
    // Queues a read on its group. A group that is not running is started at once, or, given starts, added to
    // them for startGroups.
    void post(ReaderGroup& group, std::function<StreamTask*()> job, std::vector<ReaderGroup*>* starts = nullptr);
    // Starts the groups on the reader pool through one task, which starts the others before it runs the first
    // group's reads itself: the poster (the thread that hands the windows on) wakes one reader thread, not one a
    // group. Empties starts.
    void startGroups(std::vector<ReaderGroup*>& starts);
    // Runs the group's queued reads in order. The read that ends its window leaves the group's later reads to
    // another reader thread (when the pool has more than one) and hands the window on. Its tasks have no future
    // (each read keeps its failure in its window): what else may fail there, an allocation, ends the program.
    void runGroup(ReaderGroup& group);
    // Waits until no read of any group is queued or running; raises a failed read ahead.
    void drainReaders();

    // The window chain; the members from planMutex to writeStart are under planMutex. The chain is busy
    // while a window is being read (loading); it stalls when the next window would pass the queue's limits
    // (more than io_qdepth windows waiting to be written, or the oldest io_winsize behind its end) or while
    // kWaitingWindows windows wait for a site thread beside one running on each (see busyWindows), and idles
    // when the plan is used up. The streamer's thread writes, restarts a stalled chain and, with the chain
    // idle (when it may use cut, loaded and writeStart alone), handles contig changes, gaps and the windows
    // after a contig's last step.
    std::mutex planMutex;
    std::condition_variable planCond;
    Locus cut = 0;
    Locus loaded = 0;
    std::deque<PlanPiece> plan;
    bool planOpen = false;  // a piece starting at planEnd continues the plan
    Locus planEnd = 0;
    std::unique_ptr<StreamTask> loading;
    std::deque<std::unique_ptr<StreamTask>> queue;  // handed on, in genome order, not yet written
    std::vector<std::unique_ptr<StreamTask>> spareTasks;
    bool stalled = false;
    Locus stallEnd = 0;
    bool halted = false;
    std::exception_ptr chainFailure;
    Locus shardEnd = 0;
    // Nothing before the start of this run's walk on the contig, or after its end, is written.
    Locus writeStart = 0;

    // The windows after the loading one, read on the guess that each starts where the one before it ends (no
    // variant record crosses that end), so that their reads run while the windows before them end theirs and
    // the readers always have the next window's reads queued. Until the window before it is handed on, each
    // keeps a share of its own (its poster's); that window then takes it over as the next one when the guess
    // held (it is then the window the plan gives), or voids it with those after it.
    std::deque<std::unique_ptr<StreamTask>> aheads;
    std::vector<std::unique_ptr<StreamTask>> voided;  // guesses that failed, while their reads still run
    bool guessHeld = true;  // the last window handed on ended where it was cut: guessing again pays
    // The end that pickEnd would take from the plan with the chain at cut and loaded (its piece's end in
    // pieceEnd), without taking it.
    bool peekEnd(Locus cutAt, Locus loadedAt, Locus& end, Locus& pieceEnd) const;
    // With loading posted: starts guessed windows after it while the plan has their ends and the queue room.
    void startAheads(std::unique_lock<std::mutex>& lock);
    void voidAheads();
    // Recycles a void guess whose reads have all ended; false when task is not one.
    bool dropVoided(StreamTask* task);
    // Guessed windows pay where a window's reads are few (few inputs: the hand-off between windows bounds the
    // reading); with many inputs every reader is busy within a window, and each guess would hold every input's
    // blocks as well. A guessed window's reads take the place of the groups' reading ahead.
    static constexpr size_t kGuessDepth = 1;
    static constexpr size_t kGuessMaxInputs = 16;
    size_t guessDepth = kGuessDepth;
    // Takes the next window end from the plan.
    bool pickEnd(Locus& end);
    bool mayStart(Locus end) const;
    // The queue's limits alone (see mayStart).
    bool queueAllows(Locus end) const;
    // Where the window after one ending at end will likely end (the groups read ahead to there).
    Locus nextWindowEnd(Locus end) const;
    // Starts the next window of the plan, or the one ending at end when given (a last one with last, see
    // StreamTask::last); returns the window when this thread released its last share (its reads all ended: the
    // caller goes on with it).
    StreamTask* startNext(std::unique_lock<std::mutex>& lock, Locus end, bool last = false);
    bool prepareTask(StreamTask& task, Locus end);
    // Posts the window's reads, each group's followed by a read ahead to ahead (when past the window and no
    // window is read on a guess); the input caches keep their records from keepFrom on (the windows being
    // read), the dbsnp cache from knownFrom on (the windows whose sites still run).
    void postReads(StreamTask& task, Locus keepFrom, Locus knownFrom, Locus ahead);
    // Called by each read of the loading window as it ends: true for the last.
    bool release(StreamTask& task, std::exception_ptr failure);
    // Hands window task on to the site pool and goes on with the windows after it while their reads end
    // before this thread posts them.
    void windowRead(StreamTask* task);
    void handOn(StreamTask& task);
    // Replaces the events of a window handed on by copies of those its sites in [es, ee) may take, so that the
    // input caches need keep nothing for it: a window waits in the queue holding only what its sites use.
    // Inputs read on a guess are few and their copy is one thread's: their windows' site tasks copy it first,
    // off the chain; with many inputs the groups copy their own inputs' records as the window is handed on.
    // sitesBefore is the caller's scratch.
    void copyRecords(StreamTask& task, Locus es, Locus ee, std::vector<uint32_t>& sitesBefore);
    void copyInputRecords(StreamTask& task, size_t first, size_t last, Locus es, Locus ee,
                          const std::vector<uint32_t>& sitesBefore);
    // Where reads posted now keep the input caches' records from: from, or the start of the oldest window
    // handed on whose records are still to be copied (under planMutex). It never moves back: a window is
    // handed on only from the loading one, which no read posted earlier kept less of.
    Locus keepFrom(Locus from) const;
    char* takeChunk(StreamTask& task);
    static constexpr size_t kRecordChunkBytes = 32 << 10;
    std::vector<uint32_t> sitesBefore;  // of the window being handed on: per position from es, the sites before
    std::mutex chunkMutex;
    std::vector<char*> spareChunks;
    // The event lists of windows handed on, for the windows read next (under chunkMutex): only the few windows
    // being read need them, and every window kept for reuse would otherwise hold a window's worth per input.
    std::vector<std::vector<const VCFCache::Event*>> spareEventLists;
    void giveEventList(std::vector<const VCFCache::Event*>& list);
    // Windows handed on whose sites have not ended. Beyond one running on each site thread and kWaitingWindows
    // waiting for one, a window would only hold its records longer: the sites would not end sooner.
    std::atomic<int> busyWindows{0};
    int siteThreads = 1;
    static constexpr int kWaitingWindows = 2;
    StreamTask* advance(StreamTask& task, std::exception_ptr failure);
    void siteDone(StreamTask& task);
    // A spare task (or a new one) for the window from start on in the current contig, within limit.
    std::unique_ptr<StreamTask> takeTask(Locus start, Locus limit);
    void recycle(std::unique_ptr<StreamTask> task);
    // Writes finished windows and restarts a stalled chain until done() holds (checked under planMutex).
    void serve(const std::function<bool()>& done);
    void startChain();
    void drainChain();
    // With the chain idle at the end of a walk: reads and hands on what is left of it, [cut, loaded), as one
    // last window (see StreamTask::last), after which cut and loaded meet.
    void finishWalk();
    void writeFront(std::unique_lock<std::mutex>& lock);
    std::mutex loadMutex;

    void writeTask(StreamTask& task);
    void writeQueue();
    void endContig(bool last = false);
    void markTaskPositions(StreamTask& task, size_t input);
    static constexpr uint64_t kWindowInputBases = 400000;
    static constexpr uint64_t kMaxWindowBases = 4096;
    // The longest window of inputs read on a guess (see kGuessDepth).
    static constexpr uint64_t kGuessWindowBases = 8192;
    // Compressed blocks of each input inflated ahead of its reader when the reader pool has threads to spare.
    static constexpr int kReadAheadBlocks = 4;
    Locus windowLength = 1;  // the shortest window that ends before a piece's end
    bool finished = false;
    bool compressOnSitePool = false;
    // Partial outputs (--shard runs) carry the boundary lines that the later merge joins pieces by.
    bool contigWritten = false;
    Locus lastPos = 0, lastEnd = 0;
};
