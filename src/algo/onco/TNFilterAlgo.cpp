#include "algo/onco/TNFilterAlgo.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>

#include "algo/OptionTable.h"
#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilterEngine.h"
#include "algo/vmodel/VariantGetter.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/MallocSettings.h"
#include "base/Timer.h"
#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryFiles.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VariantContext.h"

namespace {

// Option codes: 1000 + the row's position in kOptions (the rows themselves are long-only).
enum {
    kEnableFilter = 1000,
    kDisableFilter,
    kVcf,
    kInputStats,
    kTumorSample,
    kNormalSample,
    kThresholdStrategy,
    kFScoreBeta,
    kMaxFpRate,
    kThreshold,
    kOutputStats,
    kDebugProb,
};

const Option kOptions[] = {
    {"enable_filter", 1, 0, nullptr},
    {"disable_filter", 1, 0, nullptr},
    {"vcf", 1, 'v', "Input vcf file"},
    {"input_stats", 1, 0, nullptr},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0,
     "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode"},
    {"threshold_strategy", 1, 0,
     "Method to determine filtering threshold. \nOptions: f_score, precision, constant (default: f_score)"},
    {"f_score_beta", 1, 0, "Relative weight of recall to precision. \nFor 'f_score' strategy only (default: 1)"},
    {"max_fp_rate", 1, 0,
     "Maximum expected false positive rate. \nFor 'precision' strategy only (default: 0.05)"},
    {"threshold", 1, 0, "Threshold for 'constant' strategy only (default: 0.1)"},
    {"output_stats", 1, 0, nullptr},
    {"debug_prob", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char* const kDefaultFilters[] = {
    "base_qual", "fragment", "map_qual", "low_allele_frac", "position", "multiallelic", "clustered_events",
    "contamination", "weak_evidence", "haplotype", "duplicate", "strict_strand", "slippage", "n_ratio",
    "normal_artifact", "germline", "orientation", "panel_of_normals", "strand_bias"};

constexpr uint32_t kPieceSize = 1000000;

}  // namespace

using tnfilter::kFormatRun;
using tnfilter::kStepSize;

// ---- algo --------------------------------------------------------------------------------------------------------

TNFilterAlgo::TNFilterAlgo(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0])
{
    const std::string commandLine = commandLineValue(c.command_line, argc, argv);
    std::set<std::string> enabled(std::begin(kDefaultFilters), std::end(kDefaultFilters));

    if (c.mode == AlgoContext::kHelp) {
        modes |= 1u << 31;
        printUsage();
        return;
    }

    FilterOptions filterOptions;
    parseOptions(argc, argv, enabled, filterOptions);
    openInput(commandLine);
    readCallable();
    createFilters(enabled, filterOptions);
    if (outputStatsPath.empty())
        outputStatsPath = outputPath + ".stats";
}

void TNFilterAlgo::parseOptions(int argc, char** argv, std::set<std::string>& enabled, FilterOptions& filterOptions)
{
    OptionTable table(kOptions);
    // Filter option rows follow the algo's own; an option declared by two filters goes to the later one.
    std::vector<std::string> optionOwner(table.size());
    std::map<std::string, std::string> ownerOf;
    for (const auto& [fname, builder] : tnFilterRegistry())
        for (const Option* o = builder->options; o && o->name; ++o)
            ownerOf[o->name] = fname;
    for (const auto& [fname, builder] : tnFilterRegistry())
        for (const Option* o = builder->options; o && o->name; ++o) {
            table.addOption(Option{o->name, o->has_arg, 0, o->help});
            optionOwner.push_back(ownerOf[o->name]);
        }

    bool vcfGiven = false;
    int index = 0;
    const int ownRows = (int)(sizeof kOptions / sizeof kOptions[0]) - 1;
    for (int opt; (opt = table.next(argc, argv, &index)) != -1;) {
        const std::string value = optarg ? optarg : "";
        if (opt == 0 && index >= 0 && index < ownRows)
            opt = 1000 + index;
        switch (opt) {
            case 'v':
            case kVcf:
                inputPath = value;
                vcfGiven = true;
                break;
            case kEnableFilter:
            case kDisableFilter: applyFilterList(value, opt == kEnableFilter, enabled); break;
            case kInputStats: inputStatsPath = value; break;
            case kTumorSample: tumorSample = value; break;
            case kNormalSample: normalSample = value; break;
            case kThresholdStrategy: thresholdStrategy = parseThresholdStrategy(value); break;
            case kFScoreBeta: fScoreBeta = parseFScoreBeta(value); break;
            case kMaxFpRate: maxFpRate = OptionTable::parseDouble(name.c_str(), "max_fp_rate", value.c_str(), 0, 1); break;
            case kThreshold:
                constantThreshold = OptionTable::parseDouble(name.c_str(), "threshold", value.c_str(), 0, 1);
                break;
            case kOutputStats: outputStatsPath = value; break;
            case kDebugProb: debugProb = strtol(value.c_str(), nullptr, 10) != 0; break;
            case 0: {
                if (index < 0 || (size_t)index >= optionOwner.size() || optionOwner[index].empty())
                    throw InvalidArgument(name + ": unknown option");
                // The first value given for a filter option stays.
                filterOptions[optionOwner[index]].emplace(table.entry(index).name, value);
                break;
            }
            default: throw InvalidArgument(name + ": unknown option");
        }
    }
    const int positional = argc - optind;
    if (positional < 1)
        throw InvalidArgument(name + ": missing output file");
    if (positional > 2 || (positional == 2 && vcfGiven))
        throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (positional == 2)
        inputPath = argv[optind + 1];
}

void TNFilterAlgo::applyFilterList(const std::string& value, bool enable, std::set<std::string>& enabled) const
{
    const std::map<std::string, TNFilterBuilder*>& registry = tnFilterRegistry();
    size_t from = 0;
    while (true) {
        const size_t comma = value.find(',', from);
        const std::string piece = value.substr(from, comma == std::string::npos ? comma : comma - from);
        if (!registry.count(piece))
            throw InvalidArgument(name + ": unknown filter " + piece);
        if (enable)
            enabled.insert(piece);
        else
            enabled.erase(piece);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
}

int TNFilterAlgo::parseThresholdStrategy(const std::string& value) const
{
    std::string lower = value;
    for (char& ch : lower)
        ch = (char)tolower((unsigned char)ch);
    if (lower == "f_score")
        return 1;
    if (lower == "precision")
        return 2;
    if (lower == "constant")
        return 0;
    throw InvalidArgument(name + ": unknown threshold strategy (f_score, precision, or constant).");
}

double TNFilterAlgo::parseFScoreBeta(const std::string& value) const
{
    double beta;
    try {
        beta = std::stod(value);
    } catch (const std::logic_error&) {
        throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", name.c_str(), "f_score_beta", value.c_str()));
    }
    if (beta < 0)
        throw InvalidArgument(name + ": fscore_beta has to be non-negative.");
    return beta;
}

void TNFilterAlgo::openInput(const std::string& commandLine)
{
    if (!ctx->reference)
        throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (tumorSample.empty())
        throw InvalidArgument(name + ": Missing tumor sample name");
    if (inputPath.empty())
        throw InvalidArgument(name + ": Missing input VCF");

    inputCache = new VCFCache(inputPath);
    inputCache->readHeader(header);
    ContigMap names;
    ctx->reference->getContigs(contigs, names);
    for (size_t i = 0; i < contigs.size(); ++i)
        contigIndex[contigs[i].name ? contigs[i].name : ""] = i;
    if (!inputCache->compareContigs(header, contigs, names, true))
        throw InvalidArgument("contigs in input vcf " + inputPath + " are not compatible with the reference");
    if (std::find(header.samples.begin(), header.samples.end(), tumorSample) == header.samples.end())
        throw InvalidArgument("Tumor sample " + tumorSample + " does not exist in the input vcf " + inputPath);
    if (!normalSample.empty() &&
        std::find(header.samples.begin(), header.samples.end(), normalSample) == header.samples.end())
        throw InvalidArgument("Normal sample " + normalSample + " does not exist in the input vcf " + inputPath);
    addCommandLineItem(header, name, commandLine);
}

void TNFilterAlgo::readCallable()
{
    if (inputStatsPath.empty())
        inputStatsPath = inputPath + ".stats";
    inputStats = readCallerStats(name, inputStatsPath);
    auto it = inputStats.find("callable");
    if (it == inputStats.end())
        throw InvalidArgument(name + ": Callable statistic is not found in stats file " + inputStatsPath);
    try {
        callable = std::stod(it->second);
    } catch (const std::logic_error&) {
        throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", name.c_str(), "callable", it->second.c_str()));
    }
}

void TNFilterAlgo::createFilters(const std::set<std::string>& enabled, FilterOptions& filterOptions)
{
    clustering = new SomaticClustering(callable);
    selector = new ThresholdSelector(thresholdStrategy, fScoreBeta, maxFpRate, constantThreshold);
    const TNFilterContext context{tumorSample, normalSample, clustering};
    for (const std::string& fname : enabled) {
        const auto& opts = filterOptions[fname];
        for (const char* key : {"orientation_priors", "tumor_segments", "contamination"})
            if (opts.count(key))
                filterInputs.push_back(opts.at(key));
        filters.push_back(tnFilterRegistry().at(fname)->create(opts, context, fname));
    }
}

TNFilterAlgo::~TNFilterAlgo()
{
    // The pages given back on the pool (the pool runs what is queued before it stops).
    for (std::future<void>& f : writtenReleases)
        if (f.valid())
            f.wait();
    for (TNFilter* f : filters)
        delete f;
    delete inputCache;
    delete writer;
    delete clustering;
    delete selector;
}

void TNFilterAlgo::printUsage()
{
    fprintf(stderr,
            "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s -v input.vcf[.gz] "
            "[algo_options] output.vcf[.gz]\n\n",
            name.c_str(), name.c_str());
    OptionTable table(kOptions);
    table.usage(stderr, "Options for %s:\n", name.c_str());
    fprintf(stderr, "\nAvailable filters:\n");
    for (const auto& [fname, builder] : tnFilterRegistry()) {
        fprintf(stderr, "  %-22s%s\n", fname.c_str(), builder->title);
        if (builder->options && builder->options->name) {
            OptionTable rows(builder->options);
            rows.usage(stderr, nullptr);
        }
    }
}

void TNFilterAlgo::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const
{
    outputs.push_back(outputPath);
    outputs.push_back(outputStatsPath);
    inputs.push_back(inputPath);
    inputs.push_back(inputStatsPath);
    inputs.insert(inputs.end(), filterInputs.begin(), filterInputs.end());
}

void TNFilterAlgo::ContigValues::startWriting()
{
    claims.clear();
    for (size_t p = 0; p < pieces.size(); ++p) {
        claims.emplace_back(new std::atomic<bool>[pieces[p].positions.size()]);
        for (size_t i = 0; i < pieces[p].positions.size(); ++i)
            claims.back()[i].store(false, std::memory_order_relaxed);
    }
}

bool TNFilterAlgo::ContigValues::claim(size_t piece, size_t record)
{
    return piece < claims.size() && !claims[piece][record].exchange(true);
}

void TNFilterAlgo::ContigValues::append(RecordValues&& piece)
{
    if (piece.positions.empty() || !usable)
        return;
    // A piece that overlaps the last one (its records would be kept twice) or lost a record leaves the contig to
    // be rated again.
    if (!piece.complete || (!pieces.empty() && piece.positions.front() <= pieces.back().positions.back())) {
        usable = false;
        pieces.clear();
        return;
    }
    pieces.push_back(std::move(piece));
}

void TNFilterAlgo::keepForWriting(std::vector<std::unique_ptr<KeptRecords>>& pieces)
{
    writeRecords.clear();
    writeRecords.resize(contigs.size());
    for (std::unique_ptr<KeptRecords>& p : pieces) {
        if (!p)
            continue;
        const auto it = contigIndex.find(p->contig);
        if (it != contigIndex.end())
            writeRecords[it->second].push_back(std::move(p));
    }
    pieces.clear();
    // Pieces that overlap (an interval list's regions may) leave their contig to be read again.
    for (std::vector<std::unique_ptr<KeptRecords>>& list : writeRecords) {
        std::stable_sort(list.begin(), list.end(), [](const std::unique_ptr<KeptRecords>& a,
                                                      const std::unique_ptr<KeptRecords>& b) {
            return a->start < b->start;
        });
        for (size_t i = 1; i < list.size(); ++i)
            if (list[i]->start < list[i - 1]->end) {
                list.clear();
                break;
            }
    }
}

std::unique_ptr<TNFilterAlgo::Seeds> TNFilterAlgo::makeSeeds() const
{
    auto out = std::make_unique<Seeds>();
    for (const TNFilter* f : filters)
        out->filters.emplace_back(f ? f->clone() : nullptr);
    out->clustering = std::make_unique<SomaticClustering>(*clustering);
    // A piece's copy counts the artifacts of its own records only: merged back, it adds them to the model's count,
    // which it must not add a second time.
    out->clustering->artifactCount = 0;
    out->selector = std::make_unique<ThresholdSelector>(*selector);
    out->selector->clear();
    return out;
}

std::exception_ptr TNFilterAlgo::waitAll(std::vector<std::future<void>>& futures) const
{
    return thread_coop::wait_each(ctx->coop, futures);
}

void TNFilterAlgo::serveFit() const
{
    while (thread_coop::run_one(ctx->coop)) {
    }
}

void TNFilterAlgo::startFit(bool deferred, std::future<void>& finished, std::future<void>& fitted,
                            std::atomic<bool>& fitDone)
{
    fitPending = false;
    auto finishBefore = [this]() {
        static TimerStats* finishTimer = getTimer("learn_finish");
        ScopedTimer finish(finishTimer);
        for (TNFilter* f : filters)
            if (f->predictsBeforeFit())
                f->finishLearning();
    };
    auto finishRest = [this]() {
        static TimerStats* finishTimer = getTimer("learn_finish");
        ScopedTimer finish(finishTimer);
        for (TNFilter* f : filters)
            if (!f->predictsBeforeFit())
                f->finishLearning();
    };
    auto fit = [this, &fitDone]() {
        static TimerStats* fitTimer = getTimer("learn_fit");
        ScopedTimer fitting(fitTimer);
        struct Done {
            std::atomic<bool>& done;
            ~Done() { done = true; }
        } done{fitDone};
        clustering->fit(contigs, ctx->coop);
    };
    if (deferred) {
        finished = thread_coop::submit(ctx->coop, finishRest);
        fitted = thread_coop::submit(ctx->coop, fit);
        finishBefore();
    } else {
        finishBefore();
        finishRest();
        fit();
        selector->clear();
    }
}

std::vector<Shard> TNFilterAlgo::learningPieces() const
{
    std::vector<Shard> pieces;
    auto addItem = [&](size_t contig, uint32_t from, uint32_t to, int32_t group) {
        int32_t number = 0;
        for (uint32_t s = from; s < to; s = s + kPieceSize < s ? to : s + kPieceSize) {
            Shard shard;
            shard.contig = contigs[contig].name;
            shard.start = s;
            shard.end = to - s > kPieceSize ? s + kPieceSize : to;
            shard.group = group;
            shard.index = number++;
            pieces.push_back(shard);
        }
    };
    int32_t group = 0;
    if (ctx->intervals) {
        RegionMap map;
        ctx->intervals->toMap(map);
        for (size_t k = 0; k < contigs.size(); ++k) {
            auto it = map.find(contigs[k].name ? contigs[k].name : "");
            if (it == map.end())
                continue;
            for (const RegionSpec& r : it->second) {
                const uint32_t to = std::min<uint32_t>(r.end, contigs[k].length);
                if (r.start < to)
                    addItem(k, r.start, to, group);
                ++group;
            }
        }
    } else {
        for (size_t k = 0; k < contigs.size(); ++k)
            addItem(k, 0, contigs[k].length, group++);
    }
    return pieces;
}

void TNFilterAlgo::prepareBesideFit(std::vector<std::unique_ptr<Engine>>& engines,
                                    std::vector<std::future<void>>& futures, std::future<void>& finished,
                                    std::future<void>& fitted, const std::atomic<bool>& fitDone, bool failed)
{
    const int threads = std::max(1, ctx->coop ? ctx->coop->thread_count() : 1);
    // A failed fit (or filter) ends the run before anything learned after it. Once the filters have finished,
    // those that wait for their own finish prepare the pieces' records beside the rest of the fit.
    std::exception_ptr fitFailure;
    std::vector<std::pair<size_t, size_t>> unformatted;  // piece, run
    std::atomic<size_t> nextRun{0};
    for (std::future<void>* f : {&finished, &fitted}) {
        thread_coop::run(ctx->coop, 0);
        try {
            f->get();
        } catch (...) {
            if (!fitFailure)
                fitFailure = std::current_exception();
        }
        if (f != &finished || fitFailure || failed)
            continue;
        for (size_t k = 0; k < engines.size(); ++k)
            futures.push_back(
                thread_coop::submit(ctx->coop, [k, &engines]() { engines[k]->prepareAfterFinish(); }));
        // The threads the fit leaves idle format the fixed texts of the write pass's lines, a run of records
        // at a time while it runs (the runs left are formatted by the last pass). One thread besides the
        // fit's own is left for the fit's tasks.
        for (size_t k = 0; k < engines.size(); ++k) {
            std::vector<FixedTexts>& runs = fixedTexts[k];
            const size_t count = (engines[k]->formatCount() + kFormatRun - 1) / kFormatRun;
            if (runs.size() != count)
                runs.assign(count, FixedTexts());
            for (size_t c = 0; c < runs.size(); ++c)
                if (!runs[c].done)
                    unformatted.emplace_back(k, c);
        }
        for (int w = 0; w < std::max(1, threads - 2); ++w)
            futures.push_back(thread_coop::submit(ctx->coop, [this, &engines, &unformatted, &nextRun, &fitDone]() {
                for (size_t i; !fitDone && (i = nextRun++) < unformatted.size();) {
                    serveFit();
                    const auto [k, c] = unformatted[i];
                    engines[k]->formatFixed(fixedTexts[k][c], c * kFormatRun, (c + 1) * kFormatRun, true);
                }
            }));
    }
    const std::exception_ptr prepareFailure = waitAll(futures);
    if (fitFailure)
        std::rethrow_exception(fitFailure);
    if (prepareFailure)
        std::rethrow_exception(prepareFailure);
    selector->clear();
}

struct TNFilterAlgo::Folding {
    Folding(TNFilterAlgo& a, std::vector<std::unique_ptr<Engine>>& e, std::vector<std::unique_ptr<KeptRecords>>& k,
            std::string& text, bool tasks)
        : algo(a), engines(e), nextKept(k), debugText(text), byTasks(tasks), states(new std::atomic<int>[e.size()])
    {
        for (size_t i = 0; i < e.size(); ++i)
            states[i].store(kRunning, std::memory_order_relaxed);
    }

    // Piece k's task has ended (failed: it is ending with an error). A task folds what it may.
    void ended(size_t k, bool failed)
    {
        states[k].store(failed ? kFailed : kEnded);
        if (byTasks)
            foldEnded(true);
    }

    // Folds the ended pieces in order, up to the first that has not ended or failed, unless another thread is
    // folding (it then sees the pieces that end meanwhile: each is looked at again once the folding is left).
    void foldEnded(bool onTask)
    {
        std::vector<std::unique_ptr<Engine>> spent;
        while (!folding.exchange(true)) {
            static TimerStats* mergeTimer = getTimer("learn_merge");
            while (next < engines.size() && !failedFold && states[next].load() == kEnded) {
                try {
                    ScopedTimer merging(mergeTimer);
                    if (!nextKept.empty())
                        nextKept[next] = engines[next]->takeKept();
                    engines[next]->mergeInto(algo, debugText);
                    spent.push_back(std::move(engines[next]));
                    ++next;
                } catch (...) {
                    failedFold = std::current_exception();
                }
            }
            const size_t at = next;
            const bool stop = failedFold != nullptr;
            folding.store(false);
            if (stop || at >= engines.size() || states[at].load() != kEnded)
                break;
        }
        // A folded engine is let go after the folding is left: on a pool thread as it stands, by the caller on the
        // pool.
        for (std::unique_ptr<Engine>& engine : spent) {
            if (onTask) {
                engine.reset();
                continue;
            }
            Engine* e = engine.release();
            releases.push_back(thread_coop::submit(algo.ctx->coop, [e]() { delete e; }));
        }
    }

    static constexpr int kRunning = 0, kEnded = 1, kFailed = 2;
    TNFilterAlgo& algo;
    std::vector<std::unique_ptr<Engine>>& engines;
    std::vector<std::unique_ptr<KeptRecords>>& nextKept;
    std::string& debugText;
    const bool byTasks;
    std::unique_ptr<std::atomic<int>[]> states;  // per piece
    std::atomic<bool> folding{false};
    // The folding thread's: the first piece not folded, and the failure of the fold of that piece.
    size_t next = 0;
    std::exception_ptr failedFold;
    std::vector<std::future<void>> releases;  // the caller's
};

std::exception_ptr TNFilterAlgo::foldInOrder(std::vector<std::future<void>>& stage, Folding& folding)
{
    std::vector<std::exception_ptr> failures(stage.size());
    for (size_t k = 0; k < stage.size(); ++k) {
        thread_coop::run(ctx->coop, 0);
        try {
            stage[k].get();
        } catch (...) {
            failures[k] = std::current_exception();
        }
        if (!folding.byTasks)
            folding.foldEnded(false);
    }
    stage.clear();
    // Every task has ended: what they left is folded here (nothing, unless one failed).
    folding.foldEnded(false);
    const std::exception_ptr released = waitAll(folding.releases);
    for (size_t k = 0; k < failures.size(); ++k) {
        if (k == folding.next && folding.failedFold)
            return folding.failedFold;
        if (failures[k])
            return failures[k];
    }
    return released;
}

// The pieces of a learning pass, with one context and reference handle per pool thread: a task uses those of the
// thread that runs it.
struct TNFilterAlgo::PassPieces {
    const TNFilterAlgo& algo;
    std::vector<Shard> pieces;
    std::vector<std::unique_ptr<FAHandle>> references;
    std::vector<AlgoContext> contexts;

    PassPieces(const TNFilterAlgo& a, std::vector<Shard>&& list, int threads)
        : algo(a), pieces(std::move(list)), contexts(threads, *a.ctx)
    {
        for (int t = 0; t < threads; ++t) {
            references.emplace_back(new FAHandle(*a.ctx->reference));
            contexts[t].reference = references.back().get();
        }
    }

    size_t size() const { return pieces.size(); }

    // The parts a pass that learns as it reads reads its pieces in, in piece order: each with an engine of its
    // own, folded in in order. What the parts of a piece learn, folded in one after the other, is what the piece
    // learns whole (every filter's, the model's and the selector's merge appends in order), so a piece may be
    // read in parts. The last count pieces, which the threads take up when few are left, are read in halves and
    // the last half of them in quarters (cut at steps), so that the threads end the pass together.
    struct Part {
        size_t piece;
        uint32_t start, end;
    };
    std::vector<Part> parts;
    void cutLastPieces(size_t count)
    {
        parts.clear();
        for (size_t k = 0; k < pieces.size(); ++k) {
            const Shard& p = pieces[k];
            const uint32_t steps = (p.end - p.start + kStepSize - 1) / kStepSize;
            const size_t fromLast = pieces.size() - 1 - k;
            const uint32_t n = fromLast >= count ? 1 : fromLast < count / 2 ? 4 : 2;
            if (steps < n) {
                parts.push_back({k, p.start, p.end});
                continue;
            }
            uint32_t from = p.start;
            for (uint32_t j = 1; j <= n; ++j) {
                const uint32_t to = j == n ? p.end : p.start + steps * j / n * kStepSize;
                parts.push_back({k, from, to});
                from = to;
            }
        }
    }

    // The calling thread's context, set to piece k.
    AlgoContext& bind(size_t k)
    {
        const int t = std::max(0, thread_coop::thread_index());
        AlgoContext& c = contexts[(size_t)t % contexts.size()];
        c.shard = pieces[k];
        c.contig = &algo.contigs[algo.contigIndex.at(pieces[k].contig)];
        return c;
    }
};

void TNFilterAlgo::runLearningPass(unsigned pass)
{
    static TimerStats* passTimers[] = {getTimer("learn_pass0"), getTimer("learn_pass1"), getTimer("learn_pass2")};
    ScopedTimer passTimer(passTimers[std::min(pass, 2u)]);
    learningPass = pass;
    const int threads = std::max(1, ctx->coop ? ctx->coop->thread_count() : 1);
    // After the first pass the model learned from the last pass is fitted on the pool, and the filters rated
    // after the fit finish their learning, while the pieces are read and the other filters rate their records
    // (the fit's own tasks, submitted from a pool task, come before these); the rest of each record's learning
    // follows the fit. One thread has nothing to overlap: it fits first and reads each record once. The filters
    // rated before the fit finish the last pass's learning first, beside the fit, before the pieces are read.
    const bool deferred = fitPending && threads > 1;
    std::future<void> finished, fitted;
    std::atomic<bool> fitDone{false};
    if (fitPending)
        startFit(deferred, finished, fitted, fitDone);
    PassPieces pieces(*this, learningPieces(), threads);
    if (pass == lastPass) {
        lastPassValues.clear();
        lastPassValues.resize(contigs.size());
    }
    // A pass that learns as it reads, on threads, ends with its last pieces read in parts (a deferred pass's pieces
    // keep their records for the learning after the fit, piece by piece: each is read whole).
    if (!deferred && threads > 1)
        pieces.cutLastPieces((size_t)threads);
    else
        pieces.cutLastPieces(0);
    std::vector<std::unique_ptr<Engine>> engines(pieces.parts.size());
    std::vector<std::unique_ptr<KeptRecords>> nextKept;
    std::string debugText;
    // A deferred pass but the last keeps its pieces' records and the values no pass changes for the next, which
    // then reads the input no more; the last keeps the records for the write pass. (The first pass reads beside
    // no fit: it keeps nothing, which would lengthen it.)
    const bool keep = deferred;
    if (!deferred)
        keptRecords.clear();
    if (deferred && fixedTexts.size() != pieces.size())
        fixedTexts.assign(pieces.size(), {});
    if (keep)
        nextKept.resize(pieces.size());
    if (!deferred)
        seeds = makeSeeds();
    Folding folding(*this, engines, nextKept, debugText, threads > 1);
    std::vector<std::future<void>> futures = readPieces(pieces, engines, deferred, keep, deferred ? nullptr : &folding);
    // A pass that is not deferred learns in its pieces' tasks: they are folded in as they end.
    std::exception_ptr failure = deferred ? waitAll(futures) : foldInOrder(futures, folding);
    if (fitted.valid())
        prepareBesideFit(engines, futures, finished, fitted, fitDone, failure != nullptr);
    if (failure)
        std::rethrow_exception(failure);
    if (deferred)
        learnAfterFit(pieces, engines, nextKept, debugText);
    seeds.reset();
    passOn(nextKept, debugText);
    passTimer.stop();
    if (pass < lastPass) {
        // Every filter finishes this pass's learning as the next pass begins (beside its fit).
        fitPending = true;
    } else {
        selector->chooseThreshold(contigs, ctx->coop);
    }
}

std::vector<std::future<void>> TNFilterAlgo::readPieces(PassPieces& pieces,
                                                        std::vector<std::unique_ptr<Engine>>& engines, bool deferred,
                                                        bool keep, Folding* folding)
{
    std::vector<std::future<void>> futures;
    futures.reserve(pieces.parts.size());
    for (size_t u = 0; u < pieces.parts.size(); ++u) {
        futures.push_back(thread_coop::submit(ctx->coop, [u, deferred, keep, &pieces, &engines, folding, this]() {
            const PassPieces::Part part = pieces.parts[u];
            const size_t k = part.piece;
            AlgoContext& c = pieces.bind(k);
            engines[u].reset(new Engine(c, *this, deferred, keep));
            Engine& engine = *engines[u];
            if (u > 0 && pieces.parts[u - 1].piece == k)
                engine.continuePiece();
            try {
                engine.init();
                if (!deferred || k >= keptRecords.size() || !engine.adoptKept(keptRecords[k]))
                    for (uint32_t s = part.start; s < part.end; s += kStepSize) {
                        if (deferred)
                            serveFit();
                        engine.exec(s, std::min(part.end, s + kStepSize));
                    }
                engine.prepareRedo();
            } catch (...) {
                if (!deferred) {
                    folding->ended(u, true);
                    throw;
                }
                engine.failPrepare(std::current_exception());
            }
            if (!deferred)
                engine.done();
            engine.releaseCache();
            if (folding)
                folding->ended(u, false);
        }));
    }
    return futures;
}

void TNFilterAlgo::learnAfterFit(PassPieces& pieces, std::vector<std::unique_ptr<Engine>>& engines,
                                 std::vector<std::unique_ptr<KeptRecords>>& nextKept, std::string& debugText)
{
    // The last pass formats the pieces no fit left time for, so that the write pass writes every line from its
    // fixed texts.
    const bool last = learningPass == lastPass;
    seeds = makeSeeds();
    std::vector<std::future<void>> futures;
    futures.reserve(pieces.size());
    const int threads = std::max(1, ctx->coop ? ctx->coop->thread_count() : 1);
    Folding folding(*this, engines, nextKept, debugText, threads > 1);
    for (size_t k = 0; k < pieces.size(); ++k)
        futures.push_back(thread_coop::submit(ctx->coop, [this, k, last, &engines, &pieces, &folding]() {
            try {
                if (last)
                    engines[k]->formatRest(fixedTexts[k]);
                engines[k]->learnDeferred(pieces.bind(k));
                engines[k]->done();
                if (last)
                    engines[k]->keepFixedTexts(fixedTexts[k]);
            } catch (...) {
                folding.ended(k, true);
                throw;
            }
            folding.ended(k, false);
        }));
    if (const std::exception_ptr failure = foldInOrder(futures, folding))
        std::rethrow_exception(failure);
}

void TNFilterAlgo::passOn(std::vector<std::unique_ptr<KeptRecords>>& nextKept, std::string& debugText)
{
    if (learningPass < lastPass) {
        keptRecords = std::move(nextKept);
    } else {
        keptRecords.clear();
        keepForWriting(nextKept);
        fixedTexts.clear();
    }
    fwrite(debugText.data(), 1, debugText.size(), stdout);
    debugText = std::string();
    fflush(stdout);
}

void TNFilterAlgo::addOutputLines(VCFHeader& out) const
{
    out.addItem("FILTER", "PASS", "Description", "\"Site contains at least one allele that passes filters\"",
                (const char*)nullptr);
    out.addItem("FILTER", "FAIL", "Description", "\"Fail the site if all alleles fail but for different reasons.\"",
                (const char*)nullptr);
    // Number ".": an allele's status joins several filter names with ',', which a Number 1 value may not hold.
    out.addInfo("AS_FilterStatus", ".", "String",
                "\"Filter status for each allele, as assessed by ApplyRecalibration. Note that the VCF filter "
                "field will reflect the most lenient/sensitive status across all alleles.\"");
    for (TNFilter* f : filters)
        f->addHeaderLines(out);
}

std::unique_ptr<VCFWriter> TNFilterAlgo::openOutput(const VCFHeader& out) const
{
    auto w = std::make_unique<VCFWriter>(name, VCFWriter::defaultParam());
    w->open(outputPath);
    w->writeHeader(out);
    // The pieces' files are long beside a block: their blocks are merged as they stand, with the header's own.
    if (auto* bgzf = dynamic_cast<BGZFHandle*>(w->getOutput())) {
        bgzf->keepRangeEndBlocks();
        if (bgzf->flush() < 0)
            throw RuntimeError(formatError("%s: Failed to write vcf header to file %s, %s\n", name.c_str(),
                                           outputPath.c_str(), bgzf->strerror()));
    }
    return w;
}

void TNFilterAlgo::init()
{
    Algo::init();
    if (ctx->mode == AlgoContext::kHelp)
        return;
    // The output's header is written to a file on the pool beside the first learning pass: the passes only read
    // the input's header, and the output's is a copy of it with the lines the algo and the filters add, which
    // no pass changes. The file is the run's staged output, which a run that fails later leaves behind no more
    // than one that fails at once; its error, if any, is raised after the passes, where opening the output
    // raised it. The standard output takes the header after the passes' debug lines.
    std::unique_ptr<VCFWriter> opened;
    std::future<void> headerWritten;
    if (outputPath != "-" && ctx->coop && ctx->coop->thread_count() > 1)
        headerWritten = thread_coop::submit(ctx->coop, [this, &opened]() {
            VCFHeader out(header);
            addOutputLines(out);
            opened = openOutput(out);
        });
    struct Written {
        std::future<void>& written;
        ~Written()
        {
            if (written.valid())
                written.wait();
        }
    } waitForHeader{headerWritten};
    for (unsigned pass = 0; pass <= lastPass; ++pass)
        runLearningPass(pass);
    for (ContigValues& values : lastPassValues)
        values.startWriting();
    // What the learning freed is given back on one pool thread while the write pass starts on the others (one
    // thread has nothing to overlap it with: the driver gives it back after the walk).
    if (ctx->coop && ctx->coop->thread_count() > 1)
        heapReleased = thread_coop::submit(ctx->coop, [] { releaseFreeHeapPages(); });

    addOutputLines(header);
    if (headerWritten.valid()) {
        headerWritten.get();
        writer = opened.release();
    } else {
        writer = openOutput(header).release();
    }
}

Algo::Engine* TNFilterAlgo::createEngine(const AlgoContext& c)
{
    return new Engine(c, *this);
}

void TNFilterAlgo::merge(const Shard& shard, Algo::Result* result)
{
    if (!result)
        return;
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (!r)
        return;
    writer->mergeTempFile(r, r->tempPath);
    if (!MemoryFiles::remove(r->tempPath))
        unlink(r->tempPath.c_str());
    stats.merge(r->stats);
    releaseWritten(shard);
}

namespace tnfilter {

// Gathers the pages wholly inside blocks of memory the caller owns and reads no more, and gives them back to the
// system together (send): they read as zeros if touched again, and the heap's bookkeeping around them, outside
// those pages, stays. The memory is freed later as usual, at little cost. Small blocks are left as they are.
// One call gives back many ranges with one flush of the other processors' address caches, where a call per range
// would interrupt every processor of the run once per range; where the system has no such call, each range is
// given back on its own.
class PageReturn {
public:
    void add(const void* p, size_t bytes)
    {
        constexpr uintptr_t kPage = 4096;
        if (bytes < 16 * kPage)
            return;
        const uintptr_t from = ((uintptr_t)p + kPage - 1) & ~(kPage - 1);
        const uintptr_t to = ((uintptr_t)p + bytes) & ~(kPage - 1);
        if (to > from)
            ranges.push_back(iovec{(void*)from, to - from});
    }

    template <typename T>
    void add(const std::vector<T>& v)
    {
        add(v.data(), v.capacity() * sizeof(T));
    }

    void send()
    {
        constexpr size_t kMostPerCall = 1024;  // the system's limit on ranges per call
        for (size_t at = 0; at < ranges.size(); at += kMostPerCall) {
            const size_t n = std::min(kMostPerCall, ranges.size() - at);
            size_t bytes = 0;
            for (size_t i = at; i < at + n; ++i)
                bytes += ranges[i].iov_len;
            if (adviseAll(ranges.data() + at, n) == (long)bytes)
                continue;
            // Giving back a range twice does no harm: each is given back on its own.
            for (size_t i = at; i < at + n; ++i)
                (void)madvise(ranges[i].iov_base, ranges[i].iov_len, MADV_DONTNEED);
        }
        ranges.clear();
    }

private:
    // The bytes given back in one call, or -1 when the system has no such call (or refuses it). The process's
    // own handle is opened for the call, so that it is always this process's (a forked child's is its own).
    static long adviseAll(const iovec* list, size_t n)
    {
#if defined(SYS_process_madvise) && defined(SYS_pidfd_open)
        const int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
        if (self < 0)
            return -1;
        const long done = syscall(SYS_process_madvise, self, list, n, MADV_DONTNEED, 0);
        close(self);
        return done;
#else
        (void)list;
        (void)n;
        return -1;
#endif
    }

    std::vector<iovec> ranges;
};

}  // namespace tnfilter

std::vector<TNFilterAlgo::Released> TNFilterAlgo::orderOfRegions() const
{
    std::vector<Released> out(contigs.size());
    if (!ctx->work_list) {
        for (Released& r : out)
            r.inOrder = false;
        return out;
    }
    std::vector<bool> visited(contigs.size(), false);
    size_t current = contigs.size();
    uint32_t end = 0;
    for (const RegionSpec& r : *ctx->work_list) {
        const auto k = r.contig ? contigIndex.find(r.contig) : contigIndex.end();
        if (k == contigIndex.end())
            continue;
        if (k->second != current) {
            if (visited[k->second])
                out[k->second].inOrder = false;
            visited[k->second] = true;
            current = k->second;
            end = 0;
        }
        if (r.start < end)
            out[k->second].inOrder = false;
        end = std::max(end, r.end);
    }
    return out;
}

void TNFilterAlgo::releaseWritten(const Shard& written)
{
    const auto it = written.contig ? contigIndex.find(written.contig) : contigIndex.end();
    if (it == contigIndex.end())
        return;
    const size_t c = it->second;
    if (released.size() != contigs.size())
        released = orderOfRegions();
    Released& done = released[c];
    // Pieces merged out of order leave the contig as it is.
    if (!done.inOrder || written.start < done.end || written.end < written.start) {
        done.inOrder = false;
        return;
    }
    done.end = written.end;
    const size_t records = done.records, values = done.values;
    if (c < writeRecords.size()) {
        const std::vector<std::unique_ptr<KeptRecords>>& pieces = writeRecords[c];
        while (done.records < pieces.size() && pieces[done.records]->end <= done.end)
            ++done.records;
    }
    if (c < lastPassValues.size()) {
        const std::vector<RecordValues>& pieces = lastPassValues[c].pieces;
        while (done.values < pieces.size() && !pieces[done.values].positions.empty() &&
               pieces[done.values].positions.back() < done.end)
            ++done.values;
    }
    if (records == done.records && values == done.values)
        return;
    // Only the pages go, on the pool (the merge goes on meanwhile): the blocks stay allocated, and nothing that
    // the write pass's later pieces may read changes, until the algo frees them.
    const size_t toRecords = done.records, toValues = done.values;
    writtenReleases.push_back(thread_coop::submit(ctx->coop, [this, c, records, values, toRecords, toValues]() {
        tnfilter::PageReturn pages;
        for (size_t i = records; i < toRecords; ++i) {
            const KeptRecords& k = *writeRecords[c][i];
            for (const std::unique_ptr<char[]>& block : k.blocks)
                pages.add(block.get(), KeptRecords::kBlockBytes);
            pages.add(k.events);
        }
        for (size_t i = values; i < toValues; ++i) {
            const RecordValues& r = lastPassValues[c].pieces[i];
            pages.add(r.values);
            pages.add(r.lengths);
            for (const FixedTexts& f : r.fixed)
                pages.add(f.text.data(), f.text.capacity());
        }
        pages.send();
    }));
}

void TNFilterAlgo::close()
{
    if (heapReleased.valid())
        heapReleased.get();
    if (!writer)
        return;
    writer->close();
    FILE* out = fopen(outputStatsPath.c_str(), "w");
    if (!out)
        throw InvalidArgument(name + ": cannot open file " + outputStatsPath + ", " + strerror(errno));
    clustering->writeMetadata(out);
    stats.write(out, selector->threshold);
    if (fclose(out) != 0)
        throw RuntimeError(formatError("Failed to close file %s: %s\n", outputStatsPath.c_str(), strerror(errno)));
}

void TNFilterAlgo::addStats(std::map<std::string, std::vector<std::string>>& out)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%ld", (long)getFileSize(inputPath.c_str()));
    out["input file size"].push_back(buffer);
    snprintf(buffer, sizeof buffer, "%ld", (long)getFileSize(outputPath.c_str()));
    out["output file size"].push_back(buffer);
}

static TemplateAlgoBuilder<TNFilterAlgo> gTNFilterAlgoBuilder("TNfilter", "TNhaplotyper");
