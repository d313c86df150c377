/*
 * Counts reads per capture target and sample, then passes the table on to panel building or
 * copy-number calling. The constructor parses and cross-checks the options, and init settles the
 * order of targets and samples, which fixes the rows and columns of the count matrix. Engines then
 * collect sparse counts per piece, merge adds them to the matrix, and close writes the raw table
 * before anything rescales it. Targets are kept in two views: targetList gives the matrix row,
 * contigTargets gives the position order that the read scan needs, and contigPositions links the
 * two by target name. An engine copies the sample count and builds its read-group columns when it
 * is created, so init has to run first.
 */
#include "algo/cnv/CNV.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

// The names must match the comparison chain in the constructor. That chain has no final else, so a
// name added only here would be accepted and then ignored.
const Option kOptions[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250 bps"},
    {"target_min_split", 1, 0, "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split."},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", 0, 0, nullptr},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"min_median_target_percentile", 1, 0, nullptr},
    {"max_zero_sample_percentile", 1, 0, nullptr},
    {"max_zero_target_percentile", 1, 0, nullptr},
    {"outlier_median_sample_percentile", 1, 0, nullptr},
    {"truncate_percentile", 1, 0, nullptr},
    {"num_eigen_samples", 1, 0, nullptr},
    {"no_qc", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr},
    {"nperm", 1, 0, nullptr},
    {"min_target_per_segment", 1, 0, nullptr},
    {"kmax", 1, 0, nullptr},
    {"nmin", 1, 0, nullptr},
    {"trim", 1, 0, nullptr},
    {"undo_splits", 1, 0, nullptr},
    {"undo_prune", 1, 0, nullptr},
    {"undo_SD", 1, 0, nullptr},
    {"outlier_cutoff", 1, 0, nullptr},
    {"neutral_threshold", 1, 0, nullptr},
    {"dump_pon", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Takes the algo name three times, so a changed number of %s needs a matching change in the
// fprintf call.
const char kUsage[] =
    "Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i BAM_file1 "
    "[-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed \\\n         "
    "--create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver -r reference.fasta -i BAM_file1 "
    "[-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed \\\n         "
    "--pon input_pon.h5 output_vcall\n";

// Integer option values read with C base detection ("0x" hexadecimal, leading "0" octal); text that is not a
// number (also after the digits) is refused, as is a value beyond the int range.
int intOption(const std::string& owner, const char* option, const char* text, int lo, int hi) {
    // Parsed only for the end pointer; the number itself comes from parseIntRange below. With
    // "12x" the end pointer stops at the x, and with empty text it stays at the start, and both
    // are refused.
    char* end = nullptr;
    (void)strtoll(text, &end, 0);
    int v = 0;
    const int rc = parseIntRange(text, INT_MIN, INT_MAX, &v);
    // Malformed text is tested before the range code, so text that is both malformed and too large
    // is reported as invalid rather than out of range.
    if (rc == 22 || end == text || *end != '\0')
        throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", owner.c_str(), option, text));
    if (rc == 34) throw InvalidArgument(formatError("%s: %s value %s is out of range.\n", owner.c_str(), option, text));
    // The option's own limits are inclusive. For min_target_per_segment, with limits 2 and 5, the
    // value 5 passes and 6 is refused with the range text.
    if (v < lo || v > hi)
        throw InvalidArgument(formatError("%s: %s value %s is %s.\n", owner.c_str(), option, text,
                                          OptionTable::rangeText(lo, hi).c_str()));
    return v;
}

double doubleOption(const std::string& owner, const char* option, const char* text, double lo, double hi) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would otherwise be taken for this one's.
    errno = 0;
    const double v = strtod(text, &end);
    // NaN has to be refused here: it compares false with both limits, so the range test further
    // down would let it through.
    if (end == text || *end != '\0' || std::isnan(v))
        throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", owner.c_str(), option, text));
    // ERANGE is also reported for underflow. The magnitude test keeps the two apart: "1e400"
    // overflows and is refused, while "1e-400" gives zero or a tiny value and goes on to the
    // limits. A literal "inf" sets no errno and needs the second test.
    if ((errno == ERANGE && std::fabs(v) > 1) || std::isinf(v))
        throw InvalidArgument(formatError("%s: %s value %s is out of range.\n", owner.c_str(), option, text));
    if (v < lo || v > hi)
        throw InvalidArgument(formatError("%s: %s value %s is %s.\n", owner.c_str(), option, text,
                                          OptionTable::rangeText(lo, hi).c_str()));
    return v;
}

// Texts with placeholders of the target-list checks are cut to 199 characters.
[[noreturn]] void targetError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void targetError(const char* format, ...) {
    char buffer[200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    throw InvalidArgument(buffer);
}

// Orders by start, then by end, so 100-200 comes before 100-300. Intervals equal in both compare
// as equivalent, and the stable sort that uses this keeps them in list order.
bool positionLess(const IntervalList::Target& a, const IntervalList::Target& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
}

}  // namespace

CNV::CNV(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "CNV") {
    // Help returns before any parsing or checking, so it needs no target, reference or output
    // path. The members keep their defaults.
    if (ctx.mode == AlgoContext::kHelp) {
        fprintf(stderr, kUsage, name.c_str(), name.c_str(), name.c_str());
        OptionTable(kOptions).usage(stderr, "Options for %s:\n", name.c_str());
        modes |= 1u << AlgoContext::kHelp;
        return;
    }
    // Used as limits for options without a range of their own. doubleOption still refuses infinite
    // values, so these options accept any finite number.
    const double kInf = HUGE_VAL;
    OptionTable table(kOptions);
    int index = 0;
    // A null pointer means the option was not given. The checks below test this pointer and
    // havePon rather than the path strings.
    const char* coverage = nullptr;
    bool havePon = false;
    // Options are handled in command-line order, so a repeated option with a value keeps the last
    // one. When the loop ends, optind points at the first argument that is not an option.
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const char* option = table.entry((size_t)index).name;
        // optarg is null for flags such as create_pon; the empty text keeps value a valid string
        // for every branch.
        const char* value = optarg ? optarg : "";
        const std::string o = option;
        if (o == "target") targetPath = value;
        else if (o == "target_padding") targetPadding = intOption(name, option, value, 0, INT_MAX);
        else if (o == "target_min_split") targetMinSplit = intOption(name, option, value, INT_MIN, INT_MAX);
        else if (o == "create_pon") createPon = true;
        else if (o == "create_coverage") createCoverage = true;
        else if (o == "coverage") coverage = value;
        else if (o == "pon") {
            ponPath = value;
            havePon = true;
        } else if (o == "min_median_target_percentile")
            minMedianTargetPercentile = doubleOption(name, option, value, 0, 100);
        else if (o == "max_zero_sample_percentile") maxZeroSamplePercentile = doubleOption(name, option, value, 0, 100);
        else if (o == "max_zero_target_percentile") maxZeroTargetPercentile = doubleOption(name, option, value, 0, 100);
        else if (o == "outlier_median_sample_percentile")
            outlierMedianSamplePercentile = doubleOption(name, option, value, 0, 50);
        else if (o == "truncate_percentile") truncatePercentile = doubleOption(name, option, value, 0, 49);
        else if (o == "num_eigen_samples") numEigenSamples = intOption(name, option, value, INT_MIN, INT_MAX);
        else if (o == "no_qc") noQc = true;
        else if (o == "alpha") alpha = doubleOption(name, option, value, -kInf, kInf);
        else if (o == "nperm") nperm = intOption(name, option, value, 100, INT_MAX);
        else if (o == "min_target_per_segment") minTargetPerSegment = intOption(name, option, value, 2, 5);
        else if (o == "kmax") kmax = intOption(name, option, value, INT_MIN, INT_MAX);
        else if (o == "nmin") nmin = intOption(name, option, value, INT_MIN, INT_MAX);
        else if (o == "trim") trim = doubleOption(name, option, value, -kInf, kInf);
        else if (o == "undo_splits") {
            // Only these two exact spellings are accepted. Without the option undoSplits stays
            // empty.
            if (strcmp(value, "prune") != 0 && strcmp(value, "sdundo") != 0)
                throw InvalidArgument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
            undoSplits = value;
        } else if (o == "undo_prune") undoPrune = doubleOption(name, option, value, -kInf, kInf);
        else if (o == "undo_SD") undoSD = intOption(name, option, value, 1, INT_MAX);
        else if (o == "outlier_cutoff") outlierCutoff = doubleOption(name, option, value, -kInf, kInf);
        else if (o == "neutral_threshold") neutralThreshold = doubleOption(name, option, value, -kInf, kInf);
        else if (o == "dump_pon") dumpPon = true;
        else if (o == "debug") cnvDebugLevel = intOption(name, option, value, INT_MIN, INT_MAX);
        else if (o == "read_flag_mask")
            readFlagMask = (uint32_t)parseReadFlagMask((int)0x220604, value, (int)kFixedMaskBits);
    }
    if (coverage) coveragePath = coverage;

    // Widened to 64 bits because 4 * kmax can exceed the int range. The defaults give 200 against
    // 100 and pass; kmax 50 with nmin 200 is refused, since equality is not enough.
    if ((long long)nmin <= 4LL * kmax) throw InvalidArgument(name + ": nmin should be larger than 4 * kmax.");
    // -1 is the switch that turns merging and splitting off, so it is let through. Other values
    // below 10 are refused, negative ones included: 9 fails and 10 passes.
    if (targetMinSplit != -1 && targetMinSplit < 10)
        throw InvalidArgument(name + ": Split size is too small to be feasible for CNV.");
    // Chooses the source of the targets. Only a run with neither a coverage table nor a panel
    // loads the interval file, and it does so here, so that an unreadable file stops the run
    // before init. In the other cases intervals stays null and --target is refused, because the
    // table or panel brings its own list.
    if (!coverage && !havePon) {
        if (targetPath.empty()) throw InvalidArgument(name + ": missing target file.");
        intervals = std::make_unique<IntervalList>();
        // The loader has printed its reason; the run ends as for any option error.
        if (!intervals->load(targetPath.c_str()))
            throw InvalidArgument(name + ": failed to load target file " + targetPath);
    } else if (!coverage) {
        if (!targetPath.empty())
            throw InvalidArgument(name +
                                  ": No need to specify --target when Panel of Normal (PoN) file is specified.");
    } else if (!targetPath.empty()) {
        throw InvalidArgument(name + ": No need to specify --target when coverage file is specified.");
    }
    // Exactly one argument may remain after the options, and it is the output path.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!ctx.reference) throw InvalidArgument(name + ": missing reference");
    noReads = ctx.reads == nullptr;
    // Creating a panel excludes reading one. Without create_pon, the run needs either
    // create_coverage or a panel to call against.
    if (createPon) {
        if (havePon)
            throw InvalidArgument(name + ": You should not define input Panel of Normals(PoN) file to create PoN.");
    } else if (!createCoverage && !havePon) {
        throw InvalidArgument(name + ": You need to define the file of Panel of Normals to run CNV, or use "
                                     "--create_pon option to create Panel of Normals.");
    }
    // With output "x" a coverage-only run writes its table to "x" itself; otherwise the table goes
    // to "x.targetWeights", since "x" is taken by the panel or the calls. If both create flags are
    // given, create_pon wins here and again in close.
    weightsPath = createCoverage && !createPon ? outputPath : outputPath + ".targetWeights";
    // Without reads the coverage table is the only source of counts and sample names, and init
    // reads it on that assumption.
    if (noReads && !coverage)
        throw InvalidArgument(name + ": You need to specify either the input BAM file(s) or input target weight "
                                     "file (use --coverage algo option).");

    if (cnvDebugLevel) {
        fprintf(stderr, "cmdline = %s.\n", ctx.command_line.c_str());
        fprintf(stderr, "target = %s.\n", targetPath.c_str());
        fprintf(stderr, "padding = %d.\n", targetPadding);
        fprintf(stderr, "split size = %d.\n", targetMinSplit);
        fprintf(stderr, "createPON = %s.\n", createPon ? "True" : "False");
        fprintf(stderr, "pon = %s.\n", ponPath.c_str());
        fprintf(stderr, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile);
        fprintf(stderr, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile);
        fprintf(stderr, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile);
        fprintf(stderr, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile);
        fprintf(stderr, "truncate_percentile = %g.\n", truncatePercentile);
        fprintf(stderr, "numEigenSamples = %d.\n", numEigenSamples);
        fprintf(stderr, "output file = %s.\n", outputPath.c_str());
        fprintf(stderr, "targetWeights = %s.\n", weightsPath.c_str());
    }
}

CNV::~CNV() = default;

void CNV::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    outputs.push_back(outputPath);
    // In a coverage-only run both paths are the same, and the file must be listed once.
    if (weightsPath != outputPath) outputs.push_back(weightsPath);
    if (!targetPath.empty()) inputs.push_back(targetPath);
    if (!coveragePath.empty()) inputs.push_back(coveragePath);
    if (!ponPath.empty()) inputs.push_back(ponPath);
}

uint32_t CNV::pieceLengthHint(uint64_t workBases) const {
    // Clamped in 64 bits before narrowing, so a large genome cannot wrap. 64,000,000 bases give
    // 500,000; 1,000,000 bases give 7,812, raised to 50,000; 3,000,000,000 bases are cut to
    // 1,000,000.
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

// ---------------------------------------------------------------------------------------------------------------
// Target list

void CNV::buildTargetsFromFile() {
    // Padding comes first because it can make neighbours overlap: with 250 bases on each side,
    // 1000-1200 and 1500-1700 become 750-1450 and 1250-1950. The merge has to see these widened
    // intervals, and splitting follows so that it works on the merged ones.
    intervals->pad(targetPadding);
    if (targetMinSplit == -1) {
        intervals->fixInverted();
    } else {
        intervals->mergeOverlaps();
        intervals->splitLong((uint32_t)targetMinSplit);
    }
    // Fills contigTargets. The vectors must not be changed after this function, because targetList
    // is going to hold pointers to their elements.
    if (!intervals->getTargetMap(contigTargets)) throw InvalidArgument("Invalid target file format");
    for (const auto& [contig, list] : contigTargets) {
        for (size_t k = 0; k < list.size(); ++k) {
            const Target& t = list[k];
            if (t.start >= t.end)
                targetError("Error: Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), "
                            "after padding and removing overlaps.",
                            t.name.c_str(), t.start, t.end);
            // Compares each target only with the one before it, which relies on the list being in
            // position order. Intervals are half-open, so 100-200 followed by 200-300 is accepted,
            // while a start of 199 is refused.
            if (k > 0 && t.start < list[k - 1].end)
                targetError("Error: Invalid input bed file with overlapping intervals between target %s ending at %u "
                            "and %s staring at %u.",
                            list[k - 1].name.c_str(), list[k - 1].end, t.name.c_str(), t.start);
        }
    }
    // Walks the reference's contig list instead of the map, whose order is by name and would put
    // chr10 before chr2. Matrix rows therefore follow the reference, and targets on contigs it
    // does not have get no row.
    std::vector<Contig> contigs;
    ctx->reference->getContigs(contigs);
    for (const Contig& c : contigs) {
        auto it = contigTargets.find(c.name);
        if (it == contigTargets.end()) continue;
        for (const Target& t : it->second) {
            if (t.start >= t.end) continue;
            if (t.name.empty()) throw InvalidArgument("Target name cannot be empty in the input bed file. Exiting.");
            // The list size before the push is the row this target is about to take. Names have to
            // be unique because they are the key that joins the position-ordered view to the rows.
            if (!targetIndex.emplace(t.name, (int)targetList.size()).second)
                targetError("Target name %s is not unique.", t.name.c_str());
            targetList.push_back(&t);
        }
    }
}

// Keeps the given order as the row order, so rows agree with the table or panel the list came
// from. The pointers still refer to that owner's records, which must outlive targetList.
void CNV::buildTargetsFromList(const std::vector<const Target*>& list) {
    targetList = list;
    for (size_t i = 0; i < list.size(); ++i) targetIndex.emplace(list[i]->name, (int)i);
    size_t i = 0;
    while (i < list.size()) {
        size_t j = i;
        while (j < list.size() && strcmp(list[j]->contig, list[i]->contig) == 0) ++j;
        // The group holds copies, so sorting it for the read scan leaves the row order in
        // targetList alone.
        std::vector<Target> group;
        for (size_t k = i; k < j; ++k) group.push_back(*list[k]);
        std::stable_sort(group.begin(), group.end(), positionLess);
        // Assignment replaces an earlier group, so the targets of one contig have to be adjacent
        // in the list.
        contigTargets[list[i]->contig] = std::move(group);
        i = j;
    }
    if (cnvDebugLevel == 3)
        for (const auto& [contig, group] : contigTargets)
            fprintf(stderr, "Contig %s: %zu targets.\n", contig.c_str(), group.size());
}

void CNV::writeProcessedBed() const {
    // The name is fixed and relative, so the file lands in the working directory and replaces one
    // left by an earlier run there.
    FILE* f = fopen("processed.bed", "w");
    if (!f)
        throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", "CNV", "processed.bed", strerror(errno)));
    for (const Target* t : targetList) fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start, t->end, t->name.c_str());
    fclose(f);
}

const std::vector<IntervalList::Target>* CNV::findContigTargets(const char* contig) const {
    auto it = contigTargets.find(contig);
    return it == contigTargets.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------------------------
// init, merge, close

void CNV::init() {
    Algo::init();
    // The table and the panel are loaded before the targets are built, because either can supply
    // the target list. The coverage table is preferred when both are present.
    if (!coveragePath.empty()) {
        coverageTable.reset(cnv::TargetWeightMatrix::readTable(coveragePath, false));
        if (coverageTable->nRows == 0 || coverageTable->nCols == 0)
            throw InvalidArgument("Input target Covrerage cannot be empty.");
    }
    if (!ponPath.empty()) loadPanel();
    if (coverageTable)
        buildTargetsFromList(coverageTable->targets);
    else if (panelTargets().empty())
        buildTargetsFromFile();
    else
        buildTargetsFromList(panelTargets());
    if (cnvDebugLevel) writeProcessedBed();
    for (const auto& [contig, group] : contigTargets) {
        // Makes an entry for each contig in contigTargets, which is why exec can use at() once
        // findContigTargets has returned a list.
        std::vector<int>& positions = contigPositions[contig];
        for (const Target& t : group) {
            // Targets on contigs the reference lacks (and empty ones) are in no list: -1, never counted.
            auto it = targetIndex.find(t.name);
            positions.push_back(it == targetIndex.end() ? -1 : it->second);
        }
    }

    targetCount = targetIndex.size();
    if (targetCount == 0) throw InvalidArgument("Target file does not contain any valid entries.");
    // Five targets is the least that passes; an empty list has been reported with its own text
    // above.
    if (targetCount < 5) throw InvalidArgument("Need more target probes for CNV calling.");

    if (noReads) {
        sampleNames = coverageTable->sampleNames;
    } else {
        // Read groups can share a sample, so this set holds each name once. The next loop erases a
        // name when it first meets it, which makes later read groups of that sample fail the test.
        // Read groups S2, S1, S2 give the list S2, S1.
        std::set<std::string> distinct;
        for (const ReadGroup* g : ctx->reads->getHeader()->readGroups)
            if (g->sample) distinct.insert(g->sample);
        // Collects the header's own pointers, not copies, so the header must outlive sampleNames.
        for (const ReadGroup* g : ctx->reads->getHeader()->readGroups)
            if (g->sample && distinct.erase(g->sample)) sampleNames.push_back(g->sample);
        // Sorting by name makes the column order independent of the read-group order: S2, S1
        // becomes S1 in column 0 and S2 in column 1.
        std::sort(sampleNames.begin(), sampleNames.end(),
                  [](const char* a, const char* b) { return strcmp(a, b) < 0; });
        for (size_t i = 0; i < sampleNames.size(); ++i) sampleIndex.emplace(sampleNames[i], (int)i);
        // One row per indexed target and one column per sample. merge addresses cells with the
        // same two indexes, so both must be final by now.
        countMatrix = std::make_unique<cnv::TargetWeightMatrix>((int)targetCount, (int)sampleNames.size());
        countMatrix->sampleNames = sampleNames;
        countMatrix->targets = targetList;
    }
    sampleCount = sampleNames.size();
    if (createPon) {
        // With a coverage table the test is skipped. When reads are given too, the table's samples
        // are not part of sampleCount until close appends them.
        if (!coverageTable && sampleCount <= 2)
            throw InvalidArgument(
                "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples.");
    } else if (!createCoverage && sampleCount > 1) {
        throw InvalidArgument("ERROR: Only a single-sample BAM file is supported for CNV call.");
    }
    if (!noReads) {
        fprintf(stderr, "Sample list (total %zu):\n", sampleCount);
        if (cnvDebugLevel)
            for (size_t i = 0; i < sampleCount; ++i) fprintf(stderr, "%zu. %s\n", i + 1, sampleNames[i]);
    }
    fprintf(stderr, "Target list (total %zu).\n", targetCount);
}

void CNV::merge(const Shard&, Algo::Result* result) {
    // Takes ownership of the result made by done, so it is freed on every way out of this
    // function.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    cnv::TargetWeightMatrix* m = counts();
    // Adds only the targets that were hit, so an absent one leaves its row as it is. In a run
    // without reads the engines deliver no counts, and the coverage table behind counts() stays
    // unchanged.
    for (const auto& [position, values] : r->counts)
        for (size_t s = 0; s < sampleCount && s < values.size(); ++s)
            m->set(position, (int)s, m->get(position, (int)s) + values[s]);
}

void CNV::close() {
    // Joins the samples counted in this run with those of the coverage table. The names and count
    // are refreshed afterwards because both were set in init from the reads alone.
    if (coverageTable && countMatrix) {
        countMatrix->appendColumns(coverageTable.get());
        sampleNames = countMatrix->sampleNames;
        sampleCount = sampleNames.size();
    }
    cnv::TargetWeightMatrix* m = counts();
    // The raw table has to be written first: the panel branch turns the same matrix into
    // proportions in place.
    m->writeTable(weightsPath);
    if (createPon) {
        // Proportions per sample. The column total is summed in 64 bits (an int total overflows past 2^31 reads)
        // and used in single precision; an empty column stays zero.
        for (int j = 0; j < m->nCols; ++j) {
            // Counts of 2, 6 and 2 give a total of 10 and become 0.2, 0.6 and 0.2.
            int64_t total = 0;
            for (int i = 0; i < m->nRows; ++i) total += (int64_t)m->get(i, j);
            const float divisor = (float)total;
            if (total == 0) continue;
            for (int i = 0; i < m->nRows; ++i) m->set(i, j, m->get(i, j) / divisor);
        }
        buildPanel(m);
    } else if (!createCoverage) {
        // Calling works on a copy, which leaves the count matrix with its raw values.
        std::unique_ptr<cnv::TargetWeightMatrix> copy(m->clone());
        callSamples(copy.get());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Counting

Algo::Engine* CNV::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

CNV::Engine::Engine(const AlgoContext& ctx, CNV& algo)
    : Algo::Engine(ctx, algo), cnv_(&algo), sampleCount_((int)algo.sampleCount) {
    if (ctx.reads) {
        for (const ReadGroup* g : ctx.reads->getHeader()->readGroups) {
            int column = -1;
            if (g->sample) {
                auto it = algo.sampleIndex.find(g->sample);
                if (it != algo.sampleIndex.end()) column = it->second;
            }
            // Read-group indexes may have gaps or come in any order. The vector grows to fit, and
            // slots without a read group hold -1, which exec takes as no sample.
            if ((size_t)g->index >= groupColumn_.size()) groupColumn_.resize((size_t)g->index + 1, -1);
            groupColumn_[(size_t)g->index] = column;
        }
    }
}

void CNV::Engine::init() {
    Algo::Engine::init();
    // Clears the counts and the scan position, so that a new piece does not start from a cursor
    // left further along the contig.
    counts_.clear();
    cursor_ = 0;
    contig_ = nullptr;
}

void CNV::Engine::exec(Locus begin, Locus end) {
    static TimerStats* const fetchRefTimer = getTimer("fetch_ref");
    static TimerStats* const fetchReadsTimer = getTimer("fetch_reads");
    static TimerStats* const locationTimer = getTimer("initial_location");
    static TimerStats* const intervalTimer = getTimer("find_interval");
    // Set before the early returns, so a step that counts nothing still records its end.
    start = end;
    if (cnv_->noReads || !ctx->reads || end <= begin) return;
    const char* contig = ctx->shard.contig;
    Locus W;
    {
        ScopedTimer t(fetchRefTimer);
        ref_.resize(end - begin);
        const int n = ctx->reference->fetch(contig, begin, end, ref_.data());
        if (n < 1) return;
        // W is the end of the bases actually obtained, which can lie before the requested end.
        // Reads are fetched up to W only.
        W = begin + (Locus)n;
    }
    const std::vector<Target>* targets = cnv_->findContigTargets(contig);
    if (!targets || targets->empty()) return;
    reads_.clear();
    {
        ScopedTimer t(fetchReadsTimer);
        ctx->reads->getReads(begin, W, (int)cnv_->readFlagMask, reads_, begin);
    }
    // The cursor carries over between steps and moves only forward, so steps on a contig must come
    // in ascending order. A change of contig starts it again at the first target.
    if (!contig_ || strcmp(contig_, contig) != 0) {
        contig_ = contig;
        cursor_ = 0;
    }
    // The list is known not to be empty here, so the subtraction cannot wrap. The cursor stops at
    // this last index and always names a valid target.
    const unsigned last = (unsigned)targets->size() - 1;
    {
        ScopedTimer t(locationTimer);
        while (cursor_ < last && (*targets)[cursor_].end <= begin) ++cursor_;
    }
    // The signed cast lets a target that starts before W count as negative distance. With W at
    // 6,000, a target at 5,000 gives -1,000 and the scan goes on; one at 8,000 gives 2,000 and the
    // step ends.
    if ((int32_t)((*targets)[cursor_].start - W) > 1000) return;
    ScopedTimer t(intervalTimer);
    const std::vector<int>& positions = cnv_->contigPositions.at(contig);
    // Remembers the last row used, since neighbouring reads often hit the same target and then
    // need no lookup. Inserting into a std::map leaves its iterators valid, so the remembered one
    // survives new rows.
    std::map<int, std::vector<int>>::iterator cell = counts_.end();
    for (const Read* r : reads_) {
        // Drops reads without bases or without extent on the reference. The last test drops reads
        // that began before this step and so belong to an earlier one.
        if (r->len == 0 || r->pos == r->end || r->pos < begin) continue;
        // Reads without a read group, or whose group has no sample, get -1. They still pass
        // through the loop and move the cursor, but are not counted.
        const int column = r->rg && (size_t)r->rg->index < groupColumn_.size() ? groupColumn_[(size_t)r->rg->index] : -1;
        for (unsigned k = cursor_; k < targets->size(); ++k) {
            const Target& target = (*targets)[k];
            // Half-open overlap: for target 100-200, a read at 150-250 counts and one at 200-300
            // does not. There is no break after a hit, so a read reaching into the next target
            // counts there as well.
            if (target.start < r->end && r->pos < target.end) {
                const int position = positions[k];
                if (column >= 0 && position >= 0) {
                    if (cell == counts_.end() || cell->first != position) {
                        cell = counts_.find(position);
                        if (cell == counts_.end())
                            cell = counts_.emplace(position, std::vector<int>((size_t)sampleCount_, 0)).first;
                    }
                    ++cell->second[(size_t)column];
                }
            } else if (target.start >= r->end) {
                // Targets are in start order, so once one starts at or after the read's end, no
                // later one can overlap.
                break;
            }
            // A target that ends before this read is left behind for the following reads too,
            // which relies on reads arriving in position order.
            if (target.end < r->pos && cursor_ != last) ++cursor_;
        }
    }
}

Algo::Result* CNV::Engine::done() {
    auto* result = new Result;
    // The swap hands the counts over without copying and leaves the engine's map empty. The result
    // belongs to the receiver, and merge frees it.
    result->counts.swap(counts_);
    return result;
}

static TemplateAlgoBuilder<CNV> cnvBuilder("CNV", "CNV");
