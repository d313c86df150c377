#include "readdata/bam/ReadCache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <typeinfo>

#include "base/MallocSettings.h"
#include "base/Switches.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"

namespace {

constexpr int64_t kNoLimit = INT64_MIN;
// The end of a whole-contig fetch: past any position a BAM record can hold.
constexpr int64_t kContigEnd = INT32_MAX;
// Dropped reads kept for reuse per cache: as many as the deepest window has held at once, and at least this many
// (a window's turnover: a step over a dozen deep inputs drops more than ten thousand at once). The heap would keep
// that window's memory anyway; kept as spares, it is reused without a free and an allocation per read and block
// (at an amplicon, a window of hundreds of thousands of reads is dropped and refilled at once). With the largest
// data block kept with one: a kept block takes whatever record comes next and only grows, so that the kept blocks
// of long reads would all end at the largest size: a window of long reads would then hold about twice what its
// records need. Their blocks go back to the allocator, which fits the next ones to size.
constexpr size_t kMinSpares = 4096;
constexpr int32_t kMaxSpareData = 16 * 1024;
// A cache keeps up to twice this many spares of its own; past that, its oldest ones go, this many at a time, to
// the spares shared by the run's caches (see Shared), which a cache without spares takes from in the same batches.
constexpr size_t kSpareBatch = 4096;
// Spares freed between two looks at whether frees are left to the process's exit (some 0.1 ms of frees).
constexpr size_t kExitCheckSpares = 1024;
// Records of a long fill decoded by one pool task (some 0.2 ms of work): a fill shorter than one chunk is
// decoded by the cache itself.
constexpr size_t kChunkRecords = 2048;

// The end used for overlap tests: a read that covers no reference base still occupies its start.
inline uint64_t effectiveEnd(const Read* r) { return std::max<uint64_t>(r->end, uint64_t(r->pos) + 1); }

inline int64_t effectiveEnd(const bam1_t* b) {
    if ((b->core.flag & 4) || b->core.n_cigar == 0) return int64_t(b->core.pos) + 1;
    int64_t rlen = cigar_rlen(bam_get_cigar(b), b->core.n_cigar);
    return int64_t(b->core.pos) + (rlen > 0 ? rlen : 1);
}

const Contig* noCoorContig() {
    static const Contig contig(NO_COOR, 0, 0);
    return &contig;
}

[[noreturn]] void readFailure(BAMHandle* h) {
    const char* why = h->errorText();
    throw RuntimeError(formatError("Failed to read %s: %s\n", h->path.c_str(), why && *why ? why : "read error"));
}

}  // namespace

// What a cache shares with its clones: the merged header, the warnings already given, and spare read storage.
// The walkers' caches reach their deepest windows at different times: a cache past its deepest one holds storage
// for reads it no longer has, while another, entering a deeper window than any before, would fault fresh pages in
// for its reads. The spares a cache does not need at hand go to the shared ones, which any cache takes from before
// it allocates; over all caches no more are kept than each would keep for itself (its deepest window's reads, at
// least kMinSpares), so the memory is bounded as before and the pages are those of the run's deepest moment.
struct ReadCache::Shared {
    ReadFileHeader header;
    bam_header_t* bamHeader = nullptr;
    // input -> merged contig index -> the input's own contig index (-1: the input lacks the contig)
    std::vector<std::vector<int>> inputTids;
    std::unique_ptr<std::atomic<bool>[]> warned;   // one unknown-read-group warning per input

    std::mutex spareMutex;
    std::vector<std::vector<Spare>> spareBatches;  // under spareMutex
    size_t spareBound = 0;  // the sum of the caches' shares (ReadCache::spareShare_), under spareMutex
    size_t sparesPooled = 0;  // in spareBatches, under spareMutex
    std::atomic<size_t> batchesPooled{0};  // spareBatches.size(), read without the lock
    // The reads the caches hold (as each last said, ReadCache::publishHeld), the most they held at once, and the
    // reads their read-aheads may take in: a read-ahead takes in only what keeps the reads of all caches within
    // the most they held at once, which bounds the memory of the reads as a run without it.
    std::atomic<int64_t> heldSum{0};
    std::atomic<int64_t> peakHeldSum{0};
    std::atomic<int64_t> aheadRoom{0};

    ~Shared() {
        for (std::vector<Spare>& batch : spareBatches) freeSpareList(batch);
        bam_header_destroy(bamHeader);
    }
};

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs, const std::vector<ReadGroupModifier*>& modifiers)
    : skipDist_(startupSwitches().MIN_SKIP_DIST), minFill_(startupSwitches().MIN_FILL_SIZE) {
    auto shared = std::make_shared<Shared>();
    std::vector<std::string> paths;
    std::vector<const bam_header_t*> headers;
    for (BAMHandle* h : inputs) {
        paths.push_back(h->path);
        headers.push_back(h->header);
    }
    shared->header = ReadFileHeader(paths, headers, modifiers);
    buildContigTables(*shared);
    shared->warned = std::make_unique<std::atomic<bool>[]>(inputs.size());
    shared_ = std::move(shared);
    inputs_.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) inputs_[i].handle = inputs[i];
    inputCounts_.assign(inputs.size(), 0);
}

void ReadCache::buildContigTables(Shared& shared) {
    bam_header_destroy(shared.bamHeader);
    shared.bamHeader = nullptr;
    BamHeaderSpec spec(&shared.header);
    shared.bamHeader = buildOutputHeader(spec);
    shared.inputTids.clear();
    const size_t nContigs = shared.header.contigs.size();
    for (const ReadFileHeader::Input& in : shared.header.inputs) {
        std::vector<int> back(nContigs, -1);
        for (size_t t = 0; t < in.tidMap.size(); ++t)
            if (in.tidMap[t] >= 0 && size_t(in.tidMap[t]) < nContigs) back[size_t(in.tidMap[t])] = int(t);
        shared.inputTids.push_back(std::move(back));
    }
}

const ReadFileHeader* ReadCache::getHeader() const { return &shared_->header; }

void ReadCache::orderContigsAs(const std::vector<Contig>& reference) {
    if (shared_->header.orderContigsAs(reference)) buildContigTables(*shared_);
}
const bam_header_t* ReadCache::bamHeader() const { return shared_->bamHeader; }
const std::vector<const char*>& ReadCache::samples() const { return shared_->header.samples; }

ReadCache::ReadCache(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// A chunk of records read by a long fill as the file holds them, decoded into reads by a pool task (or by the cache
// when no thread took it up). Each record comes with spare storage for its read and its data block (null: none).
struct ReadCache::Chunk {
    struct Record {
        size_t offset;  // of its bytes in bytes
        void* mem;
        uint8_t* data;
        int32_t capacity;
        int32_t input;
    };
    BlockBuffer bytes;
    std::vector<Record> records;
    std::vector<Held> reads;            // of records[k], for k < decoded, as the cache holds them
    std::vector<uint8_t> unknownGroup;  // the record names a read group its input's header lacks
    size_t decoded = 0;
    std::exception_ptr failure;         // raised for records[decoded]
    std::shared_ptr<std::atomic<bool>> taken;
    std::future<void> done;
    bool queued = false;
    bool ready = false;  // decoded by the cache itself
};

// The next fill, read ahead by a pool task (or by the cache when no thread took it up) into reads of its own, on
// spare storage of its own: meanwhile the cache hands out and drops held reads on its caller's thread.
struct ReadCache::Ahead {
    Locus from = 0, to = 0;     // the fill's range, from the window's end on
    Locus dropBefore = 0;       // the window's start when it began
    TrivialArray<Held> reads;   // in the order a fill holds them
    std::vector<Spare> spares;  // the cache's spares when it began; those left go back
    uint64_t readCount = 0;     // records taken in
    std::exception_ptr failure;  // raised after the reads taken in before it are held
    size_t limit = 0;            // reads it may take in
    bool stopped = false;        // at its limit: the next record of the fill is pulled, not taken in
    std::shared_ptr<std::atomic<bool>> taken;
    std::future<void> done;
    bool active = false;
};

ReadCache::~ReadCache() {
    dropAhead();
    clearReads();
    freeSpares();
    leaveSharedSpares();
    for (Input& in : inputs_) {
        delete in.fetch;
        if (in.rec) bam_destroy(in.rec);
        if (in.owned) {
            in.handle->close();
            delete in.handle;
        }
    }
    if (ownsFilters_)
        for (ReadFilter* f : filters_) delete f;
    for (RawReadFilter* f : rawFilters_) delete f;
}

ReadCache* ReadCache::clone(FAHandle* reference) const {
    auto* c = new ReadCache(shared_);
    c->skipDist_ = skipDist_;
    c->minFill_ = minFill_;
    c->compaction_ = compaction_;
    c->settle_ = settle_;
    c->inputCounts_.assign(inputs_.size(), 0);
    c->inputs_.resize(inputs_.size());
    try {
        for (size_t i = 0; i < inputs_.size(); ++i) {
            c->inputs_[i].handle = inputs_[i].handle->dup();
            c->inputs_[i].owned = true;
        }
        if (noInputBlocks_) c->keepNoInputBlocks();
        c->ownsFilters_ = true;
        for (ReadFilter* f : filters_) c->filters_.push_back(f->clone(reference));
        for (RawReadFilter* f : rawFilters_) c->rawFilters_.push_back(f->clone(nullptr));
    } catch (...) {
        delete c;
        throw;
    }
    return c;
}

void ReadCache::setReadFilters(const std::vector<ReadFilter*>& filters) {
    if (ownsFilters_)
        for (ReadFilter* f : filters_) delete f;
    filters_ = filters;
    ownsFilters_ = false;
}

void ReadCache::addRawReadFilter(RawReadFilter* filter) {
    if (filter) rawFilters_.push_back(filter);
}

uint64_t ReadCache::sumInputCounters() const {
    uint64_t sum = 0;
    for (const Input& in : inputs_) {
        int64_t n = in.handle->recordCount();
        if (n > 0) sum += uint64_t(n);
    }
    return sum;
}

void ReadCache::clearReads() {
    for (size_t k = head_; k < held_.size(); ++k) drop(held_[k].read);
    held_.clear();
    head_ = 0;
    publishHeld();
}

void ReadCache::publishHeld() {
    const int64_t held = int64_t(held_.size() - head_);
    if (held == publishedHeld_) return;
    Shared& sh = *shared_;
    const int64_t sum = sh.heldSum.fetch_add(held - publishedHeld_, std::memory_order_relaxed) + held - publishedHeld_;
    publishedHeld_ = held;
    int64_t peak = sh.peakHeldSum.load(std::memory_order_relaxed);
    while (sum > peak && !sh.peakHeldSum.compare_exchange_weak(peak, sum, std::memory_order_relaxed)) {
    }
}

void ReadCache::prefetchForDrop(const Read* r) {
    const char* p = reinterpret_cast<const char*>(r);
    __builtin_prefetch(p);
    __builtin_prefetch(p + sizeof(Read) + offsetof(bam1_t, data));
}

void ReadCache::drop(Read* r) {
    if (!r) return;
    if (spare_.size() >= 2 * kSpareBatch) giveSpares();
    discard(r, spare_);
}

void ReadCache::discard(Read* r, std::vector<Spare>& spares) {
    if (!r) return;
    if (typeid(*r) != typeid(BAMRead)) {
        delete r;
        return;
    }
    auto* br = static_cast<BAMRead*>(r);
    int32_t capacity = 0;
    uint8_t* data = br->detachData(&capacity);
    br->~BAMRead();
    if (data && capacity > kMaxSpareData) {
        bam_data_release(data, capacity);
        data = nullptr;
        capacity = 0;
    }
    bamdata::poison(reinterpret_cast<uint8_t*>(br), int32_t(sizeof(BAMRead)));
    if (data) bamdata::poison(data, capacity);
    spares.push_back({br, data, capacity});
}

void ReadCache::freeSpareList(std::vector<Spare>& spares) {
    for (size_t k = 0; k < spares.size(); ++k) {
        // A deep cache's last spares are freed one by one, millions of them: not at the process's exit.
        if (k % kExitCheckSpares == 0 && heapFreesLeftToExit()) break;
        const Spare& s = spares[k];
        bamdata::unpoison(static_cast<uint8_t*>(s.mem), int32_t(sizeof(BAMRead)));
        ::operator delete(s.mem, sizeof(BAMRead));
        if (s.data) {
            bamdata::unpoison(s.data, s.capacity);
            free(s.data);
        }
    }
    spares.clear();
}

void ReadCache::freeSpares() { freeSpareList(spare_); }

void ReadCache::giveSpares() {
    // The oldest spares go: the newest were dropped last and are the likeliest still in the processor's caches.
    std::vector<Spare> batch(spare_.begin(), spare_.begin() + ptrdiff_t(kSpareBatch));
    spare_.erase(spare_.begin(), spare_.begin() + ptrdiff_t(kSpareBatch));
    const size_t share = peakHeld_ > 0 ? std::max(kMinSpares, peakHeld_) : 0;
    Shared& sh = *shared_;
    {
        std::lock_guard<std::mutex> lock(sh.spareMutex);
        sh.spareBound += share - spareShare_;
        spareShare_ = share;
        if (sh.sparesPooled + batch.size() <= sh.spareBound) {
            sh.sparesPooled += batch.size();
            sh.spareBatches.push_back(std::move(batch));
            sh.batchesPooled.store(sh.spareBatches.size(), std::memory_order_relaxed);
            return;
        }
    }
    freeSpareList(batch);
}

bool ReadCache::takeSpares(std::vector<Spare>& spares) {
    Shared& sh = *shared_;
    if (sh.batchesPooled.load(std::memory_order_relaxed) == 0) return false;
    std::vector<Spare> batch;
    {
        std::lock_guard<std::mutex> lock(sh.spareMutex);
        if (sh.spareBatches.empty()) return false;
        batch = std::move(sh.spareBatches.back());
        sh.spareBatches.pop_back();
        sh.sparesPooled -= batch.size();
        sh.batchesPooled.store(sh.spareBatches.size(), std::memory_order_relaxed);
    }
    spares.insert(spares.end(), batch.begin(), batch.end());
    return true;
}

void ReadCache::leaveSharedSpares() {
    // The cache's share leaves the bound: the shared spares past it are freed here, by the cache that goes (its
    // walker frees its memory off the walk's path).
    Shared& sh = *shared_;
    std::vector<std::vector<Spare>> excess;
    {
        std::lock_guard<std::mutex> lock(sh.spareMutex);
        sh.spareBound -= spareShare_;
        spareShare_ = 0;
        while (!sh.spareBatches.empty() && sh.sparesPooled > sh.spareBound) {
            sh.sparesPooled -= sh.spareBatches.back().size();
            excess.push_back(std::move(sh.spareBatches.back()));
            sh.spareBatches.pop_back();
        }
        sh.batchesPooled.store(sh.spareBatches.size(), std::memory_order_relaxed);
    }
    for (std::vector<Spare>& batch : excess) freeSpareList(batch);
}

Read* ReadCache::decodeTaken(bam1_t* b, int extra, std::vector<Spare>& spares) {
    if (spares.empty() && !takeSpares(spares)) return new BAMRead(b, shared_->bamHeader, extra, BAMRead::kTakeData);
    const Spare s = spares.back();
    spares.pop_back();
    // Storage last touched long ago: the data block takes the next record and the next spare object the read
    // made of it; have them fetched while this record is decoded.
    if (s.data)
        for (int32_t off = 0; off < std::min<int32_t>(s.capacity, 512); off += 64) __builtin_prefetch(s.data + off, 1);
    if (!spares.empty())
        for (size_t off = 0; off < sizeof(BAMRead); off += 64)
            __builtin_prefetch(static_cast<char*>(spares.back().mem) + off, 1);
    bamdata::unpoison(static_cast<uint8_t*>(s.mem), int32_t(sizeof(BAMRead)));
    BAMRead* r = nullptr;
    try {
        r = new (s.mem) BAMRead(b, shared_->bamHeader, extra, BAMRead::kTakeData);
    } catch (...) {
        ::operator delete(s.mem, sizeof(BAMRead));
        if (s.data) {
            bamdata::unpoison(s.data, s.capacity);
            free(s.data);
        }
        throw;
    }
    // b was left without a data block: the next record is read into the spare one.
    if (s.data) {
        bamdata::unpoison(s.data, s.capacity);
        b->data = s.data;
        b->m_data = s.capacity;
    }
    return r;
}

void ReadCache::closeGap(size_t w, size_t k) {
    if (w >= k) return;
    Held* first = held_.data() + head_;
    std::move_backward(first, first + w, first + k);
    head_ += k - w;
    if (head_ == held_.size()) {
        held_.clear();
        head_ = 0;
    }
}

void ReadCache::resetInputs() {
    // A fresh fetch state: a fetch that happens to start where an old one of the same contig ended must not
    // read on from there, since the reads before it are gone.
    for (Input& in : inputs_) {
        in.has = false;
        in.nextPos = INT64_MAX;
        delete in.fetch;
        in.fetch = nullptr;
    }
    started_ = false;
    filling_ = false;
    fillEnd_ = winStart_ = winEnd_ = 0;
}

const Contig* ReadCache::setContig(const char* name) {
    if (name && strcmp(name, NO_COOR) == 0) {
        dropAhead();
        clearReads();
        resetInputs();
        contig_ = noCoorContig();
        noCoor_ = true;
        mergedTid_ = -1;
        for (Input& in : inputs_) in.tid = -1;
        return contig_;
    }
    const int idx = name ? shared_->header.contigIndex(name) : -1;
    if (contig_ && !noCoor_ && idx == mergedTid_) return contig_;
    dropAhead();
    clearReads();
    resetInputs();
    noCoor_ = false;
    mergedTid_ = idx;
    contig_ = idx >= 0 ? &shared_->header.contigs[size_t(idx)] : nullptr;
    for (size_t i = 0; i < inputs_.size(); ++i) inputs_[i].tid = idx >= 0 ? shared_->inputTids[i][size_t(idx)] : -1;
    return contig_;
}

void ReadCache::keepNoInputBlocks() {
    noInputBlocks_ = true;
    for (Input& in : inputs_)
        if (in.handle) in.handle->keepNoBlocks();
}

void ReadCache::release() {
    dropAhead();
    clearReads();
    freeSpares();
    resetInputs();
}

void ReadCache::advance(Locus start, Locus end) {
    if (!contig_ || noCoor_) return;
    struct Publish {
        ReadCache* cache;
        ~Publish() { cache->publishHeld(); }
    } publish{this};
    // A read-ahead is the fill that follows the window: a window that moves back starts over without it.
    if (filling_ || (started_ && start < winStart_)) {
        dropAhead();
        clearReads();
        resetInputs();
    }
    winStart_ = start;
    // Only reads starting before the window can have ended before it; the survivors keep their order.
    // The reads that go were last touched long ago: those a few places ahead are fetched while one is dropped
    // (the object's first line, with its type, and the line with its data block).
    constexpr size_t kDropAhead = 8;
    size_t k = 0, w = 0;
    Held* held = held_.data() + head_;
    for (const size_t n = held_.size() - head_; k < n && held[k].pos < start; ++k) {
        if (k + kDropAhead < n && held[k + kDropAhead].end <= start) prefetchForDrop(held[k + kDropAhead].read);
        const Held h = held[k];
        if (h.end <= start)
            drop(h.read);
        else
            held[w++] = h;
    }
    closeGap(w, k);
    // The reads read ahead join those left, as the fill would have taken them in after the drop.
    if (ahead_ && ahead_->active) holdAhead(start);
    if (started_ && end <= fillEnd_) return;

    Locus from;
    int64_t skipBelow = kNoLimit;
    if (!started_) {
        from = start;
    } else if (start > fillEnd_ && int64_t(start) - int64_t(fillEnd_) >= int64_t(skipDist_)) {
        from = start;
        skipBelow = fillEnd_;   // the records starting before it were taken in already
    } else {
        from = fillEnd_;
    }
    int64_t to = std::max<int64_t>(end, int64_t(from) + std::max<long>(minFill_, 0));
    to = std::min<int64_t>(to, UINT32_MAX);
    if (to <= int64_t(from)) return;
    fill(from, Locus(to), skipBelow, start);
}

void ReadCache::fill(Locus from, Locus to, int64_t skipBelow, int64_t dropBefore) {
    const bool chunked = decodesInChunks();
    if (chunked) {
        // A fill that failed before its records were taken in may have left its first chunk.
        for (; !flight_.empty(); flight_.pop_front()) {
            flight_.front()->bytes.clear();
            chunks_.push_back(std::move(flight_.front()));
        }
        openChunk();
    }
    // A fill that starts where the previous one ended reads on; any other one goes through the index.
    if (!started_ || from != fillEnd_) ++seeks_;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (!startFetch(i, from, to, skipBelow)) continue;
        if (chunked)
            pullRaw(i);
        else
            pull(i);
    }
    started_ = true;
    fillEnd_ = to;
    winEnd_ = to;
    if (chunked)
        drainInChunks(skipBelow, dropBefore);
    else
        drain(-1, skipBelow, dropBefore);
}

void ReadCache::setReadAheadPool(thread_coop* pool, bool ownSpares) {
    aheadPool_ = pool;
    aheadOwnSpares_ = ownSpares;
}

void ReadCache::readAhead(Locus end) {
    if (!aheadPool_ || aheadPool_->thread_count() <= 1 || !contig_ || noCoor_ || filling_ || !started_) return;
    // The filters see the records one after another, on the caller's thread.
    if (!filters_.empty() || !rawFilters_.empty()) return;
    if ((ahead_ && ahead_->active) || end <= fillEnd_) return;
    // The range the next advance's fill would read (it starts where the window's fill ended).
    const int64_t to = std::min<int64_t>(std::max<int64_t>(end, int64_t(fillEnd_) + std::max<long>(minFill_, 0)),
                                         UINT32_MAX);
    if (!ahead_) ahead_ = std::make_unique<Ahead>();
    Ahead& a = *ahead_;
    a.from = fillEnd_;
    a.to = Locus(to);
    a.dropBefore = winStart_;
    a.readCount = 0;
    a.failure = nullptr;
    a.stopped = false;
    // The room left under the most reads the caches held at once, less what the other read-aheads took.
    Shared& sh = *shared_;
    const int64_t under = sh.peakHeldSum.load(std::memory_order_relaxed) - sh.heldSum.load(std::memory_order_relaxed);
    const int64_t held = int64_t(held_.size() - head_);
    const int64_t want = std::min(under - sh.aheadRoom.load(std::memory_order_relaxed), int64_t(peakHeld_) - held);
    if (want <= 0) return;
    const int64_t room = std::min(want, under - sh.aheadRoom.fetch_add(want, std::memory_order_relaxed));
    if (room < want) sh.aheadRoom.fetch_sub(want - std::max<int64_t>(room, 0), std::memory_order_relaxed);
    if (room <= 0) return;
    a.limit = size_t(room);
    a.reads.clear();
    a.spares.swap(spare_);
    a.taken = std::make_shared<std::atomic<bool>>(false);
    try {
        a.done = thread_coop::submit_ahead(aheadPool_, [this, &a, taken = a.taken] {
            if (!taken->exchange(true)) runAhead(a);
        });
    } catch (...) {
        // Read by the next advance instead.
        spare_.swap(a.spares);
        a.taken.reset();
        sh.aheadRoom.fetch_sub(int64_t(a.limit), std::memory_order_relaxed);
        return;
    }
    a.active = true;
}

bool ReadCache::startFetch(size_t i, Locus from, Locus to, int64_t skipBelow) {
    Input& in = inputs_[i];
    in.has = false;
    in.nextPos = INT64_MAX;
    if (in.tid < 0) return false;
    if (!in.fetch) in.fetch = in.handle->newFetchState();
    if (in.fetch->fetch(in.tid, from, to, skipBelow) < 0) readFailure(in.handle);
    return true;
}

void ReadCache::runAhead(Ahead& a) {
    try {
        for (size_t i = 0; i < inputs_.size(); ++i) {
            if (startFetch(i, a.from, a.to, kNoLimit)) pull(i);
        }
        for (;;) {
            const size_t best = lowestInput();
            if (best == inputs_.size()) break;
            bam1_t* b = inputs_[best].rec;
            if (b->core.pos >= int64_t(a.dropBefore) || effectiveEnd(b) > int64_t(a.dropBefore)) {
                // Only within its room (see Shared) and on the storage of dropped reads: reads made ahead beyond
                // that would add to the deepest moment's memory. The rest of the fill is left to the advance.
                if (a.reads.size() >= a.limit || (a.spares.empty() && (aheadOwnSpares_ || !takeSpares(a.spares)))) {
                    a.stopped = true;
                    break;
                }
                takeIn(best, b, &a);
            }
            pull(best);
        }
    } catch (...) {
        a.failure = std::current_exception();
    }
}

void ReadCache::waitAhead() {
    Ahead& a = *ahead_;
    if (!a.taken->exchange(true))
        runAhead(a);
    else
        a.done.wait();
    a.done = std::future<void>();
    a.taken.reset();
    a.active = false;
    shared_->aheadRoom.fetch_sub(int64_t(a.limit), std::memory_order_relaxed);
    // The spares the task left, then those dropped meanwhile: the latest dropped are taken first.
    a.spares.insert(a.spares.end(), spare_.begin(), spare_.end());
    spare_.swap(a.spares);
    a.spares.clear();
}

void ReadCache::dropAhead() {
    if (!ahead_ || !ahead_->active) return;
    waitAhead();
    Ahead& a = *ahead_;
    for (const Held& h : a.reads) drop(h.read);
    a.reads.clear();
    a.failure = nullptr;
}

void ReadCache::holdAhead(Locus start) {
    waitAhead();
    Ahead& a = *ahead_;
    std::exception_ptr failure = a.failure;
    a.failure = nullptr;
    started_ = true;
    fillEnd_ = winEnd_ = a.to;
    // A fill for the window from start would have passed over the records that end before it (not counted).
    uint64_t passed = 0;
    size_t k = 0;
    const size_t n = a.reads.size();
    try {
        for (; k < n; ++k) {
            const Held& h = a.reads[k];
            if (h.pos < start && h.end <= start) {
                ++passed;
                drop(h.read);
                continue;
            }
            hold(h);
        }
    } catch (...) {
        for (++k; k < n; ++k) drop(a.reads[k].read);
        a.reads.clear();
        readCount_ += a.readCount - passed;
        throw;
    }
    a.reads.clear();
    readCount_ += a.readCount - passed;
    if (failure) std::rethrow_exception(failure);
    // The fill goes on from the record the read-ahead stopped at.
    if (a.stopped) drain(-1, kNoLimit, int64_t(start));
}

bool ReadCache::decodesInChunks() const {
    // While no thread waits for work, the records are decoded as they are read: handing them out would only
    // move them to another processor's cache.
    if (!decodePool_ || decodePool_->thread_count() <= 1 || !filters_.empty() || !rawFilters_.empty() ||
        decodePool_->idle_count() == 0)
        return false;
    for (const Input& in : inputs_)
        if (in.tid >= 0 && !in.handle->isBam()) return false;
    return true;
}

void ReadCache::pullRaw(size_t i) {
    Input& in = inputs_[i];
    // With one input the record is read straight into the chunk being filled.
    BlockBuffer& raw = inputs_.size() == 1 ? flight_.back()->bytes : in.raw;
    in.rawAt = inputs_.size() == 1 ? raw.size() : 0;
    const int r = in.fetch->nextRaw(raw, in.rawAt);
    if (r <= 0) raw.resize(in.rawAt);
    if (r < 0) readFailure(in.handle);
    in.has = r > 0;
    int32_t pos = 0;
    if (in.has) memcpy(&pos, raw.data() + in.rawAt + 8, 4);
    in.nextPos = in.has ? pos : INT64_MAX;
}

void ReadCache::openChunk() {
    if (chunks_.empty()) {
        flight_.push_back(std::make_unique<Chunk>());
        // Room for a chunk of short reads at once, rather than grown by copies.
        flight_.back()->bytes.reserve(kChunkRecords * 768);
        flight_.back()->records.reserve(kChunkRecords);
    } else {
        flight_.push_back(std::move(chunks_.back()));
        chunks_.pop_back();
    }
}

int ReadCache::fillFromInputs(int max) {
    dropAhead();
    clearReads();
    if (!contig_) return 0;
    if (!filling_) {
        resetInputs();
        ++seeks_;
        for (size_t i = 0; i < inputs_.size(); ++i) {
            Input& in = inputs_[i];
            if (!noCoor_ && in.tid < 0) continue;
            if (!in.fetch) in.fetch = in.handle->newFetchState();
            if (in.fetch->fetch(noCoor_ ? -1 : in.tid, 0, kContigEnd) < 0) readFailure(in.handle);
            pull(i);
        }
        filling_ = started_ = true;
    }
    winStart_ = 0;
    winEnd_ = UINT32_MAX;
    return drain(max, kNoLimit, kNoLimit);
}

void ReadCache::drainInChunks(int64_t skipBelow, int64_t dropBefore) {
    // The records are read here, in the order drain takes them in; each full chunk goes to the pool at once, so
    // that idle threads decode it while the next ones are read. The reads are held in record order, chunk by
    // chunk as they are decoded, up to the first failure; what lies past it is deleted.
    std::deque<std::unique_ptr<Chunk>>& flight = flight_;
    std::exception_ptr failure;
    const size_t maxFlight = 2 * size_t(decodePool_->thread_count()) + 2;
    auto finish = [&](Chunk& c) {
        // Decoded here unless a thread has taken it up.
        if (c.ready) {
        } else if (!c.queued || !c.taken->exchange(true)) {
            decodeChunk(c);
        } else {
            c.done.wait();
        }
        c.ready = false;
        c.queued = false;
        c.done = std::future<void>();
        c.taken.reset();
    };
    auto holdFront = [&] {
        std::unique_ptr<Chunk> cp = std::move(flight.front());
        flight.pop_front();
        Chunk& c = *cp;
        finish(c);
        for (size_t j = 0; j < c.records.size(); ++j) {
            Chunk::Record& rec = c.records[j];
            if (failure || j >= c.decoded) {
                if (j < c.decoded) {
                    drop(c.reads[j].read);
                    continue;
                }
                if (!failure) failure = c.failure;
                // Spare storage goes back as it came (poisoned while spare).
                if (rec.mem) spare_.push_back({rec.mem, rec.data, rec.capacity});
                continue;
            }
            Read* r = c.reads[j].read;
            if (c.unknownGroup[j] && !inputs_[size_t(rec.input)].warned) {
                // The warning names the first such read, as when the reads are decoded one after another.
                const bam1_t* rb = &static_cast<BAMRead*>(r)->bam;
                const uint8_t* rgField = bam_aux_find(rb, "RG");
                if (rgField && *rgField == 'Z')
                    warnUnknownGroup(size_t(rec.input), bam_get_qname(rb), bam_aux_string(rgField));
            }
            try {
                hold(c.reads[j]);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        c.records.clear();
        c.bytes.clear();
        c.reads.clear();
        c.decoded = 0;
        c.failure = nullptr;
        chunks_.push_back(std::move(cp));
    };
    try {
        while (!failure) {
            const size_t best = lowestInput();
            if (best == inputs_.size()) break;
            Input& in = inputs_[best];
            Chunk* c = flight.back().get();
            const uint8_t* raw = (inputs_.size() == 1 ? c->bytes.data() : in.raw.data()) + in.rawAt;
            const int64_t pos = in.nextPos;
            if (pos >= skipBelow && (pos >= dropBefore || rawRecordEnd(raw) > dropBefore)) {
                ++readCount_;
                // The record's bytes (read into the chunk, or copied from the input's), with the storage of a
                // dropped read for the read made of it.
                size_t at = in.rawAt;
                if (inputs_.size() != 1) {
                    uint32_t size;
                    memcpy(&size, raw, 4);
                    at = c->bytes.size();
                    c->bytes.insert(c->bytes.end(), raw, raw + size + 4);
                }
                c->records.push_back({at, nullptr, nullptr, 0, int32_t(best)});
                if (!spare_.empty() || takeSpares(spare_)) {
                    const Spare sp = spare_.back();
                    spare_.pop_back();
                    Chunk::Record& rec = c->records.back();
                    rec.mem = sp.mem;
                    rec.data = sp.data;
                    rec.capacity = sp.capacity;
                }
                if (c->records.size() == kChunkRecords) {
                    // Full: queued at once, ahead of the caller's other work, when a thread waits for work to
                    // take it up; else decoded here while its bytes are at hand. A new one is opened.
                    if (decodePool_->idle_count() > 0) {
                        c->taken = std::make_shared<std::atomic<bool>>(false);
                        c->queued = true;
                        c->done = thread_coop::submit_ahead(decodePool_, [this, chunk = c, taken = c->taken] {
                            if (!taken->exchange(true)) decodeChunk(*chunk);
                        });
                    } else {
                        decodeChunk(*c);
                        c->ready = true;
                    }
                    openChunk();
                    // The chunks decoded by now are held; with many in flight, the oldest is waited for.
                    while (flight.size() > 1 &&
                           (flight.size() > maxFlight || flight.front()->ready ||
                            flight.front()->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
                        holdFront();
                    if (failure) break;
                }
            } else {
                // Passed over, but checked as a record decoded when it was read.
                if (static_cast<BAMImpl*>(in.handle)->checkRaw(raw) < 0) readFailure(in.handle);
                if (inputs_.size() == 1) c->bytes.resize(in.rawAt);
            }
            pullRaw(best);
        }
    } catch (...) {
        failure = std::current_exception();
        // A record read after the failure of an earlier one's decoding must not hide it: the chunks come first.
        std::exception_ptr readFailed = failure;
        failure = nullptr;
        while (!flight.empty()) holdFront();
        if (!failure) failure = readFailed;
    }
    // The last chunk, never queued, is decoded here while the threads end the others.
    if (!flight.empty() && !flight.back()->queued && !flight.back()->ready) {
        decodeChunk(*flight.back());
        flight.back()->ready = true;
    }
    while (!flight.empty()) holdFront();
    // The chunks kept for the next long fill: as many as may be in flight.
    while (chunks_.size() > maxFlight + 1) chunks_.pop_back();
    if (failure) std::rethrow_exception(failure);
}

void ReadCache::decodeChunk(Chunk& c) const {
    const size_t n = c.records.size();
    c.reads.resize(n);
    c.unknownGroup.assign(n, 0);
    c.decoded = 0;
    // The read group of the last RG text looked up, per chunk (most records share a few groups).
    int lastInput = -1;
    std::string lastId;
    const ReadGroup* lastRg = nullptr;
    bam1_t b;
    for (size_t j = 0; j < n; ++j) {
        Chunk::Record& rec = c.records[j];
        Read* r = nullptr;
        memset(&b, 0, sizeof b);
        // The next record's spare storage was last touched long ago: fetched while this one is decoded.
        if (j + 1 < n) {
            const Chunk::Record& next = c.records[j + 1];
            if (next.data)
                for (int32_t off = 0; off < std::min<int32_t>(next.capacity, 512); off += 64)
                    __builtin_prefetch(next.data + off, 1);
            if (next.mem)
                for (size_t off = 0; off < sizeof(BAMRead); off += 64)
                    __builtin_prefetch(static_cast<char*>(next.mem) + off, 1);
        }
        try {
            // Decoded over the spare's data block, and made into a read in the spare's storage, as decodeTaken
            // does (which decodes the next record into the block of the spare it used for this one).
            if (rec.data) {
                bamdata::unpoison(rec.data, rec.capacity);
                b.data = rec.data;
                b.m_data = rec.capacity;
                rec.data = nullptr;
            }
            const uint8_t* raw = c.bytes.data() + rec.offset;
            uint32_t size;
            memcpy(&size, raw, 4);
            try {
                if (bam_decode(raw, size_t(size) + 4, &b) == 0) throw RuntimeError(formatError("%s", "truncated record"));
            } catch (const RuntimeError& e) {
                const std::string why = messageReason(e.what());
                throw RuntimeError(formatError("Failed to read %s: %s\n", inputs_[size_t(rec.input)].handle->path.c_str(),
                                               why.c_str()));
            }
            const std::vector<int>& tidMap = shared_->header.inputs[size_t(rec.input)].tidMap;
            auto mapTid = [&](int32_t t) { return t >= 0 && size_t(t) < tidMap.size() ? tidMap[size_t(t)] : -1; };
            b.core.tid = mapTid(b.core.tid);
            b.core.mtid = mapTid(b.core.mtid);
            const AuxSummary aux = bam_aux_summary(&b);
            const uint8_t* rgField = aux.sound ? (aux.rg >= 0 ? b.data + aux.rg : nullptr) : bam_aux_find(&b, "RG");
            const char* rgId = nullptr;
            if (rgField && *rgField == 'Z') rgId = bam_aux_string(rgField);
            const ReadGroup* rg;
            if (rgId && lastInput == rec.input && strcmp(lastId.c_str(), rgId) == 0) {
                rg = lastRg;
            } else {
                rg = shared_->header.findReadGroup(rec.input, rgId);
                if (rgId) {
                    lastInput = rec.input;
                    lastId = rgId;
                    lastRg = rg;
                }
            }
            c.unknownGroup[j] = !rg && rgId;
            if (rec.mem) {
                void* mem = rec.mem;
                rec.mem = nullptr;
                bamdata::unpoison(static_cast<uint8_t*>(mem), int32_t(sizeof(BAMRead)));
                try {
                    r = new (mem) BAMRead(&b, shared_->bamHeader, 0, BAMRead::kTakeData);
                } catch (...) {
                    ::operator delete(mem, sizeof(BAMRead));
                    throw;
                }
            } else {
                r = new BAMRead(&b, shared_->bamHeader, 0, BAMRead::kTakeData);
            }
            r->input = rec.input;
            r->setReadGroup(rg);
            if (aux.sound) static_cast<BAMRead*>(r)->adoptAux(aux);
            if (compaction_ != Compaction::kFull) static_cast<BAMRead*>(r)->compact(compaction_ == Compaction::kShrink);
            if (settle_) {
                r->getBases();
                r->settleIndelQuals();
                r->noteScore(qualityScore(r));
            }
        } catch (...) {
            // The record's block went to the read when one was made.
            delete r;
            if (!r) free(b.data);
            c.failure = std::current_exception();
            return;
        }
        // Held as they stand: the cache then need not visit the read, which this thread wrote.
        c.reads[j] = {effectiveEnd(r), r->pos, r->input, r};
        c.decoded = j + 1;
    }
}

size_t ReadCache::lowestInput() const {
    // The first input holding the lowest position (ties go to the lower input); none left: the input count.
    size_t best = inputs_.size();
    int64_t bestPos = INT64_MAX;
    for (size_t i = 0; i < inputs_.size(); ++i)
        if (inputs_[i].nextPos < bestPos) {
            bestPos = inputs_[i].nextPos;
            best = i;
        }
    return best;
}

void ReadCache::pull(size_t i) {
    Input& in = inputs_[i];
    int r = in.fetch->next(in.rec);
    if (r < 0) readFailure(in.handle);
    in.has = r > 0;
    in.nextPos = in.has ? in.rec->core.pos : INT64_MAX;
}

int ReadCache::drain(int max, int64_t skipBelow, int64_t dropBefore) {
    int taken = 0;
    while (max < 0 || taken < max) {
        const size_t best = lowestInput();
        if (best == inputs_.size()) break;
        bam1_t* b = inputs_[best].rec;
        // A record ends past its start: only one starting before dropBefore needs its end worked out.
        if (b->core.pos >= skipBelow && (b->core.pos >= dropBefore || effectiveEnd(b) > dropBefore)) {
            takeIn(best, b);
            ++taken;
        }
        pull(best);
    }
    return taken;
}

void ReadCache::takeIn(size_t i, bam1_t* b, Ahead* ahead) {
    ++(ahead ? ahead->readCount : readCount_);
    const int input = int(i);
    for (RawReadFilter* f : rawFilters_) {
        b = f->apply(b, input);
        if (!b) {
            ++filtered_;
            return;
        }
    }
    // Contig ids of the input's header become the merged header's.
    const std::vector<int>& tidMap = shared_->header.inputs[i].tidMap;
    auto mapTid = [&](int32_t t) { return t >= 0 && size_t(t) < tidMap.size() ? tidMap[size_t(t)] : -1; };
    b->core.tid = mapTid(b->core.tid);
    b->core.mtid = mapTid(b->core.mtid);

    // One walk finds the read group and what later look-ups of the read would walk for; damaged fields are
    // left to the look-up, which raises.
    const AuxSummary aux = bam_aux_summary(b);
    const uint8_t* rgField = aux.sound ? (aux.rg >= 0 ? b->data + aux.rg : nullptr) : bam_aux_find(b, "RG");
    const char* rgId = nullptr;
    if (rgField && *rgField == 'Z') rgId = bam_aux_string(rgField);
    Input& in = inputs_[i];
    const ReadGroup* rg;
    if (rgId && in.hasLastRg && strcmp(in.lastRgId.c_str(), rgId) == 0) {
        rg = in.lastRg;
    } else {
        rg = shared_->header.findReadGroup(input, rgId);
        if (rgId) {
            in.lastRgId = rgId;
            in.lastRg = rg;
            in.hasLastRg = true;
        }
    }
    if (!rg && rgId) warnUnknownGroup(i, bam_get_qname(b), rgId);

    size_t extra = 0;
    for (const ReadFilter* f : filters_) extra += f->extraBytes(rg, b, extra);
    // The input's own record hands its data block over to the read (the next record is read into a spare
    // block or a new one); a record that a raw filter put in its place is copied.
    std::vector<Spare>& spares = ahead ? ahead->spares : spare_;
    Read* r = b == inputs_[i].rec ? decodeTaken(b, int(extra), spares) : new BAMRead(b, shared_->bamHeader, int(extra));
    try {
        r->input = input;
        r->setReadGroup(rg);
        // The read's record holds the same fields at the same offsets as b did.
        if (aux.sound) static_cast<BAMRead*>(r)->adoptAux(aux);
        for (ReadFilter* f : filters_) {
            Read* next = f->apply(r);
            if (!next) {
                ++filtered_;
                drop(r);
                return;
            }
            if (next != r) {
                next->input = r->input;
                drop(r);
                r = next;
            }
        }
        if (compaction_ != Compaction::kFull)
            if (auto* br = dynamic_cast<BAMRead*>(r)) br->compact(compaction_ == Compaction::kShrink);
        if (settle_) {
            r->getBases();
            r->settleIndelQuals();
            r->noteScore(qualityScore(r));
        }
        if (ahead) ahead->reads.push_back({effectiveEnd(r), r->pos, r->input, r});
    } catch (...) {
        if (ahead)
            discard(r, ahead->spares);
        else
            drop(r);
        throw;
    }
    if (!ahead) hold({effectiveEnd(r), r->pos, r->input, r});
}

void ReadCache::warnUnknownGroup(size_t i, const char* qname, const char* rgId) {
    Input& in = inputs_[i];
    if (in.warned) return;
    in.warned = true;
    if (!shared_->warned[i].exchange(true))
        fprintf(stderr,
                "Warning: read %s of %s has the read group %s, which its header lacks; such reads are taken "
                "as reads without read group\n",
                qname, shared_->header.inputs[i].path.c_str(), rgId);
}

void ReadCache::hold(const Held& held) {
    Read* r = held.read;
    // A transform may have moved the read's start: keep the list in position order.
    size_t at = held_.size();
    while (at > head_ && held_[at - 1].pos > held.pos) --at;
    if (at == held_.size() && held_.size() == held_.capacity() && head_ > 0 && 8 * head_ >= held_.size()) {
        // Full, with an eighth of the front passed over: move the held reads to the start instead of growing.
        // The array then stays within about twice the most reads held at once (compacting only once half of it
        // was passed over let it reach four times that), and the moves stay within eight per read taken in.
        held_.erase(0, head_);
        at -= head_;
        head_ = 0;
    }
    try {
        if (at == held_.size())
            held_.push_back(held);
        else
            held_.insert(at, held);
    } catch (...) {
        drop(r);
        throw;
    }
    peakHeld_ = std::max(peakHeld_, held_.size() - head_);
}

template <class Out>
void ReadCache::handOut(const Held& h, Out& out) {
    out.push_back(h.read);
    if (h.input >= 0 && size_t(h.input) < inputCounts_.size()) ++inputCounts_[size_t(h.input)];
}

template <class Out>
int ReadCache::getReadsDropping(Locus start, Locus end, int mask, Out& out) {
    if (winStart_ >= end || start >= winEnd_) return 0;
    const uint32_t m = uint32_t(mask);
    size_t k = 0, w = 0;
    Held* held = held_.data() + head_;
    for (const size_t n = held_.size() - head_; k < n; ++k) {
        const Held h = held[k];
        if (h.pos >= end) break;
        if (h.end <= winStart_) {
            drop(h.read);
            continue;
        }
        // Without a mask the read itself is not visited.
        if (h.end > start && !(m && (h.read->extFlag() & m))) handOut(h, out);
        held[w++] = h;
    }
    closeGap(w, k);
    return int(out.size());
}

int ReadCache::getReads(Locus start, Locus end, int mask, std::list<Read*>& out) {
    return getReadsDropping(start, end, mask, out);
}

int ReadCache::getReads(Locus start, Locus end, int mask, std::vector<Read*>& out) {
    return getReadsDropping(start, end, mask, out);
}

template <class Out>
int ReadCache::getReadsFrom(Locus start, Locus end, int mask, Out& out, Locus from) {
    if (winStart_ >= end || start >= winEnd_) return 0;
    const uint32_t m = uint32_t(mask);
    const Held* last = held_.data() + held_.size();
    const Held* it = std::partition_point(static_cast<const Held*>(held_.data() + head_), last, [from](const Held& h) { return h.pos < from; });
    for (; it != last && it->pos < end; ++it) {
        if (it->end <= start || it->end <= winStart_ || (m && (it->read->extFlag() & m))) continue;
        handOut(*it, out);
    }
    return int(out.size());
}

int ReadCache::getReads(Locus start, Locus end, int mask, std::list<Read*>& out, Locus from) {
    return getReadsFrom(start, end, mask, out, from);
}

int ReadCache::getReads(Locus start, Locus end, int mask, std::vector<Read*>& out, Locus from) {
    return getReadsFrom(start, end, mask, out, from);
}

int ReadCache::getAll(int mask, std::list<Read*>& out) {
    const uint32_t m = uint32_t(mask);
    for (size_t k = head_; k < held_.size(); ++k) {
        if (m && (held_[k].read->extFlag() & m)) continue;
        handOut(held_[k], out);
    }
    return int(out.size());
}
