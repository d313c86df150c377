#include "base/io/BGZFHandle.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/io/BgzfBlock.h"
#include "base/io/GzipHandle.h"
#include "base/Logger.h"
#include "base/thread_coop.h"

namespace {

Logger logger("BGZF");

bool dumpStatEnabled() {
    static const bool enabled = [] {
        const char* v = getenv("BGZF_DUMPSTAT");
        return v && strtol(v, nullptr, 10) != 0;
    }();
    return enabled;
}

constexpr int64_t kOffsetMask = 0xffff;

}  // namespace

// A block handed to the pool: whoever claims it (a compressing task, or the writer) compresses `data` in place
// (its first inLen bytes become the outLen bytes of the block); only the writing thread touches it otherwise.
struct BGZFHandle::Job {
    BlockBuffer data = BlockBuffer(kBgzfMaxBlockSize);
    int inLen = 0;
    int outLen = 0;
    int64_t seq = 0;
    // kQueued until claimed, kClaimed while compressed, kDone after: set under the queue's mutex.
    std::atomic<int> state{0};
    static constexpr int kQueued = 0, kClaimed = 1, kDone = 2;
};

// The blocks handed off and not yet claimed, oldest first, and the tasks taking them. A task claims the oldest
// block, compresses it and goes on with the next until none is left, so that no more compressors are busy for
// the handle than tasks run, however many blocks wait. Shared with the tasks, which may outlive the handle
// (a task still queued when the handle has claimed every block itself finds none and ends).
struct BGZFHandle::CompressQueue {
    std::mutex mutex;
    std::condition_variable doneCv;
    std::deque<Job*> queued;
    int tasks = 0;  // tasks submitted that have not yet found the queue empty
    int level = -1;
    std::shared_ptr<BgzfTaskBudget> budget;  // shared with other handles' queues, when set

    // Under the mutex: whether one more task may start.
    bool startTask(int maxTasks) {
        if (tasks >= maxTasks || (budget && !budget->take())) return false;
        ++tasks;
        return true;
    }
    // Under the mutex: a task ended, or never started.
    void endTask() {
        --tasks;
        if (budget) budget->give();
    }

    // The oldest queued block, claimed; null when none is queued (a task then ends: endTask).
    Job* claim(bool endTask = false) {
        std::lock_guard<std::mutex> lock(mutex);
        if (queued.empty()) {
            if (endTask) this->endTask();
            return nullptr;
        }
        Job* j = queued.front();
        queued.pop_front();
        j->state.store(Job::kClaimed, std::memory_order_relaxed);
        return j;
    }
    void compress(Job* j) {
        j->outLen = bgzfCompressBlockInPlace(j->data.data(), size_t(j->inLen), level);
        std::lock_guard<std::mutex> lock(mutex);
        j->state.store(Job::kDone, std::memory_order_release);
        doneCv.notify_all();
    }
    static void run(const std::shared_ptr<CompressQueue>& q) {
        while (Job* j = q->claim(true)) q->compress(j);
    }
};

namespace {

struct ThreadInflater {
    libdeflate_decompressor* d = nullptr;
    ~ThreadInflater() {
        if (d) libdeflate_free_decompressor(d);
    }
};

// Inflating keeps no state between blocks: one decompressor per thread serves every handle. Null when it
// cannot be made.
libdeflate_decompressor* threadInflater() {
    static thread_local ThreadInflater inflater;
    if (!inflater.d) inflater.d = libdeflate_alloc_decompressor();
    return inflater.d;
}

}  // namespace

// A block read ahead. State: 0 waiting, 1 claimed by a pool task or by the reader (with kWaited: and the reader
// waits for it), 2 inflated, 3 let go before anyone claimed it; kParked on 0 or 1: whoever inflates it runs
// onDone (whenInflated). Only the reader touches raw before the block is handed to the pool.
struct BGZFHandle::AheadBlock {
    BlockBuffer raw = BlockBuffer(kBgzfMaxBlockSize);
    BlockBuffer out = BlockBuffer(kBgzfMaxBlockSize);
    int64_t addr = 0;
    int size = 0;
    int len = 0;
    int status = BgzfOk;  // -1: no decompressor
    std::atomic<int> state{0};
    std::unique_ptr<BGZFHandle::BlockNotes> notes;
    bool scanned = false;  // notes stand for this block (a task inflated and scanned it)
    std::function<void()> onDone;  // set before kParked, run by whoever inflates the block
    // A pool task was posted for the block and may still touch it: the reader reuses it only once the task has
    // cleared this (its last touch).
    std::atomic<bool> posted{false};

    static constexpr int kWaited = 4, kParked = 8;

    bool claim() {
        int s = state.load(std::memory_order_relaxed);
        while ((s & ~kParked) == 0)
            if (state.compare_exchange_weak(s, 1 | (s & kParked), std::memory_order_acquire)) return true;
        return false;
    }
    void inflate(BGZFHandle::BlockScanner scanner) {
        libdeflate_decompressor* d = threadInflater();
        status = d ? bgzfInflateBlock(d, raw.data(), size, out.data(), &len) : -1;
        scanned = status == BgzfOk && scanner;
        if (scanned) scanner(out.data(), len, notes);
        // The reader said it waits (kWaited) only when it found the block claimed: mostly nobody is to be woken.
        const int was = state.exchange(2, std::memory_order_acq_rel);
        if (was & kWaited) state.notify_all();
        if (was & kParked) {
            std::function<void()> f = std::move(onDone);
            onDone = nullptr;
            f();
        }
    }
    // The reader: onDone runs once the block is inflated, unless it is already (false: onDone dropped).
    bool park(std::function<void()> fn) {
        onDone = std::move(fn);
        int s = state.load(std::memory_order_relaxed);
        while (s == 0 || s == 1)
            if (state.compare_exchange_weak(s, s | kParked, std::memory_order_acq_rel)) return true;
        onDone = nullptr;
        return false;
    }
    // The reader, on a block a task claimed.
    void wait() {
        int s = state.load(std::memory_order_acquire);
        while (s != 2) {
            if (!(s & kWaited) && !state.compare_exchange_weak(s, s | kWaited, std::memory_order_acquire)) continue;
            state.wait(s | kWaited, std::memory_order_acquire);
            s = state.load(std::memory_order_acquire);
        }
    }
};

BGZFHandle::BGZFHandle(IOHandle* inner, int level, const char* mode)
    : inner_(inner),
      mode_(mode && mode[0] == 'r' ? Mode::Read : mode && mode[0] == 'w' ? Mode::Write : Mode::Unknown),
      level_(level),
      ubuf_(kBgzfMaxBlockSize) {
    // A write handle that knows its position is taken for a writer, so that closing an untouched one still
    // leaves a valid (empty) BGZF file; offsets count from where the inner handle stands.
    if (!inner_) {
        // An unchecked failed open: every operation fails instead of crashing.
        closed_ = true;
        closeResult_ = -1;
        fault_ = Fault::Usage;
        err_ = EINVAL;
        return;
    }
    const int64_t innerPos = mode_ == Mode::Read ? -1 : inner_->writeOffset();
    if (innerPos >= 0) {
        mode_ = Mode::Write;
        blockAddr_ = innerPos;
    }
}

BGZFHandle::~BGZFHandle() {
    close();
    delete inner_;
}

bool BGZFHandle::ensureMode(Mode m) {
    if (mode_ == Mode::Unknown) mode_ = m;
    return mode_ == m && !closed_;
}

int BGZFHandle::fail(Fault f) {
    fault_ = f;
    broken_ = true;
    static const int codes[] = {0, EIO, EILSEQ, EBADMSG, EINVAL, EIO};
    return setError(codes[int(f)]);
}

int BGZFHandle::innerFail() {
    fault_ = Fault::Inner;
    broken_ = true;
    return setError(inner_->error() ? inner_->error() : EIO);
}

// Bad arguments leave the stream usable.
int BGZFHandle::usage() {
    fault_ = Fault::Usage;
    errno = EINVAL;
    return setError(EINVAL);
}

const char* BGZFHandle::strerror() const {
    switch (fault_) {
    case Fault::Truncated: return "truncated file";
    case Fault::Header: return "corrupted or invalid header";
    case Fault::Zlib: return "zlib error";
    case Fault::Usage: return "usage error";
    case Fault::Inner: return inner_->strerror();
    case Fault::None: break;
    }
    return IOHandle::strerror();
}

IOHandle* BGZFHandle::open(const char* path, const char* mode) {
    IOHandle* in = inner_ ? inner_->open(path, mode) : nullptr;
    if (!in) return nullptr;
    auto* h = new BGZFHandle(in, level_, mode);
    h->storeLastBlock_ = !keepEndBlocks_ && mode && mode[0] == 'w';
    return h;
}

IOHandle* BGZFHandle::dup() { return copy(false); }

BGZFHandle* BGZFHandle::dupWithBlock() { return copy(true); }

BGZFHandle* BGZFHandle::copy(bool withBlock) {
    if (mode_ == Mode::Write || closed_) return nullptr;
    const int64_t pos = tell();
    if (pos < 0) return nullptr;
    IOHandle* d = inner_->dup();
    if (!d) return nullptr;
    auto* h = new BGZFHandle(d, level_, "r");
    // Only a whole block with its true bytes: the copy's reader may take it for any part of the block.
    if (withBlock && curAddr_ >= 0 && curLen_ > 0 && !changed_ && validFrom_ == 0) {
        memcpy(h->ubuf_.data(), ubuf_.data(), size_t(curLen_));
        h->curAddr_ = curAddr_;
        h->curNext_ = curNext_;
        h->curLen_ = curLen_;
        h->furthestAddr_ = curAddr_;
        h->innerBehind_ = true;
    }
    if (h->seek(pos, 0) < 0) {
        delete h;
        errno = EINVAL;
        return nullptr;
    }
    return h;
}

int64_t BGZFHandle::size() { return inner_ ? inner_->size() : -1; }
int64_t BGZFHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

// ---------------------------------------------------------------------------------------------------------------
// Reading

int BGZFHandle::readRaw(unsigned char* buf, int n) {
    int got = 0;
    while (got < n) {
        int64_t r = inner_->read(buf + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += int(r);
    }
    return got;
}

// Reads the whole block at the inner handle's position into buf: 1 done, 0 clean end of data, -1 error.
int BGZFHandle::loadRawBlock(unsigned char* buf, int* size) {
    Fault f = Fault::None;
    const int r = readRawBlock(buf, size, &f);
    if (r >= 0) return r;
    return f == Fault::Inner ? innerFail() : fail(f);
}

int BGZFHandle::readRawBlock(unsigned char* buf, int* size, Fault* fault) {
    auto failed = [fault](Fault f) {
        *fault = f;
        return -1;
    };
    // Every valid block is longer than the usual 18-byte header, so that much is read at once.
    int got = readRaw(buf, kBgzfHeaderSize);
    if (got < 0) return failed(Fault::Inner);
    if (got == 0) return 0;
    if (got < kBgzfFixedHeaderSize) return failed(Fault::Truncated);
    int xlen = 0, blockSize = 0;
    if (bgzfCheckFixedHeader(buf, &xlen) != BgzfOk || kBgzfFixedHeaderSize + xlen > kBgzfMaxBlockSize)
        return failed(Fault::Header);
    if (got < kBgzfHeaderSize) return failed(Fault::Truncated);
    const int headerEnd = std::max(kBgzfHeaderSize, kBgzfFixedHeaderSize + xlen);
    if (headerEnd > kBgzfHeaderSize) {
        got = readRaw(buf + kBgzfHeaderSize, headerEnd - kBgzfHeaderSize);
        if (got < 0) return failed(Fault::Inner);
        if (got < headerEnd - kBgzfHeaderSize) return failed(Fault::Truncated);
    }
    if (bgzfBlockSize(buf, xlen, &blockSize) != BgzfOk || blockSize < headerEnd) return failed(Fault::Header);
    const int rest = blockSize - headerEnd;
    got = readRaw(buf + headerEnd, rest);
    if (got < 0) return failed(Fault::Inner);
    if (got < rest) return failed(Fault::Truncated);
    *size = blockSize;
    return 1;
}

// ---- Reading ahead ----

int BGZFHandle::enableReadAhead(thread_coop* pool, int blocks, BlockScanner scanner, thread_coop* spare) {
    if (mode_ == Mode::Write || closed_) return 0;
    trueBytes();
    dropAhead();
    // Spare blocks may hold another scanner's notes (tasks still queued on them hold references of their own).
    aheadSpare_.clear();
    if (scanner != scanner_) {
        curNotes_.reset();
        notesAddr_ = -1;
    }
    scanner_ = nullptr;
    if (!pool || blocks <= 0 || pool->thread_count() <= 0) {
        aheadPool_ = aheadSparePool_ = nullptr;
        aheadDepth_ = 0;
        return 0;
    }
    aheadPool_ = pool;
    aheadSparePool_ = spare != pool && spare && spare->thread_count() > 0 ? spare : nullptr;
    aheadDepth_ = size_t(std::min(blocks, 64));
    scanner_ = scanner;
    return 1;
}

// Blocks let go are kept for the next ones once no task holds them any more.
void BGZFHandle::dropAhead() {
    for (std::shared_ptr<AheadBlock>& b : ahead_) letGo(std::move(b));
    ahead_.clear();
    if (aheadEnd_ >= 0) innerBehind_ = true;
    aheadEnd_ = -1;
    aheadStop_ = false;
}

bool BGZFHandle::aheadHolds(int64_t addr) {
    size_t k = 0;
    while (k < ahead_.size() && ahead_[k]->addr != addr) ++k;
    if (k == ahead_.size()) return false;
    for (size_t i = 0; i < k; ++i) {
        letGo(std::move(ahead_.front()));
        ahead_.pop_front();
    }
    return true;
}

void BGZFHandle::letGo(std::shared_ptr<AheadBlock>&& b) {
    int expected = 0;
    b->state.compare_exchange_strong(expected, 3);
    if (aheadSpare_.size() < aheadDepth_ + 2) aheadSpare_.push_back(std::move(b));
}

void BGZFHandle::topUpAhead() {
    while (!aheadStop_ && ahead_.size() < aheadDepth_) {
        std::shared_ptr<AheadBlock> b;
        for (size_t i = 0; i < aheadSpare_.size(); ++i) {
            if (!aheadSpare_[i]->posted.load(std::memory_order_acquire)) {
                b = std::move(aheadSpare_[i]);
                aheadSpare_.erase(aheadSpare_.begin() + (ptrdiff_t)i);
                break;
            }
        }
        if (!b) b = std::make_shared<AheadBlock>();
        Fault f = Fault::None;
        int size = 0;
        if (readRawBlock(b->raw.data(), &size, &f) <= 0) {
            aheadStop_ = true;
            aheadSpare_.push_back(std::move(b));
            break;
        }
        b->addr = aheadEnd_;
        b->size = size;
        b->len = 0;
        b->state.store(0, std::memory_order_relaxed);
        aheadEnd_ += size;
        ahead_.push_back(b);
        // With every thread of the pool busy, the block would wait there: an idle thread of the spare pool takes it.
        thread_coop* to = aheadPool_;
        if (aheadSparePool_ && aheadPool_->idle_count() == 0 && aheadSparePool_->idle_count() > 0)
            to = aheadSparePool_;
        // The reader learns of the end from the block's state: the task needs no future.
        b->posted.store(true, std::memory_order_relaxed);
        thread_coop::post(to, [b, scan = scanner_] {
            if (b->claim()) b->inflate(scan);
            b->posted.store(false, std::memory_order_release);
        });
    }
}

int BGZFHandle::aheadBlock(size_t i, const BlockNotes** notes) const {
    *notes = nullptr;
    if (!aheadPool_ || i >= ahead_.size() || ahead_.front()->addr != nextAddr_) return -1;
    const AheadBlock& b = *ahead_[i];
    if (b.state.load(std::memory_order_acquire) != 2) return 0;
    if (b.status == BgzfOk && b.scanned && scanner_) *notes = b.notes.get();
    return 1;
}

bool BGZFHandle::whenInflated(size_t i, std::function<void()> fn) {
    if (!aheadPool_ || i >= ahead_.size() || ahead_.front()->addr != nextAddr_) return false;
    return ahead_[i]->park(std::move(fn));
}

int BGZFHandle::takeAhead(unsigned char* dest) {
    const int64_t addr = nextAddr_;
    if (!ahead_.empty() && ahead_.front()->addr != addr) dropAhead();
    if (ahead_.empty()) {
        if (aheadStop_ && aheadEnd_ == addr) {
            // The end of the data, or a failure, which the ordinary read meets again and reports.
            aheadStop_ = false;
            aheadEnd_ = -1;
            innerBehind_ = true;
            return 2;
        }
        if (aheadEnd_ != addr && (aheadEnd_ >= 0 || innerBehind_) && inner_->seek(addr, 0) < 0) return innerFail();
        innerBehind_ = false;
        aheadEnd_ = addr;
        aheadStop_ = false;
    }
    topUpAhead();
    if (ahead_.empty()) {
        aheadStop_ = false;
        aheadEnd_ = -1;
        innerBehind_ = true;
        return 2;
    }
    std::shared_ptr<AheadBlock> b = std::move(ahead_.front());
    ahead_.pop_front();
    // The block after it goes to the pool before this one is waited for.
    topUpAhead();
    // Claimed here, the block is inflated but not scanned: the reader parses it the ordinary way.
    if (b->claim())
        b->inflate(nullptr);
    else
        b->wait();
    const int status = b->status;
    const int len = b->len;
    if (status == BgzfOk) {
        bool changed = false;
        if (dest) {
            // The copy is the block's true bytes.
            if (b->scanned && b->notes && b->notes->changedEnd > b->notes->changedBegin)
                b->notes->restore(b->out.data());
            memcpy(dest, b->out.data(), size_t(len));
        } else {
            stashCurrent();
            dropChanged();
            std::swap(ubuf_, b->out);
            if (b->scanned && scanner_) {
                std::swap(curNotes_, b->notes);
                notesAddr_ = addr;
                changed = curNotes_ && curNotes_->changedEnd > curNotes_->changedBegin;
            }
        }
        noteBlock(addr, b->size, len, !dest);
        changed_ = changed_ || changed;
    }
    letGo(std::move(b));  // claimed already: only kept for reuse
    switch (status) {
    case BgzfOk: return 1;
    case BgzfBadHeader: return fail(Fault::Header);
    default: return fail(Fault::Zlib);
    }
}

// Loads and inflates the block at nextAddr_ into ubuf_, or into dest (room for a largest block) when given:
// 1 done, 0 end of data, -1 error.
int BGZFHandle::readBlock(unsigned char* dest) {
    const int64_t addr = nextAddr_;
    if (!dest && takeCached(addr)) return 1;
    if (aheadPool_) {
        const int r = takeAhead(dest);
        if (r != 2) return r;
    }
    if (innerBehind_) {
        if (inner_->seek(addr, 0) < 0) return innerFail();
        innerBehind_ = false;
    }
    int size = 0;
    // A compressed block is inflated as soon as it is read, so reading needs no room of the handle's own for
    // it: a program that holds many inputs open keeps one such buffer per thread.
    static thread_local BlockBuffer raw(kBgzfMaxBlockSize);
    int r = loadRawBlock(raw.data(), &size);
    if (r <= 0) {
        if (r == 0) {
            blockAddr_ = addr;
            blockLen_ = blockPos_ = 0;
            // -2: positioned by a seek, the previous block is unknown.
            if (!eofChecked_ && lastIsize_ != 0 && lastIsize_ != -2) {
                eofChecked_ = true;
                logger.warn("the BGZF end-of-file block is missing: the file may be truncated");
            }
        }
        return r;
    }
    // Inflating keeps no state between blocks either: one decompressor per thread serves every handle.
    libdeflate_decompressor* inflater = threadInflater();
    if (!inflater) return fail(Fault::Zlib);
    if (!dest) {
        stashCurrent();
        curAddr_ = -1;
        dropChanged();
    }
    int len = 0;
    switch (bgzfInflateBlock(inflater, raw.data(), size, dest ? dest : ubuf_.data(), &len)) {
    case BgzfOk: break;
    case BgzfBadHeader: return fail(Fault::Header);
    case BgzfBadData: return fail(Fault::Zlib);
    }
    noteBlock(addr, size, len, !dest);
    if (ownScanner_ && !dest && len > 0) {
        ownScanner_(ubuf_.data(), len, curNotes_);
        notesAddr_ = addr;
        changed_ = curNotes_ && curNotes_->changedEnd > curNotes_->changedBegin;
    }
    return 1;
}

void BGZFHandle::noteBlock(int64_t addr, int size, int len, bool current) {
    blockAddr_ = addr;
    nextAddr_ = addr + size;
    blockLen_ = len;
    blockPos_ = 0;
    lastIsize_ = len;
    validFrom_ = 0;
    if (current) {
        curAddr_ = addr;
        curNext_ = nextAddr_;
        curLen_ = len;
        if (len > 0) furthestAddr_ = std::max(furthestAddr_, addr);
    }
    ++statBlocks_;
    statCompressed_ += size;
    statUncompressed_ += len;
}

// Makes the block at addr current from the cache (or the one still in ubuf_): 1 found, 0 not held.
bool BGZFHandle::takeCached(int64_t addr) {
    if (curAddr_ == addr) {
        // Still in ubuf_ (read to its end, or left by a seek): no need to inflate it again.
    } else {
        if (!cacheOn_) return false;
        CachedBlock* hit = nullptr;
        for (CachedBlock& e : cache_) {
            if (e.addr == addr) {
                hit = &e;
                break;
            }
        }
        if (!hit) return false;
        // The current block takes the cached one's slot.
        trueBytes();
        std::swap(ubuf_, hit->buf);
        validFrom_ = 0;
        std::swap(curAddr_, hit->addr);
        std::swap(curNext_, hit->next);
        std::swap(curLen_, hit->len);
        hit->used = ++useClock_;
    }
    blockAddr_ = curAddr_;
    nextAddr_ = curNext_;
    blockLen_ = curLen_;
    blockPos_ = 0;
    lastIsize_ = curLen_;
    innerBehind_ = true;
    return true;
}

void BGZFHandle::keepNoBlocks() {
    noCache_ = true;
    cacheOn_ = false;
    std::vector<CachedBlock>().swap(cache_);
}

// Keeps the current block in the cache before ubuf_ is overwritten, in place of the least recently used one.
void BGZFHandle::stashCurrent() {
    if (!cacheOn_ || curAddr_ < 0) return;
    trueBytes();
    CachedBlock* slot = nullptr;
    if (cache_.size() < cacheCap_) {
        slot = &cache_.emplace_back();
        slot->buf.resize(kBgzfMaxBlockSize);
    } else {
        slot = &cache_[0];
        for (CachedBlock& e : cache_) {
            if (e.used < slot->used) slot = &e;
        }
    }
    std::swap(ubuf_, slot->buf);
    slot->addr = curAddr_;
    slot->next = curNext_;
    slot->len = curLen_;
    slot->used = ++useClock_;
    curAddr_ = -1;
}

// A seek to a block not held: when it was inflated before, the reader comes back to blocks and keeps them all.
void BGZFHandle::missedCached(int64_t addr) {
    if (cacheOn_ && addr <= furthestAddr_) cacheCap_ = kCachedBlocks;
}

// Moves the inner handle to a block and loads it.
int BGZFHandle::loadAt(int64_t coffset) {
    broken_ = false;
    fault_ = Fault::None;
    if (takeCached(coffset)) return 1;
    if (aheadPool_) {
        if (aheadHolds(coffset)) {
            nextAddr_ = coffset;
            lastIsize_ = coffset == 0 ? -1 : -2;
            return readBlock();
        }
        dropAhead();
    }
    missedCached(coffset);
    if (inner_->seek(coffset, 0) < 0) return innerFail();
    innerBehind_ = false;
    nextAddr_ = coffset;
    lastIsize_ = coffset == 0 ? -1 : -2;
    return readBlock();
}

// A block read to its end leaves the position at the start of the next block, as an index expects.
inline void BGZFHandle::consumed(int n) {
    blockPos_ += n;
    if (blockPos_ >= blockLen_) {
        blockAddr_ = nextAddr_;
        blockPos_ = blockLen_ = 0;
    }
}

int64_t BGZFHandle::read(void* buffer, int64_t n) {
    if (!ensureMode(Mode::Read) || n < 0) return usage();
    if (broken_) return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    int64_t done = 0;
    while (done < n) {
        if (blockPos_ >= blockLen_) {
            // Large reads take whole blocks straight into the caller's buffer.
            unsigned char* direct = n - done >= kBgzfMaxBlockSize ? out + done : nullptr;
            int r = readBlock(direct);
            if (r < 0) return -1;
            if (r == 0) break;
            if (blockLen_ == 0 || direct) {
                done += blockLen_;
                consumed(blockLen_);
                continue;
            }
        }
        const int k = int(std::min<int64_t>(blockLen_ - blockPos_, n - done));
        if (changed_ && blockPos_ + k > int(curNotes_->changedBegin)) trueBytes();
        memcpy(out + done, ubuf_.data() + blockPos_, size_t(k));
        done += k;
        consumed(k);
    }
    return done;
}

int64_t BGZFHandle::peek(const unsigned char** data) {
    if (!ensureMode(Mode::Read)) return usage();
    if (broken_) return -1;
    while (blockPos_ >= blockLen_) {
        int r = readBlock();
        if (r <= 0) return r;
        if (blockLen_ == 0) consumed(0);
    }
    *data = ubuf_.data() + blockPos_;
    return blockLen_ - blockPos_;
}

void BGZFHandle::skip(int64_t n) { consumed(int(n)); }

void BGZFHandle::trueBytes() {
    if (!changed_) return;
    changed_ = false;
    curNotes_->restore(ubuf_.data());
}

// ubuf_ is about to be overwritten: notes on changed bytes no longer stand for the block's later copies.
void BGZFHandle::dropChanged() {
    if (!changed_) return;
    changed_ = false;
    notesAddr_ = -1;
}

void BGZFHandle::swapBlockBuffer(BlockBuffer& buffer, int to) {
    if (to < blockLen_) memcpy(buffer.data() + to, ubuf_.data() + to, size_t(blockLen_ - to));
    std::swap(ubuf_, buffer);
    // The changed bytes went with the buffer.
    if (changed_) curNotes_->changedBegin = curNotes_->changedEnd = 0;
    changed_ = false;
    // Neither kept nor found again as the current block: it is only partly here.
    curAddr_ = -1;
    validFrom_ = to;
    consumed(to - blockPos_);
}

int64_t BGZFHandle::read_until(char* buffer, int64_t max, int delimiter) {
    if (!ensureMode(Mode::Read) || max < 0) return usage();
    if (broken_) return -1;
    int64_t done = 0;
    while (done < max) {
        if (blockPos_ >= blockLen_) {
            int r = readBlock();
            if (r < 0) return -1;
            if (r == 0) break;
            if (blockLen_ == 0) {
                consumed(0);
                continue;
            }
        }
        const unsigned char* start = ubuf_.data() + blockPos_;
        const size_t avail = size_t(std::min<int64_t>(blockLen_ - blockPos_, max - done));
        if (changed_ && blockPos_ + avail > curNotes_->changedBegin) {
            // A line that ends before the changed bytes leaves them as they are.
            const size_t before = blockPos_ < int(curNotes_->changedBegin) ? curNotes_->changedBegin - blockPos_ : 0;
            if (before == 0 || !memchr(start, delimiter, before)) trueBytes();
        }
        const void* hit = memchr(start, delimiter, avail);
        const size_t k = hit ? size_t(static_cast<const unsigned char*>(hit) - start) + 1 : avail;
        memcpy(buffer + done, start, k);
        done += int64_t(k);
        consumed(int(k));
        if (hit) break;
    }
    return done;
}

int64_t BGZFHandle::seek(int64_t offset, int whence) {
    if (whence == 1 && offset == 0) {
        if (mode_ == Mode::Write) return syncOffset();
        return (blockAddr_ << 16) | blockPos_;
    }
    if (whence != 0 || offset < 0 || !ensureMode(Mode::Read)) return usage();
    const int64_t c = offset >> 16;
    const int u = int(offset & kOffsetMask);
    if (!broken_ && c == blockAddr_ && blockLen_ > 0 && u >= validFrom_) {
        if (u > blockLen_) return usage();
        blockPos_ = 0;
        consumed(u);
        return offset;
    }
    if (u == 0) {
        // Loaded lazily by the next read (from the cache when it holds the block, or from the blocks read
        // ahead).
        if (aheadPool_ && aheadHolds(c)) {
            nextAddr_ = blockAddr_ = c;
            blockLen_ = blockPos_ = 0;
            lastIsize_ = c == 0 ? -1 : -2;
            broken_ = false;
            fault_ = Fault::None;
            return offset;
        }
        dropAhead();
        bool held = curAddr_ == c;
        for (const CachedBlock& e : cache_) held = held || e.addr == c;
        if (held) {
            innerBehind_ = true;
        } else {
            missedCached(c);
            if (inner_->seek(c, 0) < 0) return innerFail();
            innerBehind_ = false;
        }
        nextAddr_ = blockAddr_ = c;
        blockLen_ = blockPos_ = 0;
        lastIsize_ = c == 0 ? -1 : -2;
        broken_ = false;
        fault_ = Fault::None;
        return offset;
    }
    // A block entered inside is inflated without the scan of scanOwnBlocks: the scan's parsed run starts at the
    // block's second line, which a reader coming in at u does not take, so it would only be put back.
    const BlockScanner own = ownScanner_;
    ownScanner_ = nullptr;
    int r = loadAt(c);
    ownScanner_ = own;
    if (r < 0) return -1;
    if (r == 0 || u > blockLen_) return usage();
    consumed(u);
    return offset;
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

int64_t BGZFHandle::write(const void* data, int64_t n) {
    if (!ensureMode(Mode::Write) || n < 0) return usage();
    if (broken_) return -1;
    auto* in = static_cast<const unsigned char*>(data);
    int64_t done = 0;
    while (done < n) {
        const int k = int(std::min<int64_t>(kBgzfMaxBlockData - blockLen_, n - done));
        memcpy(ubuf_.data() + blockLen_, in + done, size_t(k));
        blockLen_ += k;
        done += k;
        if (blockLen_ == kBgzfMaxBlockData && endBlock() < 0) return -1;
    }
    return done;
}

unsigned char* BGZFHandle::reserve(int64_t n) {
    if (!ensureMode(Mode::Write) || broken_ || n < 0 || n > kBgzfMaxBlockData - blockLen_) return nullptr;
    return ubuf_.data() + blockLen_;
}

int BGZFHandle::commit(int64_t n) {
    blockLen_ += int(n);
    if (blockLen_ == kBgzfMaxBlockData && endBlock() < 0) return -1;
    return 0;
}

// Writes one compressed block to the file and reports it to the index callback.
int BGZFHandle::writeCompressed(const unsigned char* block, int size, int64_t seq, int isize) {
    if (inner_->write(block, size) != size) return innerFail();
    if (pool_ && callback_) callback_(user_, (seq << 16) | isize, (blockAddr_ << 16) | isize);
    blockAddr_ += size;
    ++statBlocks_;
    statCompressed_ += size;
    statUncompressed_ += isize;
    return 0;
}

void BGZFHandle::compressedBuffer() {
    if (cbuf_.empty()) cbuf_.resize(kBgzfMaxBlockSize);
}

// Ends the block being filled: compresses and writes it, or hands it to the pool.
int BGZFHandle::endBlock() {
    if (blockLen_ == 0) return broken_ ? -1 : 0;
    if (broken_) return -1;
    if (!pool_) {
        compressedBuffer();
        const int size = bgzfCompressBlock(ubuf_.data(), size_t(blockLen_), level_, cbuf_.data());
        if (size < 0) return fail(Fault::Zlib);
        if (writeCompressed(cbuf_.data(), size, blockSeq_, blockLen_) < 0) return -1;
        blockLen_ = 0;
        ++blockSeq_;
        return 0;
    }
    std::unique_ptr<Job> job;
    if (!spare_.empty()) {
        job = std::move(spare_.back());
        spare_.pop_back();
    } else {
        job = std::make_unique<Job>();
    }
    std::swap(job->data, ubuf_);
    job->inLen = blockLen_;
    job->seq = blockSeq_;
    job->state.store(Job::kQueued, std::memory_order_relaxed);
    bool startTask = false;
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        queue_->queued.push_back(job.get());
        startTask = queue_->startTask(maxTasks_);
    }
    pending_.push_back(std::move(job));
    blockLen_ = 0;
    ++blockSeq_;
    if (startTask) {
        try {
            std::shared_ptr<CompressQueue> q = queue_;
            (void)thread_coop::submit(pool_, [q] { CompressQueue::run(q); });
        } catch (...) {
            // The writer compresses what no task takes.
            std::lock_guard<std::mutex> lock(queue_->mutex);
            queue_->endTask();
        }
    }
    if (pending_.size() >= maxPending_ && drain(false) == 0 && pending_.size() >= maxPending_) {
        waitJob(*pending_.front());
    }
    return drain(false);
}

// Waits for a block to be compressed: while a task has it, the writer compresses the oldest blocks no task has
// taken yet (this one first), and blocks only once none is left.
void BGZFHandle::waitJob(Job& job) {
    while (job.state.load(std::memory_order_acquire) != Job::kDone) {
        if (Job* j = queue_->claim()) {
            queue_->compress(j);
            continue;
        }
        std::unique_lock<std::mutex> lock(queue_->mutex);
        queue_->doneCv.wait(lock, [&] { return job.state.load(std::memory_order_relaxed) == Job::kDone; });
    }
}

// Writes finished blocks in order: those already done, or (all) every pending one. After a failure the
// remaining tasks are still awaited, since they use the jobs' buffers.
int BGZFHandle::drain(bool all) {
    while (!pending_.empty()) {
        Job& job = *pending_.front();
        if (!all && job.state.load(std::memory_order_acquire) != Job::kDone) break;
        waitJob(job);
        if (!broken_) {
            if (job.outLen < 0)
                fail(Fault::Zlib);
            else
                writeCompressed(job.data.data(), job.outLen, job.seq, job.inLen);
        }
        spare_.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    return broken_ ? -1 : 0;
}

// The real position of the next byte, after every pending block is in the file.
int64_t BGZFHandle::syncOffset() {
    if (drain(true) < 0) return -1;
    if (pool_ && callback_) callback_(user_, (blockSeq_ << 16) | blockLen_, (blockAddr_ << 16) | blockLen_);
    return (blockAddr_ << 16) | blockLen_;
}

int64_t BGZFHandle::writeOffset() {
    if (mode_ != Mode::Write) return tell();
    return ((pool_ ? blockSeq_ : blockAddr_) << 16) | blockLen_;
}

int BGZFHandle::flush() {
    if (mode_ != Mode::Write || closed_) return 0;
    if (endBlock() < 0 || drain(true) < 0) return -1;
    if (inner_->flush() != 0) return innerFail();
    return 0;
}

int BGZFHandle::enableAsync(thread_coop* pool, AsyncCallback callback, void* user, int maxBlocks, int maxTasks) {
    if (!pool || pool->thread_count() < 1) {
        // Moved off its pool to one without threads (a pool already stopped): the blocks in flight are written
        // and the next ones compressed here, so that none waits for a pool that may be gone.
        if (pool_ && mode_ == Mode::Write) {
            drain(true);
            pool_ = nullptr;
        }
        return 0;
    }
    if (!ensureMode(Mode::Write)) return 0;
    pool_ = pool;
    callback_ = callback;
    user_ = user;
    // Enough blocks in flight (64 KiB each) to keep every thread busy while the writer waits for the oldest
    // one, even when the writing thread gets the processor late on a busy machine.
    maxPending_ = maxBlocks > 0 ? size_t(std::max(maxBlocks, 2)) : size_t(8 * pool->thread_count() + 2);
    maxTasks_ = maxTasks > 0 ? std::min(maxTasks, int(maxPending_)) : int(maxPending_);
    if (!queue_) queue_ = std::make_shared<CompressQueue>();
    queue_->level = level_;
    return 1;
}

void BGZFHandle::shareTasks(std::shared_ptr<BgzfTaskBudget> budget) {
    if (!queue_) return;
    std::lock_guard<std::mutex> lock(queue_->mutex);
    // Tasks under way give back to the budget they started against: a queue with tasks keeps its own.
    if (queue_->tasks == 0) queue_->budget = std::move(budget);
}

int BGZFHandle::close() {
    if (closed_) return closeResult_;
    dropAhead();
    aheadPool_ = nullptr;
    int result = 0;
    if (mode_ == Mode::Write) {
        if (storeLastBlock_) level_ = 0;
        if (endBlock() < 0) result = -1;
        if (drain(true) < 0) result = -1;
        if (result == 0 && inner_->write(kBgzfEofBlock, kBgzfEofSize) != kBgzfEofSize) result = innerFail();
        if (result == 0 && inner_->flush() != 0) result = innerFail();
    }
    if (inner_->close() < 0 && result == 0) result = innerFail();
    closed_ = true;
    closeResult_ = result;
    if (dumpStatEnabled() && mode_ != Mode::Unknown)
        fprintf(stderr, "BGZF stat: %s %ld blocks %ld compressed bytes %ld uncompressed bytes %ld copied blocks\n",
                mode_ == Mode::Write ? "write" : "read", long(statBlocks_), long(statCompressed_),
                long(statUncompressed_), long(statCopied_));
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Splicing

// Appends part of an inflated source block. Each time the data starts in a new output block, the output offset
// changes relative to the source's: that point goes into the map. Pending blocks are written as they fill, so
// the offsets recorded are real ones (provisional ones in copyFromProvisional, where they stay pending).
int BGZFHandle::writeMapped(const unsigned char* data, int n, int64_t srcPos, BlockMap* map) {
    while (n > 0) {
        if (map) (*map)[srcPos] = mapOffset();
        const int k = std::min(n, kBgzfMaxBlockData - blockLen_);
        memcpy(ubuf_.data() + blockLen_, data, size_t(k));
        blockLen_ += k;
        data += k;
        n -= k;
        srcPos += k;
        if (blockLen_ == kBgzfMaxBlockData) {
            if (endBlock() < 0) return -1;
            if (!provisionalMap_) {
                if (drain(true) < 0) return -1;
            } else if (pool_->idle_count() == 0) {
                // No thread of the pool would take the block soon: the writer compresses the oldest one itself,
                // as it would waiting for it, and leaves blocks to the pool once its threads are free.
                if (Job* j = queue_->claim()) queue_->compress(j);
                if (drain(false) < 0) return -1;
            }
        }
    }
    return 0;
}

int BGZFHandle::copyFromProvisional(IOHandle* source, int64_t begin, int64_t end, BlockMap* map) {
    provisionalMap_ = pool_ != nullptr;
    const int r = copyFrom(source, begin, end, map);
    provisionalMap_ = false;
    return r;
}

int BGZFHandle::copyFrom(IOHandle* source, int64_t begin, int64_t end, BlockMap* map) {
    auto* src = dynamic_cast<BGZFHandle*>(source);
    if (!src || src == this || src->mode_ == Mode::Write || src->closed_ || !ensureMode(Mode::Write) ||
        begin < 0 || end < begin) {
        usage();
        return -1;
    }
    src->mode_ = Mode::Read;
    // Whole blocks are read straight from the source's inner handle.
    src->enableReadAhead(nullptr, 0);
    if (begin == end) return 0;
    if (broken_ || (!provisionalMap_ && drain(true) < 0)) return -3;
    const int64_t bc = begin >> 16, ec = end >> 16;
    const int bu = int(begin & kOffsetMask), eu = int(end & kOffsetMask);
    int64_t cpos = bc;  // next source block to copy whole
    if (bu != 0 || blockLen_ != 0 || ec == bc) {
        int r = src->loadAt(bc);
        if (r < 0) return -2;
        const int last = ec == bc ? eu : src->blockLen_;
        if (r == 0 || bu > last || last > src->blockLen_) {
            usage();
            return -1;
        }
        if (writeMapped(src->ubuf_.data() + bu, last - bu, begin, map) < 0) return -3;
        src->consumed(last);
        if (ec == bc) return 0;
        cpos = src->nextAddr_;
        // Whole blocks can only follow a block boundary.
        if (endBlock() < 0 || drain(true) < 0) return -3;
    }
    if (cpos < ec || eu > 0) {
        if (map) (*map)[cpos << 16] = mapOffset();
    }
    if (cpos < ec) {
        // Whole blocks go straight into the file, after every pending one.
        if (provisionalMap_ && drain(true) < 0) return -3;
        if (src->inner_->seek(cpos, 0) < 0) {
            src->innerFail();
            return -2;
        }
        src->innerBehind_ = false;
        // The source's block state no longer matches its inner position.
        src->blockAddr_ = src->nextAddr_ = cpos;
        src->blockLen_ = src->blockPos_ = 0;
        compressedBuffer();
        while (cpos < ec) {
            int size = 0;
            int r = src->loadRawBlock(cbuf_.data(), &size);
            if (r <= 0) {
                if (r == 0) src->fail(Fault::Truncated);
                return -2;
            }
            const int isize = int(bgzfBlockIsize(cbuf_.data(), size));
            cpos += size;
            src->blockAddr_ = src->nextAddr_ = cpos;
            src->lastIsize_ = -2;
            if (isize == 0) {
                // Empty blocks (a source's end-of-file marker) are dropped, which shifts what follows.
                if (map) (*map)[cpos << 16] = mapOffset();
                continue;
            }
            if (writeCompressed(cbuf_.data(), size, blockSeq_, isize) < 0) return -3;
            ++blockSeq_;
            ++statCopied_;
        }
        if (cpos != ec) {
            // The end offset does not fall on a block boundary of the source.
            usage();
            return -1;
        }
    }
    if (eu > 0) {
        if (keepEndBlocks_ && blockLen_ == 0) {
            // A last block the range takes whole is copied unchanged, as the blocks before it.
            if (provisionalMap_ && drain(true) < 0) return -3;
            if (src->inner_->seek(ec, 0) < 0) {
                src->innerFail();
                return -2;
            }
            src->innerBehind_ = false;
            src->blockLen_ = src->blockPos_ = 0;
            compressedBuffer();
            int size = 0;
            const int r = src->loadRawBlock(cbuf_.data(), &size);
            if (r <= 0) {
                if (r == 0) src->fail(Fault::Truncated);
                return -2;
            }
            src->blockAddr_ = src->nextAddr_ = ec + size;
            src->lastIsize_ = -2;
            if (int(bgzfBlockIsize(cbuf_.data(), size)) == eu) {
                if (writeCompressed(cbuf_.data(), size, blockSeq_, eu) < 0) return -3;
                ++blockSeq_;
                ++statCopied_;
                return 0;
            }
        }
        int r = src->loadAt(ec);
        if (r < 0) return -2;
        if (r == 0 || eu > src->blockLen_) {
            usage();
            return -1;
        }
        if (writeMapped(src->ubuf_.data(), eu, ec << 16, map) < 0) return -3;
        src->consumed(eu);
    }
    return 0;
}

namespace {

// True when the stream starts with a gzip member that carries no BGZF block size: a plain gzip file.
bool startsWithPlainGzip(IOHandle* h) {
    std::vector<unsigned char> head(kBgzfFixedHeaderSize + 65535);
    int64_t got = 0;
    while (got < kBgzfFixedHeaderSize) {
        int64_t r = h->read(head.data() + got, kBgzfFixedHeaderSize - got);
        if (r <= 0) break;
        got += r;
    }
    if (got < kBgzfFixedHeaderSize || head[0] != 31 || head[1] != 139 || head[2] != 8) return false;
    if (!(head[3] & 4)) return true;  // no extra field at all
    int xlen = head[10] | (head[11] << 8);
    int64_t want = kBgzfFixedHeaderSize + xlen;
    while (got < want) {
        int64_t r = h->read(head.data() + got, want - got);
        if (r <= 0) return false;  // truncated: let the BGZF reader report it
        got += r;
    }
    int blockSize = 0;
    return bgzfBlockSize(head.data(), xlen, &blockSize) != BgzfOk;
}

}  // namespace

IOHandle* openMaybeBgzf(const char* path, const char* mode) {
    IOHandle* h = IOHandle::create(path, mode);
    if (!h) return nullptr;
    const size_t n = strlen(path);
    if (n < 3 || strcmp(path + n - 3, ".gz") != 0) return h;
    if (mode[0] == 'r') {
        // A ".gz" input may also be plain gzip (a gzipped BED, say); it is read sequentially through the
        // gzip layer rather than refused.
        bool plain = startsWithPlainGzip(h);
        if (h->seek(0, 0) != 0) {
            delete h;
            h = IOHandle::create(path, mode);
            if (!h) return nullptr;
        }
        if (plain) return new GzipHandle(h, -1);
    }
    return new BGZFHandle(h, -1, mode);
}
