// The algo framework: the contract between the driver and every analysis.
//
// An algo is a class X derived from Algo with a constructor X(const AlgoContext&, int argc, char** argv) that
// parses its own slice of the command line (argv[0] is the name typed after --algo). One static
// TemplateAlgoBuilder<X> registers it under that name before main. The driver builds the algos through the
// registry, calls init() once, has every walker create one Algo::Engine per algo, drives each engine over the
// pieces (init, exec per step, done), hands each piece's Algo::Result to merge() in piece order on the merger
// thread, and finally calls close() and addStats().
//
// Ownership: main owns the algos (raw pointers from create(), deleted by main); an algo creates and destroys its
// engines (destroyEngine); an engine's done() hands over a result that merge() takes over and deletes.
// Threading: createEngine/destroyEngine run on walker threads, several at once for one algo; merge runs on the
// merger thread while walkers still work; state shared between engines and merge needs the algo's own lock.
// Errors: algos throw RuntimeError for failures while running and InvalidArgument for bad options; an
// InvalidArgument out of a constructor is an option error (status 1), any other escape ends the run (255).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/HelpTopics.h"
#include "base/Registry.h"
#include "base/TempFiles.h"
#include "readdata/genome/Locus.h"

struct Option;

struct Contig;
struct RegionSpec;
class FAHandle;
class ReadCache;
class IntervalList;
class thread_coop;

// One piece of the traversal, copied by value.
struct Shard {
    const char* contig = nullptr;      // contig name owned by the run's contig list; "NO_COOR" for unmapped reads
    uint32_t start = 0;                // 0-based
    uint32_t end = 0;                  // exclusive
    int32_t group = 0;                 // position of the piece's work item in the work list
    int32_t index = 0;                 // piece number in hand-out order
    const RegionSpec* source = nullptr;  // the work-list entry the piece was cut from; not owned
};

// The run context. main builds one (every algo keeps a pointer to it); each walker works on a copy with its own
// reference and read-cache clones and the current piece; help builds one with mode 31. Owns nothing but its
// two strings.
struct AlgoContext {
    static constexpr int32_t kTraversal = 0;
    static constexpr int32_t kShardedTraversal = 1;
    static constexpr int32_t kNonTraversal = 2;
    static constexpr int32_t kHelp = 31;

    int32_t mode = kTraversal;
    Shard shard;                       // unset in main's and the help context
    const Contig* contig = nullptr;    // the current piece's contig record; null in main's and the help context
    FAHandle* reference = nullptr;     // main's handle, or the walker's clone
    ReadCache* reads = nullptr;        // null when the run has no read input
    IntervalList* intervals = nullptr;
    std::string command_line;
    std::string temp_dir;              // the run's temporary directory; every traversal has one
    // The run's task pool. Never null in main's context and in the walkers' contexts, so algos and engines use
    // it without checking; only the help context, in which algos print their usage and nothing else, has none.
    thread_coop* coop = nullptr;
    // The whole work list in work-list order (the entries that Shard::source points into), for algos that look
    // at the work items around a piece. Null in the help context and in non-traversal runs.
    const std::vector<RegionSpec>* work_list = nullptr;

    // The help context: mode 31, every pointer null, both strings empty.
    static AlgoContext help() {
        AlgoContext c;
        c.mode = kHelp;
        return c;
    }
    // "traversal", "sharded traversal", "non-traversal"; null for other modes.
    static const char* modeName(int32_t mode);
};

class Algo {
public:
    class Engine;
    class Result;

    Algo(const AlgoContext& ctx, const char* name);
    virtual ~Algo();

    // Checks that the run's mode is supported (bit mode % 32 of modes); throws RuntimeError
    // "Algo %s does not support %s mode" or "Algo %s unknown mode %d" otherwise. Overrides call it.
    virtual void init();
    virtual void close() {}
    // Appends one piece's output; takes ownership of the result (which may be null).
    virtual void merge(const Shard& shard, Result* result) = 0;
    // A new engine for the walker whose context is given.
    virtual Engine* createEngine(const AlgoContext& ctx) = 0;
    // Deletes the engine; null is ignored.
    virtual void destroyEngine(Engine* engine);
    // True: the algo takes no unmapped reads and never gets exec_no_coor().
    virtual bool ignoreNoCoor() const { return true; }
    // The most unmapped reads the algo needs at once in exec_no_coor(); the walker feeds a batch no larger than
    // the smallest of these among the algos that take unmapped reads.
    virtual int noCoorBatch() const { return 100000; }
    // The files the algo will write (with every index it writes beside them) and the files it reads besides the
    // run's inputs and reference. The driver refuses a run in which an output is an input or another output
    // before anything is opened. Outputs are staged whether listed or not (base/OutputFiles.h).
    virtual void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {}
    // The piece length the algo works best with, given the bases of the run's work list; 0 (the default) for
    // none. Only an algo whose output does not depend on the piece length may name one: without --traverse_param
    // the driver uses the smallest length named when every algo of the run names one.
    virtual uint32_t pieceLengthHint(uint64_t workBases) const {
        (void)workBases;
        return 0;
    }
    // The length of the last pieces of a run (given the length of the others), handed out once no more than a
    // piece per walker is left, so that the walkers run out of work closer together; 0 (the default) for the
    // piece length. Used with a piece length hint only (under the same rule), the largest that the algos name.
    virtual uint32_t tailPieceLengthHint(uint32_t pieceLength) const {
        (void)pieceLength;
        return 0;
    }
    // The reference span of neighbouring pieces that one walker takes in turn (reading on between them instead of
    // seeking), also the largest gap inside such a group; 0 (the default) for none. Grouping changes which walker
    // runs a piece, never the pieces or their merge order. Without --traverse_group_ref_len/_gap the driver uses
    // the smallest span named when every algo of the run names one. kGroupsByShare: groups as long as the share of
    // the work left allows (Sharder::Settings::groups_by_share).
    virtual uint32_t traverseGroupHint() const { return 0; }
    static constexpr uint32_t kGroupsByShare = INT32_MAX;
    // The number of walkers (engines at work at once) the algo wants for a run of the given threads; the threads
    // beyond them serve the pool tasks the engines submit. The driver runs the smallest number named by the run's
    // algos (at least 1). An algo whose engines each hold a large window and hand most of their work to the pool
    // names fewer than the threads, so that memory grows with the engines, not with the threads.
    virtual int walkerCountHint(int threads) const { return threads; }
    // False: the algo writes no temporary file once the walk is over (in close, in its destructor or in
    // addStats). When every algo of a run says so, the driver removes the run's temporary directory (if empty)
    // beside the close instead of after it.
    virtual bool usesTempDirAfterWalk() const { return true; }
    // False: the algo's engines hold little. When every algo of a run says so and the run's peak is small, the
    // heaps' free pages are not given back, neither by a walker that has no more pieces nor by the driver after
    // the walk (see walkerReleasesHeap in driver/Walker.h).
    virtual bool walkerReleasesHeap() const { return true; }
    // Adds named text values that the driver prints at the end of the run.
    virtual void addStats(std::map<std::string, std::vector<std::string>>& stats) {}

    // A new, empty, uniquely named file in dir, named after the last component of file with its last slen
    // characters (the suffix) kept at the end: dir/<base without suffix>_XXXXXX<suffix>. An empty dir returns
    // file unchanged and creates nothing. A file that cannot be created throws RuntimeError naming the path and
    // the reason, so that nothing is ever written under a guessable name instead.
    static std::string tempfile(const std::string& dir, const std::string& file, int slen);

    // Help mode: prints "Usage for NAME:", the driver line "  driver INPUTS [driver_options] \\", then usageLine (a
    // printf format whose every %s is the algo name), then the option table under "Options for NAME:" (nothing
    // for an empty table), and adds help to the supported modes. Returns false outside help mode, doing nothing.
    bool printUsage(const char* inputs, const char* usageLine, const Option* options);

    const AlgoContext* ctx;  // main's context; not owned
    std::string name;        // as typed after --algo (an alias stays an alias); prefix of the algo's messages
    std::string group;       // the builder's group word, set right after construction
    uint32_t modes = 1;      // bit n: mode n supported; traversal only unless the constructor adds more
    // Set by close() to end the run with this status once every algo has closed and every output is committed
    // (an algo that found nothing to report); 0 for a normal end. The first algo's nonzero status wins.
    int exitStatus = 0;
};

// One per algo and walker; used by that walker's thread only.
class Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Algo& algo);
    virtual ~Engine() = default;

    // Starts a piece: start and end := the piece's bounds. Engines that need reads beyond the piece widen them.
    virtual void init();
    // Processes the step [first, second) of the current piece.
    virtual void exec(Locus first, Locus second) = 0;
    // Unmapped reads; only called for algos whose ignoreNoCoor() is false.
    virtual void exec_no_coor();
    // Ends the piece and hands over its result (may be null).
    virtual Result* done() = 0;

    // The per-piece temporary file: file with "_<piece index>" inserted before its last slen characters, made
    // unique in the run's temporary directory by Algo::tempfile.
    std::string tempfile(const std::string& file, int slen) const;

    const AlgoContext* ctx;  // the walker's context; its shard is the current piece
    Algo* algo;              // not owned
    Locus start = 0;         // first position whose reads the engine still needs
    Locus end = 0;           // end of the stretch the engine reads in the current piece
};

// One per engine and piece; owned by the scheduler until merge() takes it.
class Algo::Result {
public:
    virtual ~Result() = default;
    // Bytes held, for the scheduler's back-pressure.
    virtual size_t memoryEstimate() const { return 1024; }
};

// The algo registry's entries: one static builder object per algo class.
class AlgoBuilder {
public:
    // Enters the builder in the registry under name. group may be null; a group word beginning with '_' keeps
    // the algo out of the algo list. Out of line: every algo's builder runs this one copy before main, instead
    // of a copy of its own beside each algo's code (a page of the program to fault in apiece).
    AlgoBuilder(const char* name, const char* group);
    // Builds the algo from its group's arguments (argv[0] is the name); constructor exceptions propagate.
    virtual Algo* create(AlgoContext* ctx, int argc, char** argv) = 0;
    // Whether the algo stands in the help's algo list.
    virtual bool isListed() const;

protected:
    // Builders are static objects that are never deleted through the registry: with nothing to free, the
    // program registers no destructor to run for each at exit.
    ~AlgoBuilder() = default;

    const char* tag;  // the group word ("" for none); the registration's text, which lives as long
};

// Name -> builder; a later registration under a name replaces the earlier one.
using AlgoRegistry = Registry<AlgoBuilder*, RegistryRule::Replace>;
inline AlgoRegistry& algoRegistry() { return AlgoRegistry::instance(); }

template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    TemplateAlgoBuilder(const char* name, const char* group = nullptr) : AlgoBuilder(name, group) {}
    Algo* create(AlgoContext* ctx, int argc, char** argv) override {
        X* algo = new X(*ctx, argc, argv);
        algo->group = tag;
        return algo;
    }
};

// Builds the algo named by argv[0] through the registry. A name that is not registered prints
// "Unknown algo %s\n" to the standard error stream and returns null.
// Without status, exceptions of the algo's constructor propagate. With status (the driver's run path), an
// InvalidArgument (an option error) is printed with a line end, *status becomes 1 and null is returned; an
// unknown name also sets *status to 1; any other exception propagates (the run then ends with 255).
Algo* createAlgo(AlgoContext* ctx, int argc, char** argv, int* status = nullptr);

// Help topic "algo": with only the topic word, the list of listed algos; with algo names, each named algo is
// built in help mode so that it prints its usage ("Unknown algo %s\n" for a name not registered).
void algoHelpTopic(int argc, char** argv);

