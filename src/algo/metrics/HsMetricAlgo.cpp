/*
 * Prepares and reports coverage metrics for a set of capture baits and targets. The constructor
 * reads the options, loads and merges the two interval lists, works out territories and the GC
 * share of each target, and leaves it all in a builder whose metrics point back into it.
 * HsMetric::finalize() runs the base class step, then adds the bait efficiency, the library size
 * and the six penalties that build on that size. getTitles() and getTextOutputs() describe the
 * same two tables, one row of metrics and a depth histogram, so their columns must change
 * together.
 */
#include "algo/metrics/HsMetricAlgo.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <sstream>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"

namespace {

const Option kOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", 1, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};

// Sums end minus start, so 100-200 and 300-350 give 150. Overlapping intervals would count twice,
// which is why the constructor merges them before it builds the map.
int64_t territory(const TargetMap& map) {
    int64_t n = 0;
    for (const auto& kv : map)
        for (const IntervalList::Target& t : kv.second) n += (int64_t)t.end - t.start;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Library size and penalties

int64_t librarySizeFromPairs(int64_t n, int64_t c) {
    // Estimates how many distinct pairs x a library holds when n pairs yielded c unique ones, by
    // solving c = x(1 - exp(-n/x)). For n = 1000 and c = 800 this gives about 2150. Without
    // duplicates there is nothing to estimate from, and the result is 0.
    if (n - c <= 0 || n <= 0) return 0;
    auto f = [n, c](double x) { return (double)c / x - 1 + std::exp(-(double)n / x); };
    if (f((double)c) < 0)
        throw RuntimeError(formatError("Invalid values for pairs and unique pairs: %ld, %ld", (long)n, (long)c));
    // lo and hi are multiples of c. f is positive below the solution and negative above it, so hi
    // grows tenfold until the two enclose the root, and 40 halvings then narrow the gap.
    double lo = 1, hi = 100;
    while (f((double)c * hi) >= 0) hi *= 10;
    for (int i = 0; i < 40; ++i) {
        const double r = (lo + hi) / 2;
        const double u = f((double)c * r);
        if (u == 0) break;
        if (u > 0)
            lo = r;
        else
            hi = r;
    }
    // With c = 0 the function yields NaN; the comparisons with it are false, so both loops still
    // end, and the result is set to 0 here.
    return c == 0 ? 0 : (int64_t)((double)c * (lo + hi) / 2);
}

// Estimates how much sequencing, relative to the target size, is needed to reach the goal depth.
// It returns 0 without a library size, and -1 when the goal is out of reach or no on-target pair
// bases were seen.
double HsMetric::coveragePenalty(int64_t librarySize, double goal) const {
    if (librarySize <= 0) return 0;
    const double L = (double)librarySize;
    const double mean = info->targetTerritory > 0 ? (double)onTargetFromPairBases / (double)info->targetTerritory : 0;
    const double onPct = pfUqBasesAligned > 0 ? (double)onTargetBases / (double)pfUqBasesAligned : 0;
    const double fold80 = FOLD_80_BASE_PENALTY;
    const double n = (double)selectedPairs, u = (double)selectedUniquePairs;
    // G is the factor by which the unique pairs must grow. A mean of 20, a goal of 10 and a fold80
    // of 2 give G = 1, meaning the present depth just suffices.
    const double G = mean > 0 ? goal / mean * fold80 : 0;
    bool up = mean > 0 && G >= 1;
    double x = G, step = 1;
    for (int k = 0; k < 10000; ++k) {
        // t is the growth in unique pairs expected from x times the present pairs. It levels off
        // as the library is used up, so for a large G it may never get there; the limit on rounds
        // then ends the search with -1.
        const double t = L * (1 - std::exp(-(n * x) / L)) / u;
        if (std::fabs(t - G) <= 0.001 * G) {
            if (x == -1) return -1;
            // fr is the share of unique pairs among the r pairs needed. For G = 1, 1000 pairs with
            // 800 unique, fold80 2 and half the bases on target, the result is 1.25 * 2 * 2 = 5.
            const double r = n * x, fr = G * u / r;
            return r > 0 && fr > 0 && onPct > 0 ? (1 / fr) * fold80 * (1 / onPct) : -1;
        }
        // Having passed the goal, the search turns round with half the step and so closes in on
        // it.
        if ((t > G && up) || (t < G && !up)) {
            up = !up;
            step /= 2;
        }
        x = up ? x + step : x - step;
    }
    return -1;
}

void HsMetric::finalize() {
    TargetMetric::finalize();
    // The tests against 0 here and below avoid a division by zero and leave the fields at their
    // earlier values.
    if (info->baitTerritory > 0) BAIT_DESIGN_EFFICIENCY = (double)info->targetTerritory / (double)info->baitTerritory;
    if (pfBases > 0) {
        PCT_USABLE_BASES_ON_BAIT = (double)onBaitBases / (double)pfBases;
        PCT_USABLE_BASES_ON_TARGET = (double)onTargetBases / (double)pfBases;
    }
    // Must be set before the penalties, which take it as an argument.
    HS_LIBRARY_SIZE = librarySizeFromPairs(selectedPairs, selectedUniquePairs);
    // The order must match the HS_PENALTY columns, from 10X to 100X.
    static const double kGoals[6] = {10, 20, 30, 40, 50, 100};
    for (int k = 0; k < 6; ++k) HS_PENALTY[k] = coveragePenalty(HS_LIBRARY_SIZE, kGoals[k]);
}

void HsMetric::getTitles(std::vector<std::string>& titles) const {
    // The first title ends with a tab because the row does too: getTextOutputs() writes a tab
    // after each value.
    titles = {"BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
              "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
              "PF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
              "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
              "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\t"
              "PCT_EXC_DUPE\tPCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\t"
              "PCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
              "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\t"
              "HS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
              "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t",
              "coverage\tcount\tbaseq_count"};
}

void HsMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    std::ostringstream row;
    row << info->baitSetName << '\t' << info->genomeSize << '\t' << info->baitTerritory << '\t'
        << info->targetTerritory << '\t' << BAIT_DESIGN_EFFICIENCY << '\t' << totalReads << '\t' << pfReads << '\t'
        << pfUniqueReads << '\t' << PCT_PF_READS << '\t' << PCT_PF_UQ_READS << '\t' << pfUqReadsAligned << '\t'
        << PCT_PF_UQ_READS_ALIGNED << '\t' << pfBasesAligned << '\t' << pfUqBasesAligned << '\t' << onBaitBases
        << '\t' << nearBaitBases << '\t' << offBaitBases << '\t' << onTargetBases << '\t' << PCT_SELECTED_BASES
        << '\t' << PCT_OFF_BAIT << '\t' << ON_BAIT_VS_SELECTED << '\t' << MEAN_BAIT_COVERAGE << '\t'
        << MEAN_TARGET_COVERAGE << '\t' << PCT_USABLE_BASES_ON_BAIT << '\t' << PCT_USABLE_BASES_ON_TARGET << '\t'
        << FOLD_ENRICHMENT << '\t' << ZERO_CVG_TARGETS_PCT << '\t' << excDupe << '\t' << excMapq << '\t' << excBaseq
        << '\t' << excOverlap << '\t' << excOffTarget << '\t' << FOLD_80_BASE_PENALTY << '\t';
    for (double v : PCT_TARGET_BASES) row << v << '\t';
    row << HS_LIBRARY_SIZE << '\t';
    for (double v : HS_PENALTY) row << v << '\t';
    row << AT_DROPOUT << '\t' << GC_DROPOUT << '\t';
    lines.assign(2, std::vector<std::string>());
    lines[0].push_back(row.str());
    // Depth 0 has a row as well, so a cap of 200 gives up to 201 rows, or fewer when the histogram
    // is shorter.
    const size_t n = std::min((size_t)params->coverageCap + 1, depthHistogram.size());
    for (size_t i = 0; i < n; ++i) {
        std::ostringstream line;
        // The base quality histogram may be the shorter one; depths beyond its end print 0.
        line << i << '\t' << depthHistogram[i] << '\t' << (i < baseQualityHistogram.size() ? baseQualityHistogram[i] : 0);
        lines[1].push_back(line.str());
    }
}

// The metric receives the addresses of the builder's own members, so the builder must outlive its
// metrics and must not be moved.
ReadMetrics* HsMetricBuilder::create() { return new HsMetric(&params, &info, &targets, targetCount, &baits); }

// ---------------------------------------------------------------------------------------------------------------
// HsMetricAlgo

std::string HsMetricAlgo::baitSetName(const std::string& path) {
    // Cuts the directories first, so a dot in a directory name does no harm, and then the last
    // extension only: "lists/exome.v2.bed" gives "exome.v2".
    std::string name = path;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(0, dot);
    return name;
}

HsMetricAlgo::HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s --targets_list targets --baits_list baits \\\n         hs_metrics.txt\n\n",
                  kOptions))
        return;
    // Held by a unique_ptr until the end, so an exception on the way frees the builder. params and
    // info below are references into it.
    auto builder = std::make_unique<HsMetricBuilder>();
    HsMetricParams& params = builder->params;
    const std::string commandLine = commandLineLine(argc, argv);
    std::string targetsPath, baitsPath;
    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
        const char* option = table.entry(size_t(index)).name;
        const char* value = optarg ? optarg : "";
        if (strcmp(option, "targets_list") == 0) {
            targetsPath = value;
        } else if (strcmp(option, "baits_list") == 0) {
            baitsPath = value;
        } else if (strcmp(option, "clip_overlapping_reads") == 0) {
            if (strcasecmp(value, "true") == 0)
                params.clipOverlappingReads = true;
            else if (strcasecmp(value, "false") == 0)
                params.clipOverlappingReads = false;
            else
                throw InvalidArgument(name + ": clip_overlapping_reads possible values: {true, false} ");
        } else if (strcmp(option, "min_map_qual") == 0) {
            params.minMapQual = OptionTable::parseInt(name.c_str(), option, value, 0, INT_MAX);
        } else if (strcmp(option, "min_base_qual") == 0) {
            params.minBaseQual = OptionTable::parseInt(name.c_str(), option, value, 0, INT_MAX);
        } else {
            params.coverageCap = OptionTable::parseInt(name.c_str(), option, value, 0, 32767);
        }
    }
    checkArguments(argc, optind);
    if (targetsPath.empty() && baitsPath.empty())
        throw InvalidArgument(name + ": missing options --targets_list and --baits_list");
    // A single list serves as both targets and baits. The bait set name then comes from that one
    // path.
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;

    // The lists are read and checked before the output is opened, so that a bad list leaves no file behind.
    std::vector<Contig> contigs;
    ctx.reference->getContigs(contigs);
    auto load = [&](const std::string& path, TargetMap& map, const char* which) {
        auto list = std::make_unique<IntervalList>();
        if (!list->load(path.c_str())) throw InvalidArgument(name + ": cannot open interval list file " + path);
        // Taken before overlaps are merged, so targetCount is the number of intervals loaded, not
        // the number left after merging.
        const int64_t loaded = (int64_t)list->loadedCount();
        list->mergeOverlaps();
        if (!list->getTargetMap(map)) throw InvalidArgument(name + ": invalid interval list file " + path);
        // One matching contig is enough to accept the list; it is refused only when none matches.
        if (list->matchContigs(contigs) <= 0)
            throw InvalidArgument(name + ": the contigs in " + which + " list don't match the reference");
        return std::make_pair(std::move(list), loaded);
    };
    auto [targetsLoaded, targetCount] = load(targetsPath, builder->targets, "target");
    targetList = std::move(targetsLoaded);
    baitList = load(baitsPath, builder->baits, "baits").first;
    builder->targetCount = targetCount;

    BaitSetInfo& info = builder->info;
    info.baitSetName = baitSetName(baitsPath);
    for (const Contig& c : contigs) info.genomeSize += c.length;
    info.targetTerritory = territory(builder->targets);
    info.baitTerritory = territory(builder->baits);
    std::string buffer;
    for (const auto& [contig, list] : builder->targets) {
        std::vector<double>& gc = info.targetGc[contig];
        // The vector runs parallel to the target list of the contig. A target with no bases inside
        // the contig keeps 0.5, as does one whose contig is not in the reference, since length
        // then stays 0.
        gc.assign(list.size(), 0.5);
        uint32_t length = 0;
        for (const Contig& c : contigs)
            if (c.name && contig == c.name) length = c.length;
        for (size_t k = 0; k < list.size(); ++k) {
            // Clamps the target to the contig: 900-1100 on a contig of 1000 bases becomes
            // 900-1000.
            const uint32_t s = std::min(list[k].start, length), e = std::min(list[k].end, length);
            if (e <= s) continue;
            buffer.assign(e - s, '\0');
            const int got = ctx.reference->fetch(contig.c_str(), s, e, buffer.data());
            int64_t count = 0;
            for (int i = 0; i < got; ++i) {
                const char b = buffer[(size_t)i];
                // Both cases count, so lower-case reference bases are included.
                count += b == 'C' || b == 'G' || b == 'c' || b == 'g';
            }
            // Divides by the clamped length, not by the number of bases fetched: 45 C or G bases
            // in a 100-base target give 0.45.
            gc[k] = (double)count / (double)(e - s);
        }
    }

    outputPath = argv[optind];
    output = OutputFiles::openOutput(outputPath, "w");
    if (!output) throw InvalidArgument(name + ": cannot open file " + outputPath + ", " + strerror(errno));
    fputs(commandLine.c_str(), output);
    fputc('\n', output);
    // Ownership passes on only now, when territories, maps and GC shares are complete. Nothing
    // after this point may use params or info through the local references.
    addMetric(builder.release());
}

HsMetricAlgo::~HsMetricAlgo() = default;

static TemplateAlgoBuilder<HsMetricAlgo> hsMetricAlgoBuilder("HsMetricAlgo", "Metrics");
