// GVCFtyper streaming mode: the streamer that cuts each contig into windows, reads them on its reader pool,
// runs their sites on its site pool (one handler per thread) and writes finished windows in genome order.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "algo/vcall/GVCFtyper.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryIOHandle.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/variant/GQBlock.h"
#include "readdata/variant/VCFWriter.h"

namespace {

bool isReferenceBlock(const VCFCache::Event* e) {
    return e->hasColumn(VCFCache::Event::ALT) && e->columnLength(VCFCache::Event::ALT) == 9 &&
           memcmp(e->column(VCFCache::Event::ALT), "<NON_REF>", 9) == 0;
}

}  // namespace

// ---- StreamHandler ------------------------------------------------------------------------------------------

GVCFtyper::StreamHandler::StreamHandler(Streamer& s)
    : Engine(*s.ctx, *s.algo), streamer(&s), text(new MallocIOHandle()) {}

GVCFtyper::StreamHandler::~StreamHandler() { delete text; }

void GVCFtyper::StreamHandler::exec(Locus, Locus) {
    throw RuntimeError("virtual void GVCFtyper::StreamHandler::exec(Locus, Locus)");
}

void GVCFtyper::StreamHandler::writeRecord(const VariantContext& rec) {
    text->resize(0);
    rec.write(text, *samples);
    outputList->push_back({std::string(text->data(), text->length()), (Locus)rec.pos, (Locus)rec.end});
    text->resize(0);
}

void GVCFtyper::StreamHandler::processTask(StreamTask& task) {
    static TimerStats* timer = getTimer("call");
    ScopedTimer scope(timer);
    const Locus es = task.emitStart.load(), ee = task.emitEnd.load();
    if (streamer->hasIntervals) {
        auto it = streamer->intervals.find(task.contig);
        if (it == streamer->intervals.end()) return;
        const auto& ranges = it->second;
        size_t r = 0;
        for (Locus n = es; n < ee; ++n) {
            while (r < ranges.size() && ranges[r].second <= n) ++r;
            if (r == ranges.size() || ranges[r].first > n) task.flags[n - task.start].store(0, std::memory_order_relaxed);
        }
    }
    for (SiteInput& s : inputs) s.reset();
    writeFrom = task.writeFrom;
    outputList = &task.output;
    std::vector<size_t> cursor(task.events.size(), 0);
    for (Locus n = es; n < ee; ++n) {
        const uint8_t f = task.flags[n - task.start].load(std::memory_order_relaxed);
        if (!f || !((f & 1) || emitMode != 0)) continue;
        if (selectRecords(task.events, cursor, n))
            processSite(task.contig, n, inputs, task.refStart, task.refEnd, task.bases, task.known);
    }
    for (SiteInput& s : inputs) s.reset();
    deletions.clear();
    outputList = nullptr;
}

// ---- Streamer -----------------------------------------------------------------------------------------------

GVCFtyper::Streamer::Streamer(const AlgoContext& c, GVCFtyper& a) : ctx(&c), algo(&a), loading(new StreamTask()) {
    const int threads = c.coop ? std::max(1, c.coop->thread_count()) : 1;
    Param& p = a.param;
    // Twice the site threads: a window waits queued for every running one, so that the site threads keep working
    // while this streamer's own thread (the serial stage: loading, cutting, writing) waits for a processor.
    if (p.io_qdepth <= 0) p.io_qdepth = 2 * threads;
    if (p.io_winsize <= 0) p.io_winsize = 1000000;
    if (p.io_minskip <= 0) p.io_minskip = 2000;
    if (c.intervals) {
        RegionMap map;
        c.intervals->toMap(map);
        for (const auto& kv : map) {
            auto& v = intervals[kv.first];
            for (const RegionSpec& r : kv.second) v.emplace_back(r.start, r.end);
        }
        hasIntervals = true;
    }
    writer = a.writer;
    dbsnp = a.dbsnp;
    given = a.given;
    a.writer = nullptr;
    a.dbsnp = nullptr;
    a.given = nullptr;
    for (int i = 0; i < threads; ++i) handlers.push_back(new StreamHandler(*this));
    sitePool.reset(new thread_coop());
    sitePool->start(threads);
    // The output is written on the merger thread while the walkers may all wait for their turn (at most six
    // pending pieces), so its blocks are compressed on the site pool: on the walkers' pool, a writer waiting
    // for its oldest block would wait for ever.
    if (threads > 1) compressOnSitePool = writer->setThreadCoop(sitePool.get()) > 0;
    // Windows of about kWindowInputBases input bases: the same work and record memory per window at any number
    // of inputs, and the queue's span (io_qdepth windows) within io_winsize. With few inputs they are at most
    // kMaxWindowBases long: the records of every window from the oldest queued one to the one being read are
    // held, and few dense inputs (a Haplotyper gVCF has a record every few bases) gain nothing from longer ones
    // but that memory.
    const uint64_t inputs = std::max<size_t>(1, a.inputCaches.size());
    const uint64_t spanShare = std::max(1, p.io_winsize / std::max(1, p.io_qdepth));
    windowLength =
        (Locus)std::clamp<uint64_t>(kWindowInputBases / inputs, 1, std::min<uint64_t>(spanShare, kMaxWindowBases));
    readerPool.reset(new thread_coop());
    const int readers = std::max(1, std::min(p.io_threads, (int)a.inputCaches.size()));
    const size_t n = a.inputCaches.size();
    const size_t group = (n + (size_t)readers - 1) / (size_t)readers;
    for (size_t g = 0; g < n; g += group) {
        readerGroups.emplace_back(new ReaderGroup());
        readerGroups.back()->first = g;
        readerGroups.back()->last = std::min(n, g + group);
    }
    // With fewer groups than reader threads (few inputs), the threads left over inflate the inputs' blocks
    // ahead of their readers: reading one input would otherwise stay one thread's work, however many there are.
    const bool inflateAhead = p.io_threads > (int)readerGroups.size();
    readerPool->start(inflateAhead ? p.io_threads : readers);
    if (inflateAhead)
        for (VCFCache* c : a.inputCaches) c->readAhead(readerPool.get(), kReadAheadBlocks);
}

GVCFtyper::Streamer::~Streamer() {
    // The blocks written from now on (the end of the output) are compressed on the walkers' pool again.
    if (compressOnSitePool) writer->setThreadCoop(ctx->coop);
    // The pools run what is queued before their threads leave; nothing still uses the tasks afterwards.
    sitePool->stop();
    readerPool->stop();
    // The caches outlive the reader pool: later reads (none in a streaming run) inflate their blocks themselves.
    for (VCFCache* c : algo->inputCaches) c->readAhead(nullptr, 0);
    for (StreamHandler* h : handlers) delete h;
    queue.clear();
    loading.reset();
    algo->writer = writer;
    algo->dbsnp = dbsnp;
    algo->given = given;
}

void GVCFtyper::Streamer::waitForTurn(const Shard& shard) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return !(shard.index > nextPiece || (shard.index == nextPiece && pending >= 6)); });
    if (shard.index == nextPiece) {
        ++nextPiece;
        cond.notify_all();
    }
    ++pending;
}

void GVCFtyper::Streamer::submit(const Shard& shard, const std::vector<unsigned int>& steps) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        --pending;
        cond.notify_all();
    }
    if (loading->contig) dispatch();
    if (loading->contig) throw RuntimeError("!loading.contig");
    const bool begins = shard.contig != contig;
    if (begins) {
        if (contig) {
            while (cut < loaded) {
                loadTask(loaded);
                if (!loading->contig) break;
                dispatch();
            }
            writeQueue();
            endContig();
        }
        contig = shard.contig;
        contigWritten = false;
        cut = loaded = writeStart = shard.start;
        drainReaders();
        for (VCFCache* c : algo->inputCaches) c->setContig(contig);
        if (dbsnp) dbsnp->setContig(contig);
        // The previous contig's blocks came back to this thread, which reads none: the readers make new ones.
        VCFCache::freeThreadBlocks();
        writer->beginContig(contig);
        // A run that starts inside a work item (a --shard cut) replays the variant records that reach its start.
        if (continuesWorkItem(shard)) {
            std::vector<const VCFCache::Event*> scratch;
            cut = loaded = variantChainStart(algo->inputCaches, shard.start, scratch);
        }
    }
    if (steps.empty()) {
        shardEnd = shard.end;
        return;
    }
    if (!begins && loaded < steps[0]) {
        if (shard.start != steps[0]) throw RuntimeError("shard.start == steps[0]");
        if (cut < loaded) {
            loadTask(loaded);
            if (loading->contig) dispatch();
        }
        if ((uint64_t)loaded + (uint64_t)algo->param.io_minskip < shard.start) writeQueue();
        cut = loaded = writeStart = shard.start;
    }
    shardEnd = steps.back();
    for (size_t i = 1; i < steps.size(); ++i) {
        if (loading->contig) dispatch();
        if (loading->contig) throw RuntimeError("!loading.contig");
        // Steps are joined into windows of at least windowLength bases (the piece's last boundary always ends
        // one): every window costs this thread a round trip through both pools, and with many inputs a step's
        // window is too little work to keep the site threads fed.
        const bool last = i + 1 == steps.size();
        if (steps[i] >= loaded && steps[i] > cut && (last || (uint64_t)steps[i] >= (uint64_t)cut + windowLength))
            loadTask(steps[i]);
    }
}

void GVCFtyper::Streamer::finish() {
    if (finished) return;
    finished = true;
    if (!contig) return;
    if (loading->contig) dispatch();
    while (cut < loaded) {
        loadTask(loaded);
        if (!loading->contig) break;
        dispatch();
    }
    drainReaders();
    writeQueue();
    endContig(true);
    contig = nullptr;
}

void GVCFtyper::Streamer::endContig(bool last) {
    VCFWriter::Result r;
    writer->endContig(r);
    if (last && writer->isPartial() && r.ci) {
        // The output's trailing block: after the last record, the position behind it.
        GQBlock tail;
        if (contigWritten) {
            tail.start = lastEnd;
            tail.end = lastPos;
            char base = '.';
            if (ctx->reference && ctx->reference->fetch(contig, lastEnd, lastEnd + 1, &base) != 1) base = '.';
            tail.refBases.push_back(base);
        } else {
            tail.reset(shardEnd);
        }
        IOHandle* out = writer->getOutput();
        if (!tail.write(out, contig))
            throw RuntimeError(algo->name + ": failed to write to output file " + algo->output + ", " + out->strerror());
    }
    if (r.ci && (r.ci->count > 0 || writer->isPartial())) {
        writer->getIndex()->addContigIndex(r.ci);
        r.ci = nullptr;
    }
}

void GVCFtyper::Streamer::writeQueue() {
    while (!queue.empty()) {
        writeTask(*queue.front());
        queue.pop_front();
    }
}

void GVCFtyper::Streamer::markTaskPositions(StreamTask& t, size_t input) {
    const Locus ws = t.start, we = t.end;
    const bool variantMode = algo->emitMode == 0;
    Locus lo = UINT32_MAX, hi = 0;
    for (const VCFCache::Event* e : t.events[input]) {
        const Locus s = (Locus)e->pos, end = (Locus)e->end;
        if (end <= ws || s >= we) continue;
        const Locus stop = std::min(end, we);
        if (s >= ws && !isReferenceBlock(e)) {
            t.flags[s - ws].fetch_or(1, std::memory_order_relaxed);
            for (Locus p = s + 1; p < stop; ++p) t.flags[p - ws].fetch_or(2, std::memory_order_relaxed);
        } else if (!variantMode) {
            for (Locus p = std::max(s, ws); p < stop; ++p) t.flags[p - ws].fetch_or(4, std::memory_order_relaxed);
        } else {
            continue;
        }
        lo = std::min(lo, s);
        hi = std::max(hi, end);
    }
    if (lo == UINT32_MAX) return;
    Locus cur = t.emitStart.load();
    while (lo < cur && !t.emitStart.compare_exchange_weak(cur, lo)) {
    }
    cur = t.emitEnd.load();
    while (hi > cur && !t.emitEnd.compare_exchange_weak(cur, hi)) {
    }
}

void GVCFtyper::Streamer::loadTask(Locus end) {
    StreamTask& t = *loading;
    t.contig = contig;
    t.start = cut;
    t.writeFrom = writeStart;
    fetchRefWindow(ctx->reference, contig, cut, end, t.bases, t.refStart, t.refEnd);
    if (t.bases.empty() || end <= cut) {
        t.contig = nullptr;
        return;
    }
    t.end = end;
    t.emitStart = end;
    t.emitEnd = cut;
    t.output.clear();
    while (!queue.empty()) {
        StreamTask& o = *queue.front();
        if (o.busy.load() && (uint64_t)o.start + (uint64_t)algo->param.io_winsize >= end) break;
        writeTask(o);
        queue.pop_front();
    }
    const Locus L = queue.empty() ? cut : queue.front()->start;
    t.flags.reset(new std::atomic<uint8_t>[end - cut]);
    for (Locus p = 0; p < end - cut; ++p) t.flags[p].store(0, std::memory_order_relaxed);
    t.known.clear();
    t.limit = shardEnd;
    t.handedOn = false;
    {
        std::lock_guard<std::mutex> lock(loadMutex);
        t.loadDone = false;
        t.loadFailure = nullptr;
    }
    // One share per read, and one for this thread, given up once every read is posted.
    t.readersLeft.store((int)readerGroups.size() + (dbsnp ? 1 : 0) + 1);
    const Locus ws = cut;
    if (dbsnp) {
        VCFCache* db = dbsnp;
        StreamTask* tp = &t;
        readerPool->submit([this, db, tp, L, ws, end] {
            std::exception_ptr failure;
            try {
                static TimerStats* timer = getTimer("fetch_db");
                ScopedTimer scope(timer);
                db->load(L, end);
                db->getEvents(ws, end, tp->known);
            } catch (...) {
                failure = std::current_exception();
            }
            readerDone(*tp, failure);
        });
    }
    t.events.assign(algo->inputCaches.size(), std::vector<const VCFCache::Event*>());
    // Each group then reads on into the next window (never past the piece's end, which the windows read up
    // to anyway), so that its reading goes on while this thread waits for the other groups, cuts the window
    // and hands it over: otherwise every window would wait for its slowest group to read it from the start.
    const Locus ahead = (Locus)std::min<uint64_t>((uint64_t)end + windowLength, shardEnd);
    for (const std::unique_ptr<ReaderGroup>& gp : readerGroups) {
        ReaderGroup* g = gp.get();
        StreamTask* tp = &t;
        post(*g, [this, g, tp, L, ws, end] {
            std::exception_ptr failure;
            try {
                static TimerStats* timer = getTimer("fetch_vc");
                ScopedTimer scope(timer);
                if (g->failure) std::rethrow_exception(g->failure);
                for (size_t i = g->first; i < g->last; ++i) {
                    algo->inputCaches[i]->load(L, end);
                    algo->inputCaches[i]->getEvents(ws, end, tp->events[i]);
                    markTaskPositions(*tp, i);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            readerDone(*tp, failure);
        });
        if (ahead > end)
            post(*g, [this, g, L, ahead] {
                if (g->failure) return;
                static TimerStats* timer = getTimer("fetch_vc");
                ScopedTimer scope(timer);
                try {
                    for (size_t i = g->first; i < g->last; ++i) algo->inputCaches[i]->load(L, ahead);
                } catch (...) {
                    g->failure = std::current_exception();
                }
            });
    }
    readerDone(t, nullptr);
    while (!queue.empty()) {
        StreamTask& o = *queue.front();
        if (o.busy.load() && queue.size() <= (size_t)algo->param.io_qdepth) break;
        writeTask(o);
        queue.pop_front();
    }
}

void GVCFtyper::Streamer::post(ReaderGroup& g, std::function<void()> job) {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.jobs.push_back(std::move(job));
    if (g.running) return;
    g.running = true;
    readerPool->submit([this, &g] { runGroup(g); });
}

void GVCFtyper::Streamer::runGroup(ReaderGroup& g) {
    std::unique_lock<std::mutex> lock(g.mutex);
    while (!g.jobs.empty()) {
        std::function<void()> job = std::move(g.jobs.front());
        g.jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    g.running = false;
    g.idle.notify_all();
}

void GVCFtyper::Streamer::drainReaders() {
    std::exception_ptr failure;
    for (const std::unique_ptr<ReaderGroup>& gp : readerGroups) {
        std::unique_lock<std::mutex> lock(gp->mutex);
        gp->idle.wait(lock, [&] { return !gp->running; });
        if (gp->failure && !failure) failure = gp->failure;
        gp->failure = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

void GVCFtyper::Streamer::readerDone(StreamTask& t, std::exception_ptr failure) {
    if (failure) {
        std::lock_guard<std::mutex> lock(loadMutex);
        if (!t.loadFailure) t.loadFailure = failure;
    }
    if (t.readersLeft.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        std::lock_guard<std::mutex> lock(loadMutex);
        failure = t.loadFailure;
    }
    if (!failure) {
        try {
            handOn(t);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    {
        std::lock_guard<std::mutex> lock(loadMutex);
        t.loadFailure = failure;
        t.loadDone = true;
    }
    // The window may be gone once the lock is let go: only the streamer is touched from here on.
    loadCond.notify_all();
}

void GVCFtyper::Streamer::handOn(StreamTask& t) {
    Locus nextCut = t.end, nextLoaded = t.end;
    Locus es = std::max(t.emitStart.load(), t.start);
    Locus ee = t.emitEnd.load();
    if (t.end == t.refEnd) ee = std::min(ee, t.end);
    if (ee > t.end) {
        nextLoaded = ee;
        bool found = false;
        for (Locus p = t.end; p-- > t.start;)
            if (!(t.flags[p - t.start].load(std::memory_order_relaxed) & 2)) {
                nextCut = ee = p;
                found = true;
                break;
            }
        if (!found) ee = t.end;
    }
    // Records that run past the end of the walk are processed only up to it.
    ee = std::min(ee, t.limit);
    t.emitStart = es;
    t.emitEnd = ee;
    t.nextCut = nextCut;
    t.nextLoaded = nextLoaded;
    if (es >= ee) return;
    StreamTask* tp = &t;
    tp->busy = 1;
    tp->handedOn = true;
    tp->futures.push_back(sitePool->submit([this, tp] {
        StreamHandler* h = handlers[(size_t)thread_coop::thread_index()];
        try {
            h->processTask(*tp);
        } catch (...) {
            tp->busy = 0;
            throw;
        }
        tp->busy = 0;
    }));
}

void GVCFtyper::Streamer::dispatch() {
    StreamTask& t = *loading;
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(loadMutex);
        loadCond.wait(lock, [&] { return t.loadDone; });
        failure = t.loadFailure;
    }
    if (failure) std::rethrow_exception(failure);
    cut = t.nextCut;
    loaded = t.nextLoaded;
    if (t.handedOn) {
        queue.push_back(std::move(loading));
        loading.reset(new StreamTask());
    } else {
        t.events.clear();
        t.known.clear();
        t.contig = nullptr;
    }
}

void GVCFtyper::Streamer::writeTask(StreamTask& t) {
    thread_coop::wait_all(sitePool.get(), t.futures);
    IOHandle* out = writer->getOutput();
    for (const StreamTask::Output& o : t.output) {
        if (!contigWritten && writer->isPartial() && writer->current) {
            GQBlock lead;
            lead.reset(o.start);
            if (!lead.write(out, contig))
                throw RuntimeError(algo->name + ": failed to write to output file " + algo->output + ", " +
                                   out->strerror());
            writer->current->reset(out->seek(0, 1));
        }
        contigWritten = true;
        lastPos = o.start;
        lastEnd = o.end;
        out->write(o.text.data(), (int64_t)o.text.size());
        if (out->error())
            throw RuntimeError(algo->name + ": failed to write to output file " + algo->output + ", " + out->strerror());
        writer->addIndexEntry(o.start, o.end);
    }
    t.output.clear();
}
