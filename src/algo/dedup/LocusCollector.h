// LocusCollector: the first pass of duplicate marking. Its engines hand each step's reads to collectScores,
// which keeps one score line per paired read whose mate lies far away in the engine's sorting buffer (spilled
// as sorted runs once it holds 32 MiB); close merges every run under the score-file header (fileformat, the
// TessarinCommandLine item, umi_options and rna_options) into the output, which Dedup reads back.
//
// Consensus mode (`consensus`, with `umi_tag`) also collects UMI error-model training data in every window and
// trains the models at close; their encoded files become the header items consensus_mod_1..4. It cannot run
// sharded. On a pool of several threads, once few engines are left walking, a deep window's training runs as a
// pool task while the engine fetches, scores and trains the next windows (a few deep windows in flight over all
// engines, each on a context of its own); the cache keeps their reads (the engine's start stays at the oldest
// one's fetch start), and done waits for them. The counts are integer sums: the output does not change. A
// window whose deep locus runs on into the next step's is trained together with that one (trainStep).
//
// RNA mode (`rna`) also measures the reference span of paired reads: the largest one goes into rna_options
// and to standard error, and `read_span_hist` writes the span histogram with its cumulative fraction.
// The same class runs inside Dedup (`--fun score_info`), which creates its engines and hands them back to
// destroyEngine.
//
// Ownership: the algo owns its run table (the engines' temporary files, removed at close); each engine owns its
// sorting buffer. Threading: destroyEngine merges under the algo's mutex; close runs on the main thread.
// Errors: option errors are InvalidArgument (exit 1); writing errors RuntimeError.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/SlidingReads.h"
#include "readdata/variant/VcfChunkMerge.h"

class Read;

class LocusCollector : public Algo {
public:
    class Engine;
    class Result;

    LocusCollector(const AlgoContext& ctx, int argc, char** argv);
    ~LocusCollector() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    uint32_t pieceLengthHint(uint64_t workBases) const override;
    int walkerCountHint(int threads) const override;
    uint32_t traverseGroupHint() const override;
    void destroyEngine(Algo::Engine* engine) override;

    DedupOptions options;
    int function = 0;          // 0 score_info, 1 fixmate
    int fixmateMode = 0;
    std::string outputPath;
    std::string runDir;
    std::mutex mergeMutex;
    VcfChunkMap runTable;
    std::string commandLine;
    uint32_t readMask = 0x20B04;
    int maxReadSpan = 0;
    std::map<int, int64_t> spanHistogram;
    std::string histogramPath;
    std::vector<int> libraryOf;
    std::map<std::string, int> nameToLibrary;
    std::vector<std::string> libraryNames;
    std::map<std::string, std::string> umiOptions;
    int debug = 0;
    int stepSize = -1;
    // Consensus mode: the context that trains the UMI error models (their items go into the header).
    std::unique_ptr<UmiContext> umi;
    // Turns for a deep window's training on the pool, shared by the engines (see the engine's startTraining).
    std::atomic<int> trainingTurns{0};
    std::atomic<int> walkingEngines{0};  // engines inside a piece
    // Consensus mode: spare lists of the deep windows, as many as may train on the pool at once.
    std::unique_ptr<UmiTrainingShelves> trainingShelves;
    bool takeTrainingTurn();
    void giveTrainingTurn();

    // The rna_options value (also printed by close).
    std::string rnaOptionsText() const;
    // The span histogram file; D-style errors "Failed to open file %s: %s\n" / "Failed to write to file %s: %s\n".
    void writeSpanHistogram() const;
};

class LocusCollector::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, LocusCollector& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;
    virtual void collectStep(Locus begin, Locus end, std::list<Read*>& reads);

    std::string outputPath;
    std::unique_ptr<VcfLineRecordHelper> sorter;
    std::list<Read*> reads;
    SlidingReads sliding;  // keeps reads from one step to the next
    uint32_t pendingStart = 0xffffffffu;
    uint32_t pendingEnd = 0xffffffffu;
    int maxReadSpan = 0;
    std::map<int, int64_t> spanHistogram;
    std::unique_ptr<UmiContext> umi;  // consensus mode: the engine's copy, with its own allele counts

private:
    struct TrainingSlot;
    // A window whose training waits for the next one, to run as one window with it (see trainStep).
    struct HeldWindow {
        bool active = false;
        Locus fetchFrom = 0;  // the window's reads all end past it: they stay in the cache while it is held
        Locus to = 0;         // its fetch end: the next step's reads that start at or after it are new
        UmiTrainingReads picked;
    };
    // The training of a step's window [begin, stop), whose reads were fetched from [fetchFrom, to). A window
    // whose deep reads reach on into the next step's is held and trained with it as one window: a locus cut by
    // the step boundary would otherwise have its families read, grouped and aligned once for each side. A
    // position's counts come from the families whose reads reach it, each window filing only its own positions,
    // so they do not depend on how the windows are cut (as with other piece and step lengths): the output does
    // not change. last: the piece's last step (nothing is held past it).
    void trainStep(Locus fetchFrom, Locus to, Locus begin, Locus stop, const std::list<Read*>& list, bool last);
    // Finishes the slots whose windows are done or were never taken up; returns a free one (null when none is).
    TrainingSlot* freeTrainingSlot();
    // Hands a picked window's training to the free slot (may be null) when a turn is left, else runs it at once.
    void startTraining(Locus fetchFrom, TrainingSlot* free, UmiTrainingReads& picked);
    // Waits for the slot's window (running it here when no thread has taken it yet); its failure is raised.
    void finishTraining(TrainingSlot& slot);
    // Every window in flight finished (the first failure raised once all are); their counts added to the engine's.
    void finishAllTraining();
    // Without raising: the windows in flight end or never start.
    void abandonTraining();
    void stopWalking();

    std::vector<std::unique_ptr<TrainingSlot>> trainingSlots;  // empty when the training runs in each step
    UmiTrainingReads stepReads;                                 // of a window trained in its step
    HeldWindow held;
    bool walking = false;                                       // counted in the algo's walkingEngines
};

class LocusCollector::Result : public Algo::Result {};

// The version written into the TessarinCommandLine header item.
extern const char kDedupVersionText[];
