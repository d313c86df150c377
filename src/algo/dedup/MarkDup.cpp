// Mate fixing, duplicate marking of one window, optical duplicates, and the score collection pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/PieceSort.h"
#include "algo/umi/LocusStats.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/Exception.h"
#include "base/Prefetch.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VcfChunkMerge.h"

namespace {

// A read without reference length (an unmapped read placed at its mate) counts as one base long, as the
// engine's ranges take it, so that it is counted by the range that writes it.
inline bool counted(uint32_t pos, uint64_t end, int lo, int mid, int hi) {
    return (int64_t)pos >= lo && (int64_t)pos < hi && (int64_t)end > mid;
}

inline bool counted(const Read* r, int lo, int mid, int hi) {
    return counted(r->pos, std::max<uint64_t>(r->end, (uint64_t)r->pos + 1), lo, mid, hi);
}

inline bool chimeric(int tid, int mtid) { return tid >= 0 && mtid >= 0 && tid != mtid; }

inline bool chimeric(const Read* r) { return chimeric(r->tid, r->mtid); }

inline LibraryStats* statsOf(std::vector<LibraryStats>& stats, int library) {
    return library >= 0 && (size_t)library < stats.size() ? &stats[(size_t)library] : nullptr;
}

}  // namespace

// ---- mate fixing ----------------------------------------------------------------------------------------------

void fixMateOfPair(MateFixMap& fixes, Read* a, Read* b, int lo, int mid, int hi) {
    Read* r1 = (b->flag & 0x40) ? b : a;
    Read* r2 = r1 == a ? b : a;
    uint16_t f1 = r1->flag, f2 = r2->flag;
    bam_sync_mate_flags(f1, f2);
    const int t = bam_insert_size(r1->tid, r1->flag, r1->pos, r1->end, r2->tid, r2->flag, r2->pos, r2->end);
    if ((f1 != r1->flag || t != r1->isize) && counted(r1, lo, mid, hi)) fixes[r1] = MateFix{f1, t};
    if (f2 == r2->flag && r2->isize == -t) return;
    if (counted(r2, lo, mid, hi)) fixes[r2] = MateFix{f2, -t};
}

void fixMateFromInfo(MateFixMap& fixes, Read* read, int mateFlags, int mateEnd, int lo, int mid, int hi) {
    if (!counted(read, lo, mid, hi)) return;
    uint16_t f = read->flag, mf = (uint16_t)mateFlags;
    bam_sync_mate_flags(f, mf);
    const int t = bam_insert_size(read->tid, read->flag, read->pos, read->end, read->mtid, (uint32_t)(uint16_t)mateFlags,
                                  read->mpos, (uint32_t)mateEnd);
    if (f == read->flag && t == read->isize) return;
    fixes[read] = MateFix{f, t};
}

void fixMate(const DedupOptions& opt, MateInfoBase* mates, int lo, int mid, int hi, const std::list<Read*>& reads,
             uint32_t mask, MateFixMap& fixes) {
    if (reads.empty()) return;
    static TimerStats* const timer = getTimer("fixMate");
    static TimerStats* const pairTimer = getTimer("find_pairEnds");
    ScopedTimer timed(timer);
    std::list<Read*> work;
    for (Read* r : reads)
        if (!(r->flag & mask & 0xffff)) work.push_back(r);
    std::list<Read*> pairs;
    {
        ScopedTimer t(pairTimer);
        extractPairsByMask(work, pairs, 0);
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        fixMateOfPair(fixes, a, b, lo, mid, hi);
    }
    for (Read* r : work) {
        if (!counted(r, lo, mid, hi)) continue;
        std::pair<MateInfo*, bool> m = lookupMateInfo(opt, mates, r);
        if (m.second && m.first) fixMateFromInfo(fixes, r, m.first->flags, m.first->end, lo, mid, hi);
    }
}

// ---- optical duplicates ---------------------------------------------------------------------------------------

namespace {

// tile, x and y from the last three colon-separated fields of a name with more than three colons.
bool parseTileXY(const char* name, int& tile, int& x, int& y) {
    if (!name) return false;
    const size_t len = strlen(name);
    if (len < 2) return false;
    int colons = 0;
    const char* third = nullptr;
    for (size_t i = len - 1; i >= 1; --i) {
        if (name[i] == ':') {
            ++colons;
            if (colons == 3) third = name + i + 1;
        }
    }
    if (colons <= 3 || !third) return false;
    return sscanf(third, "%d:%d:%d", &tile, &x, &y) == 3;
}

}  // namespace

int countOpticalDuplicates(const PairInfo* first, int n, int lo, int mid, int hi, int dist) {
    // A pair split over two windows (its mate known from the score file) forms a run in both: the window of
    // its first end (read1 present) counts it, so that each pair counts once.
    const Read* ref = first->read1;
    if (!ref || !counted(ref, lo, mid, hi)) return 0;
    std::map<std::pair<const void*, int16_t>, std::vector<std::pair<int, int>>> groups;
    for (int i = 0; i < n; ++i) {
        const Read* r = first[i].read1 ? first[i].read1 : first[i].read2;
        int tile, x, y;
        if (!r || !parseTileXY(r->name, tile, x, y)) continue;
        groups[{(const void*)r->rg, (int16_t)tile}].emplace_back(x, y);
    }
    int total = 0;
    for (auto& g : groups) {
        if (g.first.second < 0) continue;
        std::vector<std::pair<int, int>>& pts = g.second;
        std::sort(pts.begin(), pts.end());
        std::deque<std::pair<int, int>> edges;
        for (size_t i = 0; i < pts.size(); ++i)
            for (size_t j = i + 1; j < pts.size() && (int64_t)pts[j].first <= (int64_t)pts[i].first + dist; ++j)
                if (std::llabs((int64_t)pts[j].second - pts[i].second) <= dist) edges.emplace_back((int)i, (int)j);
        std::vector<std::vector<int>> comps;
        const int linked = groupConnectedComponents(edges, comps);
        int top = -1;
        for (const auto& e : edges) top = std::max(top, e.second);
        // Vertices above the largest one an edge names stand alone.
        const int components = linked + (int)pts.size() - 1 - top;
        total += (int)pts.size() - components;
    }
    return total;
}

// ---- duplicate marking ----------------------------------------------------------------------------------------

namespace {

void swapEnds(PairInfo& p) {
    std::swap(p.pos1, p.pos2);
    p.orient = (uint8_t)(((p.orient & 1) << 1) | ((p.orient >> 1) & 1));
    std::swap(p.read1, p.read2);
}

// Duplex barcodes: bit 0 of umiStrand says whether the first end carries the strand of digit 0 or 1.
void setUmiStrand(const UmiContext& umi, PairInfo& p) {
    p.umiStrand &= 0x90;
    const Read* r = p.read1 ? p.read1 : p.read2;
    if (!r) return;
    const int digit = getTagDigit(r, umi.param.umi_tag.c_str());
    if ((digit != 0 && digit != 1) || umi.param.duplex_umi_protocol != 0) return;
    bool firstIsRead1;
    if (p.read1)
        firstIsRead1 = (p.read1->flag & 0x40) != 0;
    else
        firstIsRead1 = (p.read2->flag & 0x80) != 0;
    if ((digit == 0 && firstIsRead1) || (digit == 1 && !firstIsRead1)) p.umiStrand |= 1;
}

bool duplexBarcodes(const UmiContext* umi) { return umi && umi->barcodeModel && umi->barcodeModel->tagFormat() > 0; }

// The UMI strand of a half or lone pair record: read 1 at the first end keeps its own 0x40 bit.
uint8_t loneUmiStrand(const PairInfo& p, const Read* r) {
    if (p.read1 == r) return (uint8_t)(r->flag & 0x40);
    return (r->flag & 0x40) ? 0 : 0x40;
}

// Span of a read with its soft clips.
void clippedSpan(const Read* r, int64_t& lo, int64_t& hi) {
    int lead = 0, trail = 0;
    r->getSoftClips(lead, trail);
    lo = std::min<int64_t>(lo, (int64_t)r->pos - lead);
    hi = std::max<int64_t>(hi, (int64_t)std::max<uint64_t>(r->end, (uint64_t)r->pos + 1) + trail);
}

// Span of a read without its clips: inside the span with them.
void plainSpan(const Read* r, int64_t& lo, int64_t& hi) {
    lo = std::min<int64_t>(lo, (int64_t)r->pos);
    hi = std::max<int64_t>(hi, (int64_t)std::max<uint64_t>(r->end, (uint64_t)r->pos + 1));
}

// Consensus mode: the runs of complete pairs whose first reads an earlier window held without their mates (the
// mates start at or past that window's fetch end, so that window called the first reads alone, named by their
// mate information as the whole pairs are) become runs of their second reads, so that this window calls them
// alone too and the two consensus records are mates. False when no run is split.
bool splitAtWindows(const UmiContext& umi, int64_t outputStart, const std::vector<PairInfo>& pairs,
                    std::vector<PairInfo>& out) {
    auto splitRun = [&](size_t start, size_t end) {
        int64_t first = INT64_MAX;
        for (size_t j = start; j < end; ++j) {
            const PairInfo& p = pairs[j];
            if (!p.read1 || !p.read2) continue;
            // The noted span starts where the first of the two reads does.
            first = std::min<int64_t>(first, p.spanStart <= p.spanEnd ? (int64_t)p.spanStart
                                                                      : (int64_t)std::min(p.read1->pos, p.read2->pos));
        }
        if (first == INT64_MAX || first >= outputStart) return false;
        const int64_t fetchEnd = umi.fetchEndAt((Locus)first);
        for (size_t j = start; j < end; ++j) {
            const PairInfo& p = pairs[j];
            if (!p.read1 || !p.read2 || p.read1->tid != p.read2->tid) continue;
            const Read* held = p.read1->pos <= p.read2->pos ? p.read1 : p.read2;
            // A held read whose mate is expected near was a lone fragment there, not half of a pair.
            if ((int64_t)std::max(p.read1->pos, p.read2->pos) >= fetchEnd &&
                !(umi.regroupSettings && mateExpectedNear(*umi.regroupSettings, held)))
                return true;
        }
        return false;
    };
    bool any = false;
    for (size_t i = 0, start = 0; i < pairs.size(); ++i) {
        if (i + 1 < pairs.size() && pairs[i].sameGroup(pairs[i + 1])) continue;
        if (splitRun(start, i + 1)) {
            if (!any) out.assign(pairs.begin(), pairs.begin() + (long)start);
            any = true;
            for (size_t j = start; j <= i; ++j) {
                PairInfo q = pairs[j];
                if (q.read1 && q.read2) {
                    // The read the earlier window held leaves; the run keeps its name (the earlier window named
                    // the held reads by their mate information).
                    if (q.read1->pos <= q.read2->pos)
                        q.read1 = nullptr;
                    else
                        q.read2 = nullptr;
                }
                out.push_back(std::move(q));
            }
        } else if (any) {
            out.insert(out.end(), pairs.begin() + (long)start, pairs.begin() + (long)i + 1);
        }
        start = i + 1;
    }
    return any;
}

// Consensus mode: the runs holding a pair whose mates start more than distance apart or on two contigs become
// runs of their halves, the first reads and then the second ones, so that every window calls each end from its
// own reads (as it does when it holds one end only) whatever else it fetched. False when no run changes.
bool splitApartMates(Locus distance, const std::vector<PairInfo>& pairs, std::vector<PairInfo>& out) {
    auto apart = [distance](const PairInfo& p) {
        // A noted span of two reads on one contig holds both starts: a span no longer than distance is not apart.
        if (p.read1 && p.read2 && p.spanStart <= p.spanEnd && (int64_t)p.spanEnd - p.spanStart <= (int64_t)distance)
            return false;
        if (p.read1 && p.read2)
            return p.read1->tid != p.read2->tid ||
                   (Locus)std::llabs((int64_t)p.read1->pos - (int64_t)p.read2->pos) > distance;
        const Read* r = p.read1 ? p.read1 : p.read2;
        if (!r || !(r->flag & 1) || (r->flag & 8) || r->mtid < 0) return false;
        return r->mtid != r->tid || (Locus)std::llabs((int64_t)r->mpos - (int64_t)r->pos) > distance;
    };
    bool any = false;
    for (size_t i = 0, start = 0; i < pairs.size(); ++i) {
        if (i + 1 < pairs.size() && pairs[i].sameGroup(pairs[i + 1])) continue;
        bool far = false, whole = false;
        for (size_t j = start; j <= i; ++j) {
            far |= apart(pairs[j]);
            whole |= pairs[j].read1 && pairs[j].read2;
        }
        if (far && whole) {
            if (!any) out.assign(pairs.begin(), pairs.begin() + (long)start);
            any = true;
            for (int end = 0; end < 2; ++end)
                for (size_t j = start; j <= i; ++j) {
                    if (!(end ? pairs[j].read2 : pairs[j].read1)) continue;
                    PairInfo q = pairs[j];
                    (end ? q.read1 : q.read2) = nullptr;
                    out.push_back(std::move(q));
                }
        } else if (any) {
            out.insert(out.end(), pairs.begin() + (long)start, pairs.begin() + (long)i + 1);
        }
        start = i + 1;
    }
    return any;
}

// The UMI mode of a window: the runs that reach the window (with the context's margin) become read clusters,
// whose families the context writes into the queue.
// With mayDefer (the queue outlives the call) a context that defers its families only starts them. The pair
// records that do not reach the window leave pairs.
void consensusOfWindow(UmiContext& umi, thread_coop* pool, int lo, int mid, int hi, std::vector<PairInfo>& pairs,
                       const std::vector<SingleInfo>& singles, std::set<Read*>& dups, UmiOutputQueue& queue,
                       bool mayDefer) {
    static TimerStats* const timer = getTimer("umi_model_consensus");
    ScopedTimer timed(timer);
    const int64_t margin = umi.refPad;
    auto keep = [&](int64_t first, int64_t last) { return mid < last + margin && first - margin < hi; };
    // Runs [first, end) that reach the window; copied only when some run does not.
    std::vector<std::pair<size_t, size_t>> runs;
    size_t keptCount = 0;
    for (size_t i = 0, start = 0; i < pairs.size(); ++i) {
        if (i + 1 < pairs.size() && pairs[i].sameGroup(pairs[i + 1])) continue;
        // A run that reaches the window without its clips reaches it with them: the clips are read only when
        // that test fails.
        int64_t first = INT64_MAX, last = INT64_MIN;
        for (size_t j = start; j <= i; ++j) {
            const PairInfo& p = pairs[j];
            if (p.spanStart <= p.spanEnd) {
                first = std::min<int64_t>(first, p.spanStart);
                last = std::max<int64_t>(last, p.spanEnd);
                continue;
            }
            if (p.read1) plainSpan(p.read1, first, last);
            if (p.read2) plainSpan(p.read2, first, last);
        }
        bool reaches = keep(first, last);
        if (!reaches) {
            first = INT64_MAX;
            last = INT64_MIN;
            for (size_t j = start; j <= i; ++j) {
                const PairInfo& p = pairs[j];
                if (p.spanStart <= p.spanEnd && p.clipBefore != PairInfo::kClipUnknown) {
                    first = std::min<int64_t>(first, (int64_t)p.spanStart - p.clipBefore);
                    last = std::max<int64_t>(last, (int64_t)p.spanEnd + p.clipAfter);
                    continue;
                }
                if (p.read1) clippedSpan(p.read1, first, last);
                if (p.read2) clippedSpan(p.read2, first, last);
            }
            reaches = keep(first, last);
        }
        if (reaches) {
            runs.emplace_back(start, i + 1);
            keptCount += i + 1 - start;
        }
        start = i + 1;
    }
    // The kept runs move to the front in place: a copy would hold a window's records twice.
    if (keptCount != pairs.size()) {
        size_t w = 0;
        for (const auto& r : runs)
            for (size_t j = r.first; j < r.second; ++j, ++w)
                if (w != j) pairs[w] = std::move(pairs[j]);
        pairs.erase(pairs.begin() + (long)w, pairs.end());
    }
    runs.clear();
    keptCount = 0;
    for (size_t i = 0, start = 0; i < singles.size(); ++i) {
        if (i + 1 < singles.size() && singles[i + 1].sameGroup(singles[i])) continue;
        int64_t first = INT64_MAX, last = INT64_MIN;
        for (size_t j = start; j <= i; ++j) plainSpan(singles[j].read, first, last);
        bool reaches = keep(first, last);
        if (!reaches) {
            first = INT64_MAX;
            last = INT64_MIN;
            for (size_t j = start; j <= i; ++j) clippedSpan(singles[j].read, first, last);
            reaches = keep(first, last);
        }
        if (reaches) {
            runs.emplace_back(start, i + 1);
            keptCount += i + 1 - start;
        }
        start = i + 1;
    }
    const bool allSingles = keptCount == singles.size();
    std::vector<SingleInfo> keptSingles;
    if (!allSingles) {
        keptSingles.reserve(keptCount);
        for (const auto& r : runs)
            keptSingles.insert(keptSingles.end(), singles.begin() + (long)r.first, singles.begin() + (long)r.second);
    }
    PairedReadClusterArray pairClusters;
    SingleReadClusterArray singleClusters;
    const std::vector<PairInfo>* pairList = &pairs;
    std::vector<PairInfo> apartPairs, splitPairs;
    if (umi.consensusCaller && umi.apartMateDistance > 0 &&
        splitApartMates(umi.apartMateDistance, *pairList, apartPairs))
        pairList = &apartPairs;
    if (umi.consensusCaller && splitAtWindows(umi, lo, *pairList, splitPairs)) pairList = &splitPairs;
    buildReadClusters(*pairList, allSingles ? singles : keptSingles, pairClusters, singleClusters);
    if (mayDefer && umi.deferFamilies && pool)
        umi.startClusters(std::move(pairClusters), std::move(singleClusters), (Locus)lo, (Locus)mid, (Locus)hi, dups,
                          queue, pool);
    else
        umi.consensusClusters(pairClusters, singleClusters, (Locus)lo, (Locus)mid, (Locus)hi, dups, queue, pool);
}

// A candidate read with what the marking takes from it, gathered in one visit of the read: a window holds
// thousands of reads and every later visit would miss the cache again.
struct Candidate {
    Read* read;
    uint64_t nameHash;  // of a paired read with a name
    uint64_t nameKey;   // likewise its nameOrderKey
    int ordinal;        // place in the window's list
    int library;
    int pos5;           // unclippedEnd5 with the options' clip
    uint32_t score;
    uint32_t extFlag;
    int tid;
    int mtid;
    bool mateNear;      // a mate expected in the window: lookupMateInfo would not look it up
    bool named;         // paired with a name
    bool nameInKey;     // the whole name is in nameKey
    bool counted;       // counted (and written) by this call
    // plainSpan of the read, and clippedSpan when its facts held it; a start past the end: not known (or past
    // what the fields hold).
    int32_t spanStart;
    int32_t spanEnd;
    int32_t clipStart;
    int32_t clipEnd;
};

// The plain and clipped spans of a pair record's reads from their candidates, when they fit the record and the
// reads lie on one contig.
void notePlainSpan(PairInfo& p, const Candidate& a, const Candidate* b) {
    if (a.spanStart > a.spanEnd || (b && (b->spanStart > b->spanEnd || b->tid != a.tid))) return;
    int32_t lo = a.spanStart, hi = a.spanEnd;
    if (b) {
        lo = std::min(lo, b->spanStart);
        hi = std::max(hi, b->spanEnd);
    }
    p.spanStart = lo;
    p.spanEnd = hi;
    if (a.clipStart > a.clipEnd || (b && b->clipStart > b->clipEnd)) return;
    int32_t clo = a.clipStart, chi = a.clipEnd;
    if (b) {
        clo = std::min(clo, b->clipStart);
        chi = std::max(chi, b->clipEnd);
    }
    // The facts' start stops at 0, where the reads' own clipped start may lie before it.
    if (clo > 0 && lo - clo < PairInfo::kClipUnknown && chi - hi < PairInfo::kClipUnknown) {
        p.clipBefore = (uint8_t)(lo - clo);
        p.clipAfter = (uint8_t)(chi - hi);
    }
}

// Pairs candidates by name as a name-keyed map of the first unmatched segment would: a read whose name is
// waiting completes that pair (in the order the second segment is met) and clears the name, so that a third
// segment of the same name waits again. Open addressing over candidate indexes; kept per thread so that a window
// allocates nothing once the tables have grown.
class NamePairer {
public:
    // Takes the paired, named candidates whose extended flag shares no bit with pairMask; pairs receives
    // (waiting, current) index pairs and paired[i] is set for both of their members.
    void run(const std::vector<Candidate>& cands, uint32_t pairMask, std::vector<std::pair<int, int>>& pairs,
             std::vector<uint8_t>& paired) {
        const size_t n = cands.size();
        size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        slots_.assign(cap, kEmpty);
        const size_t maskBits = cap - 1;
        for (size_t i = 0; i < n; ++i) {
            const Candidate& c = cands[i];
            if (!c.named || (c.extFlag & pairMask)) continue;
            const uint64_t h = c.nameHash;
            size_t slot = (size_t)h & maskBits;
            size_t freeSlot = SIZE_MAX;
            for (;; slot = (slot + 1) & maskBits) {
                const int32_t v = slots_[slot];
                if (v == kEmpty) break;
                if (v == kTomb) {
                    if (freeSlot == SIZE_MAX) freeSlot = slot;
                    continue;
                }
                if (cands[(size_t)v].nameHash == h && sameName(cands[(size_t)v], c)) {
                    pairs.emplace_back(v, (int)i);
                    paired[(size_t)v] = 1;
                    paired[i] = 1;
                    slots_[slot] = kTomb;
                    goto next;
                }
            }
            slots_[freeSlot == SIZE_MAX ? slot : freeSlot] = (int32_t)i;
        next:;
        }
    }

private:
    // Names whose keys differ differ; where both names lie whole in their keys the keys decide, and the reads'
    // names (scattered over the heap) are read only for longer ones.
    static bool sameName(const Candidate& a, const Candidate& b) {
        if (a.nameKey != b.nameKey || a.nameInKey != b.nameInKey) return false;
        return a.nameInKey || strcmp(a.read->name, b.read->name) == 0;
    }
    static constexpr int32_t kEmpty = -1;
    static constexpr int32_t kTomb = -2;
    std::vector<int32_t> slots_;
};

// Per-thread scratch of markDup, reused from window to window.
struct MarkScratch {
    std::vector<SingleKey> singleKeys;
    std::vector<SingleInfo> singleScratch;
    std::vector<SingleSortKey> singleSortKeys;
    std::vector<uint32_t> singleOrder;
    std::vector<ReadFacts> facts;
    std::vector<Candidate> cands;
    std::vector<uint8_t> paired;
    std::vector<std::pair<int, int>> pairs;
    std::vector<int> lone;
    NamePairer pairer;
    std::vector<std::tuple<int, uint32_t, int>> ends;
    std::vector<int> countedEnds;
    // The pair records' order of the thread's last deferring window, carried to the next window of the same
    // engine (known by its mate information, which each engine has one of).
    CarriedPairOrder pairOrder;
    const void* pairOrderOwner = nullptr;
};

}  // namespace

void markDup(const DedupOptions& opt, thread_coop* pool, MateInfoBase* mates, int lo, int mid, int hi,
             const std::list<Read*>& reads, uint32_t mask, std::set<Read*>& dups, const std::vector<int>& libraryOf,
             std::vector<LibraryStats>& stats, int opticalDist, std::vector<Histogram>& histograms,
             MateFixMap* fixes, const std::vector<ReadFacts>* readFacts, UmiContext* umi, UmiOutputQueue* queue) {
    if (reads.empty()) return;
    static TimerStats* const timer = getTimer("markDup");
    static TimerStats* const pairTimer = getTimer("find_pairEnds");
    ScopedTimer timed(timer);
    if (umi && umi->barcodeModel) umi->barcodeModel->detectTagFormat(reads, "Dedup");
    static thread_local MarkScratch scratch;
    MarkScratch& sc = scratch;

    const int window = reads.front()->tid;

    if (!readFacts) {
        sc.facts.clear();
        appendReadFacts(markingFactsSetup(opt, libraryOf), reads.begin(), reads.end(), sc.facts);
        readFacts = &sc.facts;
    }
    const std::vector<ReadFacts>& facts = *readFacts;

    // Counting and candidates.
    std::vector<Candidate>& cands = sc.cands;
    cands.clear();
    const size_t count = facts.size();
    const bool carryOrder = umi && umi->deferFamilies;
    // Ordinals: the first read at or after mid gets 0; they are set once that read is known.
    size_t k = count;
    for (size_t i = 0; i < count; ++i) {
        const ReadFacts& f = facts[i];
        if (k == count && f.pos >= (uint32_t)mid) k = i;
        const bool isCounted = counted(f.pos, f.end, lo, mid, hi);
        if (isCounted) {
            if (LibraryStats* s = statsOf(stats, f.library)) {
                LibraryStats& st = *s;
                const uint32_t flag = f.extFlag & 0xffff;
                st[kReads] += 1;
                if (chimeric(f.tid, f.mtid)) st[kChimericPaired] += 1;
                if (flag & 0x200)
                    st[kQcfail] += 1;
                else if (flag & 0x900)
                    st[kSecondarySupplementary] += 1;
                else if (flag & 0x4)
                    st[kUnmapped] += 1;
                else if ((flag & 0x9) == 0x1)
                    st[kPaired] += 1;
                else
                    st[kUnpaired] += 1;
            }
        }
        if (f.extFlag & mask) {
            // Reads that take no part pass through unchanged, written by the call that counts them.
            if (umi && queue && isCounted) {
                bam1_t* b = takeOutputRecord();
                f.read->toBam(b);
                queue->emplace_back(b, f.read->rg);
            }
            continue;
        }
        Candidate c;
        c.read = f.read;
        c.nameHash = f.nameHash;
        c.nameKey = f.nameKey;
        c.ordinal = (int)i;
        c.library = f.library;
        c.pos5 = f.pos5;
        c.score = f.score;
        c.extFlag = f.extFlag;
        c.tid = f.tid;
        c.mtid = f.mtid;
        c.mateNear = f.mateNear != 0;
        c.named = f.named != 0;
        c.nameInKey = f.nameInKey != 0;
        c.counted = isCounted;
        c.spanStart = 1;
        c.spanEnd = 0;
        if (f.end <= INT32_MAX && f.pos <= INT32_MAX) {
            c.spanStart = (int32_t)f.pos;
            c.spanEnd = (int32_t)f.end;
        }
        c.clipStart = 1;
        c.clipEnd = 0;
        if (f.clippedStart <= f.clippedEnd && f.clippedEnd <= INT32_MAX) {
            c.clipStart = (int32_t)f.clippedStart;
            c.clipEnd = (int32_t)f.clippedEnd;
        }
        cands.push_back(c);
    }

    for (Candidate& c : cands) c.ordinal -= (int)k;

    // Pairing.
    std::vector<std::pair<int, int>>& pairs = sc.pairs;
    std::vector<uint8_t>& paired = sc.paired;
    pairs.clear();
    paired.assign(cands.size(), 0);
    if (!opt.single_ended) {
        ScopedTimer t(pairTimer);
        const uint32_t pairMask = (umi || fixes || opt.rna) ? 0x900 : 0x8;
        sc.pairer.run(cands, pairMask, pairs, paired);
    }
    // The reads left alone, in list order, then the mapped ends of half-mapped pairs (mate fixing).
    std::vector<int>& lone = sc.lone;
    lone.clear();
    for (size_t i = 0; i < cands.size(); ++i)
        if (!paired[i]) lone.push_back((int)i);

    std::vector<PairInfo> pairInfos;
    pairInfos.reserve(pairs.size() + lone.size());
    for (const auto& pr : pairs) {
        const Candidate& ca = cands[(size_t)pr.first];
        const Candidate& cb = cands[(size_t)pr.second];
        Read* a = ca.read;
        Read* b = cb.read;
        if (fixes) {
            fixMateOfPair(*fixes, a, b, lo, mid, hi);
            const bool ua = a->flag & 4, ub = b->flag & 4;
            if (ua || ub) {
                if (ua && !ub) lone.push_back(pr.second);
                if (!ua && ub) lone.push_back(pr.first);
                continue;
            }
        }
        PairInfo p;
        p.library = ca.library;
        p.nameKey = ca.nameKey;
        const int u1 = ca.pos5, u2 = cb.pos5;
        // The flags come from the candidates: the reads themselves lie scattered over the heap.
        const bool swap = u2 < u1 || (umi && (ca.extFlag & 4));
        Read* e1 = swap ? b : a;
        Read* e2 = swap ? a : b;
        const Candidate& c1 = swap ? cb : ca;
        const Candidate& c2 = swap ? ca : cb;
        p.pos1 = swap ? u2 : u1;
        p.pos2 = swap ? u1 : u2;
        p.mateContig = c1.mtid;
        p.score = (int32_t)(ca.score + cb.score);
        p.order = swap ? cb.ordinal : ca.ordinal;
        p.orient = (uint8_t)(((c1.extFlag >> 4) & 1) | (((c2.extFlag >> 4) & 1) << 1));
        if (opt.rna) getPairRefSkips(e1, e2, p.refSkips);
        p.read1 = e1;
        p.read2 = e2;
        notePlainSpan(p, ca, &cb);
        if (umi) {
            p.umiMapped = (uint8_t)(((c1.extFlag & 4) ? 0 : 1) | ((c2.extFlag & 4) ? 0 : 2));
            p.umiStrand = (uint8_t)(c1.extFlag & 0x40);
            if (duplexBarcodes(umi)) setUmiStrand(*umi, p);
        }
        pairInfos.push_back(std::move(p));
    }

    // Lone reads.
    std::vector<const Candidate*> fragments;
    fragments.reserve(lone.size());
    for (int li : lone) {
        const Candidate& c = cands[(size_t)li];
        const uint32_t flag = c.extFlag & 0xffff;
        if (!(flag & 1) || ((flag & 8) && !fixes)) {
            fragments.push_back(&c);
            continue;
        }
        Read* r = c.read;
        if (umi && (flag & 0x900)) {
            if (fixes) {
                if (!(flag & 4)) fragments.push_back(&c);
                continue;
            }
            PairInfo p;
            p.library = c.library;
            p.nameKey = c.nameKey;
            p.pos1 = c.pos5;
            p.pos2 = (int32_t)r->mpos;
            p.orient = (uint8_t)(((r->flag >> 4) & 1) | (((r->flag >> 5) & 1) << 1));
            p.order = c.ordinal;
            p.mateContig = r->mtid;
            p.read1 = r;
            if (p.mateContig < window) {
                swapEnds(p);
                p.order = 0;
            }
            p.score = (int32_t)c.score;
            if (opt.rna) getReadRefSkips(r, p.refSkips);
            p.umiMapped = 3;
            p.umiStrand = (uint8_t)(loneUmiStrand(p, r) + ((r->flag >> 4) & 0x90));
            if (duplexBarcodes(umi)) setUmiStrand(*umi, p);
            notePlainSpan(p, c, nullptr);
            pairInfos.push_back(std::move(p));
            continue;
        }
        if (c.mateNear) {
            fragments.push_back(&c);
            continue;
        }
        std::pair<MateInfo*, bool> m = lookupMateInfo(opt, mates, r);
        if (!m.second) {
            fragments.push_back(&c);
            continue;
        }
        PairInfo p;
        p.library = c.library;
        p.nameKey = c.nameKey;
        p.pos1 = c.pos5;
        p.orient = (uint8_t)(((r->flag >> 4) & 1) | (((r->flag >> 5) & 1) << 1));
        p.order = c.ordinal;
        p.mateContig = r->mtid;
        p.read1 = r;
        if (!m.first) {
            if (fixes) {
                if (!(r->flag & 4)) fragments.push_back(&c);
                continue;
            }
            p.single = 1;
            p.pos2 = 0;
            if (p.mateContig < window) {
                swapEnds(p);
                p.order = 0;
            }
            p.score = (int32_t)c.score;
            if (opt.rna) getReadRefSkips(r, p.refSkips);
            if (umi) {
                p.umiStrand = loneUmiStrand(p, r);
                if (duplexBarcodes(umi)) setUmiStrand(*umi, p);
            }
            notePlainSpan(p, c, nullptr);
            pairInfos.push_back(std::move(p));
            continue;
        }
        const MateInfo& rec = *m.first;
        if (fixes) fixMateFromInfo(*fixes, r, rec.flags, rec.end, lo, mid, hi);
        if (r->flag & 4) continue;
        if (rec.flags & 4) {
            fragments.push_back(&c);
            continue;
        }
        if (opt.clip)
            p.pos2 = rec.pos5;
        else
            p.pos2 = (r->flag & 0x20) ? rec.end - 1 : (int)r->mpos;
        if (p.mateContig < window || (p.mateContig == window && p.pos2 < p.pos1)) {
            swapEnds(p);
            p.order = rec.ordinal;
        }
        p.score = (int32_t)(c.score + (uint32_t)rec.score);
        if (opt.rna) {
            getRefSkips(rec.cigar.data(), (int)rec.cigar.size(), r->mpos, p.refSkips);
            mergeRefSkips(r, p.refSkips);
        }
        if (umi) {
            p.umiMapped = 3;
            p.umiStrand = loneUmiStrand(p, r);
            if (duplexBarcodes(umi)) setUmiStrand(*umi, p);
        }
        notePlainSpan(p, c, nullptr);
        pairInfos.push_back(std::move(p));
    }

    // Pair duplicates.
    for (PairInfo& p : pairInfos) p.mateContig -= window;
    PairInfoCmp pcmp;
    pcmp.byName = opt.output_dup_read_name || umi ? 1 : 0;
    pcmp.umiMode = umi ? 1 : 0;
    if (carryOrder) {
        if (sc.pairOrderOwner != mates) {
            sc.pairOrder.clear();
            sc.pairOrderOwner = mates;
        }
        sc.pairOrder.sort(pool, pairInfos, pcmp, facts.data(), facts.size(), (int)k);
    } else
        parallel_sort(pool, pairInfos.begin(), pairInfos.end(), pcmp);
    for (size_t i = 0; i + 1 < pairInfos.size(); ++i)
        if (pairInfos[i].sameGroup(pairInfos[i + 1])) pairInfos[i].dup = 1;

    std::map<int, int> optical;
    // The ends of the kept pairs, which fragments with an unmapped mate are tested against.
    std::vector<std::tuple<int, uint32_t, int>>& ends = sc.ends;
    ends.clear();
    int run = 0;
    for (size_t i = 0; i < pairInfos.size(); ++i) {
        const PairInfo& p = pairInfos[i];
        ++run;
        if (p.dup) {
            // The UMI families decide the duplicates themselves.
            if (p.read1 && !umi) dups.insert(p.read1);
            if (p.read2 && !umi) dups.insert(p.read2);
            continue;
        }
        const PairInfo& firstOfRun = pairInfos[i + 1 - (size_t)run];
        if (opticalDist > 0 && run >= 2) {
            const int n = countOpticalDuplicates(&firstOfRun, run, lo, mid, hi, opticalDist);
            optical[firstOfRun.library] += n;
            if (n > 0 && firstOfRun.library >= 0 && (size_t)firstOfRun.library < histograms.size())
                histograms[(size_t)firstOfRun.library].add(n);
        }
        if (!umi && p.read1) ends.emplace_back(p.library, (uint32_t)p.pos1, p.orient & 1);
        if (!umi && p.read2) ends.emplace_back(p.library, (uint32_t)p.pos2, (p.orient >> 1) & 1);
        run = 0;
    }
    for (const auto& kv : optical)
        if (LibraryStats* s = statsOf(stats, kv.first)) (*s)[kOpticalDup] += kv.second;

    std::sort(ends.begin(), ends.end());

    // Fragments. Without a coordinate tolerance a fragment groups only with fragments of its 5' end, and the
    // duplicate flags of reads this call does not count are not used: so only the fragments that share a 5' end
    // with a counted one are grouped. A window holds many reads whose long reference skips reach it from far
    // away; they would be sorted again in every window.
    const bool onlyCountedEnds = opt.coord_tol <= 0 && !umi;
    std::vector<int>& countedEnds = sc.countedEnds;
    if (onlyCountedEnds) {
        countedEnds.clear();
        for (const Candidate* c : fragments)
            if (c->counted) countedEnds.push_back(c->pos5);
        std::sort(countedEnds.begin(), countedEnds.end());
        countedEnds.erase(std::unique(countedEnds.begin(), countedEnds.end()), countedEnds.end());
    }
    std::vector<SingleInfo> singles;
    singles.reserve(fragments.size());
    for (const Candidate* c : fragments) {
        if (onlyCountedEnds && !std::binary_search(countedEnds.begin(), countedEnds.end(), c->pos5)) continue;
        Read* r = c->read;
        const uint32_t flag = c->extFlag & 0xffff;
        SingleInfo s;
        s.library = c->library;
        if (!(flag & 1) && opt.coord_tol > 0 && !opt.coord_end5_only) {
            int lead = 0, trail = 0;
            r->getSoftClips(lead, trail);
            s.pos5 = (int)r->pos - lead;
            s.pos3 = (int)r->end - trail;
        } else {
            s.pos5 = c->pos5;
            s.pos3 = 0;
        }
        s.reverse = (!opt.single_ended || opt.coord_end5_only) ? (uint8_t)((flag >> 4) & 1) : 0;
        if (c->mtid < 0 || (flag & 8)) {
            const auto key = std::make_tuple(s.library, (uint32_t)s.pos5, (int)s.reverse);
            if (std::binary_search(ends.begin(), ends.end(), key)) {
                dups.insert(r);
                continue;
            }
        }
        s.order = c->ordinal;
        s.score = (int32_t)c->score;
        s.mateMapped = (c->mtid >= 0 && !(flag & 8)) ? 1 : 0;
        s.group = -1;
        if (opt.rna) getReadRefSkips(r, s.refSkips);
        if (umi) {
            s.umiMapped = (flag & 4) ? 0 : 1;
            s.umiStrand = (uint8_t)((flag & 0x40) + ((flag & 0x900) ? ((flag >> 4) & 0x90) : 0));
        }
        s.read = r;
        s.nameKey = c->nameKey;
        singles.push_back(std::move(s));
    }

    SingleInfoCmp scmp;
    scmp.byName = opt.output_dup_read_name || umi ? 1 : 0;
    scmp.umiMode = umi ? 1 : 0;
    if (opt.coord_tol > 0) {
        groupFragmentsByGraph(singles, scmp.byName, scmp.umiMode, opt.coord_tol, umi ? umi->debug : 0, pool);
    } else {
        if (!scmp.byName && !opt.rna && singles.size() < kSortThreshold)
            sortSinglesByKey(singles, sc.singleKeys, sc.singleScratch);
        else if (singles.size() < kSortThreshold)
            sortSingleRecords(singles, scmp, sc.singleSortKeys, sc.singleOrder);
        else
            parallel_sort(pool, singles.begin(), singles.end(), scmp);
        for (size_t i = 0; i + 1 < singles.size(); ++i)
            if (singles[i + 1].sameGroup(singles[i]) && singles[i].mateMapped == 0) singles[i].dup = 1;
    }
    for (const SingleInfo& s : singles)
        if (s.dup && !umi) dups.insert(s.read);
    if (umi) {
        dups.clear();
        UmiOutputQueue none;
        consensusOfWindow(*umi, pool, lo, mid, hi, pairInfos, singles, dups, queue ? *queue : none, queue != nullptr);
        for (auto& e : none) bam_destroy(e.first);
        return;
    }

    // Duplicate counters of the counted reads.
    for (Read* r : dups) {
        if (!counted(r, lo, mid, hi)) continue;
        LibraryStats* s = statsOf(stats, libraryOfRead(r, libraryOf));
        if (!s) continue;
        (*s)[kDuped] += 1;
        if ((r->flag & 0x9) == 0x1)
            (*s)[kDupedPaired] += 1;
        else
            (*s)[kDupedUnpaired] += 1;
        if (chimeric(r)) (*s)[kDupedChimericPaired] += 1;
    }
}

// ---- score collection -----------------------------------------------------------------------------------------

namespace {

void collectScoreLines(int lo, int hi, const std::list<Read*>& reads, uint32_t mask, const DedupOptions& opt,
                       VcfLineRecordHelper& sorter, int allMates, const std::vector<ReadFacts>* readFacts) {
    if (reads.empty()) return;
    const int window = reads.front()->tid;
    auto mateContigOf = [window](const ReadFacts& f) {
        return f.mtid == f.tid ? window : (f.mtid >= 0 ? f.mtid : -1);
    };
    static thread_local std::vector<ReadFacts> localFacts;
    if (!readFacts) {
        localFacts.clear();
        appendReadFacts(scoreFactsSetup(opt), reads.begin(), reads.end(), localFacts);
        readFacts = &localFacts;
    }
    const std::vector<ReadFacts>& facts = *readFacts;

    // The reads that leave a line, found from their facts: only a few reads of a window have a far mate.
    static thread_local std::vector<ScoreRecord> lines;
    static thread_local std::vector<uint8_t> isLine;
    lines.clear();
    int order = 0;
    for (const ReadFacts& f : facts) {
        ++order;
        if ((f.extFlag & mask) || !(f.extFlag & 1)) continue;
        if (f.mateNear) continue;
        if ((int64_t)f.pos < lo || (int64_t)f.pos >= hi) continue;
        // A mate without a contig has no position to carry the line; nothing would ever look it up.
        const int mateContig = mateContigOf(f);
        if (f.mtid < 0 || mateContig < 0) continue;
        DupInfo d;
        d.pos5 = f.pos5;
        d.mateContig = mateContig;
        d.orient = (int)((f.extFlag >> 4) & 3);
        d.order = order;
        lines.emplace_back(f.read, d);
    }
    if (lines.empty()) return;
    // Orders are unique, so the lines come out in the order a sort of the whole window would give them.
    std::sort(lines.begin(), lines.end(), dupInfoLess);

    // With the reduction a line is kept only when another read of the window has its key (pos5, orient, mate
    // contig): its neighbour in the window's sorted order.
    auto keyLess = [](const DupInfo& a, const DupInfo& b) {
        if (a.pos5 != b.pos5) return a.pos5 < b.pos5;
        if (a.orient != b.orient) return a.orient < b.orient;
        return a.mateContig < b.mateContig;
    };
    auto sameKey = [](const DupInfo& a, const DupInfo& b) {
        return a.pos5 == b.pos5 && a.orient == b.orient && a.mateContig == b.mateContig;
    };
    static thread_local std::vector<uint8_t> keep;
    keep.assign(lines.size(), 1);
    if (opt.score_info_reduce && !allMates) {
        keep.assign(lines.size(), 0);
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (sameKey(lines[i].second, lines[i + 1].second)) keep[i] = keep[i + 1] = 1;
        isLine.assign((size_t)order + 1, 0);
        int minPos5 = INT32_MAX, maxPos5 = INT32_MIN;
        uint32_t kinds = 0;  // orient and whether the mate contig is the window's, of the lines
        for (const ScoreRecord& l : lines) {
            isLine[(size_t)l.second.order] = 1;
            minPos5 = std::min(minPos5, l.second.pos5);
            maxPos5 = std::max(maxPos5, l.second.pos5);
            kinds |= 1u << (l.second.orient + (l.second.mateContig == window ? 4 : 0));
        }
        DupInfo probe;
        int o = 0;
        for (const ReadFacts& f : facts) {
            ++o;
            if (isLine[(size_t)o]) continue;
            if (f.pos5 < minPos5 || f.pos5 > maxPos5) continue;
            probe.orient = (int)((f.extFlag >> 4) & 3);
            probe.mateContig = mateContigOf(f);
            if (!(kinds & (1u << (probe.orient + (probe.mateContig == window ? 4 : 0))))) continue;
            probe.pos5 = f.pos5;
            auto below = [&keyLess](const ScoreRecord& l, const DupInfo& k) { return keyLess(l.second, k); };
            auto it = std::lower_bound(lines.begin(), lines.end(), probe, below);
            for (; it != lines.end() && sameKey(it->second, probe); ++it) keep[(size_t)(it - lines.begin())] = 1;
        }
    }
    std::string line;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!keep[i]) continue;
        const Read* r = lines[i].first;
        const DupInfo& d = lines[i].second;
        const size_t len = formatScoreLine(line, r, d.pos5, readScore(r), d.order);
        sorter.add(d.mateContig, (int)(r->mpos + 1), line.c_str(), (int)len);
    }
}

// A window of fewer reads (or pair records) pairs them (sorts them) on its own thread.
constexpr size_t kPoolWindowRecords = 65536;
// Reads whose names one task hashes.
constexpr size_t kNameHashRun = 32768;
// Pair records of a deep training window that one task makes.
constexpr size_t kTrainingRecordRun = 16384;

// A paired read's name hash, its name (kept beside, so that pairing reaches the names without the reads) and its
// place in the reads.
struct NamedRead {
    uint64_t hash;
    const char* name;
    uint32_t index;
};
typedef std::vector<NamedRead> NamedReads;

// Pairs the named reads (in order), through a table of name hashes: each pair is put as partner[second] = first.
void pairNamed(const NamedReads& named, uint32_t* partner) {
    // A slot keeps the high half of its name's hash (the low bits place it), so that four slots share a cache
    // line; the names decide a match either way.
    constexpr uint32_t kEmpty = UINT32_MAX, kRemoved = UINT32_MAX - 1;
    struct Slot {
        uint32_t tag;
        uint32_t index;  // a read waiting for its mate, kEmpty, or kRemoved (its mate came)
        const char* name;
    };
    auto tagOf = [](uint64_t hash) { return (uint32_t)(hash >> 32); };
    const size_t n = named.size();
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    std::vector<Slot> table(size, Slot{0, kEmpty, nullptr});
    const size_t mask = size - 1;
    // The table, which for a deep locus is far larger than the caches, is probed with the slots of the reads a
    // few places ahead fetched early; a few places nearer, once their slots have come, the names they will
    // compare: the read's own and that of the mate waiting in its first slot, met long before.
    constexpr size_t kAhead = 16, kNames = 8;
    for (size_t e = 0; e < n; ++e) {
        if (e + kAhead < n) __builtin_prefetch(&table[(size_t)named[e + kAhead].hash & mask]);
        if (e + kNames < n) {
            const NamedRead& next = named[e + kNames];
            const Slot& first = table[(size_t)next.hash & mask];
            if (first.index < kRemoved && first.tag == tagOf(next.hash)) {
                fetchEarly(first.name);
                fetchEarly(next.name);
            }
        }
        const uint64_t h = named[e].hash;
        const uint32_t tag = tagOf(h);
        const char* name = named[e].name;
        const uint32_t i = named[e].index;
        size_t k = (size_t)h & mask;
        size_t freeSlot = SIZE_MAX;
        bool paired = false;
        for (;; k = (k + 1) & mask) {
            Slot& s = table[k];
            if (s.index == kEmpty) break;
            if (s.index == kRemoved) {
                if (freeSlot == SIZE_MAX) freeSlot = k;
                continue;
            }
            if (s.tag == tag && strcmp(s.name, name) == 0) {
                partner[i] = s.index;
                s.index = kRemoved;
                paired = true;
                break;
            }
        }
        if (!paired) table[freeSlot != SIZE_MAX ? freeSlot : k] = Slot{tag, i, name};
    }
}

}  // namespace

// The names are hashed first, in a run of independent visits to the reads, then paired in order. On a pool, a
// deep window's names are hashed in runs, each run filing its names by share of their hashes (a name lies in one
// share), and each share is paired by one task; the pairs are then taken in the order the second mate is met.
void pairReadsByName(const std::vector<Read*>& reads, std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                     thread_coop* pool) {
    const size_t n = reads.size();
    const size_t shares = pool && n >= kPoolWindowRecords ? (size_t)std::max(1, std::min(pool->thread_count(), 16)) : 1;
    auto hashNames = [&reads, shares](size_t first, size_t end, NamedReads* out) {
        // The reads lie scattered over the heap: those a few places ahead are fetched early, and their names once
        // the reads have come.
        constexpr size_t kRead = 16, kName = 8;
        for (size_t i = first; i < end; ++i) {
            if (i + kRead < end && reads[i + kRead]) fetchEarly(&reads[i + kRead]->flag);
            if (i + kName < end)
                if (const Read* next = reads[i + kName]; next && next->name) fetchEarly(next->name);
            const Read* r = reads[i];
            if (!r || !(r->flag & 1) || !r->name || (r->extFlag() & 0x900)) continue;
            const uint64_t h = std::hash<std::string_view>()(std::string_view(r->name, strlen(r->name)));
            out[shares == 1 ? 0 : (size_t)(((h >> 32) * shares) >> 32)].push_back(NamedRead{h, r->name, (uint32_t)i});
        }
    };
    if (shares == 1) {
        std::vector<uint32_t> partner(n, UINT32_MAX);
        NamedReads named;
        named.reserve(n);
        hashNames(0, n, &named);
        pairNamed(named, partner.data());
        // Sized once: a deep window's list grown by doubling would be copied into fresh pages again and again.
        size_t found = 0;
        for (const NamedRead& e : named) found += partner[e.index] != UINT32_MAX;
        pairs.reserve(pairs.size() + found);
        for (const NamedRead& e : named)
            if (partner[e.index] != UINT32_MAX) pairs.emplace_back(partner[e.index], e.index);
        return;
    }
    // Each run's partners are set unknown by the run's task, and its pairs counted and put in place by another.
    std::unique_ptr<uint32_t[]> partner(new uint32_t[n]);
    std::deque<std::vector<NamedReads>> runs;
    std::vector<std::function<void()>> tasks;
    for (size_t b = 0; b < n; b += kNameHashRun) {
        auto& run = runs.emplace_back(shares);
        const size_t e = std::min(n, b + kNameHashRun);
        tasks.push_back([&hashNames, &run, &partner, b, e] {
            std::fill(partner.get() + b, partner.get() + e, UINT32_MAX);
            hashNames(b, e, run.data());
        });
    }
    thread_coop::run_batch(pool, tasks);
    for (size_t share = 0; share < shares; ++share)
        tasks.push_back([&, share] {
            // Sized once: grown run by run, a share's list would be copied over and over.
            size_t count = 0;
            for (const auto& run : runs) count += run[share].size();
            NamedReads named;
            named.reserve(count);
            for (const auto& run : runs) named.insert(named.end(), run[share].begin(), run[share].end());
            pairNamed(named, partner.get());
        });
    thread_coop::run_batch(pool, tasks);
    std::vector<size_t> at(runs.size() + 1, 0);
    for (size_t r = 0; r < runs.size(); ++r)
        tasks.push_back([&, r] {
            const size_t b = r * kNameHashRun, e = std::min(n, b + kNameHashRun);
            at[r + 1] = (size_t)std::count_if(partner.get() + b, partner.get() + e,
                                              [](uint32_t p) { return p != UINT32_MAX; });
        });
    thread_coop::run_batch(pool, tasks);
    at[0] = pairs.size();
    for (size_t r = 0; r < runs.size(); ++r) at[r + 1] += at[r];
    pairs.resize(at[runs.size()]);
    for (size_t r = 0; r < runs.size(); ++r)
        tasks.push_back([&, r] {
            const size_t b = r * kNameHashRun, e = std::min(n, b + kNameHashRun);
            size_t to = at[r];
            for (size_t i = b; i < e; ++i)
                if (partner[i] != UINT32_MAX) pairs[to++] = {partner[i], (uint32_t)i};
        });
    thread_coop::run_batch(pool, tasks);
}

void sortTrainingPairs(std::vector<PairInfo>& infos, thread_coop* pool, std::vector<uint32_t>* order) {
    // On the pool: the records' places in key order, in the room of order when it is given.
    std::vector<uint32_t> ownPlaces;
    std::vector<uint32_t>& places = order ? *order : ownPlaces;
    places.clear();
    struct Key {
        uint64_t a, b, n0, n1;
        uint32_t c, start;
        int32_t order;
        uint32_t index;
        const char* name;
        bool longName;
    };
    auto flip = [](int32_t v) { return (uint64_t)((uint32_t)v ^ 0x80000000u); };
    auto bigEndian = [](const char* p) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | (uint8_t)p[i];
        return v;
    };
    // Left unfilled: every key is written by makeKeys before it is read, on the pool by the task that sorts it.
    const size_t n = infos.size();
    std::unique_ptr<Key[]> keys(new Key[std::max<size_t>(n, 1)]);
    auto makeKeys = [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            const PairInfo& p = infos[i];
            const Read* read = p.firstRead();
            const char* name = read && read->name ? read->name : "";
            char prefix[16] = {};
            const size_t len = strnlen(name, 17);
            memcpy(prefix, name, std::min<size_t>(len, 16));
            const uint32_t flags = (uint32_t)p.reserved << 24 | (uint32_t)p.umiStrand << 16 |
                                   (uint32_t)p.umiMapped << 8 | p.orient;
            keys[i] = Key{flip(p.library) << 32 | flip(p.pos1), (uint64_t)flags << 32 | flip(p.mateContig),
                          bigEndian(prefix), bigEndian(prefix + 8), (uint32_t)flip(p.pos2),
                          p.read1 ? p.read1->pos : p.read2->mpos, p.order, (uint32_t)i, name, len > 16};
        }
    };
    auto less = [](const Key& x, const Key& y) {
        if (x.a != y.a) return x.a < y.a;
        if (x.b != y.b) return x.b < y.b;
        if (x.c != y.c) return x.c < y.c;
        // The greater name first.
        if (x.n0 != y.n0) return x.n0 > y.n0;
        if (x.n1 != y.n1) return x.n1 > y.n1;
        if (x.longName && y.longName) {
            const int c = strcmp(x.name + 16, y.name + 16);
            if (c) return c > 0;
        }
        if (x.start != y.start) return x.start > y.start;
        return x.order > y.order;
    };
    const bool onPool = pool && n >= kPoolWindowRecords;
    bool sorted = false;
    if (onPool) {
        // A deep window's keys are made in runs and sorted in pieces on the pool, under the order with the
        // record's place as the last tie-break: the one order that any sort gives. Only when no two keys tie
        // without it is that what std::sort gives as well; otherwise the records go through std::sort below.
        auto total = [&less](const Key& x, const Key& y) { return less(x, y) || (!less(y, x) && x.index < y.index); };
        std::vector<std::function<void()>> tasks;
        dedup_detail::SortedPieces<Key, decltype(total)> pieces{keys.get(), {}, total};
        for (size_t b = 0; b < n; b += kNameHashRun) {
            pieces.start.push_back(b);
            const size_t e = std::min(n, b + kNameHashRun);
            tasks.push_back([&makeKeys, &keys, &total, b, e] {
                makeKeys(b, e);
                std::sort(keys.get() + b, keys.get() + e, total);
            });
        }
        pieces.start.push_back(n);
        thread_coop::run_batch(pool, tasks);
        // The pieces merged in equal shares of the output, each found by rank selection over the pieces. The
        // merge writes only the places, and notes whether two neighbours tie without them (the keys stay where
        // the pieces hold them), so no second array of keys is made.
        struct Share {
            uint32_t* next;
            const Key* first = nullptr;
            const Key* last = nullptr;
            bool ties = false;
        };
        struct PlaceWriter {
            Share* share;
            const decltype(less)* before;
            PlaceWriter& operator*() { return *this; }
            PlaceWriter& operator++() { return *this; }
            PlaceWriter operator++(int) { return *this; }
            PlaceWriter& operator=(Key&& k) {
                if (!share->first)
                    share->first = &k;
                else if (!(*before)(*share->last, k))
                    share->ties = true;
                share->last = &k;
                *share->next++ = k.index;
                return *this;
            }
        };
        places.resize(n);
        const size_t shares = std::min<size_t>(pieces.count(), (size_t)std::max(1, pool->thread_count()));
        std::vector<Share> ends;
        for (size_t share = 0; share < shares; ++share) ends.push_back(Share{places.data() + n * share / shares});
        for (size_t share = 0; share < shares; ++share)
            tasks.push_back([&pieces, &ends, &less, n, shares, share] {
                const size_t lo = n * share / shares, hi = n * (share + 1) / shares;
                std::vector<size_t> from, to;
                pieces.select(lo, from);
                pieces.select(hi, to);
                dedup_detail::mergeShare(pieces, from, to, PlaceWriter{&ends[share], &less});
            });
        thread_coop::run_batch(pool, tasks);
        sorted = true;
        const Key* last = nullptr;
        for (const Share& e : ends) {
            if (!e.first) continue;
            sorted = sorted && !e.ties && (!last || less(*last, *e.first));
            last = e.last;
        }
    }
    if (!sorted) {
        makeKeys(0, n);
        std::sort(keys.get(), keys.get() + n, less);
        if (onPool)
            for (size_t j = 0; j < n; ++j) places[j] = keys[j].index;
    }
    if (onPool) {
        keys.reset();
        if (order) return;
        // A deep window's records are gathered in key order by runs on the pool: following the permutation's
        // cycles visits them one at a time, far apart in memory. Only the keys' places are kept meanwhile.
        std::vector<PairInfo> ordered(n);
        std::vector<std::function<void()>> tasks;
        for (size_t b = 0; b < n; b += kNameHashRun) {
            const size_t e = std::min(n, b + kNameHashRun);
            tasks.push_back([&ordered, &infos, &places, b, e] {
                for (size_t j = b; j < e; ++j) ordered[j] = std::move(infos[places[j]]);
            });
        }
        thread_coop::run_batch(pool, tasks);
        infos.swap(ordered);
        return;
    }
    // The records are put in key order in place: a sorted copy would be as large again, made afresh for every deep
    // window.
    applyPlaces(infos, [&keys](size_t j) -> uint32_t& { return keys[j].index; });
}

namespace {

// Grows list to count elements (keeping those it holds when keep is set). Fresh room for a deep window (megabytes)
// is first touched by tasks on the pool, page by page, so that the list is then grown over pages already there
// and the growing thread does not take every page fault itself.
template <class T>
void growOverTouchedPages(thread_coop* pool, std::vector<T>& list, size_t count, bool keep) {
    if (list.capacity() < count) {
        if (!keep) std::vector<T>().swap(list);
        list.reserve(count);
    }
    char* const room = (char*)(list.data() + list.size());
    const size_t bytes = (count - std::min(count, list.size())) * sizeof(T);
    constexpr size_t kTouchRun = size_t(1) << 20, kPage = 4096;
    if (pool && bytes >= 2 * kTouchRun) {
        std::vector<std::function<void()>> touches;
        for (size_t b = 0; b < bytes; b += kTouchRun)
            touches.push_back([room, b, e = std::min(bytes, b + kTouchRun)] {
                for (size_t at = b; at < e; at += kPage) room[at] = 0;
            });
        thread_coop::run_batch(pool, touches);
    }
    list.resize(count);
}

}  // namespace

void pickUmiTrainingReads(int lo, int hi, const std::list<Read*>& reads, uint32_t mask, const DedupOptions& opt,
                          const std::vector<ReadFacts>* facts, UmiTrainingReads& out, thread_coop* pool) {
    out.lo = lo;
    out.hi = hi;
    out.work.clear();
    out.pos5.clear();
    out.traits.clear();
    appendUmiTrainingReads(reads, 0, mask, opt, facts, out, pool);
}

void appendUmiTrainingReads(const std::list<Read*>& reads, uint32_t from, uint32_t mask, const DedupOptions& opt,
                            const std::vector<ReadFacts>* facts, UmiTrainingReads& out, thread_coop* pool) {
    std::vector<Read*>& work = out.work;
    std::vector<int32_t>& workPos5 = out.pos5;
    std::vector<uint8_t>& workTraits = out.traits;
    auto traitsOf = [](bool nearInsert, uint32_t flag) {
        return (uint8_t)((nearInsert ? UmiTrainingReads::kNearMate : 0) | ((flag & 1) ? UmiTrainingReads::kPaired : 0));
    };
    const bool fromFacts = facts && opt.clip == 1 && facts->size() == reads.size();
    if (fromFacts && pool && facts->size() >= kPoolWindowRecords) {
        // A deep locus's facts (tens of MB) are read by runs on the pool: each run counts its picks, and then
        // writes them at its place in the lists, which are grown over pages the runs touch first.
        const size_t first = (size_t)(std::partition_point(facts->begin(), facts->end(),
                                                           [from](const ReadFacts& x) { return x.pos < from; }) -
                                      facts->begin());
        const size_t n = facts->size() - first, runs = (n + kNameHashRun - 1) / kNameHashRun;
        auto picks = [mask](const ReadFacts& f) { return !(f.extFlag & mask) && !f.refSkip; };
        std::vector<size_t> at(runs + 1, 0);
        std::vector<std::function<void()>> tasks;
        for (size_t r = 0; r < runs; ++r)
            tasks.push_back([&, r] {
                const ReadFacts* f = facts->data() + first + r * kNameHashRun;
                const size_t count = std::min(kNameHashRun, n - r * kNameHashRun);
                at[r + 1] = (size_t)std::count_if(f, f + count, picks);
            });
        thread_coop::run_batch(pool, tasks);
        at[0] = work.size();
        for (size_t r = 0; r < runs; ++r) at[r + 1] += at[r];
        growOverTouchedPages(pool, work, at[runs], true);
        growOverTouchedPages(pool, workPos5, at[runs], true);
        growOverTouchedPages(pool, workTraits, at[runs], true);
        for (size_t r = 0; r < runs; ++r)
            tasks.push_back([&, r] {
                const ReadFacts* f = facts->data() + first + r * kNameHashRun;
                const ReadFacts* const e = f + std::min(kNameHashRun, n - r * kNameHashRun);
                for (size_t to = at[r]; f != e; ++f)
                    if (picks(*f)) {
                        work[to] = f->read;
                        workPos5[to] = f->pos5;
                        workTraits[to] = traitsOf(f->nearInsert, f->extFlag);
                        ++to;
                    }
            });
        thread_coop::run_batch(pool, tasks);
        return;
    }
    const size_t room = work.size() + reads.size();
    if (room > work.capacity()) {
        work.reserve(room);
        workPos5.reserve(room);
        workTraits.reserve(room);
    }
    if (fromFacts) {
        // The facts hold all the pick reads: the reads themselves, scattered over the heap, are not visited. They
        // are in position order: those before from are passed over by a search.
        auto f = std::partition_point(facts->begin(), facts->end(),
                                      [from](const ReadFacts& x) { return x.pos < from; });
        for (; f != facts->end(); ++f)
            if (!(f->extFlag & mask) && !f->refSkip) {
                work.push_back(f->read);
                workPos5.push_back(f->pos5);
                workTraits.push_back(traitsOf(f->nearInsert, f->extFlag));
            }
    } else {
        for (Read* r : reads)
            if (r->pos >= from && !(r->extFlag() & mask) && !hasRefSkip(r)) {
                work.push_back(r);
                workPos5.push_back(unclippedEnd5(r, opt.clip));
                workTraits.push_back(traitsOf(std::abs((long)r->isize) < kTrainingNearInsert, r->flag));
            }
    }
}

namespace {

template <class T>
void freeVector(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

template <class T>
std::vector<T> takeList(ListShelf<T>* shelf) {
    return shelf ? shelf->take() : std::vector<T>();
}

template <class T>
void giveList(ListShelf<T>* shelf, std::vector<T>& v) {
    if (shelf)
        shelf->give(v);
    else
        freeVector(v);
}

}  // namespace

// Each run writes into its own part of the list; the list is grown only past the records it holds already.
void placeTrainingRecords(thread_coop* pool, size_t count, std::vector<PairInfo>& records,
                          const std::function<size_t(size_t, size_t, PairInfo*)>& make) {
    // Records the list holds are overwritten: a list too small is not copied into its larger room but let go.
    if (records.size() < count) growOverTouchedPages(pool, records, count, false);
    const size_t runs = (count + kTrainingRecordRun - 1) / kTrainingRecordRun;
    std::vector<size_t> made(runs);
    std::vector<std::function<void()>> tasks;
    for (size_t r = 0; r < runs; ++r)
        tasks.push_back([&, r] {
            const size_t b = r * kTrainingRecordRun;
            made[r] = make(b, std::min(count, b + kTrainingRecordRun), records.data() + b);
        });
    thread_coop::run_batch(pool, tasks);
    // A run behind one that left records out moves back: first out to a list of its own, then into place, as a
    // run's place may overlap where the runs before it still are.
    std::vector<size_t> at(runs + 1, 0);
    for (size_t r = 0; r < runs; ++r) at[r + 1] = at[r] + made[r];
    std::vector<std::vector<PairInfo>> moved(runs);
    for (size_t r = 0; r < runs; ++r)
        if (at[r] != r * kTrainingRecordRun && made[r] > 0)
            tasks.push_back([&, r] {
                PairInfo* from = records.data() + r * kTrainingRecordRun;
                moved[r].assign(std::make_move_iterator(from), std::make_move_iterator(from + made[r]));
            });
    if (!tasks.empty()) {
        thread_coop::run_batch(pool, tasks);
        for (size_t r = 0; r < runs; ++r)
            if (!moved[r].empty())
                tasks.push_back([&, r] {
                    std::move(moved[r].begin(), moved[r].end(), records.begin() + (ptrdiff_t)at[r]);
                    freeVector(moved[r]);
                });
        thread_coop::run_batch(pool, tasks);
    }
    records.resize(at[runs]);
}

void collectUmiTrainingData(thread_coop* pool, UmiTrainingReads& picked, const std::vector<int>& libraryOf,
                            const DedupOptions& opt, UmiContext& umi) {
    // A deep window holds about a million reads, and every engine may be in one at once: each stage's lists are
    // freed as soon as the next stage's are built, and the picked lists at the latest on the way out (a training
    // slot would keep their room while idle).
    struct ReleasePicked {
        UmiTrainingReads& picked;
        void operator()() {
            freeVector(picked.work);
            freeVector(picked.pos5);
            freeVector(picked.traits);
        }
        ~ReleasePicked() { (*this)(); }
    } releasePicked{picked};
    const int lo = picked.lo, hi = picked.hi;
    UmiTrainingShelves* const shelves = picked.shelves;
    const std::vector<Read*>& work = picked.work;
    const std::vector<uint8_t>& workTraits = picked.traits;
    if (work.empty()) return;
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> window(umi.collectLocusDepth(lo, hi, work, pool));
    if (!window) return;
    // The format is found once, on the first window that gets here, from its first read that carries the tag: the
    // reads are handed over a short run at a time until one does (the first windows of all engines come at once,
    // and a copy of each whole window into a list would be millions of list nodes made and freed).
    if (umi.barcodeModel && umi.barcodeModel->tagFormat() < 0) {
        constexpr size_t kFormatRun = 256;
        std::list<Read*> some;
        for (size_t b = 0; b < work.size() && umi.barcodeModel->tagFormat() < 0; b += kFormatRun) {
            some.assign(work.begin() + (ptrdiff_t)b, work.begin() + (ptrdiff_t)std::min(work.size(), b + kFormatRun));
            umi.barcodeModel->detectTagFormat(some, "LocusCollector");
        }
    }
    // The picked lists become the kept lists (a deep window's lists are not made twice): the reads kept are moved
    // to their front, or, in a deep window, those not kept are blanked.
    std::vector<Read*> left = std::move(picked.work);
    std::vector<int32_t> leftPos5 = std::move(picked.pos5);
    std::vector<uint32_t> unpaired;  // places in left
    auto keeps = [&umi, &workTraits](size_t i) {
        return umi.modelMinBaseQual <= 0 || (workTraits[i] & UmiTrainingReads::kNearMate);
    };
    if (pool && left.size() >= kPoolWindowRecords) {
        // A deep window's reads left out are blanked where they are, by runs on the pool (the pairing passes
        // over them).
        const size_t n = left.size(), runs = (n + kNameHashRun - 1) / kNameHashRun;
        std::vector<std::vector<uint32_t>> lone(runs);
        std::vector<std::function<void()>> tasks;
        for (size_t r = 0; r < runs; ++r)
            tasks.push_back([&, r] {
                for (size_t i = r * kNameHashRun, e = std::min(n, i + kNameHashRun); i < e; ++i)
                    if (!keeps(i))
                        left[i] = nullptr;
                    else if (!(workTraits[i] & UmiTrainingReads::kPaired))
                        lone[r].push_back((uint32_t)i);
            });
        thread_coop::run_batch(pool, tasks);
        for (const std::vector<uint32_t>& l : lone) unpaired.insert(unpaired.end(), l.begin(), l.end());
    } else {
        size_t kept = 0;
        for (size_t i = 0; i < left.size(); ++i)
            if (keeps(i)) {
                if (!(workTraits[i] & UmiTrainingReads::kPaired)) unpaired.push_back((uint32_t)kept);
                left[kept] = left[i];
                leftPos5[kept] = leftPos5[i];
                ++kept;
            }
        left.resize(kept);
        leftPos5.resize(kept);
    }
    releasePicked();
    std::vector<std::pair<uint32_t, uint32_t>> pairList = takeList(shelves ? &shelves->pairLists : nullptr);
    if (!opt.single_ended) {
        static TimerStats* const pairTimer = getTimer("find_pairEnds");
        ScopedTimer timed(pairTimer);
        pairReadsByName(left, pairList, pool);
    }
    const bool plain = !opt.rna && umi.modelMinBaseQual <= 0;
    // Given back filled: a deep window overwrites the records a window before it left.
    std::vector<PairInfo> pairInfos = takeList(shelves ? &shelves->pairInfos : nullptr);
    const bool duplex = duplexBarcodes(&umi);
    // The records of the pairs [first, end) that the window keeps, in order, each handed to put.
    auto makeRecords = [&left, &leftPos5, &pairList, &libraryOf, &umi, duplex, plain](size_t first, size_t end,
                                                                                     auto&& put) {
        // The mates lie scattered over the heap: the fields read of the pairs a few places ahead are fetched
        // early.
        constexpr size_t kAhead = 8;
        auto fetch = [&](size_t k) {
            if (k >= end) return;
            const Read* a = left[pairList[k].first];
            const Read* b = left[pairList[k].second];
            fetchEarly(&a->flag);
            fetchEarly(&a->rg);
            fetchEarly(&b->flag);
        };
        for (size_t k = first; k < first + kAhead; ++k) fetch(k);
        for (size_t k = first; k < end; ++k) {
            fetch(k + kAhead);
            const auto [ia, ib] = pairList[k];
            Read* a = left[ia];
            Read* b = left[ib];
            const int ua = leftPos5[ia], ub = leftPos5[ib];
            const bool swap = ub < ua || (a->flag & 4);
            Read* e1 = swap ? b : a;
            Read* e2 = swap ? a : b;
            PairInfo p;
            p.library = libraryOfRead(a, libraryOf);
            p.pos1 = swap ? ub : ua;
            p.pos2 = swap ? ua : ub;
            p.orient = (uint8_t)(((e1->flag >> 4) & 1) | (((e2->flag >> 4) & 1) << 1));
            p.umiMapped = (uint8_t)(((e1->flag & 4) ? 0 : 1) | ((e2->flag & 4) ? 0 : 2));
            p.umiStrand = (uint8_t)(e1->flag & 0x40);
            p.read1 = e1;
            p.read2 = e2;
            if (duplex) setUmiStrand(umi, p);
            if (p.orient != 2) continue;
            if (!plain && (p.pos2 - p.pos1 < -599 || p.pos2 - p.pos1 > 599)) continue;
            put(std::move(p));
        }
    };
    const size_t pairCount = pairList.size();
    if (!pool || pairCount < kPoolWindowRecords) {
        pairInfos.clear();
        pairInfos.reserve(pairCount);
        makeRecords(0, pairCount, [&pairInfos](PairInfo&& p) { pairInfos.push_back(std::move(p)); });
    } else {
        placeTrainingRecords(pool, pairCount, pairInfos, [&makeRecords](size_t b, size_t e, PairInfo* out) {
            size_t made = 0;
            makeRecords(b, e, [out, &made](PairInfo&& p) { out[made++] = std::move(p); });
            return made;
        });
    }
    giveList(shelves ? &shelves->pairLists : nullptr, pairList);
    std::vector<SingleInfo> singles;
    for (const uint32_t i : unpaired) {
        Read* r = left[i];
        SingleInfo s;
        s.library = libraryOfRead(r, libraryOf);
        if (opt.coord_tol > 0 && !opt.coord_end5_only) {
            int lead = 0, trail = 0;
            r->getSoftClips(lead, trail);
            s.pos5 = (int)r->pos - lead;
            s.pos3 = (int)r->end - trail;
        } else {
            s.pos5 = leftPos5[i];
            s.pos3 = 0;
        }
        s.reverse = (!opt.single_ended || opt.coord_end5_only) ? (uint8_t)((r->flag >> 4) & 1) : 0;
        s.score = readScore(r);
        s.umiMapped = (r->flag & 4) ? 0 : 1;
        s.umiStrand = (uint8_t)(r->flag & 0x40);
        s.group = -1;
        s.read = r;
        if (plain && (s.pos5 < lo || s.pos5 >= hi)) continue;
        singles.push_back(std::move(s));
    }
    freeVector(left);
    freeVector(leftPos5);
    freeVector(unpaired);
    std::vector<uint32_t> pairOrder = takeList(shelves ? &shelves->orders : nullptr);
    sortTrainingPairs(pairInfos, pool, &pairOrder);
    SingleInfoCmp scmp;
    scmp.byName = 1;
    scmp.umiMode = 1;
    parallel_sort(pool, singles.begin(), singles.end(), scmp);
    UMI_MODEL::LocusAlleleCount* previous = umi.alleleCounts;
    umi.alleleCounts = window.get();
    try {
        static TimerStats* const timer = getTimer("umi_model_collect_data");
        ScopedTimer timed(timer);
        PairedReadClusterArray pairClusters;
        SingleReadClusterArray singleClusters;
        buildReadClusters(pairInfos, singles, pairClusters, singleClusters, pairOrder.empty() ? nullptr : &pairOrder,
                          pool);
        if (shelves)
            shelves->pairInfos.giveFilled(pairInfos);
        else
            freeVector(pairInfos);
        giveList(shelves ? &shelves->orders : nullptr, pairOrder);
        freeVector(singles);
        umi.collectModelData(pairClusters, singleClusters, pool);
    } catch (...) {
        umi.alleleCounts = previous;
        throw;
    }
    umi.alleleCounts = previous;
    if (!previous) return;
    previous->duplex.addCounters(window->duplex);
    UMI_MODEL::mergeAlleleCounts(*previous, *window);
}

void collectScores(thread_coop* pool, int lo, int hi, const std::list<Read*>& reads, uint32_t mask,
                   const std::vector<int>& libraryOf, const DedupOptions& opt, VcfLineRecordHelper& sorter,
                   int allMates, const std::vector<ReadFacts>* readFacts, UmiContext* umi) {
    collectScoreLines(lo, hi, reads, mask, opt, sorter, allMates, readFacts);
    if (!umi || reads.empty()) return;
    UmiTrainingReads picked;
    pickUmiTrainingReads(lo, hi, reads, mask, opt, readFacts, picked);
    collectUmiTrainingData(pool, picked, libraryOf, opt, *umi);
}
