#include "algo/umi/BarcodeECCModel.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Prefetch.h"
#include "base/Switches.h"
#include "base/thread_coop.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

Logger logger("BarcodeECCModel");

// One decision for the whole process: the walkers' models may be asked at once.
std::mutex& detectionMutex() {
    static std::mutex m;
    return m;
}

template <class Cluster>
void copyClusterHead(const Cluster& from, Cluster& to) {
    to.id = from.id;
    to.name = from.name;
    if constexpr (std::is_same_v<Cluster, PairedReadCluster>) {
        to.spanStart = from.spanStart;
        to.spanEnd = from.spanEnd;
    } else {
        to.pos = from.pos;
    }
}

inline BAMRead* firstOf(const ReadPair& p) { return p.first; }
inline BAMRead* firstOf(BAMRead* r) { return r; }
inline auto& entriesOf(PairedReadCluster& c) { return c.pairs; }
inline auto& entriesOf(SingleReadCluster& c) { return c.reads; }
inline const auto& entriesOf(const PairedReadCluster& c) { return c.pairs; }
inline const auto& entriesOf(const SingleReadCluster& c) { return c.reads; }

template <class Cluster, class Entry>
void emitCluster(const Cluster& cluster, Entry& entry, Cluster& c) {
    copyClusterHead(cluster, c);
    entriesOf(c) = std::move(entry.second);
    entry.second.clear();
    c.text = entry.first.str();
    c.name = cluster.name.empty() ? c.text : c.text + "-" + cluster.name;
}

// Families that one task of a large cluster's emission fills.
constexpr size_t kEmitRun = 2048;

template <class Cluster, class Table>
void emitClusters(const Cluster& cluster, Table& table, std::deque<Cluster>& out, thread_coop* pool = nullptr) {
    if (!pool || table.size() < 2 * kEmitRun) {
        for (auto& entry : table) {
            if (entry.second.empty()) continue;
            out.emplace_back();
            emitCluster(cluster, entry, out.back());
        }
        return;
    }
    // A deep locus's cluster gives some 15,000 families: they are placed in the table's order and filled by runs
    // on the pool (each family's head, name and text are copied, its reads moved).
    std::vector<typename Table::value_type*> entries;
    entries.reserve(table.size());
    for (auto& entry : table)
        if (!entry.second.empty()) entries.push_back(&entry);
    const size_t at = out.size(), n = entries.size();
    out.resize(at + n);
    std::vector<std::function<void()>> tasks;
    for (size_t b = 0; b < n; b += kEmitRun)
        tasks.push_back([&, b] {
            for (size_t j = b, e = std::min(n, b + kEmitRun); j < e; ++j)
                emitCluster(cluster, *entries[j], out[at + j]);
        });
    thread_coop::run_batch(pool, tasks);
}

}  // namespace

template <class Cluster>
bool BarcodeECCModelBase::emitSingleBarcode(const Cluster& cluster, std::deque<Cluster>& out,
                                            uint32_t* length) const {
    const auto& entries = entriesOf(cluster);
    if (entries.empty()) return false;
    const bool suffixed = tagFormat() != 0;
    const char* text = nullptr;
    uint32_t n = 0;
    char buffer[256];
    for (const auto& e : entries) {
        const char* value = getTagValue(&firstOf(e)->bam);
        if (!value) return false;
        const size_t len = strlen(value);
        // The keys makeKey would make, without a store: only when no hook rewrites the value.
        if (suffixed) {
            if (len < 2 || correctDuplex(value, buffer) != value) return false;
        } else if (correct(value) != value) {
            return false;
        }
        const uint32_t keyLength = (uint32_t)(suffixed ? len - 2 : len);
        if (!text) {
            text = value;
            n = keyLength;
        } else if (keyLength != n || memcmp(text, value, n) != 0) {
            return false;
        }
    }
    if (length) *length = n;
    out.emplace_back();
    Cluster& c = out.back();
    copyClusterHead(cluster, c);
    entriesOf(c) = entries;
    c.text.assign(text, n);
    c.name = cluster.name.empty() ? c.text : c.text + "-" + cluster.name;
    return true;
}

template bool BarcodeECCModelBase::emitSingleBarcode(const PairedReadCluster&, PairedReadClusterArray&,
                                                     uint32_t*) const;
template bool BarcodeECCModelBase::emitSingleBarcode(const SingleReadCluster&, SingleReadClusterArray&,
                                                     uint32_t*) const;

GroupingTuning GroupingTuning::fromSwitches() {
    const StartupSwitches& s = startupSwitches();
    GroupingTuning t;
    t.coopGroupSize = s.subgroup_coop_grpsize;
    t.coopStepSize = s.subgroup_coop_stepsize;
    t.segmentStepSize = s.subgroup_by_seg_stepsize;
    t.debugTagMatch = s.debug_tag_match_grouping;
    const bool kOk = s.umi_ecc_mm_klen >= 1 && s.umi_ecc_mm_klen <= 31;
    const bool wOk = s.umi_ecc_mm_w >= 1 && s.umi_ecc_mm_w <= 1000000;
    t.minimizerK = kOk ? (int)s.umi_ecc_mm_klen : 15;
    t.minimizerW = wOk ? (int)s.umi_ecc_mm_w : 5;
    if (!kOk || !wOk) {
        static std::once_flag warned;
        std::call_once(warned, [&] {
            logger.warn("umi_ecc_mm_klen %ld or umi_ecc_mm_w %ld out of range; using k %d and w %d",
                        s.umi_ecc_mm_klen, s.umi_ecc_mm_w, t.minimizerK, t.minimizerW);
        });
    }
    return t;
}

BarcodeECCModelBase::BarcodeECCModelBase(const std::string& tag) : tag(tag) {}

BarcodeECCModelBase::~BarcodeECCModelBase() = default;

const char* BarcodeECCModelBase::getTagValue(const bam1_t* b) const {
    if (tag.size() != 2) return nullptr;
    const uint8_t* p = bam_aux_find(b, tag.c_str());
    // Only string tags have a text; reading another type as one would run past the field.
    if (!p || (*p != 'Z' && *p != 'H')) return nullptr;
    return (const char*)p + 1;
}

void BarcodeECCModelBase::detectTagFormat(const std::list<Read*>& reads, const char* who) {
    if (format.load(std::memory_order_acquire) >= 0) return;
    reset();
    const char* value = nullptr;
    const BAMRead* carrier = nullptr;
    for (Read* r : reads) {
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        if (!b) continue;
        if ((value = getTagValue(&b->bam))) {
            carrier = b;
            break;
        }
    }
    if (!value) return;
    std::lock_guard<std::mutex> lock(detectionMutex());
    const size_t len = strlen(value);
    if (len >= 2 && value[len - 2] == '-' && isdigit((unsigned char)value[len - 1])) {
        format.store(1, std::memory_order_release);
        const char digit = value[len - 1];
        if (len > 2 && digit >= '0' && digit <= '2') return;
        throw InputDataError(formatError("%s: Invalid %s tag value %s in read %s\n", who, tag.c_str(), value,
                                       carrier->name ? carrier->name : ""));
    }
    format.store(0, std::memory_order_release);
}

int32_t barcodeStoreBlockSize(size_t entries) {
    // A key of at most 64 bases and its packed segments take well under 128 bytes.
    constexpr size_t kSmallest = 4096, kLargest = 1048576;
    size_t size = kSmallest;
    while (size < kLargest && size < entries * 128) size *= 2;
    return (int32_t)size;
}

bool BarcodeECCModelBase::makeKey(const char* value, SmallStringStore& store, BarcodeKey& key, bool& copied) const {
    copied = false;
    const size_t len = strlen(value);
    if (tagFormat() != 0) {
        // A value too short to hold the suffix counts as untagged.
        if (len < 2) return false;
        char buffer[256];
        const char* t = correctDuplex(value, buffer);
        key.length = (uint32_t)(len - 2);
        if (t == value) {
            key.text = value;
        } else {
            key.text = store.store(t, key.length);
            copied = true;
        }
        return true;
    }
    const char* t = correct(value);
    key.length = (uint32_t)strlen(t);
    key.text = store.store(t, key.length);
    copied = true;
    return true;
}

namespace {

// A cluster of at least this many entries is split on the pool (when given one), its keys found in runs of this
// many entries.
constexpr size_t kSplitRun = 8192;

// One entry's key: a short text is copied here, so that the keys are compared without going back to the records;
// a longer one stays in the record, or in a store of the task when a hook rewrote it. Left unset for an entry
// without a key (only keyed entries are read).
struct EntryKey {
    static constexpr uint32_t kShort = 24;
    char copy[kShort];
    const char* text;
    uint32_t length;
    size_t hash;
    bool sameText(const EntryKey& o) const { return length == o.length && memcmp(text, o.text, length) == 0; }
};
static_assert(std::is_trivially_default_constructible_v<EntryKey>);

}  // namespace

template <class Cluster, class Table>
void BarcodeECCModelBase::splitOnPool(const Cluster& cluster, Table& table, Cluster& untagged,
                                      SmallStringStore& store, thread_coop* pool) const {
    typedef typename Table::mapped_type Reads;
    const auto& entries = entriesOf(cluster);
    const size_t n = entries.size();
    copyClusterHead(cluster, untagged);
    // Left unfilled: each run's task sets the keys of its entries (a deep locus's cluster holds 100,000 pairs, whose
    // keys would otherwise be cleared here first, on the grouping's one thread).
    std::unique_ptr<EntryKey[]> keys(new EntryKey[n]);
    std::mutex lock;
    std::vector<std::function<void()>> tasks;
    const bool suffixed = tagFormat() != 0;
    // Each share of the keys (by hash) is gathered by one task below; each run files its keyed entries by share,
    // so that a share's task visits its own entries only.
    const size_t runs = (n + kSplitRun - 1) / kSplitRun;
    const size_t shares = std::max<size_t>(1, std::min<size_t>(runs, (size_t)std::max(1, pool->thread_count())));
    std::vector<std::vector<uint32_t>> filed(runs * shares);
    // The entries without a key, by run.
    std::vector<std::vector<uint32_t>> lone(runs);
    for (size_t b = 0; b < n; b += kSplitRun) {
        const size_t e = std::min(n, b + kSplitRun);
        tasks.push_back([&, b, e, suffixed] {
            std::vector<uint32_t>* byShare = &filed[b / kSplitRun * shares];
            std::vector<uint32_t>& unkeyed = lone[b / kSplitRun];
            SmallStringStore local(4096);
            char buffer[256];
            for (size_t i = b; i < e; ++i) {
                const char* value = getTagValue(&firstOf(entries[i])->bam);
                if (!value) {
                    unkeyed.push_back((uint32_t)i);
                    continue;
                }
                // The keys of makeKey, copied only when a hook rewrote the value.
                const size_t len = strlen(value);
                const char* t;
                uint32_t length;
                if (suffixed) {
                    if (len < 2) {
                        unkeyed.push_back((uint32_t)i);
                        continue;
                    }
                    t = correctDuplex(value, buffer);
                    length = (uint32_t)(len - 2);
                } else {
                    t = correct(value);
                    length = (uint32_t)strlen(t);
                }
                EntryKey& k = keys[i];
                if (length <= EntryKey::kShort) {
                    memcpy(k.copy, t, length);
                    k.text = k.copy;
                } else {
                    k.text = t == value ? value : local.store(t, length);
                }
                k.length = length;
                k.hash = BarcodeKeyHash()(BarcodeKey{k.text, length});
                byShare[k.hash % shares].push_back((uint32_t)i);
            }
            if (!local.blockCount()) return;
            std::lock_guard<std::mutex> guard(lock);
            store.absorb(local);
        });
    }
    thread_coop::run_batch(pool, tasks);
    // Each share of the keys (by hash) gathers its keys' reads in entry order, with the first entry of each key.
    struct Found {
        size_t first;
        Reads reads;
    };
    std::vector<std::vector<Found>> found(shares);
    for (size_t share = 0; share < shares; ++share)
        tasks.push_back([&, share] {
            auto hashOf = [&](size_t i) { return keys[i].hash; };
            auto equal = [&](size_t i, size_t j) { return keys[i].sameText(keys[j]); };
            std::unordered_map<size_t, size_t, decltype(hashOf), decltype(equal)> at(1024, hashOf, equal);
            std::vector<Found>& mine = found[share];
            for (size_t run = 0; run < runs; ++run)
                for (const uint32_t i : filed[run * shares + share]) {
                    auto [it, added] = at.emplace(i, mine.size());
                    if (added) mine.push_back(Found{i, {}});
                    mine[it->second].reads.push_back(entries[i]);
                }
        });
    thread_coop::run_batch(pool, tasks);
    for (const std::vector<uint32_t>& run : lone)
        for (const uint32_t i : run) entriesOf(untagged).push_back(entries[i]);
    std::vector<Found*> order;
    for (auto& share : found)
        for (Found& f : share) order.push_back(&f);
    std::sort(order.begin(), order.end(), [](const Found* a, const Found* b) { return a->first < b->first; });
    // The table's keys outlive the entry keys: short ones are copied to the store. The keys lie far apart: those a
    // few families ahead are fetched early.
    constexpr size_t kAhead = 8;
    for (size_t j = 0; j < order.size(); ++j) {
        if (j + 2 * kAhead < order.size()) fetchEarly(order[j + 2 * kAhead]);
        if (j + kAhead < order.size()) fetchEarly(&keys[order[j + kAhead]->first]);
        Found* const f = order[j];
        const EntryKey& k = keys[f->first];
        const char* text = k.length <= EntryKey::kShort ? store.store(k.text, k.length) : k.text;
        table.emplace(BarcodeKey{text, k.length}, std::move(f->reads));
    }
}

void BarcodeECCModelBase::splitPaired(const PairedReadCluster& cluster, PairedBarcodeTable& table,
                                      PairedReadCluster& untagged, SmallStringStore& store, thread_coop* pool) const {
    if (pool && cluster.pairs.size() >= 2 * kSplitRun) {
        splitOnPool(cluster, table, untagged, store, pool);
        return;
    }
    copyClusterHead(cluster, untagged);
    for (const ReadPair& p : cluster.pairs) {
        const char* value = getTagValue(&p.first->bam);
        BarcodeKey key;
        bool copied = false;
        if (!value || !makeKey(value, store, key, copied)) {
            untagged.pairs.push_back(p);
            continue;
        }
        auto it = table.find(key);
        if (it != table.end()) {
            if (copied) store.giveBack(key.length);
            it->second.push_back(p);
        } else {
            table[key].push_back(p);
        }
    }
}

void BarcodeECCModelBase::splitSingle(const SingleReadCluster& cluster, SingleBarcodeTable& table,
                                      SingleReadCluster& untagged, SmallStringStore& store, thread_coop* pool) const {
    if (pool && cluster.reads.size() >= 2 * kSplitRun) {
        splitOnPool(cluster, table, untagged, store, pool);
        return;
    }
    copyClusterHead(cluster, untagged);
    for (BAMRead* r : cluster.reads) {
        const char* value = getTagValue(&r->bam);
        BarcodeKey key;
        bool copied = false;
        if (!value || !makeKey(value, store, key, copied)) {
            untagged.reads.push_back(r);
            continue;
        }
        auto it = table.find(key);
        if (it != table.end()) {
            if (copied) store.giveBack(key.length);
            it->second.push_back(r);
        } else {
            table[key].push_back(r);
        }
    }
}

void BarcodeECCModelBase::groupPaired(const PairedReadCluster& cluster, PairedReadClusterArray& out, MatchLog*,
                                      thread_coop* pool) const {
    if (emitSingleBarcode(cluster, out, nullptr)) return;
    SmallStringStore store(barcodeStoreBlockSize(cluster.pairs.size()));
    PairedBarcodeTable table;
    PairedReadCluster untagged;
    splitPaired(cluster, table, untagged, store, pool);
    if (!untagged.pairs.empty()) out.push_back(untagged);
    emitClusters(cluster, table, out, pool);
}

void BarcodeECCModelBase::groupSingle(const SingleReadCluster& cluster, SingleReadClusterArray& out, MatchLog*,
                                      thread_coop* pool) const {
    if (emitSingleBarcode(cluster, out, nullptr)) return;
    SmallStringStore store(barcodeStoreBlockSize(cluster.reads.size()));
    SingleBarcodeTable table;
    SingleReadCluster untagged;
    splitSingle(cluster, table, untagged, store, pool);
    if (!untagged.reads.empty()) out.push_back(untagged);
    emitClusters(cluster, table, out, pool);
}

BarcodeECCModelByMatch::BarcodeECCModelByMatch(const std::string& tag, int maxDistance, int indelDistance,
                                               int eccMode)
    : BarcodeECCModelBase(tag),
      maxDistance(maxDistance),
      indelDistance(indelDistance < 0 ? -indelDistance : indelDistance),
      eccMode(eccMode),
      tuning(GroupingTuning::fromSwitches()) {
    distance.compositionBound = 1;
    distance.maximum = 0;
    distance.dangling = 0;
    distance.prefilter = 0;
}

void BarcodeECCModelByMatch::reset() {
    distance.compositionBound = maxDistance;
    distance.maximum = indelDistance;
    distance.dangling = distanceMode;
    distance.prefilter = 0;
}

void emitBarcodeClusters(const PairedReadCluster& cluster, PairedBarcodeTable& table, PairedReadClusterArray& out) {
    emitClusters(cluster, table, out);
}

void emitBarcodeClusters(const SingleReadCluster& cluster, SingleBarcodeTable& table, SingleReadClusterArray& out) {
    emitClusters(cluster, table, out);
}
