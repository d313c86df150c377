#include "algo/umi/BarcodeECCModel.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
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

// The id and position, and the name when asked (a family's own name is made from it, or left empty).
template <class Cluster>
void copyClusterHead(const Cluster& from, Cluster& to, bool withName = true) {
    to.id = from.id;
    if (withName) to.name = from.name;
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

// A family's cluster; without names, its text and name stay empty (each would be a string or two allocated and
// freed for every family).
template <class Cluster, class Family>
void emitCluster(const Cluster& cluster, Family& family, Cluster& c, bool named) {
    copyClusterHead(cluster, c, false);
    entriesOf(c) = std::move(family.reads);
    family.reads.clear();
    if (!named) return;
    c.text = family.key.str();
    c.name = cluster.name.empty() ? c.text : c.text + "-" + cluster.name;
}

// Families that one task of a large cluster's emission fills.
constexpr size_t kEmitRun = 2048;

template <class Cluster, class Families>
void emitClusters(const Cluster& cluster, Families& families, std::deque<Cluster>& out, bool named,
                  thread_coop* pool = nullptr) {
    if (!pool || families.order.size() < 2 * kEmitRun) {
        for (auto* f : families.order) {
            if (f->reads.empty()) continue;
            out.emplace_back();
            emitCluster(cluster, *f, out.back(), named);
        }
        return;
    }
    // A deep locus's cluster gives some 15,000 families: they are placed in order and filled by runs on the pool
    // (each family's head, name and text are copied, its reads moved).
    std::vector<typename Families::Family*> kept;
    kept.reserve(families.order.size());
    for (auto* f : families.order)
        if (!f->reads.empty()) kept.push_back(f);
    const size_t at = out.size(), n = kept.size();
    out.resize(at + n);
    std::vector<std::function<void()>> tasks;
    for (size_t b = 0; b < n; b += kEmitRun)
        tasks.push_back([&, b] {
            for (size_t j = b, e = std::min(n, b + kEmitRun); j < e; ++j)
                emitCluster(cluster, *kept[j], out[at + j], named);
        });
    thread_coop::run_batch(pool, tasks);
}

// How a BarcodeReadTable grows: before key number steps[k].first is placed, it takes steps[k].second buckets. Its
// policy depends on the number of keys alone, so it is learnt by filling a table of the same kind with numbers, for
// up to limit keys (more are learnt when a larger cluster comes).
struct TableGrowth {
    size_t limit = 0;
    std::vector<std::pair<size_t, size_t>> steps;
};

struct NumberHash {
    size_t operator()(size_t v) const { return v; }
};

const TableGrowth& tableGrowth(size_t n) {
    static std::atomic<const TableGrowth*> current{nullptr};
    static std::mutex learning;
    // Every growth learnt stays until the process ends: a caller may still read an older one.
    static std::deque<std::unique_ptr<TableGrowth>> learnt;
    const TableGrowth* g = current.load(std::memory_order_acquire);
    if (g && g->limit >= n) return *g;
    std::lock_guard<std::mutex> lock(learning);
    g = current.load(std::memory_order_acquire);
    if (g && g->limit >= n) return *g;
    auto grown = std::make_unique<TableGrowth>();
    grown->limit = std::max<size_t>({n, g ? 2 * g->limit : 0, 4096});
    // Built as BarcodeReadTable builds its table.
    std::unordered_map<size_t, char, NumberHash> table(1);
    table.max_load_factor(1.0f);
    size_t buckets = 0;
    for (size_t k = 0; k < grown->limit; ++k) {
        table.emplace(k, 0);
        if (table.bucket_count() != buckets) {
            buckets = table.bucket_count();
            grown->steps.emplace_back(k, buckets);
        }
    }
    learnt.push_back(std::move(grown));
    current.store(learnt.back().get(), std::memory_order_release);
    return *learnt.back();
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
    copyClusterHead(cluster, c, false);
    entriesOf(c) = entries;
    if (!namedFamilies) return true;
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
    // The walkers' engines share the model: its settings are reset under the lock, and only while no engine has
    // found the format (from then on other engines may be reading them).
    std::lock_guard<std::mutex> lock(detectionMutex());
    if (format.load(std::memory_order_relaxed) >= 0) return;
    reset();
    if (!value) return;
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

void barcodeTableOrder(const size_t* hashes, size_t n, std::vector<uint32_t>& order) {
    order.clear();
    if (n == 0) return;
    if (n >= UINT32_MAX) throw std::length_error("barcodeTableOrder: too many keys");
    const TableGrowth& growth = tableGrowth(n);
    // The table's list of keys, as links: next[k] follows key k, next[n] is the list's head. A bucket holds the key
    // before its first key in the list (n for the head), as the table's buckets do.
    constexpr uint32_t kNone = UINT32_MAX;
    const uint32_t head = (uint32_t)n;
    thread_local std::vector<uint32_t> next, buckets, rebuilt;
    next.resize(n + 1);
    next[head] = kNone;
    size_t step = 0, count = 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (step < growth.steps.size() && growth.steps[step].first == k) {
            // A rehash walks the list in order: a key whose bucket is new goes to the list's head, any other right
            // after the key before its bucket's first.
            count = growth.steps[step++].second;
            rebuilt.assign(count, kNone);
            uint32_t p = next[head];
            next[head] = kNone;
            size_t headBucket = 0;
            while (p != kNone) {
                const uint32_t after = next[p];
                const size_t bucket = hashes[p] % count;
                if (rebuilt[bucket] == kNone) {
                    next[p] = next[head];
                    next[head] = p;
                    rebuilt[bucket] = head;
                    if (next[p] != kNone) rebuilt[headBucket] = p;
                    headBucket = bucket;
                } else {
                    next[p] = next[rebuilt[bucket]];
                    next[rebuilt[bucket]] = p;
                }
                p = after;
            }
            buckets.swap(rebuilt);
        }
        // A new key goes first in its bucket, or first in the list when its bucket is empty.
        const size_t bucket = hashes[k] % count;
        if (buckets[bucket] != kNone) {
            next[k] = next[buckets[bucket]];
            next[buckets[bucket]] = k;
        } else {
            next[k] = next[head];
            next[head] = k;
            if (next[k] != kNone) buckets[hashes[next[k]] % count] = k;
            buckets[bucket] = head;
        }
    }
    order.reserve(n);
    for (uint32_t p = next[head]; p != kNone; p = next[p]) order.push_back(p);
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

// An open-addressing index of a split's families by key: slots hold family number + 1 (0 for an empty slot), placed
// by the key's hash, mixed so that keys of one share (which agree on their hash modulo the number of shares) spread.
struct FamilyIndex {
    std::vector<uint32_t> slots;
    size_t mask = 0;
    int shift = 64;
    // Room for n keys at a load of at most one half.
    void prepare(size_t n) {
        size_t size = 8;
        shift = 61;
        while (size < 2 * n) {
            size *= 2;
            --shift;
        }
        slots.assign(size, 0);
        mask = size - 1;
    }
    size_t home(size_t hash) const { return (size_t)(((uint64_t)hash * 0x9E3779B97F4A7C15ull) >> shift); }
    // The slot of the key that same(f) finds among the families with its hash, or the empty slot where it goes.
    template <class Same>
    uint32_t& find(size_t hash, Same&& same) {
        for (size_t at = home(hash);; at = (at + 1) & mask) {
            uint32_t& slot = slots[at];
            if (!slot || same(slot - 1)) return slot;
        }
    }
};

// Scratch of the splits made on one thread, kept for its next clusters.
struct SplitScratch {
    FamilyIndex index;
    std::vector<uint32_t> familyOf;  // each entry's family, kNoFamily for an untagged entry
    std::vector<uint32_t> counts;    // each family's reads
    std::vector<size_t> hashes;      // each family's key hash, in the order of their first reads
    std::vector<uint32_t> order;
};
constexpr uint32_t kNoFamily = UINT32_MAX;

SplitScratch& splitScratch() {
    thread_local SplitScratch scratch;
    return scratch;
}

template <class Family>
bool sameKey(const Family& f, size_t hash, const char* text, uint32_t length) {
    return f.hash == hash && f.key.length == length && memcmp(f.key.text, text, length) == 0;
}

}  // namespace

template <class Cluster, class Families>
void BarcodeECCModelBase::splitHere(const Cluster& cluster, Families& families, Cluster& untagged,
                                    SmallStringStore& store) const {
    typedef typename Families::Family Family;
    const auto& entries = entriesOf(cluster);
    const size_t n = entries.size();
    copyClusterHead(cluster, untagged);
    families.parts.resize(1);
    std::vector<Family>& list = families.parts[0];
    list.clear();
    SplitScratch& scratch = splitScratch();
    scratch.index.prepare(n);
    scratch.familyOf.resize(n);
    scratch.counts.clear();
    size_t lone = 0;
    // Each entry's family first, so that each family's list is allocated once at its size.
    for (size_t i = 0; i < n; ++i) {
        const char* value = getTagValue(&firstOf(entries[i])->bam);
        BarcodeKey key;
        bool copied = false;
        if (!value || !makeKey(value, store, key, copied)) {
            scratch.familyOf[i] = kNoFamily;
            ++lone;
            continue;
        }
        const size_t hash = BarcodeKeyHash()(key);
        uint32_t& slot =
            scratch.index.find(hash, [&](uint32_t f) { return sameKey(list[f], hash, key.text, key.length); });
        if (slot) {
            if (copied) store.giveBack(key.length);
            ++scratch.counts[slot - 1];
        } else {
            list.push_back(Family{key, hash, {}});
            scratch.counts.push_back(1);
            slot = (uint32_t)list.size();
        }
        scratch.familyOf[i] = slot - 1;
    }
    for (size_t f = 0; f < list.size(); ++f) list[f].reads.reserve(scratch.counts[f]);
    entriesOf(untagged).reserve(entriesOf(untagged).size() + lone);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t f = scratch.familyOf[i];
        (f == kNoFamily ? entriesOf(untagged) : list[f].reads).push_back(entries[i]);
    }
    scratch.hashes.resize(list.size());
    for (size_t f = 0; f < list.size(); ++f) scratch.hashes[f] = list[f].hash;
    barcodeTableOrder(scratch.hashes.data(), list.size(), scratch.order);
    families.order.resize(list.size());
    for (size_t j = 0; j < list.size(); ++j) families.order[j] = &list[scratch.order[j]];
}

template <class Cluster, class Families>
void BarcodeECCModelBase::splitOnPool(const Cluster& cluster, Families& families, Cluster& untagged,
                                      SmallStringStore& store, thread_coop* pool) const {
    typedef typename Families::Family Family;
    const auto& entries = entriesOf(cluster);
    const size_t n = entries.size();
    copyClusterHead(cluster, untagged);
    // Left unfilled: each run's task sets the keys of its entries (a deep locus's cluster holds 100,000 pairs, whose
    // keys would otherwise be cleared here first, on the grouping's one thread).
    std::unique_ptr<EntryKey[]> keys(new EntryKey[n]);
    // For each entry, 0 (set by the run tasks), or for the first entry of a family the family's share + 1 (set by
    // the share tasks); in words of eight, so that the first entries are found a word at a time.
    static_assert(std::endian::native == std::endian::little, "the marks are read as little-endian words");
    const size_t words = (n + 7) / 8;
    std::unique_ptr<uint64_t[]> firstMarks(new uint64_t[words]);
    uint8_t* const firstOfShare = reinterpret_cast<uint8_t*>(firstMarks.get());
    std::mutex lock;
    std::vector<std::function<void()>> tasks;
    const bool suffixed = tagFormat() != 0;
    // Each share of the keys (by hash) is gathered by one task below; each run files its keyed entries by share,
    // so that a share's task visits its own entries only.
    const size_t runs = (n + kSplitRun - 1) / kSplitRun;
    const size_t shares =
        std::max<size_t>(1, std::min<size_t>({runs, (size_t)std::max(1, pool->thread_count()), 255}));
    std::vector<std::vector<uint32_t>> filed(runs * shares);
    // The entries without a key, by run.
    std::vector<std::vector<uint32_t>> lone(runs);
    for (size_t b = 0; b < n; b += kSplitRun) {
        const size_t e = std::min(n, b + kSplitRun);
        tasks.push_back([&, b, e, suffixed] {
            // The run's marks, with the last word's bytes past the entries (runs are whole words).
            memset(firstOfShare + b, 0, (e == n ? words * 8 : e) - b);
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
    // Each share of the keys (by hash) gathers its families in the order of their first entries, which it marks,
    // each family's reads in entry order in a list allocated once at its size. A short key is copied to a store of
    // the task (the entry keys end with the split).
    families.parts.assign(shares, {});
    for (size_t share = 0; share < shares; ++share)
        tasks.push_back([&, share] {
            std::vector<Family>& list = families.parts[share];
            size_t mine = 0;
            for (size_t run = 0; run < runs; ++run) mine += filed[run * shares + share].size();
            FamilyIndex index;
            index.prepare(mine);
            std::vector<uint32_t> familyOf, counts;
            familyOf.reserve(mine);
            for (size_t run = 0; run < runs; ++run)
                for (const uint32_t i : filed[run * shares + share]) {
                    const EntryKey& k = keys[i];
                    uint32_t& slot =
                        index.find(k.hash, [&](uint32_t f) { return sameKey(list[f], k.hash, k.text, k.length); });
                    if (!slot) {
                        list.push_back(Family{BarcodeKey{k.text, k.length}, k.hash, {}});
                        counts.push_back(0);
                        slot = (uint32_t)list.size();
                        firstOfShare[i] = (uint8_t)(share + 1);
                    }
                    ++counts[slot - 1];
                    familyOf.push_back(slot - 1);
                }
            SmallStringStore local(barcodeStoreBlockSize(list.size() / 4));
            for (size_t f = 0; f < list.size(); ++f) {
                list[f].reads.reserve(counts[f]);
                BarcodeKey& key = list[f].key;
                if (key.length <= EntryKey::kShort) key.text = local.store(key.text, key.length);
            }
            const uint32_t* of = familyOf.data();
            for (size_t run = 0; run < runs; ++run)
                for (const uint32_t i : filed[run * shares + share]) list[*of++].reads.push_back(entries[i]);
            if (!local.blockCount()) return;
            std::lock_guard<std::mutex> guard(lock);
            store.absorb(local);
        });
    thread_coop::run_batch(pool, tasks);
    for (const std::vector<uint32_t>& run : lone)
        for (const uint32_t i : run) entriesOf(untagged).push_back(entries[i]);
    // The families in the order of their first entries (each share's next one where its mark is), then in the
    // table's.
    size_t count = 0;
    for (const std::vector<Family>& list : families.parts) count += list.size();
    std::vector<Family*> byFirst;
    byFirst.reserve(count);
    SplitScratch& scratch = splitScratch();
    scratch.hashes.resize(count);
    std::vector<Family*> nextOf(shares + 1);
    for (size_t share = 0; share < shares; ++share) nextOf[share + 1] = families.parts[share].data();
    for (size_t w = 0; w < words; ++w)
        for (uint64_t marks = firstMarks[w]; marks;) {
            const int bit = __builtin_ctzll(marks);
            const size_t mark = (size_t)(marks >> (bit & ~7)) & 0xff;
            marks &= ~(0xffull << (bit & ~7));
            Family* f = nextOf[mark]++;
            scratch.hashes[byFirst.size()] = f->hash;
            byFirst.push_back(f);
        }
    barcodeTableOrder(scratch.hashes.data(), byFirst.size(), scratch.order);
    families.order.resize(byFirst.size());
    for (size_t j = 0; j < byFirst.size(); ++j) families.order[j] = byFirst[scratch.order[j]];
}

void BarcodeECCModelBase::splitPaired(const PairedReadCluster& cluster, PairedBarcodeFamilies& families,
                                      PairedReadCluster& untagged, SmallStringStore& store, thread_coop* pool) const {
    if (pool && cluster.pairs.size() >= 2 * kSplitRun)
        splitOnPool(cluster, families, untagged, store, pool);
    else
        splitHere(cluster, families, untagged, store);
}

void BarcodeECCModelBase::splitSingle(const SingleReadCluster& cluster, SingleBarcodeFamilies& families,
                                      SingleReadCluster& untagged, SmallStringStore& store, thread_coop* pool) const {
    if (pool && cluster.reads.size() >= 2 * kSplitRun)
        splitOnPool(cluster, families, untagged, store, pool);
    else
        splitHere(cluster, families, untagged, store);
}

void BarcodeECCModelBase::groupPaired(const PairedReadCluster& cluster, PairedReadClusterArray& out, MatchLog*,
                                      thread_coop* pool) const {
    if (emitSingleBarcode(cluster, out, nullptr)) return;
    SmallStringStore store(barcodeStoreBlockSize(cluster.pairs.size()));
    PairedBarcodeFamilies families;
    PairedReadCluster untagged;
    splitPaired(cluster, families, untagged, store, pool);
    if (!untagged.pairs.empty()) out.push_back(untagged);
    emitClusters(cluster, families, out, namedFamilies, pool);
}

void BarcodeECCModelBase::groupSingle(const SingleReadCluster& cluster, SingleReadClusterArray& out, MatchLog*,
                                      thread_coop* pool) const {
    if (emitSingleBarcode(cluster, out, nullptr)) return;
    SmallStringStore store(barcodeStoreBlockSize(cluster.reads.size()));
    SingleBarcodeFamilies families;
    SingleReadCluster untagged;
    splitSingle(cluster, families, untagged, store, pool);
    if (!untagged.reads.empty()) out.push_back(untagged);
    emitClusters(cluster, families, out, namedFamilies, pool);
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

void emitBarcodeClusters(const PairedReadCluster& cluster, PairedBarcodeFamilies& families,
                         PairedReadClusterArray& out, bool named) {
    emitClusters(cluster, families, out, named);
}

void emitBarcodeClusters(const SingleReadCluster& cluster, SingleBarcodeFamilies& families,
                         SingleReadClusterArray& out, bool named) {
    emitClusters(cluster, families, out, named);
}
