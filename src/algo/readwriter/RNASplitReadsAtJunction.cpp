/*
 * Control runs from the constructor, which turns the command line into option fields, to engines
 * that read those fields through their algo pointer. In an engine, init resets the state of a
 * piece, exec derives the write, fetch and reference ranges of one step and hands the reads to
 * splitAndWrite, and done closes the chunk and packs the step histograms into a Result. merge adds
 * those histograms up, and close reports them after the base class has finished the output. Steps
 * must reach an engine in ascending order, because lastWriteHi_ carries the write bound of one
 * step into the next.
 */
#include "algo/readwriter/RNASplitReadsAtJunction.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryFiles.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

using splicesplit::ReadPiece;

namespace {

const char kAlgoName[] = "RNASplitReadsAtJunction";

// parseOptions looks an entry up by index and then compares its name, so a name added here needs a
// branch there; without one the option would be accepted and have no effect. The all-null entry
// ends the table.
const Option kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// A whole base-10 integer; anything else (no digits, trailing text, out of int range) is refused.
int32_t parseInteger(const std::string& algo, const char* option, const char* v, int32_t lo = INT32_MIN) {
    // strtol sets errno on overflow but does not clear it on success, so it is zeroed first. An
    // empty value leaves end at v and is refused.
    char* end = nullptr;
    errno = 0;
    const long n = strtol(v, &end, 10);
    if (end == v || *end || errno || n < lo || n > INT32_MAX)
        throw InvalidArgument(algo + ": invalid " + option + " " + v);
    return int32_t(n);
}

// x - y, but 0 when y is greater than x.
inline int64_t minus0(int64_t x, int64_t y) { return y > x ? 0 : x - y; }

}  // namespace

RNASplitReadsAtJunction::RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv)
    : ReadWriterAlgo(ctx, argc > 0 && argv[0] ? argv[0] : kAlgoName) {
    commandLine = makeCommandLine(ctx.command_line, argc, argv);
    // When the usage text was printed the constructor returns with the options unparsed, so
    // outputPath and the input checks of parseOptions must not be relied on then.
    if (printUsage("-i input.bam -r reference.fasta",
                   "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n",
                   kOptions))
        return;
    parseOptions(argc, argv);
}

void RNASplitReadsAtJunction::parseOptions(int argc, char** argv) {
    // -1 switches the MAPQ mapping off: a record's quality is an unsigned byte and can never equal
    // it.
    mapqFrom = mapqTo = -1;
    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
        const std::string opt = table.entry(size_t(index)).name;
        const char* v = optarg ? optarg : "";
        if (opt == "bam_compression") {
            // Called for its check alone; the result is dropped and the option text itself goes
            // into writeOptions.
            OptionTable::parseInt(name.c_str(), "bam_compression", v, 0, 9);
            writeOptions["bam_compression"] = v;
        } else if (opt == "output_format") {
            outputFormat = v;
        } else if (opt == "cram_write_options") {
            splitToMap(v, ",", "=", writeOptions);
        } else if (opt == "readahead") {
            readahead = parseInteger(name, "readahead", v, 0);
        } else if (opt == "readbehind") {
            readbehind = parseInteger(name, "readbehind", v, 0);
        } else if (opt == "splices_hist") {
            splicesHistPath = v;
        } else if (opt == "reads_hist") {
            readsHistPath = v;
        } else if (opt == "reassign_mapq") {
            int from = 0, to = 0;
            if (sscanf(v, "%d:%d", &from, &to) != 2)
                throw InvalidArgument(name + ": invalid reassign_mapq value, \"from:to\" expected");
            // MAPQ takes one byte in a BAM record, and mapqTo is later cast to uint8_t, where 256
            // would wrap to 0.
            if (from < 0 || from > 255 || to < 0 || to > 255)
                throw InvalidArgument(name + ": invalid mapq values, [0,255] expected");
            mapqFrom = from;
            mapqTo = to;
        } else if (opt == "ignore_overhang") {
            ignore_overhang = 1;
        } else if (opt == "overhang_max_bases") {
            overhang_max_bases = parseInteger(name, "overhang_max_bases", v);
        } else if (opt == "overhang_max_mismatches") {
            overhang_max_mismatches = parseInteger(name, "overhang_max_mismatches", v);
        }
    }
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    modes |= 1u << AlgoContext::kShardedTraversal | 1u << AlgoContext::kNonTraversal;
    // The case of both inputs missing is tested first, so that its message can name both instead
    // of just the reference.
    if (!ctx->reference && !ctx->reads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
}

// The engine keeps using this object for its options, so the algorithm has to outlive it.
Algo::Engine* RNASplitReadsAtJunction::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void RNASplitReadsAtJunction::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    ReadWriterAlgo::listFiles(outputs, inputs);
    for (const std::string* p : {&readsHistPath, &splicesHistPath})
        if (!p->empty()) outputs.push_back(*p);
}

// Keys are counts per step and values are numbers of steps, so equal keys add up: 12 seen in 3
// steps and in 4 steps gives 12 in 7. The histograms are read before the base class receives the
// result, and the result is not touched afterwards.
void RNASplitReadsAtJunction::merge(const Shard& shard, Algo::Result* result) {
    if (auto* r = dynamic_cast<Result*>(result)) {
        for (const auto& [count, steps] : r->readsPerStep) readsPerStep[count] += steps;
        for (const auto& [count, steps] : r->splicesPerStep) splicesPerStep[count] += steps;
    }
    ReadWriterAlgo::merge(shard, result);
}

// Aims at roughly 20 bins by rounding a twentieth of the largest count to a width of 1, 2, 5 or 10
// times a power of ten. A largest count of 700 gives 710 / 20 = 35, leading digit 3, width 50 and
// 15 bins; 389 gives 19, width 10 and 39 bins. An empty histogram writes nothing, and negative
// counts fall into bin 0.
void writeStepHistogram(const std::map<int32_t, int32_t>& histogram, FILE* file) {
    if (histogram.empty()) return;
    const int64_t largest = std::max<int32_t>(histogram.rbegin()->first, 0);
    const std::string t = std::to_string((largest + 10) / 20);
    const int d = t[0] - '0';
    int64_t width = d <= 2 ? d : d <= 5 ? 5 : 10;
    // Puts back the magnitude dropped with the other digits: "35" has one digit after the first,
    // so 5 becomes 50.
    for (size_t i = 1; i < t.size(); ++i) width *= 10;
    // Below 10 the rule gives a width of 0: one bin per count then.
    if (width < 1) width = 1;
    std::vector<int32_t> bins(size_t(largest / width) + 1, 0);
    for (const auto& [count, steps] : histogram) bins[size_t(std::max<int32_t>(count, 0) / width)] += steps;
    for (size_t i = 0; i < bins.size(); ++i) fprintf(file, "%zu %d\n", size_t(i * size_t(width)), bins[i]);
}

void RNASplitReadsAtJunction::writeHistogramFile(const std::string& path,
                                                 const std::map<int32_t, int32_t>& histogram) const {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) throw InvalidArgument(name + ": cannot open file " + path);
    writeStepHistogram(histogram, f);
    // A write error shows at the latest when the stream is flushed and closed.
    const bool writeFailed = ferror(f) != 0;
    // fclose runs even after a write error, so the stream is released before the throw below.
    const int closed = fclose(f);
    if (writeFailed || closed != 0)
        throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(),
                                       strerror(errno ? errno : EIO)));
}

// The maps are ordered by count, so the last key is the maximum. If closing the output throws, no
// histogram file is written.
void RNASplitReadsAtJunction::close() {
    ReadWriterAlgo::close();
    fprintf(stderr, "max reads per step %d\n", readsPerStep.empty() ? 0 : readsPerStep.rbegin()->first);
    fprintf(stderr, "max splices per step %d\n", splicesPerStep.empty() ? 0 : splicesPerStep.rbegin()->first);
    if (!readsHistPath.empty()) writeHistogramFile(readsHistPath, readsPerStep);
    if (!splicesHistPath.empty()) writeHistogramFile(splicesHistPath, splicesPerStep);
}

// ---------------------------------------------------------------------------------------------------------------
// Engine

RNASplitReadsAtJunction::Engine::Engine(const AlgoContext& ctx, RNASplitReadsAtJunction& algo)
    : ReadWriterAlgo::Engine(ctx, algo) {}

void RNASplitReadsAtJunction::Engine::init() {
    ReadWriterAlgo::Engine::init();
    auto* o = static_cast<RNASplitReadsAtJunction*>(algo);
    // The piece is widened on both sides for context, clamped at 0 below and at UINT32_MAX above;
    // the sum is done in 64 bits so that it cannot wrap first.
    start = Locus(minus0(ctx->shard.start, o->readbehind));
    end = Locus(std::min<int64_t>(int64_t(ctx->shard.end) + o->readahead, UINT32_MAX));
    readsPerStep.clear();
    splicesPerStep.clear();
    // Must be reset for each piece, or the bound left by an earlier piece would suppress records
    // of this one.
    lastWriteHi_ = -1;
}

// Writing lags R bases behind the step so that reads to the right of the written range are
// available. With R = 300, a middle step 10000 to 10500 writes [9700, 10200), fetches reads of
// [9400, 10500) and takes reference [9100, 10800); the next step then writes from 10200. The
// shard's last step has no successor and writes up to b.
void RNASplitReadsAtJunction::Engine::exec(Locus a, Locus b) {
    // Function-local statics: each timer is looked up once and then shared by the engines of all
    // threads.
    static TimerStats* const refTimer = getTimer("fetch_ref");
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const calcTimer = getTimer("calc");
    auto* o = static_cast<RNASplitReadsAtJunction*>(algo);
    const int64_t R = o->readahead;
    // With the defaults 600 and 300, this is where the next step starts fetching if it begins at
    // b: b - 300 for writing, less another 300.
    start = Locus(minus0(b, o->readbehind));

    const Shard& shard = ctx->shard;
    const int64_t writeLo = std::max<int64_t>(shard.start, minus0(a, R));
    int64_t writeHi = b == shard.end ? int64_t(b) : minus0(b, R);
    // The last step of a whole contig also writes the records that start at or after the contig's end.
    if (b == shard.end) writeHi = std::max<int64_t>(writeHi, readFetchEnd(*ctx, b));
    const int64_t fetchLo = minus0(writeLo, R);
    const int64_t fetchHi = std::min<int64_t>(writeHi + R, UINT32_MAX);
    const int64_t refLo = minus0(fetchLo, R);
    int64_t refHi = writeHi + 2 * R;
    if (ctx->contig) refHi = std::min<int64_t>(refHi, ctx->contig->length);
    // Cutting at the contig length can put refHi below refLo; the difference would then turn into
    // a huge size in the resize below.
    refHi = std::max(refHi, refLo);

    {
        ScopedTimer timed(refTimer);
        refBases.resize(size_t(refHi - refLo) + 1);
        const int n = refHi > refLo ? ctx->reference->fetch(shard.contig, Locus(refLo), Locus(refHi), refBases.data())
                                    : 0;
        // No bases (an unknown contig, a read error): the reads are still split and written, untested.
        refStart = int32_t(refLo);
        refEnd = int32_t(refLo + std::max(n, 0));
        refBases.resize(size_t(std::max(n, 0)));
    }
    std::list<Read*> reads;
    {
        ScopedTimer timed(fetchTimer);
        ctx->reads->getReads(Locus(fetchLo), Locus(fetchHi), o->readMask, reads);
    }
    ScopedTimer timed(calcTimer);
    splitAndWrite(writeLo, writeHi, reads);
}

// Pieces land in local or, when overhangs are fixed, also in the tracker's pending list, and both
// are filtered together. Owned pieces outside the range are deleted here; those put into out
// become the caller's to delete, as their flag tells.
void RNASplitReadsAtJunction::Engine::splitReads(int64_t writeLo, int64_t writeHi, std::list<Read*>& reads,
                                                 std::vector<std::pair<Read*, bool>>& out) {
    auto* o = static_cast<RNASplitReadsAtJunction*>(algo);
    const int64_t R = o->readahead;
    const bool fix = !o->ignore_overhang;
    tracker.reset(o->overhang_max_bases, o->overhang_max_mismatches, refBases.empty() ? nullptr : refBases.data(),
                  refStart, refEnd);
    std::deque<ReadPiece> local;
    for (Read* read : reads) splicesplit::splitRead(read, local, minus0(writeLo, R), writeHi + R, fix ? &tracker : nullptr);
    // Counted before pending is emptied below. With ignore_overhang the tracker is not fed, so
    // every step counts as 0.
    ++readsPerStep[fix ? int32_t(tracker.pending.size()) : 0];
    ++splicesPerStep[fix ? int32_t(tracker.spliceCount()) : 0];
    if (fix) {
        local.insert(local.end(), tracker.pending.begin(), tracker.pending.end());
        tracker.pending.clear();
    }
    for (ReadPiece& piece : local) {
        // Trimming comes before the range test because it can leave a piece without a read, and
        // the test has to see the final position.
        piece.applyTrim();
        if (!piece.read) continue;
        const int64_t pos = piece.read->pos;
        // A piece with no reference length is treated as covering one base, otherwise one lying
        // exactly at writeLo would fail the overlap test.
        const int64_t e = piece.read->end == piece.read->pos ? pos + 1 : int64_t(piece.read->end);
        if (writeLo < e && pos < writeHi)
            out.emplace_back(piece.read, piece.owned);
        else if (piece.owned)
            delete piece.read;
    }
    // Pieces were gathered read by read, with the pending ones appended at the end, so they are
    // not yet in output order.
    splicesplit::sortPieceReads(out);
}

// The start of a piece decides which step writes it. For a range [9700, 10200), a piece from 9650
// to 9750 overlaps and is in out, but is skipped because the step before wrote it. Only at the
// start of a work item is the lower bound taken from readStartLowerBound, since no earlier step of
// the item covers such pieces.
void RNASplitReadsAtJunction::Engine::splitAndWrite(int64_t writeLo, int64_t writeHi, std::list<Read*>& reads) {
    static TimerStats* const splitTimer = getTimer("splitReads");
    static TimerStats* const writeTimer = getTimer("write");
    auto* o = static_cast<RNASplitReadsAtJunction*>(algo);
    int64_t lower = writeLo;
    const RegionSpec* item = ctx->shard.source;
    if (item && writeLo == int64_t(item->start)) lower = readStartLowerBound(*ctx, Locus(writeLo));
    // With a readahead longer than the step, several steps of a work item's start share its start as writeLo:
    // the previous step's bound keeps them from writing the same records again.
    if (lastWriteHi_ >= 0) lower = std::max(lower, lastWriteHi_);
    // For an item starting at 10000 with R = 300 and steps of 100, the first bounds are 9800, 9900
    // and 10000. A piece at 9850 reaching past 10000 can pass in the second step, and the third,
    // starting from 9900, skips it.
    lastWriteHi_ = std::max(lastWriteHi_, writeHi);

    std::vector<std::pair<Read*, bool>> out;
    {
        ScopedTimer timed(splitTimer);
        splitReads(writeLo, writeHi, reads, out);
    }
    ScopedTimer timed(writeTimer);
    // One record is reused for all pieces of the step, and the smart pointer frees it when a write
    // throws.
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> scratch(bam_init(), bam_destroy);
    size_t i = 0;
    try {
        for (; i < out.size(); ++i) {
            Read* r = out[i].first;
            const int64_t pos = r->pos;
            const int64_t e = r->end == r->pos ? pos + 1 : int64_t(r->end);
            if (pos >= lower && pos < writeHi && e >= writeLo) {
                // The read's own record when it already is the one to write (no PG field), else a copy.
                const bam1_t* rec = r->asBam(scratch.get());
                if (rec == scratch.get()) bam_remove_pg_tag(scratch.get());
                if (rec->core.qual == o->mapqFrom) {
                    // A record that belongs to the read is borrowed and must stay unchanged, so
                    // the new quality goes into a copy.
                    if (rec != scratch.get()) rec = bam_copy(scratch.get(), rec);
                    scratch->core.qual = uint8_t(o->mapqTo);
                }
                if (writeRecord(rec) < 0) throwWriteError();
            }
            if (out[i].second) delete r;
        }
    } catch (...) {
        // i still names the piece whose handling failed and which is not yet deleted, so the
        // cleanup starts with it; the owned ones before it are already gone.
        for (; i < out.size(); ++i)
            if (out[i].second) delete out[i].first;
        throw;
    }
}

// The writer is closed first, so that the size and the data are taken from a finished chunk. The
// size is looked up only for memory files and stays 0 for others.
Algo::Result* RNASplitReadsAtJunction::Engine::done() {
    if (chunkWriter->close() < 0) throwWriteError();
    size_t bytes = 0;
    if (MemoryFiles::isMemoryFile(chunkWriter->openedPath)) {
        std::unique_ptr<IOHandle> h(IOHandle::create(chunkWriter->openedPath.c_str(), "q"));
        if (h) bytes = size_t(std::max<int64_t>(h->size(), 0));
    }
    auto* r = new RNASplitReadsAtJunction::Result(chunkWriter->openedPath, chunkWriter->takeData(), bytes);
    r->readsPerStep = readsPerStep;
    r->splicesPerStep = splicesPerStep;
    return r;
}

namespace {

// Its constructor runs during static initialization and registers the algorithm; kAlgoName is a
// constant array and so is ready by then.
TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitBuilder(kAlgoName, kAlgoName);

}  // namespace
