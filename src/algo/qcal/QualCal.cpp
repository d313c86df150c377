/*
 * Gathers base quality recalibration counts from aligned reads, merges partial count files, or
 * turns finished tables into plot rows, depending on the run mode. parse() settles the mode during
 * construction and registers the read groups that engines later look up. Each Engine::exec()
 * collects the reads of one step with their reference and known-site intervals in a CountStep, and
 * update() adds them to a state private to the running worker. Those states meet the shared counts
 * only in close(), which therefore has to run once, after counting has ended.
 */
#include "algo/qcal/QualCal.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <utility>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "algo/qcal/ReadQualCal.h"
#include "algo/qcal/RecalTable.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/variant/VCFCache.h"

namespace qcal {

namespace {

// Long options with a zero short code are told apart by their index in this array. known_sites has
// to stay the first entry, because parse() sets the index to 0 when it sees 'k'.
const Option kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"chunk_size", 1, 0, nullptr},
    {"cycle_val_max", 1, 0, "Maximum value allowed for cycle"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// A cycle limit above this would make every read group's count array of one worker pass a gigabyte.
constexpr int kMaxCycleLimit = 10000;

}  // namespace

// Works through one contig step by step for a walker. The vectors are members so that their
// storage is reused from step to step; between steps they carry no results, since the counts go to
// the worker states of the algo.
class QualCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, QualCal& algo) : Algo::Engine(ctx, algo), qc(algo), scratch(algo.counts, {}) {
        const ReadFileHeader* header = ctx.reads ? ctx.reads->getHeader() : nullptr;
        // rgSlots follows the order of the header's read groups. std::as_const selects the const
        // overload, so an engine looks groups up in the shared counts, while the registering call
        // is left to parse().
        if (header)
            for (const ReadGroup* g : header->readGroups)
                rgSlots.push_back(std::as_const(algo.counts).getRGId(g->id, g->pu, g->pl));
        // load() and setContig() change a cache, so each engine works on clones and leaves the
        // algo's caches to serve as templates.
        for (const auto& cache : algo.knownSiteCaches) caches.emplace_back(cache->clone());
    }

    void init() override {
        Algo::Engine::init();
        for (auto& c : caches) c->setContig(ctx->shard.contig);
    }

    void exec(Locus first, Locus second) override;
    // There is no per-engine result to hand over, because the counts are already in the worker
    // states.
    Algo::Result* done() override { return nullptr; }

    QualCal& qc;
    AlignQualBase scratch;  // read inspection only; never counts
    std::vector<int32_t> rgSlots;
    // Flat list of begin, end pairs relative to the smallest read start of the step, hence half as
    // many intervals as elements.
    std::vector<int32_t> intervals;
    std::vector<std::unique_ptr<VCFCache>> caches;
    std::list<Read*> fetched;
    // The reads of fetched that passed the filters, in contiguous storage so that a task can be
    // given a pointer and a length.
    std::vector<Read*> reads;
    std::vector<char> ref;
    std::vector<const VCFCache::Event*> events;
};

// Runs in four stages: select reads and measure their extent, fetch the reference over that
// extent, collect the known sites, then count. The order matters, because each fetch is sized by
// what the earlier stages found.
void QualCal::Engine::exec(Locus stepStart, Locus stepEnd) {
    static TimerStats* fetchReads = getTimer("fetch_reads");
    static TimerStats* fetchRef = getTimer("fetch_ref");
    static TimerStats* fetchVcf = getTimer("fetch_vcf");
    start = stepEnd;
    const uint32_t bound = readStartLowerBound(*ctx, stepStart);
    const uint32_t contigLength = ctx->contig ? ctx->contig->length : 0;

    // The extents start inverted, so a step without usable reads is recognised later. For a step
    // from 1000 to 2000, minStart stays 2000 and maxEnd stays 1000, and the function returns
    // before it touches the reference.
    int64_t minStart = stepEnd, maxEnd = stepStart, minWin = stepEnd, maxWin = stepStart;
    int maxSegments = 0;
    reads.clear();
    {
        ScopedTimer t(fetchReads);
        fetched.clear();
        if (ctx->reads) ctx->reads->getReads(stepStart, stepEnd, qc.readFlagMask, fetched, bound);
        for (Read* r : fetched) {
            // Reads starting before the bound are dropped so that a read overlapping several steps
            // is not counted again. Mapping quality 255 means "not available" in the SAM format,
            // so it is refused along with 0.
            if (r->pos < bound || r->mapq == 0 || r->mapq == 255) continue;
            int64_t ws, we;
            int segs;
            if (!scratch.inspectRead(*r, contigLength, ws, we, segs)) continue;
            reads.push_back(r);
            minStart = std::min<int64_t>(minStart, r->pos);
            maxEnd = std::max<int64_t>(maxEnd, r->end);
            // An empty window (ws > we) must not widen the reference range, but the read itself
            // still counts towards the read extent and the segment maximum.
            if (ws <= we) {
                minWin = std::min(minWin, ws);
                maxWin = std::max(maxWin, we);
            }
            maxSegments = std::max(maxSegments, segs);
        }
    }
    if (maxEnd <= minStart) return;

    // The range covers both the reads and their windows, since a window may reach past the read on
    // either side.
    const int64_t refStart = std::min(minWin, minStart), refEnd = std::max(maxWin, maxEnd);
    int fetchedBases;
    {
        ScopedTimer t(fetchRef);
        // assign() zeroes the whole buffer, so no bases of an earlier step remain where the fetch
        // delivers less than was asked. The extra byte keeps a zero after the last requested base.
        ref.assign((size_t)(refEnd - refStart) + 1, 0);
        fetchedBases = ctx->reference ? ctx->reference->fetch(ctx->shard.contig, (uint32_t)refStart,
                                                              (uint32_t)refEnd, ref.data())
                                      : -1;
    }
    // Without any reference bases the step's reads are left uncounted and the run goes on.
    if (fetchedBases <= 0) return;
    // Known sites are needed only as far as the reference reached. With refStart 900, 120 bases
    // fetched and maxEnd 1050, end becomes 1020.
    const int64_t end = std::min<int64_t>(maxEnd, refStart + fetchedBases);

    {
        ScopedTimer t(fetchVcf);
        intervals.clear();
        // One extra base is taken on each side of the reads, except below position 0. An interval
        // may therefore begin at -1: with minStart 500, an event from 499 to 501 is stored as -1,
        // 1.
        const int64_t ks = std::max<int64_t>(minStart - 1, 0), ke = end + 1;
        for (auto& cache : caches) {
            cache->load((Locus)ks, (Locus)ke);
            events.clear();
            cache->getEvents((Locus)ks, (Locus)ke, events);
            for (const VCFCache::Event* ev : events) {
                // Leaving the loop here relies on the events coming in ascending order of
                // position. Intervals are half-open, so an event ending exactly at ks is skipped
                // by the next test.
                if (ev->pos >= ke) break;
                if (ev->end <= ks) continue;
                int64_t a = std::max<int64_t>(ev->pos, ks), b = std::min<int64_t>(ev->end, ke);
                if (a < b) {
                    intervals.push_back((int32_t)(a - minStart));
                    intervals.push_back((int32_t)(b - minStart));
                }
            }
        }
    }

    // One description shared by every task of the step. It points into ref, intervals and rgSlots,
    // so none of these may change until the last task has finished.
    CountStep step;
    step.windowStart = (uint32_t)minStart;
    // Index of minStart within ref: with refStart 450 and minStart 500, the base at minStart is
    // ref[50].
    step.refOffset = minStart - refStart;
    step.ref = ref.data();
    step.intervals = intervals.data();
    step.intervalCount = (int)(intervals.size() / 2);
    step.maxSegments = maxSegments;
    step.contigLength = contigLength;
    step.rgSlots = &rgSlots;

    // A chunk size of 0 turns splitting off, and the whole step is counted on the calling thread.
    const size_t chunk = qc.chunkSize > 0 ? (size_t)qc.chunkSize : 0;
    thread_coop* pool = ctx->coop;
    // Splitting pays only if there is more than one chunk and a pool to run them. With a chunk of
    // 1000, 2500 reads become tasks of 1000, 1000 and 500.
    if (chunk > 0 && reads.size() > chunk && pool) {
        std::vector<std::future<void>> tasks;
        for (size_t i = 0; i < reads.size(); i += chunk) {
            const size_t n = std::min(chunk, reads.size() - i);
            Read* const* first = reads.data() + i;
            // The task holds step by reference and first as a pointer into reads, so this function
            // must not return while any task is pending.
            tasks.push_back(thread_coop::submit(pool, [this, &step, first, n] { qc.update(step, first, n); }));
        }
        thread_coop::run(pool, 0);
        std::exception_ptr error;
        // Every future is waited for, even after a failure, because the remaining tasks still use
        // the local step. The first exception is kept and rethrown once all have ended.
        for (auto& f : tasks) {
            try {
                f.get();
            } catch (...) {
                if (!error) error = std::current_exception();
            }
        }
        if (error) std::rethrow_exception(error);
    } else {
        qc.update(step, reads.data(), reads.size());
    }
    reads.clear();
    fetched.clear();
}

// ---------------------------------------------------------------------------------------------------------------

QualCal::QualCal(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    // Help returns before parse(), so the missing output file and inputs are not reported as
    // errors.
    if (ctx.mode == AlgoContext::kHelp) {
        modes |= 1u << 31;
        fprintf(stderr,
                "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                "         --algo %s [algo_options] output.txt\nor in plot mode,\n  driver --algo %s --plot "
                "[plot_options] plot.txt\n\n",
                name.c_str(), name.c_str(), name.c_str());
        OptionTable table(kOptions);
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    parse(argc, argv);
}

// Defined here because the header only declares VCFCache, and destroying the unique_ptrs to it
// needs the complete type.
QualCal::~QualCal() = default;

// Reads all options first and checks their combination afterwards, so their order on the command
// line does not matter. Merge and plot need a run without traversal, and calibration needs both a
// reference and reads. Errors leave as InvalidArgument.
void QualCal::parse(int argc, char** argv) {
    const AlgoContext& c = *ctx;
    OptionTable table(kOptions);
    bool mergeMode = false, plotMode = false;
    std::string before, after, qcalPath;
    bool haveBefore = false, haveAfter = false, haveQcal = false;
    int index = 0;
    for (int ch; (ch = table.next(argc, argv, &index)) != -1;) {
        if (ch == 'k') index = 0;
        else if (ch != 0) throw InvalidArgument("QualCal: unknown option");
        const std::string opt = table.entry((size_t)index).name;
        const char* value = optarg ? optarg : "";
        if (opt == "known_sites") {
            knownSites.push_back(value);
            if (!checkVcfContigs(c.reference, value, false))
                throw InvalidArgument(name + ": Contigs in vcf " + value + " are not compatible with reference");
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "plot") {
            plotMode = true;
        } else if (opt == "chunk_size") {
            chunkSize = OptionTable::parseInt(name.c_str(), "chunk_size", value, 0, INT_MAX);
        } else if (opt == "cycle_val_max") {
            // The limit is final before any read group is registered, since registration happens
            // only after the option loop.
            counts.setMaxCycle(OptionTable::parseInt(name.c_str(), "cycle_val_max", value, 1, kMaxCycleLimit));
        } else if (opt == "before") {
            before = value, haveBefore = true;
        } else if (opt == "after") {
            after = value, haveAfter = true;
        } else if (opt == "qcal") {
            qcalPath = value, haveQcal = true;
        } else if (opt == "read_flag_mask") {
            // Starts from the current mask, so a repeated option builds on the result of the one
            // before it.
            readFlagMask = parseReadFlagMask(readFlagMask, value, kFixedMask);
        }
    }
    // optind now points at the first argument that is not an option: the output file, followed in
    // merge mode by the partial files.
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument("QualCal: missing output file");
    if (positional > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    modes |= (1u << AlgoContext::kShardedTraversal) | (1u << AlgoContext::kNonTraversal);

    if (c.mode == AlgoContext::kNonTraversal) {
        if (mergeMode && plotMode) throw InvalidArgument("QualCal: --merge and --plot options are mutally exclusive");
        if (mergeMode) {
            if (positional < 2) throw InvalidArgument("QualCal: no partial files for merge");
            // Each partial file is added to counts before the next one is read. The last argument
            // of readPartialFile() is true for the first file alone.
            for (int i = optind + 1; i < argc; ++i) {
                std::vector<QCalDataUnit*> arrays = readPartialFile(counts, argv[i], i == optind + 1);
                counts.mergeTables(arrays, true);
            }
            return;
        }
        if (plotMode) {
            // The inputs are queued in this fixed order, whatever the order of the options, and
            // the label is later passed on with the rows of its table. A non-empty plotInputs is
            // also what tells close() to plot.
            if (haveBefore) plotInputs.push_back({before, "Before"});
            if (haveAfter) plotInputs.push_back({after, "After"});
            if (haveQcal) plotInputs.push_back({qcalPath, "QCal"});
            if (plotInputs.empty()) throw InvalidArgument("QualCal: no input for plot");
            return;
        }
        throw InvalidArgument("QualCal: --merge or --plot option is expected, or missing input reference and bam files");
    }
    if (mergeMode) throw InvalidArgument("QualCal: --merge must not have input reference or bam files");
    if (plotMode) throw InvalidArgument("QualCal: --plot must not have input reference or bam files");
    if (!c.reference) {
        if (c.reads) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    }
    if (!c.reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));

    const ReadFileHeader* header = c.reads->getHeader();
    // This ends the set-up without an error, so close() still writes a table from whatever counts
    // holds.
    if (!header || header->readGroups.empty()) {
        fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
        return;
    }
    // Groups have to be registered before any engine or worker state exists, because both are
    // built from counts.
    for (const ReadGroup* g : header->readGroups) {
        if (g->pl)
            counts.getRGId(g->id, g->pu, g->pl);
        else
            fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), g->id);
    }
    if (knownSites.empty()) {
        fprintf(stderr, "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                name.c_str());
        return;
    }
    for (const std::string& path : knownSites) knownSiteCaches.emplace_back(new VCFCache(path));
}

Algo::Engine* QualCal::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

// Engines return null from done(), and deleting null does nothing. The real merging of counts
// happens in close().
void QualCal::merge(const Shard&, Algo::Result* result) { delete result; }

// Finds or creates the state of the current worker. The lock covers only the lookup: the state
// lives behind a unique_ptr, so its address holds when other workers add entries to the map.
// Counting without a lock relies on thread_index() differing between threads that run at the same
// time.
AlignQualBase& QualCal::workerState() {
    const int worker = thread_coop::thread_index();
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<AlignQualBase>& state = workers_[worker];
    if (!state) {
        state = std::make_unique<AlignQualBase>(counts, AlignQualBase::PerThread{});
        threadCounts.push_back(state.get());
    }
    return *state;
}

int QualCal::update(const CountStep& step, Read* const* reads, size_t n) {
    static TimerStats* timer = getTimer("update");
    AlignQualBase& state = workerState();
    // Started after workerState(), so waiting for the mutex is not booked as counting time.
    ScopedTimer t(timer);
    state.countReads(step, reads, n);
    return 1;
}

// In merge mode there are no worker states, so the loop adds nothing and the counts summed by
// parse() are written as they are. In calibration the worker states are added into counts, and a
// second call would add them again.
void QualCal::close() {
    if (!plotInputs.empty()) {
        plot();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (AlignQualBase* s : threadCounts) counts.merge(*s);
    writeRecalTable(counts, output, ctx->mode == AlgoContext::kShardedTraversal);
}

void QualCal::plot() {
    // Every table is loaded first, so that a table that fails leaves an existing output untouched.
    std::vector<std::unique_ptr<ReadQualCal>> tables;
    for (const auto& [path, label] : plotInputs) {
        tables.emplace_back(new ReadQualCal(path, true));
        tables.back()->init(false);
    }
    FILE* f = OutputFiles::openOutput(output, "w");
    if (!f) throw RuntimeError(formatError("Failed to open file %s: %s\n", output.c_str(), strerror(errno)));
    fputs("ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
          "AverageReportedQuality,Accuracy,Recalibration\n",
          f);
    fflush(f);
    // tables and plotInputs were filled in the same order, so one index gives a table and its
    // label.
    for (size_t i = 0; i < tables.size(); ++i) writePlotRows(*tables[i], f, plotInputs[i].second.c_str());
    fflush(f);
    // The error state and errno are saved before fclose(), which may overwrite errno. A failure of
    // fclose() itself counts too, as buffered data may be written only then, but it does not
    // replace an earlier error.
    bool failed = ferror(f);
    int err = errno;
    if (fclose(f) != 0 && !failed) failed = true, err = errno;
    if (failed) throw RuntimeError(formatError("Failed to write to file %s: %s\n", output.c_str(), strerror(err)));
}

namespace {
TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");
}  // namespace

}  // namespace qcal
