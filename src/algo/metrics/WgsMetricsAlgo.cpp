/*
 * Computes whole-genome coverage histograms and exclusion counts in steps along the reference. The
 * constructor reads the options and opens the output; each engine then clears its statistics in
 * init, adds one reference range per exec and hands over a copy in done, which merge adds to the
 * shared totals. Within a step, reads are filtered first, then counted in an unfiltered pass, and
 * finally grouped by name so that reads of one fragment give a position a depth of one at most.
 * Buffers are members reused from step to step, so each step clears or refills them before use.
 */
#include "algo/metrics/WgsMetricsAlgo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <memory>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"

namespace {

// The row order is fixed by the switch in the constructor, which selects by index; a new option
// needs a matching case there. The null row ends the table.
const Option kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {"include_unpaired", 1, 0, "Count unpaired reads, and paired reads with one end\nunmapped (default: false)"},
    {"base_qual_histogram", 1, 0, "Report base quality histogram (default:false)"},
    {"sample_size", 1, 0, "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

// The histograms are sized by the cap; beyond this a cap would only cost memory.
constexpr int kMaxCoverageCap = 10000000;

bool callable(char c) { return c != 'N' && c != 'n' && c != '.'; }

// Grows the histogram as required, so an index past its initial size is counted and not lost.
void addAt(std::vector<int64_t>& hist, size_t index) {
    if (hist.size() <= index) hist.resize(index + 1, 0);
    hist[index] += 1;
}

// Reference positions of the read's M, = and X blocks over its whole alignment.
uint32_t alignedLength(const Read* r) {
    ReadBlock blk;
    r->initBlocks(blk, r->pos, r->end, BLOCK_MATCH);
    uint32_t n = 0;
    while (r->nextBlock(blk)) n += blk.rend - blk.rstart;
    return n;
}

}  // namespace

// Must stay in ascending order: exec stops at the first threshold that a depth does not reach.
const int WgsMetricsAlgo::kThresholds[kThresholdCount] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};

// When the usage text was requested the constructor returns early and output remains null, which
// the destructor allows for.
WgsMetricsAlgo::WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    OptionTable table(kOptions);
    if (printUsage("-i input.bam -r reference.fasta",
                   "         --algo %s \\\n         wgs_metrics.txt\n\n", kOptions))
        return;
    std::string commandLine = "#TessarinCommandLine: " + ctx.command_line + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        // Options from the table come back as 0, with index naming the row; any other value is
        // rejected.
        if (c != 0) throw InvalidArgument(name + ": invalid option" + static_cast<char>(c));
        const char* opt = kOptions[index].name;
        const char* v = optarg;
        auto integer = [&] { return OptionTable::parseInt(name.c_str(), opt, v, INT_MIN, INT_MAX); };
        auto boolean = [&] {
            if (strcmp(v, "true") == 0) return true;
            if (strcmp(v, "false") == 0) return false;
            throw InvalidArgument(name + ": set true or false for argument " + opt);
        };
        switch (index) {
            case 0: param.minMapQual = integer(); break;
            case 1: param.minBaseQual = integer(); break;
            case 2: param.coverageCap = integer(); break;
            case 3: param.includeUnpaired = boolean(); break;
            case 4: param.baseQualHistogram = boolean(); break;
            case 5: param.sampleSize = integer(); break;
            default: throw InvalidArgument(name + ": invalid option" + static_cast<char>(c));
        }
    }
    // Exactly one argument may remain after the options: the output path.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    // The histograms allocated below have cap + 1 entries, so the cap has to lie in its range
    // before they are sized.
    if (param.coverageCap < 1) throw InvalidArgument(name + ": coverage_cap should be a positive number");
    if (param.coverageCap > kMaxCoverageCap)
        throw InvalidArgument(name + ": coverage_cap value " + std::to_string(param.coverageCap) + " is " +
                              OptionTable::rangeText(1, kMaxCoverageCap) + ".");
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? formatError("%s: Missing reference", name.c_str())
                                        : formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    // Opened after all other checks, so that a rejected command line does not create or truncate
    // the file.
    output = OutputFiles::openOutput(outputPath, "w");
    if (!output) throw InvalidArgument(name + ": failed to create output file " + outputPath + ": " + strerror(errno));
    fprintf(output, "%s\n", commandLine.c_str());
    totals.baseQualHist.assign(127, 0);
    totals.unfilteredDepthHist.assign(static_cast<size_t>(param.coverageCap) + 1, 0);
    totals.depthHist.assign(static_cast<size_t>(param.coverageCap) + 1, 0);
}

WgsMetricsAlgo::~WgsMetricsAlgo() {
    if (output) fclose(output);
}

Algo::Engine* WgsMetricsAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Sums element by element, widening the shorter histogram first. Engines that saw no reference
// bases may bring empty histograms, and these add nothing. The result does not depend on the order
// in which shards arrive.
void WgsMetricsAlgo::Stats::add(const Stats& o) {
    territory += o.territory;
    for (int i = 0; i < kExclusionCount; ++i) excluded[i] += o.excluded[i];
    for (int i = 0; i < kThresholdCount; ++i) atLeast[i] += o.atLeast[i];
    auto addHist = [](std::vector<int64_t>& mine, const std::vector<int64_t>& other) {
        if (mine.size() < other.size()) mine.resize(other.size(), 0);
        for (size_t i = 0; i < other.size(); ++i) mine[i] += other[i];
    };
    addHist(baseQualHist, o.baseQualHist);
    addHist(unfilteredDepthHist, o.unfilteredDepthHist);
    addHist(depthHist, o.depthHist);
}

void WgsMetricsAlgo::merge(const Shard&, Algo::Result* base) {
    // Takes ownership at once, so the result is freed on every path, even if adding throws or the
    // type does not match.
    std::unique_ptr<Algo::Result> owned(base);
    if (auto* r = dynamic_cast<Result*>(base)) totals.add(r->stats);
}

// The pointer refers to the options inside the algorithm object, which must therefore outlive the
// engine.
WgsMetricsAlgo::Engine::Engine(const AlgoContext& ctx, WgsMetricsAlgo& algo)
    : Algo::Engine(ctx, algo), param_(&algo.param) {}

void WgsMetricsAlgo::Engine::init() {
    Algo::Engine::init();
    // Clears the previous counts, so that an engine started again does not report them twice.
    stats_ = Stats();
}

// Calls add with the step offset of each matched base that passes the filters and charges the
// others to base quality. Positions where the reference is not callable are skipped without any
// tally. Only the part of the read inside the current step is walked.
template <class Add>
void WgsMetricsAlgo::Engine::walkGood(const Read* r, Add add) {
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    // Qualities 0 to 2 are refused even if min_base_qual is set lower.
    const int minQ = std::max(param_->minBaseQual, 3);
    ReadBlock blk;
    r->initBlocks(blk, stepStart_, stepEnd_, BLOCK_MATCH);
    while (r->nextBlock(blk)) {
        int q = blk.qstart;
        for (uint32_t p = blk.rstart; p < blk.rend; ++p, ++q) {
            const size_t i = p - stepStart_;
            if (!callable(ref_[i])) continue;
            const int qual = quals[q];
            // A stored quality of 255 means the record has none: such a base is not a high-quality base.
            if (qual < minQ || qual == 255 || bases[q] == 'N')
                stats_.excluded[kExcBaseq] += 1;
            else
                add(i);
        }
    }
}

// Every stage depends on the one before: the fetched reference sets the step end and the callable
// positions, filtering yields kept_, grouping splits it into singles and groups, and the depths of
// both are complete before the histograms are filled.
void WgsMetricsAlgo::Engine::exec(Locus first, Locus second) {
    static TimerStats* const fetchRefTimer = getTimer("fetch_ref");
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const overlapTimer = getTimer("find_overlaps");
    // Set ahead of the early returns, so the engine moves on even when a range yields nothing.
    start = second;
    if (second <= first) return;
    int n;
    {
        ScopedTimer t(fetchRefTimer);
        ref_.resize(second - first);
        n = ctx->reference ? ctx->reference->fetch(ctx->shard.contig, first, second, ref_.data()) : -1;
    }
    if (n < 1) return;
    stepStart_ = first;
    // The fetch may deliver fewer bases than requested; the step then ends where the reference
    // does, and all buffers use that length.
    stepEnd_ = first + static_cast<Locus>(n);
    const size_t len = static_cast<size_t>(n);
    const int32_t cap = param_->coverageCap;
    std::list<Read*>& reads = reads_;
    reads.clear();
    {
        ScopedTimer t(fetchTimer);
        // The mask combines unmapped (0x4), secondary (0x100) and failed quality check (0x200).
        // Duplicates (0x400) are not part of it, as they are tallied below.
        if (ctx->reads) ctx->reads->getReads(first, stepEnd_, 0x304, reads);
    }
    const uint32_t lower = readStartLowerBound(*ctx, first);
    kept_.clear();
    for (const Read* r : reads) {
        // The first matching reason wins, so a read is charged to one category only: a duplicate
        // with low mapping quality counts under mapping quality.
        int exclusion = -1;
        if (r->mapq < param_->minMapQual)
            exclusion = kExcMapq;
        else if (r->flag & 0x400)
            exclusion = kExcDupe;
        else if (!param_->includeUnpaired && (r->flag & 9) != 1)
            exclusion = kExcUnpaired;
        if (exclusion < 0) {
            kept_.push_back(r);
        } else if (r->pos >= lower) {
            // The length covers the whole alignment, including parts outside this step. Without
            // the start test above, a read reaching into several steps would be added in each of
            // them.
            stats_.excluded[exclusion] += alignedLength(r);
        }
    }
    // Unfiltered pass: every kept base above quality 2, up to the cap per position.
    unfiltered_.assign(len, 0);
    if (stats_.baseQualHist.size() < 127) stats_.baseQualHist.resize(127, 0);
    for (const Read* r : kept_) {
        const uint8_t* quals = r->getQuals();
        ReadBlock blk;
        r->initBlocks(blk, stepStart_, stepEnd_, BLOCK_MATCH);
        while (r->nextBlock(blk)) {
            int q = blk.qstart;
            for (uint32_t p = blk.rstart; p < blk.rend; ++p, ++q) {
                const size_t i = p - stepStart_;
                if (!callable(ref_[i])) continue;
                const int qual = quals[q];
                // Once a position reaches the cap, further bases leave both the depth and the
                // quality histogram alone, so reads earlier in the list take precedence. Mates are
                // counted separately here.
                if (qual > 2 && unfiltered_[i] < cap) {
                    addAt(stats_.baseQualHist, static_cast<size_t>(qual));
                    ++unfiltered_[i];
                }
            }
        }
    }
    // Reads that share a name (mates, supplementary alignments) are counted together, once per position.
    std::vector<const Read*>& singles = singles_;
    singles.clear();
    {
        ScopedTimer t(overlapTimer);
        firstSeen_.clear();
        groupOf_.clear();
        groupsUsed_ = 0;
        grouped_.assign(kept_.size(), 0);
        for (size_t k = 0; k < kept_.size(); ++k) {
            const Read* r = kept_[k];
            const std::string_view nm(r->name ? r->name : "");
            auto seen = firstSeen_.find(nm);
            if (seen == firstSeen_.end()) {
                firstSeen_.emplace(nm, static_cast<int>(k));
                continue;
            }
            auto g = groupOf_.find(nm);
            // A group is formed only when a name occurs for the second time, and the first read is
            // then fetched back by its index. A third read with that name joins the same group.
            if (g == groupOf_.end()) {
                g = groupOf_.emplace(nm, static_cast<int>(groupsUsed_)).first;
                // Vectors of earlier steps are reused to save allocations; only the first
                // groupsUsed_ entries belong to this step.
                if (groups_.size() <= groupsUsed_) groups_.emplace_back();
                std::vector<const Read*>& group = groups_[groupsUsed_++];
                group.clear();
                group.push_back(kept_[static_cast<size_t>(seen->second)]);
                grouped_[static_cast<size_t>(seen->second)] = 1;
            }
            groups_[static_cast<size_t>(g->second)].push_back(r);
            grouped_[k] = 1;
        }
        for (size_t k = 0; k < kept_.size(); ++k)
            if (!grouped_[k]) singles.push_back(kept_[k]);
    }
    // Counted from the reference alone, so callable positions without reads are part of the
    // territory.
    for (size_t i = 0; i < len; ++i)
        if (callable(ref_[i])) ++stats_.territory;
    depth_.assign(len, 0);
    for (const Read* r : singles) walkGood(r, [&](size_t i) { ++depth_[i]; });
    // Stays zero between groups, because each group clears the positions it touched.
    groupCount_.assign(len, 0);
    for (size_t gi = 0; gi < groupsUsed_; ++gi) {
        const std::vector<const Read*>& group = groups_[gi];
        // Bounds the touched range, so that a group costs its own span and not the whole step. If
        // no base passes, lo stays above hi and the loop below does not run.
        size_t lo = len, hi = 0;
        for (const Read* r : group) {
            walkGood(r, [&](size_t i) {
                ++groupCount_[i];
                lo = std::min(lo, i);
                hi = std::max(hi, i + 1);
            });
        }
        for (size_t i = lo; i < hi; ++i) {
            const int32_t c = groupCount_[i];
            if (c > 0) {
                // Two mates with good bases at one position give c = 2: one base goes to the
                // overlap tally and the depth rises by one.
                stats_.excluded[kExcOverlap] += c - 1;
                ++depth_[i];
            }
            groupCount_[i] = 0;
        }
    }
    // Empty after init, so the first step sizes them; all depths up to the cap then have a bin
    // even if none occurs.
    if (stats_.depthHist.empty()) stats_.depthHist.assign(static_cast<size_t>(cap) + 1, 0);
    if (stats_.unfilteredDepthHist.empty()) stats_.unfilteredDepthHist.assign(static_cast<size_t>(cap) + 1, 0);
    for (size_t i = 0; i < len; ++i) {
        if (!callable(ref_[i])) continue;
        int32_t d = depth_[i];
        // With a cap of 250, a depth of 260 charges 10 bases as capped and is entered at 250.
        // Thresholds above the cap are thus not reached.
        if (d > cap) {
            stats_.excluded[kExcCapped] += d - cap;
            d = cap;
        }
        addAt(stats_.depthHist, static_cast<size_t>(d));
        // A depth of 17 adds to the thresholds 1, 5, 10 and 15, then the loop ends at 20.
        for (int k = 0; k < kThresholdCount && d >= kThresholds[k]; ++k) stats_.atLeast[k] += 1;
        addAt(stats_.unfilteredDepthHist, static_cast<size_t>(std::min(unfiltered_[i], cap)));
    }
}

// The caller receives a newly allocated copy, which merge later takes over and frees.
Algo::Result* WgsMetricsAlgo::Engine::done() {
    auto* r = new Result;
    r->stats = stats_;
    return r;
}

static TemplateAlgoBuilder<WgsMetricsAlgo> wgsMetricsAlgoBuilder("WgsMetricsAlgo", "Metrics");
