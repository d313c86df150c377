// Items, packing, distances, merges and the correction maps; the graph helpers; the whole-set and directional
// matching of subgroups; the engine's entry.
#include "algo/umi/BarcodeGrouping.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/reads/Read.h"

// Collapses barcodes that look like misreadings of one another, so that the reads of one molecule
// end in one family. A cluster is split into families by barcode, one item is built over each
// family, a strategy picks by mode which item yields to which, and the clusters are then emitted
// from the same families. Items hold pointers into the families, so moving reads between items
// edits the families directly. Matching relies on subgroups sorted ascending in group order, and
// mostly records into a CorrectMap that is applied after the search; paired singletons merge at
// once instead.
int compareBarcodes(const GroupItem& a, const GroupItem& b) {
    const int64_t n = std::min(a.barcodeLength, b.barcodeLength);
    const int c = n > 0 ? memcmp(a.barcode, b.barcode, (size_t)n) : 0;
    if (c) return c;
    return a.barcodeLength < b.barcodeLength ? -1 : a.barcodeLength > b.barcodeLength ? 1 : 0;
}

// ---- correction maps ------------------------------------------------------------------------------------------

template <class Item>
void CorrectMap<Item>::record(Item* s, Item* t, int d) {
    auto it = this->find(s);
    if (it == this->end()) {
        this->emplace(s, std::make_pair(t, d));
        return;
    }
    Item* old = it->second.first;
    const int oldD = it->second.second;
    // Equal distances are settled by the group order and not by arrival, which is what lets task
    // maps be joined in whatever order the tasks finish. With an entry at distance 1 stored, a
    // target at distance 2 is ignored, and another at distance 1 wins only if it sorts later.
    if (d < oldD || (d == oldD && groupAscending(*old, *t))) it->second = std::make_pair(t, d);
}

template <class Item>
void CorrectMap<Item>::join(CorrectMap& local) {
    // Swapping avoids re-inserting everything for the first task that reports. It leaves local
    // empty, so the caller must not use local afterwards.
    if (this->empty()) {
        this->swap(local);
        return;
    }
    for (const auto& e : local) record(e.first, e.second.first, e.second.second);
}

template <class Item>
void CorrectMap<Item>::apply(MatchLog* log, int outOf, bool debugText) {
    struct Entry {
        Item* source;
        Item* target;
        int distance;
    };
    // The map is keyed by address, so its own order means nothing. The entries are copied and
    // sorted before the first merge because merges change count, which the group order reads.
    std::vector<Entry> entries;
    entries.reserve(this->size());
    for (const auto& e : *this) entries.push_back({e.first, e.second.first, e.second.second});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return groupAscending(*a.source, *b.source); });
    // Example with A (1 read) to B (2) and B to C (5): A goes first and makes B 3, then B brings C
    // to 8. In the other order B would be empty when A's turn came, mergeInto would refuse the
    // empty target, and A would stay uncorrected.
    for (const Entry& e : entries) mergeInto(*e.source, *e.target, e.distance, log, outOf, debugText);
}

// ---- packing, distance, merging -------------------------------------------------------------------------------

template <class Item>
void packItems(std::deque<Item>& items, size_t begin, size_t end, SmallStringStore& store, std::mutex* lock,
               int width) {
    // A task packs into a store of its own, so the lock is taken once at the end and not for each
    // barcode. The items' packed pointers lead into that local store, hence its memory has to pass
    // to the shared store before local is destroyed.
    std::unique_ptr<SmallStringStore> local;
    if (lock) local.reset(new SmallStringStore(65536));
    SmallStringStore& into = local ? *local : store;
    std::vector<uint8_t> bytes;
    for (size_t i = begin; i < end; ++i) {
        Item& item = items[i];
        countBases(item.barcode, (int32_t)item.barcodeLength, item.composition.counts);
        item.hasN = 0;
        // The size is rounded up to whole segments so that segment keys can be read without a
        // partial tail. With width 8, a barcode of 12 bases takes (11 / 8 + 1) * 2 = 4 bytes; an
        // empty barcode takes none and gets a null packed pointer.
        const int64_t n = item.barcodeLength > 0 ? ((item.barcodeLength - 1) / width + 1) * (width / 4) : 0;
        bytes.assign((size_t)n, 0);
        for (int64_t b = 0; b < item.barcodeLength; ++b) {
            const char c = item.barcode[b];
            const uint8_t code = barcodeBaseCode[(uint8_t)c];
            // Base b sits in byte b / 4 at bit 2 * (b % 4), the first base lowest: base 5 lands in
            // byte 1, bits 2 and 3. A character without a two-bit code leaves zero bits and so
            // reads like code 0, which is why hasN sends itemDistance back to the text.
            if (code < 4) bytes[(size_t)(b / 4)] |= (uint8_t)(code << (2 * (b % 4)));
            if (c == 'N') item.hasN = 1;
        }
        item.packed = n > 0 ? (const uint8_t*)into.store((const char*)bytes.data(), (size_t)n) : nullptr;
        item.packedLength = n;
    }
    if (local) {
        std::lock_guard<std::mutex> guard(*lock);
        store.absorb(*local);
    }
}

namespace {

// Counts the two-bit symbols that differ, given the XOR of two packed values. A symbol may differ
// in one bit or both, so the upper bit is folded onto the lower and only lower bits are counted:
// 1101 holds the symbols 11 and 01, folds to 1111, is masked to 0101 and gives 2.
inline int symbolDiff(uint64_t x) { return __builtin_popcountll((x | x >> 1) & 0x5555555555555555ull); }

// Works in steps of 8, 4, 2 and 1 bytes so that nothing past n is read, and loads through memcpy
// because the packed bytes need not be aligned. Both inputs must have n bytes; the zero padding
// behind equally long barcodes cancels out and adds nothing.
int packedDistance(const uint8_t* a, const uint8_t* b, int64_t n) {
    int d = 0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        d += symbolDiff(x ^ y);
    }
    for (; i + 4 <= n; i += 4) {
        uint32_t x, y;
        memcpy(&x, a + i, 4);
        memcpy(&y, b + i, 4);
        d += symbolDiff(x ^ y);
    }
    for (; i + 2 <= n; i += 2) {
        uint16_t x, y;
        memcpy(&x, a + i, 2);
        memcpy(&y, b + i, 2);
        d += symbolDiff((uint64_t)(x ^ y));
    }
    for (; i < n; ++i) d += symbolDiff((uint64_t)(a[i] ^ b[i]));
    return d;
}

}  // namespace

int itemDistance(const BarcodeECCModelByMatch& model, const GroupItem& a, const GroupItem& b) {
    const int w = model.indelDistance;
    // With indels allowed, a cheap comparison of base counts comes before the costly text
    // distance. When it rejects a pair, the result w + 1 is a fixed value and not a measured
    // distance.
    if (w > 0) {
        if (a.barcodeLength == b.barcodeLength && a.composition.distance(b.composition) > 2 * w) return w + 1;
    } else if (a.barcodeLength == b.barcodeLength && !a.hasN && !b.hasN && a.packed && b.packed) {
        // A nonzero restKey exists only in the segment strategy, where the compared items come
        // from one run and agree on all other segments, so one XOR is enough. If the shared key
        // happens to be 0, the full comparison below gives the same result, just more slowly. Do
        // not call this with items of different nonzero restKeys.
        if (a.restKey != 0) return symbolDiff(a.segmentValue ^ b.segmentValue);
        return packedDistance(a.packed, b.packed, a.packedLength);
    }
    // The text comparison serves what the packed form can't: unequal lengths, an N in either
    // barcode, missing packed bytes, or indels.
    return model.distance.computeDual(a.barcode, (int32_t)a.barcodeLength, b.barcode, (int32_t)b.barcodeLength,
                                      model.tagFormat() > 0);
}

template <class Item>
void mergeInto(Item& source, Item& target, int distance, MatchLog* log, int outOf, bool debugText) {
    // An item may have given its reads away earlier in the same round. Skipping it here means that
    // nothing is logged and that reads are never parked in an item that was already merged away.
    if (target.isEmpty() || source.isEmpty()) return;
    if (log) {
        // Taken before the insertion below, so the log shows the target's size as it was before
        // this merge.
        const int targetCount = (int)target.reads->size();
        auto add = [&](BAMRead* read) {
            ReadAndEd r;
            r.read = read;
            r.distance = distance;
            r.targetCount = targetCount;
            if (debugText) {
                BAMRead* first = source.firstRead();
                snprintf(r.text, sizeof r.text, "%s tag match %.*s (size %d) --> %.*s (size %d) ed %d out of %d\n",
                         first && first->name ? first->name : "", (int)source.barcodeLength, source.barcode,
                         source.initialCount, (int)target.barcodeLength, target.barcode, target.initialCount,
                         distance, outOf);
            }
            log->push_back(r);
        };
        // Only the first entry of the source is logged, however many reads move: two records for a
        // pair, one for a single read. This must come before the source list is cleared.
        if constexpr (std::is_same_v<Item, GroupItemPaired>) {
            add(source.reads->front().first);
            add(source.reads->front().second);
        } else {
            add(source.reads->front());
        }
    }
    target.reads->insert(target.reads->end(), source.reads->begin(), source.reads->end());
    source.reads->clear();
    // The counts follow the lists at once, because a later segment pass sorts and matches by
    // count. initialCount is left alone and keeps the family's size before merging.
    source.count = (uint32_t)source.reads->size();
    target.count = (uint32_t)target.reads->size();
}

void waitForTasks(thread_coop* pool, std::vector<std::future<void>>& futures) {
    // All tasks must have ended before any exception leaves this function, since the tasks hold
    // references to the caller's locals, such as its mutex and result containers. Running queued
    // work here keeps a pool thread useful when it waits on tasks it has nested.
    for (std::future<void>& f : futures) {
        thread_coop::run(pool, 0);
        f.wait();
    }
    std::exception_ptr first;
    // get() is called on every future, even after a failure, and the exception kept is the first
    // by submission, so the one reported does not depend on timing.
    for (std::future<void>& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    futures.clear();
    if (first) std::rethrow_exception(first);
}

// ---- graphs ---------------------------------------------------------------------------------------------------

int groupByReachability(const std::deque<std::pair<int, int>>& edges, std::vector<std::vector<int>>& groups,
                        bool dropSingles) {
    // Vertices are 0 up to the largest index named by an edge. Indices in between that no edge
    // names still count as vertices and come out as groups of one unless dropSingles is set. No
    // edges means no vertices.
    int top = -1;
    for (const auto& e : edges) top = std::max(top, std::max(e.first, e.second));
    const size_t n = (size_t)(top + 1);
    std::vector<std::vector<int>> out(n);
    for (const auto& e : edges) {
        if (e.first < 0 || e.second < 0) continue;
        // The direction is turned round: for an edge (i, j) from the directional search, the
        // larger item j leads to i, so a walk from j collects what is to be folded into it.
        out[(size_t)e.second].push_back(e.first);
    }
    // Topological order: depth-first from each unvisited vertex in index order, each vertex listed when it
    // finishes, the list reversed. A vertex met again while still open closes a cycle.
    std::vector<uint8_t> state(n, 0);  // 0 new, 1 open, 2 done
    std::vector<int> finished;
    finished.reserve(n);
    std::vector<std::pair<int, size_t>> stack;
    for (size_t s = 0; s < n; ++s) {
        if (state[s]) continue;
        stack.emplace_back((int)s, 0);
        state[s] = 1;
        while (!stack.empty()) {
            // v and next refer into the stack's last element, and emplace_back may move the
            // stack's storage. That is why the push is the last thing done before continue, and
            // neither name may be used after it.
            auto& [v, next] = stack.back();
            if (next < out[(size_t)v].size()) {
                const int u = out[(size_t)v][next++];
                if (state[(size_t)u] == 1) return -1;
                if (state[(size_t)u] == 0) {
                    state[(size_t)u] = 1;
                    stack.emplace_back(u, 0);
                }
                continue;
            }
            state[(size_t)v] = 2;
            finished.push_back(v);
            stack.pop_back();
        }
    }
    std::reverse(finished.begin(), finished.end());
    // claimed only stops a vertex from starting its own search; seen stops it from being listed
    // twice within one search. A vertex reachable from two starts therefore appears in both
    // groups: edges (0, 1) and (0, 2) give {2, 0} and {1, 0}.
    std::vector<uint8_t> claimed(n, 0);
    std::vector<int> seen(n, -1);
    int search = 0;
    for (int v : finished) {
        if (claimed[(size_t)v]) continue;
        std::vector<int> list{v};
        seen[(size_t)v] = search;
        for (size_t i = 0; i < list.size(); ++i)
            for (int u : out[(size_t)list[i]])
                if (seen[(size_t)u] != search) {
                    seen[(size_t)u] = search;
                    list.push_back(u);
                }
        ++search;
        for (int u : list) claimed[(size_t)u] = 1;
        if (list.size() >= 2 || !dropSingles) groups.push_back(std::move(list));
    }
    return (int)groups.size();
}

namespace {

// The result depends on the argument order: extra bases of a count one each, extra bases of b
// count nothing. With 10 bases in a and 8 in b, two are added to the mismatches; the other way
// round none are.
int baseDiff(const Read* a, const Read* b) {
    const char* x = a->getBases();
    const char* y = b->getBases();
    const int n = std::min(a->len, b->len);  // a shorter read j is compared over its own length
    int d = 0;
    for (int p = 0; p < n; ++p) d += x[p] != y[p];
    return d + std::max(0, a->len - b->len);
}

}  // namespace

void neighbourSetsSingle(const std::vector<Read*>& reads, int maxDistance, std::vector<std::set<int>>& out) {
    if (reads.empty()) return;
    // A lone read gets a set holding itself, while in larger inputs set i never holds i. Results
    // are appended to out, and empty input appends nothing.
    if (reads.size() == 1) {
        out.push_back({0});
        return;
    }
    std::vector<std::set<int>> sets(reads.size());
    for (size_t i = 0; i < reads.size(); ++i)
        for (size_t j = i + 1; j < reads.size(); ++j)
            if (baseDiff(reads[i], reads[j]) <= maxDistance) sets[i].insert((int)j);
    for (auto& s : sets) out.push_back(std::move(s));
}

void neighbourSetsPaired(const std::vector<std::pair<Read*, Read*>>& pairs, int maxDistance,
                         std::vector<std::set<int>>& out) {
    if (pairs.empty()) return;
    if (pairs.size() == 1) {
        out.push_back({0});
        return;
    }
    // One set per pair is appended, in input order, even where it is empty; the last is always
    // empty because only higher indices are stored.
    std::vector<std::set<int>> sets(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        for (size_t j = i + 1; j < pairs.size(); ++j)
            if (baseDiff(pairs[i].first, pairs[j].first) + baseDiff(pairs[i].second, pairs[j].second) <=
                maxDistance)
                sets[i].insert((int)j);
    for (auto& s : sets) out.push_back(std::move(s));
}

// ---- subgroup matching ----------------------------------------------------------------------------------------

template <class Item>
void findDirectionalPairs(const BarcodeECCModelByMatch& model, const std::deque<Item*>& list, int begin, int end,
                          std::deque<std::pair<int, int>>& pairs, std::mutex* lock) {
    // Expects the list ascending by count. The scan for item i runs from the largest item down, so
    // it can stop at the first count below the need, and it takes the largest item within reach,
    // not the nearest. A count of 3 needs a partner of at least 5; a count of 1 needs only 1, so
    // singletons may point to later singletons.
    std::deque<std::pair<int, int>> local;
    const int last = (int)list.size() - 1;
    for (int i = begin; i < end; ++i) {
        const Item& g = *list[(size_t)i];
        const int64_t need = 2 * (int64_t)g.count - 1;
        for (int j = last; j > i; --j) {
            const Item& h = *list[(size_t)j];
            if ((int64_t)h.count < need) break;
            if (itemDistance(model, g, h) <= model.maxDistance) {
                local.emplace_back(i, j);
                break;
            }
        }
    }
    // Edges are gathered in a local deque, so tasks meet at the lock once each. Their order in
    // pairs then depends on timing, and the caller has to sort.
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock<std::mutex>(*lock);
    if (pairs.empty())
        pairs.swap(local);
    else
        pairs.insert(pairs.end(), local.begin(), local.end());
}

template <class Item>
void matchSingletons(const BarcodeECCModelByMatch& model, std::deque<Item*>& subgroup, int hi, int lo, int top,
                     MatchLog* log, CorrectMap<Item>* corrections, std::mutex* lock) {
    // With a lock the finds go into a local map, without one straight into the caller's map, and
    // with neither the items are merged on the spot.
    CorrectMap<Item> local;
    CorrectMap<Item>* target = lock ? &local : corrections;
    const int n = (int)subgroup.size();
    for (int idx = hi; idx >= lo; --idx) {
        Item* h = subgroup[(size_t)idx];
        // A negative mode admits only targets above top, that is, those outside the run of
        // singletons. Otherwise later singletons qualify too: with top 4 and idx 2, the lowest
        // target index is 5 in the first case and 3 in the second.
        const int bound = model.eccMode < 0 ? top : idx;
        Item* found = nullptr;
        int d = 0;
        for (int o = n - 1; o > bound; --o) {
            Item* v = subgroup[(size_t)o];
            // Matters when merging directly: a singleton further up may already have given its
            // read away. As idx falls and targets lie above it, the source itself has not received
            // any reads yet.
            if (v->isEmpty()) continue;
            d = itemDistance(model, *h, *v);
            if (d <= model.maxDistance) {
                found = v;
                break;
            }
        }
        if (!found) continue;
        if (target)
            target->record(h, found, d);
        else
            mergeInto(*h, *found, d, log, n, model.tuning.debugTagMatch);
    }
    if (lock && corrections) {
        std::lock_guard<std::mutex> guard(*lock);
        corrections->join(local);
    }
}

template <class Item>
void matchDirectional(const BarcodeECCModelByMatch& model, std::deque<Item*>& subgroup, MatchLog* log,
                      thread_coop* pool, CorrectMap<Item>* corrections) {
    const int n = (int)subgroup.size();
    std::deque<std::pair<int, int>> edges;
    if (!pool || n < model.tuning.coopGroupSize) {
        findDirectionalPairs(model, subgroup, 0, n, edges, nullptr);
    } else {
        std::mutex lock;
        std::vector<std::future<void>> futures;
        int start = 0;
        // Batches are cut by estimated comparisons and not by item count, since small items have
        // many possible partners and large ones few. The estimate counts the partners that meet
        // the need. The last index has none but still closes the final batch.
        long work = 0;
        for (int i = 0; i < n; ++i) {
            if (i < n - 1) {
                const int64_t need = 2 * (int64_t)subgroup[(size_t)i]->count - 1;
                for (int j = n - 1; j > i && (int64_t)subgroup[(size_t)j]->count >= need; --j) ++work;
            }
            if (i == n - 1 || work >= model.tuning.coopStepSize) {
                const int from = start, to = i + 1;
                // from and to are copied because start and i move on while tasks run; edges and
                // lock may be captured by reference because waitForTasks returns only after the
                // tasks have ended.
                futures.push_back(thread_coop::submit(pool, [&model, &subgroup, from, to, &edges, &lock] {
                    findDirectionalPairs(model, subgroup, from, to, edges, &lock);
                }));
                start = i + 1;
                work = 0;
            }
        }
        waitForTasks(pool, futures);
    }
    // Puts edges into the same order whichever task delivered first.
    std::sort(edges.begin(), edges.end());
    if (edges.empty() || !corrections) return;
    std::vector<std::vector<int>> components;
    // Edges lead from a lower to a higher index, so a cycle can't arise here; on the failure value
    // nothing is recorded.
    if (groupByReachability(edges, components, true) < 0) return;
    for (const std::vector<int>& comp : components) {
        // Members go straight to the root, not to their direct partner. If 0 points to 1 and 1 to
        // 2, both 0 and 1 are recorded against 2, with the distance measured to 2, which may
        // exceed maxDistance for item 0.
        Item* root = subgroup[(size_t)comp[0]];
        for (size_t k = 1; k < comp.size(); ++k) {
            Item* m = subgroup[(size_t)comp[k]];
            // Items emptied in an earlier pass have no reads left to move.
            if (m->count == 0) continue;
            corrections->record(m, root, itemDistance(model, *m, *root));
        }
    }
    (void)log;
}

template <class Item>
void matchSubgroup(const BarcodeECCModelByMatch& model, std::deque<Item*>& subgroup, MatchLog* log,
                   thread_coop* pool, CorrectMap<Item>* corrections) {
    const int n = (int)subgroup.size();
    if (n <= 1) return;
    // The matchers below depend on this order. Only the pointers are sorted, so the items keep
    // their places and their addresses stay valid as map keys.
    std::sort(subgroup.begin(), subgroup.end(), [](const Item* a, const Item* b) { return groupAscending(*a, *b); });
    const int mode = model.eccMode < 0 ? -model.eccMode : model.eccMode;
    // The last digit of the mode's absolute value chooses directional matching, so 1, 11 and -11
    // all take this path.
    if (mode % 10 == 1) {
        matchDirectional(model, subgroup, log, pool, corrections);
        return;
    }
    if (subgroup[0]->count != 1) return;
    int top = 0;
    while (top + 1 < n && subgroup[(size_t)top + 1]->count == 1) ++top;
    // Flag bit 1 marks a paired read in the BAM format. These subgroups merge directly, which
    // changes read lists that other matches look at, so the range is handled in one call on this
    // thread and never split into tasks.
    BAMRead* first = subgroup[0]->firstRead();
    if (first && (first->flag & 1)) {
        matchSingletons<Item>(model, subgroup, top, 0, top, log, nullptr, nullptr);
        return;
    }
    if (pool && n >= model.tuning.coopGroupSize) {
        std::mutex lock;
        std::vector<std::future<void>> futures;
        int hi = top;
        long work = 0;
        for (int i = top; i >= 0; --i) {
            // Adds the number of targets that matchSingletons may try for index i. With n 10 and
            // top 6 that is 3 for each i in a negative mode, otherwise 9 - i.
            work += (n - 1) - (model.eccMode < 0 ? top : i);
            if (work >= model.tuning.coopStepSize || i == 0) {
                const int from = hi, to = i;
                // from and to are copies because hi and i change before the task may run. Ranges
                // run downwards and include both ends.
                futures.push_back(thread_coop::submit(pool, [&, from, to] {
                    matchSingletons(model, subgroup, from, to, top, log, corrections, &lock);
                }));
                hi = i - 1;
                work = 0;
            }
        }
        waitForTasks(pool, futures);
    } else {
        matchSingletons(model, subgroup, top, 0, top, log, corrections, nullptr);
    }
}

// ---- strategies and the engine --------------------------------------------------------------------------------

template <class Item>
void groupAllItems(const BarcodeECCModelByMatch& model, std::deque<Item>& items, MatchLog* log, thread_coop* pool) {
    const size_t n = items.size();
    if (n <= 1) return;
    // The pointers stay valid because the deque is not resized or reordered while they are in use;
    // matchSubgroup sorts only the pointer list.
    std::deque<Item*> all;
    for (Item& it : items) all.push_back(&it);
    CorrectMap<Item> map;
    matchSubgroup(model, all, log, pool, &map);
    map.apply(log, (int)n, model.tuning.debugTagMatch);
}

template <class Item>
void groupBarcodeCluster(const BarcodeECCModelByMatch& model, const typename Item::Cluster& cluster,
                         std::deque<typename Item::Cluster>& out, MatchLog* log, thread_coop* pool) {
    typedef typename Item::Cluster Cluster;
    // One barcode in the whole cluster: one item, which no strategy changes.
    uint32_t singleLength = 0;
    if (model.emitSingleBarcode(cluster, out, &singleLength)) {
        if (singleLength > 64) {
            // The cluster was already emitted by the call above, so it is taken back before
            // throwing.
            out.pop_back();
            throw InputDataError("Cannot support barcode length more than 64bp");
        }
        return;
    }
    size_t entries = 0;
    if constexpr (std::is_same_v<Item, GroupItemPaired>)
        entries = cluster.pairs.size();
    else
        entries = cluster.reads.size();
    SmallStringStore store(barcodeStoreBlockSize(entries));
    typename Item::Families families;
    Cluster untagged;
    if constexpr (std::is_same_v<Item, GroupItemPaired>) {
        model.splitPaired(cluster, families, untagged, store, pool);
        // Entries without a barcode take no part in matching and are emitted as a cluster of their
        // own ahead of the grouped ones.
        if (!untagged.pairs.empty()) out.push_back(untagged);
    } else {
        model.splitSingle(cluster, families, untagged, store, pool);
        if (!untagged.reads.empty()) out.push_back(untagged);
    }
    std::deque<Item> items;
    uint32_t maxLength = 0;
    for (auto* family : families.order) {
        items.emplace_back();
        Item& item = items.back();
        item.count = (uint32_t)family->reads.size();
        item.initialCount = (int32_t)family->reads.size();
        item.barcode = family->key.text;
        item.barcodeLength = family->key.length;
        // The item borrows the family's read list, and its barcode text belongs to the family key,
        // so families must outlive items and must not be changed in number while items exist.
        item.reads = &family->reads;
        maxLength = std::max(maxLength, family->key.length);
    }
    // Segment keys are 64-bit: 64 bases make two segments of 32, one for segmentValue and one for
    // restKey, and a longer barcode would not fit.
    if (maxLength > 64) throw InputDataError("Cannot support barcode length more than 64bp");
    const int w = segmentWidth(maxLength);
    const size_t n = items.size();
    if (pool && n > 10000) {
        std::mutex lock;
        std::vector<std::future<void>> futures;
        // Batches cover separate items, so tasks share only the store: 25000 items give three
        // batches, the last with 5000.
        for (size_t b = 0; b < n; b += 10000) {
            const size_t e = std::min(n, b + 10000);
            futures.push_back(thread_coop::submit(pool, [&items, b, e, &store, &lock, w] {
                packItems(items, b, e, store, &lock, w);
            }));
        }
        waitForTasks(pool, futures);
    } else {
        packItems(items, 0, n, store, nullptr, w);
    }
    // Modes 90 to 99 use the minimizer index. Segments need distance 1, no indels and no tag
    // format, because they find only pairs that differ inside one segment. Whatever remains is
    // compared as a whole set.
    const int m = model.eccMode < 0 ? -model.eccMode : model.eccMode;
    if (m >= 90 && m <= 99)
        correctByMinimizerIndex(model, items, log, pool);
    else if (model.indelDistance == 0 && model.tagFormat() == 0 && model.maxDistance == 1 && m >= 10)
        groupBySegments(model, items, log, pool, maxLength, w);
    else
        groupAllItems(model, items, log, pool);
    // Must come last: it reads the families whose lists the merges have just rearranged.
    emitBarcodeClusters(cluster, families, out, model.namedFamilies);
}

void BarcodeECCModelByMatch::groupPaired(const PairedReadCluster& cluster, PairedReadClusterArray& out,
                                         MatchLog* log, thread_coop* pool) const {
    groupBarcodeCluster<GroupItemPaired>(*this, cluster, out, log, pool);
}

void BarcodeECCModelByMatch::groupSingle(const SingleReadCluster& cluster, SingleReadClusterArray& out,
                                         MatchLog* log, thread_coop* pool) const {
    groupBarcodeCluster<GroupItemSingle>(*this, cluster, out, log, pool);
}

// The template bodies live in this source file, so the instances that other source files call have
// to be created here. A new template used elsewhere needs its own line in this list.
#define INSTANTIATE(Item)                                                                                          \
    template class CorrectMap<Item>;                                                                               \
    template void packItems(std::deque<Item>&, size_t, size_t, SmallStringStore&, std::mutex*, int);              \
    template void mergeInto(Item&, Item&, int, MatchLog*, int, bool);                                              \
    template void findDirectionalPairs(const BarcodeECCModelByMatch&, const std::deque<Item*>&, int, int,          \
                                       std::deque<std::pair<int, int>>&, std::mutex*);                             \
    template void matchSubgroup(const BarcodeECCModelByMatch&, std::deque<Item*>&, MatchLog*, thread_coop*,        \
                                CorrectMap<Item>*);                                                                \
    template void matchSingletons(const BarcodeECCModelByMatch&, std::deque<Item*>&, int, int, int, MatchLog*,     \
                                  CorrectMap<Item>*, std::mutex*);                                                 \
    template void matchDirectional(const BarcodeECCModelByMatch&, std::deque<Item*>&, MatchLog*, thread_coop*,     \
                                   CorrectMap<Item>*);                                                             \
    template void groupAllItems(const BarcodeECCModelByMatch&, std::deque<Item>&, MatchLog*, thread_coop*);        \
    template void groupBarcodeCluster<Item>(const BarcodeECCModelByMatch&, const Item::Cluster&,                   \
                                            std::deque<Item::Cluster>&, MatchLog*, thread_coop*);

INSTANTIATE(GroupItemPaired)
INSTANTIATE(GroupItemSingle)
