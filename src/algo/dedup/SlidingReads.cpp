#include "algo/dedup/SlidingReads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/reads/Read.h"

namespace {

// The spare list nodes of the engines that ended, for those of later pieces: each engine would otherwise allocate a
// node for every read of its first deep locus and free them all when its piece ends. It holds at most the deepest
// list an engine gave nodes back from, times the most engines alive at once, the nodes those engines had anyway.
// Never freed: its nodes stay for the process's exit (and stay reachable for leak checks).
struct ListNodeShelf {
    std::mutex mutex;
    std::list<Read*> nodes;  // under mutex
    size_t deepest = 0;      // under mutex
    size_t alive = 0, mostAlive = 0;  // engines' SlidingReads, under mutex
};

ListNodeShelf& listNodeShelf() {
    static ListNodeShelf* const shelf = new ListNodeShelf;
    return *shelf;
}

}  // namespace

SlidingReads::SlidingReads() {
    ListNodeShelf& shelf = listNodeShelf();
    std::lock_guard<std::mutex> lock(shelf.mutex);
    shelf.mostAlive = std::max(shelf.mostAlive, ++shelf.alive);
}

SlidingReads::~SlidingReads() {
    ListNodeShelf& shelf = listNodeShelf();
    std::lock_guard<std::mutex> lock(shelf.mutex);
    --shelf.alive;
    shelf.deepest = std::max(shelf.deepest, peakList_);
    const size_t bound = shelf.deepest * shelf.mostAlive;
    if (shelf.nodes.size() + spare_.size() > bound)
        spare_.resize(bound > shelf.nodes.size() ? bound - shelf.nodes.size() : 0);
    shelf.nodes.splice(shelf.nodes.end(), spare_);
}

void SlidingReads::fetch(ReadCache& cache, Locus from, Locus to, int mask, std::list<Read*>& list) {
    const Locus windowStart = cache.windowStart();
    if (windowStart >= to || from >= cache.windowEnd()) {
        // The cache hands out nothing for a range outside its window.
        spare_.splice(spare_.end(), list);
        valid_ = false;
        return;
    }
    // The reads held now that start before the previous end were all held, and handed out when they reached
    // past the previous start, at the previous step: the cache had read up to that end and has not been
    // refilled since (its window start did not move back).
    const bool follows = valid_ && cache.contig() == contig_ && mask == mask_ && from >= from_ && to >= to_ &&
                         windowStart >= windowStart_;
    if (follows) {
        // Reads ending at or before the new start, or before the cache window (which the cache may have dropped
        // already), leave; a read of no reference length covers one base.
        // The ends are kept beside the list so that the reads themselves are not visited.
        // The list's nodes lie scattered over the heap: it is walked only as far as the last read that leaves,
        // which the facts tell. The reads are in position order and a read ends past its start, so none from
        // the first that starts at or after the limit on leaves; the facts after the last one move up as they
        // stand.
        const uint64_t limit = std::max(from, windowStart);
        size_t stop = 0;
        for (size_t k = 0; k < facts_.size() && facts_[k].pos < limit; ++k)
            if (facts_[k].end <= limit) stop = k + 1;
        // The nodes of the reads that leave are kept for the reads that join.
        size_t k = 0, w = 0;
        for (auto it = list.begin(); k < stop; ++k) {
            if (facts_[k].end <= limit) {
                spare_.splice(spare_.end(), list, it++);
            } else {
                if (w != k) facts_[w] = facts_[k];
                ++w;
                ++it;
            }
        }
        if (w != k) facts_.erase(facts_.begin() + (ptrdiff_t)w, facts_.begin() + (ptrdiff_t)k);
    } else {
        spare_.splice(spare_.end(), list);
        facts_.clear();
    }
    // The step's new reads, in order, are gathered in joining_ too: their facts are read from there rather than
    // through the list's scattered nodes.
    joining_.clear();
    if (follows) {
        cache.getReads(from, to, mask, joining_, to_);
        appendJoining(list);
    } else {
        cache.getReads(from, to, mask, joining_);
        appendJoining(list);
    }
    // A deep locus brings a million reads at once: their facts get room in one step, not by doubling the room
    // from the last step's size again and again (each time into fresh pages).
    if (list.size() > facts_.capacity()) facts_.reserve(std::max(list.size(), 2 * facts_.capacity()));
    appendNewFacts();
    valid_ = true;
    list_ = &list;
    contig_ = cache.contig();
    from_ = from;
    to_ = to;
    windowStart_ = windowStart;
    mask_ = mask;
}

void SlidingReads::appendJoining(std::list<Read*>& list) {
    // The spare nodes take the first reads in order and move to the list's end as one run; the list grows only
    // for the reads beyond them.
    const size_t n = joining_.size();
    if (n > spare_.size()) {
        ListNodeShelf& shelf = listNodeShelf();
        std::lock_guard<std::mutex> lock(shelf.mutex);
        const size_t want = n - spare_.size();
        if (shelf.nodes.size() <= want) {
            spare_.splice(spare_.end(), shelf.nodes);
        } else {
            auto last = shelf.nodes.begin();
            std::advance(last, (ptrdiff_t)want);
            spare_.splice(spare_.end(), shelf.nodes, shelf.nodes.begin(), last);
        }
    }
    const size_t reused = std::min(n, spare_.size());
    auto it = spare_.begin();
    for (size_t i = 0; i < reused; ++i, ++it) *it = joining_[i];
    list.splice(list.end(), spare_, spare_.begin(), it);
    for (size_t i = reused; i < n; ++i) list.push_back(joining_[i]);
    // The spare nodes are held to about the deepest list so far: freed after each deep locus, they would be
    // allocated again for the next one, one by one (amplicons bring hundreds of thousands of reads each).
    peakList_ = std::max(peakList_, list.size());
    if (spare_.size() > peakList_ + kSpareSlack) spare_.resize(peakList_);
}

void runChunksShared(thread_coop* pool, size_t chunks, size_t helpers, const std::function<void(size_t)>& fill) {
    if (!pool || pool->thread_count() <= 1 || chunks < 2) {
        for (size_t c = 0; c < chunks; ++c) fill(c);
        return;
    }
    struct Share {
        std::atomic<size_t> next{0}, finished{0};
        size_t chunks = 0;
        std::vector<std::exception_ptr> failures;
        const std::function<void(size_t)>* fill = nullptr;
    };
    auto share = std::make_shared<Share>();
    share->chunks = chunks;
    share->failures.resize(chunks);
    share->fill = &fill;
    auto work = [](Share& st) {
        for (size_t c; (c = st.next.fetch_add(1)) < st.chunks;) {
            try {
                (*st.fill)(c);
            } catch (...) {
                st.failures[c] = std::current_exception();
            }
            st.finished.fetch_add(1, std::memory_order_release);
        }
    };
    for (size_t h = 0; h < std::min(helpers, chunks - 1); ++h) {
        try {
            thread_coop::submit_ahead(pool, [share, work] { work(*share); });
        } catch (...) {
            break;  // the caller takes the chunks itself
        }
    }
    work(*share);
    while (share->finished.load(std::memory_order_acquire) < chunks) std::this_thread::yield();
    for (const std::exception_ptr& f : share->failures)
        if (f) std::rethrow_exception(f);
}

void SlidingReads::appendNewFacts() {
    const size_t at = facts_.size(), n = joining_.size();
    const size_t chunks = n / kFactsPerChunk;
    facts_.resize(at + n);
    Read* const* reads = joining_.data();
    ReadFacts* out = facts_.data() + at;
    if (!pool_ || pool_->thread_count() <= 1 || chunks < 4) {
        fillReadFacts(setup_, reads, reads + n, out);
        return;
    }
    // Chunk c holds the reads [n * c / chunks, n * (c + 1) / chunks).
    runChunksShared(pool_, chunks, kHelpers, [this, reads, out, n, chunks](size_t c) {
        const size_t b = n * c / chunks, e = n * (c + 1) / chunks;
        fillReadFacts(setup_, reads + b, reads + e, out + b);
    });
}
