// The Dedup engine: fetching windows, loading score events, the lagging marking ranges, the three processing
// modes, unmapped reads, far mates of large-span pairs, and the per-piece result.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#if defined(__GLIBC__)
#endif
#include <unordered_set>

#include "algo/ReadStartBound.h"
#include "algo/dedup/Dedup.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/MallocSettings.h"
#include "base/io/BGZFHandle.h"
#include "base/ProcessInfo.h"
#include "base/Exception.h"
#include "base/Switches.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

long largeSpanIntervalPadding() { return startupSwitches().large_span_intv_padding; }

namespace {

typedef std::unique_ptr<bam1_t, void (*)(bam1_t*)> BamPtr;

inline uint64_t effectiveEnd(const Read* r) { return std::max<uint64_t>(r->end, (uint64_t)r->pos + 1); }

// The names of one range, each once, in the order first met.
struct NameSet {
    std::unordered_set<std::string> seen;
    std::vector<const char*> order;
    void add(const char* name) {
        if (name && seen.insert(name).second) order.push_back(name);
    }
};

// Consensus mode: the pool's threads make a window's output records and the write task frees them once written,
// which leaves free pages scattered over the heaps of all threads. They go back to the system at the end of each
// piece, and after a window once the resident memory has grown by kReleaseGrowth since the last release, so that
// the peak does not grow with the threads. A release goes over every free run of every heap, most of them given
// back before and untouched since, and a window adds a few hundred KiB of freed pages: releasing after every
// window would mostly repeat work, and make the pages reused in the meantime fault in again.
constexpr unsigned kTrimWindows = 1;
constexpr long kReleaseGrowth = 1L << 20;

// Consensus mode: the output blocks an engine has in flight (BGZFHandle::enableAsync), and the pool tasks that
// compress them. A window's write fills a dozen blocks, and the engine waits for it before it hands out the next
// one: with few blocks in flight the write task compressed most of them itself. A block waiting in flight holds
// only its 64 KiB buffer; each block compressed at once also takes a compressor of some 0.7 MB, so that the
// tasks (with the write task, which compresses the oldest when it must wait) bound the memory as before.
// The engines share their tasks: one more for each engine past the first. They seldom all compress at once, and
// each compressor made stays for the run.
constexpr int kWriteBlocksInFlight = 8;
constexpr int kWriteCompressTasks = 3;

// The same as a pool task that the engine does not wait for (the trim walks the heaps of every thread, work the
// engine's next window need not wait on); at most one at a time for all engines, a request meanwhile is dropped.
// With onGrowth the task releases only when the resident memory exceeds that after the last release by
// kReleaseGrowth (or either is unknown).
std::atomic<bool> trimQueued{false};
std::atomic<long> residentAfterRelease{0};

void releaseFreePagesOnPool(thread_coop* pool, bool onGrowth) {
    if (!pool) {
        releaseFreeHeapPages();
        return;
    }
    bool idle = false;
    if (!trimQueued.compare_exchange_strong(idle, true)) return;
    try {
        thread_coop::submit(pool, [onGrowth] {
            const long last = residentAfterRelease.load(std::memory_order_relaxed);
            const long now = onGrowth && last > 0 ? getCurrentMemory() : 0;
            if (now <= 0 || now > last + kReleaseGrowth) {
                releaseFreeHeapPages();
                residentAfterRelease.store(getCurrentMemory(), std::memory_order_relaxed);
            }
            trimQueued.store(false);
        });
    } catch (...) {
        trimQueued.store(false);
    }
}

// The replaced reads of a window are made into records in chunks of this many, shared with a few pool threads.
constexpr size_t kRecordsPerChunk = 128, kRecordHelpers = 3;
// A window's sorted records are encoded for the output in chunks of this many, shared with a few pool threads.
// Chunks are encoded at most kEncodeAhead ahead of the one written (the one written included), which bounds the
// encoded bytes waiting.
constexpr size_t kEncodeRecords = 128, kEncodeHelpers = 3, kEncodeAhead = 6;

}  // namespace

Dedup::Engine::Engine(const AlgoContext& ctx, Dedup& a) : Algo::Engine(ctx, a) {
    if (a.readWriter) writer = new ReadWriterAlgo::Engine(ctx, *a.readWriter);
    if (a.mode == 0) {
        firstPass = static_cast<LocusCollector::Engine*>(a.firstPass->createEngine(ctx));
        return;
    }
    for (VCFCache* c : a.scoreCaches) scoreCaches.push_back(c->clone());
    libraryStats.assign(a.libraryStats.size(), LibraryStats());
    libraryHistograms.assign(a.libraryStats.size(), Histogram());
    for (ReadFilter* f : a.readNameFilters) readNameFilters.push_back(f->clone(nullptr));
    if (a.umi) {
        umi = new UmiContext(a.umi->header);
        umi->copyFrom(*a.umi);
        // With one thread nothing would overlap; far mates join the list without the sliding facts.
        pipelined = umi->consensusCaller && ctx.coop && ctx.coop->thread_count() > 1 && !a.largeSpanCache;
        if (pipelined) {
            umiSpare = new UmiContext(a.umi->header);
            umiSpare->copyFrom(*a.umi);
            umi->deferFamilies = umiSpare->deferFamilies = true;
            umiWindows[0].umi = umi;
            umiWindows[1].umi = umiSpare;
            for (UmiWindow& w : umiWindows) {
                w.store.setBlocks(&recordBlocks);
                w.umi->outputStore = &w.store;
            }
        }
        if (umi->consensusCaller && a.mode == 1 && !a.largeSpanCache) {
            // How far apart mates may start for both to be in every window that writes one of them: the window
            // of the first mates fetches readahead (and fetchAhead) past its range, that of the second ones
            // fetchBehind before its step, which lies readahead past its range's start.
            const Locus ra = (Locus)std::max(a.options.readahead, 0), behind = fetchBehind();
            const Locus reach = std::min(ra + fetchAhead(), behind > ra ? behind - ra : 0);
            umi->apartMateDistance = reach;
            if (umiSpare) umiSpare->apartMateDistance = reach;
        }
    }
}

Dedup::Engine::~Engine() {
    discardUmiWindows();
    try {
        finishWrite();
    } catch (...) {
        // the run already ends with the error that left this engine
    }
    freeFarReads();
    delete umi;
    delete umiSpare;
    if (namesFile) fclose(namesFile);
    delete writer;
    delete firstPass;
    for (VCFCache* c : scoreCaches) delete c;
    for (ReadFilter* f : readNameFilters) delete f;
    delete largeSpanCache;
    delete largeSpanReference;
}

void Dedup::Engine::freeFarReads() {
    for (auto& kv : farReads) delete kv.second;
    farReads.clear();
}

void Dedup::Engine::init() {
    Algo::Engine::init();
    if (writer) {
        writer->init();
        // The windows' write tasks run ahead of the families, and the blocks they fill go deeper still: each
        // block is compressed on the pool while the task serialises the next, and they are written in order.
        // A few blocks in flight keep up with the engine: each also holds a 64 KiB buffer for the piece.
        if (pipelined && writer->chunkWriter) {
            writer->chunkWriter->asyncBlocks = kWriteBlocksInFlight;
            writer->chunkWriter->asyncTasks = kWriteCompressTasks;
            Dedup* o = owner();
            {
                std::lock_guard<std::mutex> lock(o->statsMutex);
                if (!o->writeTaskBudget) {
                    const int engines = o->walkerCountHint(ctx->coop->thread_count());
                    o->writeTaskBudget = std::make_shared<BgzfTaskBudget>(kWriteCompressTasks + engines - 1);
                }
                writer->chunkWriter->asyncTaskBudget = o->writeTaskBudget;
            }
            writer->chunkWriter->setThreadCoop(ctx->coop);
        }
    }
    if (firstPass) firstPass->init();
    batchStart = batchEnd = -1;
    Dedup* o = owner();
    // Only the marking mode reads the facts; the others keep the plain ones.
    const bool marking = o->mode == 1 && o->optionsCopy;
    FactsSetup facts = marking ? markingFactsSetup(*o->optionsCopy, o->libraryOf) : FactsSetup();
    facts.settle = pipelined;
    sliding.setFactsSetup(facts);
    // The facts' reads are visited while their records are still in the cache, not later over the heap.
    if (ctx->reads && pipelined && marking) ctx->reads->setSettleReads(true);
    // The engine is on the critical path: each step's fill is read on the pool while it works on the step before.
    if (ctx->reads) ctx->reads->setReadAheadPool(pipelined ? ctx->coop : nullptr);
    // The engine's own work is what the pool's threads wait on in consensus mode: they help gather the facts.
    sliding.setPool(pipelined ? ctx->coop : nullptr);
    const Locus ps = ctx->shard.start, pe = ctx->shard.end;
    const int rb = o->options.readbehind, ra = o->options.readahead;
    start = (rb > 0 && ps < (Locus)rb) ? 0 : ps - (Locus)rb;
    end = (ra < 0 && pe < (Locus)-ra) ? 0 : pe + (Locus)ra;
    if (fetchAhead() > 0) {
        start = ps > fetchBehind() ? ps - fetchBehind() : 0;
        end = pe + (Locus)ra + fetchAhead();
    }
    if (o->mode == 0) return;
    if (o->largeSpanCache && !largeSpanCache) {
        if (o->largeSpanReference) largeSpanReference = new FAHandle(*o->largeSpanReference);
        largeSpanCache = o->largeSpanCache->clone(largeSpanReference);
    }
    for (LibraryStats& s : libraryStats) s = LibraryStats();
    for (Histogram& h : libraryHistograms) h.reset();
    for (VCFCache* c : scoreCaches) c->setContig(ctx->shard.contig);
    if (o->outputNames) namesFilePath.clear();
}

void Dedup::Engine::exec(Locus b, Locus c) {
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const vcfTimer = getTimer("vcfadvance");
    static TimerStats* const largeSpanTimer = getTimer("fetchLargeSpan");
    static TimerStats* const calcTimer = getTimer("calc");
    Dedup* o = owner();
    const Locus ps = ctx->shard.start, pe = ctx->shard.end;
    if (o->stepSize > 0) {
        if (batchStart < 0) batchStart = b;
        batchEnd = c;
        if (!(c >= pe || (int64_t)c - batchStart >= o->stepSize)) return;
        b = (Locus)batchStart;
    }
    const Locus rb = fetchBehind(), ra = (Locus)std::max(o->options.readahead, 0), ahead = fetchAhead();
    start = c > rb ? c - rb : 0;
    if (o->mode == 0) {
        firstPass->exec(b, c);
        start = firstPass->start;
        if (o->stepSize > 0) batchStart = batchEnd = -1;
        return;
    }
    const Locus from = b > rb ? b - rb : 0;
    // The last step of a whole contig takes the records that start at or after the contig's end too.
    const Locus to = c == pe ? std::max(c + ra + ahead, readFetchEnd(*ctx, c)) : c + ahead;
    {
        ScopedTimer timed(fetchTimer);
        // Far mates join the list (fetchLargeSpan), so with them each step starts from an empty list.
        if (largeSpanCache) {
            windowReads.clear();
            ctx->reads->getReads(from, to, 0, windowReads);
        } else {
            sliding.fetch(*ctx->reads, from, to, 0, windowReads);
        }
    }
    if (!scoreCaches.empty() && !windowReads.empty()) {
        ScopedTimer timed(vcfTimer);
        const Locus low = std::min(from, windowReads.front()->pos);
        std::vector<const VCFCache::Event*> events;
        for (VCFCache* cache : scoreCaches) {
            cache->load(low, to);
            cache->getEvents(low, to, events);
        }
        mateInfo.load(events, ctx->coop);
    }
    if (largeSpanCache) {
        ScopedTimer timed(largeSpanTimer);
        fetchLargeSpan(b, c);
    }
    {
        ScopedTimer timed(calcTimer);
        const Locus rs = std::max(ps, b > ra ? b - ra : 0);
        const Locus re = c == pe ? readFetchEnd(*ctx, c) : (c > ra ? c - ra : 0);
        // A range that has not yet reached the piece would take the work-item lower bound again and handle
        // the reads before the piece once more.
        if (re > rs) {
            if (umi) umi->noteWindow(lowerBound(rs), re, to, ra + ahead);
            if (umiSpare) umiSpare->noteWindow(lowerBound(rs), re, to, ra + ahead);
            processWindow(rs, re, windowReads);
            // The families of the windows left in flight, and their writes until the records are made, read
            // their own reads, which must outlive the cache's next move; the reads that end before them may go.
            for (const UmiWindow& flight : umiWindows) {
                if (!flight.pending || flight.readsReleased.load(std::memory_order_acquire)) continue;
                const uint64_t keep = flight.readsEnd;
                if (keep != UINT64_MAX) start = std::min<Locus>(start, keep > 0 ? (Locus)(keep - 1) : 0);
            }
            if (umi && umi->consensusCaller) {
                thread_local unsigned windows = 0;
                if (++windows % kTrimWindows == 0) releaseFreePagesOnPool(ctx->coop, pipelined);
            }
        }
    }
    if (o->stepSize > 0) batchStart = batchEnd = -1;
}

Locus Dedup::Engine::fetchAhead() const {
    const Dedup* o = owner();
    // Far mates of RNA runs come from their own cache.
    if (o->mode != 1 || !umi || !umi->consensusCaller || o->largeSpanCache) return 0;
    const Locus ra = (Locus)std::max(o->options.readahead, 0), rb = (Locus)std::max(o->options.readbehind, 0);
    return rb > ra ? rb - ra : 0;
}

Locus Dedup::Engine::fetchBehind() const {
    const Dedup* o = owner();
    const Locus rb = (Locus)std::max(o->options.readbehind, 0);
    if (fetchAhead() == 0) return rb;
    // A range starts readahead behind its step; the first mates of its second reads start up to readbehind
    // before it.
    return (Locus)std::max(o->options.readahead, 0) + rb;
}

uint32_t Dedup::Engine::lowerBound(Locus rangeStart) const { return readStartLowerBound(*ctx, rangeStart); }

void Dedup::Engine::processWindow(Locus rs, Locus re, std::list<Read*>& reads) {
    const Locus lower = lowerBound(rs);
    switch (owner()->mode) {
    case 1: markWindow(lower, rs, re, reads); break;
    case 2: fixWindow(lower, rs, re, reads); break;
    case 3: nameWindow(lower, rs, re, reads); break;
    default: break;
    }
}

void Dedup::Engine::writeRead(Read* read, bool duplicate, bool applyFix, bam1_t* scratch) {
    Dedup* o = owner();
    const bam1_t* rec = read->asBam(scratch);
    auto editable = [&]() {
        if (rec != scratch) {
            if (!bam_copy(scratch, rec)) throw std::bad_alloc();
            rec = scratch;
        }
        return scratch;
    };
    if (applyFix && o->fixmateMode) {
        auto it = mateFixes.find(read);
        if (it != mateFixes.end()) {
            const int lib = libraryOfRead(read, o->libraryOf);
            LibraryStats* st = lib >= 0 && (size_t)lib < libraryStats.size() ? &libraryStats[(size_t)lib] : nullptr;
            const uint16_t oldFlag = read->flag, newFlag = (uint16_t)it->second.flag;
            if (oldFlag != newFlag) {
                editable()->core.flag = newFlag;
                if (st && ((oldFlag ^ newFlag) & 0x8)) (*st)[kUErrors] += 1;
                if (st && ((oldFlag ^ newFlag) & 0x20)) (*st)[kRErrors] += 1;
            }
            if (o->fixisize && it->second.isize != read->isize) {
                editable()->core.isize = it->second.isize;
                if (st) (*st)[kIsizeErrors] += 1;
            }
        }
    }
    if (duplicate) editable()->core.flag |= 0x400;
    if (writer->writeRecord(rec) < 0)
        throw RuntimeError(formatError("%s: Failed to write to %s: %s\n", o->name.c_str(),
                                       writer->chunkWriter->path.c_str(), writer->chunkWriter->errorText()));
}

void Dedup::Engine::markWindow(Locus lower, Locus rs, Locus re, std::list<Read*>& reads) {
    static TimerStats* const writeTimer = getTimer("write");
    Dedup* o = owner();
    dupSet.clear();
    if (o->fixmateMode) mateFixes.clear();
    const std::vector<ReadFacts>* facts = sliding.factsOf(reads);
    if (umi) {
        // The window's last use may still be written: its write made its records (the end of the window after
        // it waited for that), so the window's queue and reads are free; its store and promise are not, and are
        // taken up once this window's clusters are made.
        UmiWindow* w = pipelined ? &umiWindows[umiNext] : nullptr;
        UmiContext* uc = w ? w->umi : umi;
        std::set<Read*>& used = w ? w->used : dupSet;
        if ((uc->polishSoftClip || uc->consensusCaller) && !reads.empty()) {
            int64_t first = INT64_MAX, last = INT64_MIN;
            if (facts && pipelined) {
                // Settled facts carry the clipped spans: the reads themselves are not visited again.
                for (const ReadFacts& f : *facts) {
                    first = std::min(first, f.clippedStart);
                    last = std::max(last, f.clippedEnd);
                }
            } else {
                for (const Read* r : reads) {
                    int lead = 0, trail = 0;
                    r->getSoftClips(lead, trail);
                    first = std::min<int64_t>(first, std::max<int64_t>(0, (int64_t)r->pos - lead));
                    last = std::max<int64_t>(last, (int64_t)effectiveEnd(r) + trail);
                }
            }
            if (last > first) uc->fetchReference(*ctx, (uint32_t)first, (uint32_t)last);
        }
        UmiOutputQueue local;
        UmiOutputQueue& queue = w ? w->queue : local;
        try {
            if (w) {
                uc->beforeFamilies = [this, w, lower, rs, re] { startUmiWindow(*w, lower, rs, re); };
                uc->onFamiliesDone = [this, w](bool failed) { umiFamiliesDone(*w, failed); };
            }
            markDup(*o->optionsCopy, ctx->coop, &mateInfo, (int)lower, (int)rs, (int)re, reads, o->readMask & ~0x904u,
                    used, o->libraryOf, libraryStats, o->opticalDupPixDist, libraryHistograms,
                    o->fixmateMode ? &mateFixes : nullptr, facts, uc, &queue);
            // No clusters came: the window is taken up all the same.
            if (w) uc->runBeforeFamilies();
            if (w) {
                // Families made here, or none: the window may be written at once.
                if (uc->onFamiliesDone) {
                    std::function<void(bool)> done = std::move(uc->onFamiliesDone);
                    uc->onFamiliesDone = nullptr;
                    done(false);
                }
                w->readsEnd = uc->familyReadsEnd();
                // The engine goes on once the window before has made its families (and mostly started its
                // write), so that it keeps no more reads than that window's and this one's.
                umiNext ^= 1;
                UmiWindow& before = umiWindows[umiNext];
                before.umi->finishClusters();
                // Its write, which may start now, makes the records of its replaced reads first: they are then
                // let go at the cache's next move, as this window's families need none of them.
                if (before.pending) {
                    static TimerStats* const readsTimer = getTimer("umi_window_reads_wait");
                    ScopedTimer timed(readsTimer);
                    while (!before.readsReleased.load(std::memory_order_acquire))
                        if (!thread_coop::run_one(ctx->coop)) std::this_thread::yield();
                }
                return;
            }
            ScopedTimer timed(writeTimer);
            writeUmiWindow(lower, rs, re, queue, used);
        } catch (...) {
            if (w) {
                uc->beforeFamilies = nullptr;
                discardUmiWindows();
            }
            for (auto& e : local) dropOutputRecord(e.first);
            throw;
        }
        return;
    }
    markDup(*o->optionsCopy, ctx->coop, &mateInfo, (int)lower, (int)rs, (int)re, reads, o->readMask, dupSet,
            o->libraryOf, libraryStats, o->opticalDupPixDist, libraryHistograms, o->fixmateMode ? &mateFixes : nullptr,
            facts);
    ScopedTimer timed(writeTimer);
    if (!facts) {
        localFacts.clear();
        appendReadFacts(FactsSetup(), reads.begin(), reads.end(), localFacts);
        facts = &localFacts;
    }
    // The set's nodes lie scattered; a sorted copy is searched instead.
    std::vector<Read*> dups(dupSet.begin(), dupSet.end());
    NameSet names;
    BamPtr scratch(bam_init(), bam_destroy);
    for (const ReadFacts& f : *facts) {
        if (f.pos < lower || f.pos >= re || f.end <= rs) continue;
        Read* r = f.read;
        const bool dup = !dups.empty() && std::binary_search(dups.begin(), dups.end(), r);
        if (o->outputNames) {
            if (dup) names.add(r->name);
            continue;
        }
        if (dup && o->rmdup) continue;
        writeRead(r, dup, true, scratch.get());
    }
    if (names.order.empty()) return;
    if (!namesFile) {
        namesFilePath = tempfile(o->namesPath, 0);
        namesFile = fopen(namesFilePath.c_str(), "w");
        if (!namesFile)
            throw RuntimeError(formatError("%s: Cannot open file %s: %s\n", o->name.c_str(), namesFilePath.c_str(),
                                           strerror(errno)));
    }
    for (const char* n : names.order) fprintf(namesFile, "%s\n", n);
}

void Dedup::Engine::reclaimUmiWindow(UmiWindow& w) {
    if (!w.pending) return;
    {
        static TimerStats* const waitTimer = getTimer("umi_window_wait");
        ScopedTimer timed(waitTimer);
        // Helping one task at a time: the families queued after the write are the next window's, left to the
        // pool while this thread goes on.
        while (w.writtenFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (!thread_coop::run_one(ctx->coop)) w.writtenFuture.wait();
    }
    std::exception_ptr familyError, writeError;
    try {
        w.umi->finishClusters();
    } catch (...) {
        familyError = std::current_exception();
    }
    try {
        w.writtenFuture.get();
    } catch (...) {
        writeError = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> guard(writeChainLock);
        w.pending = false;
    }
    if (familyError) std::rethrow_exception(familyError);
    if (writeError) std::rethrow_exception(writeError);
}

void Dedup::Engine::startUmiWindow(UmiWindow& w, Locus lower, Locus rs, Locus re) {
    reclaimUmiWindow(w);
    // The window is written once its families have ended, which may be before markDup returns.
    w.lower = lower;
    w.rangeStart = rs;
    w.rangeEnd = re;
    w.readsReleased.store(false, std::memory_order_relaxed);
    w.written = std::promise<void>();
    w.writtenFuture = w.written.get_future();
    std::lock_guard<std::mutex> guard(writeChainLock);
    w.seq = windowsQueued++;
    w.familiesDone = w.familiesFailed = false;
    w.pending = true;
}

void Dedup::Engine::umiFamiliesDone(UmiWindow& w, bool failed) {
    {
        std::lock_guard<std::mutex> guard(writeChainLock);
        w.familiesDone = true;
        w.familiesFailed = failed;
        if (writeRunning || w.seq != nextWrite) return;
        writeRunning = true;
    }
    // Ahead of the families queued so far: the engine takes this window up again once it is written.
    try {
        thread_coop::submit_ahead(ctx->coop, [this, &w] { writeUmiWindowsFrom(&w); });
    } catch (...) {
        writeUmiWindowsFrom(&w);
    }
}

void Dedup::Engine::writeUmiWindowsFrom(UmiWindow* w) {
    static TimerStats* const writeTimer = getTimer("write");
    while (w) {
        std::exception_ptr error;
        if (!w->familiesFailed && !writeFailed && !discardWrites.load(std::memory_order_acquire)) {
            try {
                ScopedTimer timed(writeTimer);
                // The window's blocks go back as its records are written.
                w->store.seal();
                writeUmiWindow(w->lower, w->rangeStart, w->rangeEnd, w->queue, w->used, &w->readsReleased);
            } catch (...) {
                error = std::current_exception();
                writeFailed = true;
            }
        }
        // Once its records are made the window's queue and reads are the engine's again: its next range may
        // be marked and grouped while this write ends.
        if (!w->readsReleased.load(std::memory_order_acquire)) {
            for (auto& e : w->queue) dropOutputRecord(e.first);
            w->queue.clear();
            w->used.clear();
        }
        w->store.seal();
        for (const KeyedRecord& k : writing) recycleOutputRecord(k.record);
        writing.clear();
        w->readsReleased.store(true, std::memory_order_release);
        std::lock_guard<std::mutex> guard(writeChainLock);
        ++nextWrite;
        UmiWindow* next = w == &umiWindows[0] ? &umiWindows[1] : &umiWindows[0];
        // The engine may take the window up again from here on.
        if (error)
            w->written.set_exception(error);
        else
            w->written.set_value();
        w = next->pending && next->familiesDone && next->seq == nextWrite ? next : nullptr;
        if (!w) {
            writeRunning = false;
            writeChainIdle.notify_all();
        }
    }
}

void Dedup::Engine::waitWriteChainIdle() {
    std::unique_lock<std::mutex> guard(writeChainLock);
    while (writeRunning) {
        guard.unlock();
        const bool helped = thread_coop::run_one(ctx->coop);
        guard.lock();
        if (!helped && writeRunning) writeChainIdle.wait_for(guard, std::chrono::milliseconds(1));
    }
}

void Dedup::Engine::finishUmiWindows() {
    if (!pipelined) return;
    try {
        reclaimUmiWindow(umiWindows[umiNext]);
        reclaimUmiWindow(umiWindows[umiNext ^ 1]);
    } catch (...) {
        discardUmiWindows();
        throw;
    }
}

void Dedup::Engine::discardUmiWindows() {
    discardWrites.store(true, std::memory_order_release);
    for (UmiWindow& w : umiWindows) {
        if (w.umi) {
            w.umi->onFamiliesDone = nullptr;
            w.umi->beforeFamilies = nullptr;
            try {
                w.umi->finishClusters();
            } catch (...) {
                // the error that brought us here leaves instead
            }
        }
    }
    // Every family has ended, so no write starts now; the one under way drops what it has not written.
    if (pipelined) waitWriteChainIdle();
    for (UmiWindow& w : umiWindows) {
        for (auto& e : w.queue) dropOutputRecord(e.first);
        w.queue.clear();
        w.store.seal();
        w.used.clear();
        std::lock_guard<std::mutex> guard(writeChainLock);
        w.pending = false;
    }
    {
        std::lock_guard<std::mutex> guard(writeChainLock);
        nextWrite = windowsQueued;
    }
    discardWrites.store(false, std::memory_order_release);
}

void Dedup::Engine::writeUmiWindow(Locus lower, Locus rs, Locus re, UmiOutputQueue& queue,
                                   std::set<Read*>& used, std::atomic<bool>* readsDone) {
    Dedup* o = owner();
    // The last window's records are written first (the chain writes one window at a time).
    if (!readsDone) finishWrite();
    // UB tags and the cell-barcode counts of the records kept.
    if (umi->barcodeModel && !queue.empty() && o->cellBarcodeLen && o->umiLen)
        tagCellBarcodes(*umi->barcodeModel, queue, o->cellBarcodeLen, o->umiLen, o->barcodeSuperlist,
                        o->cellBarcodeCountsPath.empty() ? nullptr : &cellBarcodeCounts);
    // The reads the families replaced are written as duplicates, then everything in record order. The replaced
    // reads lie scattered over the heap: their records are made in chunks, on idle pool threads too, and every
    // record gets its sort keys there while it is at hand.
    std::vector<Read*> replaced;
    if (!o->rmdup && !used.empty()) replaced.assign(used.begin(), used.end());
    const size_t nr = replaced.size(), n = nr + queue.size(), chunks = (n + kRecordsPerChunk - 1) / kRecordsPerChunk;
    // The write task's records are gathered in its own room (free: the last window's write is done).
    const bool inTask = umi->consensusCaller && ctx->coop;
    std::vector<KeyedRecord> local;
    std::vector<KeyedRecord>& records = inTask ? writing : local;
    records.assign(n, KeyedRecord{0, 0, 0, nullptr});
    // The write task keys the families' records itself: they were made on other threads and are read cold
    // wherever they are keyed, which need not hold up this engine.
    const std::function<void(size_t)> make = [&](size_t c) {
        for (size_t i = c * kRecordsPerChunk, e = std::min(n, i + kRecordsPerChunk); i < e; ++i) {
            if (i >= nr) {
                records[i] = inTask ? KeyedRecord{0, 0, 0, queue[i - nr].first} : keyRecord(queue[i - nr].first);
                continue;
            }
            const Read* r = replaced[i];
            if (r->pos < lower || r->pos >= re || effectiveEnd(r) <= rs) continue;
            bam1_t* b = records[i].record = takeOutputRecord();
            r->toBam(b);
            b->core.flag |= 0x400;
            records[i] = keyRecord(b);
        }
    };
    try {
        runChunksShared(umi->consensusCaller ? ctx->coop : nullptr, chunks, kRecordHelpers, make);
    } catch (...) {
        for (size_t i = 0; i < nr; ++i) bam_destroy(records[i].record);
        records.clear();
        throw;
    }
    // The queue's records are owned here from now on.
    const size_t queued = queue.size();
    queue.clear();
    if (readsDone) {
        replaced.clear();
        // The window's queue and set are left empty before the engine may use them again.
        used.clear();
        readsDone->store(true, std::memory_order_release);
    }
    records.erase(std::remove_if(records.begin(), records.end(), [](const KeyedRecord& k) { return !k.record; }),
                  records.end());
    if (inTask) {
        const size_t keyFrom = records.size() - queued;
        if (readsDone) {
            writeKeyedRecords(keyFrom);
            return;
        }
        // The window's sort and compression overlap the next window's fetch and families; one window is in
        // flight. The task goes ahead of the families queued so far: behind them it would only start once the
        // pool had taken up the next window's too, and this engine, which waits for it after that window, would
        // wait for the write of every window in turn.
        pendingWrite = thread_coop::submit_ahead(ctx->coop, [this, keyFrom] { writeKeyedRecords(keyFrom); });
        return;
    }
    size_t i = 0;
    try {
        sortKeyedRecords(ctx->coop, records, sortScratch, sortCounts);
        for (; i < records.size(); ++i) {
            if (writer->writeRecord(records[i].record) < 0)
                throw RuntimeError(formatError("%s: Failed to write to %s: %s\n", o->name.c_str(),
                                               writer->chunkWriter->path.c_str(), writer->chunkWriter->errorText()));
            recycleOutputRecord(records[i].record);
        }
    } catch (...) {
        for (; i < records.size(); ++i) dropOutputRecord(records[i].record);
        throw;
    }
}

void Dedup::Engine::writeKeyedRecords(size_t keyFrom) {
    static TimerStats* const taskTimer = getTimer("umi_write_task");
    ScopedTimer timed(taskTimer);
    const size_t keyChunks = (writing.size() - keyFrom + kRecordsPerChunk - 1) / kRecordsPerChunk;
    runChunksShared(ctx->coop, keyChunks, kRecordHelpers, [this, keyFrom](size_t c) {
        const size_t first = keyFrom + c * kRecordsPerChunk;
        for (size_t i = first, e = std::min(writing.size(), first + kRecordsPerChunk); i < e; ++i)
            writing[i] = keyRecord(writing[i].record);
    });
    {
        static TimerStats* const sortTimer = getTimer("umi_write_sort");
        ScopedTimer sorted(sortTimer);
        sortKeyedRecords(nullptr, writing, sortScratch, sortCounts);
    }
    auto* bam = dynamic_cast<BamWriter*>(writer->chunkWriter);
    if (bam) {
        writeEncodedRecords(*bam);
        return;
    }
    // Each record goes once written: the window's storage need not wait for the next window's turn.
    for (KeyedRecord& k : writing) {
        if (writer->writeRecord(k.record) < 0) throwUmiWriteError();
        dropOutputRecord(k.record);
        k.record = nullptr;
    }
}

void Dedup::Engine::throwUmiWriteError() const {
    throw RuntimeError(formatError("%s: Failed to write to %s: %s\n", owner()->name.c_str(),
                                   writer->chunkWriter->path.c_str(), writer->chunkWriter->errorText()));
}

void Dedup::Engine::writeEncodedRecords(BamWriter& bam) {
    // The sorted records are encoded in chunks by this task and a few pool threads that come free, a few chunks
    // ahead of the one written; this task writes the chunks in order as they are ready. A record goes once
    // encoded: the window's storage need not wait for the next window's turn.
    struct Chunk {
        std::atomic<bool> ready{false};
        std::exception_ptr failure;
    };
    struct Share {
        std::atomic<size_t> next{0}, limit{0}, busy{0}, helpers{0};
        std::vector<KeyedRecord>* records = nullptr;
        std::vector<EncodedChunk>* slots = nullptr;  // chunk c in slot c % kEncodeAhead
        std::vector<Chunk> chunks;
        bool shareBack = false;  // encoded records go to the shared spares, not back to the heap
        explicit Share(size_t n) : chunks(n) {}
        // Encodes the next chunk no one took, below the limit; false when there is none.
        bool encodeOne() {
            busy.fetch_add(1, std::memory_order_acq_rel);
            size_t c = next.load(std::memory_order_acquire);
            do {
                if (c >= std::min(chunks.size(), limit.load(std::memory_order_acquire))) {
                    busy.fetch_sub(1, std::memory_order_acq_rel);
                    return false;
                }
            } while (!next.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel));
            Chunk& k = chunks[c];
            EncodedChunk& slot = (*slots)[c % kEncodeAhead];
            const size_t first = c * kEncodeRecords, last = std::min(records->size(), first + kEncodeRecords);
            bam1_t* done[kEncodeRecords];
            size_t encoded = 0;
            try {
                slot.bytes.clear();
                slot.records.resize(last - first);
                for (size_t i = first; i < last; ++i) {
                    bam1_t*& b = (*records)[i].record;
                    BamWriter::encode(b, slot.records[i - first], slot.bytes);
                    if (shareBack) {
                        done[encoded++] = b;
                    } else {
                        dropOutputRecord(b);
                    }
                    b = nullptr;
                }
            } catch (...) {
                k.failure = std::current_exception();
            }
            if (encoded) shareOutputRecords(done, encoded);
            k.ready.store(true, std::memory_order_release);
            busy.fetch_sub(1, std::memory_order_acq_rel);
            return true;
        }
    };
    const size_t n = writing.size(), chunks = (n + kEncodeRecords - 1) / kEncodeRecords;
    auto share = std::make_shared<Share>(chunks);
    share->records = &writing;
    // The records were made on the pool's threads: they are used again there rather than freed on this one.
    share->shareBack = pipelined;
    encodedChunks.resize(kEncodeAhead);
    share->slots = &encodedChunks;
    // Helpers that start late find nothing left; those under way are waited for before the records go.
    auto settle = [&share] {
        share->limit.store(0, std::memory_order_release);
        while (share->busy.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    };
    try {
        for (size_t c = 0; c < chunks; ++c) {
            share->limit.store(c + kEncodeAhead, std::memory_order_release);
            // Helpers stop at the limit: new ones are sent while chunks below it are left.
            while (share->helpers.load(std::memory_order_acquire) < kEncodeHelpers &&
                   share->next.load(std::memory_order_acquire) + 1 < std::min(chunks, c + kEncodeAhead)) {
                share->helpers.fetch_add(1, std::memory_order_acq_rel);
                try {
                    thread_coop::submit_ahead(ctx->coop, [share] {
                        while (share->encodeOne()) {
                        }
                        share->helpers.fetch_sub(1, std::memory_order_acq_rel);
                    });
                } catch (...) {
                    share->helpers.fetch_sub(1, std::memory_order_acq_rel);
                    break;  // this task encodes the chunks itself
                }
            }
            Chunk& k = share->chunks[c];
            while (!k.ready.load(std::memory_order_acquire))
                if (!share->encodeOne()) std::this_thread::yield();
            if (k.failure) std::rethrow_exception(k.failure);
            const EncodedChunk& slot = encodedChunks[c % kEncodeAhead];
            const uint8_t* at = slot.bytes.data();
            for (const BamWriter::Encoded& e : slot.records) {
                if (bam.writeEncoded(e, at) < 0) throwUmiWriteError();
                at += e.size;
            }
        }
    } catch (...) {
        settle();
        throw;
    }
    settle();
}

void Dedup::Engine::finishWrite() {
    if (pendingWrite.valid()) {
        static TimerStats* const waitTimer = getTimer("umi_write_wait");
        ScopedTimer timed(waitTimer);
        // Helping one task at a time: the families queued after the write are the next window's, left to the
        // pool while this thread goes on.
        while (pendingWrite.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (!thread_coop::run_one(ctx->coop)) pendingWrite.wait();
        std::future<void> done = std::move(pendingWrite);
        for (const KeyedRecord& k : writing) recycleOutputRecord(k.record);
        writing.clear();
        done.get();
    }
}

void Dedup::Engine::fixWindow(Locus lower, Locus rs, Locus re, std::list<Read*>& reads) {
    static TimerStats* const writeTimer = getTimer("write");
    Dedup* o = owner();
    mateFixes.clear();
    fixMate(*o->optionsCopy, &mateInfo, (int)lower, (int)rs, (int)re, reads, o->readMask, mateFixes);
    ScopedTimer timed(writeTimer);
    if (!writer) return;
    BamPtr scratch(bam_init(), bam_destroy);
    for (Read* r : reads) {
        if (r->pos < lower || r->pos >= re || effectiveEnd(r) <= rs) continue;
        writeRead(r, false, true, scratch.get());
    }
}

bool Dedup::Engine::listedByName(Read* read) {
    for (ReadFilter* f : readNameFilters) {
        Read* kept = f->apply(read);
        if (!kept) return true;
        if (kept != read) delete kept;
    }
    return false;
}

void Dedup::Engine::nameWindow(Locus lower, Locus rs, Locus re, std::list<Read*>& reads) {
    static TimerStats* const writeTimer = getTimer("write");
    Dedup* o = owner();
    ScopedTimer timed(writeTimer);
    BamPtr scratch(bam_init(), bam_destroy);
    NameSet names;
    for (Read* r : reads) {
        if (r->pos < lower || r->pos >= re || effectiveEnd(r) <= rs) continue;
        const bool listed = listedByName(r);
        if (listed && o->rmdup) continue;
        if (o->outputNames) {
            if (listed) names.add(r->name);
            continue;
        }
        writeRead(r, listed, false, scratch.get());
    }
    if (names.order.empty()) return;
    if (!namesFile) {
        namesFilePath = tempfile(o->namesPath, 0);
        namesFile = fopen(namesFilePath.c_str(), "w");
        if (!namesFile)
            throw RuntimeError(formatError("%s: Cannot open file %s: %s\n", o->name.c_str(), namesFilePath.c_str(),
                                           strerror(errno)));
    }
    for (const char* n : names.order) fprintf(namesFile, "%s\n", n);
}

void Dedup::Engine::exec_no_coor() {
    finishUmiWindows();
    finishWrite();
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const writeTimer = getTimer("write");
    Dedup* o = owner();
    if (o->mode == 0) {
        firstPass->exec_no_coor();
        return;
    }
    std::list<Read*> reads;
    {
        ScopedTimer timed(fetchTimer);
        ctx->reads->getAll(0, reads);
    }
    ScopedTimer timed(writeTimer);
    BamPtr scratch(bam_init(), bam_destroy);
    for (Read* r : reads) {
        bool listed = false;
        if (o->mode == 3) {
            listed = listedByName(r);
            if (listed && o->rmdup) continue;
        }
        const int lib = libraryOfRead(r, o->libraryOf);
        if (lib >= 0 && (size_t)lib < libraryStats.size()) libraryStats[(size_t)lib][(r->flag & 0x200) ? kQcfail : kUnmapped] += 1;
        if (o->outputNames) continue;
        writeRead(r, listed, false, scratch.get());
    }
}

void Dedup::Engine::fetchLargeSpan(Locus b, Locus c) {
    Dedup* o = owner();
    const int64_t margin = (int64_t)o->maxReadSpan - 18800;
    if (margin <= 0) return;
    const int64_t lo = std::max<int64_t>(0, (int64_t)b - margin), hi = (int64_t)c + margin;
    std::list<Read*> work(windowReads.begin(), windowReads.end());
    std::list<Read*> pairs;
    {
        static TimerStats* const pairTimer = getTimer("find_pairEnds");
        ScopedTimer timed(pairTimer);
        extractPairsByMask(work, pairs, 0x900);
    }
    auto otherSegment = [this](const Read* r) -> Read* {
        auto range = farReads.equal_range(r->name ? r->name : "");
        for (auto it = range.first; it != range.second; ++it) {
            Read* f = it->second;
            if (!(f->flag & 0x900) && ((f->flag ^ r->flag) & 0xc0)) return f;
        }
        return nullptr;
    };
    std::deque<Read*> found;
    std::deque<MateRegion> toFetch;
    std::vector<Read*> fetchFor;
    for (Read* r : work) {
        if ((r->flag & 0x900) || !(r->flag & 1) || r->mtid != r->tid) continue;
        const int64_t m = r->mpos;
        if ((m >= b && m < c) || m < lo || m >= hi) continue;
        uint32_t mateEnd;
        if (MateInfo* mi = mateInfo.lookup(r)) {
            if (mi->end == 0) {
                uint32_t rlen = 0;
                for (uint32_t op : mi->cigar)
                    if (op != 0xffffffffu && cigar_consumes_ref(cigar_op(op))) rlen += cigar_oplen(op);
                mi->end = (int)(r->mpos + (rlen ? rlen : 1));
            }
            mateEnd = (uint32_t)mi->end;
            const int64_t isize = (r->flag & 0x10) ? -(int64_t)r->isize : (int64_t)r->isize;
            if (isize < 20000 || (m < c && mateEnd > b)) continue;
        } else {
            mateEnd = (uint32_t)m + 1;
        }
        if (Read* mate = otherSegment(r)) {
            found.push_back(mate);
            continue;
        }
        MateRegion region;
        region.start = (uint32_t)m;
        region.end = mateEnd;
        region.payload = fetchFor.size();
        fetchFor.push_back(r);
        toFetch.push_back(region);
    }
    if (!toFetch.empty()) {
        sortMateRegions(toFetch);
        const long pad = largeSpanIntervalPadding();
        std::vector<std::pair<Locus, Locus>> intervals;
        for (const MateRegion& e : toFetch) {
            if (intervals.empty() || e.start >= intervals.back().second) intervals.emplace_back(e.start, e.start);
            intervals.back().second = (Locus)(e.start + pad);
        }
        largeSpanCache->setContig(ctx->shard.contig);
        BamPtr scratch(bam_init(), bam_destroy);
        for (const auto& iv : intervals) {
            largeSpanCache->advance(iv.first, iv.second);
            std::list<Read*> got;
            largeSpanCache->getReads(iv.first, iv.second, 0x900, got);
            for (Read* r : got) {
                bool have = false;
                auto range = farReads.equal_range(r->name ? r->name : "");
                for (auto it = range.first; it != range.second && !have; ++it)
                    have = it->second->pos == r->pos && it->second->end == r->end && it->second->flag == r->flag;
                if (have) continue;
                r->toBam(scratch.get());
                auto* copy = new BAMRead(scratch.get(), r->header, 0);
                copy->setReadGroup(r->rg);
                copy->input = r->input;
                farReads.emplace(copy->name ? copy->name : "", copy);
            }
        }
        for (const MateRegion& e : toFetch)
            if (Read* mate = otherSegment(fetchFor[(size_t)e.payload])) found.push_back(mate);
    }
    if (found.empty()) return;
    sortReadsByRecord(found);
    auto it = windowReads.begin();
    for (Read* mate : found) {
        while (it != windowReads.end() && readRecordLess(*it, mate)) ++it;
        windowReads.insert(it, mate);
    }
}

Algo::Result* Dedup::Engine::done() {
    finishUmiWindows();
    finishWrite();
    freeFarReads();
    auto* r = new Dedup::Result;
    r->libraryStats = libraryStats;
    r->libraryHistograms = libraryHistograms;
    if (writer) {
        r->writerResult = writer->done();
    } else if (firstPass) {
        r->firstPassResult = firstPass->done();
    } else {
        if (namesFile) {
            FILE* f = namesFile;
            namesFile = nullptr;
            if (fclose(f) != 0) {
                delete r;
                throw RuntimeError(formatError("%s: Cannot write file %s: %s\n", owner()->name.c_str(),
                                               namesFilePath.c_str(), strerror(errno)));
            }
        }
        r->namesFilePath = namesFilePath;
        namesFilePath.clear();
    }
    if (umi && umi->consensusCaller) releaseFreeHeapPages();
    return r;
}
