// The segment strategy (substitutions only, distance 1: two mergeable barcodes agree on all packed segments but
// one) and the minimizer index strategy of the barcode grouping engine.
#include <algorithm>
#include <map>

#include "algo/umi/BarcodeGrouping.h"
#include "base/thread_coop.h"

// ---- segments -------------------------------------------------------------------------------------------------

template <class Item>
void matchSegmentRuns(const BarcodeECCModelByMatch& model, std::deque<Item>& items, size_t first, size_t end,
                      MatchLog* log, thread_coop* pool, CorrectMap<Item>* corrections, std::mutex* lock) {
    // Expects items sorted so that equal restKeys are adjacent, and a range that starts and ends
    // on run boundaries; a run split between two tasks would never have its halves compared. Finds
    // gather in a local map, so the shared one is locked just once.
    CorrectMap<Item> local;
    CorrectMap<Item>* into = corrections ? &local : nullptr;
    std::deque<Item*> queue;
    for (size_t i = first; i < end; ++i) {
        // The run is matched as soon as the key changes. The last run has no following item to
        // trigger this and is flushed after the loop.
        if (!queue.empty() && items[i].restKey != queue.front()->restKey) {
            matchSubgroup(model, queue, log, pool, into);
            queue.clear();
        }
        queue.push_back(&items[i]);
    }
    if (!queue.empty()) matchSubgroup(model, queue, log, pool, into);
    if (corrections) {
        std::unique_lock<std::mutex> guard;
        if (lock) guard = std::unique_lock<std::mutex>(*lock);
        corrections->join(local);
    }
}

namespace {

template <class Item>
void setSegmentKeys(Item& item, int64_t off, int b) {
    if (item.packedLength <= off) return;  // a shorter barcode keeps the keys of the previous pass
    uint64_t value = 0;
    // The bytes are assembled with the first one lowest, independent of the machine's byte order:
    // bytes 1B 02 become 021B. The bases keep their two-bit slots, so symbolDiff can count
    // differences directly on two such values.
    for (int k = b - 1; k >= 0; --k) value = value << 8 | item.packed[off + k];
    uint64_t rest = 0;
    for (int64_t s = 0; s < item.packedLength; s += b) {
        if (s == off) continue;
        uint64_t seg = 0;
        for (int k = b - 1; k >= 0; --k) seg = seg << 8 | item.packed[s + k];
        // With segments of 2 or 4 bytes, at most four or two others remain, which just fill 64
        // bits. With 8 bytes a shift by 64 would be undefined, and since barcodes end at 64 bases
        // there is only one other segment to keep.
        rest = b == 8 ? seg : (rest << (8 * b) | seg);
    }
    item.segmentValue = value;
    item.restKey = rest;
}

}  // namespace

template <class Item>
void groupBySegments(const BarcodeECCModelByMatch& model, std::deque<Item>& items, MatchLog* log,
                     thread_coop* pool, uint32_t maxLength, int width) {
    const size_t n = items.size();
    // Beyond saving work, this protects the subtraction below: two distinct barcodes mean the
    // longest has at least one base, so maxLength - 1 does not wrap.
    if (n <= 1) return;
    const int passes = (int)((maxLength - 1) / (uint32_t)width) + 1;
    const int b = width / 4;
    const long step = model.tuning.segmentStepSize;
    // A single substitution falls into exactly one segment, so in the pass that leaves out that
    // segment both barcodes have the same restKey and meet in one run. For 12 bases and width 8
    // there are two passes, and a mismatch at base 9 is found in the second. Merges of one pass
    // are applied before the next, which therefore works with the new counts.
    for (int r = 0; r < passes; ++r) {
        const int64_t off = (int64_t)r * b;
        for (Item& item : items) setSegmentKeys(item, off, b);
        // This moves the items themselves, so their addresses change meaning from pass to pass.
        // The map below is keyed by address and therefore must be created after the sort and
        // applied before the next one.
        std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return groupAscending(x, y); });
        CorrectMap<Item> map;
        std::mutex lock;
        if (pool && (long)n > step) {
            // Tasks cover whole runs. Direct merges of paired singletons write to a log per task; the task logs
            // join the call's log in submission order, so its content does not depend on timing.
            std::vector<std::future<void>> futures;
            // A deque, because tasks keep pointers to their logs while more are appended, and
            // growth at the end leaves existing elements where they are.
            std::deque<MatchLog> logs;
            auto submit = [&](size_t from, size_t to) {
                logs.emplace_back();
                MatchLog* taskLog = log ? &logs.back() : nullptr;
                futures.push_back(thread_coop::submit(pool, [&model, &items, from, to, taskLog, pool, &map, &lock] {
                    matchSegmentRuns(model, items, from, to, taskLog, pool, &map, &lock);
                }));
            };
            // Runs of one item cost nothing to match, so they are subtracted from the batch size.
            // With step 4 and runs of 1, 1 and 4, the batch closes after the third run, at 6 - 0 -
            // 2 = 4. Cuts happen only where the key changes.
            size_t start = 0, singles = 0, length = 1;
            for (size_t j = 1; j < n; ++j) {
                if (items[j].restKey == items[j - 1].restKey) {
                    ++length;
                    continue;
                }
                if (length == 1) ++singles;
                if ((long)(j - start - singles) >= step) {
                    submit(start, j);
                    start = j;
                    singles = 0;
                }
                length = 1;
            }
            // start is still below n here, so the last batch holds at least one item.
            submit(start, n);
            waitForTasks(pool, futures);
            if (log)
                for (MatchLog& l : logs) log->insert(log->end(), l.begin(), l.end());
        } else {
            matchSegmentRuns(model, items, 0, n, log, pool, &map, &lock);
        }
        // Runs once the tasks are done, since it moves reads and changes the counts they were
        // comparing.
        map.apply(log, (int)n, model.tuning.debugTagMatch);
    }
}

// ---- minimizers -----------------------------------------------------------------------------------------------

uint64_t wangHash64(uint64_t v) {
    // Each step can be undone modulo 2^64 (the multipliers are odd), so different k-mers never
    // share a hash. An equal hash in the index thus means an equal k-mer.
    v = (~v) + (v << 21);
    v = v ^ (v >> 24);
    v = v * 265;
    v = v ^ (v >> 14);
    v = v * 21;
    v = v ^ (v >> 28);
    v = v + (v << 31);
    return v;
}

void computeMinimizers(const char* barcode, int64_t length, int k, int w,
                       std::vector<std::pair<uint64_t, int32_t>>& minimizers) {
    const int64_t windows = length - k - w + 1;
    // The limit of 31 keeps the shift for the mask at 62 bits or fewer. On refusal nothing is
    // added, so such a barcode neither finds a parent nor is found as one.
    if (k < 1 || k > 31 || w < 1 || windows <= 0) {
        minimizers.shrink_to_fit();
        return;
    }
    const uint64_t mask = (1ull << (2 * k)) - 1;
    const int64_t kmers = length - k + 1;
    std::vector<uint64_t> hashes((size_t)kmers);
    uint64_t value = 0;
    for (int64_t i = 0; i < length; ++i) {
        const char c = barcode[i];
        const uint64_t code = c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : 0;
        // Rolls the k-mer along: two bits enter at the bottom and the mask drops the oldest base.
        // The first complete k-mer is ready at i = k - 1 and is stored as position 0.
        value = ((value << 2) | code) & mask;
        if (i >= k - 1) hashes[(size_t)(i - k + 1)] = wangHash64(value);
    }
    for (int64_t j = 0; j < windows; ++j) {
        int64_t best = j;
        for (int64_t p = j + 1; p < j + w; ++p)
            if (hashes[(size_t)p] <= hashes[(size_t)best]) best = p;
        // Neighbouring windows often share their minimum. Comparing with the last entry is enough,
        // because the chosen position never moves backwards from one window to the next.
        if (!minimizers.empty() && minimizers.back().second == (int32_t)best) continue;
        minimizers.emplace_back(hashes[(size_t)best], (int32_t)best);
    }
    minimizers.shrink_to_fit();
}

template <class Item>
void computeGroupMinimizers(std::deque<Item>& items, size_t begin, size_t end, int k, int w) {
    for (size_t i = begin; i < end; ++i) {
        // computeMinimizers appends, so old entries have to go first.
        items[i].minimizers.clear();
        computeMinimizers(items[i].barcode, items[i].barcodeLength, k, w, items[i].minimizers);
    }
}

namespace {

// Key is a k-mer's hash with its position in the barcode; the value lists the items having that
// k-mer there, and must be in group order, largest first, for the early exits of the search.
template <class Item>
using MinimizerIndex = std::map<std::pair<uint64_t, int32_t>, std::vector<Item*>>;

// For each item, collects larger items that share a minimizer at nearly the same position,
// measures only those and notes the nearest as parent. Items are read, never changed, so batches
// can run side by side.
template <class Item>
void findParentsByMinimizers(const BarcodeECCModelByMatch& model, std::deque<Item>& items, size_t begin,
                             size_t end, const MinimizerIndex<Item>& index, CorrectMap<Item>* corrections,
                             std::mutex* lock) {
    const int mode = model.eccMode < 0 ? -model.eccMode : model.eccMode;
    const int digit = mode % 10;
    const int slack = model.indelDistance;
    CorrectMap<Item> local;
    std::vector<Item*> candidates;
    for (size_t i = begin; i < end; ++i) {
        Item* g = &items[i];
        const int64_t c = g->count;
        // Modes ending in 0 correct singletons only. Other modes ask for the directional ratio, so
        // an item with 3 reads needs a parent with at least 5.
        if (digit == 0 && c > 1) continue;
        const int64_t bound = digit == 0 ? c : 2 * c - 1;
        candidates.clear();
        for (const auto& mm : g->minimizers) {
            // Indels before a k-mer shift its position, so nearby positions are tried as well:
            // with a slack of 1, a minimizer at 5 is looked up at 4, 5 and 6.
            for (int s = -slack; s <= slack; ++s) {
                const int64_t p = (int64_t)mm.second + s;
                if (p < 0) continue;
                auto it = index.find(std::make_pair(mm.first, (int32_t)p));
                if (it == index.end()) continue;
                for (Item* h : it->second) {
                    if (h == g) continue;
                    if ((int64_t)h->count < bound) break;
                    // Only items ahead of g in the group order may become its parent, so
                    // corrections can't form a circle. Between two singletons, the one with the
                    // larger barcode is the parent.
                    if (!groupBefore(*h, *g)) break;
                    candidates.push_back(h);
                }
            }
        }
        if (candidates.empty()) continue;
        // One item can turn up through several minimizers. Sorting brings the repeats together for
        // unique and also puts the largest candidates first, so the strict comparison below leaves
        // equal distances with the larger item.
        std::sort(candidates.begin(), candidates.end(), [](const Item* a, const Item* b) { return groupBefore(*a, *b); });
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        Item* best = nullptr;
        int bestDistance = 2147483647;
        for (Item* h : candidates) {
            const int e = itemDistance(model, *g, *h);
            if (e < bestDistance) {
                best = h;
                bestDistance = e;
            }
            // The remaining candidates rank lower, so after a distance of 1 or less they are not
            // measured at all.
            if (e <= 1) break;
        }
        if (best && bestDistance <= model.maxDistance) local.emplace(g, std::make_pair(best, bestDistance));
    }
    if (!corrections) return;
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock<std::mutex>(*lock);
    if (corrections->empty())
        corrections->swap(local);
    else
        corrections->insert(local.begin(), local.end());
}

}  // namespace

template <class Item>
void correctByMinimizerIndex(const BarcodeECCModelByMatch& model, std::deque<Item>& items, MatchLog* log,
                             thread_coop* pool) {
    const size_t n = items.size();
    if (n <= 1) return;
    const int k = model.tuning.minimizerK, w = model.tuning.minimizerW;
    if (pool && n > 10000) {
        std::vector<std::future<void>> futures;
        for (size_t b = 0; b < n; b += 10000) {
            const size_t e = std::min(n, b + 10000);
            // A task writes only the minimizers of its own items, so no lock is needed.
            futures.push_back(thread_coop::submit(pool, [&items, b, e, k, w] { computeGroupMinimizers(items, b, e, k, w); }));
        }
        waitForTasks(pool, futures);
    } else {
        computeGroupMinimizers(items, 0, n, k, w);
    }
    // Built on one thread and passed on as const, which lets the search tasks share it without a
    // lock.
    MinimizerIndex<Item> index;
    for (Item& item : items)
        for (const auto& mm : item.minimizers) index[mm].push_back(&item);
    // The search stops at the first entry that is too small, so an unsorted list would make it
    // miss parents.
    for (auto& e : index)
        if (e.second.size() > 1)
            std::stable_sort(e.second.begin(), e.second.end(),
                             [](const Item* a, const Item* b) { return groupBefore(*a, *b); });
    CorrectMap<Item> map;
    if (pool && n > 1000) {
        std::mutex lock;
        std::vector<std::future<void>> futures;
        for (size_t b = 0; b < n; b += 1000) {
            const size_t e = std::min(n, b + 1000);
            futures.push_back(thread_coop::submit(pool, [&model, &items, b, e, &index, &map, &lock] {
                findParentsByMinimizers(model, items, b, e, index, &map, &lock);
            }));
        }
        waitForTasks(pool, futures);
    } else {
        findParentsByMinimizers(model, items, 0, n, index, &map, nullptr);
    }
    // Merging waits until the search is over, so that all parents are chosen by the original
    // counts.
    map.apply(log, (int)n, model.tuning.debugTagMatch);
}

// Creates both item variants of the strategies here, where their bodies are, for the engine's
// entry in the other source file to link against.
#define INSTANTIATE(Item)                                                                                          \
    template void matchSegmentRuns(const BarcodeECCModelByMatch&, std::deque<Item>&, size_t, size_t, MatchLog*,    \
                                   thread_coop*, CorrectMap<Item>*, std::mutex*);                                  \
    template void groupBySegments(const BarcodeECCModelByMatch&, std::deque<Item>&, MatchLog*, thread_coop*,       \
                                  uint32_t, int);                                                                  \
    template void computeGroupMinimizers(std::deque<Item>&, size_t, size_t, int, int);                            \
    template void correctByMinimizerIndex(const BarcodeECCModelByMatch&, std::deque<Item>&, MatchLog*,             \
                                          thread_coop*);

INSTANTIATE(GroupItemPaired)
INSTANTIATE(GroupItemSingle)
