// Barcode error-correction models: split one duplicate cluster (read pairs or single reads that share their 5'
// positions and orientation) into one cluster per UMI family, by the barcode each read carries in a string tag.
//
// BarcodeECCModelBase groups by exact barcode. BarcodeECCModelByMatch groups by exact barcode first and then
// merges barcode groups whose barcodes lie within an edit distance of each other (the grouping engine of
// BarcodeGrouping.h). Both learn the tag format from the first tagged read they see: plain, or strand-suffixed
// ("-0", "-1", "-2" appended for duplex UMIs; the suffix is dropped from the grouping key).
//
// Reads without the tag are never dropped: they form one cluster of their own, appended first.
// Ownership: the model is owned by whoever builds it (the UMI context); output clusters own their read lists and
// texts. Grouping keys live in a store local to each call, or in the records themselves.
// Threading: walkers share one model. The format is decided once under a process-wide mutex; the grouping calls
// only read the model and may run concurrently on different clusters.
// Errors: an invalid strand suffix on the first tagged read raises RuntimeError "<who>: Invalid <tag> tag value
// ..."; a barcode longer than 64 bases raises InputDataError "Cannot support barcode length more than 64bp"
// (the run ends with status 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/TagStat.h"
#include "readdata/filters/BarcodeDistance.h"

class BAMRead;
class Read;
struct bam1_t;
class thread_coop;

// A grouping key: text that is not terminated, and its length.
struct BarcodeKey {
    const char* text = nullptr;
    uint32_t length = 0;
    std::string str() const { return std::string(text, length); }
};

// The x131 hash over the key's signed bytes.
struct BarcodeKeyHash {
    size_t operator()(const BarcodeKey& k) const {
        uint64_t h = 0;
        for (uint32_t i = 0; i < k.length; ++i) h = h * 131u + (uint64_t)(int64_t)(signed char)k.text[i];
        return (size_t)h;
    }
};
struct BarcodeKeyEqual {
    bool operator()(const BarcodeKey& a, const BarcodeKey& b) const {
        return a.length == b.length && memcmp(a.text, b.text, a.length) == 0;
    }
};

typedef std::pair<BAMRead*, BAMRead*> ReadPair;

// Barcode key -> the reads (pairs) that carry it: a standard hash map grown from one bucket with a maximum load
// factor of 1.0. Its order is the family order (and with it the family names); the split itself does not fill one
// (see BarcodeFamilies).
template <class Entry>
struct BarcodeReadTable : std::unordered_map<BarcodeKey, std::vector<Entry>, BarcodeKeyHash, BarcodeKeyEqual> {
    BarcodeReadTable() : std::unordered_map<BarcodeKey, std::vector<Entry>, BarcodeKeyHash, BarcodeKeyEqual>(1) {
        this->max_load_factor(1.0f);
    }
};

// The families of one cluster's split by key, each with its key (and the key's BarcodeKeyHash) and its reads in
// cluster order. order lists them as a BarcodeReadTable would list their keys inserted in the order of their first
// reads: the order the families are emitted in, which their names follow.
template <class Entry>
struct BarcodeFamilies {
    struct Family {
        BarcodeKey key;
        size_t hash = 0;
        std::vector<Entry> reads;
    };
    std::vector<std::vector<Family>> parts;  // the families, held by part (one per task that gathered them)
    std::vector<Family*> order;
};
typedef BarcodeFamilies<ReadPair> PairedBarcodeFamilies;
typedef BarcodeFamilies<BAMRead*> SingleBarcodeFamilies;

// The order in which a BarcodeReadTable lists n distinct keys inserted one after the other, key i having hash
// hashes[i]: order receives the key numbers. What fixes it is how the table grows (learnt once from a table of the
// same kind) and where each key falls; the keys themselves are not needed. Safe to call from several threads.
void barcodeTableOrder(const size_t* hashes, size_t n, std::vector<uint32_t>& order);

// One record per read moved by a barcode merge (the consensus counts them by distance).
struct ReadAndEd {
    BAMRead* read = nullptr;
    int32_t distance = 0;
    int32_t targetCount = 0;
    char text[240] = {};  // filled only with the debug_tag_match switch
};
typedef std::deque<ReadAndEd> MatchLog;

// Settings of the grouping engine that come from the start-up switches; a model copies them at construction
// (tests set their own).
struct GroupingTuning {
    long coopGroupSize = 500;    // smallest subgroup whose matching is split into pool tasks
    long coopStepSize = 50000;   // item comparisons of one subgroup task
    long segmentStepSize = 1000; // items of one segment-pass task
    int minimizerK = 15;
    int minimizerW = 5;
    bool debugTagMatch = false;
    // From the start-up switches; a k outside 1..31 or a w below 1 takes its default with one warning.
    static GroupingTuning fromSwitches();
};

class BarcodeECCModelBase {
public:
    explicit BarcodeECCModelBase(const std::string& tag);
    virtual ~BarcodeECCModelBase();
    BarcodeECCModelBase(const BarcodeECCModelBase&) = delete;
    BarcodeECCModelBase& operator=(const BarcodeECCModelBase&) = delete;

    virtual void reset() {}
    // Hooks that may rewrite a barcode before it becomes a key; both models leave it unchanged.
    virtual const char* correct(const char* value) const { return value; }
    virtual const char* correctDuplex(const char* value, char* buffer) const { return value; }
    // Fills families with the cluster's reads by key; reads without the tag go to untagged, which takes the
    // cluster's id, name and position. Given a pool, a large cluster is split by tasks nested on it, into the
    // same families (same keys, reads and order).
    virtual void splitPaired(const PairedReadCluster& cluster, PairedBarcodeFamilies& families,
                             PairedReadCluster& untagged, SmallStringStore& store, thread_coop* pool = nullptr) const;
    virtual void splitSingle(const SingleReadCluster& cluster, SingleBarcodeFamilies& families,
                             SingleReadCluster& untagged, SmallStringStore& store, thread_coop* pool = nullptr) const;
    // Appends the families of cluster to out: the untagged reads first (when any), then one per barcode. A pool,
    // when given, takes tasks of a large cluster; the families do not depend on it.
    virtual void groupPaired(const PairedReadCluster& cluster, PairedReadClusterArray& out, MatchLog* log,
                             thread_coop* pool) const;
    virtual void groupSingle(const SingleReadCluster& cluster, SingleReadClusterArray& out, MatchLog* log,
                             thread_coop* pool) const;
    // Learns the tag format from the first read of the list that carries the tag (who names the caller in
    // the error message). Nothing happens once the format is known or when no read carries the tag.
    virtual void detectTagFormat(const std::list<Read*>& reads, const char* who);

    // The text of the tag in the record (past its type byte), or null when the record has no string tag of
    // that name.
    const char* getTagValue(const bam1_t* b) const;
    int tagFormat() const { return format.load(std::memory_order_acquire); }

    std::string tag;
    // -1 not yet detected, 0 plain, 1 strand-suffixed.
    std::atomic<int32_t> format{-1};
    // Whether the families given out (groupPaired, groupSingle) carry their barcode text and name; the untagged
    // reads' cluster keeps the source's name either way. Set before the model is shared: a user that reads
    // neither (the error-model training) saves a string or two per family.
    bool namedFamilies = true;

protected:
    // The key of a value under the current format; false when the read counts as untagged. copied is set
    // when the key text was copied into the store.
    bool makeKey(const char* value, SmallStringStore& store, BarcodeKey& key, bool& copied) const;
    // The split on the calling thread.
    template <class Cluster, class Families>
    void splitHere(const Cluster& cluster, Families& families, Cluster& untagged, SmallStringStore& store) const;
    // The split of a large cluster on the pool: the keys of runs of entries, then the reads of each share of
    // the keys (by hash), one task each; the families are then put in the table's order.
    template <class Cluster, class Families>
    void splitOnPool(const Cluster& cluster, Families& families, Cluster& untagged, SmallStringStore& store,
                     thread_coop* pool) const;
public:
    // The common cluster of one barcode: when every read is tagged and all keys are equal, appends the one
    // family the table would give (key length to length when given) and returns true; otherwise false.
    template <class Cluster>
    bool emitSingleBarcode(const Cluster& cluster, std::deque<Cluster>& out, uint32_t* length) const;
};

class BarcodeECCModelByMatch : public BarcodeECCModelBase {
public:
    BarcodeECCModelByMatch(const std::string& tag, int maxDistance, int indelDistance, int eccMode);

    void reset() override;
    void groupPaired(const PairedReadCluster& cluster, PairedReadClusterArray& out, MatchLog* log,
                     thread_coop* pool) const override;
    void groupSingle(const SingleReadCluster& cluster, SingleReadClusterArray& out, MatchLog* log,
                     thread_coop* pool) const override;

    int32_t maxDistance;
    int32_t indelDistance;
    int32_t distanceMode = 1;
    int32_t eccMode;
    BarcodeDistance distance;
    GroupingTuning tuning;
};

// Block size of the key store of a cluster of that many entries: the keys and their packed forms of a small
// cluster take a few kB, and each thread keeps its freed blocks for the next cluster, so a fixed 1 MiB block
// would leave a MiB with every thread that ever grouped one. A cluster larger than its estimate takes more blocks.
int32_t barcodeStoreBlockSize(size_t entries);

// Appends one cluster per family that holds reads, in the families' order: the source's id and position, and when
// named, the key as barcode text, and as name the key, or the key, "-" and the source's name (both left empty
// otherwise). The families' reads are moved.
void emitBarcodeClusters(const PairedReadCluster& cluster, PairedBarcodeFamilies& families,
                         PairedReadClusterArray& out, bool named);
void emitBarcodeClusters(const SingleReadCluster& cluster, SingleBarcodeFamilies& families,
                         SingleReadClusterArray& out, bool named);
