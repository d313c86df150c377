#include "algo/dedup/DedupRecords.h"

#include "algo/dedup/DedupImpl.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

template <class T>
inline int cmp3(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

inline int compareNames(const Read* a, const Read* b) {
    const char* x = a && a->name ? a->name : "";
    const char* y = b && b->name ? b->name : "";
    const int c = strcmp(x, y);  // strcmp compares as unsigned characters
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// compareNames of the pairs' first reads, from their name keys where both are known.
inline int comparePairNames(const PairInfo& a, const PairInfo& b) {
    if (!a.nameKey || !b.nameKey) return compareNames(a.firstRead(), b.firstRead());
    if (a.nameKey != b.nameKey) return a.nameKey < b.nameKey ? -1 : 1;
    if (!(a.nameKey & 0xff)) return 0;
    const int c = strcmp(a.firstRead()->name + 8, b.firstRead()->name + 8);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

inline bool sameUmi(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

inline uint32_t pairFlagWord(const PairInfo& p) {
    return (uint32_t)p.reserved << 24 | (uint32_t)p.umiStrand << 16 | (uint32_t)p.umiMapped << 8 | p.orient;
}

inline uint32_t singleFlagWord(const SingleInfo& s) {
    return (uint32_t)s.mateMapped << 24 | (uint32_t)s.umiStrand << 16 | (uint32_t)s.umiMapped << 8 | s.reverse;
}

// The alignment start of a pair: read1's position, or the mate position of read2.
inline uint32_t pairStart(const PairInfo& p) { return p.read1 ? p.read1->pos : p.read2->mpos; }

}  // namespace

bool dupInfoLess(const ScoreRecord& a, const ScoreRecord& b) {
    const DupInfo& x = a.second;
    const DupInfo& y = b.second;
    if (x.pos5 != y.pos5) return x.pos5 < y.pos5;
    if (x.orient != y.orient) return x.orient < y.orient;
    if (x.mateContig != y.mateContig) return x.mateContig < y.mateContig;
    return x.order < y.order;
}

int compareUmiText(const char* a, const char* b) {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    const int c = strcmp(a, b);
    return c > 0 ? -1 : (c < 0 ? 1 : 0);  // the greater text first
}

int compareRefSkips(const RefSkips& a, const RefSkips& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i].first != b[i].first) return a[i].first < b[i].first ? -1 : 1;
        if (a[i].second != b[i].second) return a[i].second < b[i].second ? -1 : 1;
    }
    return cmp3(a.size(), b.size());
}

bool PairInfo::sameGroup(const PairInfo& o) const {
    return library == o.library && mateContig == o.mateContig && pos1 == o.pos1 && pos2 == o.pos2 &&
           refSkips == o.refSkips && orient == o.orient && umiMapped == o.umiMapped && umiStrand == o.umiStrand &&
           reserved == o.reserved && !single && !o.single && sameUmi(umi, o.umi);
}

bool SingleInfo::sameGroup(const SingleInfo& e) const {
    if (library != e.library || reverse != e.reverse || mateMapped != e.mateMapped || refSkips != e.refSkips ||
        umiMapped != e.umiMapped || umiStrand != e.umiStrand || !sameUmi(umi, e.umi))
        return false;
    if (group >= 0) return group == e.group;
    return pos5 == e.pos5 && pos3 == e.pos3;
}

bool SingleInfoCmp::operator()(const SingleInfo& a, const SingleInfo& b) const {
    int c;
    if ((c = cmp3(a.library, b.library))) return c < 0;
    if ((c = cmp3(singleFlagWord(a), singleFlagWord(b)))) return c < 0;
    if ((c = compareUmiText(a.umi, b.umi))) return c < 0;
    if ((c = compareRefSkips(a.refSkips, b.refSkips))) return c < 0;
    if ((c = cmp3(a.group, b.group))) return c < 0;
    if ((c = cmp3(a.pos5, b.pos5))) return c < 0;
    if ((c = cmp3(a.pos3, b.pos3))) return c < 0;
    if (!umiMode && (c = cmp3(a.score, b.score))) return c < 0;
    if (byName) return compareNames(a.read, b.read) > 0;
    return a.order > b.order;
}

bool PairInfoCmp::operator()(const PairInfo& a, const PairInfo& b) const {
    int c;
    if ((c = cmp3(a.library, b.library))) return c < 0;
    if ((c = cmp3(a.pos1, b.pos1))) return c < 0;
    if ((c = cmp3(pairFlagWord(a), pairFlagWord(b)))) return c < 0;
    if ((c = cmp3(a.mateContig, b.mateContig))) return c < 0;
    if ((c = compareRefSkips(a.refSkips, b.refSkips))) return c < 0;
    if ((c = cmp3(a.pos2, b.pos2))) return c < 0;
    if ((c = compareUmiText(a.umi, b.umi))) return c < 0;
    if (!umiMode && (c = cmp3(a.score, b.score))) return c < 0;
    if (byName && (c = comparePairNames(a, b))) return c > 0;
    if ((c = cmp3(pairStart(a), pairStart(b)))) return c > 0;
    if ((c = cmp3(a.order, b.order))) return c > 0;
    return comparePairNames(a, b) > 0;
}

namespace {

// A pair record's place with the fields PairInfoCmp reads first, each as an unsigned number that orders as the
// field does.
struct PairSortKey {
    static constexpr uint32_t kRefSkips = 1u << 31, kUmi = 1u << 30, kPlaceBits = 30;
    static constexpr uint32_t kPlace = (1u << kPlaceBits) - 1;
    uint64_t lead;   // library, pos1
    uint64_t flags;  // pairFlagWord, mateContig
    uint64_t name;   // nameKey (0: not known)
    uint32_t pos2;
    uint32_t place;  // the record's place, with kRefSkips (it has reference skips) and kUmi (it has UMI text)
};

inline uint32_t orderedBits(int32_t v) { return (uint32_t)v ^ 0x80000000u; }

inline PairSortKey pairSortKey(const PairInfo& p, uint32_t place) {
    PairSortKey k;
    k.lead = (uint64_t)orderedBits(p.library) << 32 | orderedBits(p.pos1);
    k.flags = (uint64_t)pairFlagWord(p) << 32 | orderedBits(p.mateContig);
    k.name = p.nameKey;
    k.pos2 = orderedBits(p.pos2);
    k.place = place | (p.refSkips.empty() ? 0 : PairSortKey::kRefSkips) | (p.umi ? PairSortKey::kUmi : 0);
    return k;
}

// PairInfoCmp on the records of two keys: the keys' fields decide as the record order's leading steps do, and
// the records are compared whole from the first step the keys cannot take.
struct PairSortKeyLess {
    const PairInfo* records;
    PairInfoCmp cmp;
    bool operator()(const PairSortKey& a, const PairSortKey& b) const {
        if (a.lead != b.lead) return a.lead < b.lead;
        if (a.flags != b.flags) return a.flags < b.flags;
        const uint32_t traits = a.place | b.place;
        if (!(traits & PairSortKey::kRefSkips)) {
            if (a.pos2 != b.pos2) return a.pos2 < b.pos2;
            // Without UMI texts the score (umiMode off) or the names (byName) come next.
            if (!(traits & PairSortKey::kUmi) && cmp.umiMode && cmp.byName && a.name && b.name && a.name != b.name)
                return a.name > b.name;
        }
        return cmp(records[a.place & PairSortKey::kPlace], records[b.place & PairSortKey::kPlace]);
    }
};

}  // namespace

void sortWindowRecords(thread_coop* pool, std::vector<PairInfo>& records, const PairInfoCmp& cmp) {
    const size_t n = records.size();
    if (n < 2) return;
    if (n >= kKeyedPairRecords) {
        sortWindowRecords<PairInfo, PairInfoCmp>(pool, records, cmp);
        return;
    }
    std::vector<PairSortKey> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = pairSortKey(records[i], (uint32_t)i);
    std::sort(keys.begin(), keys.end(), PairSortKeyLess{records.data(), cmp});
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = keys[i].place & PairSortKey::kPlace;
    applyPlaces(records, [&order](size_t i) -> uint32_t& { return order[i]; });
}

void CarriedPairOrder::clear() {
    places_.clear();
    noted_ = 0;
}

void CarriedPairOrder::fit(size_t n) {
    if (places_.capacity() > 4 * n + 4096) {
        places_.clear();
        places_.shrink_to_fit();
    }
}

namespace {

inline uint32_t lowBits(const Read* r) { return (uint32_t)(uintptr_t)r; }

}  // namespace

uint32_t CarriedPairOrder::placeOf(const PairInfo& p, const ReadFacts* facts, size_t count, int base) {
    if (!p.read1 || !p.read2 || p.single) return kNone;
    const int64_t at = (int64_t)p.order + base;
    if (at < 0 || at >= (int64_t)count || facts[at].read != p.read1) return kNone;
    return (uint32_t)at;
}

void CarriedPairOrder::sort(thread_coop* pool, std::vector<PairInfo>& records, const PairInfoCmp& cmp,
                            const ReadFacts* facts, size_t count, int base) {
    carried_ = 0;
    const size_t n = records.size();
    if (n >= kKeyedPairRecords || count >= kNone || places_.empty() ||
        !sortCarried(records, cmp, facts, count, base))
        sortWindowRecords(pool, records, cmp);
    // This window's order, by the places of the records' first reads.
    noted_ = n < kKeyedPairRecords && count < kNone ? n : 0;
    if (!noted_) {
        clear();
        return;
    }
    fit(count);
    places_.resize(count);
    for (size_t j = 0; j < count; ++j) places_[j] = Place{lowBits(facts[j].read), kNone};
    for (size_t r = 0; r < n; ++r) {
        const uint32_t at = placeOf(records[r], facts, count, base);
        if (at != kNone) places_[at].rank = (uint32_t)r;
    }
}

bool CarriedPairOrder::sortCarried(std::vector<PairInfo>& records, const PairInfoCmp& cmp, const ReadFacts* facts,
                                   size_t count, int base) {
    const size_t n = records.size();
    if (n < 2) return false;
    // The ranks move to the places their reads have in this list: both lists keep their shared reads in one order
    // (a read's place never grows), and the reads that join a list come after those it keeps, so the first read
    // not found ends the shared ones.
    size_t j = 0;
    for (size_t i = 0; j < count; ++j) {
        const uint32_t read = lowBits(facts[j].read);
        while (i < places_.size() && places_[i].read != read) ++i;
        if (i == places_.size()) break;
        places_[j] = places_[i++];
    }
    places_.resize(j);
    places_.resize(count, Place{0, kNone});
    // The rest is room of this call only, as a window sort's is: kept from window to window it would add to the
    // deepest moment's memory.
    std::vector<uint32_t> byRank(std::max(n, noted_), kNone), fresh;
    fresh.reserve(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t at = placeOf(records[i], facts, count, base);
        const uint32_t r = at == kNone ? kNone : places_[at].rank;
        if (r < byRank.size() && byRank[r] == kNone) {
            byRank[r] = (uint32_t)i;
            any = true;
        } else {
            fresh.push_back((uint32_t)i);
        }
    }
    if (!any) return false;
    // The keys of the records in their carried order while each follows the one before under cmp, then those of
    // the others (the new ones), sorted.
    std::vector<PairSortKey> keys;
    keys.reserve(n);
    const PairSortKeyLess less{records.data(), cmp};
    for (const uint32_t i : byRank) {
        if (i == kNone) continue;
        const PairSortKey k = pairSortKey(records[i], i);
        if (!keys.empty() && !less(keys.back(), k)) {
            fresh.push_back(i);
            continue;
        }
        keys.push_back(k);
    }
    const size_t kept = keys.size();
    for (const uint32_t i : fresh) keys.push_back(pairSortKey(records[i], i));
    PairSortKey* const first = keys.data();
    PairSortKey* const mid = first + kept;
    PairSortKey* const last = first + n;
    std::sort(mid, last, less);
    for (const PairSortKey* k = mid + 1; k < last; ++k)
        if (!less(k[-1], *k)) return false;
    std::vector<uint32_t>& order = byRank;
    order.clear();
    const PairSortKey *a = first, *b = mid;
    while (a < mid && b < last) {
        if (less(*b, *a)) {
            order.push_back((b++)->place & PairSortKey::kPlace);
        } else if (less(*a, *b)) {
            order.push_back((a++)->place & PairSortKey::kPlace);
        } else {
            return false;
        }
    }
    for (; a < mid; ++a) order.push_back(a->place & PairSortKey::kPlace);
    for (; b < last; ++b) order.push_back(b->place & PairSortKey::kPlace);
    applyPlaces(records, [&order](size_t i) -> uint32_t& { return order[i]; });
    carried_ = kept;
    return true;
}

namespace {

// SingleInfoCmp on the records of two keys: the keys' fields decide as the order's steps do, and the records are
// compared whole from the first step the keys cannot take. Every answer is the order's own, so std::sort takes the
// same steps on the keys as on the records.
struct SingleSortKeyLess {
    const SingleInfo* records;
    SingleInfoCmp cmp;
    bool operator()(const SingleSortKey& a, const SingleSortKey& b) const {
        if (a.lead != b.lead) return a.lead < b.lead;
        if (!((a.place | b.place) & SingleSortKey::kTraits)) {
            if (a.mid != b.mid) return a.mid < b.mid;
            if (a.tail != b.tail) return a.tail < b.tail;
            // Names that differ in their keys differ as the keys do.
            if (cmp.byName && a.name && b.name && a.name != b.name) return a.name > b.name;
        }
        return cmp(records[a.place & SingleSortKey::kPlace], records[b.place & SingleSortKey::kPlace]);
    }
};

}  // namespace

void sortSinglesByKey(std::vector<SingleInfo>& singles, std::vector<SingleKey>& keys, std::vector<SingleInfo>& out) {
    keys.clear();
    for (size_t i = 0; i < singles.size(); ++i) {
        const SingleInfo& s = singles[i];
        SingleKey k;
        k.k1 = (uint64_t)orderedBits(s.library) << 32 | singleFlagWord(s);
        k.k2 = (uint64_t)orderedBits(s.pos5) << 32 | orderedBits(s.pos3);
        k.k3 = (uint64_t)orderedBits(s.score) << 32 | (0xffffffffu - orderedBits(s.order));
        k.index = (uint32_t)i;
        keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    out.clear();
    out.reserve(singles.size());
    for (const SingleKey& k : keys) out.push_back(std::move(singles[k.index]));
    singles.swap(out);
}

void sortSingleRecords(std::vector<SingleInfo>& records, const SingleInfoCmp& cmp, std::vector<SingleSortKey>& keys,
                       std::vector<uint32_t>& order) {
    const size_t n = records.size();
    if (n < 2) return;
    if (n > SingleSortKey::kPlace) {
        std::sort(records.begin(), records.end(), cmp);
        return;
    }
    keys.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const SingleInfo& s = records[i];
        SingleSortKey& k = keys[i];
        k.lead = (uint64_t)orderedBits(s.library) << 32 | singleFlagWord(s);
        k.mid = (uint64_t)orderedBits(s.group) << 32 | orderedBits(s.pos5);
        k.tail = (uint64_t)orderedBits(s.pos3) << 32 | (cmp.umiMode ? 0u : orderedBits(s.score));
        k.name = s.nameKey;
        k.place = (uint32_t)i | (s.umi || !s.refSkips.empty() ? SingleSortKey::kTraits : 0);
    }
    std::sort(keys.begin(), keys.end(), SingleSortKeyLess{records.data(), cmp});
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = keys[i].place & SingleSortKey::kPlace;
    applyPlaces(records, [&order](size_t i) -> uint32_t& { return order[i]; });
}

bool bamRecordLess(const bam1_t* a, const bam1_t* b) { return bam_record_diff(a, b, 2) < 0; }

KeyedRecord keyRecord(bam1_t* b) {
    const bam1_core_t& c = b->core;
    uint64_t name = 0;
    if (b->data && c.l_qname > 0 && b->data_len > 0) {
        const char* q = (const char*)bam_get_qname(b);
        const size_t len = strnlen(q, std::min<size_t>(8, c.l_qname));
        unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(bytes, q, len);
        for (unsigned char x : bytes) name = name << 8 | x;
    }
    return {(uint64_t)(uint32_t)c.tid << 32 | ((uint32_t)c.pos ^ 0x80000000u), name, (uint32_t)(c.flag & 0x10), b};
}

// Names that differ in their first 8 bytes (their ends included) compare as those bytes do; others are compared
// whole with the rest of the records.
bool keyedRecordLess(const KeyedRecord& a, const KeyedRecord& b) {
    if (a.place != b.place) return a.place < b.place;
    if (a.strand != b.strand) return a.strand < b.strand;
    if (a.name != b.name) return a.name < b.name;
    return bam_record_diff(a.record, b.record, 2) < 0;
}

void sortKeyedRecords(thread_coop* pool, std::vector<KeyedRecord>& records, std::vector<KeyedRecord>& scratch,
                      std::vector<uint32_t>& counts) {
    const size_t n = records.size();
    if (n < 2) return;
    uint64_t lo = records[0].place, hi = lo;
    for (const KeyedRecord& k : records) {
        lo = std::min(lo, k.place);
        hi = std::max(hi, k.place);
    }
    // Past a few buckets a record, the counts would cost more than the comparisons they save.
    if (hi - lo >= 4 * (uint64_t)n + 1024 || n >= UINT32_MAX) {
        dedup_detail::sortInPieces(pool, records.begin(), records.end(), keyedRecordLess, kSortThreshold, kSortPiece);
        return;
    }
    const size_t buckets = 2 * (size_t)(hi - lo + 1);
    counts.assign(buckets + 1, 0);
    auto bucket = [lo](const KeyedRecord& k) { return 2 * (size_t)(k.place - lo) + (k.strand ? 1 : 0); };
    for (const KeyedRecord& k : records) ++counts[bucket(k) + 1];
    for (size_t b = 1; b <= buckets; ++b) counts[b] += counts[b - 1];
    scratch.resize(n);
    for (const KeyedRecord& k : records) scratch[counts[bucket(k)]++] = k;
    // Each run of one place and strand is ordered by name, then by the records (most runs are short).
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && scratch[j].place == scratch[i].place && scratch[j].strand == scratch[i].strand) ++j;
        if (j - i > 16) {
            dedup_detail::sortInPieces(pool, scratch.begin() + (ptrdiff_t)i, scratch.begin() + (ptrdiff_t)j,
                                       keyedRecordLess, kSortThreshold, kSortPiece);
        } else {
            for (size_t a = i + 1; a < j; ++a) {
                const KeyedRecord k = scratch[a];
                size_t b = a;
                for (; b > i && keyedRecordLess(k, scratch[b - 1]); --b) scratch[b] = scratch[b - 1];
                scratch[b] = k;
            }
        }
        i = j;
    }
    records.swap(scratch);
}

void parallelSortRecords(thread_coop* pool, RecordOrder order, std::deque<bam1_t*>::iterator first,
                         std::deque<bam1_t*>::iterator last) {
    if (order != bamRecordLess || last - first < 2) {
        dedup_detail::sortInPieces(pool, first, last, order, kSortThreshold, kSortPiece);
        return;
    }
    std::vector<KeyedRecord> keyed;
    keyed.reserve((size_t)(last - first));
    for (auto it = first; it != last; ++it) keyed.push_back(keyRecord(*it));
    dedup_detail::sortInPieces(pool, keyed.begin(), keyed.end(), keyedRecordLess, kSortThreshold, kSortPiece);
    for (const KeyedRecord& k : keyed) *first++ = k.record;
}

bool readRecordLess(const Read* a, const Read* b) {
    bam1_t* sa = bam_init();
    bam1_t* sb = bam_init();
    const bool less = bam_record_diff(a->asBam(sa), b->asBam(sb), 2) < 0;
    bam_destroy(sa);
    bam_destroy(sb);
    return less;
}

void sortReadsByRecord(std::deque<Read*>& reads) {
    if (reads.size() < 2) return;
    // Encode each read once rather than once per comparison.
    std::vector<std::pair<bam1_t*, Read*>> keyed;
    keyed.reserve(reads.size());
    for (Read* r : reads) {
        bam1_t* b = bam_init();
        const bam1_t* enc = r->asBam(b);
        if (enc != b) bam_copy(b, enc);
        keyed.emplace_back(b, r);
    }
    std::sort(keyed.begin(), keyed.end(), [](const std::pair<bam1_t*, Read*>& x, const std::pair<bam1_t*, Read*>& y) {
        return bam_record_diff(x.first, y.first, 2) < 0;
    });
    for (size_t i = 0; i < keyed.size(); ++i) {
        reads[i] = keyed[i].second;
        bam_destroy(keyed[i].first);
    }
}

bool mateRegionLess(const MateRegion& a, const MateRegion& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
}

void sortMateRegions(std::deque<MateRegion>& regions) { std::sort(regions.begin(), regions.end(), mateRegionLess); }
