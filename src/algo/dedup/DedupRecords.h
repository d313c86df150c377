// The small records of duplicate marking and their exact orders, and the sorts they go through.
//
// A window's reads are reduced to records that carry the keys of the duplicate test: score records
// (std::pair<Read*, DupInfo>) for the collecting pass, PairInfo for read pairs and half pairs, SingleInfo for
// fragments. The orders put records that agree on the duplicate keys next to each other, with the record the
// marking keeps (the best one) last in each run. parallel_sort is the one sort routine of these records;
// parallelSortRecords sorts the raw records a marking step writes. Both cut large ranges (500,000 records and
// more) into pieces sorted as tasks on the pool and merge the sorted pieces in shares on the pool
// (algo/dedup/PieceSort.h): ties between pieces go to the earlier piece, so the result does not depend on the
// number of workers.
//
// Ownership: records never own reads; a record owns its reference-skip list. The UMI text is borrowed.
// Threading: the sorts run their pieces on the pool; the caller does not touch the range until they end. A
// piece that throws has its exception rethrown to the caller after every piece has finished.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>
#include <vector>

#include "algo/dedup/PieceSort.h"
#include "base/thread_coop.h"

class Read;
struct bam1_t;

// One reference-skip (N) interval [start, end).
typedef std::pair<uint32_t, uint32_t> RefSkip;
typedef std::vector<RefSkip> RefSkips;

struct DupInfo {
    int32_t pos5 = 0;        // unclipped 5' position, soft clips always counted
    int32_t mateContig = 0;  // mate contig index; -1 without one
    int32_t orient = 0;      // bit 0 read reverse, bit 1 mate reverse
    int32_t order = 0;       // 1-based place in the window's read list; unique within one sort
};
typedef std::pair<Read*, DupInfo> ScoreRecord;

// pos5, orient, mateContig, order ascending.
bool dupInfoLess(const ScoreRecord& a, const ScoreRecord& b);

struct SingleInfo {
    int32_t library = 0;
    int32_t pos5 = 0;
    int32_t pos3 = 0;          // -2: the library is left out of the cluster name
    int32_t score = 0;
    int32_t order = 0;
    uint8_t reverse = 0;
    uint8_t umiMapped = 0;
    uint8_t umiStrand = 0;
    uint8_t mateMapped = 0;
    uint8_t dup = 0;
    RefSkips refSkips;
    Read* read = nullptr;      // never null in a filled record
    const char* umi = nullptr;
    int32_t group = -1;
    int32_t rep = -1;
    // nameOrderKey of the read's name, which the order then reads instead of the name; 0: not known.
    uint64_t nameKey = 0;

    // Called on the later record with the earlier one.
    bool sameGroup(const SingleInfo& earlier) const;
};

struct PairInfo {
    int32_t library = 0;
    int32_t mateContig = 0;
    int32_t pos1 = 0;
    int32_t pos2 = 0;
    int32_t score = 0;
    int32_t order = 0;
    RefSkips refSkips;
    Read* read1 = nullptr;
    Read* read2 = nullptr;
    const char* umi = nullptr;
    // nameOrderKey of firstRead()'s name, which the order then reads instead of the name; 0: not known.
    uint64_t nameKey = 0;
    // The reads' span without clips ([least start, greatest overlap end), a read of no reference length covering
    // one base), noted where the record is made from the reads' facts; spanStart > spanEnd: not noted.
    int32_t spanStart = INT32_MAX;
    int32_t spanEnd = INT32_MIN;
    uint8_t orient = 0;
    uint8_t umiMapped = 0;
    uint8_t umiStrand = 0;
    uint8_t reserved = 0;
    uint8_t dup = 0;
    uint8_t single = 0;
    // With the span noted, the span with the reads' soft clips reaches this far before and after it, when the
    // reads' facts held it; kClipUnknown: not noted.
    uint8_t clipBefore = kClipUnknown;
    uint8_t clipAfter = kClipUnknown;
    static constexpr uint8_t kClipUnknown = 255;

    bool sameGroup(const PairInfo& other) const;
    // The read the record's name and start come from: read1, else read2.
    const Read* firstRead() const { return read1 ? read1 : read2; }
};

struct SingleInfoCmp {
    int32_t byName = 0;
    int32_t umiMode = 0;
    bool operator()(const SingleInfo& a, const SingleInfo& b) const;
};

struct PairInfoCmp {
    int32_t byName = 0;
    int32_t umiMode = 0;
    bool operator()(const PairInfo& a, const PairInfo& b) const;
};

// Three-way comparisons shared by the orders (exposed for tests).
// Absent text first; two texts byte-wise (unsigned), the greater first.
int compareUmiText(const char* a, const char* b);
// Equal lists equal; otherwise lexicographic, a proper prefix first.
int compareRefSkips(const RefSkips& a, const RefSkips& b);

// Range sizes of the parallel path: ranges of more than kSortThreshold - 1 records are cut into pieces of
// kSortPiece records.
constexpr size_t kSortThreshold = 500000;
constexpr size_t kSortPiece = 500000;

// Sorts [first, last) ascending under cmp; pieces of 500,000 records on the pool from 500,000 records on.
template <class It, class Cmp>
void parallel_sort(thread_coop* pool, It first, It last, const Cmp& cmp) {
    dedup_detail::sortInPieces(pool, first, last, cmp, kSortThreshold, kSortPiece);
}

// Moves records[place(i)] to i for every i, one cycle of the permutation at a time, so that each record moves once
// and nothing as large as the records is copied. place(i) (a uint32_t&) is set to i as its record arrives.
template <class T, class Place>
void applyPlaces(std::vector<T>& records, Place&& place) {
    for (size_t i = 0; i < records.size(); ++i) {
        if (place(i) == i) continue;
        T held = std::move(records[i]);
        size_t j = i;
        for (;;) {
            const size_t from = place(j);
            place(j) = (uint32_t)j;
            if (from == i) {
                records[j] = std::move(held);
                break;
            }
            records[j] = std::move(records[from]);
            j = from;
        }
    }
}

// Sorts a window's records under a total order cmp (no two records equal) for a caller whose wait the pool's
// threads have time for: a range of some thousand records is cut into a few pieces that the caller and idle
// pool threads sort at once (thread_coop::run_batch: the caller takes up no other task), then the caller merges
// them. The pieces sort the records' places, and the records move once, to their places in the merged order:
// the extra storage is two places a record. A total order makes the result that of std::sort.
template <class T, class Cmp>
void sortWindowRecords(thread_coop* pool, std::vector<T>& records, const Cmp& cmp) {
    constexpr size_t kPieceRecords = 512, kMaxPieces = 4;
    const size_t n = records.size();
    const size_t k = pool && pool->thread_count() > 1 && n < UINT32_MAX ? std::min(kMaxPieces, n / kPieceRecords)
                                                                          : 0;
    if (k < 2) {
        if (n > 1) std::sort(records.begin(), records.end(), cmp);
        return;
    }
    const T* recs = records.data();
    auto placeLess = [recs, &cmp](uint32_t a, uint32_t b) { return cmp(recs[a], recs[b]); };
    std::vector<uint32_t> places(n), order(n);
    for (size_t i = 0; i < n; ++i) places[i] = (uint32_t)i;
    dedup_detail::SortedPieces<uint32_t, decltype(placeLess)> pieces{places.data(), {}, placeLess};
    for (size_t i = 0; i < k; ++i) pieces.start.push_back(n * i / k);
    pieces.start.push_back(n);
    std::vector<std::function<void()>> tasks;
    tasks.reserve(k);
    for (size_t i = 0; i < k; ++i)
        tasks.emplace_back([&pieces, &placeLess, i] {
            std::sort(pieces.base + pieces.start[i], pieces.base + pieces.start[i + 1], placeLess);
        });
    thread_coop::run_batch(pool, tasks);
    std::vector<size_t> from(k, 0), to(k);
    for (size_t i = 0; i < k; ++i) to[i] = pieces.length(i);
    dedup_detail::mergeShare(pieces, from, to, order.begin());
    applyPlaces(records, [&order](size_t i) -> uint32_t& { return order[i]; });
}

// The same for pair records under PairInfoCmp (a total order here too). A window of fewer than kKeyedPairRecords
// records is sorted on the caller alone, through keys that hold a record's leading fields (library and start, flags
// and mate contig, mate start, name key) beside its place: the records are read only where those fields tie
// (reference skips, UMI text, names their keys do not tell apart), and such a window is sorted sooner than pieces
// given to the pool come back. Deeper windows are sorted in pieces as above.
constexpr size_t kKeyedPairRecords = 65536;
void sortWindowRecords(thread_coop* pool, std::vector<PairInfo>& records, const PairInfoCmp& cmp);

// The sorted order of one window's pair records carried to the next window's sort: a read stays in about three
// windows, so most of a window's pair records were already sorted the window before. Only the records new to a
// window are sorted; the others come in their order of the window before, and both runs are merged.
// A record is known again by its first read (read1) and its order: the read's place in the window's list less the
// window's ordinal base. The lists of two windows keep the reads they share in the same order, so one pass over
// both tells where each read of the window was in the one before.
// The carried order is only a guess: the records taken in it are checked to be in order under cmp, those that are
// not join the new ones, and a tie anywhere (two records equal under cmp) sorts the window whole. So sort gives
// exactly what sortWindowRecords gives, whatever window came before (another contig, another engine's, reads
// whose storage was reused for others).
// Threading: one object per thread at a time; it keeps 8 bytes a read of the last list from call to call.
struct ReadFacts;
class CarriedPairOrder {
public:
    // Sorts records under cmp as sortWindowRecords(pool, records, cmp) does and keeps their order for the next
    // call. facts[0, count) are the window's reads in list order; a record's order plus base is its read1's place
    // among them. Windows of kKeyedPairRecords records and more are sorted whole.
    void sort(thread_coop* pool, std::vector<PairInfo>& records, const PairInfoCmp& cmp, const ReadFacts* facts,
              size_t count, int base);
    // Forgets the carried order: the next sort sorts its window whole.
    void clear();
    // How many records the last sort took in the carried order.
    size_t carried() const { return carried_; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    // A read of the last window's list: the low bits of its address (a guess at the read, as the rest is) and the
    // rank of the record whose read1 it is (kNone: none).
    struct Place {
        uint32_t read;
        uint32_t rank;
    };
    // The place of a record's read1 when the record is known by it, else kNone.
    static uint32_t placeOf(const PairInfo& p, const ReadFacts* facts, size_t count, int base);
    bool sortCarried(std::vector<PairInfo>& records, const PairInfoCmp& cmp, const ReadFacts* facts, size_t count,
                     int base);
    // Keeps the room of places_ only about as large as a list of n reads needs (a deep window's would stay).
    void fit(size_t n);

    std::vector<Place> places_;  // the last window's list
    size_t noted_ = 0;           // the records ranked
    size_t carried_ = 0;
};

// The fragment order (SingleInfoCmp) without names, reference skips or UMI texts, on packed keys: library and
// flag word, 5' and 3' ends, score and the reversed order. Orders are unique, so this is a total order and gives
// the permutation any sort under SingleInfoCmp gives. keys and out are room kept from call to call.
struct SingleKey {
    uint64_t k1, k2, k3;
    uint32_t index;
    bool operator<(const SingleKey& o) const {
        if (k1 != o.k1) return k1 < o.k1;
        if (k2 != o.k2) return k2 < o.k2;
        return k3 < o.k3;
    }
};
void sortSinglesByKey(std::vector<SingleInfo>& singles, std::vector<SingleKey>& keys, std::vector<SingleInfo>& out);

// Sorts fragment records under cmp as std::sort does (the same permutation, ties included), through keys that
// hold a record's leading fields (library and flags, group and 5' end, 3' end and score, name key) beside its
// place: the records are read only where those fields tie or where a UMI text or reference skips take part.
// keys and order are room kept from call to call.
struct SingleSortKey;
void sortSingleRecords(std::vector<SingleInfo>& records, const SingleInfoCmp& cmp, std::vector<SingleSortKey>& keys,
                       std::vector<uint32_t>& order);
struct SingleSortKey {
    static constexpr uint32_t kTraits = 1u << 31, kPlace = kTraits - 1;
    uint64_t lead;   // library, flag word
    uint64_t mid;    // group, pos5
    uint64_t tail;   // pos3, score (0 in the UMI order)
    uint64_t name;   // nameKey (0: not known)
    uint32_t place;  // the record's place, with kTraits where it has a UMI text or reference skips
};

// The order of written records: bam_record_diff at level 2 negative.
bool bamRecordLess(const bam1_t* a, const bam1_t* b);
typedef bool (*RecordOrder)(const bam1_t*, const bam1_t*);

// A record with the leading fields of the record order beside it, so that most comparisons of a sort stay in the
// keys and do not reach into the scattered records. Records equal in the full order are equal in every byte the
// order compares, so any sort of them writes the same output.
struct KeyedRecord {
    uint64_t place;   // contig (as unsigned) << 32 | position with its sign bit flipped
    uint64_t name;    // the name's first 8 bytes, big-endian, zero after its end
    uint32_t strand;  // flag & 0x10
    bam1_t* record;
};
// The keys of b (the core and the name's first bytes).
KeyedRecord keyRecord(bam1_t* b);
// bamRecordLess of the records, from the keys where they differ.
bool keyedRecordLess(const KeyedRecord& a, const KeyedRecord& b);
// Sorts records by keyedRecordLess. Records of one contig whose positions lie within a few times their count are
// placed by a counting sort on position and strand, and only the records of one place and strand are compared;
// others go through a comparison sort. Comparison sorts of kSortThreshold records and more run in pieces on the
// pool (null: on the caller). scratch and counts are room kept from call to call.
void sortKeyedRecords(thread_coop* pool, std::vector<KeyedRecord>& records, std::vector<KeyedRecord>& scratch,
                      std::vector<uint32_t>& counts);

// Sorts a range of a queue of raw-record pointers in place by order (the pointers move, the records do not).
void parallelSortRecords(thread_coop* pool, RecordOrder order, std::deque<bam1_t*>::iterator first,
                         std::deque<bam1_t*>::iterator last);

// Decoded reads in the raw-record order of their records (serial).
bool readRecordLess(const Read* a, const Read* b);
void sortReadsByRecord(std::deque<Read*>& reads);

// A fetch region of a far mate: start, end, then a payload that takes no part in the order.
struct MateRegion {
    uint32_t start = 0;
    uint32_t end = 0;
    uint64_t payload = 0;
};
bool mateRegionLess(const MateRegion& a, const MateRegion& b);
void sortMateRegions(std::deque<MateRegion>& regions);
