#include "algo/dedup/LocusCollector.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "algo/readwriter/ReadWriterAlgo.h"
#include "algo/umi/LocusStats.h"
#include "algo/umi/UmiContext.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFHeader.h"

const char kDedupVersionText[] = "\"tessarin-genomics-202308\"";

namespace {

const Option kOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"rna", 0, 0, "rna mode"},
    {"step_size", 1, 0, nullptr},
    {"single_ended", 0, 0, nullptr},
    {"read_span_hist", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
    {"umi_ecc_dist", 1, 0, "umi error correction edit distance (default: 1)"},
    {"umi_ecc_lev_dist", 1, 0, "umi error correction Levenshtein edit distance (default: 0)"},
    {"umi_ecc_mode", 1, 0, nullptr},
    {"umi_min_reads", 1, 0, nullptr},
    {"umi_group_size_tag", 1, 0, nullptr},
    {"umi_min_base_qual", 1, 0, nullptr},
    {"umi_polish_sc", 1, 0, nullptr},
    {"umi_model_min_base_qual", 1, 0, nullptr},
    {"umi_err_model_mode", 1, 0, nullptr},
    {"coord_tol", 1, 0, "alignment coordinate tolerance (default: 0)"},
    {"coord_end5_only", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char* const kRecordedUmiOptions[] = {"umi_tag",       "umi_ecc_dist",       "umi_ecc_lev_dist",
                                           "umi_ecc_mode",  "umi_min_reads",      "umi_group_size_tag",
                                           "umi_min_base_qual", "umi_polish_sc"};

// Deep windows whose training may run on the pool at once, over all engines: each holds its reads in the cache and
// its families in memory until it is done. The others run in their step.
constexpr int kTrainingTurns = 3;
// A window of fewer work reads holds no deep locus worth the overlap (a deep locus takes 1000 reads at least).
constexpr size_t kDeepWindowReads = 10000;
// Consensus pieces: at least this long (a piece reads 1800 bases of its neighbours' reads at the default read-behind
// and read-ahead), in groups of this span.
constexpr uint64_t kConsensusPieceMin = 10000;
constexpr uint32_t kConsensusGroupSpan = 50000;
// The most engines a consensus run takes (see walkerCountHint).
constexpr int kConsensusWalkersMax = 7;
// Facts of a step that one task counts, for a step of many.
constexpr size_t kPoolFactsRun = 32768;

std::string dirOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

}  // namespace

LocusCollector::LocusCollector(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "LocusCollector") {
    if (ctx.intervals) throw InvalidArgument(name + ": interval not supported.");
    commandLine = makeCommandLine(ctx.command_line, argc, argv);
    options.readbehind = 0;
    options.readahead = 0;
    options.score_info_reduce = -1;
    if (printUsage("-i input.bam",
                   "         --algo %s --fun score_info [algo_options] score.txt[.gz]\n\n", kOptions))
        return;
    OptionTable table(kOptions);
    bool fixmate = false, consensus = false;
    const char* errModelMode = nullptr;
    const char* modelMinQual = nullptr;
    int index = 0;
    const char* owner = name.c_str();
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, (char)c));
        const std::string opt = table.entry((size_t)index).name;
        const char* v = optarg ? optarg : "";
        auto num = [&](int lo, int hi) { return OptionTable::parseInt(owner, opt.c_str(), v, lo, hi); };
        if (opt == "readahead")
            options.readahead = num(INT_MIN, INT_MAX);
        else if (opt == "readbehind")
            options.readbehind = num(INT_MIN, INT_MAX);
        else if (opt == "fun") {
            if (strcmp(v, "score_info") == 0)
                function = 0;
            else if (strcmp(v, "fixmate") == 0)
                function = 1;
            else
                throw InvalidArgument(name + ": unknown function " + v);
        } else if (opt == "pair_start_dist_thr")
            options.pair_start_dist_thr = num(INT_MIN, INT_MAX);
        else if (opt == "score_info_reduce")
            options.score_info_reduce = num(INT_MIN, INT_MAX);
        else if (opt == "rna")
            options.rna = 1;
        else if (opt == "step_size")
            stepSize = num(INT_MIN, INT_MAX);
        else if (opt == "single_ended")
            options.single_ended = 1;
        else if (opt == "read_span_hist")
            histogramPath = v;
        else if (opt == "fixmate")
            fixmate = true;
        else if (opt == "block_size")
            num(INT_MIN, INT_MAX);
        else if (opt == "consensus")
            consensus = true;
        else if (opt == "umi_model_min_base_qual" || opt == "umi_err_model_mode") {
            num(INT_MIN, INT_MAX);
            (opt == "umi_err_model_mode" ? errModelMode : modelMinQual) = v;
        }
        else if (opt == "coord_tol")
            options.coord_tol = num(INT_MIN, INT_MAX);
        else if (opt == "coord_end5_only")
            options.coord_end5_only = 1;
        else if (opt == "debug")
            debug = num(INT_MIN, INT_MAX);
        else if (opt.compare(0, 4, "umi_") == 0) {
            for (const char* rec : kRecordedUmiOptions)
                if (opt == rec) {
                    if (opt != "umi_tag" && opt != "umi_group_size_tag") num(INT_MIN, INT_MAX);
                    umiOptions[opt] = v;
                }
        }
    }
    fixmateMode = (fixmate ? 1 : 0) + (function == 1 ? 2 : 0);
    readMask = fixmateMode == 0 ? 0x20B04 : 0x20900;
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!umiOptions.empty() && !umiOptions.count("umi_tag"))
        throw InvalidArgument(name + ": any --umi_xxx option needs to be accompanied by --umi_tag");
    if (options.readahead <= 0) options.readahead = 600;
    if (options.readbehind <= 0) options.readbehind = 2 * options.readahead;
    if (options.rna) {
        if (stepSize < 0) stepSize = 200000;
        if (options.single_ended) {
            options.readbehind = 200;
            options.readahead = 100;
        } else {
            options.readbehind = 40000;
            options.readahead = 20000;
        }
    }
    modes |= 1u << AlgoContext::kShardedTraversal;
    if (ctx.mode == AlgoContext::kNonTraversal || !ctx.reads)
        throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    runDir = !ctx.temp_dir.empty() ? ctx.temp_dir : dirOf(outputPath);
    buildLibraryTable(ctx.reads->getHeader(), libraryOf, libraryNames, nameToLibrary);
    if (consensus) {
        if (ctx.mode == AlgoContext::kShardedTraversal)
            throw InvalidArgument(name + ": consensus mode is not supported in sharded mode yet");
        umi.reset(new UmiContext(ctx.reads->getHeader()));
        umi->algoName = name;
        umi->tempDir = runDir;
        umi->dumpDir = dirOf(outputPath);
        umi->setOptions(umiOptions);
        umi->eccDist = 0;
        umi->eccLevDist = 0;
        if (errModelMode) umi->param.model.err_model_mode = (int32_t)strtol(errModelMode, nullptr, 10);
        if (modelMinQual) umi->modelMinBaseQual = (int32_t)strtol(modelMinQual, nullptr, 10);
        umi->debug = debug;
        umi->param.debug = debug;
        umi->param.model.model_debug = debug;
        umi->alleleCounts = new UMI_MODEL::LocusAlleleCount;
        umi->initConsensusCallers();
        // Training reads the families' reads alone, never their names.
        if (umi->barcodeModel) umi->barcodeModel->namedFamilies = false;
        trainingTurns.store(kTrainingTurns);
        trainingShelves = std::make_unique<UmiTrainingShelves>(kTrainingTurns);
    }
    if (options.score_info_reduce == -1) options.score_info_reduce = options.rna || umi ? 0 : 1;
}

LocusCollector::~LocusCollector() {
    // A run that stopped before close leaves its runs behind; they are temporary files.
    for (const auto& kv : runTable) unlink(kv.first.c_str());
}

std::string LocusCollector::rnaOptionsText() const {
    std::string s = "max_read_span=" + std::to_string(maxReadSpan) + ",is_se=" + std::to_string(options.single_ended);
    if (options.coord_tol > 0) s += ",coord_tol=" + std::to_string(options.coord_tol);
    if (options.coord_end5_only) s += ",coord_end5_only=" + std::to_string(options.coord_end5_only);
    if (stepSize > 0) s += ",step_size=" + std::to_string(stepSize);
    return s;
}

void LocusCollector::writeSpanHistogram() const {
    FILE* f = OutputFiles::openOutput(histogramPath, "w");
    if (!f) throw RuntimeError(formatError("Failed to open file %s: %s\n", histogramPath.c_str(), strerror(errno)));
    long long sum = 0;
    for (const auto& kv : spanHistogram) sum += kv.second;
    if (sum > 0) {
        const double thresholds[3] = {0.99, 0.995, 0.999};
        bool reached[3] = {false, false, false};
        long long running = 0;
        for (const auto& kv : spanHistogram) {
            running += kv.second;
            const double fraction = (double)running / (double)sum;
            fprintf(f, "%d\t%lld\t%lld\t%f\n", kv.first, (long long)kv.second, running, fraction);
            for (int t = 0; t < 3; ++t)
                if (!reached[t] && fraction >= thresholds[t]) {
                    reached[t] = true;
                    fprintf(stderr, "accum_prob %f span cutoff %d\n", thresholds[t], kv.first);
                }
        }
    }
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        throw RuntimeError(formatError("Failed to write to file %s: %s\n", histogramPath.c_str(), strerror(errno)));
}

void LocusCollector::close() {
    static TimerStats* const mergeTimer = getTimer("LocusCollector::merge");
    VCFHeader header;
    if (!umiOptions.empty()) {
        std::string v;
        for (const auto& kv : umiOptions) v += kv.first + "=" + kv.second + ",";
        v.pop_back();
        header.addKeyValue("umi_options", v.c_str());
    }
    if (options.rna) {
        fprintf(stderr, "max_read_span = %d\n", maxReadSpan);
        header.addKeyValue("rna_options", rnaOptionsText().c_str());
    }
    if (umi) {
        static TimerStats* const trainTimer = getTimer("umi_model_train");
        ScopedTimer timed(trainTimer);
        umi->trainModels(header);
    }
    const std::string section = "TessarinCommandLine." + name;
    header.addItem(section.c_str(), name.c_str(), "Version", kDedupVersionText, "CommandLine", commandLine.c_str(),
                   (const char*)nullptr);
    {
        ScopedTimer timed(mergeTimer);
        const int threads = ctx->coop ? ctx->coop->thread_count() : 1;
        mergeVcfChunks(name, ctx->reads->getHeader()->contigs, runTable, outputPath.c_str(), &header, threads,
                       ctx->coop);
    }
    for (const auto& kv : runTable) unlink(kv.first.c_str());
    runTable.clear();
    if (options.rna && !histogramPath.empty()) writeSpanHistogram();
}

void LocusCollector::merge(const Shard&, Algo::Result* result) { delete result; }

bool LocusCollector::takeTrainingTurn() {
    // While the pool's threads have the walking engines' work at hand, the overlap would only hold more reads in
    // memory, and spread each window's working memory over more threads' heaps; once there are three threads or
    // more for each engine still walking, the pool would idle while each of them trains its windows one after
    // another.
    const int threads = ctx->coop ? ctx->coop->thread_count() : 1;
    if (3 * walkingEngines.load() > threads) return false;
    int left = trainingTurns.load();
    while (left > 0)
        if (trainingTurns.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

void LocusCollector::giveTrainingTurn() { trainingTurns.fetch_add(1); }

// Consensus mode: an engine trains its deep windows one after another, so the run lasts as long as its busiest
// piece; on a small genome, pieces of a whole contig would leave that to the engine that holds the most deep loci.
// Short pieces in groups of neighbours (taken in turn by one engine, reading on between them; an idle engine takes
// the last pieces of another's group) spread the deep loci over the engines. The output does not depend on them.
uint32_t LocusCollector::pieceLengthHint(uint64_t workBases) const {
    if (!umi) return 0;
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, kConsensusPieceMin, 1000000);
}

uint32_t LocusCollector::traverseGroupHint() const { return umi ? kConsensusGroupSpan : 0; }

int LocusCollector::walkerCountHint(int threads) const {
    if (!umi) return threads;
    // Each engine holds its windows' deep reads (a cluster of amplicons is a million reads) while most of the
    // training goes to the pool: an engine reads and decodes its next window on its own thread, so about one
    // engine for two threads keeps the pool fed, and the memory grows with them. Beyond seven engines the pool is
    // the limit: more add memory and page faults, not speed.
    return std::clamp((threads + 1) / 2, 1, kConsensusWalkersMax);
}

Algo::Engine* LocusCollector::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void LocusCollector::destroyEngine(Algo::Engine* engine) {
    if (!engine) return;
    auto* e = static_cast<Engine*>(engine);
    e->sorter->close();
    {
        std::lock_guard<std::mutex> lock(mergeMutex);
        for (const auto& kv : e->sorter->chunks) runTable[kv.first] = kv.second;
        maxReadSpan = std::max(maxReadSpan, e->maxReadSpan);
        for (const auto& kv : e->spanHistogram) spanHistogram[kv.first] += kv.second;
        if (umi && e->umi && umi->alleleCounts && e->umi->alleleCounts) {
            umi->alleleCounts->duplex.addCounters(e->umi->alleleCounts->duplex);
            UMI_MODEL::mergeAlleleCounts(*umi->alleleCounts, *e->umi->alleleCounts);
        }
    }
    delete e;
}

// ---- engine ---------------------------------------------------------------------------------------------------

// One window's training in flight. taken is claimed by whoever runs it: the pool task, or the engine when it
// needs the slot before any thread has taken the task up (the task then returns at once). Whoever runs it gives
// the turn back.
struct LocusCollector::Engine::TrainingSlot {
    std::unique_ptr<UmiContext> umi;  // the engine's settings, with allele counts of its own
    UmiTrainingReads picked;
    Locus fetchFrom = 0;  // every read of the window ends past it
    bool pending = false;
    std::shared_ptr<std::atomic<bool>> taken;
    std::future<void> done;
};

LocusCollector::Engine::Engine(const AlgoContext& ctx, LocusCollector& owner)
    : Algo::Engine(ctx, owner),
      outputPath(owner.outputPath),
      sorter(new VcfLineRecordHelper(owner.name, owner.outputPath, owner.runDir, 33554432)) {
    if (owner.umi) {
        umi.reset(new UmiContext(owner.umi->header));
        umi->copyFrom(*owner.umi);
        umi->alleleCounts = new UMI_MODEL::LocusAlleleCount;
        stepReads.shelves = owner.trainingShelves.get();
        // Batched steps (RNA) hold their reads back themselves; with one thread nothing would overlap.
        if (ctx.coop && ctx.coop->thread_count() > 1 && owner.stepSize <= 0) {
            // A deep locus brings a million reads in one step: idle threads decode them while the engine reads.
            // The next step's fill is read on the pool while the engine works on this one, on the storage of the
            // reads its cache dropped: the other engines' deep windows keep the shared storage they would have had.
            // Windows trained on the pool share the reads that cross their ends, and train at once: what a read
            // finds out about itself on first use (its bases, BI/BD, score) is found while it is decoded, so
            // that no two threads write it later.
            if (ctx.reads) {
                ctx.reads->setDecodePool(ctx.coop);
                ctx.reads->setReadAheadPool(ctx.coop, true);
                ctx.reads->setSettleReads(true);
            }
            for (int i = 0; i < kTrainingTurns; ++i) {
                auto slot = std::make_unique<TrainingSlot>();
                slot->umi.reset(new UmiContext(owner.umi->header));
                slot->umi->copyFrom(*owner.umi);
                slot->umi->alleleCounts = new UMI_MODEL::LocusAlleleCount;
                slot->picked.shelves = owner.trainingShelves.get();
                trainingSlots.push_back(std::move(slot));
            }
        }
    }
}

LocusCollector::Engine::~Engine() {
    stopWalking();
    abandonTraining();
}

LocusCollector::Engine::TrainingSlot* LocusCollector::Engine::freeTrainingSlot() {
    // A window that no thread has taken up by now found none idle: it runs here first, before this one, so that
    // the engine does not walk on holding its reads. The finished ones free their slots.
    TrainingSlot* free = nullptr;
    for (auto& slot : trainingSlots) {
        if (slot->pending && (!slot->taken->load() ||
                              slot->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
            finishTraining(*slot);
        if (!slot->pending && !free) free = slot.get();
    }
    return free;
}

void LocusCollector::Engine::trainStep(Locus fetchFrom, Locus to, Locus begin, Locus stop,
                                       const std::list<Read*>& list, bool last) {
    auto* owner = static_cast<LocusCollector*>(algo);
    const std::vector<ReadFacts>* facts = list.empty() ? nullptr : sliding.factsOf(list);
    if (held.active) {
        // The held window's reads, then this step's new ones: the list a fetch over both windows would give.
        held.active = false;
        if (stop > begin && !list.empty()) {
            appendUmiTrainingReads(list, held.to, owner->readMask, owner->options, facts, held.picked, ctx->coop);
            held.picked.hi = (int)stop;
        }
        TrainingSlot* free = freeTrainingSlot();
        UmiTrainingReads& picked = free ? free->picked : stepReads;
        std::swap(picked.work, held.picked.work);
        std::swap(picked.pos5, held.picked.pos5);
        std::swap(picked.traits, held.picked.traits);
        picked.lo = held.picked.lo;
        picked.hi = held.picked.hi;
        startTraining(held.fetchFrom, free, picked);
        return;
    }
    if (stop <= begin || list.empty()) return;
    int64_t lo = 0, hi = 0, least = 1;
    umi->depthWindow((int)begin, (int)stop, lo, hi, least);
    // A window is held when the depth at its end and at the next window's start reaches the least depth of a
    // deep locus (counted from the reads that cover both; the guess only decides how the windows are cut).
    // Not when the training's least base quality comes from each window's own qualities, nor with the windows'
    // debugging output.
    const bool mayHold =
        !last && facts && owner->stepSize <= 0 && umi->modelMinBaseQual >= 1 && umi->param.debug <= 2;
    int64_t across = 0;
    if (facts) {
        // Most windows hold too few reads for a deep locus: counted from the facts alone (a fact's end is at least
        // its read's), none of them is picked. A deep locus's facts (tens of MB) are counted by runs on the pool.
        const uint32_t mask = owner->readMask;
        auto count = [&](size_t first, size_t end, int64_t& reads, int64_t& crossing) {
            for (size_t i = first; i < end; ++i) {
                const ReadFacts& f = (*facts)[i];
                if (f.extFlag & mask) continue;
                reads += (int64_t)f.pos < hi && (int64_t)f.end > lo;
                crossing += f.pos < stop && f.end > stop;
            }
        };
        const size_t n = facts->size();
        int64_t reads = 0;
        if (ctx->coop && n >= kPoolFactsRun * 2) {
            const size_t runs = (n + kPoolFactsRun - 1) / kPoolFactsRun;
            std::vector<std::pair<int64_t, int64_t>> counts(runs, {0, 0});
            std::vector<std::function<void()>> tasks;
            for (size_t r = 0; r < runs; ++r)
                tasks.push_back([&, r] {
                    count(r * kPoolFactsRun, std::min(n, (r + 1) * kPoolFactsRun), counts[r].first, counts[r].second);
                });
            thread_coop::run_batch(ctx->coop, tasks);
            for (const auto& c : counts) {
                reads += c.first;
                across += c.second;
            }
        } else {
            count(0, n, reads, across);
        }
        if (reads < least) return;
    }
    if (mayHold && across >= least) {
        pickUmiTrainingReads((int)begin, (int)stop, list, owner->readMask, owner->options, facts, held.picked,
                             ctx->coop);
        if (held.picked.work.empty()) return;
        held.active = true;
        held.fetchFrom = fetchFrom;
        held.to = to;
        return;
    }
    TrainingSlot* free = freeTrainingSlot();
    UmiTrainingReads& picked = free ? free->picked : stepReads;
    pickUmiTrainingReads((int)begin, (int)stop, list, owner->readMask, owner->options, facts, picked, ctx->coop);
    startTraining(fetchFrom, free, picked);
}

void LocusCollector::Engine::startTraining(Locus fetchFrom, TrainingSlot* free, UmiTrainingReads& picked) {
    auto* owner = static_cast<LocusCollector*>(algo);
    if (picked.work.empty()) return;
    if (!free || picked.work.size() < kDeepWindowReads || !owner->takeTrainingTurn()) {
        collectUmiTrainingData(ctx->coop, picked, owner->libraryOf, owner->options, *umi);
        picked.work.clear();
        return;
    }
    free->fetchFrom = fetchFrom;
    free->taken = std::make_shared<std::atomic<bool>>(false);
    free->pending = true;
    TrainingSlot* s = free;
    thread_coop* pool = ctx->coop;
    free->done = thread_coop::submit(pool, [token = free->taken, s, pool, owner] {
        if (token->exchange(true)) return;
        struct Turn {
            LocusCollector* owner;
            ~Turn() { owner->giveTrainingTurn(); }
        } turn{owner};
        collectUmiTrainingData(pool, s->picked, owner->libraryOf, owner->options, *s->umi);
    });
}

void LocusCollector::Engine::finishTraining(TrainingSlot& slot) {
    if (!slot.pending) return;
    slot.pending = false;
    auto* owner = static_cast<LocusCollector*>(algo);
    std::exception_ptr failure;
    if (!slot.taken->exchange(true)) {
        // Not taken up yet: run here; the queued task finds the slot taken and touches nothing.
        try {
            collectUmiTrainingData(ctx->coop, slot.picked, owner->libraryOf, owner->options, *slot.umi);
        } catch (...) {
            failure = std::current_exception();
        }
        owner->giveTrainingTurn();
        slot.done = std::future<void>();
    } else {
        // One task at a time: emptying the queue meanwhile could take up other engines' windows whole.
        while (slot.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (!thread_coop::run_one(ctx->coop)) slot.done.wait_for(std::chrono::microseconds(200));
        try {
            slot.done.get();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    slot.picked.work.clear();
    if (failure) std::rethrow_exception(failure);
}

void LocusCollector::Engine::finishAllTraining() {
    if (trainingSlots.empty()) return;
    std::exception_ptr failure;
    for (auto& slot : trainingSlots) {
        try {
            finishTraining(*slot);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    // The windows' intervals are their own (windows do not overlap), so the order of these sums does not matter.
    for (auto& slot : trainingSlots) {
        UMI_MODEL::LocusAlleleCount*& counts = slot->umi->alleleCounts;
        umi->alleleCounts->duplex.addCounters(counts->duplex);
        UMI_MODEL::mergeAlleleCounts(*umi->alleleCounts, *counts);
        delete counts;
        counts = new UMI_MODEL::LocusAlleleCount;
    }
}

void LocusCollector::Engine::abandonTraining() {
    held.active = false;
    for (auto& slot : trainingSlots) {
        if (!slot->pending) continue;
        slot->pending = false;
        if (!slot->taken->exchange(true)) {
            static_cast<LocusCollector*>(algo)->giveTrainingTurn();
            continue;
        }
        std::vector<std::future<void>> futures;
        futures.push_back(std::move(slot->done));
        thread_coop::wait_each(ctx->coop, futures);
    }
}

void LocusCollector::Engine::init() {
    Algo::Engine::init();
    pendingStart = pendingEnd = 0xffffffffu;
    auto* owner = static_cast<LocusCollector*>(algo);
    sliding.setFactsSetup(scoreFactsSetup(owner->options));
    const Locus pieceStart = ctx->shard.start, pieceEnd = ctx->shard.end;
    start = pieceStart > (Locus)owner->options.readbehind ? pieceStart - (Locus)owner->options.readbehind : 0;
    end = pieceEnd + (Locus)owner->options.readahead;
    if (!trainingSlots.empty() && !walking) {
        walking = true;
        owner->walkingEngines.fetch_add(1);
    }
}

void LocusCollector::Engine::stopWalking() {
    if (!walking) return;
    walking = false;
    static_cast<LocusCollector*>(algo)->walkingEngines.fetch_sub(1);
}

void LocusCollector::Engine::exec(Locus a, Locus b) {
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const calcTimer = getTimer("calc");
    auto* owner = static_cast<LocusCollector*>(algo);
    const DedupOptions& opt = owner->options;
    const Locus pieceStart = ctx->shard.start, pieceEnd = ctx->shard.end;
    if (owner->stepSize > 0) {
        if (pendingStart == 0xffffffffu) pendingStart = a;
        pendingEnd = b;
        if (b < pieceEnd && b - pendingStart < (uint32_t)owner->stepSize) return;
        a = pendingStart;
    }
    const Locus behind = (Locus)opt.readbehind, ahead = (Locus)opt.readahead;
    start = b > behind ? b - behind : 0;
    const Locus to = b == pieceEnd ? std::max(b + ahead, readFetchEnd(*ctx, b)) : b;
    {
        ScopedTimer timed(fetchTimer);
        const Locus from = a > behind ? a - behind : 0;
        sliding.fetch(*ctx->reads, from, to, opt.rna ? 0x900 : 0, reads);
    }
    {
        ScopedTimer timed(calcTimer);
        const Locus begin = std::max(pieceStart, a > ahead ? a - ahead : 0);
        const Locus stop = b == pieceEnd ? readFetchEnd(*ctx, b) : (b > ahead ? b - ahead : 0);
        collectStep(begin, stop, reads);
        if (umi) trainStep(a > behind ? a - behind : 0, to, begin, stop, reads, b == pieceEnd);
        // The reads of the windows in flight, and of the one held, stay in the cache.
        for (const auto& slot : trainingSlots)
            if (slot->pending) start = std::min(start, slot->fetchFrom);
        if (held.active) start = std::min(start, held.fetchFrom);
    }
    if (owner->stepSize > 0) pendingStart = pendingEnd = 0xffffffffu;
}

void LocusCollector::Engine::collectStep(Locus begin, Locus stop, std::list<Read*>& list) {
    auto* owner = static_cast<LocusCollector*>(algo);
    // A window that has not yet reached the piece holds nothing to score; with the work-item lower bound its
    // reads would be counted again by the next window.
    if (stop <= begin) return;
    if (owner->options.rna) {
        // Each paired read adds to the histogram once: in the window that holds its start, or, before a work
        // item's first window, from the work-item lower bound on.
        const Locus lower = readStartLowerBound(*ctx, begin);
        for (const Read* r : list) {
            if (!(r->flag & 1)) continue;
            const int span = (int)(r->end - r->pos);
            maxReadSpan = std::max(maxReadSpan, span);
            if (r->pos >= lower && r->pos < stop) spanHistogram[span] += 1;
        }
    }
    collectScores(ctx->coop, (int)begin, (int)stop, list, owner->readMask, owner->libraryOf, owner->options,
                  *sorter, owner->fixmateMode, sliding.factsOf(list));
}

Algo::Result* LocusCollector::Engine::done() {
    // Nothing is held past a piece's last step; a piece that ended early trains its held window alone.
    if (held.active) trainStep(0, 0, 0, 0, std::list<Read*>(), true);
    stopWalking();
    finishAllTraining();
    return new LocusCollector::Result;
}

namespace {

TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector", "Dedup");

}  // namespace
