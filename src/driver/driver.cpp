#include "driver/driver.h"

#include <getopt.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "algo/algo.h"
#include "algo/assembler/SWEngine.h"
#include "algo/assembler/SWMatrix.h"
#include "base/MallocSettings.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/io/IOHandle.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "driver/DriverOptions.h"
#include "driver/Merger.h"
#include "driver/ReadInputs.h"
#include "driver/Sharder.h"
#include "driver/Walker.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/genome/RegionSpec.h"

namespace {

[[noreturn]] void exitWith(int status) { throw DriverExit{status}; }

// Under a sanitizer the pool's threads are joined and the pool freed all the same (its leak checks run at exit).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kWorkersLeftToExit = false;
#else
constexpr bool kWorkersLeftToExit = true;
#endif

using Stats = std::map<std::string, std::vector<std::string>>;

std::vector<std::string>& addStat(Stats& stats, const std::string& name) { return stats[name]; }

// Builds the algo of a help group; null (after "Unknown algo %s\n") for a name not registered.
Algo* createAlgoForHelp(AlgoContext* help, int argc, char** argv) { return createAlgo(help, argc, argv); }

class Run {
public:
    explicit Run(bool endsProcess) : endsProcess_(endsProcess) {}
    ~Run() { release(); }
    int execute(int argc, char** argv);

private:
    void openInputs();
    void setUpContigs();
    void buildAlgos(int argc, char** argv);
    void checkOutputs();
    void commitOutputs();
    void buildWorkList();
    void buildWorkItems();
    void traverse();
    uint32_t pieceLength() const;
    void stopWorkers();
    // For a run the process ends after, once its outputs are committed: the pool's threads are left waiting for
    // tasks and the pool is never destroyed, so that the exit takes them. Leaving and joining them would give
    // back and unmap every thread's stack, each a round of interrupts to every processor, serialised on the
    // address space's lock. The algos may still use the pool (it runs what they queue) until they are deleted.
    void parkWorkers();
    // Frees whatever is still held, in main's order: algos, inputs, read cache, filters, reference, intervals.
    void release();

    OptionTable table_;
    DriverOptions options_;
    std::vector<std::pair<int, int>> groups_;
    std::string summary_;
    std::unique_ptr<thread_coop> pool_;
    AlgoContext ctx_;
    std::unique_ptr<FAHandle> reference_;
    std::vector<Contig> contigs_;
    ContigMap contigMap_;
    Stats stats_;
    std::vector<Algo*> algos_;
    std::vector<std::vector<std::string>> openedByAlgo_;  // per algo, what it opened for writing while built
    std::vector<RegionSpec> workList_;
    std::vector<Shard> items_;
    uint64_t totalBases_ = 0;
    bool workersStarted_ = false;
    std::vector<std::future<void>> walkerEndFrees_;  // the walkers' frees left to pool tasks as they ended
    const bool endsProcess_;  // the process ends after the run: memory the run has done with goes with it
};

int Run::execute(int argc, char** argv) {
    fillDriverOptionTable(table_);
    if (argc < 2) {
        printDriverUsage(argv[0], table_);
        return 0;
    }

    std::string commandLine = argv[0];
    for (int i = 1; i < argc; ++i) {
        commandLine += ' ';
        commandLine += argv[i];
    }

    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--algo") != 0) continue;
        if (!groups_.empty()) groups_.back().second = i;
        groups_.emplace_back(i, argc);
    }
    const int driverArgc = groups_.empty() ? argc : groups_.front().first;

    parseDriverOptions(options_, table_, driverArgc, argv);

    if (options_.mode == AlgoContext::kHelp) {
        if (groups_.empty()) {
            printDriverUsage(argv[0], table_);
            return 0;
        }
        AlgoContext help = AlgoContext::help();
        for (size_t g = 0; g < groups_.size(); ++g) {
            if (g > 0) fprintf(stderr, "\n");
            auto [first, end] = groups_[g];
            if (end - first < 2) {
                fprintf(stderr, "Missing algo name\n");
                continue;
            }
            optind = 1;
            delete createAlgoForHelp(&help, end - first - 1, argv + first + 1);
        }
        return 0;
    }

    if (groups_.empty()) {
        fprintf(stderr, "Please specify at least one algo.\n");
        printDriverUsage(argv[0], table_);
        return 1;
    }

    // The Smith-Waterman engine is chosen when a thread first aligns; a swimpl that names none is refused now,
    // before any work starts.
    try {
        SMITHWATERMAN::SWEngine::checkSelection();
    } catch (const InvalidArgument& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // An output streamed to standard output ("-") must not be interleaved with Smith-Waterman capture records.
    for (auto [first, end] : groups_)
        for (int i = first + 2; i < end; ++i)
            if (strcmp(argv[i], "-") == 0) SMITHWATERMAN::setCaptureStream(stderr);

    fprintf(stderr, "cmdline: %s\n", commandLine.c_str());
    // From here on a run may leave files behind: staged outputs and the temporary directory go on every exit.
    OutputFiles::installCleanupHandlers();

    summary_ = std::string("sw version: ") + kDriverVersion + "\n";
    if (const char* info = getSystemInfo()) summary_ += info;
    summary_ += "threads: " + std::to_string(options_.thread_count) + " max " + std::to_string(get_nprocs()) + "\n";
    if (const char* tag = getenv("TESSARIN_JOB_TAG")) summary_ += std::string("job tag: ") + tag + "\n";

    pool_ = std::make_unique<thread_coop>(getTimer("idle"));
    ctx_.mode = options_.mode;
    ctx_.intervals = options_.intervals.get();
    ctx_.command_line = options_.command_line;
    ctx_.temp_dir = options_.temp_dir;
    ctx_.coop = pool_.get();
    if (options_.mode != AlgoContext::kNonTraversal) ctx_.work_list = &workList_;

    if (!options_.reference.empty()) {
        reference_.reset(FAHandle::open(options_.reference));
        ctx_.reference = reference_.get();
        options_.reference_handle = reference_.get();
    }
    openInputs();
    if (options_.mode != AlgoContext::kNonTraversal) setUpContigs();

    // The workers serve the pool until it is stopped; stopping wakes them at once, so no run flag is polled.
    // Task exceptions travel through the tasks' futures; walker tasks end the run themselves. They start
    // before the algos are built, so that what an algo's set-up spreads over the pool (the inputs' headers of
    // a joint genotyping) runs in parallel, while the threads themselves start beside the main thread's work.
    workersStarted_ = true;
    pool_->start(options_.thread_count);

    // Outputs are staged from here on (an index that opening an input built is an input, written already).
    OutputFiles::beginRun(options_.temp_dir);
    buildAlgos(argc, argv);
    checkOutputs();

    if (!options_.temp_dir.empty()) {
        std::string error;
        struct stat st;
        const bool existed = stat(options_.temp_dir.c_str(), &st) == 0;
        if (!createTempDir(options_.temp_dir, &error)) {
            fputs(error.c_str(), stderr);
            exitWith(1);
        }
        OutputFiles::setTempDir(options_.temp_dir, !existed);
    }

    fputs(summary_.c_str(), stderr);
    summary_.clear();

    thread_coop* pool = pool_.get();

    {
        ScopedTimer initTimer(getTimer("init"));
        ReadInputBackend* backend = readInputBackend();
        if (options_.read_cache && !options_.read_filters.empty()) {
            if (!backend->initReadFilters(options_.read_cache, options_.read_filters, reference_.get(), pool)) {
                fprintf(stderr, "Failed to initialize some read filters\n");
                exitWith(1);
            }
        }
        for (Algo* algo : algos_) algo->init();
    }

    std::future<void> heapReleased;
    std::future<void> tempDirRemoved;
    if (options_.mode != AlgoContext::kNonTraversal) {
        bool allIgnore = std::all_of(algos_.begin(), algos_.end(), [](Algo* a) { return a->ignoreNoCoor(); });
        if (allIgnore) options_.skip_no_coor = 1;
        buildWorkList();
        buildWorkItems();
        summary_ += "contig: " + std::to_string(workList_.size()) + " intervals " + std::to_string(totalBases_) +
                    " bases\n";
        ScopedTimer executeTimer(getTimer("execute"));
        traverse();
        // When no algo writes temporary files after the walk, their directory goes now, beside the close:
        // removing a directory may wait for the disk (a discard of its block, say).
        if (std::none_of(algos_.begin(), algos_.end(), [](Algo* a) { return a->usesTempDirAfterWalk(); }))
            tempDirRemoved = pool_->submit([] { OutputFiles::removeEmptyTempDir(); });
        // The walkers' buffers are freed in their threads' heaps, which keep freed memory for reuse: give its
        // pages back, so that what the algos' close builds (indexes, merged outputs) comes on top of little. On a
        // pool thread, as the close begins: going over every heap takes a while, and the close's first
        // allocations are small beside what it gives back. A small run whose engines hold little has few pages
        // to give back, and giving them back would interrupt every processor of the run while the close works
        // (see walkerReleasesHeap): its pages stay for the close's own allocations.
        if (walkerReleasesHeap(algos_)) heapReleased = pool_->submit([] { releaseFreeHeapPages(); });
    }

    {
        ScopedTimer doneTimer(getTimer("done"));
        for (Algo* algo : algos_) algo->close();
    }
    int algoStatus = 0;
    for (Algo* algo : algos_)
        if (algoStatus == 0) algoStatus = algo->exitStatus;
    // The outputs take their names only now that every one of them is complete. The pool's threads leave
    // meanwhile: renaming needs no pool, and a rename over an earlier output waits for the file system. The
    // heap's pages may still be going back meanwhile (on a busy host giving many back takes long).
    // When the process ends after the run, the pool's threads stay parked for the exit to take instead (see
    // parkWorkers): nothing is left for them to do, and each leaving thread would give back and unmap its stack.
    const bool workersLeftToExit = endsProcess_ && kWorkersLeftToExit;
    if (workersStarted_ && !workersLeftToExit) pool_->beginStop();
    commitOutputs();
    // Every output is complete and committed, and the status known: when the process ends after the run, the
    // walkers' caches stop freeing their spare reads (millions of blocks at an amplicon, freed one by one) and
    // the heaps keep their pages, which the exit gives back at once. Files and inputs are still closed below.
    if (endsProcess_) leaveHeapFreesToExit();
    if (heapReleased.valid()) heapReleased.get();
    for (std::future<void>& f : walkerEndFrees_) f.get();
    walkerEndFrees_.clear();

    if (workersLeftToExit)
        parkWorkers();
    else
        stopWorkers();

    for (Algo*& algo : algos_) {
        algo->addStats(stats_);
        delete algo;
        algo = nullptr;
    }
    algos_.clear();
    release();
    commitOutputs();  // what the algos' destructors finished
    if (tempDirRemoved.valid()) tempDirRemoved.get();
    OutputFiles::removeTempDir();
    std::string firstUnfitted;
    if (const uint64_t n = takeUnfittedReads(&firstUnfitted))
        fprintf(stderr, "Warning: %lu reads that do not fit their contig (they start at or run past its end) were "
                        "left out of the metrics, the first %s\n",
                (unsigned long)n, firstUnfitted.c_str());

    for (const auto& [name, values] : stats_) {
        fprintf(stderr, "%s:", name.c_str());
        for (const std::string& v : values) fprintf(stderr, " %s", v.c_str());
        fprintf(stderr, "\n");
    }
    summary_ += formatTimers(false);
    fputs(summary_.c_str(), stderr);
    return algoStatus;
}

void Run::openInputs() {
    if (options_.inputs.empty()) return;
    for (const std::string& path : options_.inputs) {
        char size[32];
        snprintf(size, sizeof size, "%ld", static_cast<long>(getFileSize(path.c_str())));
        addStat(stats_, "input file size").push_back(size);
    }
    ReadInputBackend* backend = readInputBackend();
    if (!backend) {
        fprintf(stderr, "driver: this build cannot read BAM/CRAM input files (no read-input support linked)\n");
        exitWith(1);
    }
    int nonBam = 0;
    for (const std::string& path : options_.inputs) {
        BAMHandle* handle = backend->openInput(path, reference_.get());
        options_.input_handles.push_back(handle);
        if (!backend->setInputOptions(handle, options_.cram_read_options)) exitWith(1);
        if (!backend->isBam(handle)) ++nonBam;
    }
    options_.read_cache = backend->createReadCache(options_.input_handles, options_.read_group_modifiers);
    ctx_.reads = options_.read_cache;
    if (nonBam > 0) options_.count_reads = 0;
}

void Run::setUpContigs() {
    ReadInputBackend* backend = readInputBackend();
    IntervalList* intervals = options_.intervals.get();
    Contig noCoor;
    noCoor.name = NO_COOR;
    if (!reference_) {
        backend->headerContigs(options_.read_cache, contigs_);
        contigs_.push_back(noCoor);
        for (size_t i = 0; i < contigs_.size(); ++i) contigMap_[contigs_[i].name] = static_cast<int>(i);
        if (intervals && intervals->matchContigs(contigs_) < 0) {
            fprintf(stderr, "The contigs in the interval list don't match the bam headers");
            exitWith(1);
        }
    } else {
        reference_->getContigs(contigs_, contigMap_);
        if (options_.read_cache && backend->checkContigOrder(options_.read_cache, contigs_) < 0) exitWith(1);
        contigMap_[NO_COOR] = static_cast<int>(contigs_.size());
        contigs_.push_back(noCoor);
        if (intervals && intervals->matchContigs(contigs_) <= 0) {
            fprintf(stderr, "The contigs in the interval list don't match the reference");
            exitWith(1);
        }
    }
    // A shard on a contig the run does not know would silently cover nothing.
    for (const auto& [name, regions] : options_.shards) {
        if (contigMap_.count(name) || regions.empty()) continue;
        fprintf(stderr, "Unknown contig %s in shard %s\n", name.c_str(), regions[0].toString().c_str());
        exitWith(1);
    }
    bool allBam = options_.count_reads != 0;
    if (allBam) {
        uint64_t reads = options_.read_cache ? backend->sumInputCounters(options_.read_cache) : 0;
        char text[32];
        snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(reads));
        addStat(stats_, "reads").push_back(text);
    }
}

void Run::buildAlgos(int argc, char** argv) {
    summary_ += "algo:";
    for (auto [first, end] : groups_) {
        if (end - first < 2) {
            fprintf(stderr, "Missing algo name\n");
            exitWith(1);
        }
        optind = 1;
        int status = 0;
        const std::map<std::string, int> before = OutputFiles::stagedOpens();
        Algo* algo = createAlgo(&ctx_, end - first - 1, argv + first + 1, &status);
        if (!algo) exitWith(1);
        algos_.push_back(algo);
        // What the algo opened for writing while it was built, for the check of outputs against each other.
        std::vector<std::string>& opened = openedByAlgo_.emplace_back();
        for (const auto& [target, n] : OutputFiles::stagedOpens()) {
            auto it = before.find(target);
            if (it == before.end() || it->second < n) opened.push_back(target);
        }
        summary_ += std::string(" ") + argv[first + 1];
    }
    summary_ += "\n";
}

// No output may be an input, or another output: every path the algos name for writing is compared by device and
// inode (by its absolute name while it does not exist) with every file the run reads and with the other
// outputs, before any output is opened.
void Run::checkOutputs() {
    std::vector<std::string> inputs;
    for (const std::string& in : options_.inputs) {
        inputs.push_back(in);
        for (const char* ext : {".bai", ".csi", ".crai"}) inputs.push_back(in + ext);
        if (in.size() > 4 && in.compare(in.size() - 4, 4, ".bam") == 0)
            inputs.push_back(in.substr(0, in.size() - 4) + ".bai");
    }
    if (!options_.reference.empty()) {
        const std::string& ref = options_.reference;
        inputs.push_back(ref);
        inputs.push_back(ref + ".fai");
        inputs.push_back(ref + ".gzi");
        size_t dot = ref.find_last_of('.');
        if (dot != std::string::npos && ref.find('/', dot) == std::string::npos)
            inputs.push_back(ref.substr(0, dot) + ".dict");
    }
    inputs.insert(inputs.end(), options_.input_files.begin(), options_.input_files.end());
    std::vector<std::string> outputs;
    for (size_t i = 0; i < algos_.size(); ++i) {
        const size_t from = outputs.size();
        algos_[i]->listFiles(outputs, inputs);
        // The files the algo opened while it was built are its outputs too, unless it names them already.
        if (i >= openedByAlgo_.size()) continue;
        std::vector<std::string> named;
        for (size_t k = from; k < outputs.size(); ++k) named.push_back(OutputFiles::identity(outputs[k]));
        for (const std::string& target : openedByAlgo_[i])
            if (std::find(named.begin(), named.end(), OutputFiles::identity(target)) == named.end())
                outputs.push_back(target);
    }

    std::vector<std::pair<std::string, std::string>> known;  // identity, path of the existing inputs
    for (const std::string& in : inputs) {
        struct stat st;
        if (in.empty() || stat(in.c_str(), &st) != 0) continue;
        OutputFiles::addInput(in);
        known.emplace_back(OutputFiles::identity(in), in);
    }
    std::vector<std::pair<std::string, std::string>> written;
    for (const std::string& out : outputs) {
        if (out.empty() || out == "-" || !OutputFiles::wantsIndex(out)) continue;  // devices are written in place
        const std::string id = OutputFiles::identity(out);
        for (const auto& [inId, in] : known) {
            if (inId != id) continue;
            fprintf(stderr, "Output file %s is the input file %s\n", out.c_str(), in.c_str());
            exitWith(1);
        }
        for (const auto& [outId, other] : written) {
            if (outId != id) continue;
            fprintf(stderr, "Output file %s is also the output file %s\n", out.c_str(), other.c_str());
            exitWith(1);
        }
        written.emplace_back(id, out);
    }
}

void Run::commitOutputs() {
    std::string error;
    if (int r = OutputFiles::commit(&error); r != 0) {
        fputs(error.c_str(), stderr);
        exitWith(r == 1 ? 1 : 255);
    }
}

void Run::buildWorkList() {
    IntervalList* intervals = options_.intervals.get();
    if (!intervals) {
        for (const Contig& c : contigs_) {
            RegionSpec r;
            r.contig = c.name;
            r.start = static_cast<uint32_t>(c.start);
            r.end = c.length;
            workList_.push_back(r);
        }
        return;
    }
    RegionMap map;
    intervals->toMap(map);
    for (const Contig& c : contigs_) {
        auto it = map.find(c.name);
        if (it == map.end()) continue;
        for (const RegionSpec& iv : it->second) {
            RegionSpec r;
            r.contig = c.name;
            r.start = std::max(iv.start, static_cast<uint32_t>(c.start));
            r.end = std::min(iv.end, c.length);
            // An interval that lies wholly past the contig's end would otherwise run backwards.
            if (r.start > r.end) r.start = r.end;
            workList_.push_back(r);
        }
        map.erase(it);
    }
    for (const auto& [name, regions] : map) fprintf(stderr, "Unknown contig %s, ignored\n", name.c_str());
}

void Run::buildWorkItems() {
    auto makeItem = [&](size_t g, uint32_t start, uint32_t end) {
        Shard s;
        s.contig = workList_[g].contig;
        s.start = start;
        s.end = end;
        s.group = static_cast<int32_t>(g);
        s.index = 0;
        s.source = &workList_[g];
        items_.push_back(s);
    };
    if (options_.shards.empty()) {
        for (size_t g = 0; g < workList_.size(); ++g) {
            makeItem(g, workList_[g].start, workList_[g].end);
            totalBases_ += workList_[g].end - workList_[g].start;
        }
        return;
    }

    RegionMap shards = options_.shards;
    IntervalList::removeEmptyContigs(shards);

    auto discontinuity = [](const RegionSpec& a, const RegionSpec& b) {
        fprintf(stderr, "Discontinuity between shard %s and %s\n", a.toString().c_str(), b.toString().c_str());
        exitWith(1);
    };
    int prevPos = -1;
    const RegionSpec* prevRegion = nullptr;
    for (size_t pos = 0; pos < contigs_.size(); ++pos) {
        auto it = shards.find(contigs_[pos].name);
        if (it == shards.end()) continue;
        const std::vector<RegionSpec>& regions = it->second;
        if (prevPos >= 0) {
            bool follows = static_cast<int>(pos) == prevPos + 1;
            bool prevReachesEnd = prevRegion->end >= contigs_[static_cast<size_t>(prevPos)].length;
            if (!follows || !prevReachesEnd || regions[0].start != 0) discontinuity(*prevRegion, regions[0]);
        }
        if (regions.size() != 1) discontinuity(regions[0], regions[1]);
        prevPos = static_cast<int>(pos);
        prevRegion = &regions[0];
    }

    const char* contig = nullptr;
    const std::vector<RegionSpec>* regions = nullptr;
    size_t cursor = 0;
    for (size_t g = 0; g < workList_.size(); ++g) {
        const RegionSpec& entry = workList_[g];
        if (entry.contig != contig) {
            contig = entry.contig;
            cursor = 0;
            auto it = shards.find(contig);
            regions = it != shards.end() ? &it->second : nullptr;
        }
        if (!regions) continue;
        if (strcmp(entry.contig, NO_COOR) == 0) {
            if (cursor < regions->size()) {
                const RegionSpec& r = (*regions)[cursor];
                makeItem(g, std::max(entry.start, r.start), std::min(entry.end, r.end));
            }
            continue;
        }
        while (cursor < regions->size() && (*regions)[cursor].end <= entry.start) ++cursor;
        while (cursor < regions->size() && (*regions)[cursor].start < entry.end) {
            const RegionSpec& r = (*regions)[cursor];
            uint32_t start = std::max(entry.start, r.start);
            uint32_t end = std::min(entry.end, r.end);
            makeItem(g, start, end);
            totalBases_ += end - start;
            if (r.end > entry.end) break;
            ++cursor;
        }
    }
}

void Run::traverse() {
    Sharder::Settings settings;
    int walkerCount = options_.thread_count;
    for (const Algo* algo : algos_) walkerCount = std::min(walkerCount, algo->walkerCountHint(options_.thread_count));
    walkerCount = std::max(walkerCount, 1);
    settings.thread_count = walkerCount;
    settings.piece_length = pieceLength();
    if (!options_.piece_length_set && !algos_.empty()) {
        uint32_t tail = 0;
        for (const Algo* algo : algos_) {
            const uint32_t hint = algo->tailPieceLengthHint(settings.piece_length);
            if (hint == 0 || algo->pieceLengthHint(totalBases_) == 0) {
                tail = 0;
                break;
            }
            tail = std::max(tail, hint);
        }
        settings.tail_piece_length = tail;
    }
    settings.traverse_group_ref_len = options_.traverse_group_ref_len;
    settings.traverse_group_ref_gap = options_.traverse_group_ref_gap;
    if (!options_.traverse_group_set && !algos_.empty()) {
        uint32_t group = UINT32_MAX;
        for (const Algo* algo : algos_) group = std::min(group, algo->traverseGroupHint());
        if (group > 0 && group != UINT32_MAX && group <= INT32_MAX)
            settings.traverse_group_ref_len = settings.traverse_group_ref_gap = int32_t(group);
        settings.groups_by_share = group == Algo::kGroupsByShare;
    }
    settings.inter_policy = options_.inter_traverse_group_steal_policy;
    settings.intra_policy = options_.intra_traverse_group_steal_policy;
    settings.scheduler_capacity = options_.scheduler_capacity;
    settings.scheduler_memory_capacity = options_.scheduler_memory_capacity;
    auto sharder = std::make_unique<Sharder>(items_, settings);

    Merger merger(sharder.get(), algos_);
    std::thread mergerThread(mergerThreadMain, &merger);

    // The merger thread is joinable until the end: nothing may unwind past it (that would terminate), so an
    // exception here ends the run directly.
    try {
        std::vector<std::unique_ptr<Walker>> walkers;
        std::vector<std::future<void>> futures;
        for (int i = 0; i < walkerCount; ++i) {
            walkers.push_back(std::make_unique<Walker>(sharder.get(), &contigs_, &contigMap_, &options_, algos_,
                                                       pool_.get(), i, options_.intervals.get(), &workList_));
            const Walker* walker = walkers.back().get();
            futures.push_back(pool_->submit([walker] { walkTask(walker); }));
        }
        // What start-up touched of the program's code and constants (megabytes) is not held through the run.
        // This thread only waits for the walkers: it lets go once they have been at work for a moment. A walk
        // that is over by then (a short region) would only pay for it, with the run's peak behind it.
        const auto releaseAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        bool walked = true;
        for (std::future<void>& f : futures)
            walked = walked && f.wait_until(releaseAt) == std::future_status::ready;
        if (!walked) releaseStartupPages();
        for (std::future<void>& f : futures) f.get();
        for (const auto& walker : walkers)
            if (std::future<void> f = walker->takeEndFrees(); f.valid()) walkerEndFrees_.push_back(std::move(f));
        walkers.clear();
        mergerThread.join();
    } catch (...) {
        endRunWithCurrentException();
    }
}

uint32_t Run::pieceLength() const {
    uint64_t longest = 0, total = 0;
    for (const Shard& s : items_) {
        longest = std::max<uint64_t>(longest, s.end - s.start);
        total += s.end - s.start;
    }
    // Without --traverse_param, a run whose algos all name a piece length takes the smallest of them.
    uint32_t asked = options_.piece_length;
    if (!options_.piece_length_set && !algos_.empty()) {
        uint32_t hint = UINT32_MAX;
        for (const Algo* algo : algos_) hint = std::min(hint, algo->pieceLengthHint(total));
        if (hint > 0 && hint != UINT32_MAX) asked = hint;
    }
    return limitPieceLength(asked, longest);
}

void Run::stopWorkers() {
    if (!workersStarted_) return;
    pool_->stop();
    workersStarted_ = false;
}

void Run::parkWorkers() {
    if (!workersStarted_) return;
    (void)pool_.release();
    workersStarted_ = false;
}

void Run::release() {
    stopWorkers();
    for (Algo* algo : algos_) delete algo;
    algos_.clear();
    ReadInputBackend* backend = readInputBackend();
    if (backend) {
        for (BAMHandle* handle : options_.input_handles) backend->closeInput(handle);
        if (options_.read_cache) backend->destroyReadCache(options_.read_cache);
    }
    options_.input_handles.clear();
    options_.read_cache = nullptr;
    ctx_.reads = nullptr;
    options_.releaseFiltersAndModifiers();
    if (reference_ && backend) backend->releaseCramRef(reference_.get());
    reference_.reset();
    options_.reference_handle = nullptr;
    ctx_.reference = nullptr;
    options_.intervals.reset();
    ctx_.intervals = nullptr;
}

}  // namespace

int driverMain(int argc, char** argv, bool endsProcess) {
    int status = 0;
    try {
        Run run(endsProcess);
        try {
            status = run.execute(argc, argv);
        } catch (const DriverExit&) {
            throw;
        } catch (...) {
            // Before the run's objects are torn down: a walker may still hold the Sharder, so nothing is joined.
            endRunWithCurrentException();
        }
    } catch (const DriverExit& e) {
        fflush(stdout);
        status = e.status;
    }
    // After the run's objects are gone, so that what their destructors still wrote is staged and discarded
    // with the rest of a failed run.
    OutputFiles::endRun();
    return status;
}
