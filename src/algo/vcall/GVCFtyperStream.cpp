// GVCFtyper streaming mode: the streamer that cuts each contig into windows, reads them on its reader pool,
// runs their sites on its site pool (one handler per thread) and writes finished windows in genome order.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include <sched.h>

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

bool isReferenceBlock(const VCFCache::Event* e) { return e->nonRefAlt(); }

// The processors this process may run on (its affinity mask), or all of them when the mask cannot be read.
int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1, (int)std::thread::hardware_concurrency());
}

}  // namespace

// ---- StreamHandler ------------------------------------------------------------------------------------------

GVCFtyper::StreamHandler::StreamHandler(Streamer& s)
    : Engine(*s.ctx, *s.algo), streamer(&s) {}

GVCFtyper::StreamHandler::~StreamHandler() = default;

void GVCFtyper::StreamHandler::exec(Locus, Locus) {
    throw RuntimeError("virtual void GVCFtyper::StreamHandler::exec(Locus, Locus)");
}

void GVCFtyper::StreamHandler::writeRecord(const VariantContext& rec) {
    // The line is made in the handler's scratch and handed on in a string of its own length.
    line.clear();
    rec.toText(line, *samples);
    outputList->push_back({line, (Locus)rec.pos, (Locus)rec.end});
}

void GVCFtyper::StreamTask::Record::makeEvent(VCFCache::Event& e) const {
    using Event = VCFCache::Event;
    // Parsing ended CHROM, POS and each column it found but the last with a zero, and the line with one.
    char* line = const_cast<char*>(text());
    e.line = line;
    e.pos = pos;
    e.end = end;
    const char* p = line + strlen(line) + 1;
    p += strlen(p) + 1;
    uint32_t k = 0;
    e.start[k++] = (uint32_t)(p - line);
    for (const uint32_t n = columns & Event::kColumnMask; k < n; ++k) {
        p += strlen(p) + 1;
        e.start[k] = (uint32_t)(p - line);
    }
    for (; k <= (uint32_t)Event::END; ++k) e.start[k] = length;
    e.start[Event::NCOLS] = columns;
}

bool GVCFtyper::StreamHandler::selectCopies(const StreamTask& task, std::vector<size_t>& cursor, Locus p) {
    using Record = StreamTask::Record;
    int starting = 0, covering = 0;
    for (size_t i = 0; i < task.records.size(); ++i) {
        const std::vector<const Record*>& list = task.records[i];
        size_t& k = cursor[i];
        while (k < list.size() && (Locus)list[k]->end <= p) ++k;
        const Record* startsHere = nullptr;
        const Record* covers = nullptr;
        for (size_t j = k; j < list.size() && (Locus)list[j]->pos <= p; ++j) {
            const Record* r = list[j];
            if ((Locus)r->end <= p) continue;
            if ((Locus)r->pos == p) {
                startsHere = r;
                break;
            }
            if (!covers) covers = r;
        }
        if (startsHere)
            ++starting;
        else if (covers)
            ++covering;
        const Record* r = startsHere ? startsHere : covers;
        const VCFCache::Event* e = nullptr;
        if (r) {
            size_t s = 2 * i;
            if (slotRecords[s] != r && slotRecords[s + 1] == r) {
                ++s;
            } else if (slotRecords[s] != r) {
                // The slot the input's current event does not use.
                if (inputs[i].record == &slots[s]) ++s;
                r->makeEvent(slots[s]);
                slotRecords[s] = r;
            }
            e = &slots[s];
        }
        inputs[i].setRecord(e);
    }
    return (starting > 0 || emitMode != 0) && starting + covering > 0;
}

void GVCFtyper::StreamHandler::processTask(StreamTask& task) {
    static TimerStats* timer = getTimer("call");
    ScopedTimer scope(timer, clockSampled);
    const Locus es = task.emitStart.load(), ee = task.emitEnd.load();
    // However the sites end, the record copies go back to the pool (nothing uses the events afterwards).
    struct Copies {
        Streamer* s;
        StreamTask& t;
        ~Copies() {
            for (auto& v : t.records) v.clear();
            s->giveChunks(t);
        }
    } copies{streamer, task};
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
    std::vector<size_t> cursor(task.records.size(), 0);
    slots.resize(2 * task.records.size());
    slotRecords.assign(2 * task.records.size(), nullptr);
    for (Locus n = es; n < ee; ++n) {
        const uint8_t f = task.flags[n - task.start].load(std::memory_order_relaxed);
        if (!f || !((f & 1) || emitMode != 0)) continue;
        if (selectCopies(task, cursor, n))
            processSite(task.contig, n, inputs, task.refStart, task.refEnd, task.bases, task.known);
    }
    for (SiteInput& s : inputs) s.reset();
    deletions.clear();
    outputList = nullptr;
}

// ---- the streamer's pools -----------------------------------------------------------------------------------

int GVCFtyper::streamSiteThreads(const AlgoContext& c) { return c.coop ? std::max(1, c.coop->thread_count()) : 1; }

int GVCFtyper::streamReaderThreads(int ioThreads, size_t inputs, int siteThreads) {
    const size_t readers = (size_t)std::max<long>(1, std::min<long>(ioThreads, (long)inputs));
    const size_t group = (inputs + readers - 1) / readers;
    const size_t groups = group == 0 ? 0 : (inputs + group - 1) / group;
    if (ioThreads <= (int)groups) return (int)readers;
    // The threads beyond the groups' inflate blocks ahead, on the processors that the groups and the site threads
    // (busy about a quarter of the time beside few inputs) leave: more only wait for the blocks to be posted, and
    // each post wakes one of them, which then takes a processor from a group's reads.
    const int ahead = std::max(1, usableProcessors() - (int)groups - siteThreads / 4);
    return std::min(ioThreads, (int)groups + ahead);
}

void GVCFtyper::startStreamPools() {
    // Starting threads takes the system a while for each: on two walker threads, beside the header reads.
    thread_coop* coop = ctx->coop;
    auto pools = std::make_unique<StreamPools>();
    pools->site.reset(new thread_coop());
    pools->reader.reset(new thread_coop());
    const int siteThreads = streamSiteThreads(*ctx);
    const int readerThreads = streamReaderThreads(param.io_threads, inputPaths.size(), siteThreads);
    thread_coop* site = pools->site.get();
    thread_coop* reader = pools->reader.get();
    pools->siteStarted = coop->submit([site, siteThreads] { site->start(siteThreads); });
    pools->readerStarted = coop->submit([reader, readerThreads] { reader->start(readerThreads); });
    streamPools = std::move(pools);
}

void GVCFtyper::StreamPools::wait() {
    if (siteStarted.valid()) siteStarted.get();
    if (readerStarted.valid()) readerStarted.get();
}

GVCFtyper::StreamPools::~StreamPools() {
    // The pools must not go while their threads are being started.
    if (siteStarted.valid()) siteStarted.wait();
    if (readerStarted.valid()) readerStarted.wait();
}

// ---- Streamer -----------------------------------------------------------------------------------------------

GVCFtyper::Streamer::Streamer(const AlgoContext& c, GVCFtyper& a) : ctx(&c), algo(&a) {
    const int threads = streamSiteThreads(c);
    Param& p = a.param;
    // Twice the site threads: a window waits queued for every running one, so that the site threads keep working
    // while this streamer's own thread (the serial stage: loading, cutting, writing) waits for a processor.
    if (p.io_qdepth <= 0) p.io_qdepth = 2 * threads;
    siteThreads = threads;
    if (p.io_winsize <= 0) p.io_winsize = 1000000;
    if (p.io_minskip <= 0) p.io_minskip = 2000;
    // Handles of its own: the walkers copy the run's handle while the windows are being read.
    if (c.reference) {
        reference.reset(new FAHandle(*c.reference));
        spanReference.reset(new FAHandle(*c.reference));
    }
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
    std::unique_ptr<StreamPools> pools = std::move(a.streamPools);
    if (pools) {
        pools->wait();
        sitePool = std::move(pools->site);
        readerPool = std::move(pools->reader);
    } else {
        sitePool.reset(new thread_coop());
        sitePool->start(threads);
    }
    // The output is written on the merger thread while the walkers may all wait for their turn (at most six
    // pending pieces), so its blocks are compressed on the site pool: on the walkers' pool, a writer waiting
    // for its oldest block would wait for ever.
    if (threads > 1) compressOnSitePool = writer->setThreadCoop(sitePool.get()) > 0;
    // Windows of about kWindowInputBases input bases: the same work and record memory per window at any number
    // of inputs, and the queue's span (io_qdepth windows) within io_winsize. With few inputs they are at most
    // kMaxWindowBases long: the records of every window from the oldest one whose sites run to the one being
    // read ahead are held (more of them since the reads run on from window to window without waiting for this
    // thread), and few dense inputs (a Haplotyper gVCF has a record every few bases) gain nothing from longer
    // ones but that memory. Up to about a hundred inputs they are kMaxWindowBases long; a window of a large cohort
    // holds every input's blocks while it is read, and shorter ones cost it a few per cent of speed. Inputs read
    // on a guess hold only the window being read and the one guessed after it (no group reads ahead), so their
    // windows may be kGuessWindowBases long, for half the hand-offs per base.
    guessDepth = a.inputCaches.size() <= kGuessMaxInputs ? kGuessDepth : 0;
    const uint64_t inputs = std::max<size_t>(1, a.inputCaches.size());
    const uint64_t spanShare = std::max(1, p.io_winsize / std::max(1, p.io_qdepth));
    const uint64_t longest = guessDepth > 0 ? kGuessWindowBases : kMaxWindowBases;
    windowLength = (Locus)std::clamp<uint64_t>(kWindowInputBases / inputs, 1, std::min<uint64_t>(spanShare, longest));
    if (dbsnp) dbsnpGroup.reset(new ReaderGroup());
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
    if (!readerPool) {
        readerPool.reset(new thread_coop());
        readerPool->start(streamReaderThreads(p.io_threads, n, threads));
    }
    // While few inputs are read, inflating and parsing their blocks keeps every reader thread busy and the site
    // threads about half of the time (the sites are little work beside it): a block that would wait behind busy
    // readers goes to an idle site thread, when the processors can run the readers and half the site threads at
    // once (otherwise that thread would only take a processor from a reader).
    // A read that waits for a block being inflated holds a reader thread the inflating could use: with fewer
    // reader threads than two per group the read gives its thread up instead (see parkGroup). With more, a
    // thread given up buys nothing, and the groups' reads would only move between threads more often.
    parkReads = inflateAhead && guessDepth > 0 && readerPool->thread_count() > 1 &&
                (size_t)readerPool->thread_count() < 2 * readerGroups.size();
    if (inflateAhead) {
        const bool spareSites = threads > 1 && readerPool->thread_count() + threads / 2 <= usableProcessors();
        thread_coop* spare = spareSites ? sitePool.get() : nullptr;
        for (VCFCache* c : a.inputCaches) c->readAhead(readerPool.get(), kReadAheadBlocks, spare);
    } else if (a.inputCaches.size() <= kWholeBlockInputs) {
        // No thread inflates ahead (a reader thread per group at most): each reader parses its few inputs' blocks
        // whole as it inflates them, as a walker does, instead of line by line as it copies them.
        for (VCFCache* c : a.inputCaches) c->parseWholeBlocks();
    }
}


void GVCFtyper::Streamer::beginStop() {
    if (stopping) return;
    stopping = true;
    // No window starts from now on; one still being read ends first (its reads and sites use the pools).
    {
        std::unique_lock<std::mutex> lock(planMutex);
        halted = true;
        planCond.wait(lock, [&] { return !loading && voided.empty(); });
    }
    // The blocks written from now on (the end of the output) are compressed on the walkers' pool again.
    if (compressOnSitePool) writer->setThreadCoop(ctx->coop);
    algo->writer = writer;
    algo->dbsnp = dbsnp;
    algo->given = given;
    writer = nullptr;
    dbsnp = nullptr;
    given = nullptr;
}

GVCFtyper::Streamer::~Streamer() {
    beginStop();
    // The pools run what is queued before their threads leave; nothing still uses the tasks afterwards. Both
    // pools' threads leave at once.
    sitePool->beginStop();
    readerPool->beginStop();
    sitePool->stop();
    readerPool->stop();
    // A span read still queued ran before the site pool's threads left.
    if (nextRefSpanRead.valid()) nextRefSpanRead.wait();
    // The caches outlive the reader pool: later reads (none in a streaming run) inflate their blocks themselves.
    for (VCFCache* c : algo->inputCaches) c->readAhead(nullptr, 0);
    for (StreamHandler* h : handlers) delete h;
    queue.clear();
    spareTasks.clear();
    for (char* c : spareChunks) free(c);
    spareChunks.clear();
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
    const bool begins = shard.contig != contig;
    bool continues;
    {
        std::lock_guard<std::mutex> lock(planMutex);
        continues = !begins && !steps.empty() && planOpen && steps[0] == planEnd;
    }
    // A piece that adjoins the plan's last one joins the plan while the chain runs; anything else waits for
    // the windows before it (cut and loaded are settled once the chain is idle).
    if (!continues) {
        drainChain();
        if (begins) {
            if (contig) {
                finishWalk();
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
            planOpen = false;
            return;
        }
        // A piece after a gap, or one that begins a work item of its own (an interval of the run's list), is
        // walked apart from the pieces before it, as a walker's engine walks it: the walk before it ends at its
        // last piece's end, and its own starts at its start, where the records that began before it only
        // cover positions (the deletions of the interval before are not carried into it).
        if (!begins && (loaded < steps[0] || !continuesWorkItem(shard))) {
            if (shard.start != steps[0]) throw RuntimeError("shard.start == steps[0]");
            finishWalk();
            if ((uint64_t)loaded + (uint64_t)algo->param.io_minskip < shard.start) writeQueue();
            cut = writeStart = shard.start;
            loaded = std::max(loaded, shard.start);
        }
    }
    {
        std::lock_guard<std::mutex> lock(planMutex);
        plan.push_back(PlanPiece{steps, 1});
        planOpen = true;
        planEnd = steps.back();
    }
    startChain();
    // Back to the walkers once the chain has reached this piece: the next one joins the plan before the chain
    // runs out of it.
    serve([&] { return plan.size() <= 1; });
}

void GVCFtyper::Streamer::finish() {
    if (finished) return;
    finished = true;
    if (!contig) return;
    drainChain();
    finishWalk();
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
            if (reference && reference->fetch(contig, lastEnd, lastEnd + 1, &base) != 1) base = '.';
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

void GVCFtyper::Streamer::writeFront(std::unique_lock<std::mutex>& lock) {
    StreamTask* t = queue.front().get();
    lock.unlock();
    writeTask(*t);
    lock.lock();
    std::unique_ptr<StreamTask> done = std::move(queue.front());
    queue.pop_front();
    recycle(std::move(done));
}

void GVCFtyper::Streamer::writeQueue() {
    std::unique_lock<std::mutex> lock(planMutex);
    while (!queue.empty()) writeFront(lock);
}

void GVCFtyper::Streamer::serve(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(planMutex);
    for (;;) {
        if (chainFailure) std::rethrow_exception(chainFailure);
        if (!queue.empty() && !queue.front()->busy.load()) {
            writeFront(lock);
            continue;
        }
        if (stalled) {
            if (mayStart(stallEnd)) {
                stalled = false;
                StreamTask* t = startNext(lock, stallEnd);
                if (t) {
                    lock.unlock();
                    windowRead(t);
                    lock.lock();
                }
            } else if (!queueAllows(stallEnd)) {
                // The oldest window holds the chain back: wait for its sites.
                writeFront(lock);
            } else {
                // Enough windows wait for the site threads: wait for one's sites to end.
                planCond.wait(lock);
            }
            continue;
        }
        if (done()) return;
        planCond.wait(lock);
    }
}

void GVCFtyper::Streamer::startChain() {
    std::unique_lock<std::mutex> lock(planMutex);
    if (loading || stalled) return;
    StreamTask* t = startNext(lock, 0);
    lock.unlock();
    if (t) windowRead(t);
}

void GVCFtyper::Streamer::drainChain() {
    startChain();
    serve([&] { return !loading && plan.empty() && voided.empty(); });
}

void GVCFtyper::Streamer::finishWalk() {
    // A window cut back before a variant record that crosses its end leaves the record to the next window,
    // which a walk's end does not have: the rest goes in one last window, which processes such records whole
    // (the sites after the walk's end are not processed).
    if (cut >= loaded) return;
    {
        std::unique_lock<std::mutex> lock(planMutex);
        while (!mayStart(loaded)) writeFront(lock);
        StreamTask* t = startNext(lock, loaded, true);
        lock.unlock();
        if (t) windowRead(t);
    }
    drainChain();
}

bool GVCFtyper::Streamer::mayStart(Locus end) const {
    if (queue.empty()) return true;
    return queueAllows(end) && busyWindows.load() < siteThreads + kWaitingWindows;
}

bool GVCFtyper::Streamer::queueAllows(Locus end) const {
    if (queue.empty()) return true;
    return queue.size() <= (size_t)algo->param.io_qdepth &&
           (uint64_t)queue.front()->start + (uint64_t)algo->param.io_winsize >= end;
}

bool GVCFtyper::Streamer::pickEnd(Locus& end) {
    while (!plan.empty()) {
        PlanPiece& p = plan.front();
        shardEnd = p.steps.back();
        Locus found = 0;
        while (!found && p.next < p.steps.size()) {
            const Locus s = p.steps[p.next++];
            // Steps are joined into windows of at least windowLength bases (the piece's last boundary always ends
            // one): every window costs a round trip through both pools, and with many inputs a step's window is
            // too little work to keep the site threads fed.
            const bool last = p.next == p.steps.size();
            if (s >= loaded && s > cut && (last || (uint64_t)s >= (uint64_t)cut + windowLength)) found = s;
        }
        if (p.next == p.steps.size()) {
            plan.pop_front();
            planCond.notify_all();
        }
        if (found) {
            end = found;
            return true;
        }
    }
    return false;
}

GVCFtyper::StreamTask* GVCFtyper::Streamer::startNext(std::unique_lock<std::mutex>& lock, Locus end, bool last) {
    for (bool given = end != 0;; given = false, end = 0) {
        if (halted || chainFailure || (!given && !pickEnd(end))) {
            planCond.notify_all();
            return nullptr;
        }
        if (!mayStart(end)) {
            stalled = true;
            stallEnd = end;
            planCond.notify_all();
            return nullptr;
        }
        std::unique_ptr<StreamTask> t = takeTask(cut, shardEnd);
        t->last = given && last;
        StreamTask* tp = t.get();
        // The input caches keep what this window uses (the windows handed on hold copies of their records, or
        // are kept until their site tasks have made them: keepFrom), the dbsnp cache what the windows whose
        // sites still run use (a window waiting to be written needs none of it); without guessed windows each
        // group reads on to where the next window will end, so that its reading goes on while the other groups
        // end theirs.
        Locus knownFrom = cut;
        for (const std::unique_ptr<StreamTask>& q : queue)
            if (q->busy.load()) {
                knownFrom = q->start;
                break;
            }
        const Locus readTo = nextWindowEnd(end);
        const Locus keep = keepFrom(cut);
        loading = std::move(t);
        lock.unlock();
        bool ok = false;
        std::exception_ptr failure;
        try {
            ok = prepareTask(*tp, end);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!ok) {
            lock.lock();
            if (failure && !chainFailure) chainFailure = failure;
            recycle(std::move(loading));
            continue;
        }
        postReads(*tp, keep, knownFrom, readTo);
        // This thread's share keeps the window from being handed on while the guess after it is posted.
        lock.lock();
        startAheads(lock);
        lock.unlock();
        const bool last = release(*tp, nullptr);
        lock.lock();
        return last ? tp : nullptr;
    }
}

bool GVCFtyper::Streamer::peekEnd(Locus cutAt, Locus loadedAt, Locus& end, Locus& pieceEnd) const {
    // As pickEnd.
    for (const PlanPiece& p : plan)
        for (size_t i = p.next; i < p.steps.size(); ++i) {
            const Locus s = p.steps[i];
            const bool last = i + 1 == p.steps.size();
            if (s >= loadedAt && s > cutAt && (last || (uint64_t)s >= (uint64_t)cutAt + windowLength)) {
                end = s;
                pieceEnd = p.steps.back();
                return true;
            }
        }
    return false;
}

void GVCFtyper::Streamer::startAheads(std::unique_lock<std::mutex>& lock) {
    while (loading && aheads.size() < guessDepth && guessHeld && !halted && !chainFailure) {
        const StreamTask& before = aheads.empty() ? *loading : *aheads.back();
        Locus end = 0, pieceEnd = 0;
        if (!peekEnd(before.end, before.end, end, pieceEnd)) return;
        // Within the queue's limits once the windows before it are queued: at most io_qdepth windows queued and
        // read, no more than io_winsize behind its end.
        const Locus oldest = queue.empty() ? loading->start : queue.front()->start;
        if (queue.size() + aheads.size() + 1 > (size_t)algo->param.io_qdepth ||
            (uint64_t)oldest + (uint64_t)algo->param.io_winsize < end)
            return;
        // Nor while reading waits for the site pool (see mayStart).
        if (!queue.empty() && busyWindows.load() >= siteThreads + kWaitingWindows) return;
        std::unique_ptr<StreamTask> t = takeTask(before.end, pieceEnd);
        StreamTask* tp = t.get();
        // The input caches keep the records of the loading window too (it is not handed on yet) and of those
        // still to be copied, the dbsnp cache those of the windows whose sites still run.
        const Locus keep = keepFrom(loading->start);
        Locus knownFrom = loading->start;
        for (const std::unique_ptr<StreamTask>& q : queue)
            if (q->busy.load()) {
                knownFrom = std::min(knownFrom, q->start);
                break;
            }
        const Locus readTo = nextWindowEnd(end);
        aheads.push_back(std::move(t));
        lock.unlock();
        bool ok = false;
        try {
            ok = prepareTask(*tp, end);
        } catch (...) {
            // The window is read again once it is known where it starts, and fails then.
        }
        // The poster's share stays with the window until the one before it is handed on.
        if (ok) postReads(*tp, keep, knownFrom, readTo);
        lock.lock();
        if (!ok) {
            recycle(std::move(aheads.back()));
            aheads.pop_back();
            return;
        }
    }
}

void GVCFtyper::Streamer::voidAheads() {
    while (!aheads.empty()) {
        StreamTask* t = aheads.front().get();
        voided.push_back(std::move(aheads.front()));
        aheads.pop_front();
        if (release(*t, nullptr)) dropVoided(t);
    }
}

bool GVCFtyper::Streamer::dropVoided(StreamTask* t) {
    for (size_t i = 0; i < voided.size(); ++i)
        if (voided[i].get() == t) {
            std::unique_ptr<StreamTask> done = std::move(voided[i]);
            voided.erase(voided.begin() + (ptrdiff_t)i);
            recycle(std::move(done));
            planCond.notify_all();
            return true;
        }
    return false;
}

Locus GVCFtyper::Streamer::nextWindowEnd(Locus end) const {
    // The first step of the plan a window length after end (where the next window ends unless a record
    // crossing end moves its start back), else the plan's end: never past the walk.
    const uint64_t least = (uint64_t)end + windowLength;
    for (const PlanPiece& p : plan)
        for (size_t i = p.next; i < p.steps.size(); ++i)
            if (p.steps[i] >= least) return p.steps[i];
    return planOpen ? std::max(planEnd, shardEnd) : shardEnd;
}

bool GVCFtyper::Streamer::prepareTask(StreamTask& t, Locus end) {
    fetchWindowBases(t, end);
    if (t.bases.empty() || end <= t.start) return false;
    t.end = end;
    t.emitStart = end;
    t.emitEnd = t.start;
    t.variantEnd = t.start;
    t.output.clear();
    const Locus length = end - t.start;
    if (t.flagsLength < length) {
        t.flags.reset(new std::atomic<uint8_t>[length]);
        t.flagsLength = length;
    }
    for (Locus p = 0; p < length; ++p) t.flags[p].store(0, std::memory_order_relaxed);
    t.known.clear();
    t.handedOn = false;
    t.loadFailure = nullptr;
    t.records.resize(algo->inputCaches.size());
    for (auto& v : t.records) v.clear();
    t.loadEvents.resize(algo->inputCaches.size());
    t.loadSpans.resize(algo->inputCaches.size());
    for (auto& v : t.loadSpans) v.clear();
    {
        std::lock_guard<std::mutex> lock(chunkMutex);
        for (auto& v : t.loadEvents) {
            v.clear();
            if (v.capacity() == 0 && !spareEventLists.empty()) {
                v = std::move(spareEventLists.back());
                spareEventLists.pop_back();
            }
        }
    }
    return true;
}

bool GVCFtyper::Streamer::RefSpan::holds(const char* c, Locus from, Locus to) const {
    if (contig != c || from < start || from >= to) return false;
    const uint64_t spanEnd = (uint64_t)start + bases.size();
    return to <= spanEnd || (clipped && from <= spanEnd);
}

void GVCFtyper::Streamer::fetchWindowBases(StreamTask& t, Locus& end) {
    // The same bases and bounds as fetchRefWindow's: [start - 10, end + 110), clipped at the contig end.
    const Locus from = t.start < 10 ? 0 : t.start - 10;
    const Locus to = end + 110 < end ? UINT32_MAX : end + 110;
    if (nextRefSpanRead.valid() &&
        nextRefSpanRead.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        nextRefSpanRead.get();
        // The span read last starts at a later window than the one before it (windows only go forward).
        if (nextRefSpan.contig) std::swap(refSpan, nextRefSpan);
    }
    const bool held = refSpan.holds(t.contig, from, to);
    if (held) {
        const Locus spanEnd = refSpan.start + (Locus)refSpan.bases.size();
        t.refStart = from;
        t.refEnd = std::max(from, std::min(to, spanEnd));
        const char* first = refSpan.bases.data() + (from - refSpan.start);
        t.bases.assign(first, first + (t.refEnd - from));
        end = std::min(end, t.refEnd);
    } else {
        fetchRefWindow(reference.get(), t.contig, t.start, end, t.bases, t.refStart, t.refEnd);
    }
    // The next span is read from this window on once the windows are past the middle of this one (or beyond it);
    // windows of a quarter of a span or more read their own bases.
    const bool wanted = held ? !refSpan.clipped && (uint64_t)to > (uint64_t)refSpan.start + kRefSpanBases / 2
                             : from < to && to - from <= kRefSpanBases / 4;
    if (!wanted || nextRefSpanRead.valid() || !spanReference || !sitePool) return;
    nextRefSpan.contig = nullptr;
    const char* c = t.contig;
    try {
        nextRefSpanRead = sitePool->submit([this, c, from] {
            RefSpan& s = nextRefSpan;
            const Locus spanTo = (uint64_t)from + kRefSpanBases > UINT32_MAX ? UINT32_MAX : from + kRefSpanBases;
            s.bases.resize(spanTo - from);
            const int got = spanReference->fetch(c, from, spanTo, s.bases.data());
            if (got < 0) {
                // Left to the windows' own reads, which report the failure.
                s.bases.clear();
                return;
            }
            s.clipped = (size_t)got < s.bases.size();
            s.bases.resize((size_t)got);
            s.start = from;
            s.contig = c;
        });
    } catch (...) {
        // The windows read their own bases.
    }
}

void GVCFtyper::Streamer::postReads(StreamTask& t, Locus keepFrom, Locus knownFrom, Locus ahead) {
    const Locus L = keepFrom, K = knownFrom, ws = t.start, end = t.end;
    StreamTask* tp = &t;
    // The poster's own share, given up by the caller once every read is posted, keeps the count above zero
    // while the reads are posted; each read's share is taken before it is posted.
    t.readersLeft.store(1);
    std::vector<ReaderGroup*> starts;
    auto shared = [&](const std::function<void()>& postIt) {
        t.readersLeft.fetch_add(1);
        try {
            postIt();
        } catch (...) {
            t.readersLeft.fetch_sub(1);
            throw;
        }
    };
    try {
        if (dbsnp) {
            VCFCache* db = dbsnp;
            shared([&] { post(*dbsnpGroup, [this, db, tp, K, ws, end]() -> StreamTask* {
                std::exception_ptr failure;
                try {
                    static TimerStats* timer = getTimer("fetch_db");
                    ScopedTimer scope(timer, clockSampled);
                    db->load(K, end);
                    db->getEvents(ws, end, tp->known);
                } catch (...) {
                    failure = std::current_exception();
                }
                return release(*tp, failure) ? tp : nullptr;
            }, &starts); });
        }
        for (const std::unique_ptr<ReaderGroup>& gp : readerGroups) {
            ReaderGroup* g = gp.get();
            // next: the group's first input not read yet (a parked read goes on from there).
            shared([&] { post(*g, [this, g, tp, L, ws, end, next = g->first]() mutable -> StreamTask* {
                std::exception_ptr failure;
                try {
                    static TimerStats* timer = getTimer("fetch_vc");
                    ScopedTimer scope(timer, clockSampled);
                    if (g->failure) std::rethrow_exception(g->failure);
                    for (; next < g->last; ++next) {
                        if (parkGroup(*g, next, L, end)) return nullptr;
                        algo->inputCaches[next]->load(L, end);
                        algo->inputCaches[next]->getEvents(ws, end, tp->loadEvents[next]);
                        markTaskPositions(*tp, next);
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                return release(*tp, failure) ? tp : nullptr;
            }, &starts); });
            if (ahead > end && guessDepth == 0)
                post(*g, [this, g, L, ahead]() -> StreamTask* {
                    if (g->failure) return nullptr;
                    static TimerStats* timer = getTimer("fetch_vc");
                    ScopedTimer scope(timer, clockSampled);
                    try {
                        for (size_t i = g->first; i < g->last; ++i) algo->inputCaches[i]->load(L, ahead);
                    } catch (...) {
                        g->failure = std::current_exception();
                    }
                    return nullptr;
                });
        }
    } catch (...) {
        // A read that could not be posted fails the window (the posted ones end as usual).
        std::lock_guard<std::mutex> lock(loadMutex);
        if (!t.loadFailure) t.loadFailure = std::current_exception();
    }
    startGroups(starts);
}

void GVCFtyper::Streamer::markTaskPositions(StreamTask& t, size_t input) {
    const Locus ws = t.start, we = t.end;
    const bool variantMode = algo->emitMode == 0;
    Locus lo = UINT32_MAX, hi = 0, variantHi = 0;
    StreamTask::Spans& spans = t.loadSpans[input];
    spans.clear();
    // Only for inputs read on a guess, whose records one thread copies: a large cohort's groups copy their
    // own inputs' records, and spans beside every input's events would only add to its memory.
    const bool noteSpans = guessDepth > 0;
    const std::vector<const VCFCache::Event*>& events = t.loadEvents[input];
    // Spans written through a plain pointer: the vector's own end would be stored and read again per event.
    if (noteSpans) spans.resize(events.size());
    StreamTask::Span* span = spans.data();
    for (size_t j = 0; j < events.size(); ++j) {
        const VCFCache::Event* e = events[j];
        if (noteSpans) span[j] = {e->pos, e->end};
        const Locus s = (Locus)e->pos, end = (Locus)e->end;
        if (end <= ws || s >= we) continue;
        const Locus stop = std::min(end, we);
        if (s >= ws && !isReferenceBlock(e)) {
            t.flags[s - ws].fetch_or(1, std::memory_order_relaxed);
            for (Locus p = s + 1; p < stop; ++p) t.flags[p - ws].fetch_or(2, std::memory_order_relaxed);
            variantHi = std::max(variantHi, end);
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
    cur = t.variantEnd.load();
    while (variantHi > cur && !t.variantEnd.compare_exchange_weak(cur, variantHi)) {
    }
}

bool GVCFtyper::Streamer::release(StreamTask& t, std::exception_ptr failure) {
    if (failure) {
        std::lock_guard<std::mutex> lock(loadMutex);
        if (!t.loadFailure) t.loadFailure = failure;
    }
    return t.readersLeft.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void GVCFtyper::Streamer::windowRead(StreamTask* t) {
    // A loop, not a call per window: a window whose reads all end before its poster gives up its share is
    // gone on with here, and so on.
    while (t) {
        {
            std::lock_guard<std::mutex> lock(planMutex);
            if (dropVoided(t)) return;
        }
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(loadMutex);
            failure = t->loadFailure;
        }
        if (!failure) {
            try {
                handOn(*t);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        t = advance(*t, failure);
    }
}

void GVCFtyper::Streamer::handOn(StreamTask& t) {
    Locus nextCut = t.end, nextLoaded = t.end;
    Locus es = std::max(t.emitStart.load(), t.start);
    Locus ee = t.emitEnd.load();
    if (t.end == t.refEnd) ee = std::min(ee, t.end);
    // Records that only cover positions (reference blocks, records from before the window) are taken up by the
    // next window as records from before it: only a variant record that starts here and crosses the end moves
    // the cut back, and the next window then reads on past its end.
    const Locus variantEnd = t.variantEnd.load();
    if (ee > t.end && (t.last || variantEnd <= t.end)) {
        // In a last window nothing reads the records after it: each variant record starting in it is processed
        // here whole.
        ee = t.end;
    } else if (ee > t.end) {
        nextLoaded = variantEnd;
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
    // Inputs read on a guess: the site task copies the records (see copyRecords), off the chain.
    if (guessDepth > 0)
        t.uncopied = 1;
    else
        copyRecords(t, es, ee, sitesBefore);
    StreamTask* tp = &t;
    tp->busy = 1;
    busyWindows.fetch_add(1);
    tp->handedOn = true;
    tp->futures.push_back(sitePool->submit([this, tp, es, ee] {
        // However the sites end, the streamer learns that the window may be written.
        struct Done {
            Streamer* s;
            StreamTask* t;
            ~Done() {
                t->uncopied = 0;
                s->busyWindows.fetch_sub(1);
                t->busy = 0;
                s->siteDone(*t);
            }
        } done{this, tp};
        StreamHandler* h = handlers[(size_t)thread_coop::thread_index()];
        if (tp->uncopied.load()) {
            copyRecords(*tp, es, ee, h->sitesBefore);
            tp->uncopied = 0;
        }
        h->processTask(*tp);
    }));
}

Locus GVCFtyper::Streamer::keepFrom(Locus from) const {
    for (const std::unique_ptr<StreamTask>& q : queue)
        if (q->uncopied.load()) return std::min(from, q->start);
    return from;
}

void GVCFtyper::Streamer::copyRecords(StreamTask& t, Locus es, Locus ee, std::vector<uint32_t>& sitesBefore) {
    static TimerStats* timer = getTimer("copy_vc");
    ScopedTimer scope(timer, clockSampled);
    // The sites: the positions that StreamHandler::processTask selects records at (or more of them: the
    // intervals are applied there).
    const Locus length = ee - es;
    sitesBefore.resize((size_t)length + 1);
    sitesBefore[0] = 0;
    const bool variantMode = algo->emitMode == 0;
    for (Locus n = 0; n < length; ++n) {
        const uint8_t f = t.flags[es + n - t.start].load(std::memory_order_relaxed);
        sitesBefore[n + 1] = sitesBefore[n] + (f && ((f & 1) || !variantMode) ? 1 : 0);
    }
    // With guessed windows the reader pool holds their reads, and copy jobs would wait behind them; their inputs
    // are few, so this thread (their site task's) copies them all.
    if (readerGroups.size() < 2 || guessDepth > 0) {
        copyInputRecords(t, 0, t.records.size(), es, ee, sitesBefore);
        return;
    }
    std::vector<std::function<void()>> jobs;
    jobs.reserve(readerGroups.size());
    StreamTask* tp = &t;
    for (const std::unique_ptr<ReaderGroup>& g : readerGroups) {
        const size_t first = g->first, last = g->last;
        jobs.emplace_back([this, tp, first, last, es, ee, &sitesBefore] {
            copyInputRecords(*tp, first, last, es, ee, sitesBefore);
        });
    }
    thread_coop::run_batch(readerPool.get(), jobs);
}

void GVCFtyper::Streamer::copyInputRecords(StreamTask& t, size_t first, size_t last, Locus es, Locus ee,
                                           const std::vector<uint32_t>& sitesBefore) {
    using Event = VCFCache::Event;
    const auto offset = [&](Locus x) { return (size_t)(std::clamp(x, es, ee) - es); };
    char* chunk = nullptr;
    size_t used = 0;
    for (size_t i = first; i < last; ++i) {
        std::vector<const Event*>& list = t.loadEvents[i];
        // The sites take, at each site, the first record that starts there or else the first that covers it,
        // scanning from the first record not yet ended up to the first that starts after the site (positions
        // as Locus). A record that covers no site is never taken, and without it the scans see the same
        // records, unless it starts after a later record (a file out of order, or a record at POS 0), where it
        // may end a scan: such records are kept too. The kept ones gather at the back of the list, walked from
        // its end.
        size_t w = list.size();
        Locus laterStart = UINT32_MAX;
        // Each record's pos and end come from the spans noted beside the events when there are any.
        const StreamTask::Spans& spans = t.loadSpans[i];
        auto keep = [&](auto span) {
            for (size_t j = list.size(); j-- > 0;) {
                const auto [pos, end] = span(j);
                if (sitesBefore[offset(end)] > sitesBefore[offset(pos)] || pos > laterStart) list[--w] = list[j];
                laterStart = std::min(laterStart, pos);
            }
        };
        if (spans.size() == list.size())
            keep([&](size_t j) { return std::pair<Locus, Locus>((Locus)spans[j].pos, (Locus)spans[j].end); });
        else
            keep([&](size_t j) { return std::pair<Locus, Locus>((Locus)list[j]->pos, (Locus)list[j]->end); });
        std::vector<const StreamTask::Record*>& out = t.records[i];
        out.reserve(list.size() - w);
        for (size_t j = w; j < list.size(); ++j) {
            const Event* e = list[j];
            const size_t textBytes = e->start[Event::END];  // the line with its terminator
            const size_t bytes = (sizeof(StreamTask::Record) + textBytes + 3) & ~size_t(3);
            char* at;
            if (bytes > kRecordChunkBytes) {
                at = static_cast<char*>(malloc(bytes));
                if (!at) throw std::bad_alloc();
                std::lock_guard<std::mutex> lock(chunkMutex);
                t.largeRecords.push_back(at);
            } else {
                if (!chunk || used + bytes > kRecordChunkBytes) {
                    chunk = takeChunk(t);
                    used = 0;
                }
                at = chunk + used;
                used += bytes;
            }
            auto* copy = new (at) StreamTask::Record{e->pos, e->end, (uint32_t)textBytes, e->start[Event::NCOLS]};
            memcpy(copy->text(), e->line, textBytes);
            out.push_back(copy);
        }
        giveEventList(list);
    }
}

void GVCFtyper::Streamer::giveEventList(std::vector<const VCFCache::Event*>& list) {
    list.clear();
    if (list.capacity() == 0) return;
    std::lock_guard<std::mutex> lock(chunkMutex);
    // Enough for the windows read at once (the one being read and those guessed after it), each every input's.
    if (spareEventLists.size() < (guessDepth + 2) * algo->inputCaches.size()) spareEventLists.push_back(std::move(list));
    list = std::vector<const VCFCache::Event*>();
}

char* GVCFtyper::Streamer::takeChunk(StreamTask& t) {
    std::lock_guard<std::mutex> lock(chunkMutex);
    char* c = nullptr;
    if (!spareChunks.empty()) {
        c = spareChunks.back();
        spareChunks.pop_back();
    } else {
        c = static_cast<char*>(malloc(kRecordChunkBytes));
        if (!c) throw std::bad_alloc();
    }
    t.chunks.push_back(c);
    return c;
}

void GVCFtyper::Streamer::giveChunks(StreamTask& t) {
    std::lock_guard<std::mutex> lock(chunkMutex);
    for (char* c : t.largeRecords) free(c);
    t.largeRecords.clear();
    spareChunks.insert(spareChunks.end(), t.chunks.begin(), t.chunks.end());
    t.chunks.clear();
}

GVCFtyper::StreamTask* GVCFtyper::Streamer::advance(StreamTask& t, std::exception_ptr failure) {
    std::unique_lock<std::mutex> lock(planMutex);
    std::unique_ptr<StreamTask> done = std::move(loading);
    if (failure) {
        if (!chainFailure) chainFailure = failure;
        recycle(std::move(done));
        voidAheads();
        planCond.notify_all();
        return nullptr;
    }
    cut = t.nextCut;
    loaded = t.nextLoaded;
    guessHeld = cut == t.end && loaded == t.end;
    if (t.handedOn) {
        queue.push_back(std::move(done));
        if (!queue.front()->busy.load()) planCond.notify_all();
    } else {
        recycle(std::move(done));
    }
    if (!aheads.empty()) {
        StreamTask* next = aheads.front().get();
        Locus end = 0, pieceEnd = 0;
        if (guessHeld && !halted && !chainFailure && peekEnd(cut, loaded, end, pieceEnd) && end == next->end &&
            pieceEnd == next->limit && next->start == cut && pickEnd(end)) {
            loading = std::move(aheads.front());
            aheads.pop_front();
            startAheads(lock);
            return release(*next, nullptr) ? next : nullptr;
        }
        voidAheads();
    }
    return startNext(lock, 0);
}

void GVCFtyper::Streamer::siteDone(StreamTask& t) {
    std::lock_guard<std::mutex> lock(planMutex);
    if (stalled || (!queue.empty() && queue.front().get() == &t)) planCond.notify_all();
}

std::unique_ptr<GVCFtyper::StreamTask> GVCFtyper::Streamer::takeTask(Locus start, Locus limit) {
    std::unique_ptr<StreamTask> t;
    if (spareTasks.empty()) {
        t.reset(new StreamTask());
    } else {
        t = std::move(spareTasks.back());
        spareTasks.pop_back();
    }
    t->contig = contig;
    t->start = start;
    t->writeFrom = writeStart;
    t->limit = limit;
    t->last = false;
    return t;
}

void GVCFtyper::Streamer::recycle(std::unique_ptr<StreamTask> t) {
    if (!t) return;
    t->contig = nullptr;
    t->output.clear();
    t->known.clear();
    for (auto& v : t->records) v.clear();
    for (auto& v : t->loadEvents) giveEventList(v);
    for (auto& v : t->loadSpans) v.clear();
    giveChunks(*t);
    t->futures.clear();
    t->handedOn = false;
    if (spareTasks.size() < (size_t)algo->param.io_qdepth + 2) spareTasks.push_back(std::move(t));
}

void GVCFtyper::Streamer::post(ReaderGroup& g, std::function<StreamTask*()> job, std::vector<ReaderGroup*>* starts) {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.jobs.push_back(std::move(job));
    if (g.running) return;
    g.running = true;
    if (starts) {
        starts->push_back(&g);
        return;
    }
    thread_coop::post(readerPool.get(), [this, &g] { runGroup(g); });
}

void GVCFtyper::Streamer::startGroups(std::vector<ReaderGroup*>& starts) {
    if (starts.empty()) return;
    std::vector<ReaderGroup*> groups;
    groups.swap(starts);
    // A group that no task could be made for runs here: its reads are queued and it is marked running.
    auto startAll = [this](const std::vector<ReaderGroup*>& gs, size_t from) {
        std::vector<ReaderGroup*> left;
        for (size_t i = from; i < gs.size(); ++i) {
            ReaderGroup* g = gs[i];
            try {
                thread_coop::post(readerPool.get(), [this, g] { runGroup(*g); });
            } catch (...) {
                left.push_back(g);
            }
        }
        for (ReaderGroup* g : left) runGroup(*g);
    };
    if (groups.size() == 1) {
        startAll(groups, 0);
        return;
    }
    try {
        thread_coop::post(readerPool.get(), [this, groups, startAll] {
            startAll(groups, 1);
            runGroup(*groups[0]);
        });
    } catch (...) {
        startAll(groups, 0);
    }
}
bool GVCFtyper::Streamer::parkGroup(ReaderGroup& g, size_t input, Locus start, Locus end) {
    // Only with reader threads to spare for the inputs' blocks (those inflate them, and take the group up).
    if (!parkReads) return false;
    g.park.store(kParkSet, std::memory_order_relaxed);
    ReaderGroup* gp = &g;
    if (!algo->inputCaches[input]->whenLoadable(start, end, [this, gp] { unparkGroup(*gp); })) {
        g.park.store(kParkNone, std::memory_order_relaxed);
        return false;
    }
    g.parking = true;
    return true;
}

void GVCFtyper::Streamer::unparkGroup(ReaderGroup& g) {
    // The group's thread may not have left yet: it then goes on with the reads itself.
    if (g.park.exchange(kParkWoken, std::memory_order_acq_rel) != kParkLeft) return;
    g.park.store(kParkNone, std::memory_order_relaxed);
    // On the reader pool: the task may be a site thread's, which the group's reads would keep from its sites.
    ReaderGroup* gp = &g;
    try {
        thread_coop::post(readerPool.get(), [this, gp] { runGroup(*gp); });
        return;
    } catch (...) {
    }
    runGroup(g);
}

void GVCFtyper::Streamer::runGroup(ReaderGroup& g) {
    std::unique_lock<std::mutex> lock(g.mutex);
    while (!g.jobs.empty()) {
        std::function<StreamTask*()> job = std::move(g.jobs.front());
        g.jobs.pop_front();
        lock.unlock();
        StreamTask* last = job();
        lock.lock();
        if (g.parking) {
            // The read goes on, first of the group's, once the task that inflates its block takes the group up.
            g.parking = false;
            g.jobs.push_front(std::move(job));
            if (g.park.exchange(kParkLeft, std::memory_order_acq_rel) != kParkWoken) return;
            g.park.store(kParkNone, std::memory_order_relaxed);
            continue;
        }
        if (!last) continue;
        // This read ended the window: the group's later reads (the next windows') go on on another reader
        // thread, when there is one, while this one hands the window on.
        bool keep = readerPool->thread_count() < 2;
        if (!keep && !g.jobs.empty()) {
            try {
                thread_coop::post(readerPool.get(), [this, &g] { runGroup(g); });
            } catch (...) {
                keep = true;
            }
        }
        if (!keep) {
            if (g.jobs.empty()) {
                g.running = false;
                g.idle.notify_all();
            }
            lock.unlock();
            windowRead(last);
            return;
        }
        lock.unlock();
        windowRead(last);
        lock.lock();
    }
    g.running = false;
    g.idle.notify_all();
}
void GVCFtyper::Streamer::drainReaders() {
    std::exception_ptr failure;
    auto drain = [&](ReaderGroup& g) {
        std::unique_lock<std::mutex> lock(g.mutex);
        g.idle.wait(lock, [&] { return !g.running; });
        if (g.failure && !failure) failure = g.failure;
        g.failure = nullptr;
    };
    for (const std::unique_ptr<ReaderGroup>& gp : readerGroups) drain(*gp);
    if (dbsnpGroup) drain(*dbsnpGroup);
    if (failure) std::rethrow_exception(failure);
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
