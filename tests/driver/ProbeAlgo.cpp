/*
 * Registers one algo class under two names; it writes down how the driver drives it instead of
 * working on reads. The driver calls init(), gets engines from createEngine(), and each engine
 * collects its ranges in a Result. done() hands that Result over and counts it as pending; merge()
 * takes it back off the count and turns it into one text line. Both names share a single
 * process-wide ProbeLog, whose containers and strings are written under its mutex and whose
 * counters are atomics touched without it.
 */
#include "driver/ProbeAlgo.h"

#include <getopt.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <memory>
#include <cstdio>
#include <random>
#include <thread>

#include "algo/OptionTable.h"
#include "base/Exception.h"

// The mutex does not protect the counters, which engines change without it. Call this only between
// runs: with a result or engine still alive, its later decrement would take pending or engines to
// -1.
void ProbeLog::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    merged.clear();
    mergedPieces.clear();
    events.clear();
    pending = 0;
    maxPending = 0;
    engines = 0;
    enginesCreated = 0;
    tempDirAtInit.clear();
    tempDirExisted = false;
    commandLine.clear();
}

// The log is built at the first call, which the language makes thread-safe, and lives until the
// process ends. Records of an earlier run therefore stay until reset().
ProbeLog& probeLog() {
    static ProbeLog log;
    return log;
}

namespace {

void sleepMicros(int us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

class ProbeAlgo : public Algo {
public:
    ProbeAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
        static const Option options[] = {
            {"sleep_us", 1, 0, "Largest random sleep per step, in microseconds"},
            {"merge_sleep_us", 1, 0, "Sleep per merge, in microseconds"},
            {"fail_piece", 1, 0, "Throw in the step of this piece"},
            {"fail_merge", 0, 0, nullptr},
            {"no_coor", 0, 0, "Take unmapped reads"},
            {"no_coor_batch", 1, 0, "Most unmapped reads wanted at once"},
            {"pad", 1, 0, "Widen each piece by this many bases on both sides"},
            {"memory", 1, 0, "Memory estimate of each result"},
            {"skip_odd", 0, 0, nullptr},
            {"ctor_invalid", 0, 0, nullptr},
            {"ctor_runtime", 0, 0, nullptr},
            {"init_runtime", 0, 0, nullptr},
            {"walkers", 1, 0, "Most walkers wanted at once"},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable table(options);
        // Help mode returns before any option is parsed and before a construct event is logged.
        if (ctx.mode == AlgoContext::kHelp) {
            fprintf(stderr, "Usage for %s: driver [driver_options] --algo %s [options]\n", name.c_str(), name.c_str());
            table.usage(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        modes = 0x7;  // every run mode
        int idx = 0, c;
        // A code of 0 marks a long option, with idx giving its table entry. Any other code leaves
        // opt empty, so it falls through to the unknown option error at the end of the chain.
        while ((c = table.next(argc, argv, &idx)) != -1) {
            std::string opt = c == 0 ? table.entry(idx).name : "";
            if (opt == "sleep_us") sleepUs = OptionTable::parseInt(name.c_str(), "sleep_us", optarg, 0, INT_MAX);
            else if (opt == "merge_sleep_us") mergeSleepUs = OptionTable::parseInt(name.c_str(), "merge_sleep_us", optarg, 0, INT_MAX);
            else if (opt == "fail_piece") failPiece = OptionTable::parseInt(name.c_str(), "fail_piece", optarg, 0, INT_MAX);
            else if (opt == "fail_merge") failMerge = true;
            else if (opt == "no_coor") noCoor = true;
            else if (opt == "no_coor_batch") noCoorMax = OptionTable::parseInt(name.c_str(), "no_coor_batch", optarg, 1, INT_MAX);
            else if (opt == "pad") pad = OptionTable::parseInt(name.c_str(), "pad", optarg, 0, INT_MAX);
            else if (opt == "memory") memory = OptionTable::parseInt(name.c_str(), "memory", optarg, 0, INT_MAX);
            else if (opt == "skip_odd") skipOdd = true;
            else if (opt == "ctor_invalid") throw InvalidArgument(name + ": bad probe option");
            else if (opt == "ctor_runtime") throw RuntimeError(name + ": probe cannot start");
            else if (opt == "init_runtime") initRuntime = true;
            else if (opt == "walkers") walkers = OptionTable::parseInt(name.c_str(), "walkers", optarg, 1, INT_MAX);
            else throw InvalidArgument(name + ": unknown option");
        }
        std::lock_guard<std::mutex> lock(probeLog().mutex);
        probeLog().events.push_back("construct " + name);
    }

    struct Result : public Algo::Result {
        Shard piece;
        Locus windowStart = 0, windowEnd = 0;
        std::vector<std::pair<Locus, Locus>> steps;
        int noCoorCalls = 0;
        size_t memory = 1024;
        // Reports the number given by the memory option, not the real size, so a test can make a
        // tiny result look as large as it likes.
        size_t memoryEstimate() const override { return memory; }
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, ProbeAlgo& algo) : Algo::Engine(ctx, algo), probe(&algo) {}
        void init() override {
            Algo::Engine::init();
            // Adjusts the window as the base init() left it. The start stops at 0 instead of going
            // below: with pad 150, 7000 becomes 6850 and 100 becomes 0. The end is not limited to
            // the contig length.
            if (probe->pad) {
                start = start > static_cast<Locus>(probe->pad) ? start - probe->pad : 0;
                end += probe->pad;
            }
            current = new Result();
            current->piece = ctx->shard;
            current->windowStart = start;
            current->windowEnd = end;
            current->memory = probe->memory;
            // Seeding by piece index gives a piece the same series of sleeps whichever thread runs
            // it. Piece 0 gets seed 1, piece 2 gets 15839.
            rng.seed(static_cast<unsigned>(ctx->shard.index) * 7919u + 1u);
        }
        void exec(Locus first, Locus second) override {
            // The default of -1 lies outside the range the option accepts. The throw comes before
            // the range is recorded, and the unfinished result stays with the engine, whose
            // destructor frees it.
            if (ctx->shard.index == probe->failPiece)
                throw RuntimeError("DriverProbe: failure in piece " + std::to_string(ctx->shard.index));
            current->steps.emplace_back(first, second);
            if (probe->sleepUs > 0) sleepMicros(static_cast<int>(rng() % static_cast<unsigned>(probe->sleepUs + 1)));
        }
        void exec_no_coor() override { ++current->noCoorCalls; }
        // Ownership moves to the caller, and clearing current keeps the destructor from deleting
        // the result a second time. A piece skipped for its odd index returns null before the
        // pending count is raised.
        Algo::Result* done() override {
            Result* r = current;
            current = nullptr;
            if (probe->skipOdd && (r->piece.index % 2) == 1) {
                delete r;
                return nullptr;
            }
            int now = ++probeLog().pending;
            int seen = probeLog().maxPending.load();
            // Raises the maximum without a lock. A failed exchange reloads seen: with now 5 and
            // seen 3, if another thread has just stored 6, the exchange fails, seen becomes 6 and
            // the loop ends with 6 kept.
            while (now > seen && !probeLog().maxPending.compare_exchange_weak(seen, now)) {
            }
            return r;
        }
        ~Engine() override { delete current; }

        ProbeAlgo* probe;
        Result* current = nullptr;
        std::minstd_rand rng;
    };

    void init() override {
        Algo::init();
        // Thrown after the base init() but before the init event, so the log shows a construct
        // without an init.
        if (initRuntime) throw RuntimeError(name + ": init failed");
        ProbeLog& log = probeLog();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.events.push_back("init " + name);
        log.tempDirAtInit = ctx->temp_dir;
        struct stat st;
        // The directory is looked up here because a test that looks after the run could no longer
        // tell whether it existed at this point. An empty path counts as not existing.
        log.tempDirExisted = !ctx->temp_dir.empty() && stat(ctx->temp_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        log.commandLine = ctx->command_line;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(probeLog().mutex);
        probeLog().events.push_back("close " + name);
    }
    void merge(const Shard& shard, Algo::Result* result) override {
        // Taking ownership first frees the result even when fail_merge throws. The count drops
        // before the throw and the sleep, so a result being merged no longer counts as waiting.
        std::unique_ptr<Result> r(static_cast<Result*>(result));
        --probeLog().pending;
        if (failMerge) throw RuntimeError("DriverProbe: merge failed");
        sleepMicros(mergeSleepUs);
        // A line reads, for example, "DriverProbe 0 2 chr1:2000-3000 [1900,3100) 2000-3000": group
        // 0, index 2, the piece, the window widened by pad 100, then its steps. " nc=" follows
        // only when there were calls for unmapped reads.
        std::string line = name + " " + std::to_string(shard.group) + " " + std::to_string(shard.index) + " " +
                           shard.contig + ":" + std::to_string(shard.start) + "-" + std::to_string(shard.end) +
                           " [" + std::to_string(r->windowStart) + "," + std::to_string(r->windowEnd) + ")";
        for (auto [a, b] : r->steps) line += " " + std::to_string(a) + "-" + std::to_string(b);
        if (r->noCoorCalls) line += " nc=" + std::to_string(r->noCoorCalls);
        ProbeLog& log = probeLog();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.merged.push_back(line);
        // With both probes in one run a piece is merged once by each, so storing it for one name
        // only keeps the list free of doubles.
        if (name == "DriverProbe") log.mergedPieces.push_back(shard);
    }
    Algo::Engine* createEngine(const AlgoContext& wctx) override {
        ++probeLog().engines;
        // This counter only rises, while engines falls again in destroyEngine(). After a run the
        // first tells how many were made and the second whether any were left alive.
        ++probeLog().enginesCreated;
        return new Engine(wctx, *this);
    }
    void destroyEngine(Algo::Engine* engine) override {
        if (engine) --probeLog().engines;
        delete engine;
    }
    bool ignoreNoCoor() const override { return !noCoor; }
    // Zero means the option was not given, since parsing accepts only 1 and up. The base class's
    // batch size then applies, and likewise the thread count for the walkers below.
    int noCoorBatch() const override { return noCoorMax > 0 ? noCoorMax : Algo::noCoorBatch(); }
    int walkerCountHint(int threads) const override { return walkers > 0 ? walkers : threads; }
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override {
        stats["probe"].push_back(name);
    }

    int sleepUs = 0;
    int mergeSleepUs = 0;
    int failPiece = -1;
    bool failMerge = false;
    bool noCoor = false;
    int noCoorMax = 0;
    int pad = 0;
    size_t memory = 1024;
    bool skipOdd = false;
    bool initRuntime = false;
    int walkers = 0;
};

// Two names for one class let a run hold two probes at once. The name each one logs tells their
// lines apart.
TemplateAlgoBuilder<ProbeAlgo> probeBuilder("DriverProbe", "_test");
TemplateAlgoBuilder<ProbeAlgo> probeBuilder2("DriverProbe2", "_test");

}  // namespace
