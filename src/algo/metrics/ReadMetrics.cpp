#include "algo/metrics/ReadMetrics.h"

#include <getopt.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"

namespace {

const char kNoCoor[] = "NO_COOR";

// The step lists of the walkers, by read cache (each walker has its own clone); entries of gone walkers expire.
std::mutex stepListsLock;
std::map<const ReadCache*, std::weak_ptr<ReadMetricsAlgo::Engine::StepReads>> stepLists;

bool isNoCoor(const char* contig) { return contig && strcmp(contig, kNoCoor) == 0; }

// Starts loading the data block of a read: the start of its record and its qualities.
inline void prefetchData(const Read* r) {
    const BAMRead* b = static_cast<const BAMRead*>(r);
    __builtin_prefetch(b->bam.data);
    __builtin_prefetch(r->quals);
    __builtin_prefetch(r->quals + 64);
    __builtin_prefetch(r->quals + 128);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// ReadMetricsAlgo

ReadMetricsAlgo::ReadMetricsAlgo(const AlgoContext& ctx, const char* name) : Algo(ctx, name) {}

ReadMetricsAlgo::~ReadMetricsAlgo() {
    // close() normally released these; an algo whose construction or run failed still must not leak them.
    deleteMetrics();
    if (output) fclose(output);
}

void ReadMetricsAlgo::deleteMetrics() {
    for (ReadMetrics* m : metrics) delete m;
    for (ReadMetricsFactory* f : factories) delete f;
    metrics.clear();
    factories.clear();
}

bool ReadMetricsAlgo::takeRead(const Read* read, int readMask, uint32_t noteFrom) {
    const uint32_t word = read->extFlag();
    if (!(word & (uint32_t)readMask)) return true;
    // The invalid bit also marks a read without a read group, which the metrics count. Such a read is
    // delivered when nothing else about it is invalid: it has a header and bases, and a placed read fits its
    // contig and has a CIGAR that matches its sequence.
    if (word & (uint32_t)readMask & ~(uint32_t)(READ_INVALID << 16)) return false;
    const bam_header_t* h = read->header;
    if (h && !(read->flag & 4) && read->tid >= 0 && read->tid < h->n_targets &&
        read->end > h->target_len[read->tid]) {
        if ((uint32_t)read->pos >= noteFrom) noteUnfittedRead(read->name, read->flag);
        return false;
    }
    if (read->rg || !h || read->len <= 0) return false;
    if (!(read->flag & 4)) {
        if (read->tid < 0 || read->tid >= h->n_targets) return false;
        if (read->n_cigar && cigar_qlen(read->cigar, read->n_cigar) != (uint32_t)read->len) return false;
        for (int i = 0; i < read->n_cigar; ++i)
            if (cigar_op(read->cigar[i]) > 9) return false;
    }
    return true;
}

std::string ReadMetricsAlgo::commandLineLine(int argc, char** argv, const char* emptyArg) const {
    std::string line = "#TessarinCommandLine: " + ctx->command_line + " --algo";
    // The arguments as typed: the algo name first (getopt_long may have reordered argv since, so the caller
    // passes the line it built before parsing).
    for (int i = 0; i < argc; ++i) {
        line += ' ';
        line += argv[i] && *argv[i] ? argv[i] : emptyArg;
    }
    return line;
}

void ReadMetricsAlgo::checkArguments(int argc, int first) const {
    const int positional = argc - first;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    const bool haveRef = ctx->reference != nullptr, haveReads = ctx->reads != nullptr;
    if (!haveRef && !haveReads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!haveReads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    if (!haveRef) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
}

FILE* ReadMetricsAlgo::openFile(const std::string& path) {
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
    return f;
}

void ReadMetricsAlgo::openOutput(int argc, char** argv, int first, const std::string& commandLine) {
    checkArguments(argc, first);
    outputPath = argv[first];
    output = openFile(outputPath);
    fputs(commandLine.c_str(), output);
    fputc('\n', output);
}

void ReadMetricsAlgo::addMetric(ReadMetricsFactory* factory) {
    factories.push_back(factory);
    metrics.push_back(factory->create());
}

bool ReadMetricsAlgo::parseBool(const char* option, const char* value) const {
    if (value && strcmp(value, "true") == 0) return true;
    if (value && strcmp(value, "false") == 0) return false;
    throw InvalidArgument(name + ": set true or false for argument " + option);
}

void ReadMetricsAlgo::parseBoolOptions(int argc, char** argv, const Option* options,
                                       const std::function<void(const char*, bool)>& set) const {
    OptionTable table(options);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const char* option = table.entry(size_t(index)).name;
        set(option, parseBool(option, optarg));
    }
}

void ReadMetricsAlgo::merge(const Shard&, Algo::Result* result) { mergeMetrics(result); }

void ReadMetricsAlgo::mergeMetrics(Algo::Result* result) {
    if (!result) return;
    Result* r = &dynamic_cast<Result&>(*result);
    for (size_t i = 0; i < metrics.size() && i < r->metrics.size(); ++i) metrics[i]->merge(*r->metrics[i]);
    delete r;
}

Algo::Engine* ReadMetricsAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void ReadMetricsAlgo::writeMetric(ReadMetrics* metric) {
    metric->finalize();
    const int n = metric->nType();
    std::vector<std::string> titles;
    metric->getTitles(titles);
    if ((int)titles.size() != n) throw RuntimeError("titles.size() != nType");
    std::vector<std::vector<std::string>> lines;
    metric->getTextOutputs(lines);
    if ((int)lines.size() != n) throw RuntimeError("lines.size() != nType");
    if (!output) return;
    for (int k = 0; k < n; ++k) {
        fputs(titles[k].c_str(), output);
        fputc('\n', output);
        for (const std::string& row : lines[k]) {
            fputs(row.c_str(), output);
            fputc('\n', output);
        }
        fputc('\n', output);
    }
}

void ReadMetricsAlgo::closeOutput() {
    if (!output) return;
    FILE* f = output;
    output = nullptr;
    errno = 0;
    const bool writeFailed = fflush(f) != 0 || ferror(f);
    const int writeErrno = errno ? errno : EIO;
    if (fclose(f) != 0 && !writeFailed)
        throw RuntimeError(
            formatError("%s: Failed to close file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(errno)));
    if (writeFailed)
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(),
                                       strerror(writeErrno)));
}

void ReadMetricsAlgo::close() {
    try {
        for (ReadMetrics* m : metrics) writeMetric(m);
    } catch (...) {
        if (output) fclose(output);
        output = nullptr;
        deleteMetrics();
        throw;
    }
    deleteMetrics();
    closeOutput();
}

// ---------------------------------------------------------------------------------------------------------------
// Engine

// The reads one step delivers: those that start at or after the step's lower bound and pass takeRead, in
// position order, with the span they reach and (on demand) their mates. The walker runs its engines one after
// the other over the same step, so the first engine of a step fills the list and the others find it ready: a
// step is known by its piece, its bounds, the read mask and the number of records the cache has taken in (which
// grows whenever the cache's reads change).
struct ReadMetricsAlgo::Engine::StepReads {
    struct Key {
        const char* contig = nullptr;
        int32_t piece = -1;
        Locus stepStart = 0, stepEnd = 0;
        int readMask = 0;
        uint64_t taken = 0;
        bool operator==(const Key&) const = default;
    };
    Key key;
    bool filled = false;
    Locus lower = 0, to = 0;
    std::list<Read*> reads;
    bool matesFound = false;
    std::map<const Read*, const Read*> mates;

    void fill(const AlgoContext& ctx, const Key& k) {
        key = k;
        filled = true;
        matesFound = false;
        mates.clear();
        reads.clear();
        lower = readStartLowerBound(ctx, k.stepStart);
        // Reads are taken with mask 0 and sorted out by takeRead, so that reads without a read group stay in.
        ctx.reads->getReads(k.stepStart, readFetchEnd(ctx, k.stepEnd), 0, reads, lower);
        reads.remove_if([this, &k](const Read* r) { return !takeRead(r, k.readMask, lower); });
        to = 0;
        for (const Read* r : reads) to = std::max(to, r->end);
    }

    // Pairs the delivered reads with their mates among all the step's reads, those that started in an earlier
    // step included.
    void findMates(const AlgoContext& ctx) {
        matesFound = true;
        std::list<Read*> all, pairs;
        ctx.reads->getReads(key.stepStart, readFetchEnd(ctx, key.stepEnd), 0, all, 0);
        all.remove_if([this](const Read* r) { return !takeRead(r, key.readMask); });
        extractMatePairs(all, pairs);
        for (auto it = pairs.begin(); it != pairs.end();) {
            const Read* a = *it++;
            if (it == pairs.end()) break;
            const Read* b = *it++;
            mates[a] = b;
            mates[b] = a;
        }
    }
};

ReadMetricsAlgo::Engine::Engine(const AlgoContext& ctx, ReadMetricsAlgo& algo)
    : Algo::Engine(ctx, algo), factories(&algo.factories), readMask(algo.readMask) {
    std::lock_guard<std::mutex> lock(stepListsLock);
    std::weak_ptr<StepReads>& entry = stepLists[ctx.reads];
    step = entry.lock();
    if (!step) {
        step = std::make_shared<StepReads>();
        entry = step;
    }
    for (auto it = stepLists.begin(); it != stepLists.end();)
        it = it->second.expired() ? stepLists.erase(it) : std::next(it);
}

ReadMetricsAlgo::Engine::~Engine() {
    for (ReadMetrics* m : metrics) delete m;
}

void ReadMetricsAlgo::Engine::init() {
    if (ctx->mode == AlgoContext::kHelp) return;
    Algo::Engine::init();
    for (ReadMetrics* m : metrics) delete m;  // only left over when a piece ended without done()
    metrics.clear();
    wantMates = wantReference = false;
    refContig = nullptr;
    for (ReadMetricsFactory* f : *factories) {
        metrics.push_back(f->create());
        wantMates |= metrics.back()->wantsMates();
        wantReference |= metrics.back()->wantsReference();
    }
}

void ReadMetricsAlgo::Engine::exec(Locus stepStart, Locus stepEnd) {
    start = stepEnd;
    ReadCache* cache = ctx->reads;
    if (!cache) return;
    StepReads& s = *step;
    const StepReads::Key key{ctx->shard.contig, ctx->shard.index, stepStart, stepEnd, readMask, cache->readCount()};
    if (!s.filled || !(s.key == key)) s.fill(*ctx, key);
    if (wantMates) {
        if (!s.matesFound) s.findMates(*ctx);
        mates = s.mates;
    }
    handleReads(s.reads, s.lower, stepEnd, s.to);
    mates.clear();
}

void ReadMetricsAlgo::Engine::exec_no_coor() {
    ReadCache* cache = ctx->reads;
    if (!cache) return;
    reads.clear();
    cache->getAll(0, reads);
    reads.remove_if([this](const Read* r) { return !takeRead(r, readMask); });
    handleReads(reads, 0, 1, 1);
}

void ReadMetricsAlgo::Engine::handleReads(std::list<Read*>& list, Locus from, Locus, Locus to) {
    if (list.empty() || to <= from) return;
    Locus refStart = from;
    if (!wantReference) {
        reference.clear();
    } else if (!ctx->shard.contig || isNoCoor(ctx->shard.contig)) {
        reference.assign(to - from, '\0');
        refContig = nullptr;
    } else {
        // The metrics look at reference bases under their reads only, so the span starts at the first read's
        // start (the list is in start order) rather than at the lower bound, which can lie far before it.
        const Locus need = std::max(from, std::min(to - 1, list.front()->pos));
        cacheReference(ctx->shard.contig, need, to);
        refStart = refCacheStart;
    }
    if (!wantMates) {
        // The reads lie apart in memory: each read's record is fetched four reads ahead and its data (name,
        // CIGAR, bases, qualities) two reads ahead, so that the metrics seldom wait for them.
        auto objectAhead = list.begin(), dataAhead = list.begin();
        for (int k = 0; k < 4 && objectAhead != list.end(); ++k) {
            __builtin_prefetch(*objectAhead);
            __builtin_prefetch((const char*)*objectAhead + 64);
            ++objectAhead;
        }
        for (int k = 0; k < 2 && dataAhead != list.end(); ++k) prefetchData(*dataAhead++);
        for (Read* r : list) {
            if (objectAhead != list.end()) {
                __builtin_prefetch(*objectAhead);
                __builtin_prefetch((const char*)*objectAhead + 64);
                ++objectAhead;
            }
            if (dataAhead != list.end()) prefetchData(*dataAhead++);
            const BAMRead* read = static_cast<const BAMRead*>(r);
            for (ReadMetrics* m : metrics) m->handleRead(read, reference, refStart);
        }
        return;
    }
    for (Read* r : list) {
        const BAMRead* read = static_cast<const BAMRead*>(r);
        const BAMRead* mate = nullptr;
        if (!mates.empty()) {
            auto it = mates.find(r);
            if (it != mates.end()) mate = static_cast<const BAMRead*>(it->second);
        }
        for (ReadMetrics* m : metrics) m->handleRead(read, mate, reference, refStart);
    }
}

bool ReadMetricsAlgo::Engine::cacheReference(const char* contig, Locus start, Locus end) {
    auto fetch = [this, contig](Locus from, Locus until, char* into) {
        if (!ctx->reference) return (int)(until - from);
        return ctx->reference->fetch(contig, from, until, into);
    };
    auto aheadOf = [](Locus p) { return (Locus)std::min<uint64_t>(0xffffffffu, (uint64_t)p + kFetchAhead); };
    if (refContig != contig || start < refCacheStart || start > refCacheEnd) {
        const Locus stop = std::max(end, aheadOf(start));
        reference.assign(stop - start, '\0');
        const int n = fetch(start, stop, reference.data());
        refContig = contig;
        refCacheStart = start;
        refCacheEnd = stop;
        refFetchedEnd = start + (Locus)std::max(n, 0);
        return n >= 0;
    }
    if (end <= refCacheEnd) return true;
    if (start - refCacheStart >= (refCacheEnd - refCacheStart) / 2) {
        reference.erase(0, start - refCacheStart);
        refCacheStart = start;
    }
    const Locus stop = std::max(end, aheadOf(refCacheEnd));
    const size_t kept = reference.size();
    reference.resize(stop - refCacheStart, '\0');
    const int n = fetch(refCacheEnd, stop, reference.data() + kept);
    if (refFetchedEnd == refCacheEnd) refFetchedEnd += (Locus)std::max(n, 0);
    refCacheEnd = stop;
    return n >= 0;
}

Algo::Result* ReadMetricsAlgo::Engine::done() {
    Result* r = new Result;
    r->metrics.swap(metrics);
    return r;
}

// ---------------------------------------------------------------------------------------------------------------
// Result

ReadMetricsAlgo::Result::~Result() {
    for (ReadMetrics* m : metrics) delete m;
}

size_t ReadMetricsAlgo::Result::memoryEstimate() const {
    size_t n = sizeof(*this);
    for (const ReadMetrics* m : metrics) n += m->memoryEstimate();
    return n;
}
