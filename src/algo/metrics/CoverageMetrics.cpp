/*
 * Turns the command line into the configuration the engines read, then folds their results into
 * one per-locus table and the summaries. Set-up runs in a fixed order: options, depth bins,
 * read-group tables, output file, header. merge() keeps one open target and finishes it when a
 * piece of another item arrives, so the pieces of one item must come one after another. close()
 * finishes the last target before it writes the summaries, because they draw on totals that are
 * complete only then.
 */
#include "algo/metrics/CoverageMetrics.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>

#include "algo/OptionTable.h"
#include "algo/metrics/CoverageMetricsEngine.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/genome/TranscriptTable.h"
#include "readdata/bam/ReadCache.h"

namespace {

// A row's position is the number the constructor switches on, so rows here and names in
// OptionIndex must stay in the same order. For example, partition is row 15 counting from 0, and
// kPartition is 15.
const Option kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)"},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", 1, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", 0, 0, nullptr},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0, "Partition: readgroup or comma separated combination of\nsample, platform, library, center (default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

enum OptionIndex {
    kMinMapQual, kMaxMapQual, kMinBaseQual, kMaxBaseQual, kCountType, kGeneList, kOverlapMultiple,
    kPrintBaseCounts, kOmitBaseOutput, kOmitLocusStat, kOmitIntervalStat, kOmitSampleStat, kIncludeRefN,
    kIgnoreDelSites, kIncludeDel, kPartition, kCovThresh, kHistLow, kHistHigh, kHistBinCount, kHistScale,
    kReadFlagMask
};

// Adds a value to an attribute's map; a new value gets the next index.
int addAttributeValue(std::map<std::string, int>& map, const char* value) {
    // The size of the map before insertion is the next free index, so indexes run without gaps in
    // order of first appearance: S1, S2, S1 give 0, 1, 0.
    auto it = map.find(value);
    if (it != map.end()) return it->second;
    const int index = static_cast<int>(map.size());
    map.emplace(value, index);
    return index;
}

}  // namespace

// Compares by value, since the item that merge() passes may be a local that is gone by the next
// call. Two items without a contig match when their bounds agree; a null item matches nothing.
bool CoverageMetrics::Target::same(const RegionSpec* item) const {
    if (!item) return false;
    if (item->start != start || item->end != end) return false;
    if (!item->contig || !hasContig) return !item->contig && !hasContig;
    return contig == item->contig;
}

CoverageMetrics::CoverageMetrics(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modes = 1;
    OptionTable table(kOptions);
    // After printing the usage the object stays unconfigured and output stays null, which the
    // destructor checks for.
    if (printUsage("-i input.bam -r reference.fasta",
                   "         --algo %s [algo_options] depth\n\n", kOptions))
        return;
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const char* v = optarg;
        const char* opt = kOptions[index].name;
        // Reads v and opt at the time of the call, so it serves only the options that take a
        // value. The full int range is accepted, negative numbers included.
        auto integer = [&] { return OptionTable::parseInt(name.c_str(), opt, v, INT_MIN, INT_MAX); };
        switch (index) {
            case kMinMapQual: min_map_qual = integer(); break;
            case kMaxMapQual: max_map_qual = integer(); break;
            case kMinBaseQual: min_base_qual = integer(); break;
            case kMaxBaseQual: max_base_qual = integer(); break;
            case kCountType: count_type = integer(); break;
            case kGeneList: {
                // This local table hides the option table inside the case. It is handed to
                // transcripts only after loading succeeded, and a later gene_list replaces an
                // earlier one.
                auto table = std::make_unique<RefSeqTable>();
                if (!table->load(v)) throw InvalidArgument(name + ": failed to load " + v);
                transcripts = std::move(table);
                break;
            }
            case kOverlapMultiple: overlapMultiple = true; break;
            case kPrintBaseCounts: print_base_counts = true; break;
            case kOmitBaseOutput: omit_base_output = true; break;
            case kOmitLocusStat: omit_locus_stat = true; break;
            case kOmitIntervalStat: omit_interval_stat = true; break;
            case kOmitSampleStat: omit_sample_stat = true; break;
            case kIncludeRefN: include_ref_N = true; break;
            case kIgnoreDelSites: ignore_del_sites = true; break;
            case kIncludeDel: include_del = true; break;
            // Each occurrence of the option adds one partition to the set; names joined by commas
            // within one value form a single combined partition.
            case kPartition: addPartition(v); break;
            case kCovThresh: covThresholds.push_back(integer()); break;
            case kHistLow: binning.low = integer(); break;
            case kHistHigh: binning.high = integer(); break;
            case kHistBinCount: binning.binCount = integer(); break;
            case kHistScale:
                if (strcmp(v, "linear") == 0)
                    binning.scale = 0;
                else if (strcmp(v, "log") == 0)
                    binning.scale = 1;
                else
                    throw InvalidArgument(name + ": unknown histogram_scale " + v);
                break;
            case kReadFlagMask:
                read_flag_mask = static_cast<uint32_t>(parseReadFlagMask(static_cast<int>(read_flag_mask), v,
                                                                          static_cast<int>(readFlagFixedBits)));
                break;
            default: throw InvalidArgument(name + ": unknown option");
        }
    }
    // The bins depend on low, high, count and scale together, and these may come in any order, so
    // they are built after the last option is read.
    binning.build(name);
    // optind now stands at the first argument that is not an option; exactly one, the output path,
    // has to be left.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!ctx.reference && !ctx.reads) throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    // Defaults go in only when the user gave none, so an explicit cov_thresh replaces 15 instead
    // of joining it. Partition mask 1 is "sample".
    if (covThresholds.empty()) covThresholds.push_back(15);
    if (partitions.empty()) partitions.insert(1);
    buildReadGroups();
    // Opening truncates the file, so it comes after the checks and table building above: a wrong
    // option leaves an existing output untouched. With omit_base_output the file is still created
    // but gets neither header nor locus lines.
    output = OutputFiles::openOutput(outputPath, "w");
    if (!output) throw InvalidArgument(name + ": cannot open file " + outputPath + ", " + strerror(errno));
    if (!omit_base_output) writeHeader();
}

// Turns a comma-separated list into one bit mask: "sample,library" gives 1 | 4 = 5, and
// "library,sample" gives the same 5, which the set keeps once. A comma at the end adds no piece,
// while two in a row make an empty name, which is refused.
void CoverageMetrics::addPartition(const char* value) {
    static const std::map<std::string, int> bits = {
        {"sample", 1}, {"readgroup", 2}, {"library", 4}, {"platform", 8}, {"center", 16}};
    std::vector<std::string> pieces;
    std::string text = value;
    size_t from = 0;
    while (from < text.size()) {
        const size_t comma = text.find(',', from);
        if (comma == std::string::npos) {
            pieces.push_back(text.substr(from));
            break;
        }
        pieces.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    int mask = 0;
    for (const std::string& p : pieces) {
        auto it = bits.find(p);
        if (it == bits.end()) throw InvalidArgument(name + ": unknown partition " + value);
        mask |= it->second;
    }
    // Bit 2 is readgroup and must stand alone: "sample,readgroup" gives 3, which has bit 2 and
    // also bit 1, so it throws.
    if ((mask & 2) && (mask & ~2))
        throw InvalidArgument(name + ": unsupported partition " + value + ", readgroup cannot combine with the others");
    partitions.insert(mask);
}

// Numbers the distinct attribute values of the read groups, then derives for each partition its
// samples and the sample each read group belongs to. The engines use these tables as plain array
// lookups for each position.
void CoverageMetrics::buildReadGroups() {
    const ReadFileHeader* header = ctx->reads->getHeader();
    const std::vector<const ReadGroup*> none;
    const std::vector<const ReadGroup*>& groups = header ? header->readGroups : none;
    std::map<std::string, int> maps[kAttributeCount];
    readGroupAttributes.assign(groups.size(), ReadGroupAttributes());
    for (size_t i = 0; i < groups.size(); ++i) {
        const ReadGroup* g = groups[i];
        // The order follows the partition bits: entry k belongs to bit 1 << k, so sm goes with
        // sample (1) and cn with center (16).
        const char* values[kAttributeCount] = {g->sm, g->id, g->lb, g->pl, g->cn};
        // The slot is the read group's own index when it has one, because the engine looks read
        // groups up by that number. An attribute the header lacks is stored as -1.
        ReadGroupAttributes& a = readGroupAttributes[static_cast<size_t>(g->index >= 0 ? g->index : static_cast<int>(i))];
        for (int k = 0; k < kAttributeCount; ++k)
            a.index[static_cast<size_t>(k)] = values[k] ? addAttributeValue(maps[k], values[k]) : -1;
    }
    // The maps are sorted by value, not by index, so each list gets its full size first and is
    // then filled by index.
    for (int k = 0; k < kAttributeCount; ++k) {
        std::vector<std::string>& list = attributeValues[static_cast<size_t>(k)];
        list.assign(maps[k].size(), std::string());
        for (const auto& [value, idx] : maps[k]) list[static_cast<size_t>(idx)] = value;
    }
    for (int mask : partitions) {
        PartitionLayout layout;
        layout.mask = mask;
        std::map<SampleKey, int, SampleKeyLess> distinct;
        // Keys are built from the addresses of elements of readGroupAttributes, so that vector
        // must have its final size before this loop.
        for (const ReadGroupAttributes& a : readGroupAttributes) distinct.emplace(SampleKey{&a, mask}, 0);
        // Numbers are given out only after all keys are in, so that they follow key order. With
        // samples S1, S2, S1 and mask 1 there are two keys, and the first and third read groups
        // share one number.
        int n = 0;
        for (auto& [key, idx] : distinct) {
            idx = n++;
            layout.keys.push_back(key);
        }
        for (const ReadGroupAttributes& a : readGroupAttributes)
            layout.sampleOfReadGroup.push_back(distinct.find(SampleKey{&a, mask})->second);
        layouts.push_back(std::move(layout));
    }
    if (transcripts) {
        // Slot 0 takes what belongs to no gene, so gene i of the table sits at i + 1. The names
        // point into the transcript table, which must therefore outlive these records.
        genes.resize(transcripts->genes.size() + 1);
        genes[0].name = "UNKNOWN";
        for (size_t i = 0; i < transcripts->genes.size(); ++i) genes[i + 1].name = transcripts->genes[i]->name.c_str();
        for (GeneCoverage& g : genes)
            for (const PartitionLayout& layout : layouts) {
                // Each gene gets an entry for each sample up front, without counts, so a gene that
                // receives no coverage still lists its samples.
                SampleStats& stats = g.samples[layout.mask];
                for (const SampleKey& key : layout.keys) stats.emplace(key, SampleDepthStat());
            }
    }
}

// The columns must keep the order in which the engine's writeLine() prints them: total, one
// average per partition, then the samples of each partition in key order.
void CoverageMetrics::writeHeader() {
    std::string h = "Locus\tTotal_Depth";
    for (const PartitionLayout& layout : layouts) h += "\t" + partitionName(layout.mask) + "_Average_Depth";
    for (const PartitionLayout& layout : layouts)
        for (const SampleKey& key : layout.keys) {
            const std::string s = sampleName(key, attributeValues);
            h += "\t" + s + "_Depth";
            if (print_base_counts) h += "\t" + s + "_base_counts";
        }
    h += "\n";
    fwrite(h.data(), 1, h.size(), output);
}

// Closes what is still open when close() was not reached; close() nulls the handles it has closed,
// so nothing is closed twice.
CoverageMetrics::~CoverageMetrics() {
    if (output) fclose(output);
    for (auto& [mask, f] : intervalSummaryFiles)
        if (f.file) fclose(f.file);
}

// The engine keeps a reference to this object, which must outlive it.
Algo::Engine* CoverageMetrics::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Takes ownership of the result. The piece's lines are appended first, then its totals go to the
// open target. For pieces of items A, A, B, the second A is added to the first, B finishes A, and
// close() finishes B.
void CoverageMetrics::merge(const Shard& shard, Algo::Result* base) {
    static TimerStats* const timer = getTimer("CoverageMetrics::merge");
    ScopedTimer t(timer);
    std::unique_ptr<Result> result(dynamic_cast<Result*>(base));
    if (!result) {
        delete base;
        return;
    }
    // An empty path means that the engine ran with omit_base_output and has no lines to hand over.
    if (!result->tempPath.empty()) {
        FILE* in = fopen(result->tempPath.c_str(), "r");
        if (!in) throw InvalidArgument(name + ": cannot open file " + result->tempPath + ", " + strerror(errno));
        char buf[16384];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
            if (fwrite(buf, 1, n, output) < n) {
                // errno is saved first because fclose and unlink may change it.
                const int err = errno;
                fclose(in);
                unlink(result->tempPath.c_str());
                throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(),
                                               outputPath.c_str(), strerror(err)));
            }
        }
        fclose(in);
        unlink(result->tempPath.c_str());
    }
    RegionSpec piece;
    const RegionSpec* item = shard.source;
    // A shard without a source item stands for itself: its own range becomes the target.
    if (!item) {
        piece.contig = shard.contig;
        piece.start = shard.start;
        piece.end = shard.end;
        item = &piece;
    }
    // The contig name is copied into a string because the target lives on after this call, while
    // piece does not.
    auto copyOf = [](const RegionSpec* r) {
        auto t = std::make_unique<Target>();
        t->hasContig = r->contig != nullptr;
        if (r->contig) t->contig = r->contig;
        t->start = r->start;
        t->end = r->end;
        return t;
    };
    if (!currentTarget) currentTarget = copyOf(item);
    if (currentTarget->same(item)) {
        targetTotals.add(result->totals);
    } else {
        runTotals.add(targetTotals);
        finishTarget(*currentTarget, targetTotals);
        // Moving the new totals in replaces the finished target's sums, so no separate clear is
        // needed.
        targetTotals = std::move(result->totals);
        currentTarget = copyOf(item);
    }
}

void CoverageMetrics::close() {
    if (currentTarget) {
        runTotals.add(targetTotals);
        finishTarget(*currentTarget, targetTotals);
        currentTarget.reset();
    }
    std::string firstError;
    // Closes a file and keeps only the first error. ferror is asked before fclose, since the
    // stream may not be used afterwards, and the handle is nulled even on failure so that the
    // destructor leaves it alone.
    auto closeFile = [&](FILE*& f, const std::string& path) {
        if (!f) return;
        const bool bad = ferror(f) != 0;
        const int rc = fclose(f);
        const int err = errno;
        f = nullptr;
        if (!firstError.empty()) return;
        if (bad)
            firstError = formatError("%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(), strerror(EIO));
        else if (rc != 0)
            firstError = formatError("Failed to close file %s: %s\n", path.c_str(), strerror(err));
    };
    try {
        writeSampleSummary();
        writeSampleStatistics();
        writeCumulativeCoverage();
        // finishTarget() has run for the last target by now, so the interval summaries can be
        // closed; a failed close stops the tables that follow.
        for (auto& [mask, f] : intervalSummaryFiles) closeFile(f.file, f.path);
        if (!firstError.empty()) throw RuntimeError(firstError);
        writeIntervalStatistics();
        writeGeneSummary();
    } catch (...) {
        // The exception under way is the one reported; errors from these closings are dropped.
        for (auto& [mask, f] : intervalSummaryFiles) closeFile(f.file, f.path);
        closeFile(output, outputPath);
        throw;
    }
    closeFile(output, outputPath);
    if (!firstError.empty()) throw RuntimeError(firstError);
}

static TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics", "Metrics");
