// The sort kernel of the duplicate-marking records: sorted pieces on the pool, then a merge split over the pool.
//
// A range of at least `threshold` records is cut into consecutive pieces of `piece` records. Each piece task
// moves its piece into a scratch array and sorts it there, so the scratch pages are first touched by the worker
// that sorts them. The sorted pieces are then merged back over the range in shares: the output is cut into
// equal ranges, the records each share takes from each piece are found by rank selection over the pieces, and
// every share merges its records into its own output range through a tournament tree, independently of the
// others. The merge order is the order of the comparator with ties broken by piece (of two records the
// comparator finds equal, the one of the earlier piece comes first), the same order a heap merge that prefers
// earlier pieces gives: the result depends only on the piece cuts, never on the number of workers or shares.
//
// Threading: every task is queued at the caller's level; the caller runs queued tasks while it waits. The
// comparator is shared by the tasks (each uses its own copy) and must be safe to call from several threads.
// Errors: a failed piece sort has its exception rethrown after every piece has finished, and the range then
// holds every record once, in no particular order. Allocation failure of the scratch array reaches the caller
// with the range untouched. Records must move without throwing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "base/thread_coop.h"

namespace dedup_detail {

// Uninitialised storage for n records. Large arrays are aligned to 2 MiB and offered to the kernel for huge
// pages, which turns a page fault every 4 KiB of first touch into one every 2 MiB.
template <class T>
class ScratchArray {
public:
    explicit ScratchArray(size_t n) {
        const size_t bytes = std::max<size_t>(n, 1) * sizeof(T);
        align_ = bytes >= kHugePage ? kHugePage : alignof(std::max_align_t);
        if (align_ < alignof(T)) align_ = alignof(T);
        data_ = static_cast<T*>(::operator new(bytes, std::align_val_t(align_)));
#ifdef MADV_HUGEPAGE
        if (align_ == kHugePage) madvise(data_, bytes, MADV_HUGEPAGE);  // advice only: a refusal costs nothing
#endif
    }
    ~ScratchArray() { ::operator delete(data_, std::align_val_t(align_)); }
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;
    T* data() const { return data_; }

private:
    static constexpr size_t kHugePage = size_t(2) << 20;
    T* data_ = nullptr;
    size_t align_ = 0;
};

// Waits for every future in order, running queued pool tasks before each wait. Returns the first stored
// exception in future order (null when every task succeeded).
inline std::exception_ptr waitForAll(thread_coop* pool, std::vector<std::future<void>>& futures) {
    for (std::future<void>& f : futures) {
        pool->run(0);
        f.wait();
    }
    std::exception_ptr failed;
    for (std::future<void>& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    return failed;
}

// Sorted pieces laid end to end in one array: piece i holds the positions [start[i], start[i + 1]).
template <class T, class Cmp>
struct SortedPieces {
    T* base;
    std::vector<size_t> start;
    const Cmp& cmp;

    size_t count() const { return start.size() - 1; }
    size_t length(size_t i) const { return start[i + 1] - start[i]; }

    // The records of piece i that the merge puts before record y of piece j (i != j): those the comparator puts
    // before y, and, from an earlier piece, those equal to it.
    size_t before(size_t i, size_t j, const T& y) const {
        const T* b = base + start[i];
        const T* e = base + start[i + 1];
        return static_cast<size_t>((i < j ? std::upper_bound(b, e, y, cmp) : std::lower_bound(b, e, y, cmp)) - b);
    }

    // cut[i]: how many records of piece i are among the first r records of the merge. Every record has a
    // distinct rank in the merge order; the search narrows a window of candidate positions in each piece around
    // the record of rank r, halving the widest window at each step, until a probe has rank r.
    void select(size_t r, std::vector<size_t>& cut) const {
        const size_t k = count();
        cut.assign(k, 0);
        if (r == 0) return;
        if (r >= start[k] - start[0]) {
            for (size_t i = 0; i < k; ++i) cut[i] = length(i);
            return;
        }
        std::vector<size_t> lo(k, 0), hi(k);
        for (size_t i = 0; i < k; ++i) hi[i] = length(i);
        for (;;) {
            size_t j = 0, widest = 0;
            for (size_t i = 0; i < k; ++i)
                if (hi[i] - lo[i] > widest) {
                    widest = hi[i] - lo[i];
                    j = i;
                }
            // widest > 0: the record of rank r always lies inside the windows.
            const size_t mid = lo[j] + widest / 2;
            const T& y = base[start[j] + mid];
            size_t rank = 0;
            for (size_t i = 0; i < k; ++i) {
                cut[i] = i == j ? mid : before(i, j, y);
                rank += cut[i];
            }
            if (rank == r) return;
            if (rank < r) {  // the record of rank r comes after y
                for (size_t i = 0; i < k; ++i) lo[i] = std::max(lo[i], i == j ? mid + 1 : cut[i]);
            } else {
                for (size_t i = 0; i < k; ++i) hi[i] = std::min(hi[i], i == j ? mid : cut[i]);
            }
        }
    }
};

// Merges the positions [from[i], to[i]) of each piece, in merge order, into out (move assignment), with a
// tournament tree of losers over the pieces that give records.
template <class T, class Cmp, class OutIt>
void mergeShare(const SortedPieces<T, Cmp>& pieces, const std::vector<size_t>& from, const std::vector<size_t>& to,
                OutIt out) {
    typename std::decay<Cmp>::type cmp(pieces.cmp);
    struct Source {
        T* cur;
        T* end;
    };
    std::vector<Source> src;
    size_t total = 0;
    for (size_t i = 0; i < pieces.count(); ++i) {
        if (from[i] == to[i]) continue;
        T* b = pieces.base + pieces.start[i];
        src.push_back({b + from[i], b + to[i]});
        total += to[i] - from[i];
    }
    const size_t m = src.size();
    if (m == 0) return;
    if (m == 1) {
        std::move(src[0].cur, src[0].end, out);
        return;
    }
    // Sources keep piece order, so a lower source index is an earlier piece. An exhausted source comes last.
    auto ahead = [&src, &cmp](uint32_t a, uint32_t b) {
        if (src[a].cur == src[a].end) return false;
        if (src[b].cur == src[b].end) return true;
        return a < b ? !cmp(*src[b].cur, *src[a].cur) : cmp(*src[a].cur, *src[b].cur);
    };
    // Nodes 1..m-1 are inner nodes, m..2m-1 the leaves (source index + m).
    std::vector<uint32_t> loser(m), winner(2 * m);
    for (size_t i = 0; i < m; ++i) winner[m + i] = static_cast<uint32_t>(i);
    for (size_t x = m - 1; x >= 1; --x) {
        const uint32_t a = winner[2 * x], b = winner[2 * x + 1];
        const bool aFirst = ahead(a, b);
        winner[x] = aFirst ? a : b;
        loser[x] = aFirst ? b : a;
    }
    uint32_t w = winner[1];
    for (size_t left = total; left > 0; --left) {
        *out = std::move(*src[w].cur);
        ++out;
        ++src[w].cur;
        for (size_t x = (m + w) >> 1; x >= 1; x >>= 1)
            if (ahead(loser[x], w)) std::swap(loser[x], w);
    }
}

// The one kernel of the record sorts: serial below the threshold or without a pool, else sorted pieces on the
// pool and the split merge.
template <class It, class Cmp>
void sortInPieces(thread_coop* pool, It first, It last, const Cmp& cmp, size_t threshold, size_t piece) {
    typedef typename std::iterator_traits<It>::value_type T;
    static_assert(std::is_nothrow_move_constructible<T>::value && std::is_nothrow_move_assignable<T>::value,
                  "records must move without throwing");
    const size_t n = static_cast<size_t>(last - first);
    if (!pool || n < threshold) {
        if (n > 1) std::sort(first, last, cmp);
        return;
    }
    if (n <= piece) {  // one piece: its sort is the whole result
        std::future<void> f = pool->submit([first, last, &cmp]() {
            typename std::decay<Cmp>::type local(cmp);
            std::sort(first, last, local);
        });
        pool->run(0);
        f.get();
        return;
    }

    ScratchArray<T> scratch(n);
    SortedPieces<T, Cmp> pieces{scratch.data(), {}, cmp};
    for (size_t at = 0; at < n; at += piece) pieces.start.push_back(at);
    pieces.start.push_back(n);
    const size_t k = pieces.count();

    // Pieces: move into the scratch array, sort there.
    std::vector<char> moved(k, 0);
    std::vector<std::future<void>> futures;
    futures.reserve(k);
    for (size_t i = 0; i < k; ++i) {
        futures.push_back(pool->submit([&pieces, &moved, &cmp, first, i]() {
            T* b = pieces.base + pieces.start[i];
            std::uninitialized_move(first + static_cast<ptrdiff_t>(pieces.start[i]),
                                    first + static_cast<ptrdiff_t>(pieces.start[i + 1]), b);
            moved[i] = 1;
            typename std::decay<Cmp>::type local(cmp);
            std::sort(b, b + pieces.length(i), local);
        }));
    }
    T* const base = scratch.data();
    auto destroyPiece = [&pieces, base](size_t i) { std::destroy(base + pieces.start[i], base + pieces.start[i + 1]); };
    if (std::exception_ptr failed = waitForAll(pool, futures)) {
        for (size_t i = 0; i < k; ++i) {
            if (!moved[i]) continue;
            std::move(base + pieces.start[i], base + pieces.start[i + 1],
                      first + static_cast<ptrdiff_t>(pieces.start[i]));
            destroyPiece(i);
        }
        std::rethrow_exception(failed);
    }

    // Merge: equal output shares, a few per worker so that a slow worker holds up little.
    const size_t workers = static_cast<size_t>(std::max(1, pool->thread_count()));
    const size_t shares = std::max<size_t>(1, std::min(4 * workers, n / 65536));
    futures.clear();
    for (size_t s = 0; s < shares; ++s) {
        const size_t lo = n * s / shares, hi = n * (s + 1) / shares;
        futures.push_back(pool->submit([&pieces, first, lo, hi]() {
            std::vector<size_t> from, to;
            pieces.select(lo, from);
            pieces.select(hi, to);
            mergeShare(pieces, from, to, first + static_cast<ptrdiff_t>(lo));
        }));
    }
    std::exception_ptr failed = waitForAll(pool, futures);
    if (!std::is_trivially_destructible<T>::value) {
        if (failed) {
            for (size_t i = 0; i < k; ++i) destroyPiece(i);
        } else {
            futures.clear();
            for (size_t i = 0; i < k; ++i) futures.push_back(pool->submit([&destroyPiece, i]() { destroyPiece(i); }));
            failed = waitForAll(pool, futures);
        }
    }
    if (failed) std::rethrow_exception(failed);
}

}  // namespace dedup_detail
