/*
 * Counts reference windows and read starts per GC percentage and turns them into a detail table
 * and a summary table. The constructor parses the options, opens both files and fixes the list of
 * accumulation items; the position of an item in that list is also the index of its accumulator in
 * a metric. In each step an engine first brings its window cache up to date, counting new windows
 * as it goes, and only then looks up the reads in it. merge() adds raw counts, finalize() derives
 * the printed figures from them, and close() finalizes, writes the summary and then runs the base
 * class close.
 */
#include "algo/metrics/GCBias.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"

namespace {

// The constructor's option loop treats whatever is not summary or accum_level as
// also_ignore_duplicates, so a new row here needs its own branch there.
const Option kOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {"accum_level", 1, 0, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", 0, 0, "output metrics when only unique reads are used"},
    {nullptr, 0, 0, nullptr},
};

// Stands in for a missing read group or a missing field. buildItems() and countRead() both get
// their values through the three functions below, so the strings they compare agree.
const char kUnknown[] = "unknown";

const char* sampleOf(const ReadGroup* g) { return g && g->sm ? g->sm : kUnknown; }
const char* libraryOf(const ReadGroup* g) { return g && g->lb ? g->lb : kUnknown; }
const char* readGroupOf(const ReadGroup* g) {
    if (!g) return kUnknown;
    // Groups with the same pu fall into one item even if their ids differ; id serves only when pu
    // is null.
    if (g->pu) return g->pu;
    return g->id ? g->id : kUnknown;
}

const char* levelText(const std::string& level) {
    if (level == "ALL_READS") return "All Reads";
    if (level == "SAMPLE") return "Sample";
    if (level == "LIBRARY") return "Library";
    return "Read Group";
}

// The SAMPLE, LIBRARY and READ_GROUP columns of an item.
void itemColumns(const AccumulationItem& item, const char* cols[3]) {
    // The pointers refer to the item's own string, so they hold only while the item lives and is
    // unchanged. An ALL_READS item leaves the three columns empty.
    cols[0] = item.level == "SAMPLE" ? item.value.c_str() : "";
    cols[1] = item.level == "LIBRARY" ? item.value.c_str() : "";
    cols[2] = item.level == "READ_GROUP" ? item.value.c_str() : "";
}

// Compares capitals only; a lower-case c or g adds nothing to the GC count.
inline bool isGC(char c) { return c == 'C' || c == 'G'; }

// Empty words are kept: "A,,B" gives three words and an empty text gives one. buildItems() only
// asks for the names it knows, so an empty word adds no item.
std::vector<std::string> splitWords(const char* text) {
    std::vector<std::string> out;
    const char* p = text;
    for (;;) {
        const char* comma = strchr(p, ',');
        if (!comma) {
            out.emplace_back(p);
            return out;
        }
        out.emplace_back(p, comma);
        p = comma + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Mismatch count

int countMismatchesWithInsDel(const Read* read, const std::string& ref, Locus refStart, bool bisulfite) {
    return countMismatchesWithInsDel(read, ref.data(), ref.size(), refStart, bisulfite);
}

int countMismatchesWithInsDel(const Read* read, const char* ref, size_t refSize, Locus refStart, bool) {
    // The sum is formed in 64 bits before the smaller end is taken. A read that starts outside the
    // stretch counts 0; one that runs past its end is compared up to there.
    const Locus end = std::min<uint64_t>(read->end, (uint64_t)refStart + refSize);
    if (read->pos < refStart || read->pos >= end) return 0;
    const char* bases = read->getBases();
    const int len = read->len;
    int sum = 0;
    ReadBlock blk;
    // Only match, insertion and deletion blocks are asked for, so other parts of the alignment add
    // nothing. One mismatch, a 3-base insertion and a 2-base deletion give 1 + 3 + 2 = 6.
    read->initBlocks(blk, read->pos, end, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
    while (read->nextBlock(blk)) {
        if (blk.kind == BLOCK_INS) {
            sum += blk.qend - blk.qstart;
        } else if (blk.kind == BLOCK_DEL) {
            sum += (int)(blk.rend - blk.rstart);
        } else {
            // Bounded by the read's length as well as by the block, so the comparison stops at the
            // last stored base.
            const long n = std::min<long>((long)(blk.rend - blk.rstart), (long)len - blk.qstart);
            const char* qb = bases + blk.qstart;
            const char* rb = ref + (blk.rstart - refStart);
            auto count = [&](long from, long to) {
                for (long k = from; k < to; ++k) {
                    char b = qb[k], r = rb[k];
                    if (b == r) continue;
                    // Subtracting 32 turns an ASCII lower-case letter into its capital. This runs
                    // only for bytes that differ, so equal bases skip it.
                    if (b > 'Z') b -= 32;
                    if (r > 'Z') r -= 32;
                    if (b != r) ++sum;
                }
            };
            // Eight bases at a time where they equal the reference exactly.
            long k = 0;
            // memcpy allows the two stretches to start at any alignment. A group that differs only
            // in case also goes to count(), which then adds 0 for it. With n = 20 the groups start
            // at 0 and 8, and the call after the loop takes bases 16 to 19.
            for (; k + 8 <= n; k += 8) {
                uint64_t wq, wr;
                memcpy(&wq, qb + k, 8);
                memcpy(&wr, rb + k, 8);
                if (wq != wr) count(k, k + 8);
            }
            count(k, n);
        }
    }
    return sum;
}

// ---------------------------------------------------------------------------------------------------------------
// Tables

bool GCBiasAccumulator::finalize() {
    int64_t sw = 0, sr = 0;
    for (int g = 0; g < kBins; ++g) {
        sw += windows[g];
        sr += readStarts[g];
    }
    // Without read starts the mean would be 0 and the divisions by it meaningless, so rows stays
    // empty and the item is left out of both tables.
    if (sr == 0) return false;
    const double mean = (double)sr / (double)sw;
    rows.clear();
    for (int g = 0; g < kBins; ++g) {
        GCBinRow row;
        row.gc = g;
        row.windows = windows[g];
        row.readStarts = readStarts[g];
        // The quality is the error rate on the Phred scale: 10 errors in 10000 bases give 30. A
        // bin without errors keeps the default of 0.
        if (errors[g] >= 1 && bases[g] > 0)
            row.quality = (int)std::lround(-10.0 * std::log10(std::max((double)errors[g] / (double)bases[g], 1e-20)));
        if (windows[g] > 0) {
            // Coverage is relative to the mean over the bins: 10 starts in 50 windows against a
            // mean of 0.1 give 0.2 / 0.1 = 2. The error bar puts the square root of the starts in
            // their place, here about 0.63.
            row.normalizedCoverage = (double)readStarts[g] / (double)windows[g] / mean;
            row.errorBarWidth = std::sqrt((double)readStarts[g]) / (double)windows[g] / mean;
        }
        rows.push_back(row);
    }
    atDropout = gcDropout = 0;
    for (int g = 0; g < kBins; ++g) {
        // A bin adds to a dropout only when its share of the windows exceeds its share of the read
        // starts. With 4% of the windows and 1% of the starts, bin 30 adds 3 to atDropout. Bin 50
        // belongs to both sides.
        const double x = ((double)windows[g] / (double)sw - (double)readStarts[g] / (double)sr) * 100;
        if (!(x > 0)) continue;
        if (g >= 50) gcDropout += x;
        if (g <= 50) atDropout += x;
    }
    for (int r = 0; r < 5; ++r) {
        // The last range spans 21 bins, 80 to 100, so that bin 100 is included.
        const int lo = r * 20, hi = r == 4 ? 100 : lo + 19;
        int64_t w = 0, s = 0;
        for (int g = lo; g <= hi; ++g)
            if (windows[g] != 0) {
                // Bins without windows are passed over, so their read starts cannot raise the
                // figure of the range.
                w += windows[g];
                s += readStarts[g];
            }
        gcNc[r] = w == 0 ? 0 : (double)s / ((double)w * mean);
    }
    return true;
}

void GCBiasMetric::handleRead(const BAMRead*, const std::string&, Locus) {
    throw RuntimeError("Not support handleRead in GCBiasMetric");
}

// Adds the raw counts only. The rows, dropouts and gcNc are derived from them and are not merged,
// so merging has to come before finalize(). Accumulators are paired by index, which is right only
// when both metrics were made for the same item list. A metric of another type makes the cast
// throw std::bad_cast.
void GCBiasMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const GCBiasMetric&>(other);
    for (size_t k = 0; k < accumulators.size() && k < o.accumulators.size(); ++k) {
        GCBiasAccumulator& a = accumulators[k];
        const GCBiasAccumulator& b = o.accumulators[k];
        a.totalClusters += b.totalClusters;
        a.alignedReads += b.alignedReads;
        for (int g = 0; g < GCBiasAccumulator::kBins; ++g) {
            a.windows[g] += b.windows[g];
            a.readStarts[g] += b.readStarts[g];
            a.bases[g] += b.bases[g];
            a.errors[g] += b.errors[g];
        }
    }
}

void GCBiasMetric::finalize() {
    // An accumulator that already has rows is skipped, so a repeated call neither recomputes nor
    // duplicates them. Those without read starts keep printable at 0.
    for (size_t k = 0; k < accumulators.size(); ++k)
        if (accumulators[k].rows.empty() && accumulators[k].finalize()) printable[k] = 1;
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const {
    titles.assign(1,
                  "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\t"
                  "ERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP");
}

void GCBiasMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(1, std::vector<std::string>());
    char buf[2048];
    for (size_t k = 0; k < accumulators.size(); ++k) {
        // printable is set by finalize(), so without that call this yields an empty table.
        if (!printable[k]) continue;
        const AccumulationItem& item = (*params.items)[k];
        const char* cols[3];
        itemColumns(item, cols);
        for (const GCBinRow& row : accumulators[k].rows) {
            // The order of the values must follow the columns of getTitles(). The casts to long
            // match the %ld conversions.
            snprintf(buf, sizeof buf, "%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t%s\t%s\t%s", levelText(item.level),
                     item.uniqueOnly ? "UNIQUE" : "ALL", row.gc, (long)row.windows, (long)row.readStarts, row.quality,
                     row.normalizedCoverage, row.errorBarWidth, cols[0], cols[1], cols[2]);
            lines[0].emplace_back(buf);
        }
    }
}

void GCBiasMetric::getSummaryTitle(std::string& title) const {
    title = "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
            "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP";
}

void GCBiasMetric::getSummaryOutputs(std::vector<std::string>& rows) const {
    rows.clear();
    char buf[2048];
    for (size_t k = 0; k < accumulators.size(); ++k) {
        if (!printable[k]) continue;
        const AccumulationItem& item = (*params.items)[k];
        const GCBiasAccumulator& a = accumulators[k];
        const char* cols[3];
        itemColumns(item, cols);
        // The order must follow getSummaryTitle(): the five gcNc values fill the GC_NC columns
        // from 0_19 to 80_100.
        snprintf(buf, sizeof buf, "%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%s\t%s\t%s",
                 levelText(item.level), item.uniqueOnly ? "UNIQUE" : "ALL", (int)params.windowSize,
                 (long)a.totalClusters, (long)a.alignedReads, a.atDropout, a.gcDropout, a.gcNc[0], a.gcNc[1],
                 a.gcNc[2], a.gcNc[3], a.gcNc[4], cols[0], cols[1], cols[2]);
        rows.emplace_back(buf);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// GCBias

std::vector<AccumulationItem> GCBias::buildItems(const std::set<std::string>& levels, bool alsoIgnoreDuplicates,
                                                 const std::vector<const ReadGroup*>& groups) {
    // The ALL_READS item comes first whether or not the level set names it, and a twin without
    // duplicates directly follows its item. Two groups of sample A with the level SAMPLE and twins
    // wanted give four items: all reads, its twin, A and its twin.
    std::vector<AccumulationItem> items;
    auto add = [&](const char* level, const std::string& value) {
        items.push_back({level, false, value});
        if (alsoIgnoreDuplicates) items.push_back({level, true, value});
    };
    add("ALL_READS", "All Reads");
    const std::pair<const char*, const char* (*)(const ReadGroup*)> kLevels[] = {
        {"SAMPLE", sampleOf}, {"LIBRARY", libraryOf}, {"READ_GROUP", readGroupOf}};
    for (const auto& [level, valueOf] : kLevels) {
        if (!levels.count(level)) continue;
        // Starts empty for each level, so groups sharing a value give one item, while a sample and
        // a library of the same name each get their own.
        std::set<std::string> seen;
        for (const ReadGroup* g : groups) {
            const std::string value = valueOf(g);
            if (seen.insert(value).second) add(level, value);
        }
    }
    return items;
}

GCBias::GCBias(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    // In this case no file is open and no metric exists; close() and the destructor cope with
    // both.
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n", kOptions)) return;
    const std::string commandLine = commandLineLine(argc, argv);
    GCBiasParams params;
    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
        const char* option = table.entry(size_t(index)).name;
        if (strcmp(option, "summary") == 0) {
            summaryPath = optarg ? optarg : "";
        } else if (strcmp(option, "accum_level") == 0) {
            const std::vector<std::string> words = splitWords(optarg ? optarg : "");
            // Replaces the default set instead of adding to it, so the last accum_level on the
            // command line wins.
            params.levels = std::set<std::string>(words.begin(), words.end());
        } else {
            params.alsoIgnoreDuplicates = true;
        }
    }
    checkArguments(argc, optind);
    // Checked before either file is opened, so a missing summary path creates no output.
    if (summaryPath.empty()) throw InvalidArgument(name + ": missing option --summary");
    outputPath = argv[optind];
    output = openFile(outputPath);
    summaryOutput = openFile(summaryPath);
    for (FILE* f : {output, summaryOutput}) {
        fputs(commandLine.c_str(), f);
        fputc('\n', f);
    }
    static const std::vector<const ReadGroup*> kNoGroups;
    const ReadFileHeader* header = ctx.reads->getHeader();
    accumulationItems = buildItems(params.levels, params.alsoIgnoreDuplicates, header ? header->readGroups : kNoGroups);
    // Metrics size their accumulators from this list and read it again when printing, so it must
    // be complete here and keep its length afterwards. The pointer has to be set before params
    // moves into the builder.
    params.items = &accumulationItems;
    addMetric(new GCBiasMetricMetricBuilder(std::move(params)));
}

// Matters only when close() has not run, since close() sets the pointer to null before it closes
// the file.
GCBias::~GCBias() {
    if (summaryOutput) fclose(summaryOutput);
}

Algo::Engine* GCBias::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void GCBias::close() {
    // Both files are closed whatever fails; the first error is raised.
    std::exception_ptr first;
    try {
        if (!metrics.empty()) {
            GCBiasMetric& metric = dynamic_cast<GCBiasMetric&>(*metrics[0]);
            // Must come before the rows are fetched, because it computes the figures and marks the
            // printable items.
            metric.finalize();
            std::string title;
            std::vector<std::string> rows;
            metric.getSummaryTitle(title);
            metric.getSummaryOutputs(rows);
            if (summaryOutput) {
                fputs(title.c_str(), summaryOutput);
                fputc('\n', summaryOutput);
                for (const std::string& row : rows) {
                    fputs(row.c_str(), summaryOutput);
                    fputc('\n', summaryOutput);
                }
                fputc('\n', summaryOutput);
            }
        }
    } catch (...) {
        first = std::current_exception();
    }
    if (FILE* f = summaryOutput) {
        // Cleared before the file is closed, so the destructor cannot close it a second time.
        summaryOutput = nullptr;
        // Reset so that an error code left by an earlier call is not reported as the cause of a
        // write failure.
        errno = 0;
        // fflush pushes out what is still buffered, and ferror also catches a failure of the
        // earlier fputs calls, whose results are not checked one by one. If the stream reports an
        // error but errno stayed 0, EIO names the cause.
        const bool writeFailed = fflush(f) != 0 || ferror(f);
        const int writeErrno = errno ? errno : EIO;
        const bool closeFailed = fclose(f) != 0;
        const int closeErrno = errno;
        if (!first && writeFailed)
            first = std::make_exception_ptr(RuntimeError(formatError(
                "%s: Failed to write to file %s: %s\n", name.c_str(), summaryPath.c_str(), strerror(writeErrno))));
        if (!first && closeFailed)
            first = std::make_exception_ptr(RuntimeError(formatError(
                "%s: Failed to close file %s: %s\n", name.c_str(), summaryPath.c_str(), strerror(closeErrno))));
    }
    // Runs even when the summary failed; an error raised here is kept only if there is no earlier
    // one.
    try {
        ReadMetricsAlgo::close();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

// ---------------------------------------------------------------------------------------------------------------
// Engine

GCBias::Engine::Engine(const AlgoContext& ctx, GCBias& algo)
    : ReadMetricsAlgo::Engine(ctx, algo), gcAlgo(&algo), timer(getTimer("gc_handle")) {}

// Drops the window cache and the sliding counts, so that the next placed step computes its first
// window in full.
void GCBias::Engine::init() {
    if (ctx->mode != AlgoContext::kHelp) ReadMetricsAlgo::Engine::init();
    windowGc.clear();
    windowBase = windowStore = windowEnd = 0;
    state = GCWindowState();
    freshPiece = true;
}

int GCBias::Engine::windowBin(const char* ref, Locus refStart, Locus i) {
    const uint32_t w = 100;
    const char* base = ref + (i - refStart);
    if (state.recompute) {
        state.recompute = false;
        state.gcCount = state.nCount = 0;
        for (uint32_t k = 0; k < w; ++k) {
            state.gcCount += isGC(base[k]);
            state.nCount += base[k] == 'N';
        }
    } else {
        // One base enters on the right and the first base of the previous window leaves. That base
        // was saved in state, as it may lie before the start of the current buffer. The counts are
        // right only if i is one more than in the previous call.
        const char last = base[w - 1];
        state.gcCount += isGC(last);
        state.nCount += last == 'N';
        state.gcCount -= isGC(state.firstBase);
        state.nCount -= state.firstBase == 'N';
    }
    state.firstBase = base[0];
    // The counts are already updated here, so the slide goes on correctly past windows without a
    // bin.
    if (state.nCount > 4) return -1;
    // N bases stay in the divisor: 43 C or G bases beside 3 N bases give bin 43.
    return std::min(100u, (uint32_t)state.gcCount * 100u / w);
}

void GCBias::Engine::handleReads(std::list<Read*>& reads, Locus from, Locus stepEnd, Locus to) {
    const uint32_t w = 100;
    const char* contig = ctx->shard.contig;
    const bool placed = contig && strcmp(contig, "NO_COOR") != 0;
    const Locus d = std::max(to, stepEnd);
    // The look-back of one window length is needed for reverse reads: one that ends just after
    // from looks up the window 100 bases before its end.
    const Locus refStart = from >= w ? from - w : 0;
    const char* ref;
    size_t refSize;
    Locus refBase = 0;
    if (placed) {
        // The window starting at d - 1 reaches to d + 98, so bases past d are fetched too. The sum
        // is capped at the largest 32-bit value instead of wrapping.
        if (!cacheReference(contig, refStart, (Locus)std::min<uint64_t>(0xffffffffu, (uint64_t)d + w)))
            throw RuntimeError(std::string("cannot fetch ref in contig ") + contig);
        ref = reference.data();
        refBase = refCacheStart;
        refSize = std::min<size_t>(reference.size(), refFetchedEnd - refCacheStart);
        // The window cache: positions [refStart, d) at least, computed from where the previous step stopped.
        // Its stored part starts at windowStore <= windowBase; the bins before windowBase are dropped once they
        // are half of it.
        Locus computeFrom;
        const Locus oldEnd = windowEnd;
        // The cache restarts for a new piece, after a step back and after a gap, because the
        // window before the first new one is then not at hand to slide from. The new entries hold
        // -1 until they are computed.
        if (freshPiece || refStart < windowBase || refStart > oldEnd) {
            freshPiece = false;
            windowGc.assign(d - refStart, -1);
            windowStore = refStart;
            windowEnd = d;
            computeFrom = refStart;
            state.recompute = true;
        } else {
            // Waiting until half the entries are outdated keeps the moves rare. With 1000 entries
            // stored from 5000, a refStart of 5500 drops 500 of them and windowStore becomes 5500.
            if (refStart - windowStore >= (Locus)windowGc.size() / 2) {
                windowGc.erase(windowGc.begin(), windowGc.begin() + (refStart - windowStore));
                windowStore = refStart;
            }
            if (d > oldEnd) {
                windowGc.resize(d - windowStore, -1);
                windowEnd = d;
            }
            // Continues where the previous step stopped, so overlapping steps do not count a
            // window twice. When d does not pass oldEnd, the loop below does nothing.
            computeFrom = oldEnd;
        }
        windowBase = refStart;
        const Locus shardStart = ctx->shard.start, shardEnd = ctx->shard.end;
        std::vector<GCBiasAccumulator>& accs = static_cast<GCBiasMetric*>(metrics[0])->accumulators;
        const uint64_t fetchedEnd = (uint64_t)refBase + refSize;
        for (Locus i = computeFrom; i < d && (uint64_t)i + w <= fetchedEnd; ++i) {
            const int g = windowBin(ref, refBase, i);
            windowGc[i - windowStore] = g;
            // Positions outside the shard get a bin for the read lookup but are not counted here.
            // A window counts for each item alike, since the reference does not depend on the read
            // group.
            if (g != -1 && i >= shardStart && i < shardEnd && i != 0)
                for (GCBiasAccumulator& a : accs) ++a.windows[g];
        }
    } else {
        // Without a contig there are no reference bases, and the buffer no longer belongs to
        // refContig, so that is cleared. Reads with flag 0x4 leave countRead() before the
        // reference is used.
        reference.assign(1, '\0');
        refContig = nullptr;
        ref = reference.data();
        refSize = 1;
    }
    // Comes after the window loop because windows must be counted in steps without reads too.
    if (reads.empty()) return;
    ScopedTimer timed(timer);
    for (const Read* r : reads) countRead(r, ref, refSize, refBase);
}

void GCBias::Engine::countRead(const Read* read, const char* ref, size_t refSize, Locus refStart) {
    GCBiasMetric& metric = static_cast<GCBiasMetric&>(*metrics[0]);
    const std::vector<AccumulationItem>& items = gcAlgo->accumulationItems;
    const uint16_t flag = read->flag;
    if (read->getLength() == 0) return;
    // The order sample, library, read group must match the index v chosen below.
    const char* values[3] = {sampleOf(read->rg), libraryOf(read->rg), readGroupOf(read->rg)};
    // Bin and mismatch count are the same for each item the read belongs to, so they are worked
    // out once, at the first item that needs them: -2 means not yet, -1 means no bin.
    int bin = -2;  // not looked up yet
    int errors = 0;
    for (size_t k = 0; k < items.size(); ++k) {
        const AccumulationItem& item = items[k];
        if (item.level != "ALL_READS") {
            const int v = item.level == "SAMPLE" ? 0 : item.level == "LIBRARY" ? 1 : 2;
            if (item.value != values[v]) continue;
        }
        if (item.uniqueOnly && (flag & 0x400)) continue;
        GCBiasAccumulator& a = metric.accumulators[k];
        // A pair counts once, through its first read (0x40); an unpaired read counts by itself.
        // Unmapped reads (0x4) are included here but not in alignedReads.
        if (!((flag & 0x1) && !(flag & 0x40))) ++a.totalClusters;
        if (flag & 0x4) continue;
        ++a.alignedReads;
        if (bin == -2) {
            // A reverse read with end 1250 takes the window at 1150. The arithmetic is signed, so
            // an end below 100 gives a negative position, which the test below turns away.
            const int64_t p = (flag & 0x10) ? (int64_t)(int32_t)read->end - 100 : (int64_t)read->pos + 1;
            bin = -1;
            if (p >= 1 && p >= (int64_t)windowBase && p < (int64_t)windowEnd)
                bin = windowGc[(size_t)(p - windowStore)];
            if (bin >= 0) errors = countMismatchesWithInsDel(read, ref, refSize, refStart, metric.params.bisulfite);
        }
        if (bin < 0) continue;
        ++a.readStarts[bin];
        a.bases[bin] += read->getLength();
        a.errors[bin] += errors;
    }
}

static TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias", "Metrics");
