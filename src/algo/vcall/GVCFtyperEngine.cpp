// GVCFtyper engines: the reference window of a range, the shared site state, the shard engine that reads its
// pieces itself and the stream engine that only reports step boundaries to the streamer.
#include <algorithm>
#include <cstring>

#include "algo/annotator/RawData.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/RegionSpec.h"

void fetchRefWindow(FAHandle* ref, const char* contig, Locus start, Locus& end, std::vector<char>& bases,
                    Locus& winStart, Locus& winEnd) {
    static TimerStats* timer = getTimer("fetch_ref");
    ScopedTimer scope(timer, clockSampled);
    winStart = start < 10 ? 0 : start - 10;
    winEnd = end + 110 < end ? UINT32_MAX : end + 110;
    bases.resize(winEnd - winStart);
    int got = ref && winStart < winEnd ? ref->fetch(contig, winStart, winEnd, bases.data()) : -1;
    if (got < 0) got = 0;
    if ((size_t)got < bases.size()) {
        bases.resize((size_t)got);
        winEnd = winStart + (Locus)got;
        end = std::min(end, winEnd);
    }
}

// ---- Engine -------------------------------------------------------------------------------------------------

GVCFtyper::Engine::Engine(const AlgoContext& c, GVCFtyper& a)
    : VariantCallAlgo::Engine(c, a),
      param(&a.param),
      sampleMaps(&a.sampleMaps),
      ploidies(&a.ploidies),
      gvcf(&a),
      alleleMaps(a.inputPaths.size()),
      gls(a.samples.size()),
      sampleData(a.samples.size()),
      inputs(a.inputPaths.size()) {
    record.word = (uint64_t)(uintptr_t)&sampleData;
}

GVCFtyper::Engine::~Engine() {
    for (auto& kv : accumulators) delete kv.second;
}

bool GVCFtyper::Engine::selectRecords(const std::vector<std::vector<const VCFCache::Event*>>& events,
                                      std::vector<size_t>& cursor, Locus p) {
    int starting = 0, covering = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const std::vector<const VCFCache::Event*>& list = events[i];
        size_t& k = cursor[i];
        while (k < list.size() && (Locus)list[k]->end <= p) ++k;
        const VCFCache::Event* startsHere = nullptr;
        const VCFCache::Event* covers = nullptr;
        for (size_t j = k; j < list.size() && (Locus)list[j]->pos <= p; ++j) {
            const VCFCache::Event* e = list[j];
            if ((Locus)e->end <= p) continue;
            if ((Locus)e->pos == p) {
                startsHere = e;
                break;
            }
            if (!covers) covers = e;
        }
        if (startsHere)
            ++starting;
        else if (covers)
            ++covering;
        inputs[i].setRecord(startsHere ? startsHere : covers);
    }
    return (starting > 0 || emitMode != 0) && starting + covering > 0;
}

// ---- ShardEngine --------------------------------------------------------------------------------------------

namespace {

bool isReferenceBlock(const VCFCache::Event* e) { return e->nonRefAlt(); }

}  // namespace

GVCFtyper::ShardEngine::ShardEngine(const AlgoContext& c, GVCFtyper& a)
    : Engine(c, a), events(a.inputCaches.size()), cursor(a.inputCaches.size()) {}

GVCFtyper::ShardEngine::~ShardEngine() {
    for (VCFCache* c : caches) delete c;
}

void GVCFtyper::ShardEngine::init() {
    VariantCallAlgo::Engine::init();
    // The inputs are opened by the walker's first piece: a walker that gets none (a short region on many
    // threads) opens nothing. Nothing reads the inputs' own caches while the walkers run: the clones start with
    // the block their header ended in, where the run's first piece reads its first records.
    // With few inputs, each walker parses its inputs' blocks whole as it inflates them (it has no pool to read
    // ahead on): a cache then holds its window's text in whole inflated blocks (64 KiB each, against 16 KiB text
    // blocks), which with many inputs would add up to more than the parse saves.
    if (caches.empty())
        for (VCFCache* cache : gvcf->inputCaches) {
            caches.push_back(cache->cloneWithBlock());
            if (gvcf->inputCaches.size() <= kWholeBlockInputs) caches.back()->parseWholeBlocks();
        }
    for (VCFCache* c : caches) c->setContig(ctx->shard.contig);
    for (SiteInput& s : inputs) s.reset();
    deletions.clear();
    firstStep = true;
    writeFrom = 0;
}

Locus variantChainStart(const std::vector<VCFCache*>& caches, Locus start,
                        std::vector<const VCFCache::Event*>& scratch) {
    Locus c = start;
    for (;;) {
        Locus next = c;
        for (VCFCache* cache : caches) {
            scratch.clear();
            cache->load(c, c + 1);
            cache->getEvents(c, c + 1, scratch);
            for (const VCFCache::Event* e : scratch)
                if ((Locus)e->pos < next && (Locus)e->end > c && !isReferenceBlock(e)) next = (Locus)e->pos;
        }
        if (next == c) return c;
        c = next;
    }
}

bool continuesWorkItem(const Shard& shard) {
    return shard.source ? shard.start > shard.source->start : shard.start > 0;
}

void GVCFtyper::ShardEngine::exec(Locus first, Locus second) {
    start = second;
    Locus from = first;
    if (firstStep) {
        firstStep = false;
        writeFrom = first;
        // A piece that continues the walk of its work item replays the chain of variant records that reaches
        // its start, so that the deletions called before it are known; nothing before the piece is written.
        if (continuesWorkItem(ctx->shard)) from = variantChainStart(caches, first, events[0]);
    }
    run(from, second);
}

void GVCFtyper::ShardEngine::run(Locus first, Locus end) {
    const char* contig = ctx->shard.contig;
    fetchRefWindow(ctx->reference, contig, first, end, refBases, refStart, refEnd);
    if (refBases.empty() || first >= end) return;
    knownSites.clear();
    if (dbsnp) {
        static TimerStats* dbTimer = getTimer("fetch_db");
        ScopedTimer scope(dbTimer, clockSampled);
        dbsnp->load(first, end);
        dbsnp->getEvents(first, end, knownSites);
    }
    {
        static TimerStats* vcTimer = getTimer("fetch_vc");
        ScopedTimer scope(vcTimer, clockSampled);
        positions.clear();
        for (size_t i = 0; i < caches.size(); ++i) {
            events[i].clear();
            caches[i]->load(first, end);
            caches[i]->getEvents(first, end, events[i]);
            cursor[i] = 0;
            if (emitMode == 0)
                for (const VCFCache::Event* e : events[i])
                    if ((Locus)e->pos >= first && (Locus)e->pos < end && !isReferenceBlock(e))
                        positions.push_back((Locus)e->pos);
        }
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }
    static TimerStats* callTimer = getTimer("call");
    ScopedTimer scope(callTimer, clockSampled);
    for (SiteInput& s : inputs) s.reset();
    auto visit = [&](Locus p) {
        if (selectRecords(events, cursor, p)) processSite(contig, p, inputs, refStart, refEnd, refBases, knownSites);
    };
    if (emitMode == 0) {
        for (Locus p : positions)
            if (p < end) visit(p);
    } else {
        for (Locus p = first; p < end; ++p) visit(p);
    }
}

Algo::Result* GVCFtyper::ShardEngine::done() {
    deletions.clear();
    for (SiteInput& s : inputs) s.reset();
    return VariantCallAlgo::Engine::done();
}

// ---- StreamEngine -------------------------------------------------------------------------------------------

GVCFtyper::StreamEngine::StreamEngine(const AlgoContext& c, GVCFtyper& a) : Algo::Engine(c, a), streamer(a.streamer) {}

void GVCFtyper::StreamEngine::exec(Locus first, Locus second) {
    if (steps.empty()) {
        if (second > first) steps.reserve((size_t)((end - first + (second - first) - 1) / (second - first)) + 1);
        steps.push_back(first);
    }
    steps.push_back(second);
    start = second;
}

Algo::Result* GVCFtyper::StreamEngine::done() {
    streamer->waitForTurn(ctx->shard);
    auto* r = new StreamResult();
    r->steps.swap(steps);
    return r;
}
