// The barcode grouping engine of BarcodeECCModelByMatch: one group item per distinct barcode of a cluster, its
// barcode packed two bits per base, and three strategies that find which item is a sequencing error of which:
// the whole set as one subgroup, subgroups of items that agree on all packed segments but one (substitutions
// at distance 1 only), and a minimizer index of the barcodes. Corrections are collected in a CorrectMap and
// applied at the end of each step: the reads of a corrected item move into its target.
//
// Every routine exists for GroupItemPaired and GroupItemSingle (one template, instantiated for both).
// Results never depend on the pool's size or on task timing: pool tasks record into local maps that are
// joined by a rule that does not depend on order, and edge lists are sorted before use.
// Ownership: items point into their call's families (read lists) and store (barcodes, packed forms).
// Threading: a call runs on its caller's thread and nests its tasks on the pool; tasks only read the items.
// Errors: an exception in a task is rethrown after every task of its batch has ended (the first in submission
// order).
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "algo/umi/BarcodeECCModel.h"

class GroupItem {
public:
    virtual ~GroupItem() = default;
    virtual BAMRead* firstRead() const = 0;
    virtual bool isEmpty() const = 0;

    uint32_t count = 0;
    int32_t initialCount = 0;
    const char* barcode = nullptr;
    int64_t barcodeLength = 0;
    const uint8_t* packed = nullptr;
    int64_t packedLength = 0;
    uint64_t restKey = 0;
    uint64_t segmentValue = 0;
    int32_t hasN = 0;
    BaseComposition composition;
    std::vector<std::pair<uint64_t, int32_t>> minimizers;
};

class GroupItemPaired : public GroupItem {
public:
    typedef ReadPair Entry;
    typedef PairedReadCluster Cluster;
    typedef PairedBarcodeFamilies Families;
    BAMRead* firstRead() const override { return reads && !reads->empty() ? reads->front().first : nullptr; }
    bool isEmpty() const override { return !reads || reads->empty(); }
    std::vector<ReadPair>* reads = nullptr;
};

class GroupItemSingle : public GroupItem {
public:
    typedef BAMRead* Entry;
    typedef SingleReadCluster Cluster;
    typedef SingleBarcodeFamilies Families;
    BAMRead* firstRead() const override { return reads && !reads->empty() ? reads->front() : nullptr; }
    bool isEmpty() const override { return !reads || reads->empty(); }
    std::vector<BAMRead*>* reads = nullptr;
};

// The group order: a before b when a's restKey is larger, then its count, then its barcode (bytes unsigned,
// a longer text larger on a common prefix).
int compareBarcodes(const GroupItem& a, const GroupItem& b);
inline bool groupBefore(const GroupItem& a, const GroupItem& b) {
    if (a.restKey != b.restKey) return a.restKey > b.restKey;
    if (a.count != b.count) return a.count > b.count;
    return compareBarcodes(a, b) > 0;
}
// The ascending group order (the reverse).
inline bool groupAscending(const GroupItem& a, const GroupItem& b) { return groupBefore(b, a); }

// Source item -> (target item, distance): the source's reads are to move into the target.
template <class Item>
class CorrectMap : public std::map<Item*, std::pair<Item*, int>> {
public:
    // Adds s -> (t, d), or replaces an entry by a nearer target (or an equally near one that sorts later).
    void record(Item* s, Item* t, int d);
    // Moves every entry's reads, the smallest source first, so that chains resolve.
    void apply(MatchLog* log, int outOf, bool debugText);
    // Joins a task's map: taken whole when this one is empty, else entry by entry through record().
    void join(CorrectMap& local);
};

// Packs items [begin, end) two bits per base in segments of width bases; with a lock, into a store of the
// call's own that is handed over to store under the lock.
template <class Item>
void packItems(std::deque<Item>& items, size_t begin, size_t end, SmallStringStore& store, std::mutex* lock,
               int width);
int itemDistance(const BarcodeECCModelByMatch& model, const GroupItem& a, const GroupItem& b);
template <class Item>
void mergeInto(Item& source, Item& target, int distance, MatchLog* log, int outOf, bool debugText);
// Waits for every task, running queued tasks meanwhile, then rethrows the first stored exception.
void waitForTasks(thread_coop* pool, std::vector<std::future<void>>& futures);

// ---- graphs over item indices ---------------------------------------------------------------------------------

// Directed edges b -> a for each (a, b); groups of the vertices reachable from each unclaimed vertex in
// topological order (the vertex first, then breadth-first). -1 on a cycle, groups unchanged.
int groupByReachability(const std::deque<std::pair<int, int>>& edges, std::vector<std::vector<int>>& groups,
                        bool dropSingles);
// Neighbour sets of a cluster's entries by the number of differing bases: set i holds every j > i within
// maxDistance (pairs: both reads' counts added).
void neighbourSetsSingle(const std::vector<Read*>& reads, int maxDistance, std::vector<std::set<int>>& out);
void neighbourSetsPaired(const std::vector<std::pair<Read*, Read*>>& pairs, int maxDistance,
                         std::vector<std::set<int>>& out);

// ---- matching -------------------------------------------------------------------------------------------------

template <class Item>
void findDirectionalPairs(const BarcodeECCModelByMatch& model, const std::deque<Item*>& list, int begin, int end,
                          std::deque<std::pair<int, int>>& pairs, std::mutex* lock);
template <class Item>
void matchSubgroup(const BarcodeECCModelByMatch& model, std::deque<Item*>& subgroup, MatchLog* log,
                   thread_coop* pool, CorrectMap<Item>* corrections);
template <class Item>
void matchSingletons(const BarcodeECCModelByMatch& model, std::deque<Item*>& subgroup, int hi, int lo, int top,
                     MatchLog* log, CorrectMap<Item>* corrections, std::mutex* lock);
template <class Item>
void matchDirectional(const BarcodeECCModelByMatch& model, std::deque<Item*>& subgroup, MatchLog* log,
                      thread_coop* pool, CorrectMap<Item>* corrections);

// The strategies.
template <class Item>
void groupAllItems(const BarcodeECCModelByMatch& model, std::deque<Item>& items, MatchLog* log, thread_coop* pool);
template <class Item>
void groupBySegments(const BarcodeECCModelByMatch& model, std::deque<Item>& items, MatchLog* log,
                     thread_coop* pool, uint32_t maxLength, int width);
template <class Item>
void matchSegmentRuns(const BarcodeECCModelByMatch& model, std::deque<Item>& items, size_t first, size_t end,
                      MatchLog* log, thread_coop* pool, CorrectMap<Item>* corrections, std::mutex* lock);

// Minimizers of a barcode: k-mers of 2-bit codes (other characters code as A), Wang's 64-bit hash, the
// smallest hash of each window of w k-mers (the later position on ties), no position twice. A barcode shorter
// than k + w has none.
void computeMinimizers(const char* barcode, int64_t length, int k, int w,
                       std::vector<std::pair<uint64_t, int32_t>>& minimizers);
uint64_t wangHash64(uint64_t v);
template <class Item>
void computeGroupMinimizers(std::deque<Item>& items, size_t begin, size_t end, int k, int w);
template <class Item>
void correctByMinimizerIndex(const BarcodeECCModelByMatch& model, std::deque<Item>& items, MatchLog* log,
                             thread_coop* pool);

// The engine's entry over one cluster (BarcodeECCModelByMatch::groupPaired and groupSingle).
template <class Item>
void groupBarcodeCluster(const BarcodeECCModelByMatch& model, const typename Item::Cluster& cluster,
                         std::deque<typename Item::Cluster>& out, MatchLog* log, thread_coop* pool);
// Segment width of the packing for the longest barcode: 8 up to 40 bases, 16 up to 48, else 32.
inline int segmentWidth(uint32_t maxLength) { return maxLength > 48 ? 32 : maxLength > 40 ? 16 : 8; }
